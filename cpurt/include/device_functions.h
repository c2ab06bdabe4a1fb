// device_functions.h on the CPU runtime: the device intrinsics (__syncthreads,
// __popc, the fast math forms ...).
#pragma once

#define __DEVICE_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
