// The device functions of CUDA C++ beyond <cmath>, for kernels run as host
// code on the CPU runtime: integer and float intrinsics, the rounding-named
// arithmetic and conversions, CUDA's extra math functions, min and max,
// clock64, __ldg and __trap. Each has CUDA's name, signature and documented
// result; the approximate forms (__expf, ...) give the C library's result.
// Part of kylcu_cpurt.hpp.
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

// --- CUDA's extra math --------------------------------------------------------

inline double rsqrt(double x) {
  if (!(x > 0))
    return x == 0 ? std::copysign(std::numeric_limits<double>::infinity(), x)
                  : std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(x)) return 0.0;
  int e = 0;
  double m = std::frexp(x, &e);
  if (e % 2 != 0) {
    m *= 2.0;
    --e;
  }
  // m in [0.5, 2): one Newton step on the residual 1 - m r^2, which the
  // exact products give to twice the precision.
  double r = 1.0 / std::sqrt(m), h, l, p, q;
  two_product(r, r, h, l);
  two_product(m, h, p, q);
  const double d = ((1.0 - p) - q) - m * l;
  r += r * d * 0.5;
  return std::ldexp(r, -e / 2);
}

inline double rcbrt(double x) {
  if (x != x) return x;
  if (x == 0) return std::copysign(std::numeric_limits<double>::infinity(), x);
  if (std::isinf(x)) return std::copysign(0.0, x);
  int e = 0;
  const double f = std::frexp(std::fabs(x), &e);
  const int q = e >= 0 ? e / 3 : -((2 - e) / 3);
  const double m = std::ldexp(f, e - 3 * q);  // in [0.5, 4)
  // One Newton step on the residual 1 - m r^3.
  double r = 1.0 / std::cbrt(m), h, l, p1, p2, s1, s2;
  two_product(r, r, h, l);
  two_product(h, r, p1, p2);
  p2 += l * r;
  two_product(m, p1, s1, s2);
  s2 += m * p2;
  const double d = (1.0 - s1) - s2;
  r += r * d / 3.0;
  return std::copysign(std::ldexp(r, -q), x);
}

// pi = pi_hi + pi_lo to twice double precision.
constexpr double pi_hi = 3.141592653589793, pi_lo = 1.2246467991473532e-16;

// sin(pi a) and cos(pi a) for |a| <= 0.25, with pi * a carried to twice the
// precision.
inline double sin_pi_small(double a) {
  double h, l;
  two_product(pi_hi, a, h, l);
  l += pi_lo * a;
  return std::sin(h) + l * std::cos(h);
}
inline double cos_pi_small(double a) {
  double h, l;
  two_product(pi_hi, a, h, l);
  l += pi_lo * a;
  return std::cos(h) - l * std::sin(h);
}

// Integers give zeros with the sign of x, and cospi(n + 1/2) is +0, as
// IEEE 754 has it.
inline double sinpi(double x) {
  if (!std::isfinite(x)) return x - x;
  if (x == 0 || std::fabs(x) >= 0x1p52) return std::copysign(0.0, x);
  const double rem = std::remainder(x, 2.0);  // exact, in [-1, 1]
  const bool neg = std::signbit(rem);
  double a = std::fabs(rem);
  if (a > 0.5) a = 1.0 - a;
  if (a == 0) return std::copysign(0.0, x);
  const double s = a <= 0.25 ? sin_pi_small(a) : cos_pi_small(0.5 - a);
  return neg ? -s : s;
}

inline double cospi(double x) {
  if (!std::isfinite(x)) return x - x;
  const double ax = std::fabs(x);
  if (ax >= 0x1p53) return 1.0;
  if (ax >= 0x1p52) return std::fmod(ax, 2.0) == 0 ? 1.0 : -1.0;
  double a = std::fabs(std::remainder(x, 2.0));
  bool neg = false;
  if (a > 0.5) {
    a = 1.0 - a;
    neg = true;
  }
  if (a == 0.5) return 0.0;
  const double c = a <= 0.25 ? cos_pi_small(a) : sin_pi_small(0.5 - a);
  return neg ? -c : c;
}

// 10^x as e^(x ln 10), with x ln 10 carried to twice the precision.
inline double exp10(double x) {
  constexpr double ln10_hi = 2.302585092994046, ln10_lo = -2.1707562233822494e-16;
  if (x != x) return x;
  if (x > 400) return std::numeric_limits<double>::infinity();
  if (x < -400) return 0.0;
  double h, l;
  two_product(x, ln10_hi, h, l);
  l += x * ln10_lo;
  const double e = std::exp(h);
  return std::isinf(e) ? e : e + e * l;
}

