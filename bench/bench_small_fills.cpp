// hbuff_randf from 1K to 256M elements: the plan (its workers on the pool, or
// in turn on the calling thread below the pool's size), the same plan with
// its threads started per call (as before the pool), one thread, and the
// memory floor (streaming stores of non-zero data on one thread and over the
// plan's workers on the pool), in ns per element, all from this one run.
// Each figure is the best of interleaved rounds; a round repeats a call until
// it has written about 16M elements. The last column is the ratio the target
// speaks of: plan / the faster of one thread and the floor of the plan's
// workers (<= 1.2). One thread's streaming stores are no bound for the fill:
// one thread's drawing alone takes longer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_floor.hpp"
#include "bench/bench_machine.hpp"
#include "core/kylcu_cputhreading.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace {

namespace kr = kylcuda::random;
namespace ku = kylcuda::util;

// Worker j's block of the plan, as the fills cut it.
void block_of(int j, int W, int64_t N, int64_t* a, int64_t* b) {
  int64_t B = N / W;
  if (B < 1) B = 1;
  *a = std::min(N, j * B);
  *b = j == W - 1 ? N : std::min(N, *a + B);
}

// Best ns per element of `rounds` rounds, the trials taking turns.
std::vector<double> interleaved(int rounds, int64_t N, const std::vector<std::function<void()>>& trials) {
  const int64_t reps = std::max<int64_t>(1, (int64_t(1) << 24) / N);
  std::vector<double> best(trials.size(), 1e300);
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < trials.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int64_t k = 0; k < reps; ++k) trials[i]();
      const auto t1 = std::chrono::steady_clock::now();
      best[i] = std::min(best[i], std::chrono::duration<double, std::nano>(t1 - t0).count() / double(reps * N));
    }
  return best;
}

volatile float sink;

void run(int rounds) {
  const unsigned H = std::thread::hardware_concurrency();
  std::printf("bench_small_fills: %s, %u hardware threads; host path %s; pool from %lld elements\n",
              kylcu_bench::cpu_model().c_str(), H,
              kr::detail::hbuff_active_path() == kr::detail::hbuff_path::avx512 ? "avx512"
              : kr::detail::hbuff_active_path() == kr::detail::hbuff_path::avx2 ? "avx2"
                                                                                  : "portable or serial",
              static_cast<long long>(kr::detail::hbuff_pool_from(1)));
  std::printf("hbuff_randf, ns per element, best of %d interleaved rounds\n", rounds);
  std::printf("%11s %3s %9s %9s %9s %9s %9s %8s %8s %8s\n", "N", "W", "plan", "per-call", "1 thread", "floor 1",
              "floor W", "plan/1", "plan/flW", "plan/min");
  double worst = 0;
  int64_t worst_n = 0;
  for (int64_t N = 1024; N <= (int64_t(1) << 28); N *= 2) {
    const int W = ku::kylcpu_cputhreading_threadplan(int(N));
    std::unique_ptr<float[]> buf(new float[size_t(N)]);
    std::memset(buf.get(), 1, size_t(N) * sizeof(float));
    float* p = buf.get();
    kr::xs64ss_state s(7u);
    auto plan = [&] { kr::hbuff_randf(p, int(N), &s); };
    // The plan's bodies on threads started for the call, as the fills ran
    // before the pool; the same blocks and states.
    auto per_call = [&] {
      if (W <= 1) return kr::detail::hbuff_randf(p, int(N), &s, kr::stream_split::increment, 1), void();
      std::vector<kr::xs64ss_state> st(size_t(W), s);
      for (int j = 0; j < W; ++j) kr::rand_state_increment(j, &st[size_t(j)]);
      kr::rand_state_increment(W, &s);
      std::vector<std::thread> t;
      for (int j = 0; j < W; ++j)
        t.emplace_back(kr::rand_threadfunc1<float>, j, W, &kr::randf, p, N, &st[size_t(j)]);
      for (auto& th : t) th.join();
    };
    auto one = [&] { kr::detail::hbuff_randf(p, int(N), &s, kr::stream_split::increment, 1); };
    auto floor1 = [&] { kylcu_bench::nt_fill_nonzero(p, N); };
    auto floorW = [&] {
      auto part = [&](int j) {
        int64_t a, b;
        block_of(j, W, N, &a, &b);
        kylcu_bench::nt_fill_nonzero(p + a, b - a);
      };
      ku::kylcpu_pool_for(W, part);
    };
    const int r = N >= (int64_t(1) << 26) ? std::max(2, rounds / 3) : rounds;
    const std::vector<double> t = interleaved(r, N, {plan, per_call, one, floor1, floorW});
    // With one worker the floor is one thread's stores, no bound (above).
    const double best = W > 1 ? std::min(t[2], t[4]) : t[2];
    std::printf("%11lld %3d %9.4f %9.4f %9.4f %9.4f %9.4f %8.2f %8.2f %8.2f\n", static_cast<long long>(N), W, t[0],
                t[1], t[2], t[3], t[4], t[0] / t[2], t[0] / t[4], t[0] / best);
    if (t[0] / best > worst) worst = t[0] / best, worst_n = N;
    sink = p[N / 2];
  }
  std::printf("largest plan / min(1 thread, floor W): %.2f at N = %lld (target <= 1.2)\n", worst,
              static_cast<long long>(worst_n));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // On a thread of its own, as the other benchmarks time their fills.
  std::thread t([&] { run(rounds); });
  t.join();
  return 0;
}
