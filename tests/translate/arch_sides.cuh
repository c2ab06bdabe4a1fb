// Shared by arch_sides.cu and arch_other.cu: functions whose body depends on
// the side nvcc compiles them for.
#pragma once

// -1 on the host, the architecture in device code.
__host__ __device__ inline int arch_side() {
#ifdef __CUDA_ARCH__
  return __CUDA_ARCH__;
#else
  return -1;
#endif
}

// A constructor that takes its side's branch, in a class the two sides share.
struct side_tag {
  int arch;
  __host__ __device__ side_tag() : arch(arch_side()) {}
};

// Defined in arch_other.cu.
extern __device__ int other_counter;
__global__ void other_kernel(int* out);
int other_host_side();
int other_device_side();
