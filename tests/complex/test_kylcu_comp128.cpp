#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <type_traits>

#include "complex/complex_cases.hpp"

namespace {

using namespace complex_cases;

static_assert(sizeof(cucomp128) == 2 * sizeof(double), "two doubles and nothing else");
static_assert(offsetof(cucomp128, re) == 0 && offsetof(cucomp128, im) == sizeof(double), "re first");
static_assert(std::is_trivially_copyable<cucomp128>::value, "device copies are raw bytes");
static_assert(std::is_same<decltype(exp(cucomp128())), cucomp128>::value, "");
static_assert(std::is_same<decltype(abs(cucomp128())), double>::value, "");

class Comp128 : public kylcu_test::DeviceTest {};

TEST_F(Comp128, SharedTables) { expect_shared_tables<cucomp128>(); }

// Exact angles where the library's pi (one ulp above the nearest double)
// shows through, and the range of the unscaled double formulas.
TEST_F(Comp128, DoubleAnglesAndRange) {
  static const RealFnCase<cucomp128> real[] = {
      {1.0, -1e-300, r_arg, 2.0 * kylcuda::pi, 0.0, "tiny negative angle wraps to exactly 2 pi"},
      {1.0, -0.0, r_arg, -0.0, 0.0, "(1,-0) has the angle -0"},
      {3e19, 4e19, r_mag, 5e19, 1e5, "|(3e19,4e19)| is finite in double"},
      {3e200, 4e200, r_mag, kylcuda::inf, 0.0, "|(3e200,4e200)| overflows"},
      {3e-170, 4e-170, r_mag, 0.0, 0.0, "|(3e-170,4e-170)| underflows"},
      {DBL_MAX, 0.0, r_mag, kylcuda::inf, 0.0, "the square of a large part overflows"},
  };
  static const BinCase<cucomp128> bin[] = {
      {1, 0, 3e19, 4e19, dvd, 1.2e-20, -1.6e-20, 1e-34, "quotient by (3e19,4e19) is fine in double"},
      {1, 0, 1e200, 0, dvd, 0.0, 0.0, 0.0, "quotient's denominator overflows"},
  };
  static const FnCase<cucomp128> fn[] = {
      {3e19, 4e19, f_log, 45.35855467932097, 0.9272952180016122, 1e-14, "log (3e19,4e19)"},
      {3e19, 4e19, f_csgn, 0.6, 0.8, 1e-15, "csgn (3e19,4e19)"},
      {46.0, 0.0, f_tanh, 1.0, 0.0, 1e-15, "tanh 46"},
  };
  static const PowCase<cucomp128> pw[] = {
      {3e19, 4e19, 1.0, 0.0, 3e19, 4e19, 1e6, "(3e19,4e19)^1"},
  };
  kylcu_cases::expect_cases(real);
  kylcu_cases::expect_cases(bin);
  kylcu_cases::expect_cases(fn);
  kylcu_cases::expect_cases(pw);
}

TEST(Comp128Identities, HoldOverRandomOperands) { expect_identities<cucomp128>(1e-13); }

TEST(Comp128Diagnostic, PrintsTheListing) {
  const std::string want =
      "sizeof float=32\n"
      "sizeof double=64\n"
      "sizeof complex=128\n"
      "sizeof cucomp128=128\n"
      "a=1.0000 + 1.0000i\n"
      "b=1.0000 + -1.0000i\n"
      "c=a+b: c=2.0000 + 0.0000i\n"
      "c=a-b: c=0.0000 + 2.0000i\n"
      "c=a*b: c=2.0000 + 0.0000i\n"
      "c=a/b: c=0.0000 + 1.0000i\n"
      "abs(a)=1.4142\n"
      "abs(a)=0.2500 pi\n";
  EXPECT_EQ(kylcu_test::capture_stdout([] { kylcuda::cmp::test_cucomp128_1(); }), want);
}

}  // namespace
