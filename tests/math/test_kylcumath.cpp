#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "math/kylcumath.cuh"
#include "math/kylcu_cases.hpp"
#include "support/kylcu_test_support.hpp"

namespace {

using kylcu_cases::near;
using kylcu_cases::same;

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr float qnanf = std::numeric_limits<float>::quiet_NaN();
constexpr double dinf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();
constexpr double twopi = 2.0 * kylcuda::pi;
constexpr double halfpi = M_PI / 2.0;  // what atan2 returns, one ulp below pi/2 of the library

class MathTable : public kylcu_test::DeviceTest {};

// Overload resolution: each argument type reaches its own function, and the
// library's fabs, min and max are not the standard ones.
static_assert(std::is_same<decltype(kylcuda::mod(1.0f, 2.0f)), float>::value, "");
static_assert(std::is_same<decltype(kylcuda::mod(1.0, 2.0)), double>::value, "");
static_assert(std::is_same<decltype(kylcuda::mod(1, 2)), int>::value, "");
static_assert(std::is_same<decltype(kylcuda::mod(1L, 2L)), long>::value, "");
static_assert(std::is_same<decltype(kylcuda::truediv(1, 2)), int>::value, "");
static_assert(std::is_same<decltype(kylcuda::truediv(1L, 2L)), long>::value, "");
static_assert(std::is_same<decltype(kylcuda::fabs(1.0f)), float>::value, "");
static_assert(std::is_same<decltype(kylcuda::argf(1.0f, 1.0f)), double>::value, "");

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

TEST_F(MathTable, AbsoluteValueKeepsSignOfZeroAndNaN) {
  static const AbsCase d[] = {
      {0xC004000000000000ull, 0x4004000000000000ull, "-2.5"},
      {0x4004000000000000ull, 0x4004000000000000ull, "2.5"},
      {0x8000000000000000ull, 0x8000000000000000ull, "-0.0 stays -0.0"},
      {0xFFF8000000000001ull, 0xFFF8000000000001ull, "negative NaN unchanged"},
      {0x7FF8000000000002ull, 0x7FF8000000000002ull, "NaN unchanged"},
      {0xFFF0000000000000ull, 0x7FF0000000000000ull, "-inf"},
  };
  static const AbsfCase f[] = {
      {0xC0200000u, 0x40200000u, "-2.5f"},
      {0x80000000u, 0x80000000u, "-0.0f stays -0.0f"},
      {0xFFC00001u, 0xFFC00001u, "negative NaN unchanged"},
      {0x7FC00002u, 0x7FC00002u, "NaN unchanged"},
      {0x80000001u, 0x00000001u, "negative denormal"},
  };
  kylcu_cases::expect_cases(d);
  kylcu_cases::expect_cases(f);
}

template <class T>
struct ModCase {
  T x, n, want;
  const char *what;
  __host__ __device__ bool check() const { return same(kylcuda::mod(x, n), want); }
};

TEST_F(MathTable, FloatingModuloIsFloored) {
  static const ModCase<double> d[] = {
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
  static const ModCase<float> f[] = {
      {-1.0f, 3.0f, 2.0f, "(-1, 3)"},
      {7.5f, 2.0f, 1.5f, "(7.5, 2)"},
      {-1e-20f, 1.0f, 1.0f, "tiny negative remainder rounds up to n"},
      {5.0f, 0.0f, qnanf, "zero modulus"},
      {-1.0f, -3.0f, -4.0f, "(-1, -3)"},
      {1.0f, -3.0f, 1.0f, "(1, -3)"},
      {16777217.0f, 2.0f, 0.0f, "2^24 + 1 is not a float"},
  };
  kylcu_cases::expect_cases(d);
  kylcu_cases::expect_cases(f);
}

template <class T>
struct IntCase {
  T a, b, mod, div;
  const char *what;
  __host__ __device__ bool check() const {
    return kylcuda::mod(a, b) == mod && kylcuda::truediv(a, b) == div;
  }
};

template <class T>
struct DivCase {
  T a, b, want;
  const char *what;
  __host__ __device__ bool check() const { return kylcuda::truediv(a, b) == want; }
};

TEST_F(MathTable, IntegerModuloAndFloorDivision) {
  static const IntCase<int> mi[] = {
      {-7, 3, 2, -3, "(-7, 3)"},        {6, 3, 0, 2, "(6, 3)"},
      {-6, 3, 0, -2, "(-6, 3)"},        {7, -3, 1, -3, "(7, -3)"},
      {-7, -3, -4, 2, "(-7, -3)"},      {7, 2, 1, 3, "(7, 2)"},
      {INT_MIN, 3, 1, -715827883, "INT_MIN by 3"},
      {INT_MAX, -2, 1, -1073741824, "INT_MAX by -2"},
  };
  static const DivCase<int> di[] = {
      {7, 2, 3, "(7, 2)"},     {-7, 2, -4, "(-7, 2)"},  {7, -2, -4, "(7, -2)"}, {-7, -2, 3, "(-7, -2)"},
      {-6, 3, -2, "(-6, 3)"},  {6, -3, -2, "(6, -3)"},  {0, -3, 0, "(0, -3)"},  {5, 0, 0, "(5, 0)"},
      {-5, 0, 0, "(-5, 0)"},   {INT_MIN, 1, INT_MIN, "INT_MIN by 1"},
  };
  static const IntCase<long> ml[] = {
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
  static const DivCase<long> dl[] = {
      {5L, 0L, 0L, "(5, 0)"},
      {0L, -3L, 0L, "(0, -3)"},
#if LONG_MAX > INT_MAX
      {-10000000000L, 3L, -3333333334L, "(-1e10, 3)"},
      {4294967296L, 2L, 2147483648L, "2^32 by 2"},
#endif
  };
  kylcu_cases::expect_cases(mi);
  kylcu_cases::expect_cases(di);
  kylcu_cases::expect_cases(ml);
  kylcu_cases::expect_cases(dl);
}

// x == truediv(x, n) * n + mod(x, n) and 0 <= mod(x, n) < n for n > 0.
template <class T>
void expect_floor_identity(std::mt19937_64 &rng, T lo, T hi, T nmax) {
  std::uniform_int_distribution<T> dx(lo, hi), dn(1, nmax);
  for (int k = 0; k < 4000; ++k) {
    const T x = dx(rng), n = dn(rng);
    const T q = kylcuda::truediv(x, n), r = kylcuda::mod(x, n);
    ASSERT_TRUE(r >= 0 && r < n) << x << " mod " << n << " = " << r;
    ASSERT_EQ(q * n + r, x) << x << " over " << n;
  }
}

TEST(Math, FloorDivisionAndModuloAgree) {
  std::mt19937_64 rng(20240611);
  expect_floor_identity<int>(rng, -1000, 1000, 17);
  expect_floor_identity<int>(rng, INT_MIN / 2, INT_MAX / 2, INT_MAX);
  expect_floor_identity<long>(rng, -1000L, 1000L, 17L);
  expect_floor_identity<long>(rng, LONG_MIN / 2, LONG_MAX / 2, LONG_MAX);
}

TEST(Math, FloatingModuloStaysInRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dx(-1e6, 1e6), dn(1e-3, 1e3);
  for (int k = 0; k < 4000; ++k) {
    const double x = dx(rng), n = dn(rng);
    const double r = kylcuda::mod(x, n);
    ASSERT_TRUE(r >= 0.0 && r <= n) << x << " mod " << n << " = " << r;
    const float xf = static_cast<float>(x), nf = static_cast<float>(n);
    const float rf = kylcuda::mod(xf, nf);
    ASSERT_TRUE(rf >= 0.0f && rf <= nf) << xf << " mod " << nf << " = " << rf;
  }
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

TEST_F(MathTable, MinMaxIgnoreNaNAndPickOperandOnTies) {
  static const MinMaxCase<double> d[] = {
      {qnan, 1.0, 1.0, 1.0, "(NaN, 1)"},
      {1.0, qnan, 1.0, 1.0, "(1, NaN)"},
      {qnan, -qnan, -qnan, -qnan, "both NaN: the second"},
      {0.0, -0.0, 0.0, -0.0, "(+0, -0)"},
      {-0.0, 0.0, -0.0, 0.0, "(-0, +0)"},
      {1.0, 2.0, 1.0, 2.0, "(1, 2)"},
      {2.0, 1.0, 1.0, 2.0, "(2, 1)"},
      {-dinf, 3.0, -dinf, 3.0, "(-inf, 3)"},
  };
  static const MinMaxCase<float> f[] = {
      {qnanf, 1.0f, 1.0f, 1.0f, "(NaN, 1)"},
      {1.0f, qnanf, 1.0f, 1.0f, "(1, NaN)"},
      {qnanf, -qnanf, -qnanf, -qnanf, "both NaN: the second"},
      {0.0f, -0.0f, 0.0f, -0.0f, "(+0, -0)"},
      {2.0f, -1.0f, -1.0f, 2.0f, "(2, -1)"},
      {finf, 3.0f, 3.0f, finf, "(inf, 3)"},
  };
  kylcu_cases::expect_cases(d);
  kylcu_cases::expect_cases(f);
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

TEST_F(MathTable, PlanarAngle) {
  static const ArgCase d[] = {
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
  };
  static const ArgfCase f[] = {
      {0.0f, 0.0f, 0.0, 0.0, "origin"},
      {1e-30f, 0.0f, 0.0, 0.0, "float sum of squares underflows"},
      {1.0f, 0.0f, static_cast<double>(kylcuda::pif / 2.0f), 0.0, "+a axis: the float angle widened"},
      {-1.0f, 0.0f, twopi - static_cast<double>(kylcuda::pif / 2.0f), 0.0, "-a axis: wrapped in double"},
      {-1e-30f, 1.0f, twopi, 0.0, "tiny negative angle: exactly the double 2 pi"},
  };
  kylcu_cases::expect_cases(d);
  kylcu_cases::expect_cases(f);
  // The double form keeps the ordinate that the float form loses.
  EXPECT_NEAR(kylcuda::arg(1e-30, 0.0), halfpi, 1e-15);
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

TEST_F(MathTable, AzimuthAndElevation) {
  static const AzelCase d[] = {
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
  static const AzelfCase f[] = {
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, "origin"},
      {0.0f, 0.0f, 5.0f, 0.0f, kylcuda::pif / 2.0f, 0.0f, "straight up"},
      {0.0f, 0.0f, -5.0f, 0.0f, -kylcuda::pif / 2.0f, 0.0f, "straight down"},
      {1.0f, 0.0f, 0.0f, kylcuda::pif / 2.0f, 0.0f, 0.0f, "+x"},
      {0.0f, 1.0f, 1.0f, 0.0f, 0.785398163f, 1e-7f, "(0, 1, 1)"},
      {-1.0f, 0.0f, 0.0f, static_cast<float>(twopi - kylcuda::pif / 2.0f), 0.0f, 0.0f, "-x"},
      {-1e-30f, 1.0f, 0.0f, static_cast<float>(twopi), 0.0f, 0.0f, "tiny negative azimuth narrows to 2 pi"},
      {0.0f, 0.0f, 1e-30f, 0.0f, 0.0f, 0.0f, "float radius underflows"},
  };
  kylcu_cases::expect_cases(d);
  kylcu_cases::expect_cases(f);
  // Straight up and down are the constants' exact patterns.
  double az = 1.0, el = 0.0;
  kylcuda::get_azel(0.0, 0.0, 5.0, az, el);
  EXPECT_EQ(kylcu_test::bits(el), 0x3FF921FB54442D19ull);
  kylcuda::get_azel(0.0, 0.0, -5.0, az, el);
  EXPECT_EQ(kylcu_test::bits(el), 0xBFF921FB54442D19ull);
  float azf = 1.0f, elf = 0.0f;
  kylcuda::get_azelf(0.0f, 0.0f, 5.0f, azf, elf);
  EXPECT_EQ(kylcu_test::bits(elf), 0x3FC90FDBu);
  kylcuda::get_azelf(0.0f, 0.0f, -5.0f, azf, elf);
  EXPECT_EQ(kylcu_test::bits(elf), 0xBFC90FDBu);
}

TEST(Math, DiagnosticPrintsPi) {
  EXPECT_EQ(kylcu_test::capture_stdout([] { kylcuda::test_kylcumath1(); }), "pi = 3.1415926535897936\n");
}

}  // namespace
