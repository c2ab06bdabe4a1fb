// Kernels in a header the program includes, as CUDA projects keep them.
#pragma once

namespace scan {

// Inclusive prefix sums of one block in dynamic shared memory.
template <class T, int Scale>
__global__ void block_scan(const T* in, T* out, int n) {
  extern __shared__ __align__(16) unsigned char scan_raw[];
  T* s = reinterpret_cast<T*>(scan_raw);
  const int t = threadIdx.x;
  s[t] = t < n ? in[t] * Scale : T(0);
  __syncthreads();
  for (int d = 1; d < int(blockDim.x); d *= 2) {
    const T v = t >= d ? s[t - d] : T(0);
    __syncthreads();
    s[t] += v;
    __syncthreads();
  }
  if (t < n) out[t] = s[t];
}

}  // namespace scan
