// cuda_vdpau_interop.h on the CPU runtime, refused: kernels here cannot reach
// VDPAU resources.
#pragma once

#error "cuda_vdpau_interop.h: the CPU runtime has no VDPAU interop; copy the data through the host"
