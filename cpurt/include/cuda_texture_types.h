// cuda_texture_types.h on the CPU runtime: the texture and surface types are defined, and
// each texture or surface call stops the build with a message that names it.
#pragma once

#define __CUDA_TEXTURE_TYPES_H__

#include "cpurt/kylcu_cpurt.hpp"
