// mma.h on the CPU runtime, refused: the warp matrix functions
// (nvcuda::wmma) run on tensor cores, which the CPU runtime does not model.
#pragma once

#error "mma.h: the CPU runtime has no tensor cores (nvcuda::wmma); write the tile products as plain kernels"
