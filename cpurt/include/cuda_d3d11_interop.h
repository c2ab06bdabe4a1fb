// cuda_d3d11_interop.h on the CPU runtime, refused: kernels here cannot reach
// Direct3D 11 resources.
#pragma once

#error "cuda_d3d11_interop.h: the CPU runtime has no Direct3D 11 interop; copy the data through the host"
