// The host fills' AVX-512 lanes: sixteen states in the words of one vector
// register pair, with the native rotates and unsigned conversions. Compiled
// for AVX-512F/BW/DQ/VL function by function, and called only where the CPU
// has them.
#include "random/kylcurandom1_hbuff_lanes.hpp"

#if KYLCU_HBUFF_X86_LANES
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define KYLCU_AVX512_FN
#else
#define KYLCU_AVX512_FN __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#endif
#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the intrinsics' deliberately undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace kylcuda::random::detail::lanes {

bool avx512_available() {
#if KYLCU_HBUFF_X86_LANES
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuid(r, 0);
  if (r[0] < 7) return false;
  __cpuid(r, 1);
  if ((r[2] & (1 << 27)) == 0) return false;  // no xgetbv
  // The system must save the upper halves, the upper sixteen registers and
  // the mask registers.
  if ((_xgetbv(0) & 0xE6) != 0xE6) return false;
  __cpuidex(r, 7, 0);
  const int f = 1 << 16, dq = 1 << 17, bw = 1 << 30, vl = 1 << 31;
  return (r[1] & (f | dq | bw | vl)) == (f | dq | bw | vl);
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
#else
  return false;
#endif
}

#if KYLCU_HBUFF_X86_LANES

namespace {

// xs64ss_next on sixteen states at once.
KYLCU_AVX512_FN inline __m512i v16_next(__m512i& s0, __m512i& s1) {
  const __m512i r = _mm512_rol_epi32(_mm512_mullo_epi32(s0, _mm512_set1_epi32(int(0x9E3779BBu))), 5);
  const __m512i out = _mm512_add_epi32(_mm512_slli_epi32(r, 2), r);
  const __m512i t = _mm512_xor_si512(s1, s0);
  // rotl(s0, 26) ^ t ^ (t << 9) in one three-way exclusive or.
  s0 = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s0, 26), t, _mm512_slli_epi32(t, 9), 0x96);
  s1 = _mm512_rol_epi32(t, 13);
  return out;
}

// w[r] holds step r of the sixteen lanes; afterwards w[l] holds lane l's
// sixteen consecutive outputs.
KYLCU_AVX512_FN inline void v16_transpose(__m512i (&w)[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(w[i], w[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(w[i], w[i + 1]);
  }
  // u[4g + j], 128-bit part q: rows 4g..4g+3 of column 4q + j.
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i a0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44), a1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i b0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44),
                  b1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    w[j] = _mm512_shuffle_i32x4(a0, b0, 0x88);
    w[4 + j] = _mm512_shuffle_i32x4(a0, b0, 0xDD);
    w[8 + j] = _mm512_shuffle_i32x4(a1, b1, 0x88);
    w[12 + j] = _mm512_shuffle_i32x4(a1, b1, 0xDD);
  }
}

// float(u) * 2^-32 and double(u) * 2^-32: the unsigned conversions round as
// the scalar ones do (the double one is exact), and the scaling is exact.
KYLCU_AVX512_FN inline __m512 v16_unit_float(__m512i u) {
  return _mm512_mul_ps(_mm512_cvtepu32_ps(u), _mm512_set1_ps(0x1p-32f));
}
KYLCU_AVX512_FN inline __m512d v16_unit_double(__m256i u8) {
  return _mm512_mul_pd(_mm512_cvtepu32_pd(u8), _mm512_set1_pd(0x1p-32));
}

template <bool NT>
KYLCU_AVX512_FN inline void v16_store(float* p, __m512 v) {
  if (NT)
    _mm512_stream_ps(p, v);
  else
    _mm512_storeu_ps(p, v);
}
template <bool NT>
KYLCU_AVX512_FN inline void v16_store(double* p, __m512d v) {
  if (NT)
    _mm512_stream_pd(p, v);
  else
    _mm512_storeu_pd(p, v);
}
template <bool NT>
KYLCU_AVX512_FN inline void v16_store(int* p, __m512i v) {
  if (NT)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  else
    _mm512_storeu_si512(reinterpret_cast<void*>(p), v);
}

