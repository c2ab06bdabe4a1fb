// Kernels whose threads wait for each other (barriers, warp shuffles) on
// the CPU runtime, each beside a twin that does the same memory work
// without waiting: the difference is what the waits cost. Minima of
// interleaved rounds, at one worker and at all of them; the cost of one
// thread's passage through one barrier is the difference divided by the
// threads and their barriers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "bench/bench_machine.hpp"
#include "cpurt/host/hooks.hpp"

namespace {

// A transpose block has 32 x 16 threads but covers a 32 x 32 tile: each thread handles two rows,
// at j = 0 and j = 16. tile must stay a multiple of tile_rows for the rows to be covered exactly
// once.
constexpr int tile = 32, tile_rows = 16;

__global__ void transpose_tiled_kf(const float* in, float* out, int n) {
  // Column 32 is padding that no index reaches; an odd row stride is the usual way to keep
  // column-wise reads off a single shared-memory bank.
  __shared__ float t[tile][tile + 1];
  int x = int(blockIdx.x) * tile + int(threadIdx.x);
  int y = int(blockIdx.y) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * n + x];
  // The second loop reads elements that other threads stored, so the whole tile must be in place
  // first.
  __syncthreads();
  // The block indices swap roles, so block (1, 0) reads columns 32..63 of rows 0..31 and writes
  // the mirrored tile. Its thread (2, 3) at j = 0 writes out[35 * n + 2] from t[2][3], which
  // thread (3, 2) loaded from in[2 * n + 35].
  x = int(blockIdx.y) * tile + int(threadIdx.x);
  y = int(blockIdx.x) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows) out[(y + j) * n + x] = t[threadIdx.x][threadIdx.y + j];
}

__global__ void transpose_naive_kf(const float* in, float* out, int n) {
  const int x = int(blockIdx.x) * tile + int(threadIdx.x);
  const int y = int(blockIdx.y) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows) out[x * n + (y + j)] = in[(y + j) * n + x];
}

// Inclusive scan of each 256-element block: one barrier after the load and
// one per doubling step, between two buffers (9 barriers per thread).
__global__ void block_scan_kf(const int* in, int* out) {
  __shared__ int buf[2][256];
  const int t = int(threadIdx.x), i = int(blockIdx.x) * 256 + t;
  int from = 0;
  buf[0][t] = in[i];
  __syncthreads();
  for (int off = 1; off < 256; off *= 2) {
    // After the step, element t holds the sum of the last 2 * off inputs up to t, cut off at the
    // block's start. For t = 5 the sums cover 4..5, then 2..5, then 0..5; later steps only copy.
    // Writing to the other buffer keeps neighbours from reading a value already updated in this
    // step.
    buf[1 - from][t] = buf[from][t] + (t >= off ? buf[from][t - off] : 0);
    from = 1 - from;
    // from is private to each thread, but all flip it in step; the barrier completes the new
    // buffer before anyone reads it.
    __syncthreads();
  }
  out[i] = buf[from][t];
}

__global__ void copy_kf(const int* in, int* out) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  out[i] = in[i];
}

// Sum of each 1024-element block by halving in shared memory (11 barriers).
__global__ void block_reduce_kf(const float* in, float* out) {
  __shared__ float s[1024];
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * 1024 + t];
  __syncthreads();
  for (unsigned half = 512; half > 0; half >>= 1) {
    // Works in place because a step writes only below half and reads its second operand from half
    // upwards, where nobody writes during that step.
    if (t < half) s[t] += s[t + half];
    // Threads at or above half have no more to add but must still arrive, or the others would wait
    // for them.
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}

__global__ void block_reduce_twin_kf(const float* in, float* out) {
  const unsigned t = threadIdx.x;
  const float v = in[blockIdx.x * 1024 + t];
  if (t == 0) out[blockIdx.x] = v;
}

