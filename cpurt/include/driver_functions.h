// driver_functions.h on the CPU runtime: make_cudaPitchedPtr and the other
// small constructors of the runtime's records.
#pragma once

#define __DRIVER_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
