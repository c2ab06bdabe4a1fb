// builtin_types.h on the CPU runtime: the driver, device, vector, texture
// and surface types.
#pragma once

#define __BUILTIN_TYPES_H__

#include "device_types.h"
#include "driver_types.h"
#include "surface_types.h"
#include "texture_types.h"
#include "vector_types.h"
