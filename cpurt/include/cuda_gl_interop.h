// cuda_gl_interop.h on the CPU runtime, refused: kernels here cannot reach
// OpenGL resources.
#pragma once

#error "cuda_gl_interop.h: the CPU runtime has no OpenGL interop; copy the data through the host"
