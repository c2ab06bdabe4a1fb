#include "random/kylcurandom1.cuh"

#include <atomic>
#include <chrono>
#include <random>

namespace kylcuda::random {

// Constant-initialised, so it holds xs64ss_state(0) before any dynamic
// initialiser of another unit can draw from it.
xs64ss_state global_randstate = xs64ss_state(0u);

void rand_seed(uint32_t seed) { global_randstate = xs64ss_state(seed); }

uint64_t rand_entropy_seed() {
  uint64_t bits = 0;
  bool from_entropy = false;
  // std::random_device throws where it has no source; the library throws nothing.
  try {
    std::random_device rd;
    bits = uint64_t(rd()) << 32;
    bits |= uint64_t(rd());
    from_entropy = rd.entropy() > 0;
  } catch (...) {
    from_entropy = false;
  }
  return detail::rand_entropy_mix(bits, from_entropy);
}

uint64_t detail::rand_entropy_mix(uint64_t device_bits, bool from_entropy) {
  if (from_entropy) return device_bits;
  static std::atomic<uint64_t> calls{0};
  uint64_t wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t tick = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  const int local = 0;
  tick += uint64_t(reinterpret_cast<uintptr_t>(&local));
  uint64_t v = device_bits ^ xoroshiro::splitmix64_nextint(&wall) ^ xoroshiro::splitmix64_nextint(&tick);
  v += calls.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  return xoroshiro::splitmix64_nextint(&v);
}

}  // namespace kylcuda::random
