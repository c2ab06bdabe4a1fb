// Stateless float coordinate hashes: the same coordinates always map to the
// same value in [0, 1), for per-point pseudo-random values without a state.
#pragma once

#include <cmath>

#include "core/kylcu_backend.cuh"

namespace kylcuda::random::fhash {

// Infinite or NaN input gives NaN. The magnitude is taken without a branch,
// so an infinity turns into inf - 0*inf = NaN.
inline __host__ __device__ float fhash1d_su(float x) {
  const float M = 10000.0f;
  float a = static_cast<float>(x > 0.0f) * x - static_cast<float>(x < 0.0f) * x;
  a = ::fmodf(a, M);
  float t = (3678.453f + a) * a;
  const float b = ::fmodf(t + 7890.453f, M);
  t = (8927.214f + b) * b;
  const float c = ::fmodf(t, M);
  t = (3656.234f + c) * c;
  const float d = ::fmodf(t, M);
  return d / M;
}

inline __host__ __device__ float fhash3d_su(float x, float y, float z) {
  float h = fhash1d_su(z);
  h = fhash1d_su((1000.0f * h) * h + y);
  return fhash1d_su((1000.0f * h) * h + x);
}

inline __host__ __device__ float fhash4d_su(float x, float y, float z, float w) {
  float h = fhash1d_su(w);
  h = fhash1d_su((1000.0f * h) * h + z);
  h = fhash1d_su((1000.0f * h) * h + y);
  return fhash1d_su((1000.0f * h) * h + x);
}

}  // namespace kylcuda::random::fhash
