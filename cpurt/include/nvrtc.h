// nvrtc.h on the CPU runtime, refused: NVRTC is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "nvrtc.h: the CPU runtime has no NVRTC; kernels are compiled ahead of time here"
