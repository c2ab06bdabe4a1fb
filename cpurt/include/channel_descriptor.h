// channel_descriptor.h on the CPU runtime: the channel descriptions (cudaCreateChannelDesc, its template form), with
// the rest of the runtime (cpurt/host/texture.hpp, cpurt/device/texture.hpp).
#pragma once

#define __CHANNEL_DESCRIPTOR_H__

#include "cpurt/kylcu_cpurt.hpp"
