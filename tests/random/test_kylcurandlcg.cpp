/*
 * Tests the dpr32 generator one step at a time and through the buffer fills built on it. A fill
 * derives one seed per thread by a chain, the kernel lets thread t write elements t, t + stride
 * and so on, and the caller gets the last seed of the chain back. dpr32_reference and seed_chain
 * recompute this on the host, so the expected buffers do not depend on the fill code. Further
 * cases cover refused arguments, injected runtime failures and an index close to INT_MAX.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "math/kylcu_cases.hpp"
#include "random/kylcurandlcg.cuh"
#include "random/random_cases.cuh"
#include "tests/support/kylcu_test_support.hpp"

namespace lcg = kylcuda::random::lcg;
namespace hooks = kylcu_cpurt::hooks;

namespace {

// The step in exact arithmetic: with modulus 2^29 dividing 2^32, the
// wrapping 32-bit product gives the same residue.
int dpr32_reference(int s) {
  // The 64-bit product cannot overflow, but % keeps the sign of a negative one. For s = -1 it
  // leaves -25136, and adding the modulus gives 536845776.
  int64_t r = (int64_t(s) * 25137 + 1) % 536870912;
  return int(r < 0 ? r + 536870912 : r);
}

class LcgTable : public kylcu_test::DeviceTest {};

// Steps, uniform ends and null seeds of both generators.
TEST_F(LcgTable, KnownSeedsAndDraws) { random_cases::lcg_tables(kylcu_cases::expect_tables{}); }

// Seeds whose product wraps in 32 bits, and negative seeds.
TEST(Dpr32, NextSeedMatchesExactArithmetic) {
  // The last two sit at the modulus: 536870912 is congruent to 0 and steps to 1, and -536870913 is
  // congruent to -1 and must give the same seed as -1.
  for (int s0 : {INT_MAX, INT_MIN, -1, -25137, 123456789, 536870912, -536870913}) {
    int s = s0;
    lcg::dpr32_nextseed(&s);
    EXPECT_EQ(s, dpr32_reference(s0)) << s0;
    EXPECT_GE(s, 0);
    EXPECT_LT(s, 536870912);
  }
}

TEST(Dpr32, NormalIsBoxMullerOfTwoSteps) {
  for (int s0 : {1, 15, 987654321}) {
    int s = s0, t = s0;
    // Two statements fix the order of the draws: the first goes under the logarithm, the second
    // becomes the angle. Swapping them would give another value.
    const float u1 = lcg::dpr32_randf(&t);
    const float u2 = lcg::dpr32_randf(&t);
    const float expect = std::cos(u2 * 6.2831855f) * std::sqrt(-2.0f * std::log(u1));
    EXPECT_NEAR(lcg::dpr32_randnf(&s), expect, 1e-5f) << s0;
    EXPECT_EQ(s, t) << "a normal draw consumes exactly two steps";
  }
}

// The chain of per-thread seeds as the fills derive it.
std::vector<int> seed_chain(int f, int count) {
  std::vector<int> out;
  for (int j = 0; j < count; ++j) {
    // Each link steps the previous seed plus j + 1, added unsigned so that a start near INT_MAX
    // wraps without signed overflow. From 15 the first is 16 * 25137 + 1 = 402193, and the second
    // steps 402195 to 446299300.
    f = dpr32_reference(int(uint32_t(f) + uint32_t(j) + 1u));
    out.push_back(f);
  }
  return out;
}

class Dpr32Fill : public kylcu_test::DeviceTest {
 protected:
  void SetUp() override {
    // The base setup comes before the allocation and the base teardown after the release. Later
    // checks count on blocks0_ not including this buffer.
    DeviceTest::SetUp();
    ASSERT_EQ(cudaMalloc(&dbuf_, cap_ * sizeof(float)), cudaSuccess);
    clear();
  }
  void clear() {
    // Cells that still hold -7 show where a fill did not write.
    const std::vector<float> sentinel(cap_, -7.0f);
    ASSERT_EQ(cudaMemcpy(dbuf_, sentinel.data(), cap_ * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  }
  void TearDown() override {
    cudaFree(dbuf_);
    DeviceTest::TearDown();
  }
  std::vector<float> pull() {
    std::vector<float> h(cap_);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(cudaMemcpy(h.data(), dbuf_, cap_ * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
  static constexpr int cap_ = 200;
  float* dbuf_ = nullptr;
};

TEST_F(Dpr32Fill, SeedChainFromFifteen) {
  const int first[] = {402193, 446299300, 171002360, 297902397, 97198499};
  // The number of threads grows while N stays 1. Threads without an element still extend the
  // chain, so the returned seed changes with count, but element 0 keeps coming from the first
  // link.
  for (int count = 1; count <= 5; ++count) {
    int seed = 15;
    kylcuda::dbuff_rand_dpr32(dbuf_, 1, &seed, 1, count);
    EXPECT_EQ(seed, first[count - 1]) << "the caller keeps the last thread's seed";
    const float got = pull()[0];
    int s0 = first[0];
    EXPECT_EQ(got, lcg::dpr32_randf(&s0));
  }
}

TEST_F(Dpr32Fill, BufferFollowsTheThreadMapping) {
  const struct {
    int N, nblocks, nthreads;
    bool normal, reverse;
  } cases[] = {
      {100, 3, 7, false, false},  // several draws per thread
      {100, 3, 7, true, false},
      {100, 3, 7, false, true},  // the result must not depend on thread order
      {100, 3, 7, true, true},
      {10, 4, 8, false, false},  // more threads than elements
      {200, 1, 1, true, false},
  };
  for (const auto& c : cases) {
    clear();
    hooks::set_reverse_thread_order(c.reverse);
    int seed = 424242;
    const int stride = c.nblocks * c.nthreads;
    // Taken before the fill, which overwrites seed with the last link.
    const std::vector<int> chain = seed_chain(seed, stride);
    (c.normal ? kylcuda::dbuff_rand_dpr32n : kylcuda::dbuff_rand_dpr32)(dbuf_, c.N, &seed, c.nblocks, c.nthreads);
    EXPECT_EQ(seed, chain.back());
    std::vector<float> expect(cap_, -7.0f);
    for (int t = 0; t < stride; ++t) {
      int s = chain[t];
      // One seed carries through all of a thread's elements. With 3 x 7 threads and N = 100,
      // thread 5 fills 5, 26, 47, 68 and 89 in that order.
      for (int i = t; i < c.N; i += stride) expect[i] = c.normal ? lcg::dpr32_randnf(&s) : lcg::dpr32_randf(&s);
    }
    const std::vector<float> got = pull();
    for (int i = 0; i < cap_; ++i) {
      ASSERT_EQ(kylcu_test::bits(got[i]), kylcu_test::bits(expect[i]))
          << "element " << i << " N " << c.N << " " << c.nblocks << "x" << c.nthreads;
    }
  }
}

TEST_F(Dpr32Fill, NullSeedStartsFromOne) {
  kylcuda::dbuff_rand_dpr32(dbuf_, 4, nullptr, 2, 2);
  const std::vector<int> chain = seed_chain(1, 4);
  const std::vector<float> got = pull();
  for (int t = 0; t < 4; ++t) {
    int s = chain[t];
    EXPECT_EQ(got[t], lcg::dpr32_randf(&s));
  }
}

TEST_F(Dpr32Fill, NothingHappensOutsideTheContract) {
  // In the case -2 x -3 the product is a plausible 6, so the factors must be checked one by one;
  // 65536 x 65536 is 2^32 threads, which no int holds.
  const struct {
    bool null_buffer;
    int N, nblocks, nthreads;
  } cases[] = {{true, 10, 2, 2},  {false, 0, 2, 2},  {false, -5, 2, 2},     {false, 10, 0, 4},
               {false, 10, 4, 0}, {false, 10, -2, -3}, {false, 10, 65536, 65536}};
  for (const auto& c : cases) {
    for (auto fill : {kylcuda::dbuff_rand_dpr32, kylcuda::dbuff_rand_dpr32n}) {
      int seed = 99;
      const long long launches = hooks::launch_count();
      const long long memcalls = hooks::memory_calls_on(0);
      const std::string out =
          kylcu_test::capture_stdout([&] { fill(c.null_buffer ? nullptr : dbuf_, c.N, &seed, c.nblocks, c.nthreads); });
      EXPECT_EQ(seed, 99);
      EXPECT_EQ(hooks::launch_count(), launches);
      EXPECT_EQ(hooks::memory_calls_on(0), memcalls) << "no allocation, no copy";
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_EQ(pull(), std::vector<float>(cap_, -7.0f));
}

TEST_F(Dpr32Fill, FailuresAreReportedAndReleased) {
  enum { alloc, copy, launch, config };
  const struct {
    int what;
    bool normal;
    const char* line;
    // Whether the caller's seed has advanced when the error comes. A failed allocation or copy
    // leaves it at 15; a failed launch comes after the chain has been stored.
    bool seed_moves;
  } cases[] = {
      {alloc, false, "kylcu::dbuff_rand_dpr32 error: out of memory\n", false},
      {copy, true, "kylcu::dbuff_rand_dpr32n error: an illegal memory access was encountered\n", false},
      {launch, false, "kylcu::dbuff_rand_dpr32 error: unspecified launch failure\n", true},
      {config, true, "kylcu::dbuff_rand_dpr32n error: invalid configuration argument\n", true},
  };
  for (const auto& c : cases) {
    if (c.what == alloc) hooks::fail_nth_alloc(1);
    if (c.what == copy) hooks::fail_nth_copy(1);
    if (c.what == launch) hooks::fail_nth_launch(1);
    // The config case needs no hook: 2048 threads in a block are over CUDA's limit of 1024, so the
    // launch itself is rejected.
    const int nthreads = c.what == config ? 2048 : 4;
    int seed = 15;
    const std::string out = kylcu_test::capture_stdout(
        [&] { (c.normal ? kylcuda::dbuff_rand_dpr32n : kylcuda::dbuff_rand_dpr32)(dbuf_, 8, &seed, 1, nthreads); });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(seed, c.seed_moves ? seed_chain(15, nthreads).back() : 15);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the routine consumed the error it reported";
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1) << "only the test's buffer is live";
  }
  EXPECT_EQ(pull(), std::vector<float>(cap_, -7.0f));
}

// A host pointer or a stretch running past the block is refused with the
// usual line and the runtime's invalid-value text; no seed is drawn.
TEST_F(Dpr32Fill, ABufferOutsideOneDeviceBlockIsRefused) {
  const std::string text = cudaGetErrorString(cudaErrorInvalidValue);
  std::vector<float> host(cap_, -7.0f);
  const struct {
    const char* name;
    float* p;
    // The second case starts inside the block, but its 200 elements end one past it; the third
    // starts at the front and is one element too long.
    int N;
  } cases[] = {{"host vector", host.data(), 10}, {"past the block", dbuf_ + 1, cap_}, {"whole block plus one", dbuf_, cap_ + 1}};
  for (const auto& c : cases) {
    for (bool normal : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (normal ? ", dpr32n" : ", dpr32"));
      int seed = 15;
      const long long launches = hooks::launch_count();
      const std::string out = kylcu_test::capture_stdout(
          [&] { (normal ? kylcuda::dbuff_rand_dpr32n : kylcuda::dbuff_rand_dpr32)(c.p, c.N, &seed, 2, 4); });
      EXPECT_EQ(out, std::string(normal ? "kylcu::dbuff_rand_dpr32n" : "kylcu::dbuff_rand_dpr32") + " error: " + text + "\n");
      EXPECT_EQ(seed, 15);
      EXPECT_EQ(hooks::launch_count(), launches);
      EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
    }
  }
  EXPECT_EQ(host, std::vector<float>(cap_, -7.0f));
  EXPECT_EQ(pull(), std::vector<float>(cap_, -7.0f));
}

TEST_F(Dpr32Fill, Dpr64FillIsANoOp) {
  int64_t seed = 3;
  const long long launches = hooks::launch_count();
  kylcuda::dbuff_rand_dpr64(dbuf_, 10, &seed, 2, 2);
  EXPECT_EQ(seed, 3);
  EXPECT_EQ(hooks::launch_count(), launches);
  EXPECT_EQ(pull(), std::vector<float>(cap_, -7.0f));
}

// The last thread of the widest grid whose thread count fits an int, on a
// buffer of INT_MAX - 2 elements: the thread owns one element, and its next
// index i + stride lies beyond INT_MAX, so the loop must count in more than
// 32 bits to stop. One cell stands in for the buffer and one for the seeds.
TEST(Dpr32Kernels, LastIndexNearIntMaxStopsInRange) {
  constexpr unsigned nblocks = 2097151, nthreads = 1024;
  // A further block would make 2^31 threads, too many for an int. Here the next index after last
  // is 2147482623 + 2147482624 = 4294965247.
  const int64_t last = int64_t(nblocks) * nthreads - 1;  // 2147482623
  const int N = INT_MAX - 2;
  for (bool normal : {false, true}) {
    // The kernel should touch the middle cell; the ones on either side catch a write that lands
    // next to it.
    float out[3] = {-7.0f, -7.0f, -7.0f};
    int seeds[3] = {0, 15, 0};
    {
      // Poses as the last thread of the last block. The kernel's element number last maps to the
      // middle cells, so no buffer of that size is needed.
      kylcu_test::one_kernel_thread thread(nblocks, nthreads, nblocks - 1, nthreads - 1);
      (normal ? kylcuda::dbuff_rand_dpr32n_kf : kylcuda::dbuff_rand_dpr32_kf)(kylcu_test::as_element(&out[1], last), N,
                                                                              kylcu_test::as_element(&seeds[1], last));
    }
    int s = 15;
    EXPECT_EQ(kylcu_test::bits(out[1]), kylcu_test::bits(normal ? lcg::dpr32_randnf(&s) : lcg::dpr32_randf(&s)));
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(out[2], -7.0f);
    EXPECT_EQ(seeds[1], 15) << "the kernel does not write its seeds back";
  }
}

}  // namespace
