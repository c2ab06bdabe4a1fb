// Throughput of the threaded float fill against baselines measured in the
// same run: a standard-library generator on one thread, a memset on the same
// number of threads (the memory-bandwidth limit), and our own fill on one
// thread (the scaling reference).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/kylcu_cputhreading.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace {

namespace kr = kylcuda::random;
constexpr int64_t N = 16777216;
constexpr int repeats = 7;

// Best wall time of a few runs, in milliseconds: the least disturbed run.
double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Runs body(j, W) on W threads and joins them.
void on_threads(int W, const std::function<void(int, int)>& body) {
  std::vector<std::thread> t;
  t.reserve(W);
  for (int j = 0; j < W; ++j) t.emplace_back(body, j, W);
  for (auto& th : t) th.join();
}

void fill_blocks(float* buf, int W, kr::xs64ss_state seed) {
  std::vector<kr::xs64ss_state> states(W, seed);
  for (int j = 0; j < W; ++j) kr::rand_state_increment(j, &states[j]);
  on_threads(W, [&](int j, int w) { kr::rand_threadfunc1<float>(j, w, &kr::randf, buf, N, &states[j]); });
}

}  // namespace

int main() {
  std::vector<float> buf(N);
  std::memset(buf.data(), 0, N * sizeof(float));  // fault the pages in before timing
  kr::xs64ss_state s(1u);
  float sink = 0;

  std::mt19937 mt(1u);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  const double t_mt = best_ms([&] {
    for (int64_t i = 0; i < N; ++i) buf[i] = dist(mt);
  });
  sink += buf[N / 2];
  const double t_one = best_ms([&] { kr::rand_threadfunc1<float>(0, 1, &kr::randf, buf.data(), N, &s); });
  sink += buf[N / 2];

  const int W = kylcuda::util::kylcpu_cputhreading_threadplan(static_cast<int>(N));
  const double t_memset = best_ms([&] {
    on_threads(W, [&](int j, int w) {
      const int64_t B = N / w, start = j * B, end = j == w - 1 ? N : start + B;
      std::memset(buf.data() + start, j & 0x7F, (end - start) * sizeof(float));
    });
  });
  sink += buf[N / 2];
  const double t_plan = best_ms([&] { kr::hbuff_randf(buf.data(), static_cast<int>(N), &s); });
  sink += buf[N / 2];
  const double t_eight = best_ms([&] { fill_blocks(buf.data(), 8, s); });
  sink += buf[N / 2];

  const unsigned H = std::thread::hardware_concurrency();
  std::printf("%lld floats, %u hardware threads, plan W = %d, best of %d runs\n", static_cast<long long>(N), H, W,
              repeats);
  std::printf("  mt19937 + uniform_real_distribution, 1 thread: %8.2f ms\n", t_mt);
  std::printf("  rand_threadfunc1<float> randf, 1 thread:       %8.2f ms\n", t_one);
  std::printf("  memset, %d threads:                            %8.2f ms\n", W, t_memset);
  std::printf("  hbuff_randf, %d threads:                       %8.2f ms\n", W, t_plan);
  std::printf("  rand_threadfunc1<float> randf, 8 threads:      %8.2f ms\n", t_eight);
  std::printf("(a) one thread, ours / mt19937 throughput:        %6.2f  (target >= 5)\n", t_mt / t_one);
  std::printf("(b) hbuff_randf / memset throughput, %d threads:  %6.2f  (target >= 0.3)\n", W, t_memset / t_plan);
  std::printf("(c) 8-thread time / (1-thread time / 8):          %6.2f  (target <= 1.5)\n", t_eight / (t_one / 8));
  if (H < 8) std::printf("note: fewer than 8 hardware threads, targets (b) and (c) do not apply\n");
  std::printf("(checksum %g)\n", static_cast<double>(sink));
  return 0;
}
