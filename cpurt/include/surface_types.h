// surface_types.h on the CPU runtime: the surface object types and boundary modes, with
// the rest of the runtime (cpurt/host/texture.hpp, cpurt/device/texture.hpp).
#pragma once

#define __SURFACE_TYPES_H__

#include "cpurt/kylcu_cpurt.hpp"
