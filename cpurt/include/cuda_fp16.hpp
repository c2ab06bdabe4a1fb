// cuda_fp16.hpp on the CPU runtime: half precision, in cpurt/device/half.hpp.
#pragma once
#define __CUDA_FP16_HPP__
#define __CUDA_FP16_TYPES_EXIST__
#include "cpurt/device/half.hpp"
