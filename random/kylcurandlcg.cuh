// Two small linear congruential generators on a bare integer seed, dpr32
// (modulus 2^29) and dpr64 (modulus 2^32 - 1), and device buffer fills that
// give every kernel thread its own dpr32 seed.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/kylcu_backend.cuh"

namespace kylcuda::random::lcg {

// Cheap and statistically weak: good for quick noise and for reproducing
// old results, not for anything that needs a long period. A null seed
// pointer is allowed everywhere: the draws then step a temporary seed
// (1 for dpr32, 0 for dpr64), so every such call returns the same value.
constexpr int32_t dpr32_mod = 536870912;
constexpr int32_t dpr32_mult = 25137;
constexpr int64_t random_dpr64_mod = 4294967295;
constexpr int64_t random_dpr64_mult = 1201633;

// seed = (seed * 25137 + 1) mod 2^29: with a power-of-two modulus this is
// the low 29 bits of the wrapped product, computed unsigned so that the
// wrap is defined.
inline __host__ __device__ void dpr32_nextseed(int* seed) {
  if (seed == nullptr) return;
  const uint32_t x = uint32_t(*seed) * uint32_t(dpr32_mult) + 1u;
  *seed = int32_t(x & (uint32_t(dpr32_mod) - 1u));
}

// Uniform in [0, 1]; seeds of 2^29 - 16 and above round to 1.0.
inline __host__ __device__ float dpr32_randf(int* seed) {
  int v = seed != nullptr ? *seed : 1;
  dpr32_nextseed(&v);
  if (seed != nullptr) *seed = v;
  return float(v) * 0x1p-29f;
}

// Standard normal by Box-Muller from two consecutive uniform draws.
inline __host__ __device__ float dpr32_randnf(int* seed) {
  int v = seed != nullptr ? *seed : 1;
  const float u1 = dpr32_randf(&v);
  const float u2 = dpr32_randf(&v);
  const float r = sqrtf(-2.0f * logf(u1));
  const float c = cosf(u2 * 6.2831855f);
  if (seed != nullptr) *seed = v;
  return c * r;
}

// seed = (seed * 1201633 + 1) mod (2^32 - 1), the product wrapping in 64
// bits and the remainder taken as a signed one, then made non-negative.
inline __host__ __device__ void dpr64_nextseed(int64_t* seed) {
  if (seed == nullptr) return;
  const int64_t x = int64_t(uint64_t(*seed) * uint64_t(random_dpr64_mult) + 1u);
  int64_t r = x % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

// Uniform in [0, 1]; the largest seed, 2^32 - 2, gives exactly 1.0.
inline __host__ __device__ double dpr64_randd(int64_t* seed) {
  int64_t v = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&v);
  if (seed != nullptr) *seed = v;
  return double(v) / 4294967294.0;
}

inline __host__ __device__ float dpr64_randf(int64_t* seed) {
  int64_t v = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&v);
  if (seed != nullptr) *seed = v;
  return float(v) * 0x1p-32f;
}

}  // namespace kylcuda::random::lcg

namespace kylcuda {

// Fill N floats of a device buffer with uniform (dpr32) or normal (dpr32n)
// draws, launching nblocks x nthreads threads with one seed each. The
// per-thread seeds form one chain from *seed (1 when null); afterwards
// *seed is the last thread's seed, so consecutive fills differ. Element i
// is the (i / stride + 1)-th draw of thread i mod stride. A null buffer,
// N <= 0, or a launch size whose product is not a positive int does nothing.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* dseeds);
__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* dseeds);

// A placeholder for a dpr64 fill: returns at once without using its
// arguments.
void dbuff_rand_dpr64(float* buffer, int N, int64_t* seed, int nblocks, int nthreads);

}  // namespace kylcuda
