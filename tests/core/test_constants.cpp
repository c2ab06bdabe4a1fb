/*
 * Pins the library's integer constants by value and its floating-point constants by bit pattern,
 * so that a change in even the last bit is caught.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>

#include "core/kylculib3.cuh"

namespace {

// Copies the representation into an unsigned integer of equal size. NaN compares unequal to
// itself, so only its bits can be checked, and memcpy avoids the aliasing problem of a pointer
// cast.
template <class T>
auto bits(T v) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

TEST(Constants, IntegersHaveTheirValues) {
  EXPECT_EQ(kylcuda::kylcu_defnblocks, 256);
  EXPECT_EQ(kylcuda::kylcu_defnthreads, 512);
  EXPECT_EQ(kylcuda::kylcu_defcputhreads, 8);
  EXPECT_EQ(kylcuda::kylcu_success, 1);
  EXPECT_EQ(kylcuda::kylcu_meh, 0);
  // All 32 bits set is -1 when read as a signed int.
  EXPECT_EQ(static_cast<uint32_t>(kylcuda::kylcu_failure), 0xFFFFFFFFu);
}

// The expected NaN patterns differ between the platforms only in the sign bit.
TEST(Constants, FloatingPointBitPatterns) {
#if defined(_WIN32)
  EXPECT_EQ(bits(kylcuda::nan), 0xFFF8000000000000ull);
  EXPECT_EQ(bits(kylcuda::fnan), 0xFFC00000u);
#else
  EXPECT_EQ(bits(kylcuda::nan), 0x7FF8000000000000ull);
  EXPECT_EQ(bits(kylcuda::fnan), 0x7FC00000u);
#endif
  EXPECT_EQ(bits(kylcuda::inf), 0x7FF0000000000000ull);
  EXPECT_EQ(bits(kylcuda::finf), 0x7F800000u);
  EXPECT_EQ(bits(kylcuda::pi), 0x400921FB54442D19ull);
  EXPECT_EQ(bits(kylcuda::pif), 0x40490FDBu);
}

// Doubling or halving changes only the exponent, so 0x4009 becomes 0x4019 or 0x3FF9 and the
// remaining digits stay.
TEST(Constants, PiDerivedValuesKeepTheLastBit) {
  EXPECT_EQ(bits(2.0 * kylcuda::pi), 0x401921FB54442D19ull);
  EXPECT_EQ(bits(kylcuda::pi / 2.0), 0x3FF921FB54442D19ull);
  EXPECT_EQ(bits(2.0f * kylcuda::pif), 0x40C90FDBu);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%1.16f", kylcuda::pi);
  EXPECT_STREQ(buf, "3.1415926535897936");
}

}  // namespace
