// Streams generator output to standard output as 32-bit little-endian words,
// for statistical batteries such as dieharder (-g 200):
//   kylcu_rngstream GENERATOR [seed]
// Raw streams:
//   xs64ss   each xs64ss_next output.
//   xs128pp  each 64-bit xs128pp_next output as two words, low half first.
//   dpr32    the 29-bit seed after each step, shifted to the top of the word
//            (its low 3 bits are then always 0).
// Fill layouts: the words of back-to-back fills of xs64ss_state(seed), in the
// order the fill lays them out in memory. They come from the library's own
// hbuff_rand/dbuff_rand, whose doubles are exactly word * 2^-32.
//   host-increment        hbuff_ fills of N = 2^24 on 8 workers, increment split
//   host-increment-small  the same with N = 8,192
//   host-jump             hbuff_ fills of N = 2^24 on 8 workers, jump split
//   device-increment      dbuff_ fills of N = 2^24 (S = 16,512 threads), increment split
//   device-jump           the same with the jump split
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "random/kylcurandjump.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"
#include "random/kylxoroshiro.cuh"

namespace kr = kylcuda::random;
namespace xo = kylcuda::random::xoroshiro;
namespace lcg = kylcuda::random::lcg;

namespace {

constexpr size_t kWords = 1 << 16;
constexpr int kLargeFill = 1 << 24;
constexpr int kSmallFill = 8192;
constexpr int kHostWorkers = 8;

template <class Fill>
int pump(Fill fill) {
  static uint32_t buf[kWords];
  for (;;) {
    fill(buf);
    if (std::fwrite(buf, sizeof buf[0], kWords, stdout) != kWords) return 0;  // reader gone
  }
}

// Writes words until the reader goes; fill(doubles) makes the next fill.
template <class Fill>
int pump_fills(int n, Fill fill) {
  std::vector<double> d(size_t(n), 0.0);
  std::vector<uint32_t> w(size_t(n), 0u);
  for (;;) {
    if (fill(d.data()) != 1) {
      std::fprintf(stderr, "fill failed\n");
      return 1;
    }
    for (int i = 0; i < n; ++i) w[size_t(i)] = static_cast<uint32_t>(d[size_t(i)] * 0x1p32);
    if (std::fwrite(w.data(), sizeof w[0], w.size(), stdout) != w.size()) return 0;
  }
}

int host_layout(uint32_t seed, int n, kr::stream_split split) {
  kr::xs64ss_state s(seed);
  return pump_fills(n, [&](double* out) { return kr::detail::hbuff_rand(out, n, &s, split, kHostWorkers); });
}

int device_layout(uint32_t seed, int n, kr::stream_split split) {
  double* dev = nullptr;
  if (cudaMalloc(&dev, sizeof(double) * size_t(n)) != cudaSuccess) {
    std::fprintf(stderr, "cudaMalloc failed\n");
    return 1;
  }
  kr::xs64ss_state s(seed);
  const int rc = pump_fills(n, [&](double* out) {
    const int r = kr::dbuff_rand(dev, n, &s, split);
    if (r != 1) return r;
    return cudaMemcpy(out, dev, sizeof(double) * size_t(n), cudaMemcpyDeviceToHost) == cudaSuccess ? 1 : -1;
  });
  cudaFree(dev);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: %s xs64ss|xs128pp|dpr32|host-increment|host-increment-small|host-jump|"
                 "device-increment|device-jump [seed]\n",
                 argv[0]);
    return 2;
  }
  const unsigned long long seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const char* g = argv[1];
  if (std::strcmp(g, "xs64ss") == 0) {
    xo::xs64ss_state s(static_cast<uint32_t>(seed));
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; ++i) b[i] = xo::xs64ss_next(&s);
    });
  }
  if (std::strcmp(g, "xs128pp") == 0) {
    xo::xs128pp_state s(static_cast<uint64_t>(seed));
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; i += 2) {
        const uint64_t v = xo::xs128pp_next(&s);
        b[i] = static_cast<uint32_t>(v);
        b[i + 1] = static_cast<uint32_t>(v >> 32);
      }
    });
  }
  if (std::strcmp(g, "dpr32") == 0) {
    int s = static_cast<int>(seed);
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; ++i) {
        lcg::dpr32_nextseed(&s);
        b[i] = static_cast<uint32_t>(s) << 3;
      }
    });
  }
  const uint32_t seed32 = static_cast<uint32_t>(seed);
  if (std::strcmp(g, "host-increment") == 0) return host_layout(seed32, kLargeFill, kr::stream_split::increment);
  if (std::strcmp(g, "host-increment-small") == 0) return host_layout(seed32, kSmallFill, kr::stream_split::increment);
  if (std::strcmp(g, "host-jump") == 0) return host_layout(seed32, kLargeFill, kr::stream_split::jump);
  if (std::strcmp(g, "device-increment") == 0) return device_layout(seed32, kLargeFill, kr::stream_split::increment);
  if (std::strcmp(g, "device-jump") == 0) return device_layout(seed32, kLargeFill, kr::stream_split::jump);
  std::fprintf(stderr, "unknown generator '%s'\n", g);
  return 2;
}
