// cooperative_groups.h on the CPU runtime: thread blocks, tiles, coalesced
// groups and the grid of a cooperative launch.
#pragma once

#include "cpurt/device/groups.hpp"