// e^(x^2) erfc(x). Below 26 the product, with x^2 carried to twice the
// precision; above, the asymptotic series, whose terms are then small long
// before they grow again.
inline double erfcx(double x) {
  constexpr double rsqrt_pi = 0.5641895835477563;
  if (x != x) return x;
  if (x < 0) {
    if (x < -26.7) return std::numeric_limits<double>::infinity();
    double h, l;
    two_product(x, x, h, l);
    const double e = std::exp(h);
    return 2.0 * (e + e * l) - erfcx(-x);
  }
  if (x < 26.0) {
    double h, l;
    two_product(x, x, h, l);
    const double e = std::exp(h);
    return (e + e * l) * std::erfc(x);
  }
  if (std::isinf(x)) return 0.0;
  const double t = x < 1e150 ? 0.5 / (x * x) : 0.0;
  double sum = 1.0, term_k = 1.0;
  for (int k = 1; k <= 10; ++k) {
    term_k *= -(2 * k - 1) * t;
    sum += term_k;
  }
  return rsqrt_pi / x * sum;
}

// erfinv(a) for 0 <= a <= 0.5: Newton steps on erf itself from the first
// term of its series.
inline double erfinv_small(double a) {
  constexpr double two_rsqrt_pi = 1.1283791670955126;
  double x = a / two_rsqrt_pi;
  for (int i = 0; i < 5; ++i) x -= (std::erf(x) - a) / (two_rsqrt_pi * std::exp(-x * x));
  return x;
}

// erfcinv(z) for z in (0, 1]. From 1/2 on it is erfinv(1 - z) (1 - z is
// exact there); below, Giles's approximation of erfinv(1 - z), then Newton
// steps on log erfc(x) = log z written with erfcx, which stay accurate
// where erfc(x) itself underflows; far in the tail the asymptotic form
// of erfc gives the first guess.
inline double erfcinv_upper(double z) {
  constexpr double sqrt_pi_half = 0.886226925452758;
  if (z >= 0.5) return erfinv_small(1.0 - z);
  const double w0 = -std::log(z * (2.0 - z));
  double p;
  if (w0 < 5.0) {
    const double w = w0 - 2.5;
    p = 2.81022636e-08;
    p = 3.43273939e-07 + p * w;
    p = -3.5233877e-06 + p * w;
    p = -4.39150654e-06 + p * w;
    p = 0.00021858087 + p * w;
    p = -0.00125372503 + p * w;
    p = -0.00417768164 + p * w;
    p = 0.246640727 + p * w;
    p = 1.50140941 + p * w;
  } else {
    const double w = std::sqrt(w0) - 3.0;
    p = -0.000200214257;
    p = 0.000100950558 + p * w;
    p = 0.00134934322 + p * w;
    p = -0.00367342844 + p * w;
    p = 0.00573950773 + p * w;
    p = -0.0076224613 + p * w;
    p = 0.00943887047 + p * w;
    p = 1.00167406 + p * w;
    p = 2.83297682 + p * w;
  }
  double x = p * (1.0 - z);
  if (w0 > 25.0) {
    // Beyond the range of the approximation: erfc(x) ~ e^(-x^2) / (x sqrt(pi)).
    const double x0 = std::sqrt(-std::log(z));
    x = std::sqrt(-std::log(z) - std::log(x0 * 1.7724538509055159));
  }
  const double log_z = std::log(z);
  for (int i = 0; i < 4; ++i) {
    const double ex = erfcx(x);
    const double g = std::log(ex) - x * x - log_z;
    x += g * ex * sqrt_pi_half;
  }
  return x;
}

inline double erfcinv(double z) {
  if (z != z) return z;
  if (!(z > 0)) return z == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  if (!(z < 2)) return z == 2 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  if (z == 1) return 0.0;
  return z < 1 ? erfcinv_upper(z) : -erfcinv_upper(2.0 - z);
}

inline double erfinv(double y) {
  if (y != y || y == 0) return y;
  const double a = std::fabs(y);
  if (a >= 1)
    return a == 1 ? std::copysign(std::numeric_limits<double>::infinity(), y)
                  : std::numeric_limits<double>::quiet_NaN();
  return std::copysign(a <= 0.5 ? erfinv_small(a) : erfcinv_upper(1.0 - a), y);
}

