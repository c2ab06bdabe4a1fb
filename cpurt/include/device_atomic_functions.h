// device_atomic_functions.h on the CPU runtime: atomicAdd and the other
// atomics, in every scope.
#pragma once

#define __DEVICE_ATOMIC_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
