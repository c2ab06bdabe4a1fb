// cooperative_groups/memcpy_async.h on the CPU runtime: part of cooperative_groups.h.
#pragma once

#include "cpurt/device/groups.hpp"
