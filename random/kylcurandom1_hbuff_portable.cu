// The host fills' portable lanes: four states stepped side by side in plain
// C++, for any CPU.
#include "random/kylcurandom1_hbuff_lanes.hpp"

namespace kylcuda::random::detail::lanes {

namespace {

// xs64ss_next on the two words of a lane.
inline uint32_t lane_next(uint32_t& s0, uint32_t& s1) {
  const uint32_t a = s0;
  uint32_t b = s1;
  const uint32_t result = xoroshiro::xs64ss_rotl(a * 0x9E3779BBu, 5) * 5u;
  b ^= a;
  s0 = xoroshiro::xs64ss_rotl(a, 26) ^ b ^ (b << 9);
  s1 = xoroshiro::xs64ss_rotl(b, 13);
  return result;
}

}  // namespace

// The lanes' chains are independent, so the core overlaps them where the
// serial loop waits on one.
template <class K>
void lanes_portable(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[portable_lanes],
                    uint32_t (&s1)[portable_lanes]) {
  constexpr int lanes = portable_lanes, steps = 8;
  uint32_t a[lanes], b[lanes];
  for (int l = 0; l < lanes; ++l) a[l] = s0[l], b[l] = s1[l];
  for (int64_t t = 0; t < c; t += steps / K::k) {
    uint32_t w[lanes][steps];
    for (int r = 0; r < steps; ++r)
      for (int l = 0; l < lanes; ++l) w[l][r] = lane_next(a[l], b[l]);
    for (int l = 0; l < lanes; ++l) {
      typename K::T* o = out + l * c + t;
      for (int e = 0; e < steps / K::k; ++e) o[e] = kind.make(w[l][K::k * e], w[l][K::k * e + K::k - 1]);
    }
  }
  for (int l = 0; l < lanes; ++l) s0[l] = a[l], s1[l] = b[l];
}

#define KYLCU_INSTANTIATE(K)                                                                     \
  template void lanes_portable<K>(const K&, K::T*, int64_t, uint32_t (&)[portable_lanes], \
                                  uint32_t (&)[portable_lanes]);
KYLCU_HBUFF_LANES_FOR_KINDS(KYLCU_INSTANTIATE)
#undef KYLCU_INSTANTIATE

}  // namespace kylcuda::random::detail::lanes
