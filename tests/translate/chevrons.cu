// A CUDA program as written for nvcc: chevron launches of template,
// qualified and plain kernels, extern __shared__ at block and namespace
// scope, a kernel with a default argument, a launch by address, a device
// variable. Prints "chevrons: all N checks passed" and exits 0 when its
// results match the host's; with the argument "assert" a kernel's assert
// fails instead.
#include <cassert>
#include <cstdio>
#include <vector>

#include "chevrons.cuh"
#include "cpurt/host/hooks.hpp"

#define CHECK(call)                                                                       \
  do {                                                                                    \
    const cudaError_t e = (call);                                                         \
    if (e != cudaSuccess) {                                                               \
      std::printf("%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(e));   \
      return 1;                                                                           \
    }                                                                                     \
  } while (0)

__device__ int offset = 3;

extern __shared__ float partial[];

__global__ void add(float* x, int n, float v = 1.0f) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] += v + offset;
}

// Block sums through the namespace-scope dynamic buffer.
__global__ void block_sum(const float* x, float* sums) {
  const unsigned t = threadIdx.x;
  partial[t] = x[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = partial[0];
}

template <class T>
__global__ void fill(T* x, T v, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] = v;
}

__global__ void must_be_positive(int v) { assert(v > 0); }

int device_count_from_host();  // host_side.cc

#define LAUNCH_ADD(x, n, v) add<<<((n) + 127) / 128, 128>>>(x, n, v)

int run(bool fail_assert) {
  const int n = 1000;
  int checks = 0, failed = 0;
  auto expect = [&](bool ok, const char* what) {
    ++checks;
    if (!ok) {
      ++failed;
      std::printf("chevrons: %s is wrong\n", what);
    }
  };
  if (fail_assert) {
    must_be_positive<<<2, 32>>>(0);
    const cudaError_t e = cudaDeviceSynchronize();
    std::printf("chevrons: the failed assert gave %s\n", cudaGetErrorName(e));
    return e == cudaErrorAssert ? 0 : 1;
  }
  expect(device_count_from_host() == 1, "the device count seen from a .cpp file");
  float* d = nullptr;
  CHECK(cudaMalloc(&d, n * sizeof(float)));
  fill<float><<<dim3((n + 255) / 256), dim3(256)>>>(d, 0.5f, n);
  add<<<(n + 127) / 128, 128>>>(d, n);  // the default argument
  LAUNCH_ADD(d, n, 2.0f);
  add<<<
      (n + 127) / 128,
      128,
      0,
      0>>>(d, n, -1.0f);
  CHECK(cudaGetLastError());
  std::vector<float> h(n);
  CHECK(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost));
  bool all = true;
  for (float v : h) all = all && v == 0.5f + 4.0f + 5.0f + 2.0f;
  expect(all, "the chevron launches' sum");

  // By address, with an argument array: the plain kernel and a template one.
  int count = n;
  float v = 0.25f;
  void* args[] = {&d, &count, &v};
  CHECK(cudaLaunchKernel((void*)add, dim3((n + 127) / 128), dim3(128), args, 0, nullptr));
  float five = 5.0f;
  void* fill_args[] = {&d, &five, &count};
  CHECK(cudaLaunchKernel((void*)fill<float>, dim3((n + 127) / 128), dim3(128), fill_args, 0, nullptr));
  CHECK(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost));
  all = true;
  for (float x : h) all = all && x == 5.0f;
  expect(all, "cudaLaunchKernel's fill");
  add<<<(n + 127) / 128, 128>>>(d, n, 0.0f);
  CHECK(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost));
  expect(h[0] == 8.0f && h[n - 1] == 8.0f, "the launch after cudaLaunchKernel");

  // Namespace-scope dynamic shared memory: block sums of 7 blocks of 128.
  float* sums = nullptr;
  CHECK(cudaMalloc(&sums, 7 * sizeof(float)));
  block_sum<<<7, 128, 128 * sizeof(float)>>>(d, sums);
  std::vector<float> hs(7);
  CHECK(cudaMemcpy(hs.data(), sums, 7 * sizeof(float), cudaMemcpyDeviceToHost));
  all = true;
  for (float s : hs) all = all && s == 128 * 8.0f;
  expect(all, "the block sums");

  // A template kernel of a header, block-scope aligned dynamic shared memory.
  int* in = nullptr;
  int* out = nullptr;
  CHECK(cudaMalloc(&in, 64 * sizeof(int)));
  CHECK(cudaMalloc(&out, 64 * sizeof(int)));
  std::vector<int> hi(64), ho(64);
  for (int i = 0; i < 64; ++i) hi[i] = i;
  CHECK(cudaMemcpy(in, hi.data(), 64 * sizeof(int), cudaMemcpyHostToDevice));
  scan::block_scan<int, 2><<<1, 64, 64 * sizeof(int)>>>(in, out, 64);
  CHECK(cudaMemcpy(ho.data(), out, 64 * sizeof(int), cudaMemcpyDeviceToHost));
  all = true;
  for (int i = 0; i < 64; ++i) all = all && ho[i] == i * (i + 1);
  expect(all, "the header's template scan");

  CHECK(cudaFree(in));
  CHECK(cudaFree(out));
  CHECK(cudaFree(sums));
  CHECK(cudaFree(d));
  if (failed != 0) {
    std::printf("chevrons: %d of %d checks failed\n", failed, checks);
    return 1;
  }
  std::printf("chevrons: all %d checks passed\n", checks);
  return 0;
}

int main(int argc, char** argv) {
  const size_t live = kylcu_cpurt::hooks::live_blocks();
  const int rc = run(argc > 1 && std::string(argv[1]) == "assert");
  if (kylcu_cpurt::hooks::live_blocks() != live) {
    std::printf("chevrons: device blocks leaked\n");
    return 1;
  }
  return rc;
}
