// SplitMix32 and SplitMix64: tiny counter-based sequences whose only job here
// is to turn a seed into well-mixed starting words for the xoroshiro states.
#pragma once

#include <cstdint>

#include "core/kylcu_backend.cuh"

namespace kylcuda::random::xoroshiro {

// Next 32-bit SplitMix output; advances the counter by the golden-ratio step.
constexpr inline __host__ __device__ uint32_t splitmix32_next(uint32_t* state) {
  uint32_t z = (*state += 0x9E3779B9u);
  z ^= z >> 16;
  z *= 0x21F0AAADu;
  z ^= z >> 15;
  z *= 0x735A2D97u;
  z ^= z >> 15;
  return z;
}

// Advances the 64-bit counter by one step without producing an output.
constexpr inline __host__ __device__ void splitmix64_next(uint64_t* state) { *state += 0x9E3779B97F4A7C15ull; }

// Next SplitMix64 output (Steele, Lea and Flood's finaliser).
constexpr inline __host__ __device__ uint64_t splitmix64_nextint(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace kylcuda::random::xoroshiro
