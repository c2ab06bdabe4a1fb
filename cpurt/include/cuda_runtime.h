// cuda_runtime.h for programs written for nvcc, on the CPU runtime: the
// runtime API, the built-in variables and types, and the device functions,
// with the include guards of the headers the toolkit's cuda_runtime.h brings
// in, since public code tests them (helper headers declare their error
// checks only under __DRIVER_TYPES_H__ and __CUDA_RUNTIME_H__).
#pragma once

#define __CUDA_RUNTIME_H__

#include <cstdio>

#include "cpurt/kylcu_cpurt.hpp"
#include "builtin_types.h"
#include "channel_descriptor.h"
#include "cuda_runtime_api.h"
#include "device_functions.h"
#include "device_launch_parameters.h"
#include "driver_functions.h"
#include "host_defines.h"
#include "library_types.h"
#include "math_functions.h"
#include "vector_functions.h"
