// The xoroshiro generators: xoroshiro64** (32-bit outputs, the state behind
// every draw of the random API) and xoroshiro128+ with its 2^64 jump.
#pragma once

#include <cstdint>

#include "core/kylcu_backend.cuh"
#include "random/kylcusplitmix.cuh"

namespace kylcuda::random::xoroshiro {

// xoroshiro64** (Blackman and Vigna): 64 bits of state, 32-bit outputs that
// pass the usual statistical batteries; cheap enough for one state per kernel
// thread. The all-zero state is a fixed point, so seed through SplitMix32.
// Exactly two words, so arrays of states can travel to the device as bytes.
struct xs64ss_state {
  uint32_t s[2];

  constexpr __host__ __device__ xs64ss_state() : s{0u, 0u} {}
  // The words are the second and third SplitMix32 outputs from the seed.
  constexpr __host__ __device__ explicit xs64ss_state(uint32_t seed) : s{0u, 0u} {
    uint32_t v = seed;
    splitmix32_next(&v);
    s[0] = splitmix32_next(&v);
    s[1] = splitmix32_next(&v);
  }
  constexpr __host__ __device__ xs64ss_state(uint32_t s0, uint32_t s1) : s{s0, s1} {}
};

// xoroshiro128+ with the 24/16/37 constants: 64-bit outputs whose low bits are
// weak (use the high bits for floats); the jump splits one seed into 2^64
// non-overlapping streams.
struct xs128pp_state {
  uint64_t s[2];

  constexpr __host__ __device__ xs128pp_state() : s{0u, 0u} {}
  constexpr __host__ __device__ explicit xs128pp_state(uint64_t seed) : s{0u, 0u} {
    uint64_t v = seed;
    splitmix64_next(&v);
    s[0] = splitmix64_nextint(&v);
    s[1] = splitmix64_nextint(&v);
  }
  constexpr __host__ __device__ xs128pp_state(uint64_t s0, uint64_t s1) : s{s0, s1} {}
};

// For users of the generator cores; no library routine reads them.
extern xs64ss_state xs64ss_globalstate;
extern xs128pp_state xs128pp_globalstate;

constexpr inline __host__ __device__ uint32_t xs64ss_rotl(uint32_t x, int k) {
  return (x << k) | (x >> (32 - k));
}

constexpr inline __host__ __device__ uint32_t xs64ss_next(xs64ss_state* state) {
  const uint32_t s0 = state->s[0];
  uint32_t s1 = state->s[1];
  const uint32_t result = xs64ss_rotl(s0 * 0x9E3779BBu, 5) * 5u;
  s1 ^= s0;
  state->s[0] = xs64ss_rotl(s0, 26) ^ s1 ^ (s1 << 9);
  state->s[1] = xs64ss_rotl(s1, 13);
  return result;
}

// Valid for k in 1..63.
constexpr inline __host__ __device__ uint64_t xs128pp_rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

constexpr inline __host__ __device__ uint64_t xs128pp_next(xs128pp_state* state) {
  const uint64_t s0 = state->s[0];
  uint64_t s1 = state->s[1];
  const uint64_t result = s0 + s1;
  s1 ^= s0;
  state->s[0] = xs128pp_rotl(s0, 24) ^ s1 ^ (s1 << 16);
  state->s[1] = xs128pp_rotl(s1, 37);
  return result;
}

// Equivalent to 2^64 calls of xs128pp_next.
constexpr inline __host__ __device__ void xs128pp_jump(xs128pp_state* state) {
  constexpr uint64_t jump[2] = {0xDF900294D8F554A5ull, 0x170865DF4B3201FCull};
  uint64_t a0 = 0, a1 = 0;
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 64; ++b) {
      if (jump[w] & (uint64_t{1} << b)) {
        a0 ^= state->s[0];
        a1 ^= state->s[1];
      }
      xs128pp_next(state);
    }
  }
  state->s[0] = a0;
  state->s[1] = a1;
}

void xs64ss_seed(uint32_t seed);
void xs128pp_seed(uint64_t seed);

}  // namespace kylcuda::random::xoroshiro
