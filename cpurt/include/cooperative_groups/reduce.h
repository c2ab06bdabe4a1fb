// cooperative_groups/reduce.h on the CPU runtime: part of cooperative_groups.h.
#pragma once

#include "cpurt/device/groups.hpp"
