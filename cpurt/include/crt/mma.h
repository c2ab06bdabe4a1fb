// crt/mma.h on the CPU runtime, refused as mma.h is.
#pragma once

#include "../mma.h"