// Phi(x) = erfc(-x / sqrt 2) / 2, with -x / sqrt 2 carried to twice the
// precision: its rounding error would otherwise grow with x^2 in the tail.
inline double normcdf(double x) {
  constexpr double rsqrt2_hi = 0.7071067811865476, rsqrt2_lo = -4.833646656726457e-17;
  constexpr double two_rsqrt_pi = 1.1283791670955126;
  if (x != x) return x;
  if (x > 40) return 1.0;
  if (x < -40) return 0.0;
  double t, tl;
  two_product(-x, rsqrt2_hi, t, tl);
  tl += -x * rsqrt2_lo;
  const double e = std::erfc(t);
  return 0.5 * e * (1.0 - tl * two_rsqrt_pi / erfcx(t));
}

inline double normcdfinv(double p) {
  constexpr double sqrt2 = 1.4142135623730951;
  if (p != p) return p;
  if (!(p > 0)) return p == 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  if (!(p < 1)) return p == 1 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  const double r = erfcinv(2.0 * p);
  return r == 0 ? 0.0 : -sqrt2 * r;  // +0 at 1/2
}

// The sum of squares of n values, scaled by 2^-scale so that it neither
// overflows nor underflows, as s + sl to twice the precision. Returns false
// when a value is infinite (the norm is then +inf, whatever the others are).
inline bool scaled_squares(const double* v, int n, double& s, double& sl, int& scale) {
  double big = 0;
  bool nan = false;
  for (int i = 0; i < n; ++i) {
    if (std::isinf(v[i])) return false;
    if (v[i] != v[i]) nan = true;
    if (std::fabs(v[i]) > big) big = std::fabs(v[i]);
  }
  s = sl = 0;
  scale = 0;
  if (nan) {
    s = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (big == 0) return true;
  scale = std::ilogb(big);
  for (int i = 0; i < n; ++i) {
    const double a = std::ldexp(v[i], -scale);
    double h, l, t, e;
    two_product(a, a, h, l);
    two_sum(s, h, t, e);
    s = t;
    sl += e + l;
  }
  two_sum(s, sl, s, sl);
  return true;
}

inline double norm_of(const double* v, int n) {
  double s, sl;
  int scale;
  if (!scaled_squares(v, n, s, sl, scale)) return std::numeric_limits<double>::infinity();
  if (!(s > 0)) return s;  // 0 or NaN
  const double r = std::sqrt(s);
  return std::ldexp(r + sl / (2.0 * r), scale);
}

inline double rnorm_of(const double* v, int n) {
  double s, sl;
  int scale;
  if (!scaled_squares(v, n, s, sl, scale)) return 0.0;
  if (s != s) return s;
  if (s == 0) return std::numeric_limits<double>::infinity();
  const double r = rsqrt(s);
  return std::ldexp(r - r * sl / (2.0 * s), -scale);
}

// A double result rounded to float: the float forms of the math functions
// are their double forms, far inside the float bounds.
inline float narrow(double x) { return static_cast<float>(x); }

}  // namespace kylcu_cpurt::intrinsics

// --- reinterpretations -----------------------------------------------------------

inline int __float_as_int(float x) { return kylcu_cpurt::intrinsics::bits_as<int>(x); }
inline float __int_as_float(int x) { return kylcu_cpurt::intrinsics::bits_as<float>(x); }
inline unsigned int __float_as_uint(float x) { return kylcu_cpurt::intrinsics::bits_as<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return kylcu_cpurt::intrinsics::bits_as<float>(x); }
inline long long int __double_as_longlong(double x) { return kylcu_cpurt::intrinsics::bits_as<long long int>(x); }
inline double __longlong_as_double(long long int x) { return kylcu_cpurt::intrinsics::bits_as<double>(x); }
inline int __double2hiint(double x) {
  return static_cast<int>(kylcu_cpurt::intrinsics::bits_as<unsigned long long>(x) >> 32);
}
inline int __double2loint(double x) {
  return static_cast<int>(kylcu_cpurt::intrinsics::bits_as<unsigned long long>(x) & 0xffffffffu);
}
inline double __hiloint2double(int hi, int lo) {
  return kylcu_cpurt::intrinsics::bits_as<double>(static_cast<unsigned long long>(static_cast<unsigned int>(hi)) << 32 |
                                                  static_cast<unsigned int>(lo));
}

// --- integer intrinsics --------------------------------------------------------

// The low 32 bits of the product of the low 24 bits of each operand (taken
// as signed 24-bit values by __mul24).
inline int __mul24(int x, int y) {
  const long long a = static_cast<long long>((static_cast<unsigned int>(x) & 0xffffffu) ^ 0x800000u) - 0x800000;
  const long long b = static_cast<long long>((static_cast<unsigned int>(y) & 0xffffffu) ^ 0x800000u) - 0x800000;
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(a * b)));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xffffffu) * (y & 0xffffffu); }

