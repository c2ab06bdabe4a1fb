// The second file of arch_sides: its kernel, its device variable and its
// host functions, compiled for both sides too.
#include "arch_sides.cuh"

__device__ int other_counter = 0;

__global__ void other_kernel(int* out) {
  atomicAdd(&other_counter, 1);
  out[threadIdx.x] = arch_side() + side_tag().arch;
}

// Called from the other file's kernels (relocatable device code).
__device__ int other_device_arch() {
#ifdef __CUDA_ARCH__
  return __CUDA_ARCH__ + scaled{2}.apply(1);
#else
  return -1;
#endif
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
