// The random-number API: integer, uniform and normal draws from an
// xs64ss_state, and the process-wide default state used on the host when the
// state pointer is null.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/kylcu_backend.cuh"
#include "random/kylxoroshiro.cuh"

namespace kylcuda::random {

using xoroshiro::xs64ss_state;

// Host memory only; set to xs64ss_state(0) before main. Not synchronised: one
// thread at a time.
extern xs64ss_state global_randstate;

void rand_seed(uint32_t seed);

// A fresh seed, for programs that want a new stream each run: 64 bits from
// std::random_device, mixed with the clock where the device reports no
// entropy or cannot be opened. Seeding with it is the usual seeding
// (rand_seed and xs64ss_state take its low 32 bits, xs128pp_seed all 64), so
// printing it lets the run be repeated. Host only.
uint64_t rand_entropy_seed();

namespace detail {
// The last step of rand_entropy_seed: bits drawn from real entropy as they
// are; otherwise mixed with the wall clock, a steady tick, a stack address
// and a count of calls, so that a device that repeats its sequence from run
// to run (some C++ libraries fall back to a fixed generator) still gives a
// new seed on every call.
uint64_t rand_entropy_mix(uint64_t device_bits, bool from_entropy);
}  // namespace detail

// Host code substitutes the default state for a null pointer; device code has
// no default state and requires a valid pointer.
inline __host__ __device__ xs64ss_state* rand_state_or_default(xs64ss_state* state) {
#if KYLCU_DEVICE_PASS
  return state;
#else
  return state != nullptr ? state : &global_randstate;
#endif
}

// Derives distinct per-thread states from one state: add inc to s[0], then
// step once so that neighbouring increments diverge immediately.
inline __host__ __device__ void rand_state_increment(int inc, xs64ss_state* state) {
  state = rand_state_or_default(state);
  state->s[0] += static_cast<uint32_t>(inc);
  xoroshiro::xs64ss_next(state);
}

inline __host__ __device__ void rand_next(xs64ss_state* state) { xoroshiro::xs64ss_next(rand_state_or_default(state)); }

inline __host__ __device__ uint32_t randui32(xs64ss_state* state) {
  return xoroshiro::xs64ss_next(rand_state_or_default(state));
}

// a + (bits 1..16 of one output) mod (b - a): only 16 random bits, so the
// result never exceeds a + 65535. Equal bounds give a (the step is still
// taken) instead of dividing by zero.
inline __host__ __device__ int randint(int a, int b, xs64ss_state* state) {
  const uint32_t u = xoroshiro::xs64ss_next(rand_state_or_default(state));
  const int v = static_cast<int>((u >> 1) & 0xFFFFu);
  const int d = static_cast<int>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
  if (d == 0) return a;
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(v % d));
}

namespace detail {

// randint(a, b, ·) for many draws with one pair of bounds: the remainder by
// |b - a| becomes a multiplication by a reciprocal computed once. For v below
// 2^16 and 2 <= m < 2^16, mult = floor(2^32 / m) + 1 gives
// floor(v * mult / 2^32) = floor(v / m) exactly: with mult * m = 2^32 + e,
// 0 < e <= m, the product exceeds v / m by v * e / (m * 2^32) < 1 / m, which
// cannot reach the next multiple of 1 / m above v / m. For m >= 2^16 the
// remainder is v itself (mult = 0); for m <= 1 it is 0 (keep = 0), which also
// gives a for equal bounds as randint does. v % (b - a) = v mod |b - a| for
// v >= 0, so negative spans need nothing more.
struct randint_divisor {
  uint32_t a;     // the lower bound, added modulo 2^32
  uint32_t m;     // |b - a| when below 2^16, else 0
  uint32_t mult;  // floor(2^32 / m) + 1, or 0
  uint32_t keep;  // all ones, or 0 when the remainder is always 0
};

inline __host__ __device__ randint_divisor randint_prepare(int a, int b) {
  const uint32_t d = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
  const uint32_t m = (d & 0x80000000u) != 0 ? 0u - d : d;  // 2^31 for INT_MIN
  randint_divisor r{static_cast<uint32_t>(a), 0u, 0u, ~0u};
  if (m <= 1u) {
    r.keep = 0u;
  } else if (m <= 0xFFFFu) {
    r.m = m;
    r.mult = static_cast<uint32_t>(0x100000000ull / m + 1u);
  }
  return r;
}

// The draw from one generator output u, equal to randint's for every u.
inline __host__ __device__ int randint_apply(const randint_divisor& r, uint32_t u) {
  const uint32_t v = (u >> 1) & 0xFFFFu;
  const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(v) * r.mult) >> 32);
  return static_cast<int>(r.a + ((v - q * r.m) & r.keep));
}

}  // namespace detail

// The conversion rounds to nearest, so outputs from 0xFFFFFF80 up give 1.0f:
// the range is [0, 1] with both ends included.
inline __host__ __device__ float randf(xs64ss_state* state) {
  return static_cast<float>(xoroshiro::xs64ss_next(rand_state_or_default(state))) * 0x1p-32f;
}

// Exact: a multiple of 2^-32 in [0, 1 - 2^-32], never 1.
inline __host__ __device__ double rand(xs64ss_state* state) {
  return static_cast<double>(xoroshiro::xs64ss_next(rand_state_or_default(state))) * 0x1p-32;
}

// Box-Muller, cosine branch only: two uniforms per deviate. A first uniform of
// exactly 0 gives an infinite result.
inline __host__ __device__ float randnf(xs64ss_state* state) {
  state = rand_state_or_default(state);
  const float u1 = randf(state);
  const float u2 = randf(state);
  const float r = ::sqrtf(-2.0f * ::logf(u1));
  return ::cosf(u2 * 6.2831855f) * r;
}

inline __host__ __device__ double randn(xs64ss_state* state) {
  state = rand_state_or_default(state);
  const double u1 = rand(state);
  const double u2 = rand(state);
  const double r = ::sqrt(-2.0 * ::log(u1));
  return ::cos(u2 * 6.283185307179587) * r;
}

}  // namespace kylcuda::random
