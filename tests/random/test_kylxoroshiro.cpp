#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "random/kylcurandom1.cuh"
#include "random/kylxoroshiro.cuh"

namespace {

using namespace kylcuda::random::xoroshiro;

static_assert(sizeof(xs64ss_state) == 8 && std::is_trivially_copyable_v<xs64ss_state>,
              "states travel to the device as raw bytes");
static_assert(sizeof(xs128pp_state) == 16 && std::is_trivially_copyable_v<xs128pp_state>);

// Read before main, so these show the globals' values at program start.
const xs64ss_state xs64_at_start = xs64ss_globalstate;
const xs128pp_state xs128_at_start = xs128pp_globalstate;

TEST(Xs64ss, SeededStates) {
  struct Case {
    uint32_t seed, s0, s1;
  };
  for (const Case& c : {Case{0u, 0xD9C0799Cu, 0xAF362E10u}, Case{12345u, 0x248B6DF5u, 0xAF4B7724u}}) {
    const xs64ss_state s(c.seed);
    EXPECT_EQ(s.s[0], c.s0) << c.seed;
    EXPECT_EQ(s.s[1], c.s1) << c.seed;
  }
  const xs64ss_state z;
  EXPECT_EQ(z.s[0], 0u);
  EXPECT_EQ(z.s[1], 0u);
  const xs64ss_state w(7u, 9u);
  EXPECT_EQ(w.s[0], 7u);
  EXPECT_EQ(w.s[1], 9u);
}

TEST(Xs64ss, FirstOutputsAndStateFromSeedZero) {
  xs64ss_state s(0u);
  EXPECT_EQ(xs64ss_next(&s), 0xFEBA98C6u);
  EXPECT_EQ(s.s[0], 0xE93E4E6Au);
  EXPECT_EQ(s.s[1], 0xCAF18EDEu);
  EXPECT_EQ(xs64ss_next(&s), 0x37DCE4CFu);
  EXPECT_EQ(xs64ss_next(&s), 0x80225FD8u);
}

TEST(Xs128pp, SeededStateFirstOutputAndJump) {
  xs128pp_state s(uint64_t{0});
  EXPECT_EQ(s.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(s.s[1], 0x06C45D188009454Full);
  xs128pp_state j = s;
  EXPECT_EQ(xs128pp_next(&s), 0x753CFB8321C2AB43ull);
  EXPECT_EQ(s.s[0], 0xC16F5BA7F5655825ull);
  EXPECT_EQ(s.s[1], 0x3604176D17986E44ull);
  xs128pp_jump(&j);
  EXPECT_EQ(j.s[0], 0x5BBBA9B06BE9ADD1ull);
  EXPECT_EQ(j.s[1], 0xE3993CDC54F84288ull);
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
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(xs64ss_next(&a), 0u);
    EXPECT_EQ(xs128pp_next(&b), 0u);
  }
  xs128pp_jump(&b);
  EXPECT_EQ(a.s[0] | a.s[1], 0u);
  EXPECT_EQ(b.s[0] | b.s[1], 0u);
}

TEST(Globals, ZeroAtStartAndReplacedBySeedWithoutTouchingTheDrawState) {
  EXPECT_EQ(xs64_at_start.s[0] | xs64_at_start.s[1], 0u);
  EXPECT_EQ(xs128_at_start.s[0] | xs128_at_start.s[1], 0u);

  const xs64ss_state draws_before = kylcuda::random::global_randstate;
  xs64ss_seed(12345u);
  EXPECT_EQ(xs64ss_globalstate.s[0], 0x248B6DF5u);
  EXPECT_EQ(xs64ss_globalstate.s[1], 0xAF4B7724u);
  xs128pp_seed(0u);
  EXPECT_EQ(xs128pp_globalstate.s[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(xs128pp_globalstate.s[1], 0x06C45D188009454Full);
  EXPECT_EQ(kylcuda::random::global_randstate.s[0], draws_before.s[0]);
  EXPECT_EQ(kylcuda::random::global_randstate.s[1], draws_before.s[1]);
  xs64ss_globalstate = xs64ss_state();
  xs128pp_globalstate = xs128pp_state();
}

}  // namespace
