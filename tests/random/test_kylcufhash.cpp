/*
 * Tests the float hashes of one, three and four coordinates. Known values are checked on the host
 * and in a kernel; the other cases call the hashes on the host and check properties. Reversed
 * coordinates must change the result, a non-finite coordinate must give NaN, and finite input must
 * land in [0, 1).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "math/kylcu_cases.hpp"
#include "random/kylcufhash.cuh"
#include "random/random_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using kylcu_test::bits;
using namespace kylcuda::random::fhash;

class FhashTable : public kylcu_test::DeviceTest {};

TEST_F(FhashTable, KnownValues) { random_cases::fhash_tables(kylcu_cases::expect_tables{}); }

TEST(Fhash, CoordinatesAreNotInterchangeable) {
  EXPECT_NE(bits(fhash3d_su(1.0f, 2.0f, 3.0f)), bits(fhash3d_su(3.0f, 2.0f, 1.0f)));
  EXPECT_NE(bits(fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f)), bits(fhash4d_su(4.0f, 3.0f, 2.0f, 1.0f)));
}

TEST(Fhash, InfiniteOrNanCoordinateGivesNan) {
  const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (float b : bad) {
    EXPECT_TRUE(std::isnan(fhash1d_su(b))) << b;
    // One coordinate at a time goes bad, so a hash that ignored a single position would be caught.
    for (int k = 0; k < 3; ++k) {
      float c[3] = {1.0f, 2.0f, 3.0f};
      c[k] = b;
      EXPECT_TRUE(std::isnan(fhash3d_su(c[0], c[1], c[2]))) << b << " at " << k;
    }
    for (int k = 0; k < 4; ++k) {
      float c[4] = {1.0f, 2.0f, 3.0f, 4.0f};
      c[k] = b;
      EXPECT_TRUE(std::isnan(fhash4d_su(c[0], c[1], c[2], c[3]))) << b << " at " << k;
    }
  }
}

TEST(Fhash, StaysInUnitIntervalOverAWideSweep) {
  for (float x = -3.0e6f; x < 3.0e6f; x += 997.31f) {
    for (float h : {fhash1d_su(x), fhash3d_su(x, 0.5f * x, -x), fhash4d_su(x, 1.0f, -x, 0.25f * x)}) {
      // A NaN fails both comparisons, so the range check also shows that these finite inputs do
      // not produce one.
      ASSERT_GE(h, 0.0f) << x;
      ASSERT_LT(h, 1.0f) << x;
    }
  }
  EXPECT_LT(fhash1d_su(std::numeric_limits<float>::max()), 1.0f);
  EXPECT_GE(fhash1d_su(-std::numeric_limits<float>::denorm_min()), 0.0f);
}

}  // namespace
