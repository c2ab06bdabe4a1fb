// nvtx3/nvToolsExtCuda.h on the CPU runtime: NVTX names for devices, streams
// and events, which do nothing without a profiler (see nvToolsExtCuda.h).
#pragma once

#include "../nvToolsExtCuda.h"
