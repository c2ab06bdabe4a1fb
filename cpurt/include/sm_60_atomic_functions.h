// sm_60_atomic_functions.h on the CPU runtime: the atomics of that architecture and
// those before it, all of which the runtime offers.
#pragma once

#define __SM_60_ATOMIC_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
