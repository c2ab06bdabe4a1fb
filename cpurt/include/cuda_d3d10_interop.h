// cuda_d3d10_interop.h on the CPU runtime, refused: kernels here cannot reach
// Direct3D 10 resources.
#pragma once

#error "cuda_d3d10_interop.h: the CPU runtime has no Direct3D 10 interop; copy the data through the host"
