#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "random/kylcufhash.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using kylcu_test::bits;
using namespace kylcuda::random::fhash;

TEST(Fhash, KnownValues) {
  struct Case {
    const char* what;
    float got;
    uint32_t want;
  };
  const Case cases[] = {
      {"1d(0)", fhash1d_su(0.0f), 0x3F24A8C1u},
      {"1d(1)", fhash1d_su(1.0f), 0x3F553261u},
      {"1d(0.5)", fhash1d_su(0.5f), 0x3F4EA4A9u},
      {"1d(3)", fhash1d_su(3.0f), 0x3F6EA4A9u},
      {"1d(-3)", fhash1d_su(-3.0f), 0x3F6EA4A9u},
      {"1d(10003)", fhash1d_su(10003.0f), 0x3F6EA4A9u},
      {"3d(0,0,0)", fhash3d_su(0.0f, 0.0f, 0.0f), 0x3D86594Bu},
      {"3d(1,2,3)", fhash3d_su(1.0f, 2.0f, 3.0f), 0x3F0DAB9Fu},
      {"4d(0,0,0,0)", fhash4d_su(0.0f, 0.0f, 0.0f, 0.0f), 0x3F758106u},
      {"4d(1,2,3,4)", fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f), 0x3F523A2Au},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(c.got), c.want) << c.what;
}

TEST(Fhash, CoordinatesAreNotInterchangeable) {
  EXPECT_NE(bits(fhash3d_su(1.0f, 2.0f, 3.0f)), bits(fhash3d_su(3.0f, 2.0f, 1.0f)));
  EXPECT_NE(bits(fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f)), bits(fhash4d_su(4.0f, 3.0f, 2.0f, 1.0f)));
}

TEST(Fhash, InfiniteOrNanCoordinateGivesNan) {
  const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (float b : bad) {
    EXPECT_TRUE(std::isnan(fhash1d_su(b))) << b;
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
      ASSERT_GE(h, 0.0f) << x;
      ASSERT_LT(h, 1.0f) << x;
    }
  }
  EXPECT_LT(fhash1d_su(std::numeric_limits<float>::max()), 1.0f);
  EXPECT_GE(fhash1d_su(-std::numeric_limits<float>::denorm_min()), 0.0f);
}

}  // namespace
