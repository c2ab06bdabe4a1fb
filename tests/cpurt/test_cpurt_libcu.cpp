// libcu++ in kernels on the CPU runtime: asynchronous barriers, pipelines,
// memcpy_async, the cuda_pipeline.h and cuda_awbarrier.h primitives and
// atomics, in every thread order a correct kernel must not notice, and
// waits that can never end failing the launch instead of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cpurt/libcu_kernels.cuh"
#include "cpurt/thread_orders.hpp"
#include "support/kylcu_test_support.hpp"

using kylcu_test::device_vector;
using kylcu_test::Order;
using kylcu_test::orders;
using kylcu_test::set_order;

namespace {

// Fixture for these tests. In the kernel tests the path is the same: set the thread order, make
// new device vectors, launch, synchronise, then pull. A launch returns before its kernel has
// finished, so the synchronisation both waits for the output and brings back an error raised by a
// waiting or misused primitive.
class CpuRuntimeLibcu : public kylcu_test::DeviceTest {};

// Gives (i mod 9973) * scale - 5000, so neighbouring elements differ and a wrong index shows. With
// scale 3 the first values are -5000, -4997, -4994; the sequence starts again at i = 9973.
std::vector<int> iota_values(size_t n, int scale) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int(i % 9973) * scale - 5000;
  return v;
}

// CUDA's barriers and pipeline state are left for init and make_pipeline
// to set up when declared __shared__.
static_assert(std::is_trivially_default_constructible_v<cuda::barrier<cuda::thread_scope_block>>);
static_assert(std::is_trivially_default_constructible_v<cuda::pipeline_shared_state<cuda::thread_scope_block, 3>>);
// A trivial constructor writes nothing, so a shared atomic holds no defined value until the kernel
// stores one.
static_assert(std::is_trivially_default_constructible_v<cuda::atomic<int, cuda::thread_scope_block>>);

// Scopes are template arguments and are compared as plain integers here, from the widest (0) to
// the narrowest (3). The names under cuda::std must agree with those under cuda.
TEST_F(CpuRuntimeLibcu, ThreadScopesAreNumberedAsLibcuNumbersThem) {
  EXPECT_EQ(int(cuda::thread_scope_system), 0);
  EXPECT_EQ(int(cuda::thread_scope_device), 1);
  EXPECT_EQ(int(cuda::thread_scope_block), 2);
  EXPECT_EQ(int(cuda::thread_scope_thread), 3);
  EXPECT_EQ(int(cuda::std::thread_scope_block), int(cuda::thread_scope_block));
}

// --- barriers ---------------------------------------------------------------------

TEST_F(CpuRuntimeLibcu, BarrierPhasesOrderEachRound) {
  // split is handed to the kernel but takes no part in the expected sum, so either setting must
  // give the same result.
  struct Case {
    unsigned threads;
    int phases;
    bool split;
  };
  // With one thread the neighbour (t + 1) % 1 is the thread itself, the smallest case in which a
  // barrier must still complete.
  const Case cases[] = {{1, 3, false}, {32, 5, true}, {100, 4, false}, {256, 6, true}, {1024, 2, true}};
  const unsigned blocks = 3;
  for (const Case& c : cases) {
    for (const Order& o : orders) {
      set_order(o);
      // The expected sums are zero or more, so a slot still at -1 was not written.
      device_vector<int> out(blocks * c.threads, -1);
      KYLCU_LAUNCH(libcu::barrier_phases_kf, blocks, c.threads)(out.p, c.phases, c.split);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.threads << " threads, " << o.name;
      const std::vector<int> got = out.pull();
      for (unsigned i = 0; i < got.size(); ++i) {
        const int t = int(i % c.threads);
        int want = 0;
        // Phase p adds p * 7 plus the number of the next thread. For 32 threads and 5 phases the
        // first part gives 70; thread 0 then adds 1 five times for 75, and thread 31 wraps round
        // to neighbour 0 and stays at 70.
        for (int p = 0; p < c.phases; ++p) want += p * 7 + (t + 1) % int(c.threads);
        ASSERT_EQ(got[i], want) << "thread " << t << ", " << c.threads << " threads, split " << c.split << ", "
                                << o.name;
      }
    }
  }
}

