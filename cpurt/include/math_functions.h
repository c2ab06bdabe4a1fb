// math_functions.h on the CPU runtime: CUDA's math functions in host and
// device code (sinf, rsqrtf, sincospi ...).
#pragma once

#define __MATH_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
