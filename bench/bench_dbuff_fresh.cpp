// dbuff_randf into a fresh cudaMalloc block, as the program does it, against
// hbuff_randf into a touched host buffer: wall and process CPU time of the
// allocation, the fill and the free, best of a few rounds, and the page
// faults of one fresh-block round. Then the cost of small launches, where
// waking idle workers would show as process CPU time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define KYLCU_BENCH_FAULTS 1
#endif

#include "core/kylcu_backend.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace {

namespace kr = kylcuda::random;
constexpr int N = 16777216;
constexpr int rounds = 9;

struct span {
  double wall = 0, cpu = 0;  // ms
};

struct stopwatch {
  std::chrono::steady_clock::time_point w0 = std::chrono::steady_clock::now();
  std::clock_t c0 = std::clock();
  span lap() {
    const auto w1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    span s{std::chrono::duration<double, std::milli>(w1 - w0).count(), double(c1 - c0) * 1000.0 / CLOCKS_PER_SEC};
    w0 = w1;
    c0 = c1;
    return s;
  }
};

void keep_min(span* best, span s) {
  best->wall = std::min(best->wall, s.wall);
  best->cpu = std::min(best->cpu, s.cpu);
}

long minor_faults() {
#ifdef KYLCU_BENCH_FAULTS
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
#else
  return -1;
#endif
}

__global__ void touch_kf(int* out) { out[blockIdx.x] = int(threadIdx.x); }

void print_row(const char* what, span s) { std::printf("  %-28s %8.2f ms wall %8.2f ms CPU\n", what, s.wall, s.cpu); }

}  // namespace

int main() {
  const size_t nbytes = sizeof(float) * size_t(N);
  kr::xs64ss_state s(1u);
  float sink = 0;

  // The pool starts with the first launch: start it before timing.
  {
    float* d = nullptr;
    if (cudaMalloc(&d, 4096 * sizeof(float)) != cudaSuccess) return 1;
    kr::dbuff_randf(d, 4096, &s);
    cudaFree(d);
  }

  const span inf{1e300, 1e300};
  span h_best = inf;
  {
    std::vector<float> h(N, 0.0f);
    for (int r = 0; r < rounds; ++r) {
      stopwatch sw;
      kr::hbuff_randf(h.data(), N, &s);
      keep_min(&h_best, sw.lap());
    }
    sink += h[N / 2];
  }

  span m_best = inf, f_best = inf, x_best = inf, t_best = inf;
  long faults_alloc = 0, faults_fill = 0;
  for (int r = 0; r < rounds; ++r) {
    float* d = nullptr;
    const long f0 = minor_faults();
    stopwatch sw;
    if (cudaMalloc(&d, nbytes) != cudaSuccess) {
      std::printf("cudaMalloc of %zu bytes failed\n", nbytes);
      return 1;
    }
    const span m = sw.lap();
    const long f1 = minor_faults();
    sw.lap();
    kr::dbuff_randf(d, N, &s);
    const span f = sw.lap();
    const long f2 = minor_faults();
    float back = 0;
    cudaMemcpy(&back, d + N / 2, sizeof back, cudaMemcpyDeviceToHost);
    sink += back;
    sw.lap();
    cudaFree(d);
    const span x = sw.lap();
    if (r == 0) {
      faults_alloc = f1 - f0;
      faults_fill = f2 - f1;
    }
    keep_min(&m_best, m);
    keep_min(&f_best, f);
    keep_min(&x_best, x);
    keep_min(&t_best, span{m.wall + f.wall + x.wall, m.cpu + f.cpu + x.cpu});
  }

  // Launches of two blocks: the launching thread and at most one worker
  // have work; any other worker woken costs CPU time and nothing else.
  constexpr int small_launches = 2000;
  span l_best = inf;
  {
    int* d = nullptr;
    if (cudaMalloc(&d, 2 * sizeof(int)) != cudaSuccess) return 1;
    for (int r = 0; r < rounds; ++r) {
      stopwatch sw;
      for (int k = 0; k < small_launches; ++k) KYLCU_LAUNCH(touch_kf, 2, 32)(d);
      cudaDeviceSynchronize();
      const span l = sw.lap();
      keep_min(&l_best, span{l.wall * 1000.0 / small_launches, l.cpu * 1000.0 / small_launches});
    }
    cudaFree(d);
  }

  std::printf("%d floats (%zu bytes), best of %d rounds\n", N, nbytes, rounds);
  print_row("hbuff_randf, touched buffer", h_best);
  print_row("cudaMalloc", m_best);
  print_row("dbuff_randf, fresh block", f_best);
  print_row("cudaFree", x_best);
  print_row("malloc + fill + free", t_best);
  if (faults_alloc >= 0)
    std::printf(
        "  minor page faults of one fresh-block round: %ld in cudaMalloc, %ld in the fill (%zu pages of 4 KiB)\n",
        faults_alloc, faults_fill, nbytes / 4096);
  std::printf("dbuff_randf / hbuff_randf: %.2f wall (target <= 1.5), %.2f CPU (target <= 2.5)\n",
              f_best.wall / h_best.wall, f_best.cpu / h_best.cpu);
  std::printf("(malloc + fill + free) / hbuff_randf: %.2f wall, %.2f CPU\n", t_best.wall / h_best.wall,
              t_best.cpu / h_best.cpu);
  std::printf("a launch of 2 blocks: %.2f us wall, %.2f us CPU\n", l_best.wall, l_best.cpu);
  std::printf("(checksum %g)\n", static_cast<double>(sink));
  return 0;
}
