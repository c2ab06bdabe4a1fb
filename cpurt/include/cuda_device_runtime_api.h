// cuda_device_runtime_api.h on the CPU runtime: the runtime API as device code
// sees it (CUDA 12's device runtime: launches, device streams, errors).
#pragma once

#define __CUDA_DEVICE_RUNTIME_API_H__

#include "cpurt/kylcu_cpurt.hpp"
