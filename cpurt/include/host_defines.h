// host_defines.h on the CPU runtime: the keywords of CUDA C++ (__host__,
// __device__, __align__ ...).
#pragma once

#define __HOST_DEFINES_H__

#include "cpurt/kylcu_cpurt.hpp"
