// Kernels on the CPU runtime, each beside a reference measured in the same
// run: barrier-free kernels against a plain threaded loop over the same
// buffers (the floor), kernels whose threads wait (barriers, warp shuffles)
// against a twin that does the same work without waiting, and one
// thread's passage through a barrier against a round trip between two
// fibers (two switches, the floor of a barrier). Minima of interleaved
// rounds, at one worker and at all of them; every figure is a ratio.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "bench/bench_machine.hpp"
#include "cpurt/host/hooks.hpp"

namespace {

constexpr int tile = 32, tile_rows = 16;

__global__ void transpose_tiled_kf(const float* in, float* out, int n) {
  __shared__ float t[tile][tile + 1];
  int x = int(blockIdx.x) * tile + int(threadIdx.x);
  int y = int(blockIdx.y) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * n + x];
  __syncthreads();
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
    buf[1 - from][t] = buf[from][t] + (t >= off ? buf[from][t - off] : 0);
    from = 1 - from;
    __syncthreads();
  }
  out[i] = buf[from][t];
}

// The scan's work without its barriers: the same loads, adds and stores
// into shared memory (its result is not a scan).
__global__ void block_scan_twin_kf(const int* in, int* out) {
  __shared__ int buf[2][256];
  const int t = int(threadIdx.x), i = int(blockIdx.x) * 256 + t;
  int from = 0;
  buf[0][t] = in[i];
  for (int off = 1; off < 256; off *= 2) {
    buf[1 - from][t] = buf[from][t] + (t >= off ? buf[from][t - off] : 0);
    from = 1 - from;
  }
  out[i] = buf[from][t];
}

__global__ void copy_kf(const int* in, int* out) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  out[i] = in[i];
}