// C = A B for n x n, 32 x 32 tiles, two barriers per step.
__global__ void matmul_tiled_kf(const float* a, const float* b, float* c, int n) {
  __shared__ float as[32][32], bs[32][32];
  const int tx = int(threadIdx.x), ty = int(threadIdx.y);
  const int row = int(blockIdx.y) * 32 + ty, col = int(blockIdx.x) * 32 + tx;
  float acc = 0.0f;
  for (int k0 = 0; k0 < n; k0 += 32) {
    // Each thread loads one element of each tile, and the block together loads 32 x 32 of both. n
    // must be a multiple of 32, since k0 + tx runs to k0 + 31.
    as[ty][tx] = a[row * n + k0 + tx];
    bs[ty][tx] = b[(k0 + ty) * n + col];
    __syncthreads();
    for (int k = 0; k < 32; ++k) acc += as[ty][k] * bs[k][tx];
    // Holds back the next step's loads until every thread has finished multiplying with the
    // current tiles.
    __syncthreads();
  }
  c[row * n + col] = acc;
}

__global__ void matmul_naive_kf(const float* a, const float* b, float* c, int n) {
  const int row = int(blockIdx.y) * 32 + int(threadIdx.y), col = int(blockIdx.x) * 32 + int(threadIdx.x);
  float acc = 0.0f;
  for (int k = 0; k < n; ++k) acc += a[row * n + k] * b[k * n + col];
  c[row * n + col] = acc;
}

// Sum of each warp's 32 values by shuffles (5 per thread).
__global__ void warp_reduce_kf(const int* in, int* out) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  int v = in[i];
  // Each lane adds the value of the lane off places higher, so lane 0 covers 2, 4, 8, 16 and
  // finally 32 values. Upper lanes, whose source would lie past lane 31, end with partial sums of
  // no use; hence only lane 0 stores. The full mask requires all 32 lanes to take part.
  for (int off = 16; off > 0; off /= 2) v += __shfl_down_sync(0xffffffffu, v, off);
  if ((threadIdx.x & 31u) == 0) out[i / 32] = v;
}

__global__ void warp_reduce_twin_kf(const int* in, int* out) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  const int v = in[i];
  if ((threadIdx.x & 31u) == 0) out[i / 32] = v;
}

