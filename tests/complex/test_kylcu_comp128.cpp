/*
 * Checks cucomp128 in two stages. Assertions at compile time fix its memory layout and the result
 * types of its functions, and the tests then run shared and double-specific tables, random
 * identities and a printed listing. The table tests use a fixture based on DeviceTest, while the
 * other two are plain tests.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "complex/complex_cases.hpp"

namespace {

using namespace complex_cases;

static_assert(sizeof(cucomp128) == 2 * sizeof(double), "two doubles and nothing else");
static_assert(offsetof(cucomp128, re) == 0 && offsetof(cucomp128, im) == sizeof(double), "re first");
static_assert(std::is_trivially_copyable<cucomp128>::value, "device copies are raw bytes");
// Fails to compile if the call resolves to an overload with another result type.
static_assert(std::is_same<decltype(exp(cucomp128())), cucomp128>::value, "");
static_assert(std::is_same<decltype(abs(cucomp128())), double>::value, "");

// Indexing gives a writable part on a non-const number, for a literal index
// too, and a read-only one on a const number.
static_assert(std::is_same<decltype(std::declval<cucomp128 &>()[0]), double &>::value, "");
static_assert(std::is_same<decltype(std::declval<const cucomp128 &>()[0]), const double &>::value, "");

class Comp128 : public kylcu_test::DeviceTest {};

TEST_F(Comp128, SharedTables) { shared_tables<cucomp128>(kylcu_cases::expect_tables{}); }

TEST_F(Comp128, DoubleAnglesAndRange) { comp128_range_tables(kylcu_cases::expect_tables{}); }

// The tolerance is relative and about 450 times the double epsilon of 2.2e-16, leaving room for
// the rounding of chained operations.
TEST(Comp128Identities, HoldOverRandomOperands) { expect_identities<cucomp128>(1e-13); }

// The sizes are printed in bits. The quotient follows from (1 + i) / (1 - i) = (1 + i)^2 / 2 = i.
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
