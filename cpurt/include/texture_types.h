// texture_types.h on the CPU runtime: the texture object types and descriptions, with
// the rest of the runtime (cpurt/host/texture.hpp, cpurt/device/texture.hpp).
#pragma once

#define __TEXTURE_TYPES_H__

#include "cpurt/kylcu_cpurt.hpp"
