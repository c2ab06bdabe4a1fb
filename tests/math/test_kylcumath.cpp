/*
 * Checks the library's scalar math in three ways: return types at compile time, known-answer
 * tables, and random sweeps for properties that must hold over whole ranges of input. The table
 * cases pass a visitor to the listing functions, and for each table it is given the visitor checks
 * the host first and then a kernel. The sweeps run on the host and draw their numbers from
 * generators with fixed seeds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <type_traits>

#include "math/kylcu_cases.hpp"
#include "math/kylcumath.cuh"
#include "math/kylcumath_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using namespace kylcumath_cases;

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

TEST_F(MathTable, AbsoluteValueKeepsSignOfZeroAndNaN) { abs_tables(kylcu_cases::expect_tables{}); }

TEST_F(MathTable, FloatingModuloIsFloored) { floating_mod_tables(kylcu_cases::expect_tables{}); }

TEST_F(MathTable, IntegerModuloAndFloorDivision) { integer_tables(kylcu_cases::expect_tables{}); }

// x == truediv(x, n) * n + mod(x, n) and 0 <= mod(x, n) < n for n > 0.
template <class T>
void expect_floor_identity(std::mt19937_64 &rng, T lo, T hi, T nmax) {
  std::uniform_int_distribution<T> dx(lo, hi), dn(1, nmax);
  for (int k = 0; k < 4000; ++k) {
    const T x = dx(rng), n = dn(rng);
    // For x = -7 and n = 3 the only pair that passes is q = -3, r = 2. C++'s own / and % give -2
    // and -1, and the range check rejects that remainder.
    const T q = kylcuda::truediv(x, n), r = kylcuda::mod(x, n);
    ASSERT_TRUE(r >= 0 && r < n) << x << " mod " << n << " = " << r;
    ASSERT_EQ(q * n + r, x) << x << " over " << n;
  }
}

TEST(Math, FloorDivisionAndModuloAgree) {
  std::mt19937_64 rng(20240611);
  expect_floor_identity<int>(rng, -1000, 1000, 17);
  // Halving the range of x keeps q * n inside T: INT_MIN over INT_MAX would floor to -2, and -2 *
  // INT_MAX overflows.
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
    // n itself is allowed: for a negative x close to a multiple of n the exact remainder lies just
    // below n and can round up to it.
    ASSERT_TRUE(r >= 0.0 && r <= n) << x << " mod " << n << " = " << r;
    const float xf = static_cast<float>(x), nf = static_cast<float>(n);
    const float rf = kylcuda::mod(xf, nf);
    ASSERT_TRUE(rf >= 0.0f && rf <= nf) << xf << " mod " << nf << " = " << rf;
  }
}

TEST_F(MathTable, MinMaxIgnoreNaNAndPickOperandOnTies) { minmax_tables(kylcu_cases::expect_tables{}); }

TEST_F(MathTable, PlanarAngle) { planar_angle_tables(kylcu_cases::expect_tables{}); }

TEST_F(MathTable, AzimuthAndElevation) { azel_tables(kylcu_cases::expect_tables{}); }

TEST(Math, DiagnosticPrintsPi) {
  EXPECT_EQ(kylcu_test::capture_stdout([] { kylcuda::test_kylcumath1(); }), "pi = 3.1415926535897936\n");
}

}  // namespace
