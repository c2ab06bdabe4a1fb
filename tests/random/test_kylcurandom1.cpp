#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "math/kylcu_cases.hpp"
#include "random/kylcurandom1.cuh"
#include "random/random_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using kylcu_test::bits;
using namespace kylcuda::random;

// Thread t's draws from its own state, in a fixed order, one word each; the
// same function runs on the host and in the kernel.
constexpr int draws_per_row = 8;
__host__ __device__ void draw_row(uint64_t* row, xs64ss_state s, int t) {
  row[0] = randui32(&s);
  row[1] = static_cast<uint32_t>(randint(-50, 50, &s));
  row[2] = bits(randf(&s));
  row[3] = bits(rand(&s));
  rand_state_increment(t, &s);
  rand_next(&s);
  row[4] = randui32(&s);
  xoroshiro::xs128pp_state q(static_cast<uint64_t>(t));
  xoroshiro::xs128pp_jump(&q);
  row[5] = xoroshiro::xs128pp_next(&q);
  row[6] = s.s[0];
  row[7] = s.s[1];
}

__global__ void draws_kf(uint64_t* out, const xs64ss_state* states, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t < n) draw_row(out + static_cast<size_t>(t) * draws_per_row, states[t], t);
}

// Read before main: the default state as the program starts.
const xs64ss_state randstate_at_start = global_randstate;

bool same(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

using random_cases::state_giving;

// Restores the default state, so tests that use it do not depend on order.
class DefaultState : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = global_randstate; }
  void TearDown() override { global_randstate = saved_; }
  xs64ss_state saved_;
};

TEST(ForcedOutput, StateGivingYieldsTheChosenOutput) {
  for (uint32_t u : {0u, 1u, 0x1FFFEu, 0xFFFFFF7Fu, 0xFFFFFF80u, 0xFFFFFFFFu, 0xFEBA98C6u}) {
    xs64ss_state s = state_giving(u);
    EXPECT_EQ(xoroshiro::xs64ss_next(&s), u);
  }
}

TEST_F(DefaultState, IsSeedZeroBeforeMainAndGivesTheKnownSequence) {
  EXPECT_EQ(randstate_at_start.s[0], 0xD9C0799Cu);
  EXPECT_EQ(randstate_at_start.s[1], 0xAF362E10u);
  const uint32_t expected[3] = {0xFEBA98C6u, 0x37DCE4CFu, 0x80225FD8u};
  global_randstate = randstate_at_start;
  for (uint32_t e : expected) EXPECT_EQ(randui32(nullptr), e);
  rand_seed(0u);
  for (uint32_t e : expected) EXPECT_EQ(randui32(nullptr), e);
  global_randstate = randstate_at_start;
  EXPECT_EQ(randint(0, 10, nullptr), 5);
}

TEST_F(DefaultState, SeedReplacesBothWords) {
  global_randstate = xs64ss_state(1u, 2u);
  rand_seed(12345u);
  EXPECT_TRUE(same(global_randstate, xs64ss_state(0x248B6DF5u, 0xAF4B7724u)));
}

// Every operation with a null state must act on global_randstate exactly as
// it acts on an explicit state.
TEST_F(DefaultState, NullStateUsesAndAdvancesTheDefault) {
  struct Op {
    const char* name;
    std::function<uint64_t(xs64ss_state*)> run;
  };
  const Op ops[] = {
      {"rand_next", [](xs64ss_state* s) { rand_next(s); return uint64_t{0}; }},
      {"rand_state_increment", [](xs64ss_state* s) { rand_state_increment(5, s); return uint64_t{0}; }},
      {"randui32", [](xs64ss_state* s) { return uint64_t{randui32(s)}; }},
      {"randint", [](xs64ss_state* s) { return static_cast<uint64_t>(randint(-7, 1000, s)); }},
      {"randf", [](xs64ss_state* s) { return uint64_t{bits(randf(s))}; }},
      {"rand", [](xs64ss_state* s) { return bits(rand(s)); }},
      {"randnf", [](xs64ss_state* s) { return uint64_t{bits(randnf(s))}; }},
      {"randn", [](xs64ss_state* s) { return bits(randn(s)); }},
  };
  for (const Op& op : ops) {
    const xs64ss_state start(777u);
    xs64ss_state mine = start;
    global_randstate = start;
    const uint64_t want = op.run(&mine);
    EXPECT_EQ(op.run(nullptr), want) << op.name;
    EXPECT_TRUE(same(global_randstate, mine)) << op.name;
    EXPECT_FALSE(same(global_randstate, start)) << op.name;
  }
}

class RandomTable : public kylcu_test::DeviceTest {};

TEST_F(RandomTable, StateIncrementKnownStatesFromSeedZero) {
  random_cases::increment_tables(kylcu_cases::expect_tables{});
}

TEST(StateIncrement, ZeroIsOneStep) {
  xs64ss_state a(0u), b(0u);
  rand_state_increment(0, &a);
  rand_next(&b);
  EXPECT_TRUE(same(a, b));
}

TEST(StateIncrement, NegativeIncrementWrapsTheFirstWord) {
  xs64ss_state a(5u, 9u), b(4u, 9u);
  rand_state_increment(-1, &a);
  rand_next(&b);
  EXPECT_TRUE(same(a, b));
}

