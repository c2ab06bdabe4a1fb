#include <gtest/gtest.h>

#include <cstdint>

#include "random/kylcusplitmix.cuh"

namespace {

using namespace kylcuda::random::xoroshiro;

TEST(SplitMix32, FromZeroGivesKnownOutputAndAdvancesByTheGoldenStep) {
  uint32_t s = 0;
  EXPECT_EQ(splitmix32_next(&s), 0x64625032u);
  EXPECT_EQ(s, 0x9E3779B9u);
  // The state is a plain counter: the next output depends on nothing else.
  uint32_t t = 0x9E3779B9u;
  EXPECT_EQ(splitmix32_next(&s), splitmix32_next(&t));
  EXPECT_EQ(s, 0x9E3779B9u * 2u);
}

TEST(SplitMix64, FromZeroGivesKnownOutput) {
  uint64_t s = 0;
  EXPECT_EQ(splitmix64_nextint(&s), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(s, 0x9E3779B97F4A7C15ull);
}

TEST(SplitMix64, NextAdvancesWithoutOutputExactlyAsNextintDoes) {
  uint64_t a = 0xFFFFFFFFFFFFFFFFull, b = a;
  splitmix64_next(&a);
  splitmix64_nextint(&b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 0x9E3779B97F4A7C14ull);  // wraps modulo 2^64
}

}  // namespace
