#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <type_traits>

#include "complex/complex_cases.hpp"

namespace {

using namespace complex_cases;

static_assert(sizeof(cucomp64) == 2 * sizeof(float), "two floats and nothing else");
static_assert(offsetof(cucomp64, re) == 0 && offsetof(cucomp64, im) == sizeof(float), "re first");
static_assert(std::is_trivially_copyable<cucomp64>::value, "device copies are raw bytes");
// No function of cucomp64 may fall back to the double type or double results.
static_assert(std::is_same<decltype(exp(cucomp64())), cucomp64>::value, "");
static_assert(std::is_same<decltype(pow(cucomp64(), cucomp64())), cucomp64>::value, "");
static_assert(std::is_same<decltype(abs(cucomp64())), float>::value, "");
static_assert(std::is_same<decltype(arg(cucomp64())), float>::value, "");
static_assert(std::is_same<decltype(cucomp64().mag()), float>::value, "");
static_assert(std::is_same<decltype(real(cucomp64())), float>::value, "");

class Comp64 : public kylcu_test::DeviceTest {};

TEST_F(Comp64, SharedTables) { expect_shared_tables<cucomp64>(); }

// The angles come out as exact floats, and the float formulas overflow where
// the double type (same inputs, Comp128.DoubleAnglesAndRange) still works:
// these cases fail if any step runs in double.
TEST_F(Comp64, FloatAnglesAndRange) {
  const float three_halves = static_cast<float>(2.0 * kylcuda::pi - static_cast<double>(kylcuda::pif / 2.0f));
  static const RealFnCase<cucomp64> real[] = {
      {0.0f, 1.0f, r_arg, kylcuda::pif / 2.0f, 0.0f, "arg i is the float pi/2"},
      {0.0f, -1.0f, r_arg, three_halves, 0.0f, "arg -i is 3 pi/2 as a float"},
      {1.0f, -1e-30f, r_arg, static_cast<float>(2.0 * kylcuda::pi), 0.0f, "tiny negative angle: the float 2 pi"},
      {3e19f, 4e19f, r_mag, kylcuda::finf, 0.0f, "|(3e19,4e19)| overflows in float"},
      {3e-24f, 4e-24f, r_mag, 0.0f, 0.0f, "|(3e-24,4e-24)| underflows in float"},
      {FLT_MAX, 0.0f, r_mag, kylcuda::finf, 0.0f, "the square of a large part overflows"},
  };
  static const PredCase<cucomp64> pred[] = {
      {3.4028235e38f, 0.0f, REAL_, "(3.4028235e38, 0) is finite"},
  };
  static const BinCase<cucomp64> bin[] = {
      {1, 0, 3e19f, 4e19f, dvd, 0.0f, -0.0f, 0.0f, "quotient's denominator overflows"},
      {1, 0, 3e-24f, 4e-24f, dvd, kylcuda::finf, -kylcuda::finf, 0.0f, "quotient's denominator underflows"},
  };
  static const FnCase<cucomp64> fn[] = {
      {-1.0f, 0.0f, f_log, 0.0f, kylcuda::pif, 0.0f, "log -1 is (0, pi as a float)"},
      {3e19f, 4e19f, f_log, kylcuda::finf, 0.92729521f, 1e-7f, "log (3e19,4e19): the modulus overflows"},
      {3e19f, 4e19f, f_csgn, 0.0f, 0.0f, 0.0f, "csgn (3e19,4e19) divides by an infinite modulus"},
      {46.0f, 0.0f, f_tanh, kylcuda::fnan, 0.0f, 0.0f, "tanh 46: the float quotient overflows to inf / inf"},
  };
  static const PowCase<cucomp64> pw[] = {
      {3e19f, 4e19f, 1.0f, 0.0f, kylcuda::fnan, kylcuda::fnan, 0.0f, "(3e19,4e19)^1: the infinite log gives NaN parts"},
  };
  kylcu_cases::expect_cases(real);
  kylcu_cases::expect_cases(pred);
  kylcu_cases::expect_cases(bin);
  kylcu_cases::expect_cases(fn);
  kylcu_cases::expect_cases(pw);
}

TEST(Comp64Identities, HoldOverRandomOperands) { expect_identities<cucomp64>(2e-5); }

TEST(Comp64Diagnostic, PrintsTheListing) {
  const std::string want =
      "sizeof float=32\n"
      "sizeof double=64\n"
      "sizeof complex64=64\n"
      "a=1.0000 + 1.0000i\n"
      "b=1.0000 + -1.0000i\n"
      "c=a+b: c=2.0000 + 0.0000i\n"
      "c=a-b: c=0.0000 + 2.0000i\n"
      "c=a*b: c=2.0000 + 0.0000i\n"
      "c=a/b: c=0.0000 + 1.0000i\n"
      "abs(a)=1.4142\n"
      "abs(a)=0.2500 pi\n";
  EXPECT_EQ(kylcu_test::capture_stdout([] { kylcuda::cmp::test_cucomp64_1(); }), want);
}

}  // namespace
