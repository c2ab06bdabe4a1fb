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
