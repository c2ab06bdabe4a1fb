// crt/host_defines.h on the CPU runtime: the keywords of CUDA C++.
#pragma once

#define __HOST_DEFINES_H__

#include "cpurt/kylcu_cpurt.hpp"
