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
// The seed is a decimal number from 0 to the generator's largest seed
// (dpr32: 2^29 - 1, xs128pp: 2^64 - 1, the others: 2^32 - 1); default 1.
// The stream ends with status 0 when the reader closes the pipe; any other
// write error ends it with a message and status 1, a bad argument with 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// Writes n words; on a failed write returns the tool's status: 0 when the
// reader went away (how a battery ends the stream), 1 otherwise.
bool put_words(const uint32_t* w, size_t n, int* status) {
  if (std::fwrite(w, sizeof w[0], n, stdout) == n) return true;
  const int err = errno;
  if (err == EPIPE) {
    *status = 0;
  } else {
    std::fprintf(stderr, "kylcu_rngstream: cannot write standard output: %s\n",
                 err != 0 ? std::strerror(err) : "write failed");
    *status = 1;
  }
  return false;
}

template <class Fill>
int pump(Fill fill) {
  static uint32_t buf[kWords];
  for (int status = 0;;) {
    fill(buf);
    if (!put_words(buf, kWords, &status)) return status;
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
    int status = 0;
    if (!put_words(w.data(), w.size(), &status)) return status;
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

// The whole argument as a decimal number no larger than max; strtoull alone
// takes "abc" as 0, "12x" as 12 and "-1" as 2^64 - 1, and saturates.
enum class parsed { ok, not_a_number, too_large };
parsed parse_seed(const char* s, uint64_t max, uint64_t* out) {
  if (*s == '\0') return parsed::not_a_number;
  uint64_t v = 0;
  bool too_large = false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return parsed::not_a_number;
    const uint64_t digit = uint64_t(*p - '0');
    if (too_large || v > (max - digit) / 10) {
      too_large = true;
    } else {
      v = v * 10 + digit;
    }
  }
  if (too_large) return parsed::too_large;
  *out = v;
  return parsed::ok;
}

// The largest seed each generator takes whole: dpr32 keeps its seed mod 2^29,
// the 32-bit generators and fills a uint32_t.
uint64_t max_seed(const char* g) {
  if (std::strcmp(g, "xs128pp") == 0) return UINT64_MAX;
  if (std::strcmp(g, "dpr32") == 0) return uint64_t(lcg::dpr32_mod) - 1;
  return UINT32_MAX;
}

bool known_generator(const char* g) {
  static const char* const names[] = {"xs64ss", "xs128pp", "dpr32", "host-increment", "host-increment-small",
                                      "host-jump", "device-increment", "device-jump"};
  for (const char* n : names)
    if (std::strcmp(g, n) == 0) return true;
  return false;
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
  const char* g = argv[1];
  if (!known_generator(g)) {
    std::fprintf(stderr, "kylcu_rngstream: unknown generator '%s'\n", g);
    return 2;
  }
  uint64_t seed = 1;
  if (argc == 3) {
    const uint64_t max = max_seed(g);
    const parsed p = parse_seed(argv[2], max, &seed);
    if (p != parsed::ok) {
      std::fprintf(stderr, "kylcu_rngstream: seed '%s' %s: %s takes a decimal number from 0 to %llu\n", argv[2],
                   p == parsed::too_large ? "is too large" : "is not a number", g, (unsigned long long)max);
      return 2;
    }
  }
  // Each write is a whole block: a stdio buffer would only delay, and could
  // hide, the write error.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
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
  return 2;  // known_generator and the branches above name the same generators
}
