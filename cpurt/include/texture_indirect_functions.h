// texture_indirect_functions.h on the CPU runtime: the texture fetch functions (tex1Dfetch, tex2D, ...), with
// the rest of the runtime (cpurt/host/texture.hpp, cpurt/device/texture.hpp).
#pragma once

#define __TEXTURE_INDIRECT_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