TEST_F(CpuRuntimeLibcu, ArriveAndDropShrinksLaterPhasesAndTheCompletionRunsOncePerPhase) {
  struct Case {
    unsigned threads;
    int dropped, phases;
  };
  // dropped stays below threads in these rows, so the later phases still have someone to wait for:
  // 64 threads with 63 dropped leave one.
  const Case cases[] = {{8, 0, 3}, {64, 1, 4}, {64, 63, 5}, {200, 77, 3}, {1024, 512, 2}};
  const unsigned blocks = 4;
  for (const Case& c : cases) {
    for (const Order& o : orders) {
      set_order(o);
      // One slot for each phase of each block, at block * phases + phase. The -1 equals no
      // expected count, so a phase that logged nothing fails.
      device_vector<int> log(size_t(blocks) * size_t(c.phases), -1);
      KYLCU_LAUNCH(libcu::barrier_drop_kf, blocks, c.threads)(log.p, c.phases, c.dropped);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.threads << " threads, " << c.dropped << " dropped";
      const std::vector<int> got = log.pull();
      for (size_t i = 0; i < got.size(); ++i) {
        // All arrive in the first phase; those that dropped are not awaited after.
        const int p = int(i % size_t(c.phases));
        // For 200 threads with 77 dropped the log of a block reads 200, 123, 123.
        EXPECT_EQ(got[i], p == 0 ? int(c.threads) : int(c.threads) - c.dropped)
            << "phase " << p << " of block " << i / size_t(c.phases) << ", " << c.threads << " threads, "
            << c.dropped << " dropped, " << o.name;
      }
    }
  }
}

TEST_F(CpuRuntimeLibcu, MemcpyAsyncIsSeenByTheWholeBlockAfterTheBarrier) {
  const unsigned blocks = 5;
  struct Case {
    const char* what;
    unsigned threads;
    int kind;  // 0 cuda::memcpy_async by the block, 1 by each thread, 2 cooperative_groups::memcpy_async
  };
  const Case cases[] = {{"block copy", 256, 0}, {"thread copies", 96, 1}, {"cg copy", 128, 2}, {"block of 4", 4, 0}};
  for (const Case& c : cases) {
    // At most 5 * 256 = 1280 elements, below the 9973 at which the values repeat, so each input is
    // distinct and a wrong source element is caught.
    const std::vector<int> in = iota_values(blocks * c.threads, 3);
    for (const Order& o : orders) {
      set_order(o);
      device_vector<int> din(in), out(in.size(), 0);
      // The cooperative-groups copy has a kernel of its own; the other two kinds share one and
      // differ in its last argument.
      if (c.kind == 2)
        KYLCU_LAUNCH(libcu::cg_copy_kf, blocks, c.threads)(din.p, out.p);
      else
        KYLCU_LAUNCH(libcu::barrier_copy_kf, blocks, c.threads)(din.p, out.p, c.kind == 0);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what << ", " << o.name;
      const std::vector<int> got = out.pull();
      for (size_t i = 0; i < got.size(); ++i) {
        const size_t b = i / c.threads, t = i % c.threads;
        // The block's elements come back reversed. With 4 threads, element 5 is thread 1 of block
        // 1 and must equal in[4 + 2] = in[6]. The thread counts are even, so no thread reads the
        // element at its own index, and the value has to be visible across threads.
        ASSERT_EQ(got[i], in[b * c.threads + (c.threads - 1 - t)]) << c.what << ", element " << i << ", " << o.name;
      }
    }
  }
}

// cuda::std::barrier serves host threads too: four of them meet for ten
// phases, the completion counting them.
TEST_F(CpuRuntimeLibcu, StdBarrierSynchronisesHostThreads) {
  // Holds a pointer, so the copy kept in the barrier still counts into the test's own variable.
  // The plain increment needs no atomic: the completion runs while the four threads are held in
  // the phase. It is noexcept because a barrier's completion must not throw.
  struct counter {
    int* phases;
    void operator()() noexcept { ++*phases; }
  };
  int phases = 0;
  // The count must match the number of threads started below; with fewer arrivals no phase would
  // complete.
  cuda::std::barrier<counter> bar(4, counter{&phases});
  std::vector<int> seen(4, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int p = 0; p < 10; ++p) bar.arrive_and_wait();
      // The tenth wait returns after the tenth completion, and no later phase follows, so this
      // unlocked read sees the final count.
      seen[size_t(i)] = phases;
    });
  // Joining first makes the threads' writes to seen visible here and keeps the barrier alive while
  // they use it.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(phases, 10);
  for (int s : seen) EXPECT_EQ(s, 10);
}

