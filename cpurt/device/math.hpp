// CUDA's math beyond <cmath> for kernels on the CPU runtime: rsqrt, sincos,
// sinpi, erfcinv, the normal distribution's functions and the rest, each
// within CUDA's documented error, and min and max in every type CUDA
// offers. Part of cpurt/device/intrinsics.hpp.
#pragma once

#include "cpurt/device/rounding.hpp"

namespace kylcu_cpurt::intrinsics {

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
