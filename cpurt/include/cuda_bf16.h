// cuda_bf16.h on the CPU runtime: bfloat16, in cpurt/device/half.hpp (with
// the guards of cuda_bf16.hpp, which the toolkit's cuda_bf16.h includes).
#pragma once
#define __CUDA_BF16_H__
#define __CUDA_BF16_HPP__
#define __CUDA_BF16_TYPES_EXIST__
#include "cpurt/device/half.hpp"
