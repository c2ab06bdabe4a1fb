// Sums of 2^20 ints and doubles by a block reduction in dynamic shared
// memory of the element type, the last warp unrolled with __syncwarp; then
// the same in one launch where the last block to finish adds the partials.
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

// A template cannot declare extern __shared__ T arrays of different types
// under one name, so every type reads the same untyped buffer.
template <class T>
struct SharedMemory {
  __device__ operator T*() {
    extern __shared__ __align__(16) int smem[];
    return reinterpret_cast<T*>(smem);
  }
};

// Block-wide sum; the result is valid in thread 0. blockDim.x is a power of
// two of at least 64, and the dynamic shared memory holds blockDim.x T.
template <class T>
__device__ T block_sum(T v) {
  T* sdata = SharedMemory<T>();
  const unsigned tid = threadIdx.x;
  sdata[tid] = v;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 32; s >>= 1) {
    if (tid < s)
      sdata[tid] += sdata[tid + s];
    __syncthreads();
  }
  if (tid < 32) {
    // The whole first warp takes part: every __syncwarp has all 32 lanes.
    v = sdata[tid] + sdata[tid + 32];
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
      sdata[tid] = v;
      __syncwarp();
      v += sdata[tid + offset];
      __syncwarp();
    }
  }
  return v;
}

template <class T>
__global__ void reduce_partials(const T* in, T* partials, int n) {
  T v = T(0);
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    v += in[i];
  v = block_sum(v);
  if (threadIdx.x == 0)
    partials[blockIdx.x] = v;
}

__device__ unsigned int retired_blocks = 0;

template <class T>
__global__ void reduce_single_pass(const T* in, T* partials, T* result, int n) {
  __shared__ bool amLast;
  T v = T(0);
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    v += in[i];
  v = block_sum(v);
  if (threadIdx.x == 0) {
    partials[blockIdx.x] = v;
    // Make the partial visible to every block before taking a ticket.
    __threadfence();
    const unsigned int ticket = atomicInc(&retired_blocks, gridDim.x);
    amLast = ticket == gridDim.x - 1;
  }
  __syncthreads();
  if (amLast) {
    // Other blocks wrote these: read them past any stale cache line.
    const volatile T* done = partials;
    T w = T(0);
    for (unsigned i = threadIdx.x; i < gridDim.x; i += blockDim.x)
      w += done[i];
    w = block_sum(w);
    if (threadIdx.x == 0) {
      *result = w;
      retired_blocks = 0;  // ready for the next launch
    }
  }
}

template <class T>
struct Outcome {
  T two_pass;
  T single_pass[2];
};

template <class T>
static Outcome<T> run(const std::vector<T>& host, int blocks, int threads) {
  const int n = static_cast<int>(host.size());
  T *d_in, *d_partials, *d_result;
  CHECK(cudaMalloc(&d_in, n * sizeof(T)));
  CHECK(cudaMalloc(&d_partials, blocks * sizeof(T)));
  CHECK(cudaMalloc(&d_result, sizeof(T)));
  CHECK(cudaMemcpy(d_in, host.data(), n * sizeof(T), cudaMemcpyHostToDevice));
  const size_t shared = threads * sizeof(T);

  Outcome<T> r;
  reduce_partials<T><<<blocks, threads, shared>>>(d_in, d_partials, n);
  CHECK(cudaGetLastError());
  reduce_partials<T><<<1, threads, shared>>>(d_partials, d_result, blocks);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(&r.two_pass, d_result, sizeof(T), cudaMemcpyDeviceToHost));

  // Twice: the second launch shows the counter was reset by the first.
  for (int rep = 0; rep < 2; ++rep) {
    CHECK(cudaMemset(d_result, 0, sizeof(T)));
    reduce_single_pass<T><<<blocks, threads, shared>>>(d_in, d_partials, d_result, n);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(&r.single_pass[rep], d_result, sizeof(T), cudaMemcpyDeviceToHost));
  }
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_partials));
  CHECK(cudaFree(d_result));
  return r;
}

int main() {
  const int n = 1 << 20;
  std::vector<int> ints(n);
  std::vector<double> doubles(n);
  unsigned s = 1u;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    ints[i] = static_cast<int>(s >> 21) - 1000;
    doubles[i] = static_cast<double>(s) / 4294967296.0 * 0.3 - 0.1;  // not exact in binary
  }
  long long int_expected = 0;
  double double_expected = 0.0, magnitude = 0.0;
  for (int i = 0; i < n; ++i) {
    int_expected += ints[i];
    double_expected += doubles[i];
    magnitude += std::fabs(doubles[i]);
  }

  const Outcome<int> ri = run(ints, 300, 256);
  const Outcome<double> rd = run(doubles, 150, 512);

  // The double sums differ from the host's only by the order of the
  // additions: bounded by n * eps * sum |x|, in practice far less.
  const double tol = 1e-12 * magnitude;
  bool ok = ri.two_pass == int_expected && ri.single_pass[0] == int_expected &&
            ri.single_pass[1] == int_expected;
  for (double got : {rd.two_pass, rd.single_pass[0], rd.single_pass[1]})
    ok = ok && std::fabs(got - double_expected) <= tol;
  std::printf("reduce_shared: %s (int %lld: %d %d %d; double %.10f: %.10f %.10f %.10f, tol %.1e)\n",
              ok ? "PASS" : "FAIL", int_expected, ri.two_pass, ri.single_pass[0], ri.single_pass[1],
              double_expected, rd.two_pass, rd.single_pass[0], rd.single_pass[1], tol);
  return ok ? 0 : 1;
}