// The high halves of full products.
inline int __mulhi(int x, int y) {
  return static_cast<int>(static_cast<unsigned long long>(static_cast<long long>(x) * y) >> 32);
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return static_cast<unsigned int>(static_cast<unsigned long long>(x) * y >> 32);
}
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
  uint64_t hi, lo;
  kylcu_cpurt::intrinsics::mul_64x64(x, y, hi, lo);
  return hi;
}
// The signed high half from the unsigned one: each negative operand, read
// as unsigned, added 2^64 times the other.
inline long long int __mul64hi(long long int x, long long int y) {
  const unsigned long long ux = static_cast<unsigned long long>(x), uy = static_cast<unsigned long long>(y);
  unsigned long long h = __umul64hi(ux, uy);
  if (x < 0) h -= uy;
  if (y < 0) h -= ux;
  return static_cast<long long int>(h);
}

inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned long long int __brevll(unsigned long long int x) {
  return static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32 |
         __brev(static_cast<unsigned int>(x >> 32));
}

inline int __clzll(long long int x) {
  unsigned long long u = static_cast<unsigned long long>(x);
  int c = 64;
  while (u != 0) {
    u >>= 1;
    --c;
  }
  return c;
}
inline int __ffsll(long long int x) {
  const unsigned long long u = static_cast<unsigned long long>(x);
  if (u == 0) return 0;
  int i = 1;
  while ((u >> (i - 1) & 1u) == 0) ++i;
  return i;
}

// Byte n of the result is byte (s >> 4n) & 7 of the eight bytes y:x.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long v = static_cast<unsigned long long>(y) << 32 | x;
  unsigned int r = 0;
  for (int n = 0; n < 4; ++n) {
    const unsigned sel = (s >> (4 * n)) & 7u;
    r |= static_cast<unsigned int>((v >> (8 * sel)) & 0xffu) << (8 * n);
  }
  return r;
}

// |x - y| + z, modulo 2^32.
inline unsigned int __sad(int x, int y, unsigned int z) {
  const unsigned int d = x > y ? static_cast<unsigned int>(x) - static_cast<unsigned int>(y)
                               : static_cast<unsigned int>(y) - static_cast<unsigned int>(x);
  return d + z;
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return (x > y ? x - y : y - x) + z; }

// (x + y) >> 1 and (x + y + 1) >> 1 without overflow, the signed forms
// rounding toward negative infinity.
inline int __hadd(int x, int y) {
  const long long s = static_cast<long long>(x) + y;
  return static_cast<int>(s >= 0 ? s / 2 : -((-s + 1) / 2));
}
inline int __rhadd(int x, int y) {
  const long long s = static_cast<long long>(x) + y + 1;
  return static_cast<int>(s >= 0 ? s / 2 : -((-s + 1) / 2));
}
inline unsigned int __uhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}

// hi:lo shifted by shift & 31 (or, for the clamped forms, min(shift, 32)):
// the high word of a left shift, the low word of a right shift.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  return static_cast<unsigned int>((v << (shift < 32u ? shift : 32u)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  return static_cast<unsigned int>(v >> (shift & 31u));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  return static_cast<unsigned int>(v >> (shift < 32u ? shift : 32u));
}

// --- float intrinsics ------------------------------------------------------------

// Clamped to [+0, 1]; NaN gives +0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }

inline float __fdividef(float x, float y) { return x / y; }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::exp10(x)); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline float __tanhf(float x) { return std::tanh(x); }
inline void __sincosf(float x, float* sptr, float* cptr) {
  *sptr = std::sin(x);
  *cptr = std::cos(x);
}
inline float __powf(float x, float y) { return std::pow(x, y); }

