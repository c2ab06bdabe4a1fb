// Known answers of the scalar math: absolute values, floored modulo and
// division, NaN-ignoring min and max, planar angles, azimuth and elevation.
#pragma once

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "math/kylcumath.cuh"
#include "support/kylcu_cases.cuh"

namespace kylcumath_cases {

using kylcu_cases::near;
using kylcu_cases::same;

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr float qnanf = std::numeric_limits<float>::quiet_NaN();
constexpr double dinf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();
constexpr double twopi = 2.0 * kylcuda::pi;
constexpr double halfpi = M_PI / 2.0;  // what atan2 returns, one ulp below pi/2 of the library

// dabs and fabs negate only values below zero: -0 and a negative NaN keep
// their sign bit.
struct AbsCase {
  unsigned long long in, want;
  const char *what;
  __host__ __device__ bool check() const {
    double x;
    memcpy(&x, &in, sizeof x);
    return kylcu_cases::bits_of(kylcuda::dabs(x)) == want;
  }
};

struct AbsfCase {
  unsigned int in, want;
  const char *what;
  __host__ __device__ bool check() const {
    float x;
    memcpy(&x, &in, sizeof x);
    return kylcu_cases::bits_of(kylcuda::fabs(x)) == want;
  }
};

const AbsCase abs_d[] = {
    {0xC004000000000000ull, 0x4004000000000000ull, "-2.5"},
    {0x4004000000000000ull, 0x4004000000000000ull, "2.5"},
    {0x8000000000000000ull, 0x8000000000000000ull, "-0.0 stays -0.0"},
    {0xFFF8000000000001ull, 0xFFF8000000000001ull, "negative NaN unchanged"},
    {0x7FF8000000000002ull, 0x7FF8000000000002ull, "NaN unchanged"},
    {0xFFF0000000000000ull, 0x7FF0000000000000ull, "-inf"},
};
const AbsfCase abs_f[] = {
    {0xC0200000u, 0x40200000u, "-2.5f"},
    {0x80000000u, 0x80000000u, "-0.0f stays -0.0f"},
    {0xFFC00001u, 0xFFC00001u, "negative NaN unchanged"},
    {0x7FC00002u, 0x7FC00002u, "NaN unchanged"},
    {0x80000001u, 0x00000001u, "negative denormal"},
};

template <class V>
void abs_tables(V &&v) {
  v("dabs", abs_d);
  v("fabs", abs_f);
}

template <class T>
struct ModCase {
  T x, n, want;
  const char *what;
  __host__ __device__ bool check() const { return same(kylcuda::mod(x, n), want); }
};

const ModCase<double> mod_d[] = {
    {-1.0, 3.0, 2.0, "(-1, 3)"},
    {7.5, 2.0, 1.5, "(7.5, 2)"},
    {-7.5, 2.0, 0.5, "(-7.5, 2)"},
    {-1e-20, 1.0, 1.0, "tiny negative remainder rounds up to n"},
    {-6.0, 3.0, -0.0, "exact multiple of a negative x: the remainder -0 is kept"},
    {5.0, 0.0, qnan, "zero modulus"},
    {dinf, 1.0, qnan, "infinite x"},
    {1.0, qnan, qnan, "NaN modulus"},
    {-1.0, -3.0, -4.0, "(-1, -3)"},
    {1.0, -3.0, 1.0, "(1, -3)"},
    {1e300, 7.0, std::fmod(1e300, 7.0), "large x is exact"},
};
const ModCase<float> mod_f[] = {
    {-1.0f, 3.0f, 2.0f, "(-1, 3)"},
    {7.5f, 2.0f, 1.5f, "(7.5, 2)"},
    {-1e-20f, 1.0f, 1.0f, "tiny negative remainder rounds up to n"},
    {5.0f, 0.0f, qnanf, "zero modulus"},
    {-1.0f, -3.0f, -4.0f, "(-1, -3)"},
    {1.0f, -3.0f, 1.0f, "(1, -3)"},
    {16777217.0f, 2.0f, 0.0f, "2^24 + 1 is not a float"},
};

template <class V>
void floating_mod_tables(V &&v) {
  v("mod double", mod_d);
  v("mod float", mod_f);
}

template <class T>
struct IntCase {
  T a, b, mod, div;
  const char *what;
  __host__ __device__ bool check() const { return kylcuda::mod(a, b) == mod && kylcuda::truediv(a, b) == div; }
};

template <class T>
struct DivCase {
  T a, b, want;
  const char *what;
  __host__ __device__ bool check() const { return kylcuda::truediv(a, b) == want; }
};

const IntCase<int> intmod_i[] = {
    {-7, 3, 2, -3, "(-7, 3)"},        {6, 3, 0, 2, "(6, 3)"},
    {-6, 3, 0, -2, "(-6, 3)"},        {7, -3, 1, -3, "(7, -3)"},
    {-7, -3, -4, 2, "(-7, -3)"},      {7, 2, 1, 3, "(7, 2)"},
    {INT_MIN, 3, 1, -715827883, "INT_MIN by 3"},
    {INT_MAX, -2, 1, -1073741824, "INT_MAX by -2"},
};
const DivCase<int> intdiv_i[] = {
    {7, 2, 3, "(7, 2)"},     {-7, 2, -4, "(-7, 2)"},  {7, -2, -4, "(7, -2)"}, {-7, -2, 3, "(-7, -2)"},
    {-6, 3, -2, "(-6, 3)"},  {6, -3, -2, "(6, -3)"},  {0, -3, 0, "(0, -3)"},  {5, 0, 0, "(5, 0)"},
    {-5, 0, 0, "(-5, 0)"},   {INT_MIN, 1, INT_MIN, "INT_MIN by 1"},
};
const IntCase<long> intmod_l[] = {
    {-7L, 3L, 2L, -3L, "(-7, 3)"},
    {-7L, -3L, -4L, 2L, "(-7, -3)"},
    {7L, -3L, 1L, -3L, "(7, -3)"},
#if LONG_MAX > INT_MAX
    {-1L, 5000000000L, 4999999999L, -1L, "(-1, 5e9): beyond 32 bits"},
    {-10000000000L, 3L, 2L, -3333333334L, "(-1e10, 3): beyond 32 bits"},
    {10000000000L, -3L, 1L, -3333333334L, "(1e10, -3): beyond 32 bits"},
    {-9000000000L, 3000000000L, 0L, -3L, "exact, beyond 32 bits"},
    {LONG_MIN, 10L, 2L, -922337203685477581L, "LONG_MIN by 10"},
#endif
};
const DivCase<long> intdiv_l[] = {
    {5L, 0L, 0L, "(5, 0)"},
    {0L, -3L, 0L, "(0, -3)"},
#if LONG_MAX > INT_MAX
    {-10000000000L, 3L, -3333333334L, "(-1e10, 3)"},
    {4294967296L, 2L, 2147483648L, "2^32 by 2"},
#endif
};

template <class V>
void integer_tables(V &&v) {
  v("mod and truediv int", intmod_i);
  v("truediv int", intdiv_i);
  v("mod and truediv long", intmod_l);
  v("truediv long", intdiv_l);
}

template <class T>
struct MinMaxCase {
  T a, b, min, max;
  const char *what;
  // Exact bits: both return one of their operands, so the NaN and the zero
  // returned show which operand was chosen.
  __host__ __device__ bool check() const {
    return kylcu_cases::bits_of(kylcuda::min<T>(a, b)) == kylcu_cases::bits_of(min) &&
           kylcu_cases::bits_of(kylcuda::max<T>(a, b)) == kylcu_cases::bits_of(max);
  }
};

const MinMaxCase<double> minmax_d[] = {
    {qnan, 1.0, 1.0, 1.0, "(NaN, 1)"},
    {1.0, qnan, 1.0, 1.0, "(1, NaN)"},
    {qnan, -qnan, -qnan, -qnan, "both NaN: the second"},
    {0.0, -0.0, 0.0, -0.0, "(+0, -0)"},
    {-0.0, 0.0, -0.0, 0.0, "(-0, +0)"},
    {1.0, 2.0, 1.0, 2.0, "(1, 2)"},
    {2.0, 1.0, 1.0, 2.0, "(2, 1)"},
    {-dinf, 3.0, -dinf, 3.0, "(-inf, 3)"},
};
const MinMaxCase<float> minmax_f[] = {
    {qnanf, 1.0f, 1.0f, 1.0f, "(NaN, 1)"},
    {1.0f, qnanf, 1.0f, 1.0f, "(1, NaN)"},
    {qnanf, -qnanf, -qnanf, -qnanf, "both NaN: the second"},
    {0.0f, -0.0f, 0.0f, -0.0f, "(+0, -0)"},
    {2.0f, -1.0f, -1.0f, 2.0f, "(2, -1)"},
    {finf, 3.0f, 3.0f, finf, "(inf, 3)"},
};

template <class V>
void minmax_tables(V &&v) {
  v("min and max double", minmax_d);
  v("min and max float", minmax_f);
}

struct ArgCase {
  double a, b, want, tol;
  const char *what;
  __host__ __device__ bool check() const { return near(kylcuda::arg(a, b), want, tol); }
};

struct ArgfCase {
  float a, b;
  double want, tol;
  const char *what;
  __host__ __device__ bool check() const { return near(kylcuda::argf(a, b), want, tol); }
};

const ArgCase arg_d[] = {
    {0.0, 0.0, 0.0, 0.0, "origin"},
    {qnan, 1.0, 0.0, 0.0, "NaN ordinate"},
    {1.0, qnan, 0.0, 0.0, "NaN abscissa"},
    {1e-200, 0.0, 0.0, 0.0, "sum of squares underflows"},
    {-0.0, 1.0, -0.0, 0.0, "-0 is not below zero"},
    {-1e-300, 1.0, twopi, 0.0, "tiny negative angle lost in the sum: exactly 2 pi"},
    {0.0, 1.0, 0.0, 0.0, "+b axis"},
    {1.0, 0.0, halfpi, 1e-15, "+a axis"},
    {0.0, -1.0, M_PI, 1e-15, "-b axis"},
    {-1.0, 0.0, 3.0 * M_PI / 2.0, 1e-15, "-a axis"},
    {-1.0, -1.0, 5.0 * M_PI / 4.0, 1e-15, "third quadrant"},
    {-1.0, 1.0, 7.0 * M_PI / 4.0, 1e-15, "fourth quadrant"},
    {1e-30, 0.0, halfpi, 1e-15, "the double form keeps the ordinate that the float form loses"},
};
const ArgfCase arg_f[] = {
    {0.0f, 0.0f, 0.0, 0.0, "origin"},
    {1e-30f, 0.0f, 0.0, 0.0, "float sum of squares underflows"},
    {1.0f, 0.0f, static_cast<double>(kylcuda::pif / 2.0f), 0.0, "+a axis: the float angle widened"},
    {-1.0f, 0.0f, twopi - static_cast<double>(kylcuda::pif / 2.0f), 0.0, "-a axis: wrapped in double"},
    {-1e-30f, 1.0f, twopi, 0.0, "tiny negative angle: exactly the double 2 pi"},
};

template <class V>
void planar_angle_tables(V &&v) {
  v("arg", arg_d);
  v("argf", arg_f);
}

// Every form is checked: the reference form, the pointer form, and the pointer
// form with either pointer null, which must leave its variable untouched.
struct AzelCase {
  double x, y, z, az, el, tol;
  const char *what;
  __host__ __device__ bool check() const {
    double a = -7.0, e = -7.0;
    kylcuda::get_azel(x, y, z, a, e);
    bool ok = near(a, az, tol) && near(e, el, tol);
    double pa = -7.0, pe = -7.0;
    kylcuda::get_azel(x, y, z, &pa, &pe);
    ok = ok && same(pa, a) && same(pe, e);
    pa = -7.0, pe = -7.0;
    kylcuda::get_azel(x, y, z, &pa, nullptr);
    ok = ok && same(pa, a);
    kylcuda::get_azel(x, y, z, nullptr, &pe);
    ok = ok && same(pe, e);
    kylcuda::get_azel(x, y, z, nullptr, nullptr);
    return ok;
  }
};

struct AzelfCase {
  float x, y, z, az, el, tol;
  const char *what;
  __host__ __device__ bool check() const {
    float a = -7.0f, e = -7.0f;
    kylcuda::get_azelf(x, y, z, a, e);
    return near(a, az, tol) && near(e, el, tol);
  }
};

// Straight up and down give the constants' exact patterns, written out
// rather than taken from the constants.
struct ElevationBitsCase {
  double z;
  unsigned long long el;
  const char *what;
  __host__ __device__ bool check() const {
    double a = 1.0, e = 0.0;
    kylcuda::get_azel(0.0, 0.0, z, a, e);
    return kylcu_cases::bits_of(e) == el;
  }
};

struct ElevationfBitsCase {
  float z;
  unsigned int el;
  const char *what;
  __host__ __device__ bool check() const {
    float a = 1.0f, e = 0.0f;
    kylcuda::get_azelf(0.0f, 0.0f, z, a, e);
    return kylcu_cases::bits_of(e) == el;
  }
};

const AzelCase azel_d[] = {
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "origin"},
    {0.0, 0.0, 5.0, 0.0, kylcuda::pi / 2.0, 0.0, "straight up: the library's pi/2"},
    {0.0, 0.0, -5.0, 0.0, -kylcuda::pi / 2.0, 0.0, "straight down"},
    {1.0, 0.0, 0.0, halfpi, 0.0, 1e-15, "+x"},
    {0.0, 1.0, 1.0, 0.0, M_PI / 4.0, 1e-15, "(0, 1, 1)"},
    {-1.0, 0.0, 0.0, 3.0 * M_PI / 2.0, 0.0, 1e-15, "-x"},
    {1.0, 2.0, 3.0, std::atan2(1.0, 2.0), std::atan(3.0 / std::sqrt(5.0)), 1e-15, "(1, 2, 3)"},
    {qnan, 0.0, 1.0, 0.0, 0.0, 0.0, "NaN component"},
    {1e-200, 0.0, 0.0, 0.0, 0.0, 0.0, "radius underflows"},
};
const AzelfCase azel_f[] = {
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, "origin"},
    {0.0f, 0.0f, 5.0f, 0.0f, kylcuda::pif / 2.0f, 0.0f, "straight up"},
    {0.0f, 0.0f, -5.0f, 0.0f, -kylcuda::pif / 2.0f, 0.0f, "straight down"},
    {1.0f, 0.0f, 0.0f, kylcuda::pif / 2.0f, 0.0f, 0.0f, "+x"},
    {0.0f, 1.0f, 1.0f, 0.0f, 0.785398163f, 1e-7f, "(0, 1, 1)"},
    {-1.0f, 0.0f, 0.0f, static_cast<float>(twopi - kylcuda::pif / 2.0f), 0.0f, 0.0f, "-x"},
    {-1e-30f, 1.0f, 0.0f, static_cast<float>(twopi), 0.0f, 0.0f, "tiny negative azimuth narrows to 2 pi"},
    {0.0f, 0.0f, 1e-30f, 0.0f, 0.0f, 0.0f, "float radius underflows"},
};
const ElevationBitsCase elevation_bits_d[] = {
    {5.0, 0x3FF921FB54442D19ull, "straight up"},
    {-5.0, 0xBFF921FB54442D19ull, "straight down"},
};
const ElevationfBitsCase elevation_bits_f[] = {
    {5.0f, 0x3FC90FDBu, "straight up"},
    {-5.0f, 0xBFC90FDBu, "straight down"},
};

template <class V>
void azel_tables(V &&v) {
  v("get_azel", azel_d);
  v("get_azelf", azel_f);
  v("get_azel elevation bits", elevation_bits_d);
  v("get_azelf elevation bits", elevation_bits_f);
}

template <class V>
void for_each_table(V &&v) {
  abs_tables(v);
  floating_mod_tables(v);
  integer_tables(v);
  minmax_tables(v);
  planar_angle_tables(v);
  azel_tables(v);
}

}  // namespace kylcumath_cases
