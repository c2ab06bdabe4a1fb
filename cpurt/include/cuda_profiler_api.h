// cuda_profiler_api.h on the CPU runtime: cudaProfilerStart and
// cudaProfilerStop, which succeed and do nothing, as on a GPU without a
// profiler attached.
#pragma once

#define __CUDA_PROFILER_API_H__

#include "cpurt/kylcu_cpurt.hpp"
