/*
 * Tests jumping an xs64ss_state ahead by n steps without making the n calls. The forms table lets
 * the host cases put several implementations through the same checks: against plain stepping,
 * against recorded states, and against the algebra of jumps where stepping would take too long.
 * The last case runs the public jump in a kernel and compares each thread's state with a host jump
 * of the same length.
 */
#include "random/kylcurandjump.cuh"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/kylcu_test_support.hpp"

namespace {

namespace kr = kylcuda::random;
using kr::xs64ss_state;

bool same(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

// The state comes in by value, so the caller's start stays as it was and can be reused for the
// next count.
xs64ss_state stepped(xs64ss_state s, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) kr::rand_next(&s);
  return s;
}

// Both forms of the jump, the public one and the device path run on the host.
struct jump_form {
  const char* name;
  void (*jump)(xs64ss_state*, uint64_t);
};
const jump_form forms[] = {{"rand_state_jump", &kr::rand_state_jump},
                           {"polynomial form", &kr::detail::rand_state_jump_poly},
                           {"table form", &kr::detail::rand_state_jump_tables}};

TEST(RandStateJump, EqualsThatManyStepsFromSeveralStates) {
  // Zero must leave the state alone; many of the others sit on or beside a power of two, where a
  // jump that splits its count could go wrong.
  std::vector<uint64_t> counts = {0, 1, 2, 63, 64, 65, 127, 128, 255, 256, 1000, 4095, 4096, 4097, 5000};
  std::mt19937_64 pick(1234);
  for (int i = 0; i < 20; ++i) counts.push_back(pick() % 200000);
  for (const xs64ss_state start : {xs64ss_state(0u), xs64ss_state(99u), xs64ss_state(0xFFFFFFFFu, 1u)}) {
    for (uint64_t n : counts) {
      const xs64ss_state want = stepped(start, n);
      for (const jump_form& f : forms) {
        xs64ss_state s = start;
        f.jump(&s, n);
        EXPECT_TRUE(same(s, want)) << f.name << " n=" << n << " from " << start.s[0] << "," << start.s[1];
      }
    }
  }
}

// Found by stepping xs64ss_state(0) one call at a time.
TEST(RandStateJump, KnownAnswersFromSeedZero) {
  struct known {
    uint64_t steps;
    uint32_t s0, s1;
  };
  // The last two counts have no bits in their low 32. A jump that cut the count to 32 bits would
  // return the row for 0 steps.
  const known cases[] = {{0, 0xD9C0799Cu, 0xAF362E10u},           {1, 0xE93E4E6Au, 0xCAF18EDEu},
                         {1000, 0x4EB7A016u, 0x1CA1CC09u},        {1u << 20, 0x3304ADA9u, 0x2BB3657Eu},
                         {uint64_t(1) << 32, 0x6BB6635Cu, 0xDB0AA631u}, {uint64_t(1) << 33, 0xC1A83824u, 0x522A6439u}};
  for (const known& c : cases) {
    for (const jump_form& f : forms) {
      xs64ss_state s(0u);
      f.jump(&s, c.steps);
      EXPECT_EQ(s.s[0], c.s0) << f.name << " " << c.steps;
      EXPECT_EQ(s.s[1], c.s1) << f.name << " " << c.steps;
    }
  }
}

// Jumps compose: a + b equals a then b, for counts the brute force cannot
// reach; and the period 2^64 - 1 brings a state back.
TEST(RandStateJump, JumpsComposeAndThePeriodReturns) {
  std::mt19937_64 pick(99);
  for (int i = 0; i < 50; ++i) {
    // Each is at most 2^63 - 1, so the sum is at most 2^64 - 2. A wrapped sum would drop 2^64
    // steps, one more than the period, and y would end one step behind x.
    const uint64_t a = pick() >> 1, b = pick() >> 1;  // no wrap: the period is 2^64 - 1
    for (const jump_form& f : forms) {
      xs64ss_state x(7u), y(7u);
      f.jump(&x, a);
      f.jump(&x, b);
      f.jump(&y, a + b);
      EXPECT_TRUE(same(x, y)) << f.name;
    }
  }
  for (const jump_form& f : forms) {
    xs64ss_state s(3u);
    f.jump(&s, ~uint64_t(0));
    EXPECT_TRUE(same(s, xs64ss_state(3u))) << f.name;
  }
}

TEST(RandStateJump, NullMeansTheDefaultState) {
  const xs64ss_state saved = kr::global_randstate;
  // The expected words below are the 1000-step row of the known answers. The checks are EXPECT,
  // not ASSERT, so a mismatch still reaches the line that restores the shared state.
  kr::global_randstate = xs64ss_state(0u);
  kr::rand_state_jump(nullptr, 1000);
  EXPECT_EQ(kr::global_randstate.s[0], 0x4EB7A016u);
  EXPECT_EQ(kr::global_randstate.s[1], 0x1CA1CC09u);
  kr::global_randstate = saved;
}

// In a kernel on the CPU runtime: thread t jumps its copy by t * 2^32 + t.
__global__ void jump_kf(xs64ss_state* out, xs64ss_state base) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  xs64ss_state s = base;
  // Both halves of the count vary with the thread: thread 3 jumps 3 * 2^32 + 3, thread 0 not at
  // all.
  kr::rand_state_jump(&s, (uint64_t(t) << 32) + t);
  out[t] = s;
}

class RandStateJumpKernel : public kylcu_test::DeviceTest {};

TEST_F(RandStateJumpKernel, EachThreadMatchesTheHost) {
  const int n = 4 * 64;
  xs64ss_state* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(xs64ss_state) * n), cudaSuccess);
  KYLCU_LAUNCH(jump_kf, 4, 64)(d, xs64ss_state(21u));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<xs64ss_state> got(n);
  ASSERT_EQ(cudaMemcpy(got.data(), d, sizeof(xs64ss_state) * n, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  for (int t = 0; t < n; ++t) {
    xs64ss_state want(21u);
    kr::detail::rand_state_jump_poly(&want, (uint64_t(t) << 32) + uint64_t(t));
    EXPECT_TRUE(same(got[size_t(t)], want)) << t;
  }
}

}  // namespace