// The rounding-named arithmetic: _rn to nearest even, _rz toward zero, _ru
// up, _rd down; each exact as IEEE 754 rounds, never fused with its
// neighbours.
#define KYLCU_CPURT_ROUNDED(suffix, mode)                                                                              \
  inline float __fadd_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::add(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __fsub_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::add(x, -y, kylcu_cpurt::intrinsics::mode);                                         \
  }                                                                                                                    \
  inline float __fmul_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::mul(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __fdiv_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::div(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __frcp_##suffix(float x) {                                                                              \
    return kylcu_cpurt::intrinsics::div(1.0f, x, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline float __fsqrt_##suffix(float x) { return kylcu_cpurt::intrinsics::sqrt(x, kylcu_cpurt::intrinsics::mode); }   \
  inline float __fmaf_##suffix(float x, float y, float z) {                                                            \
    return kylcu_cpurt::intrinsics::fma(x, y, z, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline double __dadd_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::add(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __dsub_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::add(x, -y, kylcu_cpurt::intrinsics::mode);                                         \
  }                                                                                                                    \
  inline double __dmul_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::mul(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __ddiv_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::div(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __drcp_##suffix(double x) {                                                                            \
    return kylcu_cpurt::intrinsics::div(1.0, x, kylcu_cpurt::intrinsics::mode);                                        \
  }                                                                                                                    \
  inline double __dsqrt_##suffix(double x) { return kylcu_cpurt::intrinsics::sqrt(x, kylcu_cpurt::intrinsics::mode); } \
  inline double __fma_##suffix(double x, double y, double z) {                                                         \
    return kylcu_cpurt::intrinsics::fma(x, y, z, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline float __double2float_##suffix(double x) {                                                                     \
    if (!std::isfinite(x)) return static_cast<float>(x);                                                               \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of(x),                     \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline int __float2int_##suffix(float x) {                                                                           \
    return kylcu_cpurt::intrinsics::to_integer<int>(x, kylcu_cpurt::intrinsics::mode);                                 \
  }                                                                                                                    \
  inline unsigned int __float2uint_##suffix(float x) {                                                                 \
    return kylcu_cpurt::intrinsics::to_integer<unsigned int>(x, kylcu_cpurt::intrinsics::mode);                        \
  }                                                                                                                    \
  inline long long int __float2ll_##suffix(float x) {                                                                  \
    return kylcu_cpurt::intrinsics::to_integer<long long int>(x, kylcu_cpurt::intrinsics::mode);                       \
  }                                                                                                                    \
  inline unsigned long long int __float2ull_##suffix(float x) {                                                        \
    return kylcu_cpurt::intrinsics::to_integer<unsigned long long int>(x, kylcu_cpurt::intrinsics::mode);              \
  }                                                                                                                    \
  inline int __double2int_##suffix(double x) {                                                                         \
    return kylcu_cpurt::intrinsics::to_integer<int>(x, kylcu_cpurt::intrinsics::mode);                                 \
  }                                                                                                                    \
  inline unsigned int __double2uint_##suffix(double x) {                                                               \
    return kylcu_cpurt::intrinsics::to_integer<unsigned int>(x, kylcu_cpurt::intrinsics::mode);                        \
  }                                                                                                                    \
  inline long long int __double2ll_##suffix(double x) {                                                                \
    return kylcu_cpurt::intrinsics::to_integer<long long int>(x, kylcu_cpurt::intrinsics::mode);                       \
  }                                                                                                                    \
  inline unsigned long long int __double2ull_##suffix(double x) {                                                      \
    return kylcu_cpurt::intrinsics::to_integer<unsigned long long int>(x, kylcu_cpurt::intrinsics::mode);              \
  }                                                                                                                    \
  inline float __int2float_##suffix(int x) {                                                                           \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x),                                                     \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __uint2float_##suffix(unsigned int x) {                                                                 \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of_integer(false, x),      \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __ll2float_##suffix(long long int x) {                                                                  \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x),                                                     \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __ull2float_##suffix(unsigned long long int x) {                                                        \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of_integer(false, x),      \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline double __ll2double_##suffix(long long int x) {                                                                \
    return kylcu_cpurt::intrinsics::convert(static_cast<double>(x),                                                    \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline double __ull2double_##suffix(unsigned long long int x) {                                                      \
    return kylcu_cpurt::intrinsics::convert(static_cast<double>(x), kylcu_cpurt::intrinsics::of_integer(false, x),     \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }

KYLCU_CPURT_ROUNDED(rn, rn)
KYLCU_CPURT_ROUNDED(rz, rz)
KYLCU_CPURT_ROUNDED(ru, ru)
KYLCU_CPURT_ROUNDED(rd, rd)
#undef KYLCU_CPURT_ROUNDED

// Every int and unsigned int is a double: one conversion, exact.
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline double __uint2double_rn(unsigned int x) { return static_cast<double>(x); }

// 1 / sqrt(x) rounded to nearest: the double result is within 2^-52 of the
// exact value, which can still lie nearer a float midpoint; the midpoints m
// around it are decided exactly by the sign of x m^2 - 1 (m^2 is exact, and
// x m^2 = h + l exactly, with h - 1 exact as h lies near 1).
inline float __frsqrt_rn(float x) {
  const float r = static_cast<float>(kylcu_cpurt::intrinsics::rsqrt(x));
  if (!(x > 0) || std::isinf(x)) return r;
  auto side = [x](double m) {  // the sign of x m^2 - 1
    double h, l;
    kylcu_cpurt::intrinsics::two_product(double(x), m * m, h, l);
    return kylcu_cpurt::intrinsics::sign((h - 1.0) + l);
  };
  const float above = std::nextafter(r, 2 * r), below = std::nextafter(r, 0.0f);
  if (side((double(r) + double(above)) / 2) < 0) return above;
  if (side((double(r) + double(below)) / 2) > 0) return below;
  return r;
}

// --- CUDA's math beyond <cmath> -------------------------------------------------------

#if !defined(KYLCU_CPURT_LIBC_RSQRT)
inline double rsqrt(double x) { return kylcu_cpurt::intrinsics::rsqrt(x); }
inline float rsqrtf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::rsqrt(x)); }
#endif
inline double rcbrt(double x) { return kylcu_cpurt::intrinsics::rcbrt(x); }
inline float rcbrtf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::rcbrt(x)); }

