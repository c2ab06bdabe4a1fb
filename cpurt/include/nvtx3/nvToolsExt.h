// nvtx3/nvToolsExt.h on the CPU runtime: NVTX, whose calls do nothing
// without a profiler (see nvToolsExt.h).
#pragma once

#include "../nvToolsExt.h"
