// Host code beside the .cu file: plain C++ that includes the CUDA header by
// its name, as a program's other sources do.
#include <cuda_runtime.h>

int device_count_from_host() {
  int n = -1;
  return cudaGetDeviceCount(&n) == cudaSuccess ? n : -1;
}
