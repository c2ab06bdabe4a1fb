// cuda_bf16.hpp on the CPU runtime: bfloat16, in cpurt/device/half.hpp.
#pragma once
#define __CUDA_BF16_HPP__
#define __CUDA_BF16_TYPES_EXIST__
#include "cpurt/device/half.hpp"