// The elements made from sixteen consecutive outputs of one lane, stored at
// p: 16 / k of them, one or two whole cache lines for all but randnf.
template <bool NT>
KYLCU_AVX512_FN inline void v16_put(const kind_randf&, float* p, __m512i u) {
  v16_store<NT>(p, v16_unit_float(u));
}
template <bool NT>
KYLCU_AVX512_FN inline void v16_put(const kind_rand&, double* p, __m512i u) {
  v16_store<NT>(p, v16_unit_double(_mm512_castsi512_si256(u)));
  v16_store<NT>(p + 8, v16_unit_double(_mm512_extracti64x4_epi64(u, 1)));
}
template <bool NT>
KYLCU_AVX512_FN inline void v16_put(const kind_randint& kind, int* p, __m512i u) {
  const randint_divisor& d = kind.d;
  const __m512i v = _mm512_and_si512(_mm512_srli_epi32(u, 1), _mm512_set1_epi32(0xFFFF));
  const __m512i mult = _mm512_set1_epi32(int(d.mult));
  // The high words of v * mult, even lanes and odd lanes.
  const __m512i even = _mm512_shuffle_epi32(_mm512_mul_epu32(v, mult), _MM_PERM_DDBB);
  const __m512i odd = _mm512_mul_epu32(_mm512_shuffle_epi32(v, _MM_PERM_DDBB), mult);
  const __m512i q = _mm512_mask_blend_epi32(__mmask16(0xAAAA), even, odd);
  // q * m <= v < 2^16, so the 16-bit products are the whole products.
  const __m512i qm = _mm512_mullo_epi16(q, _mm512_set1_epi32(int(d.m)));
  // Spans whose remainder is always 0 (keep = 0) never get here.
  v16_store<NT>(p, _mm512_add_epi32(_mm512_set1_epi32(int(d.a)), _mm512_sub_epi32(v, qm)));
}
// The normals: eight per lane, half a line of floats or a line of doubles.
template <bool NT>
KYLCU_AVX512_FN inline void v16_put(const kind_randnf&, float* p, __m512i u) {
  alignas(64) float x[16];
  _mm512_store_ps(x, v16_unit_float(u));
  for (int e = 0; e < 8; ++e) p[e] = normal_from(x[2 * e], x[2 * e + 1]);
}
template <bool NT>
KYLCU_AVX512_FN inline void v16_put(const kind_randn&, double* p, __m512i u) {
  alignas(64) double x[16], y[8];
  _mm512_store_pd(x, v16_unit_double(_mm512_castsi512_si256(u)));
  _mm512_store_pd(x + 8, v16_unit_double(_mm512_extracti64x4_epi64(u, 1)));
  for (int e = 0; e < 8; ++e) y[e] = normal_from(x[2 * e], x[2 * e + 1]);
  v16_store<NT>(p, _mm512_load_pd(y));
}

// Sixteen steps of the sixteen lanes, transposed, give each lane 16 / k
// elements. A round is one or two of those groups, so that every lane's
// streaming stores are whole lines: randnf's two half lines are gathered in a
// line of its own first.
template <class K, bool NT>
KYLCU_AVX512_FN void lanes_avx512_body(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx512_lanes],
                                       uint32_t (&s1)[avx512_lanes]) {
  using T = typename K::T;
  constexpr int per_group = 16 / K::k;
  constexpr int unit = int(unit_elements<K, 16>()), groups = unit / per_group;
  constexpr bool gather = NT && groups > 1;
  // A copy the stores cannot alias, so that randint's constants stay in
  // registers.
  const K local = kind;
  __m512i a = _mm512_loadu_si512(s0);
  __m512i b = _mm512_loadu_si512(s1);
  alignas(64) T stage[gather ? avx512_lanes : 1][unit];
  for (int64_t t = 0; t < c; t += unit) {
    for (int g = 0; g < groups; ++g) {
      __m512i w[16];
      for (int r = 0; r < 16; ++r) w[r] = v16_next(a, b);
      v16_transpose(w);
      for (int l = 0; l < avx512_lanes; ++l) {
        if (gather)
          v16_put<false>(local, &stage[l][g * per_group], w[l]);
        else
          v16_put<NT>(local, out + l * c + t + g * per_group, w[l]);
      }
    }
    if (gather) {
      for (int l = 0; l < avx512_lanes; ++l)
        for (int q = 0; q < unit; q += 64 / int(sizeof(T)))
          _mm512_stream_si512(reinterpret_cast<__m512i*>(out + l * c + t + q), _mm512_load_si512(&stage[l][q]));
    }
  }
  _mm512_storeu_si512(s0, a);
  _mm512_storeu_si512(s1, b);
  // Streaming stores are weakly ordered: make them visible before the
  // worker is joined.
  if (NT) _mm_sfence();
}

}  // namespace

template <class K>
void lanes_avx512(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx512_lanes],
                  uint32_t (&s1)[avx512_lanes], bool streaming) {
  if (streaming)
    lanes_avx512_body<K, true>(kind, out, c, s0, s1);
  else
    lanes_avx512_body<K, false>(kind, out, c, s0, s1);
}

#else

template <class K>
void lanes_avx512(const K&, typename K::T*, int64_t, uint32_t (&)[avx512_lanes], uint32_t (&)[avx512_lanes], bool) {}

#endif  // KYLCU_HBUFF_X86_LANES

#define KYLCU_INSTANTIATE(K)                                                                       \
  template void lanes_avx512<K>(const K&, K::T*, int64_t, uint32_t (&)[avx512_lanes], \
                                uint32_t (&)[avx512_lanes], bool);
KYLCU_HBUFF_LANES_FOR_KINDS(KYLCU_INSTANTIATE)
#undef KYLCU_INSTANTIATE

}  // namespace kylcuda::random::detail::lanes
