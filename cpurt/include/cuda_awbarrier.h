// cuda_awbarrier.h on the CPU runtime: the __mbarrier primitives and __pipeline_arrive_on.
#pragma once

#include "cpurt/device/libcu.hpp"
