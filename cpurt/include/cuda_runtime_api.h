// cuda_runtime_api.h on the CPU runtime: the runtime API (here with all of
// cuda_runtime.h).
#pragma once

#define __CUDA_RUNTIME_API_H__

#include "cpurt/kylcu_cpurt.hpp"
