// crt/math_functions.h on the CPU runtime: CUDA's math functions.
#pragma once

#define __MATH_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
