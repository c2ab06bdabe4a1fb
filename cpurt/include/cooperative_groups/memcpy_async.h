// cooperative_groups/memcpy_async.h on the CPU runtime: part of cooperative_groups.h.
#pragma once

#include "cpurt/kylcu_cpurt_groups.hpp"