#if !defined(KYLCU_CPURT_LIBC_SINCOS)
inline void sincos(double x, double* sptr, double* cptr) {
  *sptr = std::sin(x);
  *cptr = std::cos(x);
}
inline void sincosf(float x, float* sptr, float* cptr) {
  *sptr = std::sin(x);
  *cptr = std::cos(x);
}
inline double exp10(double x) { return kylcu_cpurt::intrinsics::exp10(x); }
inline float exp10f(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::exp10(x)); }
#endif

#if !defined(KYLCU_CPURT_LIBC_SINPI)
inline double sinpi(double x) { return kylcu_cpurt::intrinsics::sinpi(x); }
inline double cospi(double x) { return kylcu_cpurt::intrinsics::cospi(x); }
inline float sinpif(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::sinpi(x)); }
inline float cospif(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::cospi(x)); }
#endif
inline void sincospi(double x, double* sptr, double* cptr) {
  *sptr = kylcu_cpurt::intrinsics::sinpi(x);
  *cptr = kylcu_cpurt::intrinsics::cospi(x);
}
inline void sincospif(float x, float* sptr, float* cptr) {
  *sptr = kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::sinpi(x));
  *cptr = kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::cospi(x));
}

inline double normcdf(double x) { return kylcu_cpurt::intrinsics::normcdf(x); }
inline float normcdff(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::normcdf(x)); }
inline double normcdfinv(double x) { return kylcu_cpurt::intrinsics::normcdfinv(x); }
inline float normcdfinvf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::normcdfinv(x)); }
inline double erfinv(double x) { return kylcu_cpurt::intrinsics::erfinv(x); }
inline float erfinvf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::erfinv(x)); }
inline double erfcinv(double x) { return kylcu_cpurt::intrinsics::erfcinv(x); }
inline float erfcinvf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::erfcinv(x)); }
inline double erfcx(double x) { return kylcu_cpurt::intrinsics::erfcx(x); }
inline float erfcxf(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::erfcx(x)); }

inline float fdividef(float x, float y) { return x / y; }

inline double rhypot(double x, double y) {
  const double v[2] = {x, y};
  return kylcu_cpurt::intrinsics::rnorm_of(v, 2);
}
inline float rhypotf(float x, float y) { return kylcu_cpurt::intrinsics::narrow(rhypot(x, y)); }
inline double norm3d(double a, double b, double c) {
  const double v[3] = {a, b, c};
  return kylcu_cpurt::intrinsics::norm_of(v, 3);
}
inline double rnorm3d(double a, double b, double c) {
  const double v[3] = {a, b, c};
  return kylcu_cpurt::intrinsics::rnorm_of(v, 3);
}
inline double norm4d(double a, double b, double c, double d) {
  const double v[4] = {a, b, c, d};
  return kylcu_cpurt::intrinsics::norm_of(v, 4);
}
inline double rnorm4d(double a, double b, double c, double d) {
  const double v[4] = {a, b, c, d};
  return kylcu_cpurt::intrinsics::rnorm_of(v, 4);
}
inline float norm3df(float a, float b, float c) { return kylcu_cpurt::intrinsics::narrow(norm3d(a, b, c)); }
inline float rnorm3df(float a, float b, float c) { return kylcu_cpurt::intrinsics::narrow(rnorm3d(a, b, c)); }
inline float norm4df(float a, float b, float c, float d) { return kylcu_cpurt::intrinsics::narrow(norm4d(a, b, c, d)); }
inline float rnorm4df(float a, float b, float c, float d) {
  return kylcu_cpurt::intrinsics::narrow(rnorm4d(a, b, c, d));
}

