// Kernels that step one element outside their shared memory, each beside
// its corrected twin (the same kernel with `fixed` set). Run as
//   shared_bounds CASE [fixed]
// a faulty case must be stopped by AddressSanitizer with a report that names
// the kernel and the variable (the test reads it); a twin prints PASS when
// its results are right and the runtime's device blocks are all freed.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpurt/host/hooks.hpp"

#define CHECK(call)                                                                                   \
  do {                                                                                                \
    cudaError_t err_ = (call);                                                                        \
    if (err_ != cudaSuccess) {                                                                        \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(err_));   \
      std::exit(1);                                                                                   \
    }                                                                                                 \
  } while (0)

constexpr int kThreads = 64;
constexpr int kBlocks = 2;
constexpr int kN = kThreads * kBlocks;
constexpr int kRows = 4, kCols = kThreads / kRows;
constexpr int kBins = 16;

// d[i] = x[i + 1] - x[i] from a tile of x; the last thread's neighbour is the
// next block's, which the fixed kernel reads from global memory.
__global__ void next_difference(const float* x, float* d, bool fixed) {
  __shared__ float tile[kThreads];
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  tile[t] = x[i];
  __syncthreads();
  const float* s = tile;  // a plain pointer: no bound in sight but the redzones
  const float next = fixed && t == kThreads - 1 ? x[i + 1] : s[t + 1];
  d[i] = next - s[t];
}

// d[i] = x[i] - x[i - 1], warp-synchronous style (volatile); the first
// thread's neighbour is the previous block's.
__global__ void prev_difference(const float* x, float* d, bool fixed) {
  __shared__ volatile float tile[kThreads];
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  tile[t] = x[i];
  __syncthreads();
  const volatile float* s = tile;
  const float prev = fixed && t == 0 ? (i > 0 ? x[i - 1] : 0.0f) : s[t - 1];
  d[i] = s[t] - prev;
}

// Each row of a kRows x kCols tile adds its right neighbour, read through a
// row pointer. Past a row's end lies the next row, inside the array:
// AddressSanitizer sees only the overflow past the last row. With
// `last_row` false only the rows above the last one read.
__global__ void right_neighbour(const float* x, float* d, bool fixed, bool last_row) {
  __shared__ __align__(16) float rows[kRows][kCols], total;
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  const int r = t / kCols, c = t % kCols;
  rows[r][c] = x[i];
  if (t == 0) total = 0;
  __syncthreads();
  const float* row = rows[r];
  const bool edge = c == kCols - 1;
  float v = x[i];
  if (!(fixed && edge) && (last_row || r < kRows - 1)) v += row[c + 1];
  d[i] = v;
  atomicAdd(&total, 1.0f);
  __syncthreads();
  if (t == 0 && total != kThreads) d[i] = -1;
}

// The same read as a two-dimensional index: the index is checked against
// the row's bound, where UndefinedBehaviorSanitizer's bounds check sees it.
__global__ void right_neighbour_indexed(const float* x, float* d, bool fixed) {
  __shared__ float cells[kRows][kCols];
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  const int r = t / kCols, c = t % kCols;
  cells[r][c] = x[i];
  __syncthreads();
  float v = x[i];
  if (!(fixed && c == kCols - 1) && r < kRows - 1) v += cells[r][c + 1];
  d[i] = v;
}

// Running sums in double; the launch must size the dynamic shared memory
// for kThreads doubles (the faulty host sizes it for floats).
__global__ void running_sum(const float* x, double* out) {
  extern __shared__ double acc[];
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  acc[t] = x[i];
  __syncthreads();
  if (t == 0)
    for (int k = 1; k < kThreads; ++k) acc[k] += acc[k - 1];
  __syncthreads();
  out[i] = acc[t];
}

// d[i] = x[i] - x[i - 1] from the dynamic shared memory.
__global__ void dynamic_prev_difference(const float* x, float* d, bool fixed) {
  extern __shared__ float buf[];
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  buf[t] = x[i];
  __syncthreads();
  const float prev = fixed && t == 0 ? (i > 0 ? x[i - 1] : 0.0f) : buf[t - 1];
  d[i] = buf[t] - prev;
}

// A block-wide sum through a __shared__ array of a __device__ template;
// the faulty loop runs one past the end (k <= N).
template <class T, int N>
__device__ T block_sum(T v, bool fixed) {
  __shared__ T partial[N];
  partial[threadIdx.x] = v;
  __syncthreads();
  T s = 0;
  const T* p = partial;
  for (int k = 0; fixed ? k < N : k <= N; ++k) s += p[k];
  __syncthreads();
  return s;
}

