/*
 * Checks two generators, one with an 8-byte state and one with a 16-byte state. Table cases run
 * under the device fixture, while plain host tests cover jumping, the zero state and seeding of
 * the global states. The copies of the globals taken at namespace scope are compared in the last
 * test, which also overwrites those globals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "math/kylcu_cases.hpp"
#include "random/kylcurandom1.cuh"
#include "random/kylxoroshiro.cuh"
#include "random/random_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using namespace kylcuda::random::xoroshiro;

static_assert(sizeof(xs64ss_state) == 8 && std::is_trivially_copyable_v<xs64ss_state>,
              "states travel to the device as raw bytes");
static_assert(sizeof(xs128pp_state) == 16 && std::is_trivially_copyable_v<xs128pp_state>);

// Read before main, so these show the globals' values at program start.
const xs64ss_state xs64_at_start = xs64ss_globalstate;
const xs128pp_state xs128_at_start = xs128pp_globalstate;

class XoroshiroTable : public kylcu_test::DeviceTest {};

TEST_F(XoroshiroTable, Xs64ssSeededStatesAndFirstOutputs) { random_cases::xs64ss_tables(kylcu_cases::expect_tables{}); }

TEST_F(XoroshiroTable, Xs128ppSeededStateFirstOutputAndJump) {
  random_cases::xs128pp_tables(kylcu_cases::expect_tables{});
}

TEST(Xs128pp, JumpCommutesWithStepping) {
  // Both are powers of the same linear map, so their order must not matter.
  xs128pp_state a(uint64_t{99}), b = a;
  xs128pp_next(&a);
  xs128pp_jump(&a);
  xs128pp_jump(&b);
  xs128pp_next(&b);
  EXPECT_EQ(a.s[0], b.s[0]);
  EXPECT_EQ(a.s[1], b.s[1]);
}

TEST(ZeroState, IsAFixedPointOfBothGenerators) {
  xs64ss_state a;
  xs128pp_state b;
  // Four rounds, so a state that left zero on an early call would also have later outputs to show
  // it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(xs64ss_next(&a), 0u);
    EXPECT_EQ(xs128pp_next(&b), 0u);
  }
  xs128pp_jump(&b);
  // The OR of two words is zero only when both are, so one check covers the whole state.
  EXPECT_EQ(a.s[0] | a.s[1], 0u);
  EXPECT_EQ(b.s[0] | b.s[1], 0u);
}

TEST(Globals, ZeroAtStartAndReplacedBySeedWithoutTouchingTheDrawState) {
  EXPECT_EQ(xs64_at_start.s[0] | xs64_at_start.s[1], 0u);
  EXPECT_EQ(xs128_at_start.s[0] | xs128_at_start.s[1], 0u);

  // Copied before seeding, so the last two comparisons hold whatever draws came earlier.
  const xs64ss_state draws_before = kylcuda::random::global_randstate;
  xs64ss_seed(12345u);
  EXPECT_EQ(xs64ss_globalstate.s[0], 0x248B6DF5u);
  EXPECT_EQ(xs64ss_globalstate.s[1], 0xAF4B7724u);
  xs128pp_seed(0u);
  EXPECT_EQ(xs128pp_globalstate.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(xs128pp_globalstate.s[1], 0x06C45D188009454Full);
  EXPECT_EQ(kylcuda::random::global_randstate.s[0], draws_before.s[0]);
  EXPECT_EQ(kylcuda::random::global_randstate.s[1], draws_before.s[1]);
  // Put the globals back to default-constructed states, so the seeds do not carry over into later
  // tests.
  xs64ss_globalstate = xs64ss_state();
  xs128pp_globalstate = xs128pp_state();
}

}  // namespace
