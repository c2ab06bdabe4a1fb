// cuda_runtime_api.h on the CPU runtime: the runtime API (here with all of
// cuda_runtime.h).
#pragma once

#include "cpurt/kylcu_cpurt.hpp"
