// The jump split against the increment split, same N, same run: hbuff_randf
// and dbuff_randf (on the CPU runtime, into one device block) at 2^24
// elements. The two forms alternate round by round and the minimum of each
// is kept, so that load elsewhere on the machine hits both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "random/kylcurandjump.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace kr = kylcuda::random;

namespace {

constexpr int bench_n = 1 << 24;

template <class Fill>
double ms_of(Fill fill) {
  const auto t0 = std::chrono::steady_clock::now();
  fill();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct pair_minima {
  double increment = 1e300, jump = 1e300;
};

template <class Fill>
pair_minima alternate(int rounds, Fill fill) {
  pair_minima m;
  for (int r = 0; r < rounds; ++r) {
    // Swap which goes first each round: the second fill of a pair finds the
    // buffer's pages and lines where the first left them.
    const bool jump_first = r % 2 == 1;
    if (jump_first) m.jump = std::min(m.jump, ms_of([&] { fill(kr::stream_split::jump); }));
    m.increment = std::min(m.increment, ms_of([&] { fill(kr::stream_split::increment); }));
    if (!jump_first) m.jump = std::min(m.jump, ms_of([&] { fill(kr::stream_split::jump); }));
  }
  return m;
}

void report(const char* name, const pair_minima& m) {
  std::printf("%-12s increment %8.3f ms   jump %8.3f ms   jump / increment %.3f (target <= 1.05)\n", name, m.increment,
              m.jump, m.jump / m.increment);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::printf("N = %d, minimum of %d alternating rounds each\n", bench_n, rounds);

  std::vector<float> h(bench_n);
  kr::xs64ss_state hs(1u);
  report("hbuff_randf", alternate(rounds, [&](kr::stream_split split) {
           if (kr::hbuff_randf(h.data(), bench_n, &hs, split) != 1) std::abort();
         }));

  float* d = nullptr;
  if (cudaMalloc(&d, sizeof(float) * size_t(bench_n)) != cudaSuccess) {
    std::printf("cudaMalloc failed\n");
    return 1;
  }
  kr::xs64ss_state ds(1u);
  report("dbuff_randf", alternate(rounds, [&](kr::stream_split split) {
           if (kr::dbuff_randf(d, bench_n, &ds, split) != 1) std::abort();
         }));
  cudaFree(d);

  // What the device jump split adds on the host per call: block 0's 128
  // states and the matrices of the block bits, made before each launch. The
  // matrices depend on N alone and are kept for the next call of the same
  // size; a call of a new size builds them. The last size is the longest a
  // stream form takes, whose block indices use every bit pair.
  kr::xs64ss_state js(1u);
  const size_t longest = size_t(kr::detail::dbuff_max_nblocks) * 131072 - 1;
  for (size_t n : {size_t(1000), size_t(bench_n), size_t(2147483647), longest}) {
    const int calls = 2000;
    uint32_t acc = 0;
    auto per_call = [&](bool new_size) {
      double best = 1e300;
      for (int r = 0; r < 5; ++r)
        best = std::min(best, ms_of([&] {
                          for (int c = 0; c < calls; ++c) {
                            // Alternating with a size of other matrices forces the build.
                            if (new_size) acc ^= kr::detail::dbuff_jump_thread_start(js, n / 2, 1, 0).s[0];
                            acc ^= kr::detail::dbuff_jump_thread_start(js, n, 1, 0).s[0];
                          }
                        }) / calls);
      return best * 1e3;
    };
    const double same = per_call(false), fresh = per_call(true) / 2;
    js.s[1] ^= acc;
    std::printf("device jump split, host work per call at N = %zu: %.2f us (same N as the last call), %.2f us (a new N "
                "each call)\n",
                n, same, fresh);
  }
  return 0;
}
