// The memory floor of a fill: streaming stores of non-zero, random-looking
// data (a 4 KiB pattern that stays in L1), 64 bytes at a time where the CPU
// has AVX-512 (chosen at run time), else 16. Zeros are written faster than
// other data on some machines, so a memset of zeros would put the floor too
// low. Elsewhere than x86-64, plain stores of the same pattern.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KYLCU_BENCH_NT_STORES 1
#else
#define KYLCU_BENCH_NT_STORES 0
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KYLCU_BENCH_NT_WIDE 1
#else
#define KYLCU_BENCH_NT_WIDE 0
#endif

namespace kylcu_bench {

namespace detail {
struct nonzero_pattern {
  alignas(64) uint32_t w[1024];
  nonzero_pattern() : w{} {
    uint32_t x = 2463534242u;
    for (uint32_t& v : w) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = x | 1u;
    }
  }
};

#if KYLCU_BENCH_NT_WIDE
__attribute__((target("avx512f"))) inline void nt_fill_nonzero_512(float* p, int64_t n, const uint32_t* w) {
  int64_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(p + i) % 64 != 0; ++i) std::memcpy(p + i, &w[i & 1023], sizeof(float));
  for (int64_t k = 0; i + 16 <= n; i += 16, ++k)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p + i), _mm512_load_si512(w + 16 * (k & 63)));
  for (; i < n; ++i) std::memcpy(p + i, &w[i & 1023], sizeof(float));
  _mm_sfence();
}
#endif
}  // namespace detail

inline void nt_fill_nonzero(float* p, int64_t n) {
  static const detail::nonzero_pattern pat;
#if KYLCU_BENCH_NT_WIDE
  static const bool wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
  if (wide) return detail::nt_fill_nonzero_512(p, n, pat.w);
#endif
  int64_t i = 0;
#if KYLCU_BENCH_NT_STORES
  for (; i < n && reinterpret_cast<uintptr_t>(p + i) % 64 != 0; ++i)
    std::memcpy(p + i, &pat.w[i & 1023], sizeof(float));
  const __m128i* src = reinterpret_cast<const __m128i*>(pat.w);
  for (int64_t k = 0; i + 16 <= n; i += 16, k += 4) {
    __m128i* to = reinterpret_cast<__m128i*>(p + i);
    const int64_t q = k & 255;
    _mm_stream_si128(to, _mm_load_si128(src + q));
    _mm_stream_si128(to + 1, _mm_load_si128(src + q + 1));
    _mm_stream_si128(to + 2, _mm_load_si128(src + q + 2));
    _mm_stream_si128(to + 3, _mm_load_si128(src + q + 3));
  }
  _mm_sfence();
#endif
  for (; i < n; ++i) std::memcpy(p + i, &pat.w[i & 1023], sizeof(float));
}

}  // namespace kylcu_bench
