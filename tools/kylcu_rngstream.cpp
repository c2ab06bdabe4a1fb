// Streams raw generator output to standard output as 32-bit little-endian
// words, for statistical batteries such as dieharder (-g 200):
//   kylcu_rngstream xs64ss|xs128pp|dpr32 [seed]
// xs64ss: each xs64ss_next output. xs128pp: each 64-bit xs128pp_next output
// as two words, low half first. dpr32: the 29-bit seed after each step,
// shifted to the top of the word (its low 3 bits are then always 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "random/kylcurandlcg.cuh"
#include "random/kylxoroshiro.cuh"

namespace xo = kylcuda::random::xoroshiro;
namespace lcg = kylcuda::random::lcg;

namespace {

constexpr size_t kWords = 1 << 16;

template <class Fill>
int pump(Fill fill) {
  static uint32_t buf[kWords];
  for (;;) {
    fill(buf);
    if (std::fwrite(buf, sizeof buf[0], kWords, stdout) != kWords) return 0;  // reader gone
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s xs64ss|xs128pp|dpr32 [seed]\n", argv[0]);
    return 2;
  }
  const unsigned long long seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (std::strcmp(argv[1], "xs64ss") == 0) {
    xo::xs64ss_state s(static_cast<uint32_t>(seed));
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; ++i) b[i] = xo::xs64ss_next(&s);
    });
  }
  if (std::strcmp(argv[1], "xs128pp") == 0) {
    xo::xs128pp_state s(static_cast<uint64_t>(seed));
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; i += 2) {
        const uint64_t v = xo::xs128pp_next(&s);
        b[i] = static_cast<uint32_t>(v);
        b[i + 1] = static_cast<uint32_t>(v >> 32);
      }
    });
  }
  if (std::strcmp(argv[1], "dpr32") == 0) {
    int s = static_cast<int>(seed);
    return pump([&](uint32_t* b) {
      for (size_t i = 0; i < kWords; ++i) {
        lcg::dpr32_nextseed(&s);
        b[i] = static_cast<uint32_t>(s) << 3;
      }
    });
  }
  std::fprintf(stderr, "unknown generator '%s'\n", argv[1]);
  return 2;
}
