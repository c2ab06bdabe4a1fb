// The lane paths of the host fills: L copies of xoroshiro64** stepped side by
// side, each writing its own stretch of a worker's block. One source file per
// path (portable, AVX2, AVX-512), each built for its own instruction set and
// exposing the same small interface; kylcurandom1_hbuff.cu chooses among them.
// Host code private to the library, hence not a .cuh header.
#pragma once

#include <cmath>
#include <cstdint>

#include "random/kylcurandom1.cuh"

// The vector paths are compiled for their instruction sets alone and taken
// only when the CPU reports them, so the library still runs on any x86-64.
// MinGW's GCC cannot keep 32- or 64-byte vectors aligned on the Windows stack.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(__MINGW32__)
#define KYLCU_HBUFF_X86_LANES 1
#else
#define KYLCU_HBUFF_X86_LANES 0
#endif

namespace kylcuda::random::detail::lanes {

// The fills as kinds: one draw from a state (head and tail of a block) and
// the element made from its k generator outputs (lanes); each equals the
// draw's own arithmetic bit for bit.
struct kind_randf {
  using T = float;
  static constexpr int k = 1;
  T one(xs64ss_state* s) const { return randf(s); }
  T make(uint32_t u, uint32_t) const { return static_cast<float>(u) * 0x1p-32f; }
};
struct kind_rand {
  using T = double;
  static constexpr int k = 1;
  T one(xs64ss_state* s) const { return random::rand(s); }
  T make(uint32_t u, uint32_t) const { return static_cast<double>(u) * 0x1p-32; }
};
// The normals keep the platform's logf/cosf (log/cos): a vector version of
// them would round differently in some last bits.
inline float normal_from(float u1, float u2) {
  const float r = ::sqrtf(-2.0f * ::logf(u1));
  return ::cosf(u2 * 6.2831855f) * r;
}
inline double normal_from(double u1, double u2) {
  const double r = ::sqrt(-2.0 * ::log(u1));
  return ::cos(u2 * 6.283185307179587) * r;
}
struct kind_randnf {
  using T = float;
  static constexpr int k = 2;
  T one(xs64ss_state* s) const { return randnf(s); }
  T make(uint32_t u1, uint32_t u2) const {
    return normal_from(static_cast<float>(u1) * 0x1p-32f, static_cast<float>(u2) * 0x1p-32f);
  }
};
struct kind_randn {
  using T = double;
  static constexpr int k = 2;
  T one(xs64ss_state* s) const { return randn(s); }
  T make(uint32_t u1, uint32_t u2) const {
    return normal_from(static_cast<double>(u1) * 0x1p-32, static_cast<double>(u2) * 0x1p-32);
  }
};
// The remainder by the precomputed reciprocal instead of a division.
struct kind_randint {
  using T = int;
  static constexpr int k = 1;
  randint_divisor d;
  T one(xs64ss_state* s) const { return randint_apply(d, xoroshiro::xs64ss_next(s)); }
  T make(uint32_t u, uint32_t) const { return randint_apply(d, u); }
};

// Every path: lane l fills out[l * c, (l + 1) * c) from the state (s0[l],
// s1[l]) and leaves there the state it ends at. c is a multiple of the path's
// unit; with `streaming` the lanes start on cache lines and their lines go out
// by streaming stores, visible before the call returns.
constexpr int portable_lanes = 4;  // few enough that the words stay in general registers
constexpr int avx2_lanes = 8;
constexpr int avx512_lanes = 16;

template <class K>
constexpr int64_t line_elements() {
  return 64 / int64_t(sizeof(typename K::T));
}
// The elements per lane of one round of a path: its steps of all lanes at
// once give each lane `steps / k` elements, written in whole cache lines.
template <class K, int Steps>
constexpr int64_t unit_elements() {
  return Steps / K::k > line_elements<K>() ? Steps / K::k : line_elements<K>();
}

template <class K>
void lanes_portable(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[portable_lanes],
                    uint32_t (&s1)[portable_lanes]);

// False where the build or the CPU lacks the instruction set; the paths are
// then never called.
bool avx2_available();
template <class K>
void lanes_avx2(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx2_lanes], uint32_t (&s1)[avx2_lanes],
                bool streaming);

// AVX-512F, BW, DQ and VL, with the system saving the vector state.
bool avx512_available();
template <class K>
void lanes_avx512(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx512_lanes],
                  uint32_t (&s1)[avx512_lanes], bool streaming);

// Each path's file instantiates its lanes for the five kinds.
#define KYLCU_HBUFF_LANES_FOR_KINDS(X) \
  X(kind_randf)                        \
  X(kind_rand)                         \
  X(kind_randnf)                       \
  X(kind_randn)                        \
  X(kind_randint)

}  // namespace kylcuda::random::detail::lanes
