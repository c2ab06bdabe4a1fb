// sm_35_intrinsics.h on the CPU runtime: the warp and bit intrinsics of that
// architecture (shuffles, votes, __ldg, __dp4a ...) and those before it.
#pragma once

#define __SM_35_INTRINSICS_H__

#include "cpurt/kylcu_cpurt.hpp"
