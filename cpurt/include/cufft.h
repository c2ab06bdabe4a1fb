// cufft.h on the CPU runtime, refused: cuFFT is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cufft.h: the CPU runtime has no cuFFT; write the transform as kernels, or build for a GPU"
