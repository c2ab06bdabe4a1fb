// device_launch_parameters.h on the CPU runtime: threadIdx, blockIdx,
// blockDim, gridDim and warpSize.
#pragma once

#include "cpurt/kylcu_cpurt.hpp"
