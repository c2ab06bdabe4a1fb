#include "random/kylcurandlcg.cuh"

#include <climits>
#include <cstdio>
#include <memory>
#include <new>

namespace kylcuda {

using random::lcg::dpr32_nextseed;
using random::lcg::dpr32_randf;
using random::lcg::dpr32_randnf;

// Indices are 64-bit: with N near INT_MAX the step past the last element
// would overflow an int.
__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* dseeds) {
  int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  int seed = dseeds[i];
  if (i >= N) return;
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  do {
    buffer[i] = dpr32_randf(&seed);
    i += stride;
  } while (i < N);
}

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* dseeds) {
  int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  int seed = dseeds[i];
  if (i >= N) return;
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  do {
    buffer[i] = dpr32_randnf(&seed);
    i += stride;
  } while (i < N);
}

namespace {

// Frees a device block on every return path.
struct device_block {
  void* p = nullptr;
  ~device_block() {
    if (p != nullptr) cudaFree(p);
  }
};

template <bool Normal>
void report(const char* text) {
  if (Normal) {
    printf("kylcu::dbuff_rand_dpr32n error: %s\n", text);
  } else {
    printf("kylcu::dbuff_rand_dpr32 error: %s\n", text);
  }
}

// A buffer that is not N floats of one device block is refused with the
// usual line, before any seed is drawn.
template <bool Normal>
bool dbuff_buffer_ok(const float* buffer, int N) {
  if (buffer == nullptr || N <= 0) return true;
  const cudaError_t err = kylcu_check_device_range(buffer, sizeof(float) * size_t(N));
  if (err == cudaSuccess) return true;
  report<Normal>(cudaGetErrorString(err));
  return false;
}

template <bool Normal>
void dbuff_rand_dpr32_fill(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  if (!dbuff_buffer_ok<Normal>(buffer, N)) return;
  if (buffer == nullptr || N <= 0) return;
  // The kernel indexes threads with int, so the thread count must fit one.
  const long long count = 1ll * nblocks * nthreads;
  if (nblocks <= 0 || nthreads <= 0 || count > INT_MAX) return;

  std::unique_ptr<int[]> seeds(new (std::nothrow) int[size_t(count)]);
  if (seeds == nullptr) {
    report<Normal>(cudaGetErrorString(cudaErrorMemoryAllocation));
    return;
  }
  device_block dseeds;
  if (cudaMalloc(&dseeds.p, size_t(count) * sizeof(int)) != cudaSuccess) {
    dseeds.p = nullptr;
    report<Normal>(cudaGetErrorString(cudaGetLastError()));
    return;
  }

  int f = seed != nullptr ? *seed : 1;
  for (int j = 0; j < int(count); ++j) {
    // Wrapping add: the caller's seed may be any int.
    f = int(uint32_t(f) + uint32_t(j) + 1u);
    dpr32_nextseed(&f);
    seeds[j] = f;
  }
  // Without its seeds on the device the kernel would draw from garbage.
  if (cudaMemcpy(dseeds.p, seeds.get(), size_t(count) * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) {
    report<Normal>(cudaGetErrorString(cudaGetLastError()));
    return;
  }
  if (seed != nullptr) *seed = f;

  if constexpr (Normal) {
    KYLCU_LAUNCH(dbuff_rand_dpr32n_kf, nblocks, nthreads)(buffer, N, static_cast<int*>(dseeds.p));
  } else {
    KYLCU_LAUNCH(dbuff_rand_dpr32_kf, nblocks, nthreads)(buffer, N, static_cast<int*>(dseeds.p));
  }
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) report<Normal>(cudaGetErrorString(err));
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  dbuff_rand_dpr32_fill<false>(buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  dbuff_rand_dpr32_fill<true>(buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float*, int, int64_t*, int, int) {}

}  // namespace kylcuda