template <class T>
T* device(size_t n, T fill) {
  T* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(T)) != cudaSuccess) return nullptr;
  std::vector<T> h(n, fill);
  // Values cycle through -3..3 (i = 8 gives -2), small enough that the float sums here stay exact.
  for (size_t i = 0; i < n; ++i) h[i] = T(int(i % 7) - 3);
  cudaMemcpy(d, h.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  return d;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  // A launch may return before its kernel has finished, so the wait belongs inside the timed span.
  cudaDeviceSynchronize();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct pair_case {
  const char* name;
  double thread_waits;  // threads times waits per thread
  std::function<void()> with, twin;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int n = 1024, m = 512;
  // 2^22 divides evenly into blocks of 256 and 1024 and warps of 32, so no kernel needs a bounds
  // check.
  const size_t scan_n = size_t(1) << 22, red_n = size_t(1) << 22, warp_n = size_t(1) << 22;
  float* tin = device<float>(size_t(n) * n, 0.0f);
  float* tout = device<float>(size_t(n) * n, 0.0f);
  int* sin = device<int>(scan_n, 0);
  int* sout = device<int>(scan_n, 0);
  float* rin = device<float>(red_n, 0.0f);
  float* rout = device<float>(red_n / 1024, 0.0f);
  float* ma = device<float>(size_t(m) * m, 0.0f);
  float* mb = device<float>(size_t(m) * m, 0.0f);
  float* mc = device<float>(size_t(m) * m, 0.0f);
  int* win = device<int>(warp_n, 0);
  int* wout = device<int>(warp_n / 32, 0);
  if (!tin || !tout || !sin || !sout || !rin || !rout || !ma || !mb || !mc || !win || !wout) {
    std::printf("bench_cooperative: no device memory\n");
    return 1;
  }
  const dim3 tgrid(n / tile, n / tile), tblock(tile, tile_rows), mgrid(m / 32, m / 32), mblock(32, 32);
  // thread_waits must follow the kernels: the transpose has 1024 blocks of 512 threads and one
  // barrier, so 524288; the matrix product has 512 * 512 threads with two barriers in each of 16
  // steps.
  std::vector<pair_case> cases = {
      {"tiled transpose 1024 x 1024, 32 x 16 threads", double(n) * n / 2,
       [&] { KYLCU_LAUNCH(transpose_tiled_kf, tgrid, tblock)(tin, tout, n); },
       [&] { KYLCU_LAUNCH(transpose_naive_kf, tgrid, tblock)(tin, tout, n); }},
      {"block scan, 256 threads, 2^22 elements", double(scan_n) * 9,
       [&] { KYLCU_LAUNCH(block_scan_kf, unsigned(scan_n / 256), 256)(sin, sout); },
       [&] { KYLCU_LAUNCH(copy_kf, unsigned(scan_n / 256), 256)(sin, sout); }},
      {"block reduction, 1024 threads, 2^22 elements", double(red_n) * 11,
       [&] { KYLCU_LAUNCH(block_reduce_kf, unsigned(red_n / 1024), 1024)(rin, rout); },
       [&] { KYLCU_LAUNCH(block_reduce_twin_kf, unsigned(red_n / 1024), 1024)(rin, rout); }},
      {"tiled matrix multiply 512 x 512, 32 x 32 tiles", double(m) * m * 2 * (m / 32),
       [&] { KYLCU_LAUNCH(matmul_tiled_kf, mgrid, mblock)(ma, mb, mc, m); },
       [&] { KYLCU_LAUNCH(matmul_naive_kf, mgrid, mblock)(ma, mb, mc, m); }},
      {"warp-shuffle reduction, 2^22 elements", double(warp_n) * 5,
       [&] { KYLCU_LAUNCH(warp_reduce_kf, unsigned(warp_n / 256), 256)(win, wout); },
       [&] { KYLCU_LAUNCH(warp_reduce_twin_kf, unsigned(warp_n / 256), 256)(win, wout); }},
  };

  const unsigned hw = std::thread::hardware_concurrency();
  std::printf("bench_cooperative: %s, %u hardware threads; minima of %d interleaved rounds\n", kylcu_bench::cpu_model().c_str(),
              hw, rounds);
  for (int workers : {1, 0}) {
    kylcu_cpurt::hooks::set_worker_limit(workers);
    std::printf("\n%s\n", workers == 1 ? "one worker" : "all workers");
    std::printf("%-48s %10s %10s %7s %14s\n", "kernel", "with (ms)", "twin (ms)", "ratio", "ns/thread-wait");
    // Slot 2c holds the waiting kernel and 2c + 1 its twin; both start afresh for each worker
    // setting.
    std::vector<double> best(cases.size() * 2, 1e30);
    for (int r = 0; r < (workers == 1 ? std::max(1, rounds / 3) : rounds); ++r) {
      for (size_t c = 0; c < cases.size(); ++c) {
        best[2 * c] = std::min(best[2 * c], seconds_of(cases[c].with));
        best[2 * c + 1] = std::min(best[2 * c + 1], seconds_of(cases[c].twin));
      }
    }
    for (size_t c = 0; c < cases.size(); ++c) {
      const double w = best[2 * c], t = best[2 * c + 1];
      // A transpose 1 ms slower than its twin gives 1e6 / 524288, about 1.9 ns. This is elapsed
      // time, so with several workers it is not the CPU time of one wait, and noise can make it
      // negative.
      std::printf("%-48s %10.3f %10.3f %7.2f %14.3f\n", cases[c].name, w * 1e3, t * 1e3, w / t,
                  (w - t) * 1e9 / cases[c].thread_waits);
    }
  }
  kylcu_cpurt::hooks::set_worker_limit(0);
  if (cudaGetLastError() != cudaSuccess) std::printf("bench_cooperative: a launch failed\n");
  for (void* p : {(void*)tin, (void*)tout, (void*)sin, (void*)sout, (void*)rin, (void*)rout, (void*)ma, (void*)mb,
                  (void*)mc, (void*)win, (void*)wout})
    cudaFree(p);
  return 0;
}