// Many barriers in a row with nothing between them, and its twin: the
// difference is what the barriers cost.
__global__ void barriers_kf(int* out, int rounds) {
  int v = int(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    v += r;
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void barriers_twin_kf(int* out, int rounds) {
  int v = int(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    v += r;
    asm volatile("" : "+r"(v));
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// Sum of each 1024-element block by halving in shared memory (11 barriers).
__global__ void block_reduce_kf(const float* in, float* out) {
  __shared__ float s[1024];
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * 1024 + t];
  __syncthreads();
  for (unsigned half = 512; half > 0; half >>= 1) {
    if (t < half) s[t] += s[t + half];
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
    as[ty][tx] = a[row * n + k0 + tx];
    bs[ty][tx] = b[(k0 + ty) * n + col];
    __syncthreads();
    for (int k = 0; k < 32; ++k) acc += as[ty][k] * bs[k][tx];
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
  for (size_t i = 0; i < n; ++i) h[i] = T(int(i % 7) - 3);
  cudaMemcpy(d, h.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  return d;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  cudaDeviceSynchronize();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct pair_case {
  const char* name;
  double thread_waits;  // threads times waits per thread (0: a loop as the reference)
  std::function<void()> with, twin;
  const char* target;  // the ratio it must stay under, for the reader
};

// Plain host threads, kept between runs as the runtime keeps its workers:
// the floor a barrier-free kernel is held against.
class loop_threads {
 public:
  explicit loop_threads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~loop_threads() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      ++generation_;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // body(part, parts) on `parts` of the threads at once; returns when all are done.
  void run(unsigned parts, const std::function<void(unsigned, unsigned)>& body) {
    std::unique_lock<std::mutex> l(mu_);
    body_ = &body;
    parts_ = std::min<unsigned>(parts, unsigned(threads_.size()));
    left_ = parts_;
    ++generation_;
    cv_.notify_all();
    done_cv_.wait(l, [&] { return left_ == 0; });
  }

 private:
  void serve(unsigned i) {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return generation_ != seen; });
      seen = generation_;
      if (stop_) return;
      if (i >= parts_) continue;
      const std::function<void(unsigned, unsigned)>* body = body_;
      const unsigned parts = parts_;
      l.unlock();
      (*body)(i, parts);
      l.lock();
      if (--left_ == 0) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::thread> threads_;
  const std::function<void(unsigned, unsigned)>* body_ = nullptr;
  unsigned parts_ = 0, left_ = 0;
  unsigned long long generation_ = 0;
  bool stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int n = 1024, m = 512;
  const size_t copy_n = size_t(1) << 24, scan_n = size_t(1) << 22, red_n = size_t(1) << 22,
               warp_n = size_t(1) << 22;
  const int bar_blocks = 64, bar_threads = 256, bar_rounds = 200;
  int* cin = device<int>(copy_n, 0);
  int* cout = device<int>(copy_n, 0);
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
  int* bout = device<int>(size_t(bar_blocks) * bar_threads, 0);
  if (!cin || !cout || !tin || !tout || !sin || !sout || !rin || !rout || !ma || !mb || !mc || !win || !wout ||
      !bout) {
    std::printf("bench_cooperative: no device memory\n");
    return 1;
  }
  int workers_all = 0;
  cudaDeviceGetAttribute(&workers_all, cudaDevAttrMultiProcessorCount, 0);
  workers_all = std::max(workers_all, 1);
  loop_threads host{unsigned(workers_all)};
  unsigned parts = 1;  // the plain loop's threads: as many as the kernel's workers
  const std::function<void(unsigned, unsigned)> plain_copy = [&](unsigned part, unsigned of) {
    const size_t lo = copy_n * part / of, hi = copy_n * (part + 1) / of;
    for (size_t i = lo; i < hi; ++i) cout[i] = cin[i];
  };

  const dim3 tgrid(n / tile, n / tile), tblock(tile, tile_rows), mgrid(m / 32, m / 32), mblock(32, 32);
  std::vector<pair_case> cases = {
      {"copy 2^24 ints, 256 threads / plain loop", 0,
       [&] { KYLCU_LAUNCH(copy_kf, unsigned(copy_n / 256), 256)(cin, cout); },
       [&] { host.run(parts, plain_copy); }, "1.5"},
      {"tiled transpose 1024^2 / direct", double(n) * n / 2,
       [&] { KYLCU_LAUNCH(transpose_tiled_kf, tgrid, tblock)(tin, tout, n); },
       [&] { KYLCU_LAUNCH(transpose_naive_kf, tgrid, tblock)(tin, tout, n); }, "2.0"},
      {"block scan 256 threads, 2^22 / no barriers", double(scan_n) * 9,
       [&] { KYLCU_LAUNCH(block_scan_kf, unsigned(scan_n / 256), 256)(sin, sout); },
       [&] { KYLCU_LAUNCH(block_scan_twin_kf, unsigned(scan_n / 256), 256)(sin, sout); }, "4"},
      {"warp-shuffle reduction 2^22 / no shuffles", double(warp_n) * 5,
       [&] { KYLCU_LAUNCH(warp_reduce_kf, unsigned(warp_n / 256), 256)(win, wout); },
       [&] { KYLCU_LAUNCH(warp_reduce_twin_kf, unsigned(warp_n / 256), 256)(win, wout); }, ""},
      {"block reduction 1024 threads, 2^22 / no barriers", double(red_n) * 11,
       [&] { KYLCU_LAUNCH(block_reduce_kf, unsigned(red_n / 1024), 1024)(rin, rout); },
       [&] { KYLCU_LAUNCH(block_reduce_twin_kf, unsigned(red_n / 1024), 1024)(rin, rout); }, ""},
      {"tiled matrix multiply 512^2 / direct", double(m) * m * 2 * (m / 32),
       [&] { KYLCU_LAUNCH(matmul_tiled_kf, mgrid, mblock)(ma, mb, mc, m); },
       [&] { KYLCU_LAUNCH(matmul_naive_kf, mgrid, mblock)(ma, mb, mc, m); }, ""},
      {"200 barriers in a row / none", double(bar_blocks) * bar_threads * bar_rounds,
       [&] { KYLCU_LAUNCH(barriers_kf, bar_blocks, bar_threads)(bout, bar_rounds); },
       [&] { KYLCU_LAUNCH(barriers_twin_kf, bar_blocks, bar_threads)(bout, bar_rounds); }, ""},
  };

  const unsigned hw = std::thread::hardware_concurrency();
  std::printf("bench_cooperative: %s, %u hardware threads, %d workers; minima of %d interleaved rounds\n",
              kylcu_bench::cpu_model().c_str(), hw, workers_all, rounds);
  double barrier_ns_one = 0;
  for (int workers : {1, 0}) {
    kylcu_cpurt::hooks::set_worker_limit(workers);
    parts = workers == 1 ? 1u : unsigned(workers_all);
    std::printf("\n%s\n", workers == 1 ? "one worker" : "all workers");
    std::printf("%-50s %10s %10s %7s %7s %14s\n", "kernel / reference", "kernel ms", "ref ms", "ratio", "target",
                "ns/thread-wait");
    std::vector<double> best(cases.size() * 2, 1e30);
    for (int r = 0; r < (workers == 1 ? std::max(1, rounds / 3) : rounds); ++r) {
      for (size_t c = 0; c < cases.size(); ++c) {
        best[2 * c] = std::min(best[2 * c], seconds_of(cases[c].with));
        best[2 * c + 1] = std::min(best[2 * c + 1], seconds_of(cases[c].twin));
      }
    }
    for (size_t c = 0; c < cases.size(); ++c) {
      const double w = best[2 * c], t = best[2 * c + 1];
      const double per = cases[c].thread_waits > 0 ? (w - t) * 1e9 / cases[c].thread_waits : 0;
      std::printf("%-50s %10.3f %10.3f %7.2f %7s", cases[c].name, w * 1e3, t * 1e3, w / t,
                  *cases[c].target ? (std::string("<= ") + cases[c].target).c_str() : "");
      if (cases[c].thread_waits > 0)
        std::printf(" %14.3f\n", per);
      else
        std::printf(" %14s\n", "");
      if (workers == 1 && c + 1 == cases.size()) barrier_ns_one = per;
    }
  }
  kylcu_cpurt::hooks::set_worker_limit(0);
  // The floor of a barrier, on a thread of its own as a worker is.
  double trip = 1e30;
  std::thread([&] {
    for (int r = 0; r < 5; ++r) trip = std::min(trip, kylcu_cpurt::hooks::fiber_round_trip_seconds(2000000));
  }).join();
  std::printf("\nbarrier at one worker: %.2f ns per thread; two fiber switches: %.2f ns; ratio %.2f (target <= 2)\n",
              barrier_ns_one, trip * 1e9, trip > 0 ? barrier_ns_one / (trip * 1e9) : 0.0);
  if (cudaGetLastError() != cudaSuccess) std::printf("bench_cooperative: a launch failed\n");
  for (void* p : {(void*)cin, (void*)cout, (void*)tin, (void*)tout, (void*)sin, (void*)sout, (void*)rin, (void*)rout,
                  (void*)ma, (void*)mb, (void*)mc, (void*)win, (void*)wout, (void*)bout})
    cudaFree(p);
  return 0;
}
