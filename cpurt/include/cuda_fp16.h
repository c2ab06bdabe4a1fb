// cuda_fp16.h on the CPU runtime: half precision, in cpurt/device/half.hpp
// (with the guards of cuda_fp16.hpp, which the toolkit's cuda_fp16.h includes).
#pragma once
#define __CUDA_FP16_H__
#define __CUDA_FP16_HPP__
#define __CUDA_FP16_TYPES_EXIST__
#include "cpurt/device/half.hpp"
