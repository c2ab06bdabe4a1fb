// The exact arithmetic under the rounding-named device functions: the
// 128-bit products, error-free sums and products, and each operation
// rounded once in the named direction from its exact result. Part of
// cpurt/device/intrinsics.hpp.
#pragma once

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include "cpurt/include/vector_functions.h"
#include "cpurt/include/vector_types.h"
#include "cpurt/device/block.hpp"

// The C library's own declarations, where it has them, are the functions
// (a definition of ours would clash with them): glibc declares sincos and
// exp10 as extensions, and newer versions C23's sinpi, cospi and rsqrt.
#if defined(__GLIBC__) && defined(__USE_GNU)
#define KYLCU_CPURT_LIBC_SINCOS 1
#endif
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ) && defined(__GLIBC_USE)
#if __GLIBC_USE(IEC_60559_FUNCS_EXT_C23)
#if __GLIBC_PREREQ(2, 41)
#define KYLCU_CPURT_LIBC_SINPI 1
#endif
#if __GLIBC_PREREQ(2, 42)
#define KYLCU_CPURT_LIBC_RSQRT 1
#endif
#endif
#endif

namespace kylcu_cpurt::intrinsics {

template <class To, class From>
inline To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From), "a reinterpretation keeps the size");
  To r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}

// The 128-bit product of two 64-bit words, from 32-bit halves (not every
// compiler has a 128-bit type).
inline void mul_64x64(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  lo = (mid << 32) | (p00 & 0xffffffffu);
}

// x * y = h + l exactly, valid while |x|, |y| < 2^995 and the product
// does not underflow. Where the instruction set has fused multiply-adds the
// compiler may fuse Dekker's steps (and break them), so the instruction
// gives l; elsewhere Dekker's product, as the C library's fma may be a slow
// or inexact emulation.
inline void two_product(double x, double y, double& h, double& l) {
  h = x * y;
#if defined(__FMA__) || defined(__AVX2__)
  l = std::fma(x, y, -h);
#else
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double xs = x * split, ys = y * split;
  const double xh = xs - (xs - x), yh = ys - (ys - y);
  const double xl = x - xh, yl = y - yh;
  l = ((xh * yh - h) + xh * yl + xl * yh) + xl * yl;
#endif
}

// a + b = s + e exactly.
inline void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// --- exact rounding ----------------------------------------------------------
// The rounding-named operations round the exact result in the named
// direction. Rounding modes of the floating-point environment are not
// used: the optimiser assumes round-to-nearest and moves code across
// fesetround. Instead each operation rounds to nearest and steps to the
// neighbour the sign of its rounding error asks for. Error-free
// transformations give that sign in the common ranges; elsewhere the exact
// value a + b, a * b + c, ... is compared with candidates as a short sum of
// terms m * 2^e, whose sign is exact in a wide integer accumulator.

enum rounding { rn, rz, ru, rd };

// (hi * 2^64 + lo) * 2^exp, negated when neg.
struct term {
  bool neg = false;
  uint64_t hi = 0, lo = 0;
  int exp = 0;
};

// A finite double from its bits: the significand with its hidden bit, or a
// subnormal's as it is.
inline term of(double x) {
  term t;
  const uint64_t b = bits_as<uint64_t>(x);
  const int field = static_cast<int>(b >> 52 & 0x7ff);
  t.neg = (b >> 63) != 0;
  t.lo = b & 0xfffffffffffffull;
  if (field != 0) t.lo |= 1ull << 52;
  t.exp = (field != 0 ? field : 1) - 1075;
  return t;
}
inline term of_integer(bool neg, unsigned long long magnitude) {
  term t;
  t.neg = neg;
  t.lo = magnitude;
  return t;
}
inline term of_integer(long long x) {
  return of_integer(x < 0, x < 0 ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x));
}
inline term negated(term t) {
  t.neg = !t.neg;
  return t;
}
inline term halved(term t) {
  --t.exp;
  return t;
}
// The product of two terms of at most 64 bits each.
inline term times(const term& a, const term& b) {
  term t;
  mul_64x64(a.lo, b.lo, t.hi, t.lo);
  t.exp = a.exp + b.exp;
  t.neg = a.neg != b.neg;
  return t;
}

// Adds the 128-bit (hi, lo) shifted left by shift bits into acc.
inline void add_shifted(uint64_t* acc, int words, uint64_t hi, uint64_t lo, int shift) {
  const int w = shift / 64, b = shift % 64;
  const uint64_t v[3] = {lo << b, b != 0 ? (hi << b) | (lo >> (64 - b)) : hi, b != 0 ? hi >> (64 - b) : 0};
  uint64_t carry = 0;
  for (int i = w; i < words; ++i) {
    const uint64_t add = i - w < 3 ? v[i - w] : 0;
    if (i - w >= 3 && carry == 0) break;
    const uint64_t s = acc[i] + add;
    const uint64_t s2 = s + carry;
    carry = uint64_t(s < add) + uint64_t(s2 < carry);
    acc[i] = s2;
  }
}

