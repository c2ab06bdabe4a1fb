#include "random/kylcurandom1_dbuff.cuh"

#include <cstdio>

#include "array/kylcuarray.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda::random {

namespace {

constexpr int dbuff_nthreads = 128;
// 64-bit sum: N + 131072 overflows int near INT_MAX.
int dbuff_nblocks(int N) { return int((int64_t(N) + 131072) / 131072); }

// Frees a device block on every return path.
template <class T>
struct device_block {
  T* p = nullptr;
  ~device_block() { cudaFree(p); }
};

// A buffer that is not N elements of one device block is refused before
// anything is drawn: nothing is written and the state stays as it was. A
// null buffer keeps its own handling in dbuff_fill.
template <class T>
bool dbuff_buffer_ok(const char* name, const T* buffer, int N) {
  if (buffer == nullptr || N <= 0) return true;
  const cudaError_t err = kylcu_check_device_range(buffer, sizeof(T) * size_t(N));
  if (err == cudaSuccess) return true;
  printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
  return false;
}

// The steps all five fills share; launch(nblocks, dstates) starts the kernel.
template <class T, class L>
int dbuff_fill(const char* name, T* buffer, int N, xs64ss_state* state, L launch) {
  if (N < 0) return kylcu_failure;
  const int nblocks = dbuff_nblocks(N);
  const int S = nblocks * dbuff_nthreads;
  if (state == nullptr) state = &global_randstate;

  cuarray<xs64ss_state> states;
  if (states.resize(S) != kylcu_success) return kylcu_failure;
  device_block<xs64ss_state> dstates;
  if (cudaMalloc(&dstates.p, sizeof(xs64ss_state) * size_t(S)) != cudaSuccess) dstates.p = nullptr;

  for (int t = 0; t < S; ++t) {
    states.data[t] = *state;
    rand_state_increment(t, &states.data[t]);
  }
  rand_state_increment(S, state);

  // A kernel given a null state array or buffer would fault; the failed
  // allocation behind it is already pending and is reported below.
  const bool can_launch = dstates.p != nullptr && (buffer != nullptr || N == 0);
  if (can_launch) {
    cudaMemcpy(dstates.p, states.data, sizeof(xs64ss_state) * size_t(S), cudaMemcpyHostToDevice);
    launch(nblocks, dstates.p);
  }
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
    return kylcu_failure;
  }
  return can_launch ? kylcu_success : kylcu_failure;
}

// The draws as function objects, so that one loop serves all five kernels.
struct draw_randf {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randf(s); }
};
struct draw_rand {
  __host__ __device__ double operator()(xs64ss_state* s) const { return random::rand(s); }
};
struct draw_randnf {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randnf(s); }
};
struct draw_randn {
  __host__ __device__ double operator()(xs64ss_state* s) const { return randn(s); }
};
struct draw_randint {
  int a, b;
  __host__ __device__ int operator()(xs64ss_state* s) const { return randint(a, b, s); }
};

// Element i is draw number i / S + 1 of thread i mod S. The index runs in 64
// bits so that i + stride cannot overflow near INT_MAX.
template <class T, class D>
__host__ __device__ inline void fill_interleaved(T* buffer, int N, const xs64ss_state* dstates, D draw) {
  const int64_t i0 = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  xs64ss_state st = dstates[i0];
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = i0; i < N; i += stride) buffer[i] = draw(&st);
}

}  // namespace

__global__ void dbuff_randf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates, draw_randf{});
}
__global__ void dbuff_rand_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates, draw_rand{});
}
__global__ void dbuff_randnf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates, draw_randnf{});
}
__global__ void dbuff_randn_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates, draw_randn{});
}
__global__ void dbuff_randint_kf(int* buffer, int N, int a, int b, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates, draw_randint{a, b});
}

int dbuff_randf(float* buffer, int N, xs64ss_state* state) {
  if (!dbuff_buffer_ok("dbuff_randf", buffer, N)) return kylcu_failure;
  return dbuff_fill("dbuff_randf", buffer, N, state, [&](int nblocks, xs64ss_state* d) {
    KYLCU_LAUNCH(dbuff_randf_kf, nblocks, dbuff_nthreads)(buffer, N, d);
  });
}

int dbuff_rand(double* buffer, int N, xs64ss_state* state) {
  if (!dbuff_buffer_ok("dbuff_rand", buffer, N)) return kylcu_failure;
  return dbuff_fill("dbuff_rand", buffer, N, state, [&](int nblocks, xs64ss_state* d) {
    KYLCU_LAUNCH(dbuff_rand_kf, nblocks, dbuff_nthreads)(buffer, N, d);
  });
}

int dbuff_randnf(float* buffer, int N, xs64ss_state* state) {
  if (!dbuff_buffer_ok("dbuff_randnf", buffer, N)) return kylcu_failure;
  return dbuff_fill("dbuff_randnf", buffer, N, state, [&](int nblocks, xs64ss_state* d) {
    KYLCU_LAUNCH(dbuff_randnf_kf, nblocks, dbuff_nthreads)(buffer, N, d);
  });
}

int dbuff_randn(double* buffer, int N, xs64ss_state* state) {
  if (!dbuff_buffer_ok("dbuff_randn", buffer, N)) return kylcu_failure;
  return dbuff_fill("dbuff_randn", buffer, N, state, [&](int nblocks, xs64ss_state* d) {
    KYLCU_LAUNCH(dbuff_randn_kf, nblocks, dbuff_nthreads)(buffer, N, d);
  });
}

int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state) {
  if (!dbuff_buffer_ok("dbuff_randint", buffer, N)) return kylcu_failure;
  return dbuff_fill("dbuff_randint", buffer, N, state, [&](int nblocks, xs64ss_state* d) {
    KYLCU_LAUNCH(dbuff_randint_kf, nblocks, dbuff_nthreads)(buffer, N, a, b, d);
  });
}

}  // namespace kylcuda::random
