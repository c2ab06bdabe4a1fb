// crt/device_functions.h on the CPU runtime: the device intrinsics.
#pragma once

#define __DEVICE_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
