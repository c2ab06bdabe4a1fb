/*
 * Checks cucomp64, the complex type with two float parts. Compile-time assertions pin its layout
 * and make sure its functions stay in single precision, then the tests run the shared tables, the
 * float-specific ones, random identities and the printed listing. Only the table tests go through
 * the fixture based on DeviceTest.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "complex/complex_cases.hpp"

namespace {

using namespace complex_cases;

static_assert(sizeof(cucomp64) == 2 * sizeof(float), "two floats and nothing else");
static_assert(offsetof(cucomp64, re) == 0 && offsetof(cucomp64, im) == sizeof(float), "re first");
static_assert(std::is_trivially_copyable<cucomp64>::value, "device copies are raw bytes");
// No function of cucomp64 may fall back to the double type or double results.
static_assert(std::is_same<decltype(exp(cucomp64())), cucomp64>::value, "");
// Overload resolution could otherwise pick a wider type without any error, and the values alone
// might still pass within the tolerance.
static_assert(std::is_same<decltype(pow(cucomp64(), cucomp64())), cucomp64>::value, "");
static_assert(std::is_same<decltype(abs(cucomp64())), float>::value, "");
static_assert(std::is_same<decltype(arg(cucomp64())), float>::value, "");
// The member function is held to the same result type as the free functions around it.
static_assert(std::is_same<decltype(cucomp64().mag()), float>::value, "");
static_assert(std::is_same<decltype(real(cucomp64())), float>::value, "");

// Indexing gives a writable part on a non-const number, for a literal index
// too, and a read-only one on a const number.
static_assert(std::is_same<decltype(std::declval<cucomp64 &>()[0]), float &>::value, "");
static_assert(std::is_same<decltype(std::declval<const cucomp64 &>()[0]), const float &>::value, "");

class Comp64 : public kylcu_test::DeviceTest {};

TEST_F(Comp64, SharedTables) { shared_tables<cucomp64>(kylcu_cases::expect_tables{}); }

TEST_F(Comp64, FloatAnglesAndRange) { comp64_range_tables(kylcu_cases::expect_tables{}); }

// The bound is about 170 times the float epsilon of 1.2e-7. The double type's 1e-13 would be out
// of reach here, being far below a single float rounding step.
TEST(Comp64Identities, HoldOverRandomOperands) { expect_identities<cucomp64>(2e-5); }

// The whole output is compared as one string, so a change in spacing, precision or line order
// fails the test.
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
