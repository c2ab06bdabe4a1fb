// surface_functions.h on the CPU runtime: the surface reads and writes (surf2Dread, surf2Dwrite, ...), with
// the rest of the runtime (cpurt/host/texture.hpp, cpurt/device/texture.hpp).
#pragma once

#define __SURFACE_FUNCTIONS_H__

#include "cpurt/kylcu_cpurt.hpp"