// --- pipelines ----------------------------------------------------------------------

std::vector<int> weighted_sums(const std::vector<int>& in, unsigned blocks, unsigned threads, int tiles,
                               bool permuted, unsigned first_consumer = 0) {
  // Threads below first_consumer keep this zero.
  std::vector<int> want(size_t(blocks) * threads, 0);
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = first_consumer; t < threads; ++t)
      for (int k = 0; k < tiles; ++k) {
        // Permuted reads take element (7t + k) mod threads, so a thread mostly reads what others
        // would have copied. With 64 threads, thread 10 reads element 6 of tile 0 and element 7 of
        // tile 1.
        const unsigned e = permuted ? (7 * t + unsigned(k)) % threads : t;
        // The input is laid out by block, then tile, then thread: with 5 tiles and 64 threads,
        // tile 2 of block 1 starts at (5 + 2) * 64 = 448. The weight k + 1 makes tile order count,
        // so two swapped tiles change the sum.
        want[b * threads + t] += in[(size_t(b) * size_t(tiles) + size_t(k)) * threads + e] * (k + 1);
      }
  return want;
}

TEST_F(CpuRuntimeLibcu, PipelinesOfOneToFourStagesStageEveryTile) {
  struct Case {
    int stages;
    unsigned threads;
    int tiles;
    bool group;
  };
  // Covers both more tiles than stages and fewer (4 stages with 3 tiles, 3 with 1), so the ring of
  // stages is tried both wrapping round and only partly used.
  const Case cases[] = {{1, 64, 5, true},   {2, 128, 9, true},  {2, 32, 7, false}, {3, 256, 10, false},
                        {4, 96, 11, true},  {4, 256, 3, false}, {3, 8, 1, true}};
  const unsigned blocks = 3;
  for (const Case& c : cases) {
    const std::vector<int> in = iota_values(size_t(blocks) * size_t(c.tiles) * c.threads, 1);
    // Worked out once for all orders, since the sums may not depend on the order.
    const std::vector<int> want = weighted_sums(in, blocks, c.threads, c.tiles, true);
    for (const Order& o : orders) {
      set_order(o);
      device_vector<int> din(in), out(want.size(), 0);
      // The stage count is a template argument, so a run-time value has to select among
      // instantiations; default stands for 4.
      switch (c.stages) {
        case 1: KYLCU_LAUNCH(libcu::pipeline_sum_kf<1>, blocks, c.threads)(din.p, c.tiles, c.group, out.p); break;
        case 2: KYLCU_LAUNCH(libcu::pipeline_sum_kf<2>, blocks, c.threads)(din.p, c.tiles, c.group, out.p); break;
        case 3: KYLCU_LAUNCH(libcu::pipeline_sum_kf<3>, blocks, c.threads)(din.p, c.tiles, c.group, out.p); break;
        default: KYLCU_LAUNCH(libcu::pipeline_sum_kf<4>, blocks, c.threads)(din.p, c.tiles, c.group, out.p); break;
      }
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.stages << " stages, " << o.name;
      EXPECT_EQ(out.pull(), want) << c.stages << " stages, " << c.threads << " threads, " << c.tiles
                                  << " tiles, group " << c.group << ", " << o.name;
    }
  }
}

