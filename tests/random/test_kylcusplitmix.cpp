#include <gtest/gtest.h>

#include <cstdint>

#include "math/kylcu_cases.hpp"
#include "random/kylcusplitmix.cuh"
#include "random/random_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using namespace kylcuda::random::xoroshiro;

class SplitMixTable : public kylcu_test::DeviceTest {};

TEST_F(SplitMixTable, KnownOutputsAndStates) { random_cases::splitmix_tables(kylcu_cases::expect_tables{}); }

TEST(SplitMix32, NextOutputDependsOnTheCounterAlone) {
  uint32_t s = 0;
  splitmix32_next(&s);
  // The state is a plain counter: the next output depends on nothing else.
  uint32_t t = 0x9E3779B9u;
  EXPECT_EQ(splitmix32_next(&s), splitmix32_next(&t));
  EXPECT_EQ(s, 0x9E3779B9u * 2u);
}

}  // namespace
