// cuda_runtime.h for programs written for nvcc, on the CPU runtime: the
// runtime API, the built-in variables and types, and the device functions.
#pragma once

#include <cstdio>

#include "cpurt/kylcu_cpurt.hpp"