TEST_F(CpuRuntimeLibcu, PipelineRolesAndThreadScopePipelines) {
  const unsigned blocks = 2;
  struct Case {
    const char* what;
    unsigned threads;
    int tiles;
  };
  const Case cases[] = {{"roles", 96, 6}, {"roles", 256, 3}, {"thread scope", 64, 5}, {"thread scope", 33, 1}};
  for (const Case& c : cases) {
    // Compares the text, since two equal string literals need not share an address.
    const bool roles = std::string(c.what) == "roles";
    const std::vector<int> in = iota_values(size_t(blocks) * size_t(c.tiles) * c.threads, 2);
    // In the roles cases threads 0 to 31 are not consumers and are expected to give 0. In the
    // thread-scope cases a thread owns its pipeline, so it reads its own element with no
    // permutation.
    const std::vector<int> want = weighted_sums(in, blocks, c.threads, c.tiles, roles, roles ? 32 : 0);
    for (const Order& o : orders) {
      set_order(o);
      // Starts at -1 although some expected values are 0, so the kernel has to store those zeros
      // itself.
      device_vector<int> din(in), out(want.size(), -1);
      if (roles)
        KYLCU_LAUNCH(libcu::pipeline_roles_kf, blocks, c.threads)(din.p, c.tiles, out.p);
      else
        KYLCU_LAUNCH(libcu::thread_pipeline_kf, blocks, c.threads)(din.p, c.tiles, out.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what << ", " << o.name;
      EXPECT_EQ(out.pull(), want) << c.what << ", " << c.threads << " threads, " << o.name;
    }
  }
}

// --- the primitives -------------------------------------------------------------

TEST_F(CpuRuntimeLibcu, PipelinePrimitivesCopyAndZeroFill) {
  struct Case {
    int size, zfill;
  };
  const Case cases[] = {{4, 0}, {8, 0}, {16, 0}, {16, 8}, {8, 3}, {4, 4}};
  const int threads = 64;
  for (const Case& c : cases) {
    std::vector<unsigned char> in(size_t(2 * threads * c.size));
    // Bytes run from 1 to 251 and are never 0, so a zero in the output can come from the fill but
    // not from a copied byte.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(1 + i % 251);
    for (const Order& o : orders) {
      set_order(o);
      device_vector<unsigned char> din(in), out(in.size(), 0xee);
      KYLCU_LAUNCH(libcu::primitives_kf, 1, threads)(din.p, c.size, c.zfill, out.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.size << " bytes, " << o.name;
      const std::vector<unsigned char> got = out.pull();
      for (int batch = 0; batch < 2; ++batch)
        for (int t = 0; t < threads; ++t)
          for (int i = 0; i < c.size; ++i) {
            const size_t at = size_t((batch * threads + t) * c.size + i);
            const int u = (t + 1) % threads;
            // The last zfill bytes of an item must be zero and the rest come from the next
            // thread's item. With size 16 and zfill 8, bytes 0 to 7 are copied and 8 to 15 are
            // zero; with size 4 and zfill 4 nothing is copied.
            const int want = i < c.size - c.zfill ? in[size_t((batch * threads + u) * c.size + i)] : 0;
            ASSERT_EQ(int(got[at]), want) << c.size << " bytes, zfill " << c.zfill << ", byte " << at << ", "
                                          << o.name;
          }
    }
  }
}

TEST_F(CpuRuntimeLibcu, AwbarrierPrimitivesCompleteOnePhase) {
  const unsigned blocks = 3;
  for (unsigned threads : {1u, 31u, 128u}) {
    const std::vector<int> in = iota_values(blocks * threads, 5);
    for (const Order& o : orders) {
      set_order(o);
      // Two ints for each thread: the value read at 2i, and the pending count from its arrival
      // token at 2i + 1.
      device_vector<int> din(in), out(2 * in.size(), -1);
      KYLCU_LAUNCH(libcu::mbarrier_kf, blocks, threads)(din.p, out.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << threads << " threads, " << o.name;
      const std::vector<int> got = out.pull();
      for (unsigned b = 0; b < blocks; ++b) {
        // Which thread gets which count depends on the order, so the counts are sorted before
        // comparing; a repeated or missing count still fails.
        std::vector<int> pending;
        for (unsigned t = 0; t < threads; ++t) {
          EXPECT_EQ(got[2 * (b * threads + t)], in[b * threads + (t + 1) % threads]) << o.name;
          pending.push_back(got[2 * (b * threads + t) + 1]);
        }
        // Each arrival leaves one fewer to come: the tokens hold n-1, ..., 0.
        std::sort(pending.begin(), pending.end());
        std::vector<int> want(threads);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(pending, want) << threads << " threads, " << o.name;
      }
    }
  }
  // 1048575 is the largest count; the stuck kernel's case 7 asks for one more and is refused.
  EXPECT_EQ(__mbarrier_maximum_count(), (1u << 20) - 1);
}

// --- atomics -------------------------------------------------------------------------

TEST_F(CpuRuntimeLibcu, AtomicsCountExactlyUnderManyBlocks) {
  const unsigned blocks = 96, threads = 128;
  const int n = int(blocks * threads);
  // Each slot starts where its operation has no effect yet: INT_MAX for the minimum, INT_MIN for
  // the maximum, and all bits set (-1) for the AND.
  const std::vector<int> start = {0, 0, 0, -1, INT_MAX, INT_MIN, 0, -1, 0, 0, 0};
  int xor_all = 0, or_all = 0, and_all = -1;
  for (int g = 0; g < n; ++g) {
    xor_all ^= g;
    // The remainder keeps the shift within 0 to 30, clear of the sign bit.
    or_all |= 1 << (g % 31);
    and_all &= ~(1 << (g % 29));
  }
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> counts(start);
    device_vector<float> fsum(1, 0.0f);
    device_vector<unsigned long long> wide(1, 7ull);
    KYLCU_LAUNCH(libcu::atomic_counts_kf, blocks, threads)(counts.p, fsum.p, wide.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> c = counts.pull();
    EXPECT_EQ(c[0], n) << "fetch_add, " << o.name;
    EXPECT_EQ(c[1], -2 * n) << "fetch_sub, " << o.name;
    EXPECT_EQ(c[2], n) << "compare_exchange_weak loop, " << o.name;
    // The last exchange to run decides this value, so only its range can be checked.
    EXPECT_TRUE(c[3] >= 0 && c[3] < n) << "exchange left " << c[3] << ", " << o.name;
    // With n = 96 * 128 = 12288 the minimum is 1000000 - 12287 = 987713.
    EXPECT_EQ(c[4], 1000000 - (n - 1)) << "fetch_min, " << o.name;
    EXPECT_EQ(c[5], 3 * (n - 1)) << "fetch_max, " << o.name;
    EXPECT_EQ(c[6], or_all) << "fetch_or, " << o.name;
    EXPECT_EQ(c[7], and_all) << "fetch_and, " << o.name;
    EXPECT_EQ(c[8], xor_all) << "fetch_xor, " << o.name;
    EXPECT_EQ(c[9], n) << "block-scope counts added, " << o.name;
    EXPECT_EQ(c[10], n) << "cuda::std::atomic_ref, " << o.name;
    // Partial sums are multiples of 0.5 up to 6144, which a float holds exactly, so the order of
    // the additions cannot change the result.
    EXPECT_EQ(fsum.pull()[0], 0.5f * float(n)) << "float fetch_add, " << o.name;
    // Each addition of 2^33 lies above the low 32 bits, so a sum cut to 32 bits would leave just
    // the 7.
    EXPECT_EQ(wide.pull()[0], 7ull + (unsigned long long)(n) * (1ull << 33)) << o.name;
  }
}

TEST_F(CpuRuntimeLibcu, AtomicWaitYieldsUntilTheValueChanges) {
  const unsigned blocks = 6;
  for (unsigned threads : {2u, 64u, 1000u}) {
    for (const Order& o : orders) {
      set_order(o);
      device_vector<int> out(blocks, -1);
      KYLCU_LAUNCH(libcu::atomic_wait_kf, blocks, threads)(out.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << threads << " threads, " << o.name;
      EXPECT_EQ(out.pull(), std::vector<int>(blocks, int(threads) - 1)) << threads << " threads, " << o.name;
    }
  }
}

TEST_F(CpuRuntimeLibcu, StdAtomicOnTheHost) {
  cuda::std::atomic<long long> a(5);
  EXPECT_EQ(a.fetch_add(10), 5);
  EXPECT_EQ(a.exchange(-3), 15);
  long long expected = 4;
  EXPECT_FALSE(a.compare_exchange_strong(expected, 9));
  // A failed exchange stores the value it found in expected, which is why the same call succeeds
  // next.
  EXPECT_EQ(expected, -3);
  EXPECT_TRUE(a.compare_exchange_strong(expected, 9));
  EXPECT_EQ(a.fetch_max(2), 9);
  EXPECT_EQ(a.fetch_min(2), 9);
  EXPECT_EQ(a.load(), 2);
  int values[4] = {1, 2, 3, 4};
  cuda::std::atomic<int*> p(values);
  // Pointer arithmetic counts elements: adding 2 moves to values[2], which holds 3, and the old
  // pointer is returned.
  EXPECT_EQ(p.fetch_add(2), values);
  EXPECT_EQ(*p.load(), 3);
  EXPECT_EQ(--p, values + 1);
  cuda::atomic<double, cuda::thread_scope_device> d(1.5);
  EXPECT_EQ(d.fetch_add(2.25), 1.5);
  EXPECT_EQ(d.load(), 3.75);
}

// --- cuda::std ----------------------------------------------------------------------

TEST_F(CpuRuntimeLibcu, LimitsAndArrayInDeviceCode) {
  const std::vector<int> in = {5, -7, 12, 0, INT_MAX, INT_MIN, 1, 2, -1, -1, -1, -1};
  device_vector<int> din(in), out(9, 0);
  // Three threads take four ints each and give minimum, maximum and sum: 5, -7, 12, 0 become -7,
  // 12, 10.
  KYLCU_LAUNCH(libcu::limits_array_kf, 1, 3)(din.p, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // INT_MAX + INT_MIN + 1 + 2 = 2.
  EXPECT_EQ(out.pull(), (std::vector<int>{-7, 12, 10, INT_MIN, INT_MAX, 2, -1, -1, -4}));
  EXPECT_EQ(cuda::std::numeric_limits<unsigned short>::max(), 65535);
  EXPECT_EQ(cuda::std::numeric_limits<float>::digits, 24);
  EXPECT_TRUE(cuda::std::numeric_limits<double>::has_quiet_NaN);
  // The outer parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((cuda::std::array<int, 3>{4, 5, 6}).size(), 3u);
}

// The racecheck build sees a barrier's and a pipeline's waits as the edges
// they are: a read before them races with the write or copy it should wait for.
TEST_F(CpuRuntimeLibcu, ReadsBeforeTheirWaitRaceInTheRacecheckBuild) {
#if !defined(KYLCU_CPURT_TSAN)
  // The skip returns from the test, so the launches below run in the racecheck build alone.
  GTEST_SKIP() << "races are found by the racecheck build";
#endif
  device_vector<int> in(64, 3), out(64, 0);
  for (int which : {0, 1}) {
    KYLCU_LAUNCH(libcu::early_read_kf, 1, 64)(which, in.p, out.p);
    EXPECT_EQ(cudaDeviceSynchronize(), kylcuErrorRace) << (which == 0 ? "after arrive" : "after producer_commit");
    // Clears the expected error so that it does not reach the next check.
    cudaGetLastError();
  }
}

// --- waits that cannot end, and misuses ----------------------------------------------

TEST_F(CpuRuntimeLibcu, WaitsThatCannotEndFailTheLaunch) {
  struct Case {
    int which;
    cudaError_t error;
    const char* text;
  };
  const Case cases[] = {
      {0, kylcuErrorBarrierDeadlock, "cuda::barrier::arrive_and_wait at"},
      {1, kylcuErrorBarrierDeadlock, "returned while"},
      {2, kylcuErrorBarrierDeadlock, "cuda::pipeline::consumer_wait at"},
      {3, kylcuErrorBarrierDeadlock, "cuda::atomic::wait at"},
      {4, kylcuErrorBarrierDeadlock, "waits at __syncthreads"},
      {5, kylcuErrorBarrierDeadlock, "__mbarrier_test_wait at"},
      {6, cudaErrorLaunchFailure, "arrivals where"},
      {7, cudaErrorInvalidValue, "expected count of 1048576"},
      {8, cudaErrorMisalignedAddress, "aligned_size_t<16>"},
      {9, cudaErrorInvalidValue, "a size of 12"},
  };
  device_vector<int> in(64, 1);
  for (const Case& c : cases) {
    for (unsigned threads : {2u, 48u}) {
      for (const Order& o : orders) {
        set_order(o);
        KYLCU_LAUNCH(libcu::stuck_kf, 2, threads)(c.which, in.p);
        // The launch itself is accepted; the failure appears at the synchronisation.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const cudaError_t e = cudaDeviceSynchronize();
        EXPECT_EQ(e, c.error) << "case " << c.which << ", " << threads << " threads, " << o.name;
        const std::string text = cudaGetErrorString(e);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // A deadlock message must also say where the wait stands in the kernel's source.
        if (c.error == kylcuErrorBarrierDeadlock) {
          EXPECT_NE(text.find("libcu_kernels.cuh"), std::string::npos) << "no place in: " << text;
        }
        // The synchronisation leaves its error as the last one; without this call the check after
        // the next launch would see it.
        cudaGetLastError();
      }
    }
  }
  // The runtime is fine afterwards.
  set_order(orders[0]);
  device_vector<int> out(64, -1);
  KYLCU_LAUNCH(libcu::barrier_phases_kf, 1, 64)(out.p, 1, true);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // One phase adds 0 * 7 plus the neighbour's number, so thread 63 gives 0.
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out.pull()[size_t(t)], (t + 1) % 64);
}

}  // namespace
