// cublas_api.h on the CPU runtime, refused: cuBLAS is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cublas_api.h: the CPU runtime has no cuBLAS; write the products as kernels, or build for a GPU"
