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

// A member for the device only, in a class both files use.
struct scaled {
  int by;
  __device__ int apply(int x) const {
#ifdef __CUDA_ARCH__
    return x * by;
#else
    return -x;
#endif
  }
};

// Defined in arch_other.cu.
extern __device__ int other_counter;
__device__ int other_device_arch();
__global__ void other_kernel(int* out);
int other_host_side();
int other_device_side();