// --- min and max ---------------------------------------------------------------------
// CUDA's overloads in the global namespace. Beside std::min and std::max
// (after using namespace std) a call with two operands of one of these
// types takes the non-template overload here; the mixed signed/unsigned
// forms compare as unsigned, the float forms are fminf/fmaxf (a NaN
// operand gives the other).

inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline long int min(long int a, long int b) { return a < b ? a : b; }
inline unsigned long int min(unsigned long int a, unsigned long int b) { return a < b ? a : b; }
inline unsigned long int min(long int a, unsigned long int b) { return min(static_cast<unsigned long int>(a), b); }
inline unsigned long int min(unsigned long int a, long int b) { return min(a, static_cast<unsigned long int>(b)); }
inline long long int min(long long int a, long long int b) { return a < b ? a : b; }
inline unsigned long long int min(unsigned long long int a, unsigned long long int b) { return a < b ? a : b; }
inline unsigned long long int min(long long int a, unsigned long long int b) {
  return min(static_cast<unsigned long long int>(a), b);
}
inline unsigned long long int min(unsigned long long int a, long long int b) {
  return min(a, static_cast<unsigned long long int>(b));
}
inline float min(float a, float b) { return std::fmin(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }

inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline long int max(long int a, long int b) { return a > b ? a : b; }
inline unsigned long int max(unsigned long int a, unsigned long int b) { return a > b ? a : b; }
inline unsigned long int max(long int a, unsigned long int b) { return max(static_cast<unsigned long int>(a), b); }
inline unsigned long int max(unsigned long int a, long int b) { return max(a, static_cast<unsigned long int>(b)); }
inline long long int max(long long int a, long long int b) { return a > b ? a : b; }
inline unsigned long long int max(unsigned long long int a, unsigned long long int b) { return a > b ? a : b; }
inline unsigned long long int max(long long int a, unsigned long long int b) {
  return max(static_cast<unsigned long long int>(a), b);
}
inline unsigned long long int max(unsigned long long int a, long long int b) {
  return max(a, static_cast<unsigned long long int>(b));
}
inline float max(float a, float b) { return std::fmax(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }

inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long int llmin(long long int a, long long int b) { return a < b ? a : b; }
inline long long int llmax(long long int a, long long int b) { return a > b ? a : b; }
inline unsigned long long int ullmin(unsigned long long int a, unsigned long long int b) { return a < b ? a : b; }
inline unsigned long long int ullmax(unsigned long long int a, unsigned long long int b) { return a > b ? a : b; }

// --- time, loads, traps ---------------------------------------------------------------

// A steady count of nanoseconds. The runtime reports a clock rate of 1 GHz
// (clockRate 1,000,000 kHz), so that clock64() differences divided by the
// clock rate give the elapsed time, as on a GPU.
inline long long int clock64() {
  return static_cast<long long int>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A kernel thread waits here without a fiber switch (the other threads of
// its block cannot run meanwhile, as none can run until it waits at a
// barrier): short waits yield the worker, longer ones sleep, at most the
// millisecond CUDA promises.
inline void __nanosleep(unsigned int ns) {
  if (ns < 20000u) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns < 1000000u ? ns : 1000000u));
}

// Loads through the read-only cache and the other cache hints (__ldcg
// cache globally, __ldca all levels, __ldcs streaming, __ldlu last use,
// __ldcv volatile): plain loads here; the stores with hints, plain stores.
#define KYLCU_CPURT_LDG(T)                                   \
  inline T __ldg(const T* ptr) { return *ptr; }              \
  inline T __ldcg(const T* ptr) { return *ptr; }             \
  inline T __ldca(const T* ptr) { return *ptr; }             \
  inline T __ldcs(const T* ptr) { return *ptr; }             \
  inline T __ldlu(const T* ptr) { return *ptr; }             \
  inline T __ldcv(const T* ptr) { return *ptr; }             \
  inline void __stwb(T* ptr, T value) { *ptr = value; }      \
  inline void __stcg(T* ptr, T value) { *ptr = value; }      \
  inline void __stcs(T* ptr, T value) { *ptr = value; }      \
  inline void __stwt(T* ptr, T value) { *ptr = value; }
KYLCU_CPURT_LDG(char)
KYLCU_CPURT_LDG(signed char)
KYLCU_CPURT_LDG(short)
KYLCU_CPURT_LDG(int)
KYLCU_CPURT_LDG(long)
KYLCU_CPURT_LDG(long long)
KYLCU_CPURT_LDG(unsigned char)
KYLCU_CPURT_LDG(unsigned short)
KYLCU_CPURT_LDG(unsigned int)
KYLCU_CPURT_LDG(unsigned long)
KYLCU_CPURT_LDG(unsigned long long)
KYLCU_CPURT_LDG(float)
KYLCU_CPURT_LDG(double)
KYLCU_CPURT_LDG(char2)
KYLCU_CPURT_LDG(char4)
KYLCU_CPURT_LDG(short2)
KYLCU_CPURT_LDG(short4)
KYLCU_CPURT_LDG(int2)
KYLCU_CPURT_LDG(int4)
KYLCU_CPURT_LDG(longlong2)
KYLCU_CPURT_LDG(uchar2)
KYLCU_CPURT_LDG(uchar4)
KYLCU_CPURT_LDG(ushort2)
KYLCU_CPURT_LDG(ushort4)
KYLCU_CPURT_LDG(uint2)
KYLCU_CPURT_LDG(uint4)
KYLCU_CPURT_LDG(ulonglong2)
KYLCU_CPURT_LDG(float2)
KYLCU_CPURT_LDG(float4)
KYLCU_CPURT_LDG(double2)
#undef KYLCU_CPURT_LDG

// Dot products of packed bytes and halves, added to c (sm_61): each
// pair's products summed with c in 32 bits, wrapping as the device does.
namespace kylcu_cpurt::intrinsics {
template <class E>
inline unsigned int lane(unsigned int word, int i) {
  return unsigned(int(E(word >> (8 * sizeof(E) * unsigned(i)))));
}
template <class A, class B, class R>
inline R dot_bytes(unsigned int a, unsigned int b, R c) {
  unsigned int sum = unsigned(c);
  for (int i = 0; i < 4; ++i) sum += lane<A>(a, i) * lane<B>(b, i);
  return R(sum);
}
// a's two 16-bit lanes times b's low (hi = false) or high two bytes.
template <class A, class B, class R>
inline R dot_halves(unsigned int a, unsigned int b, bool hi, R c) {
  unsigned int sum = unsigned(c);
  for (int i = 0; i < 2; ++i) sum += lane<A>(a, i) * lane<B>(b, i + (hi ? 2 : 0));
  return R(sum);
}
}  // namespace kylcu_cpurt::intrinsics

inline int __dp4a(int a, int b, int c) {
  return kylcu_cpurt::intrinsics::dot_bytes<signed char, signed char>(unsigned(a), unsigned(b), c);
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  return kylcu_cpurt::intrinsics::dot_bytes<unsigned char, unsigned char>(a, b, c);
}
inline int __dp4a(char4 a, char4 b, int c) {
  unsigned int x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return __dp4a(int(x), int(y), c);
}
inline unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
  unsigned int x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return __dp4a(x, y, c);
}
inline int __dp2a_lo(int a, int b, int c) {
  return kylcu_cpurt::intrinsics::dot_halves<short, signed char>(unsigned(a), unsigned(b), false, c);
}
inline unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c) {
  return kylcu_cpurt::intrinsics::dot_halves<unsigned short, unsigned char>(a, b, false, c);
}
inline int __dp2a_hi(int a, int b, int c) {
  return kylcu_cpurt::intrinsics::dot_halves<short, signed char>(unsigned(a), unsigned(b), true, c);
}
inline unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c) {
  return kylcu_cpurt::intrinsics::dot_halves<unsigned short, unsigned char>(a, b, true, c);
}

namespace kylcu_cpurt::intrinsics {
// Ends the running kernel's launch with cudaErrorLaunchFailure (the rest of
// its block unwinds), or the process in host code.
[[noreturn]] inline void trap(const char* what) {
  block_run* b = t_block;
  if (b == nullptr) std::abort();
  const uint3 t = threadIdx, k = blockIdx;
  char where[160];
  std::snprintf(where, sizeof where, " in block [%u,%u,%u], thread [%u,%u,%u]", k.x, k.y, k.z, t.x, t.y, t.z);
  fail_launch(*b->launch, cudaErrorLaunchFailure, std::string(what) + where);
  throw block_cancelled{};
}
}  // namespace kylcu_cpurt::intrinsics

[[noreturn]] inline void __trap() { kylcu_cpurt::intrinsics::trap("__trap()"); }
// No debugger stops here: a breakpoint ends the launch as __trap does.
[[noreturn]] inline void __brkpt() { kylcu_cpurt::intrinsics::trap("__brkpt()"); }

#undef KYLCU_CPURT_LIBC_SINCOS
#undef KYLCU_CPURT_LIBC_SINPI
#undef KYLCU_CPURT_LIBC_RSQRT