// The sign (-1, 0, 1) of the exact sum of n terms. Doubles, their halves
// and their products span fewer than 4300 bits: 72 words hold any sum.
inline int sum_sign(const term* t, int n) {
  constexpr int max_words = 72;
  int emin = INT_MAX, emax = INT_MIN;
  for (int i = 0; i < n; ++i) {
    if (t[i].hi == 0 && t[i].lo == 0) continue;
    if (t[i].exp < emin) emin = t[i].exp;
    if (t[i].exp > emax) emax = t[i].exp;
  }
  if (emin == INT_MAX) return 0;
  const int words = (emax - emin + 128) / 64 + 2;
  if (words > max_words) std::abort();  // cannot happen for terms of doubles
  uint64_t pos[max_words], neg[max_words];
  for (int w = 0; w < words; ++w) pos[w] = neg[w] = 0;
  for (int i = 0; i < n; ++i) {
    if (t[i].hi == 0 && t[i].lo == 0) continue;
    add_shifted(t[i].neg ? neg : pos, words, t[i].hi, t[i].lo, t[i].exp - emin);
  }
  for (int w = words - 1; w >= 0; --w)
    if (pos[w] != neg[w]) return pos[w] > neg[w] ? 1 : -1;
  return 0;
}

// The largest finite value's successor, 2^(emax + 1), as a term: where a
// rounding to nearest goes to infinity.
template <class T>
inline term beyond_largest(bool negative) {
  term t;
  t.neg = negative;
  t.lo = 1;
  t.exp = std::numeric_limits<T>::max_exponent;
  return t;
}

inline bool odd(float x) { return (bits_as<uint32_t>(x) & 1u) != 0; }
inline bool odd(double x) { return (bits_as<uint64_t>(x) & 1u) != 0; }

// The exact value v rounded in mode m. guess is a rounding of v to nearest
// or a neighbour of it (an infinity when the native operation overflowed);
// rest(c, n) is the sign of v minus the sum of the n terms c; if_zero is the
// result when v is exactly zero.
// r, the exact value v rounded to nearest (infinite when v overflows), and
// s, the sign of v - r: v rounded in mode m.
template <class T>
inline T directed(T r, int s, rounding m) {
  using L = std::numeric_limits<T>;
  if (s == 0 || m == rn) return r;
  if (m == ru) return s > 0 ? std::nextafter(r, L::infinity()) : r;
  if (m == rd) return s < 0 ? std::nextafter(r, -L::infinity()) : r;
  return (s < 0 && r > 0) || (s > 0 && r < 0) ? std::nextafter(r, T(0)) : r;
}

// The sign of v - r for a nearest r from rest(c, 1), the sign of v minus a
// term; an infinite r lies beyond the finite v.
template <class T, class Rest>
inline int sign_past(T r, Rest rest) {
  if (std::isinf(r)) return r > 0 ? -1 : 1;
  const term c[2] = {of(double(r)), term{}};
  return rest(c, 1);
}

