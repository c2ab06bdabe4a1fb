// device_launch_parameters.h on the CPU runtime: threadIdx, blockIdx,
// blockDim, gridDim and warpSize.
#pragma once

#define __DEVICE_LAUNCH_PARAMETERS_H__

#include "cpurt/kylcu_cpurt.hpp"
