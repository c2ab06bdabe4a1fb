// The second file of arch_sides: its kernel, its device variable and its
// host functions, compiled for both sides too.
#include "arch_sides.cuh"

__device__ int other_counter = 0;

__global__ void other_kernel(int* out) {
  atomicAdd(&other_counter, 1);
  out[threadIdx.x] = arch_side() + side_tag().arch;
}

int other_host_side() { return arch_side(); }

int other_device_side() {
  int* d = nullptr;
  int h = 0;
  if (cudaMalloc(&d, sizeof(int)) != cudaSuccess) return 0;
  other_kernel<<<1, 1>>>(d);
  cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost);
  cudaFree(d);
  return h;
}