template <class T>
__global__ void block_sums(const T* x, T* out, bool fixed) {
  const T s = block_sum<T, kThreads>(x[blockIdx.x * kThreads + threadIdx.x], fixed);
  if (threadIdx.x == 0) out[blockIdx.x] = s;
}

// A histogram in a __shared__ array at namespace scope; the faulty bin of
// the largest value is one past the last.
__shared__ unsigned bins[kBins];

__global__ void histogram(const unsigned* x, unsigned* out, unsigned max_value, bool fixed) {
  const int t = threadIdx.x, i = blockIdx.x * kThreads + t;
  if (t < kBins) bins[t] = 0;
  __syncthreads();
  unsigned* b = bins;
  const unsigned bin = fixed ? x[i] * kBins / (max_value + 1) : x[i] * kBins / max_value;
  atomicAdd(&b[bin], 1u);
  __syncthreads();
  if (t < kBins) atomicAdd(&out[t], bins[t]);
}

// d[i] = d_in[i + 1] from global memory: the last thread of the last block
// reads one element past the device block (its twin stops at the end).
__global__ void global_next(const float* in, float* out, bool fixed) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = fixed && i + 1 == kN ? 0.0f : in[i + 1];
}

namespace {

struct device_buffers {
  float* x = nullptr;
  float* d = nullptr;
  double* sums = nullptr;
  int* ints = nullptr;
  int* int_out = nullptr;
  unsigned* keys = nullptr;
  unsigned* hist = nullptr;
};

bool near(double a, double b) { return a - b < 1e-6 && b - a < 1e-6; }

template <class T>
std::vector<T> from_device(const T* p, int n) {
  std::vector<T> h(size_t(n), T(0));
  CHECK(cudaMemcpy(h.data(), p, sizeof(T) * size_t(n), cudaMemcpyDeviceToHost));
  return h;
}

// Runs one case on the inputs xs (kN + 1 values, in b.x); true when its
// results are right.
bool run_case(const std::string& c, bool fixed, const std::vector<float>& xs, const device_buffers& b) {
  auto x = [&](int i) { return xs[size_t(i)]; };
  if (c == "shared_past_end") {
    next_difference<<<kBlocks, kThreads>>>(b.x, b.d, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(b.d, kN);
    for (int i = 0; i < kN; ++i)
      if (!near(d[size_t(i)], x(i + 1) - x(i))) return false;
    return true;
  }
  if (c == "shared_before_start") {
    prev_difference<<<kBlocks, kThreads>>>(b.x, b.d, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(b.d, kN);
    for (int i = 0; i < kN; ++i)
      if (!near(d[size_t(i)], x(i) - (i > 0 ? x(i - 1) : 0.0f))) return false;
    return true;
  }
  if (c == "shared_2d_past_end" || c == "shared_2d_next_row") {
    const bool last_row = c == "shared_2d_past_end";
    right_neighbour<<<kBlocks, kThreads>>>(b.x, b.d, fixed, last_row);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(b.d, kN);
    int next_row_reads = 0;
    for (int i = 0; i < kN; ++i) {
      const int t = i % kThreads, r = t / kCols, col = t % kCols;
      const bool edge = col == kCols - 1;
      float want = x(i);
      if (!edge && (last_row || r < kRows - 1)) want += x(i + 1);
      // The unfixed edge of an inner row read the next row's first element.
      if (!fixed && edge && r < kRows - 1 && near(d[size_t(i)], x(i) + x(i + 1))) {
        ++next_row_reads;
        continue;
      }
      if (!near(d[size_t(i)], want)) return false;
    }
    if (!fixed) {
      std::printf("%d reads past a row's end took the next row's first element, unreported\n", next_row_reads);
      return next_row_reads == kBlocks * (kRows - 1);
    }
    return true;
  }
  if (c == "shared_2d_indexed") {
    right_neighbour_indexed<<<kBlocks, kThreads>>>(b.x, b.d, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(b.d, kN);
    for (int i = 0; i < kN; ++i) {
      const int t = i % kThreads, r = t / kCols, col = t % kCols;
      const float want = x(i) + (col != kCols - 1 && r < kRows - 1 ? x(i + 1) : 0.0f);
      if (!near(d[size_t(i)], want)) return false;
    }
    return true;
  }
  if (c == "dynamic_past_end") {
    const size_t bytes = kThreads * (fixed ? sizeof(double) : sizeof(float));
    running_sum<<<kBlocks, kThreads, bytes>>>(b.x, b.sums);
    CHECK(cudaDeviceSynchronize());
    const std::vector<double> s = from_device(b.sums, kN);
    for (int blk = 0; blk < kBlocks; ++blk) {
      double sum = 0;
      for (int t = 0; t < kThreads; ++t) {
        sum += x(blk * kThreads + t);
        if (!near(s[size_t(blk * kThreads + t)], sum)) return false;
      }
    }
    return true;
  }
  if (c == "dynamic_before_start") {
    dynamic_prev_difference<<<kBlocks, kThreads, kThreads * sizeof(float)>>>(b.x, b.d, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(b.d, kN);
    for (int i = 0; i < kN; ++i)
      if (!near(d[size_t(i)], x(i) - (i > 0 ? x(i - 1) : 0.0f))) return false;
    return true;
  }
  if (c == "template_device_function") {
    std::vector<int> in(kN);
    for (int i = 0; i < kN; ++i) in[size_t(i)] = i % 7;
    CHECK(cudaMemcpy(b.ints, in.data(), sizeof(int) * kN, cudaMemcpyHostToDevice));
    block_sums<int><<<kBlocks, kThreads>>>(b.ints, b.int_out, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<int> out = from_device(b.int_out, kBlocks);
    for (int blk = 0; blk < kBlocks; ++blk) {
      int want = 0;
      for (int t = 0; t < kThreads; ++t) want += in[size_t(blk * kThreads + t)];
      if (out[size_t(blk)] != want) return false;
    }
    return true;
  }
  if (c == "namespace_scope") {
    const unsigned max_value = 255;
    std::vector<unsigned> keys(kN);
    for (int i = 0; i < kN; ++i) keys[size_t(i)] = unsigned(i * 2) % (max_value + 1);
    keys[kN - 1] = max_value;
    CHECK(cudaMemcpy(b.keys, keys.data(), sizeof(unsigned) * kN, cudaMemcpyHostToDevice));
    CHECK(cudaMemset(b.hist, 0, sizeof(unsigned) * kBins));
    histogram<<<kBlocks, kThreads>>>(b.keys, b.hist, max_value, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<unsigned> h = from_device(b.hist, kBins);
    std::vector<unsigned> want(kBins, 0);
    for (unsigned k : keys) ++want[k * kBins / (max_value + 1)];
    return h == want;
  }
  if (c == "global_past_end") {
    // Within the kN values of d, copied from x.
    CHECK(cudaMemcpy(b.d, b.x, sizeof(float) * kN, cudaMemcpyDeviceToDevice));
    float* out = nullptr;
    CHECK(cudaMalloc(&out, sizeof(float) * kN));
    global_next<<<kBlocks, kThreads>>>(b.d, out, fixed);
    CHECK(cudaDeviceSynchronize());
    const std::vector<float> d = from_device(out, kN);
    CHECK(cudaFree(out));
    for (int i = 0; i < kN; ++i)
      if (!near(d[size_t(i)], i + 1 == kN ? 0.0f : x(i + 1))) return false;
    return true;
  }
  std::fprintf(stderr, "no case %s\n", c.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "fixed") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: %s CASE [fixed]\n", argv[0]);
    return 2;
  }
  const bool fixed = argc == 3;
  const size_t live = kylcu_cpurt::hooks::live_blocks();
  device_buffers b;
  CHECK(cudaMalloc(&b.x, sizeof(float) * (kN + 1)));
  CHECK(cudaMalloc(&b.d, sizeof(float) * kN));
  CHECK(cudaMalloc(&b.sums, sizeof(double) * kN));
  CHECK(cudaMalloc(&b.ints, sizeof(int) * kN));
  CHECK(cudaMalloc(&b.int_out, sizeof(int) * kBlocks));
  CHECK(cudaMalloc(&b.keys, sizeof(unsigned) * kN));
  CHECK(cudaMalloc(&b.hist, sizeof(unsigned) * kBins));
  std::vector<float> xs(kN + 1);
  for (int i = 0; i <= kN; ++i) xs[size_t(i)] = float((i * 37) % 101) * 0.25f;
  CHECK(cudaMemcpy(b.x, xs.data(), sizeof(float) * (kN + 1), cudaMemcpyHostToDevice));
  const bool right = run_case(argv[1], fixed, xs, b);
  for (void* p : {static_cast<void*>(b.x), static_cast<void*>(b.d), static_cast<void*>(b.sums),
                  static_cast<void*>(b.ints), static_cast<void*>(b.int_out), static_cast<void*>(b.keys),
                  static_cast<void*>(b.hist)})
    CHECK(cudaFree(p));
  if (kylcu_cpurt::hooks::live_blocks() != live) {
    std::printf("FAIL: %zu device blocks left\n", kylcu_cpurt::hooks::live_blocks() - live);
    return 1;
  }
  if (!right) {
    std::printf("FAIL: %s%s gave wrong results\n", argv[1], fixed ? " fixed" : "");
    return 1;
  }
  // A faulty case that comes here was not stopped: no sanitizer saw it.
  std::printf("PASS: %s%s\n", argv[1], fixed ? " fixed" : "");
  return 0;
}
