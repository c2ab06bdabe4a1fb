// The host fills' AVX2 lanes: eight states in the words of one vector
// register pair. Compiled for AVX2 function by function, and called only where
// the CPU has it.
#include "random/kylcurandom1_hbuff_lanes.hpp"

#include <climits>

#if KYLCU_HBUFF_X86_LANES
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define KYLCU_AVX2_FN
#else
#define KYLCU_AVX2_FN __attribute__((target("avx2")))
#endif
#endif

namespace kylcuda::random::detail::lanes {

bool avx2_available() {
#if KYLCU_HBUFF_X86_LANES
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuid(r, 0);
  if (r[0] < 7) return false;
  __cpuid(r, 1);
  const bool osxsave = (r[2] & (1 << 27)) != 0, avx = (r[2] & (1 << 28)) != 0;
  // The system must save the vector registers' upper halves.
  if (!osxsave || !avx || (_xgetbv(0) & 6) != 6) return false;
  __cpuidex(r, 7, 0);
  return (r[1] & (1 << 5)) != 0;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#endif
#else
  return false;
#endif
}

#if KYLCU_HBUFF_X86_LANES

namespace {

template <int R>
KYLCU_AVX2_FN inline __m256i avx2_rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

// xs64ss_next on eight states at once.
KYLCU_AVX2_FN inline __m256i avx2_next(__m256i& s0, __m256i& s1) {
  const __m256i r = avx2_rotl<5>(_mm256_mullo_epi32(s0, _mm256_set1_epi32(int(0x9E3779BBu))));
  // Times 5 by additions: the shifts, which fewer ports execute, are the
  // bottleneck of the step.
  const __m256i r2 = _mm256_add_epi32(r, r);
  const __m256i out = _mm256_add_epi32(_mm256_add_epi32(r2, r2), r);
  const __m256i t = _mm256_xor_si256(s1, s0);
  s0 = _mm256_xor_si256(_mm256_xor_si256(avx2_rotl<26>(s0), t), _mm256_slli_epi32(t, 9));
  s1 = avx2_rotl<13>(t);
  return out;
}

// w[r] holds step r of the eight lanes; afterwards w[l] holds lane l's eight
// consecutive outputs.
KYLCU_AVX2_FN inline void avx2_transpose8(__m256i (&w)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(w[i], w[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(w[i], w[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    w[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// float(u) * 2^-32 for eight outputs. AVX2 converts signed words only; the
// two 16-bit halves convert exactly and their scaled sum is exact before the
// one rounding, so it rounds as the scalar conversion of u does.
KYLCU_AVX2_FN inline __m256 avx2_unit_float(__m256i u) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(u, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(u, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(0x1p-16f)), _mm256_mul_ps(lo, _mm256_set1_ps(0x1p-32f)));
}

// double(u) * 2^-32, exact: u - 2^31 converts as a signed word and 2^31 is
// added back without rounding.
KYLCU_AVX2_FN inline __m256d avx2_unit_double(__m128i u4) {
  const __m128i flipped = _mm_xor_si128(u4, _mm_set1_epi32(INT_MIN));
  const __m256d d = _mm256_add_pd(_mm256_cvtepi32_pd(flipped), _mm256_set1_pd(2147483648.0));
  return _mm256_mul_pd(d, _mm256_set1_pd(0x1p-32));
}

KYLCU_AVX2_FN inline void avx2_store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
KYLCU_AVX2_FN inline void avx2_store(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
KYLCU_AVX2_FN inline void avx2_store(int* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The elements made from eight consecutive outputs of one lane.
KYLCU_AVX2_FN inline void avx2_put(const kind_randf&, float* p, __m256i u) { avx2_store(p, avx2_unit_float(u)); }
KYLCU_AVX2_FN inline void avx2_put(const kind_rand&, double* p, __m256i u) {
  avx2_store(p, avx2_unit_double(_mm256_castsi256_si128(u)));
  avx2_store(p + 4, avx2_unit_double(_mm256_extracti128_si256(u, 1)));
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randint& kind, int* p, __m256i u) {
  const randint_divisor& d = kind.d;
  const __m256i v = _mm256_and_si256(_mm256_srli_epi32(u, 1), _mm256_set1_epi32(0xFFFF));
  const __m256i mult = _mm256_set1_epi32(int(d.mult));
  // The high words of v * mult, even lanes and odd lanes; moved by shuffles
  // rather than shifts, which the generator's steps keep busy.
  const __m256i even = _mm256_shuffle_epi32(_mm256_mul_epu32(v, mult), 0xF5);
  const __m256i odd = _mm256_mul_epu32(_mm256_shuffle_epi32(v, 0xF5), mult);
  const __m256i q = _mm256_blend_epi32(even, odd, 0xAA);
  // q * m <= v < 2^16, so the 16-bit products are the whole products.
  const __m256i qm = _mm256_mullo_epi16(q, _mm256_set1_epi32(int(d.m)));
  // Spans whose remainder is always 0 (keep = 0) never get here.
  avx2_store(p, _mm256_add_epi32(_mm256_set1_epi32(int(d.a)), _mm256_sub_epi32(v, qm)));
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randnf&, float* p, __m256i u) {
  alignas(32) float x[8];
  _mm256_store_ps(x, avx2_unit_float(u));
  const __m128 v =
      _mm_setr_ps(normal_from(x[0], x[1]), normal_from(x[2], x[3]), normal_from(x[4], x[5]), normal_from(x[6], x[7]));
  _mm_storeu_ps(p, v);
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randn&, double* p, __m256i u) {
  alignas(32) double x[8];
  _mm256_store_pd(x, avx2_unit_double(_mm256_castsi256_si128(u)));
  _mm256_store_pd(x + 4, avx2_unit_double(_mm256_extracti128_si256(u, 1)));
  const __m256d v = _mm256_setr_pd(normal_from(x[0], x[1]), normal_from(x[2], x[3]), normal_from(x[4], x[5]),
                                   normal_from(x[6], x[7]));
  avx2_store(p, v);
}

// Eight steps of the eight lanes, transposed, give each lane 8 / k elements.
// Streaming stores go out a whole cache line per lane at a time: lines left
// half written while eight lanes take turns would be written to memory in
// parts.
template <class K, bool NT>
KYLCU_AVX2_FN void lanes_avx2_body(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx2_lanes],
                                   uint32_t (&s1)[avx2_lanes]) {
  using T = typename K::T;
  constexpr int per_group = 8 / K::k, line = 64 / sizeof(T), groups = line / per_group;
  // A copy the stores cannot alias, so that randint's constants stay in
  // registers.
  const K local = kind;
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1));
  alignas(64) T stage[8][line];
  for (int64_t t = 0; t < c; t += line) {
    for (int g = 0; g < groups; ++g) {
      __m256i w[8];
      for (int r = 0; r < 8; ++r) w[r] = avx2_next(a, b);
      avx2_transpose8(w);
      for (int l = 0; l < 8; ++l) {
        if (NT)
          avx2_put(local, &stage[l][g * per_group], w[l]);
        else
          avx2_put(local, out + l * c + t + g * per_group, w[l]);
      }
    }
    if (NT) {
      for (int l = 0; l < 8; ++l) {
        const __m256i* from = reinterpret_cast<const __m256i*>(stage[l]);
        __m256i* to = reinterpret_cast<__m256i*>(out + l * c + t);
        _mm256_stream_si256(to, _mm256_load_si256(from));
        _mm256_stream_si256(to + 1, _mm256_load_si256(from + 1));
      }
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1), b);
  // Streaming stores are weakly ordered: make them visible before the
  // worker is joined.
  if (NT) _mm_sfence();
}

}  // namespace

template <class K>
void lanes_avx2(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx2_lanes], uint32_t (&s1)[avx2_lanes],
                bool streaming) {
  if (streaming)
    lanes_avx2_body<K, true>(kind, out, c, s0, s1);
  else
    lanes_avx2_body<K, false>(kind, out, c, s0, s1);
}

#else

template <class K>
void lanes_avx2(const K&, typename K::T*, int64_t, uint32_t (&)[avx2_lanes], uint32_t (&)[avx2_lanes], bool) {}

#endif  // KYLCU_HBUFF_X86_LANES

#define KYLCU_INSTANTIATE(K) \
  template void lanes_avx2<K>(const K&, K::T*, int64_t, uint32_t (&)[avx2_lanes], uint32_t (&)[avx2_lanes], bool);
KYLCU_HBUFF_LANES_FOR_KINDS(KYLCU_INSTANTIATE)
#undef KYLCU_INSTANTIATE

}  // namespace kylcuda::random::detail::lanes