template <class T>
inline int sign(T v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The exact value v rounded in mode m, from a guess that is v rounded to
// nearest or a neighbour of it (an infinity when the native operation
// overflowed); rest(c, n) is the sign of v minus the sum of the n terms c;
// if_zero is the result when v is exactly zero.
template <class T, class Rest>
inline T round_exact(T guess, rounding m, T if_zero, Rest rest) {
  using L = std::numeric_limits<T>;
  T r = std::isinf(guess) ? std::copysign(L::max(), guess) : guess;
  term c[2] = {of(double(r)), term{}};
  int s = rest(c, 1);  // the sign of v - r
  if (s == 0 && r == 0) return if_zero;
  // To nearest: r moves to its neighbour while v lies past their midpoint.
  while (s != 0) {
    const T toward = s > 0 ? L::infinity() : -L::infinity();
    const bool at_edge = std::fabs(r) == L::max() && (s > 0) == (r > 0);
    const T next = at_edge ? std::copysign(L::infinity(), r) : std::nextafter(r, toward);
    c[0] = halved(of(double(r)));
    c[1] = halved(at_edge ? beyond_largest<T>(r < 0) : of(double(next)));
    const int sm = rest(c, 2);
    if (sm == -s || (sm == 0 && !odd(r))) break;  // nearer to r, or a tie and r is even
    r = next;
    if (sm == 0 || at_edge) {  // a tie that goes to next, or an overflow to infinity
      s = -s;
      break;
    }
    c[0] = of(double(r));
    s = rest(c, 1);
  }
  if (r == 0 && s != 0) r = std::copysign(T(0), T(s));  // an underflow keeps the sign of v
  return directed(r, s, m);
}

// The sign of an exact zero sum of two operands whose signs are given: the
// common sign, otherwise -0 when rounding down and +0 else.
template <class T>
inline T zero_sum(bool neg_a, bool neg_b, rounding m) {
  if (neg_a == neg_b) return neg_a ? -T(0) : T(0);
  return m == rd ? -T(0) : T(0);
}

// The unbiased exponent of a normal double; below -1022 for zeros and
// subnormals, above 1023 for infinities and NaNs.
inline int exponent_of(double x) {
  const int field = static_cast<int>(bits_as<uint64_t>(x) >> 52 & 0x7ff);
  return field == 0 ? -2000 : field - 1023;
}

// x * y = h + l is exact (two_product) for normal operands below 2^995
// whose product stays clear of overflow and keeps its low part above the
// subnormals.
inline bool product_exact(double x, double y) {
  const int ex = exponent_of(x), ey = exponent_of(y);
  return ex >= -1022 && ey >= -1022 && ex < 995 && ey < 995 && ex + ey > -960 && ex + ey < 1020;
}

// The native operations round to nearest exactly (IEEE 754); the other
// modes follow from the sign of the rounding error, which error-free
// transformations give in double arithmetic, and the exact terms where
// those could over- or underflow.
template <class T>
inline T add(T x, T y, rounding m) {
  const T r = x + y;
  if (m == rn || !std::isfinite(x) || !std::isfinite(y)) return r;
  // A nonzero exact sum is at least the smallest subnormal, so r == 0 only
  // for an exact zero.
  if (r == 0) return x == 0 && y == 0 ? zero_sum<T>(std::signbit(x), std::signbit(y), m) : zero_sum<T>(false, true, m);
  if (std::isinf(r)) return directed(r, r > 0 ? -1 : 1, m);
  const T bb = r - x, e = (x - (r - bb)) + (y - bb);  // x + y - r, exactly
  return directed(r, sign(e), m);
}

template <class T>
inline T mul(T x, T y, rounding m) {
  const T r = x * y;
  if (m == rn || !std::isfinite(x) || !std::isfinite(y) || x == 0 || y == 0) return r;
  if (std::isinf(r)) return directed(r, r > 0 ? -1 : 1, m);
  if constexpr (std::is_same<T, float>::value) {
    const double p = double(x) * double(y);  // exact
    return directed(r, sign(p - double(r)), m);
  } else {
    if (product_exact(x, y)) {
      double h, l;
      two_product(x, y, h, l);
      return directed(r, sign(l), m);
    }
    const term p = times(of(x), of(y));
    return directed(r,
                    sign_past(r,
                              [&](const term* c, int) {
                                const term t[2] = {p, negated(c[0])};
                                return sum_sign(t, 2);
                              }),
                    m);
  }
}

// x / y - r has the sign of (x - r * y) * y.
template <class T>
inline T div(T x, T y, rounding m) {
  const T r = x / y;
  if (m == rn || !std::isfinite(x) || !std::isfinite(y) || x == 0 || y == 0) return r;
  if (std::isinf(r)) return directed(r, r > 0 ? -1 : 1, m);
  const int flip = y < 0 ? -1 : 1;
  if constexpr (std::is_same<T, float>::value) {
    const double q = double(r) * double(y);  // exact
    return directed(r, flip * sign(double(x) - q), m);
  } else {
    if (r != 0 && product_exact(r, y)) {
      double h, l;
      two_product(r, y, h, l);
      return directed(r, flip * sign((x - h) - l), m);  // x - h is exact: h lies within an ulp of x
    }
    const term a = of(x), b = of(y);
    return directed(r,
                    flip * sign_past(r,
                                     [&](const term* c, int) {
                                       const term t[2] = {a, negated(times(c[0], b))};
                                       return sum_sign(t, 2);
                                     }),
                    m);
  }
}

// For r >= 0, sqrt(x) - r has the sign of x - r^2.
template <class T>
inline T sqrt(T x, rounding m) {
  const T r = std::sqrt(x);
  if (m == rn || !(x > 0) || !std::isfinite(x)) return r;
  if constexpr (std::is_same<T, float>::value) {
    return directed(r, sign(double(x) - double(r) * double(r)), m);
  } else {
    if (product_exact(r, r)) {
      double h, l;
      two_product(r, r, h, l);
      return directed(r, sign((x - h) - l), m);
    }
    const term a = of(x);
    return directed(r,
                    sign_past(r,
                              [&](const term* c, int) {
                                const term t[2] = {a, negated(times(c[0], c[0]))};
                                return sum_sign(t, 2);
                              }),
                    m);
  }
}

// x * y + z for finite x, y, z in double-double arithmetic, each operand
// scaled to [1, 2) so that the product splits exactly: within two ulps of
// the exact value, a guess for the exact rounding.
inline double fma_guess(double x, double y, double z) {
  const int ex = std::ilogb(x), ey = std::ilogb(y);
  const double zs = std::ldexp(z, -(ex + ey));
  if (std::isinf(zs)) return z;  // the product is far below half an ulp of z
  double ph, pl, s, e;
  two_product(std::ldexp(x, -ex), std::ldexp(y, -ey), ph, pl);
  two_sum(ph, zs, s, e);
  return std::ldexp(s + (e + pl), ex + ey);
}

// The fused multiply-add of floats rounded to nearest. Not every C
// library's fma is correctly rounded (MinGW's is not), so only glibc's is
// taken as it is, for doubles.
inline float fma_nearest(float x, float y, float z) {
  // The product is exact in double and the sum rounds once; only a sum on
  // a float midpoint can then round the wrong way, and its rounding error
  // says which.
  const double p = double(x) * double(y), dz = z, s = p + dz;
  const double bb = s - p, e = (p - (s - bb)) + (dz - bb);
  const float r = static_cast<float>(s);
  if (e == 0 || s != s) return r;
  const double rd = std::isinf(r) ? std::copysign(0x1p128, double(r)) : double(r);
  if (rd == s) return r;
  const float r2 =
      std::nextafter(r, s > rd ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
  const double r2d = std::isinf(r2) ? std::copysign(0x1p128, double(r2)) : double(r2);
  if (s != (rd + r2d) / 2) return r;
  return (e > 0) == (r2d > rd) ? r2 : r;
}

template <class T>
inline T fma(T x, T y, T z, rounding m) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
    // The special values: a finite product never overflows into them.
    if (std::isinf(z) && std::isfinite(x) && std::isfinite(y)) return z;
    return static_cast<T>(double(x) * double(y) + double(z));
  }
  const bool neg_p = std::signbit(x) != std::signbit(y);
  if (x == 0 || y == 0) return z != 0 ? z : zero_sum<T>(neg_p, std::signbit(z), m);
  // An exact zero with a nonzero product: the product and z have opposite signs.
  const T if_zero = zero_sum<T>(false, true, m);
  if constexpr (std::is_same<T, float>::value) {
    const float r = fma_nearest(x, y, z);
    if (m == rn) return r;
    if (std::isinf(r)) return directed(r, r > 0 ? -1 : 1, m);
    // x * y + z = s + e exactly; s - r is exact, both lying within an ulp of v.
    const double p = double(x) * double(y), dz = z, s = p + dz;
    const double bb = s - p, e = (p - (s - bb)) + (dz - bb);
    const int sg = sign((s - double(r)) + e);
    return r == 0 && sg == 0 ? if_zero : directed(r, sg, m);
  } else {
    const term p = times(of(x), of(y)), a = of(z);
    auto rest = [&](const term* c, int n) {
      const term t[4] = {p, a, negated(c[0]), n > 1 ? negated(c[1]) : term{}};
      return sum_sign(t, 4);
    };
#if defined(__GLIBC__)
    const double r = std::fma(x, y, z);
    if (m == rn) return r;
    const int sg = sign_past(r, rest);
    return r == 0 && sg == 0 ? if_zero : directed(r, sg, m);
#else
    return round_exact<T>(fma_guess(x, y, z), m, if_zero, rest);
#endif
  }
}

// A conversion of the exact value t (an integer or a double) to T, from
// the native conversion, which rounds to nearest.
template <class T>
inline T convert(T nearest, const term& t, rounding m) {
  if (m == rn) return nearest;
  return directed(nearest,
                  sign_past(nearest,
                            [&](const term* c, int) {
                              const term all[2] = {t, negated(c[0])};
                              return sum_sign(all, 2);
                            }),
                  m);
}

// A float or double rounded to an integer in mode m, then saturated to
// [lo, hi] with NaN to 0, as the device's conversions do (CUDA leaves
// values out of range undefined).
template <class I>
inline I to_integer(double x, rounding m) {
  if (x != x) return 0;
  const double v = m == rn ? std::nearbyint(x) : m == rz ? std::trunc(x) : m == ru ? std::ceil(x) : std::floor(x);
  constexpr I lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
  // 2^(digits) is the first value above hi (exact as a double).
  const double above = std::ldexp(1.0, std::numeric_limits<I>::digits);
  if (v >= above) return hi;
  if (v < double(lo)) return lo;
  return static_cast<I>(v);
}

}  // namespace kylcu_cpurt::intrinsics
