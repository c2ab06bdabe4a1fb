// cuda_egl_interop.h on the CPU runtime, refused: kernels here cannot reach
// EGL resources.
#pragma once

#error "cuda_egl_interop.h: the CPU runtime has no EGL interop; copy the data through the host"
