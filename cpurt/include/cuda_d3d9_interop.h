// cuda_d3d9_interop.h on the CPU runtime, refused: kernels here cannot reach
// Direct3D 9 resources.
#pragma once

#error "cuda_d3d9_interop.h: the CPU runtime has no Direct3D 9 interop; copy the data through the host"
