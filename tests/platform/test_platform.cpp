// Where the Windows x64 build differs from the Linux one, and where it must
// not: each case asserts the behaviour of the platform it is compiled for.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "array/kylcuarray_dops.cuh"
#include "math/kylcumath.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcusplitmix.cuh"
#include "random/kylxoroshiro.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

#if defined(_WIN32)
constexpr bool long_is_32 = true;
#else
constexpr bool long_is_32 = false;
#endif

TEST(Platform, LongWidth) { EXPECT_EQ(sizeof(long), long_is_32 ? 4u : 8u); }

TEST(Platform, LongOverloadsOfTheScalarMath) {
  // Where long is 32 bits the long overloads compute what the int ones do.
  const int pairs[][2] = {{7, 3}, {-7, 3}, {7, -3}, {-7, -3}, {0, 5}, {INT_MAX, 2}, {INT_MIN + 1, 7}, {-1, INT_MAX}, {9, 0}};
  for (const auto& p : pairs) {
    const long x = p[0], n = p[1];
    if (n != 0) {
      EXPECT_EQ(kylcuda::mod(x, n), long(kylcuda::mod(p[0], p[1]))) << p[0] << " mod " << p[1];
    }
    EXPECT_EQ(kylcuda::truediv(x, n), long(kylcuda::truediv(p[0], p[1]))) << p[0] << " div " << p[1];
  }
  if (!long_is_32) {
    // The full 64-bit width on Linux.
    const long big = long(5000000000LL), bigger = long(-10000000000LL);
    EXPECT_EQ(kylcuda::mod(-1L, big), long(4999999999LL));
    EXPECT_EQ(kylcuda::truediv(bigger, 3L), long(-3333333334LL));
  }
}

TEST(Platform, ShapeProductIsAPlatformLong) {
  // 65536 x 32768 = 2^31 elements: a 64-bit long holds the product; a 32-bit
  // one cannot, and the writer saturates it instead of overflowing.
  kylcuda::cuarray<int> shape;
  ASSERT_EQ(shape.resize(2), kylcuda::kylcu_success);
  shape.data[0] = 65536;
  shape.data[1] = 32768;
  kylcuda::cuarray<float> data;
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  int rc = -1;
  const std::string out = kylcu_test::capture_stdout([&] { rc = kylcuda::fwrite_ndarray(fp, &shape, &data); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, long_is_32 ? "fwrite_ndarray: buffer is size 0, while shape is size 2147483647\n"
                            : "fwrite_ndarray: buffer is size 0, while shape is size 2147483648\n");
  EXPECT_EQ(std::ftell(fp), 0L) << "nothing may be written";
  std::fclose(fp);
}

TEST(Platform, SixtyFourBitGeneratorsDoNotShrink) {
  // The same values on both platforms: the 64-bit words are fixed-width.
  namespace xo = kylcuda::random::xoroshiro;
  uint64_t sm = 0;
  EXPECT_EQ(xo::splitmix64_nextint(&sm), 0xE220A8397B1DCDAFull);
  xo::xs128pp_state s(uint64_t(0));
  EXPECT_EQ(s.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(s.s[1], 0x06C45D188009454Full);
  EXPECT_EQ(xo::xs128pp_next(&s), 0x753CFB8321C2AB43ull);
  xo::xs128pp_state j(uint64_t(0));
  xo::xs128pp_jump(&j);
  EXPECT_EQ(j.s[0], 0x5BBBA9B06BE9ADD1ull);
  EXPECT_EQ(j.s[1], 0xE3993CDC54F84288ull);
  EXPECT_EQ(sizeof(xo::xs128pp_state), 16u);
}

TEST(Platform, SixtyFourBitLcgDoesNotShrink) {
  namespace lcg = kylcuda::random::lcg;
  // 2^32 - 2 is -1 modulo 2^32 - 1, so the next seed is 2^32 - 1 - 1201632;
  // a 32-bit seed could not even hold the start.
  int64_t seed = 4294967294LL;
  lcg::dpr64_nextseed(&seed);
  EXPECT_EQ(seed, 4293765663LL);
  seed = 1;
  lcg::dpr64_nextseed(&seed);
  EXPECT_EQ(seed, 1201634LL);
  EXPECT_EQ(lcg::dpr64_randd(nullptr), 1.0 / 4294967294.0);
}

}  // namespace
