// Half precision as mixed-precision code uses it: an axpy on half2 vectors
// with __hfma2, a sum reduced with __shfl_down_sync on __half and gathered
// with atomicAdd on one __half, and a bfloat16 scale on __nv_bfloat162.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

// y = a * x + y, two elements per thread.
__global__ void haxpy(int n2, __half a, const __half2* x, __half2* y) {
  const __half2 a2 = __half2half2(a);
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n2; i += gridDim.x * blockDim.x)
    y[i] = __hfma2(a2, x[i], y[i]);
}

__device__ __half warp_sum(__half v) {
  for (int offset = 16; offset > 0; offset >>= 1)
    v = __hadd(v, __shfl_down_sync(0xffffffffu, v, offset));
  return v;
}

// Small integers: every partial sum stays exact in half precision.
__global__ void hsum(const __half* in, int n, __half* total) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  __half v = i < n ? in[i] : __float2half(0.0f);
  v = warp_sum(v);
  if ((threadIdx.x & 31) == 0)
    atomicAdd(total, v);
}

__global__ void bscale(int n2, __nv_bfloat162 s, __nv_bfloat162* v) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n2)
    v[i] = __hmul2(v[i], s);
}

int main() {
  const int n = 1 << 14, n2 = n / 2;
  int bad = 0;

  // haxpy against the float computation, within half precision's rounding.
  std::vector<__half> x(n), y(n), out(n);
  for (int i = 0; i < n; ++i) {
    x[i] = __float2half((i % 64) * 0.125f);
    y[i] = __float2half(1.0f - (i % 17) * 0.0625f);
  }
  const float a = 0.75f;
  __half2 *d_x, *d_y;
  CHECK(cudaMalloc(&d_x, n * sizeof(__half)));
  CHECK(cudaMalloc(&d_y, n * sizeof(__half)));
  CHECK(cudaMemcpy(d_x, x.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_y, y.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  haxpy<<<32, 128>>>(n2, __float2half(a), d_x, d_y);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(out.data(), d_y, n * sizeof(__half), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    const float want = a * __half2float(x[i]) + __half2float(y[i]);
    const float got = __half2float(out[i]);
    if (std::fabs(got - want) > std::fabs(want) * 0x1p-11f) {
      if (bad < 5)
        std::printf("haxpy[%d] = %g, expected %g\n", i, got, want);
      ++bad;
    }
  }

  // The sum of n values 0, 1, 2, 3, ...: 24576, exact in half.
  std::vector<__half> in(n);
  float expected = 0.0f;
  for (int i = 0; i < n; ++i) {
    in[i] = __float2half(float(i % 4));
    expected += float(i % 4);
  }
  __half *d_in, *d_total;
  const __half zero = __float2half(0.0f);
  CHECK(cudaMalloc(&d_in, n * sizeof(__half)));
  CHECK(cudaMalloc(&d_total, sizeof(__half)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_total, &zero, sizeof(__half), cudaMemcpyHostToDevice));
  hsum<<<(n + 255) / 256, 256>>>(d_in, n, d_total);
  CHECK(cudaGetLastError());
  __half total;
  CHECK(cudaMemcpy(&total, d_total, sizeof(__half), cudaMemcpyDeviceToHost));
  if (__half2float(total) != expected) {
    std::printf("hsum = %g, expected %g\n", __half2float(total), expected);
    ++bad;
  }

  // bfloat16: scaling by powers of two is exact.
  std::vector<__nv_bfloat162> v(n2), scaled(n2);
  for (int i = 0; i < n2; ++i)
    v[i] = __floats2bfloat162_rn(i * 0.5f, -float(i));
  __nv_bfloat162* d_v;
  CHECK(cudaMalloc(&d_v, n2 * sizeof(__nv_bfloat162)));
  CHECK(cudaMemcpy(d_v, v.data(), n2 * sizeof(__nv_bfloat162), cudaMemcpyHostToDevice));
  bscale<<<(n2 + 255) / 256, 256>>>(n2, __floats2bfloat162_rn(4.0f, 0.25f), d_v);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(scaled.data(), d_v, n2 * sizeof(__nv_bfloat162), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n2; ++i) {
    const float lo = __low2float(scaled[i]), hi = __high2float(scaled[i]);
    if (lo != 4.0f * __low2float(v[i]) || hi != 0.25f * __high2float(v[i])) {
      if (bad < 5)
        std::printf("bscale[%d] = (%g, %g)\n", i, lo, hi);
      ++bad;
    }
  }

  CHECK(cudaFree(d_x));
  CHECK(cudaFree(d_y));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_total));
  CHECK(cudaFree(d_v));
  std::printf("half_precision: %s (haxpy of %d halves, a sum of %g, %d bfloat16 pairs scaled, %d mismatches)\n",
              bad ? "FAIL" : "PASS", n, expected, n2, bad);
  return bad ? 1 : 0;
}
