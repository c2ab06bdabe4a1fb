// driver_types.h on the CPU runtime: the runtime's types (errors, copy kinds,
// handles, properties), with the toolkit's include guard that code tests.
#pragma once

#define __DRIVER_TYPES_H__

#include "cpurt/kylcu_cpurt.hpp"