// The ends of randf, rand and randint, and the normals' infinite and zero
// ends.
TEST_F(RandomTable, DrawBoundaries) { random_cases::draw_tables(kylcu_cases::expect_tables{}); }

TEST(Integer, OneWideAndEmptyRangesStillTakeOneStep) {
  for (int a : {-3, 0, 41}) {
    for (int b : {a, a + 1}) {
      xs64ss_state s(99u), t(99u);
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(randint(a, b, &s), a);
        rand_next(&t);
        ASSERT_TRUE(same(s, t)) << a << " " << b;
      }
    }
  }
}

TEST(Normal, TakeTwoOutputsFirstAsRadius) {
  // Same first output, different second: the magnitude bound sqrt(-2 ln u1)
  // comes from the first draw.
  xs64ss_state s(3u), t(3u);
  const float v = randnf(&s);
  const float u1 = randf(&t), u2 = randf(&t);
  EXPECT_TRUE(same(s, t));
  EXPECT_LE(std::fabs(v), std::sqrt(-2.0f * std::log(u1)) * (1.0f + 1e-6f));
  EXPECT_NEAR(v, std::cos(u2 * 6.2831855f) * std::sqrt(-2.0f * std::log(u1)), 1e-5f);
}

// 100,000 draws: the sample mean has standard error 0.0032 and the sample
// standard deviation about 0.0022; the tolerances are beyond six of those.
TEST(Normal, MeanZeroAndUnitDeviation) {
  constexpr int n = 100000;
  xs64ss_state sf(2024u), sd(2025u);
  double sumf = 0, sumf2 = 0, sumd = 0, sumd2 = 0;
  for (int i = 0; i < n; ++i) {
    const double f = randnf(&sf);
    const double d = randn(&sd);
    sumf += f;
    sumf2 += f * f;
    sumd += d;
    sumd2 += d * d;
  }
  const double meanf = sumf / n, meand = sumd / n;
  EXPECT_NEAR(meanf, 0.0, 0.02);
  EXPECT_NEAR(meand, 0.0, 0.02);
  EXPECT_NEAR(std::sqrt(sumf2 / n - meanf * meanf), 1.0, 0.015);
  EXPECT_NEAR(std::sqrt(sumd2 / n - meand * meand), 1.0, 0.015);
}

// The integer and uniform draws must be bit-identical in a kernel and on the
// host; threads run in reverse order to show no draw leans on a shared state.
using HostAndDevice = kylcu_test::DeviceTest;
TEST_F(HostAndDevice, SameDrawsFromTheSameStates) {
  constexpr int n = 200;
  std::vector<xs64ss_state> states(n);
  for (int t = 0; t < n; ++t) states[t] = xs64ss_state(static_cast<uint32_t>(t));
  std::vector<uint64_t> want(n * draws_per_row), got(n * draws_per_row, 0);
  for (int t = 0; t < n; ++t) draw_row(&want[t * draws_per_row], states[t], t);
  EXPECT_EQ(want[0], 0xFEBA98C6u);  // seed 0, first output

  xs64ss_state* d_states = nullptr;
  uint64_t* d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_states, n * sizeof(xs64ss_state)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, got.size() * sizeof(uint64_t)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d_states, states.data(), n * sizeof(xs64ss_state), cudaMemcpyHostToDevice), cudaSuccess);
  kylcu_cpurt::hooks::set_reverse_thread_order(true);
  KYLCU_LAUNCH(draws_kf, 2, 128)(d_out, d_states, n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(got.data(), d_out, got.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaFree(d_out), cudaSuccess);
  EXPECT_EQ(cudaFree(d_states), cudaSuccess);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "thread " << i / draws_per_row << " item " << i % draws_per_row;
  }
}

// Seeds from entropy: 64 calls give 64 different seeds, and every bit
// position is seen both set and clear (a stuck or narrow source fails).
TEST(EntropySeed, FreshOnEveryCallWithEveryBitInPlay) {
  std::set<uint64_t> seen;
  uint64_t any = 0, all = ~uint64_t(0);
  for (int i = 0; i < 64; ++i) {
    const uint64_t s = rand_entropy_seed();
    seen.insert(s);
    any |= s;
    all &= s;
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(any, ~uint64_t(0));
  EXPECT_EQ(all, 0u);
}

// A device without entropy may repeat one sequence in every run (some C++
// libraries fall back to a fixed generator): the same device bits must still
// give a new, well-mixed seed on every call. Bits from real entropy pass
// unchanged, so that the seed is the device's own.
TEST(EntropySeed, ADeviceWithoutEntropyStillGivesNewSeeds) {
  for (uint64_t device_bits : {uint64_t(0), uint64_t(0x0123456789ABCDEFull)}) {
    std::set<uint64_t> seen;
    uint64_t any = 0, all = ~uint64_t(0);
    for (int i = 0; i < 1000; ++i) {
      const uint64_t s = detail::rand_entropy_mix(device_bits, false);
      seen.insert(s);
      any |= s;
      all &= s;
    }
    EXPECT_EQ(seen.size(), 1000u) << device_bits;
    EXPECT_EQ(seen.count(device_bits), 0u) << device_bits;
    EXPECT_EQ(any, ~uint64_t(0)) << device_bits;
    EXPECT_EQ(all, 0u) << device_bits;
    EXPECT_EQ(detail::rand_entropy_mix(device_bits, true), device_bits);
  }
}

}  // namespace
