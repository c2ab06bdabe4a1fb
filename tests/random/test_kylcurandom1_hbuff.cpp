/*
 * Checks the host buffer fills bit for bit against references that are rebuilt serially from the
 * single-draw functions. Under the increment split, worker j draws its block from the caller's
 * state incremented by j, and the caller then moves on by the worker count. Under the jump split,
 * the buffer must equal one sequential stream for whatever worker count. The tables of fills hand
 * a fill and its matching draw to generic lambdas, which compare both the buffer and the final
 * state. Tests that change the default state, the stepping path or the thread refusal counter put
 * them back afterwards, because these are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylculib3.cuh"
#include "random/kylcurandom1_hbuff.cuh"
#include "support/kylcu_test_support.hpp"

#if defined(__linux__)
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#endif

// Fault injection for the pool's thread start: when armed with k, the k-th
// next thread creation is refused by the platform.
namespace {
// Zero means disarmed. The counter falls by one per thread creation and stays at zero once it has
// fired, so one arming refuses at most one thread.
std::atomic<int> refuse_thread_at{0};

// True for exactly one call, the one that takes the counter from 1 to 0. Armed with 2, the first
// call stores 1 and returns false, the second stores 0 and returns true, and later calls see 0 and
// return false. A failed exchange reloads k, so two threads cannot both consume the same count.
bool countdown_hits(std::atomic<int>& c) {
  int k = c.load();
  while (k > 0 && !c.compare_exchange_weak(k, k - 1)) {
  }
  return k == 1;
}
}  // namespace

#if defined(__linux__)
// Defining the symbol in the test program puts it ahead of the system's version, so thread
// creations that resolve to this name, std::thread's included, pass through the countdown.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks up the definition that comes after this one. A plain call by name would
  // recurse into this function.
  static const create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  // EAGAIN is the code POSIX gives for a lack of thread resources. The real function is not
  // called, so no thread exists after a refusal.
  if (countdown_hits(refuse_thread_at)) return EAGAIN;
  return next(thread, attr, start, arg);
}
#endif

namespace {

using kylcuda::kylcu_failure;
using kylcuda::kylcu_success;
using kylcuda::util::kylcpu_cputhreading_threadplan;
using kylcu_test::bits;
using namespace kylcuda::random;

bool same(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

// What a fill over W workers must produce: block j (the last one taking the
// remainder) holds consecutive draws from the caller's state incremented by j.
template <typename T, typename Draw>
std::vector<T> blockwise(Draw draw, int64_t N, int W, xs64ss_state s) {
  // A negative N must not reach the vector's unsigned size, where it would become a huge length.
  std::vector<T> out(N > 0 ? N : 0);
  // One worker draws straight from the given state, with no increment and no blocks.
  if (W <= 1) {
    for (auto& v : out) v = draw(&s);
    return out;
  }
  // At least one element per block, so N < W still works: with N = 5 and W = 8, workers 0 to 4 get
  // one element each and workers 5 to 7 get an empty range.
  const int64_t B = N / W > 0 ? N / W : 1;
  for (int j = 0; j < W; ++j) {
    // Each worker starts again from the caller's state and not from where the previous worker
    // stopped.
    xs64ss_state sj = s;
    rand_state_increment(j, &sj);
    // The last worker runs to N whatever the block size. With N = 1003 and W = 8, B is 125, so
    // worker 7 covers 875 to 1002, which is 128 elements.
    const int64_t end = j == W - 1 ? N : std::min<int64_t>(N, (j + 1) * B);
    for (int64_t i = j * B; i < end; ++i) out[i] = draw(&sj);
  }
  return out;
}

// Compares bit patterns instead of values, so 0.0 and -0.0 count as different and identical NaNs
// as equal. Differences are counted and reported once with the first index, which keeps a wholly
// wrong buffer from printing thousands of failures.
template <typename T>
void expect_bits_equal(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  // A fatal failure returns from this helper only; the calling test goes on. Here it keeps the
  // loop from indexing past the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  int64_t bad = 0, first = -1;
  for (size_t i = 0; i < got.size(); ++i) {
    if (bits(got[i]) != bits(want[i])) {
      if (first < 0) first = static_cast<int64_t>(i);
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0) << what << ": first difference at " << first;
}

// Fixes the bounds so that randint has the same one-argument shape as the other draws and can
// serve the generic checks.
int randint_0_10(xs64ss_state* s) { return randint(0, 10, s); }

// Each public fill, checked over the same cases.
struct Fills {
  // Calls check(name, fill, draw) once per fill. The element types differ, so check has to be a
  // generic lambda; it takes its T from the draw's return type, and the nullptr in that decltype
  // is never evaluated.
  template <typename Check>
  static void each(Check check) {
    check("hbuff_randf", [](float* b, int n, xs64ss_state* s) { return hbuff_randf(b, n, s); }, &randf);
    check("hbuff_randnf", [](float* b, int n, xs64ss_state* s) { return hbuff_randnf(b, n, s); }, &randnf);
    // The qualified name keeps the C library's rand out of the overload set; with both visible,
    // the address could not be deduced.
    check("hbuff_rand", [](double* b, int n, xs64ss_state* s) { return hbuff_rand(b, n, s); }, &kylcuda::random::rand);
    check("hbuff_randn", [](double* b, int n, xs64ss_state* s) { return hbuff_randn(b, n, s); }, &randn);
    check("hbuff_randint", [](int* b, int n, xs64ss_state* s) { return hbuff_randint(b, n, 0, 10, s); },
          &randint_0_10);
  }
};

// A marker for elements that were not written. It is exact in int, float and double and lies far
// outside the uniform and 0 to 9 integer draws.
template <typename T>
T sentinel() {
  return T(-12345);
}

// Saves the process-wide default state before a test and restores it after, so that tests passing
// a null state do not change what later tests draw.
class FillDefaultState : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = global_randstate; }
  void TearDown() override { global_randstate = saved_; }
  xs64ss_state saved_;
};

TEST(HostFill, SingleThreadEqualsConsecutiveDrawsAndAdvancesTheCaller) {
  Fills::each([](const char* name, auto fill, auto draw) {
    using T = decltype(draw(nullptr));
    xs64ss_state s(31u), copy = s;
    std::vector<T> buf(1000, sentinel<T>());
    EXPECT_EQ(fill(buf.data(), 1000, &s), kylcu_success) << name;
    expect_bits_equal(buf, blockwise<T>(draw, 1000, 1, copy), name);
    // Replays the draws themselves instead of stepping the generator 1000 times, so the expected
    // state is right however many steps one draw takes.
    for (int i = 0; i < 1000; ++i) draw(&copy);
    EXPECT_TRUE(same(s, copy)) << name;
  });
}

TEST(HostFill, ThreadedEqualsBlockwiseReproductionForThePlannedWorkers) {
  for (int N : {2048 + 5, 8 * 1024 + 37}) {
    // The plan depends on the machine, so the expectation is built from the same plan instead of a
    // fixed worker count.
    const int W = kylcpu_cputhreading_threadplan(N);
    Fills::each([&](const char* name, auto fill, auto draw) {
      using T = decltype(draw(nullptr));
      xs64ss_state s(77u), copy = s;
      std::vector<T> buf(N, sentinel<T>());
      EXPECT_EQ(fill(buf.data(), N, &s), kylcu_success) << name;
      expect_bits_equal(buf, blockwise<T>(draw, N, W, copy), name);
      // Workers 0 to W-1 used the increments 0 to W-1, so a threaded fill moves the caller on by
      // W, not by N draws. With a single worker the caller's own state was drawn from and ends
      // after N draws.
      if (W >= 2) {
        rand_state_increment(W, &copy);
      } else {
        for (int i = 0; i < N; ++i) draw(&copy);
      }
      EXPECT_TRUE(same(s, copy)) << name << " N=" << N << " W=" << W;
    });
  }
}

TEST(HostFill, IntegersStayInRange) {
  std::vector<int> buf(50000, -1);
  xs64ss_state s(5u);
  ASSERT_EQ(hbuff_randint(buf.data(), 50000, 0, 10, &s), kylcu_success);
  std::vector<int> count(10, 0);
  for (int v : buf) {
    // These must be fatal: v is used as an index into ten counters just below, and a value out of
    // range would write outside them.
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 9);
    ++count[v];
  }
  // With 50,000 draws over ten values, about 5,000 of each are expected, so an empty counter means
  // a value that cannot be reached.
  for (int c : count) EXPECT_GT(c, 0);
}

TEST(HostFill, NonPositiveLengthWritesNothingAndKeepsTheState) {
  for (int N : {0, -1, -5000}) {
    xs64ss_state s(8u);
    float f[4] = {7.f, 7.f, 7.f, 7.f};
    int k[4] = {7, 7, 7, 7};
    double d[4] = {7., 7., 7., 7.};
    EXPECT_EQ(hbuff_randf(f, N, &s), kylcu_success);
    EXPECT_EQ(hbuff_randnf(f, N, &s), kylcu_success);
    EXPECT_EQ(hbuff_rand(d, N, &s), kylcu_success);
    EXPECT_EQ(hbuff_randn(d, N, &s), kylcu_success);
    EXPECT_EQ(hbuff_randint(k, N, 0, 10, &s), kylcu_success);
    // One state went through the five calls above, so a move made by any of them shows here.
    EXPECT_TRUE(same(s, xs64ss_state(8u))) << N;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(f[i], 7.f);
      EXPECT_EQ(d[i], 7.);
      EXPECT_EQ(k[i], 7);
    }
  }
}

// A null buffer with elements asked for is refused: nothing drawn, neither
// the caller's state nor the default one moved. With N <= 0 there is nothing
// to write and the fills succeed as before (their state handling is checked
// with the non-positive lengths above).
TEST_F(FillDefaultState, NullBufferIsRefusedAndNoStateMoves) {
  // One way of calling a fill with a null buffer. Type erasure lets fills of different element
  // types share a single list.
  struct form {
    std::string name;
    std::function<int(int N, xs64ss_state* s)> fill;
  };
  std::vector<form> forms;
  // Adds seven forms per fill: the plain one, then for each of the two splits the public form and
  // the form with 1 and with 8 set workers. Five fills make 35 forms.
  auto add = [&](const std::string& name, auto plain, auto split, auto workers) {
    forms.push_back({name, plain});
    for (stream_split sp : {stream_split::increment, stream_split::jump}) {
      const std::string sn = sp == stream_split::jump ? " jump" : " increment";
      // The captures are by value because the stored callables outlive this call and the loop
      // variable sp.
      forms.push_back({name + sn, [split, sp](int N, xs64ss_state* s) { return split(N, s, sp); }});
      for (int w : {1, 8})
        forms.push_back({name + sn + " on " + std::to_string(w),
                         [workers, sp, w](int N, xs64ss_state* s) { return workers(N, s, sp, w); }});
    }
  };
  add(
      "hbuff_randf", [](int N, xs64ss_state* s) { return hbuff_randf(nullptr, N, s); },
      [](int N, xs64ss_state* s, stream_split sp) { return hbuff_randf(nullptr, N, s, sp); },
      [](int N, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randf(nullptr, N, s, sp, w); });
  add(
      "hbuff_randnf", [](int N, xs64ss_state* s) { return hbuff_randnf(nullptr, N, s); },
      [](int N, xs64ss_state* s, stream_split sp) { return hbuff_randnf(nullptr, N, s, sp); },
      [](int N, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randnf(nullptr, N, s, sp, w); });
  add(
      "hbuff_rand", [](int N, xs64ss_state* s) { return hbuff_rand(nullptr, N, s); },
      [](int N, xs64ss_state* s, stream_split sp) { return hbuff_rand(nullptr, N, s, sp); },
      [](int N, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_rand(nullptr, N, s, sp, w); });
  add(
      "hbuff_randn", [](int N, xs64ss_state* s) { return hbuff_randn(nullptr, N, s); },
      [](int N, xs64ss_state* s, stream_split sp) { return hbuff_randn(nullptr, N, s, sp); },
      [](int N, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randn(nullptr, N, s, sp, w); });
  add(
      "hbuff_randint", [](int N, xs64ss_state* s) { return hbuff_randint(nullptr, N, 0, 10, s); },
      [](int N, xs64ss_state* s, stream_split sp) { return hbuff_randint(nullptr, N, 0, 10, s, sp); },
      [](int N, xs64ss_state* s, stream_split sp, int w) {
        return detail::hbuff_randint(nullptr, N, 0, 10, s, sp, w);
      });
  const xs64ss_state g0(606u);
  for (const form& f : forms) {
    for (int N : {1, 10, 100000}) {
      SCOPED_TRACE(f.name + " N=" + std::to_string(N));
      // The default state is reset for each form and length, so a move made by one form is not
      // blamed on the next.
      global_randstate = g0;
      xs64ss_state s(8u);
      EXPECT_EQ(f.fill(N, &s), kylcu_failure);
      EXPECT_TRUE(same(s, xs64ss_state(8u)));
      // With a null state the fill would draw from the default, so this call is the one that could
      // move it.
      EXPECT_EQ(f.fill(N, nullptr), kylcu_failure);
      EXPECT_TRUE(same(global_randstate, g0));
    }
    for (int N : {0, -3}) {
      xs64ss_state s(8u);
      EXPECT_EQ(f.fill(N, &s), kylcu_success) << f.name << " N=" << N;
    }
  }
}

// Fills once through a null state and once through an explicit copy of the same start. Buffers and
// final states must agree, on a short fill and on one large enough for the plan to use several
// workers.
TEST_F(FillDefaultState, NullStateDrawsFromAndAdvancesTheDefault) {
  for (int N : {1000, 8 * 1024 + 37}) {
    const int W = kylcpu_cputhreading_threadplan(N);
    const xs64ss_state start(4242u);
    global_randstate = start;
    std::vector<float> buf(N), mine(N);
    ASSERT_EQ(hbuff_randf(buf.data(), N, nullptr), kylcu_success);
    const xs64ss_state after_null = global_randstate;
    xs64ss_state s = start;
    ASSERT_EQ(hbuff_randf(mine.data(), N, &s), kylcu_success);
    expect_bits_equal(buf, mine, "null state");
    EXPECT_TRUE(same(after_null, s)) << N << " W=" << W;
    // Without this check, two states that both failed to advance would pass the comparison above.
    EXPECT_FALSE(same(after_null, start)) << N;
  }
}

// The thread bodies on their own, for worker counts the machine may not give.
TEST(ThreadBody, BlocksCoverTheBufferWithTheRemainderInTheLastBlock) {
  struct Case {
    int W;
    int64_t N;
  };
  // Covers blocks with a remainder and fewer elements than workers. Case {2, 1001} gives blocks of
  // 500 and 501; case {3, 1} gives worker 0 the only element and leaves workers 1 and 2 without
  // any.
  for (const Case& c : {Case{2, 1001}, Case{3, 1000}, Case{8, 1003}, Case{8, 5}, Case{3, 1}}) {
    const xs64ss_state caller(9u);
    std::vector<xs64ss_state> states(c.W, caller);
    // The thread body draws from the state as it receives it, so the increment by the worker's
    // index has to be done beforehand.
    for (int j = 0; j < c.W; ++j) rand_state_increment(j, &states[j]);
    const std::vector<xs64ss_state> initial = states;

    // The library's own draws and draws of the caller's making take different
    // paths through the body; both must give the same blocks.
    double (*const own_draw)(xs64ss_state*) = [](xs64ss_state* s) { return 1.0 - kylcuda::random::rand(s); };
    int (*const own_draw2)(int, int, xs64ss_state*) = [](int a, int b, xs64ss_state* s) {
      return b - randint(a, b, s);
    };
    std::vector<double> buf(c.N, sentinel<double>()), obuf(c.N, sentinel<double>());
    std::vector<int> ibuf(c.N, -1), oibuf(c.N, -1);
    // Each of the four runs needs its own copy of the starting states, because the bodies advance
    // them.
    std::vector<xs64ss_state> istates = states, ostates = states, oistates = states;
    // The bodies run one after another on this thread, so the result does not depend on scheduling
    // or on the machine's core count.
    for (int j = 0; j < c.W; ++j) {
      rand_threadfunc1<double>(j, c.W, &kylcuda::random::rand, buf.data(), c.N, &states[j]);
      rand_threadfunc2<int, int>(j, c.W, &randint, ibuf.data(), c.N, 0, 1000, &istates[j]);
      rand_threadfunc1<double>(j, c.W, own_draw, obuf.data(), c.N, &ostates[j]);
      rand_threadfunc2<int, int>(j, c.W, own_draw2, oibuf.data(), c.N, 0, 1000, &oistates[j]);
    }
    expect_bits_equal(buf, blockwise<double>(&kylcuda::random::rand, c.N, c.W, caller), "rand_threadfunc1");
    const auto randint_0_1000 = [](xs64ss_state* s) { return randint(0, 1000, s); };
    expect_bits_equal(ibuf, blockwise<int>(randint_0_1000, c.N, c.W, caller), "rand_threadfunc2");
    expect_bits_equal(obuf, blockwise<double>(own_draw, c.N, c.W, caller), "rand_threadfunc1, own draw");
    const auto own_0_1000 = [&](xs64ss_state* s) { return own_draw2(0, 1000, s); };
    expect_bits_equal(oibuf, blockwise<int>(own_0_1000, c.N, c.W, caller), "rand_threadfunc2, own draw");

    // Each worker's state ends advanced by exactly the draws of its block.
    const int64_t B = c.N / c.W > 0 ? c.N / c.W : 1;
    for (int j = 0; j < c.W; ++j) {
      const int64_t start = j * B, end = j == c.W - 1 ? c.N : std::min<int64_t>(c.N, start + B);
      xs64ss_state want = initial[j];
      // One generator step per element is expected of rand and randint, and so of the two own
      // draws built on them.
      for (int64_t i = start; i < end; ++i) rand_next(&want);
      for (const auto* st : {&states, &istates, &ostates, &oistates}) {
        EXPECT_TRUE(same((*st)[j], want)) << "W=" << c.W << " N=" << c.N << " j=" << j;
      }
    }
  }
}

TEST(ThreadBody, ThreeWorkersOverSixteenMillion) {
  // This is 2^24, which 3 does not divide: the block size is 5,592,405 and worker 2 starts at
  // twice that, taking one element more than the others.
  constexpr int64_t N = 16777216;
  std::vector<float> buf(N, sentinel<float>());
  xs64ss_state s2(1u);
  rand_state_increment(2, &s2);
  xs64ss_state w2 = s2;
  // The last worker runs first and alone, while the element just before its block still holds the
  // marker and can prove that nothing was written there.
  rand_threadfunc1<float>(2, 3, &randf, buf.data(), N, &w2);
  // Worker 2 fills 11,184,810 .. 16,777,215 and nothing before.
  EXPECT_EQ(buf[11184809], sentinel<float>());
  int64_t bad = 0;
  // The comparison itself advances s2 by one draw per element, so afterwards s2 is the expected
  // end state for w2.
  for (int64_t i = 11184810; i < N; ++i) bad += bits(buf[i]) != bits(randf(&s2));
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(same(w2, s2)) << "5,592,406 draws";
  for (int j = 0; j < 2; ++j) {
    xs64ss_state sj(1u);
    rand_state_increment(j, &sj);
    rand_threadfunc1<float>(j, 3, &randf, buf.data(), N, &sj);
  }
  // Once workers 0 and 1 have run too, a marker left anywhere would mean a gap between blocks.
  int64_t unwritten = 0;
  for (float v : buf) unwritten += v == sentinel<float>();
  EXPECT_EQ(unwritten, 0);
}

// A pool thread that cannot be started leaves its workers' blocks to the
// caller: the fill is still whole and equal to the plan's.
class WorkerStartFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just above the size from which the pool is used; a smaller fill would run on the caller and
    // start no thread that could be refused.
    N_ = int(detail::hbuff_pool_from(1)) + 37;
    W_ = kylcpu_cputhreading_threadplan(N_);
    if (W_ < 2) GTEST_SKIP() << "needs a threaded plan (4 or more hardware threads)";
    // Threads that already exist are not created again, so the refusal would have nothing to act
    // on.
    if (kylcuda::util::kylcpu_pool_threads() > 0) GTEST_SKIP() << "the pool was started earlier in this process";
  }
  // Disarms a countdown that was not used up, which would otherwise refuse a thread in a later
  // test.
  void TearDown() override { refuse_thread_at = 0; }
  // Rebuilds the expected buffer and end state from seed 6 and the plan, so the fill under test
  // must have started from xs64ss_state(6u).
  void check_whole(int status, const std::vector<float>& buf, xs64ss_state s) {
    EXPECT_EQ(status, kylcu_success);
    expect_bits_equal(buf, blockwise<float>(&randf, N_, W_, xs64ss_state(6u)), "one pool thread missing");
    xs64ss_state after(6u);
    rand_state_increment(W_, &after);
    EXPECT_TRUE(same(s, after));
  }
  int N_ = 0, W_ = 1;
};

TEST_F(WorkerStartFailure, ThreadRefusedByThePlatform) {
#if defined(__linux__)
  std::vector<float> buf(N_, sentinel<float>());
  xs64ss_state s(6u);
  // The first creation succeeds and the second is refused, which leaves the pool partly started.
  refuse_thread_at = 2;
  const int status = hbuff_randf(buf.data(), N_, &s);
  // The counter reaches zero only after two creations have passed through the replacement
  // function. Any other value means the refusal never happened and the checks below would prove
  // nothing.
  ASSERT_EQ(refuse_thread_at.load(), 0) << "thread creation was not intercepted";
  check_whole(status, buf, s);
  // The refused thread is tried again by the next fill.
  const int before = kylcuda::util::kylcpu_pool_threads();
  xs64ss_state s2(6u);
  std::vector<float> again(N_, sentinel<float>());
  EXPECT_EQ(hbuff_randf(again.data(), N_, &s2), kylcu_success);
  expect_bits_equal(again, buf, "after the refusal");
  EXPECT_GT(kylcuda::util::kylcpu_pool_threads(), before);
#else
  GTEST_SKIP() << "thread refusal is injected through pthread_create";
#endif
}

// Every fill on both sides of the size from which the plan's workers run on
// the pool (below it the caller fills their blocks in turn), through the
// public forms and for set worker counts, called again and again on one
// state: each call equals the serial reproduction of the plan.
TEST(HostFillPool, EqualsTheSerialFillOnBothSidesOfThePoolSize) {
  // The pool size differs by kind of draw: k = 2 is used for the normal fills and k = 1 for the
  // uniform and integer ones.
  for (int k : {1, 2}) {
    const int64_t from = detail::hbuff_pool_from(k);
    for (int64_t N : {from - 1, from, from + 1, 2 * from + 3}) {
      Fills::each([&](const char* name, auto fill, auto draw) {
        using T = decltype(draw(nullptr));
        // Matches both hbuff_randn and hbuff_randnf but not hbuff_randint, where an i follows
        // "rand".
        const bool normal = std::string(name).find("randn") != std::string::npos;
        if ((k == 2) != normal) return;
        const int W = kylcpu_cputhreading_threadplan(int(N));
        xs64ss_state s(900u + unsigned(N % 1000)), want_state = s;
        // The expected state is carried forward by the plan's rule and never copied from s, so an
        // error in one call's end state also shows in the next call's buffer.
        for (int call = 0; call < 3; ++call) {
          SCOPED_TRACE(std::string(name) + " N=" + std::to_string(N) + " call " + std::to_string(call));
          // The extra element is a guard behind the buffer. It is checked after the fill and then
          // removed, so that the sizes match for the comparison.
          std::vector<T> buf(size_t(N) + 1, sentinel<T>());
          // Must come before want_state is advanced below: the buffer is drawn from the state as
          // it was before the call.
          const std::vector<T> want = blockwise<T>(draw, N, W, want_state);
          if (W >= 2) {
            rand_state_increment(W, &want_state);
          } else {
            for (int64_t i = 0; i < N; ++i) draw(&want_state);
          }
          ASSERT_EQ(fill(buf.data(), int(N), &s), kylcu_success);
          EXPECT_EQ(bits(buf[size_t(N)]), bits(sentinel<T>())) << "written past the end";
          buf.pop_back();
          expect_bits_equal(buf, want, name);
          EXPECT_TRUE(same(s, want_state));
        }
      });
    }
  }
}

// Host threads filling at once, each its own buffer and state, some on the
// pool and some on their own thread; repeated, so that calls overlap.
TEST(HostFillPool, ConcurrentCallersEachGetTheirOwnFill) {
  const int64_t from = detail::hbuff_pool_from(1);
  constexpr int callers = 6, calls = 12;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed. Counting here also keeps the gtest checks on the main thread.
  std::vector<int64_t> bad(callers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      // Even callers ask for at least the pool size and odd ones for about a third of it, so pool
      // fills and fills on the caller's own thread overlap.
      const int64_t N = t % 2 == 0 ? from + 4099 * t : from / 3 + t;
      const int W = kylcpu_cputhreading_threadplan(int(N));
      std::vector<float> buf(static_cast<size_t>(N));
      for (int c = 0; c < calls; ++c) {
        // Seeds differ for each caller and call: caller 3 in call 5 uses 1305. A buffer that
        // received another caller's numbers would therefore not match.
        const xs64ss_state start(1000u + unsigned(t) * 100u + unsigned(c));
        xs64ss_state s = start;
        const stream_split split = c % 2 == 0 ? stream_split::increment : stream_split::jump;
        if (hbuff_randf(buf.data(), int(N), &s, split) != kylcu_success) ++bad[t];
        xs64ss_state w = start;
        // A jump split has to equal one stream for any plan, which is the reference with a single
        // worker.
        const std::vector<float> want =
            split == stream_split::jump || W <= 1 ? blockwise<float>(&randf, N, 1, w) : blockwise<float>(&randf, N, W, w);
        for (int64_t i = 0; i < N; ++i) bad[t] += bits(buf[size_t(i)]) != bits(want[size_t(i)]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < callers; ++t) EXPECT_EQ(bad[t], 0) << "caller " << t;
}

}  // namespace

// The jump split: the buffer is the caller's next draws in order, whatever the
// number of workers.
namespace {

// Hands check four things: the name, the public jump fill, the same fill on a set number of
// workers, and the single draw. Tests ignore the ones they do not need.
struct SplitFills {
  template <typename Check>
  static void each(Check check) {
    check(
        "hbuff_randf", [](float* b, int n, xs64ss_state* s) { return hbuff_randf(b, n, s, stream_split::jump); },
        [](float* b, int n, xs64ss_state* s, int w) {
          return detail::hbuff_randf(b, n, s, stream_split::jump, w);
        },
        &randf);
    check(
        "hbuff_randnf", [](float* b, int n, xs64ss_state* s) { return hbuff_randnf(b, n, s, stream_split::jump); },
        [](float* b, int n, xs64ss_state* s, int w) {
          return detail::hbuff_randnf(b, n, s, stream_split::jump, w);
        },
        &randnf);
    check(
        "hbuff_rand", [](double* b, int n, xs64ss_state* s) { return hbuff_rand(b, n, s, stream_split::jump); },
        [](double* b, int n, xs64ss_state* s, int w) { return detail::hbuff_rand(b, n, s, stream_split::jump, w); },
        &kylcuda::random::rand);
    check(
        "hbuff_randn", [](double* b, int n, xs64ss_state* s) { return hbuff_randn(b, n, s, stream_split::jump); },
        [](double* b, int n, xs64ss_state* s, int w) { return detail::hbuff_randn(b, n, s, stream_split::jump, w); },
        &randn);
    check(
        "hbuff_randint",
        [](int* b, int n, xs64ss_state* s) { return hbuff_randint(b, n, 0, 10, s, stream_split::jump); },
        [](int* b, int n, xs64ss_state* s, int w) {
          return detail::hbuff_randint(b, n, 0, 10, s, stream_split::jump, w);
        },
        &randint_0_10);
  }
};

// Unlike blockwise, this advances the caller's state through the pointer, so one call yields both
// the expected buffer and the expected end state.
template <typename T, typename Draw>
std::vector<T> sequential(Draw draw, int64_t N, xs64ss_state* s) {
  std::vector<T> out(N > 0 ? N : 0);
  for (auto& v : out) v = draw(s);
  return out;
}

TEST(HostFillJump, EqualsSequentialDrawsOnBothSidesOfTheThreadLimitAndAtSixteenMillion) {
  for (int N : {1000, 2047, 2048, 8 * 1024 + 37, 16777216}) {
    SplitFills::each([&](const char* name, auto fill, auto, auto draw) {
      using T = decltype(draw(nullptr));
      SCOPED_TRACE(std::string(name) + " N=" + std::to_string(N));
      xs64ss_state s(77u), copy = s;
      std::vector<T> buf(size_t(N), sentinel<T>());
      ASSERT_EQ(fill(buf.data(), N, &s), kylcu_success);
      // The reference draws advance copy, so the state check must follow this line.
      expect_bits_equal(buf, sequential<T>(draw, N, &copy), name);
      EXPECT_TRUE(same(s, copy)) << "the caller's state ends after the N draws";
    });
  }
}

TEST(HostFillJump, TheBufferDoesNotDependOnTheWorkerCount) {
  const int N = 8 * 1024 + 37;
  SplitFills::each([&](const char* name, auto, auto fill_on, auto draw) {
    using T = decltype(draw(nullptr));
    // One reference serves all the worker counts, which is the property under test: neither the
    // buffer nor the end state may depend on W.
    xs64ss_state ref_state(5u);
    const std::vector<T> ref = sequential<T>(draw, N, &ref_state);
    // The 8229 elements divide evenly by 3 and 13, leave 5 over for 8 workers and 37 for 64, so
    // equal and unequal shares both occur.
    for (int W : {1, 2, 3, 8, 13, 64}) {
      SCOPED_TRACE(std::string(name) + " W=" + std::to_string(W));
      xs64ss_state s(5u);
      std::vector<T> buf(size_t(N), sentinel<T>());
      ASSERT_EQ(fill_on(buf.data(), N, &s, W), kylcu_success);
      expect_bits_equal(buf, ref, name);
      EXPECT_TRUE(same(s, ref_state));
    }
  });
}

TEST(HostFillJump, NoElementsChangesNothing) {
  SplitFills::each([&](const char* name, auto fill, auto fill_on, auto draw) {
    using T = decltype(draw(nullptr));
    for (int N : {0, -1, -100000}) {
      SCOPED_TRACE(std::string(name) + " N=" + std::to_string(N));
      xs64ss_state s(9u);
      const xs64ss_state s0 = s;
      // The pointer is valid, so success here rests on the length alone, and a stray write would
      // change the cell.
      T cell = sentinel<T>();
      EXPECT_EQ(fill(&cell, N, &s), kylcu_success);
      EXPECT_EQ(fill_on(&cell, N, &s, 8), kylcu_success);
      EXPECT_TRUE(same(s, s0));
      EXPECT_EQ(bits(cell), bits(sentinel<T>()));
    }
  });
}

// The split's increment form is the original one, on any worker count.
TEST(HostFillJump, IncrementSplitIsTheOriginalForm) {
  const int N = 8 * 1024 + 37;
  for (int W : {1, 3, 8}) {
    xs64ss_state s(11u), copy = s;
    std::vector<float> buf(static_cast<size_t>(N));
    ASSERT_EQ(detail::hbuff_randf(buf.data(), N, &s, stream_split::increment, W), kylcu_success);
    expect_bits_equal(buf, blockwise<float>(&randf, N, W, copy), "randf");
    // Done after the buffer comparison, which needs copy at its starting value. One worker leaves
    // the state after N draws; more workers leave it incremented by W.
    if (W > 1) rand_state_increment(W, &copy);
    else
      for (int i = 0; i < N; ++i) randf(&copy);
    EXPECT_TRUE(same(s, copy)) << W;
  }
  // The public form without a split argument must behave as the one that names increment, here
  // with a negative lower bound.
  xs64ss_state a(12u), b(12u);
  std::vector<int> x(static_cast<size_t>(N)), y(static_cast<size_t>(N));
  ASSERT_EQ(hbuff_randint(x.data(), N, -3, 9, &a), kylcu_success);
  ASSERT_EQ(hbuff_randint(y.data(), N, -3, 9, &b, stream_split::increment), kylcu_success);
  EXPECT_EQ(x, y);
  EXPECT_TRUE(same(a, b));
}

}  // namespace

// Every way the thread bodies can step the generator (sixteen or eight
// vector lanes, portable lanes, one serial state) must give the serial loop's buffer and
// worker states, under both splits, for every fill.
namespace {

using detail::hbuff_path;

// The result also becomes part of the generated test names, so each string must be unique and
// consist of letters and digits only.
const char* path_name(hbuff_path p) {
  switch (p) {
    case hbuff_path::avx512:
      return "avx512";
    case hbuff_path::avx2:
      return "avx2";
    case hbuff_path::portable:
      return "portable";
    case hbuff_path::serial:
      return "serial";
    default:
      return "automatic";
  }
}

// Selects one path for the test and restores the previous choice after it;
// skips a path this CPU or build cannot take.
class FillPath : public ::testing::TestWithParam<hbuff_path> {
 protected:
  void SetUp() override {
    // The previous choice is stored before the check that may skip, because TearDown runs for a
    // skipped test too and restores it.
    saved_ = detail::hbuff_select_path(GetParam());
    // A path that cannot run is replaced by another one, so a different active path means this one
    // would not really be tested.
    if (detail::hbuff_active_path() != GetParam())
      GTEST_SKIP() << path_name(GetParam()) << " is not available here: this CPU or build lacks its instructions";
  }
  void TearDown() override { detail::hbuff_select_path(saved_); }
  hbuff_path saved_ = hbuff_path::automatic;
};

// Fill under `split` on exactly W workers, for one pair of randint bounds.
struct PathFills {
  // The bounds are captured by value in both the randint fill and its draw, so the two sides use
  // the same pair.
  template <typename Check>
  static void each(int a, int b, Check check) {
    check(
        "randf",
        [](float* p, int n, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randf(p, n, s, sp, w); },
        [](xs64ss_state* s) { return randf(s); });
    check(
        "rand",
        [](double* p, int n, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_rand(p, n, s, sp, w); },
        [](xs64ss_state* s) { return kylcuda::random::rand(s); });
    check(
        "randnf",
        [](float* p, int n, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randnf(p, n, s, sp, w); },
        [](xs64ss_state* s) { return randnf(s); });
    check(
        "randn",
        [](double* p, int n, xs64ss_state* s, stream_split sp, int w) { return detail::hbuff_randn(p, n, s, sp, w); },
        [](xs64ss_state* s) { return randn(s); });
    check(
        "randint",
        [a, b](int* p, int n, xs64ss_state* s, stream_split sp, int w) {
          return detail::hbuff_randint(p, n, a, b, s, sp, w);
        },
        [a, b](xs64ss_state* s) { return randint(a, b, s); });
  }
};

// The serial reproduction of a fill and the caller's state after it.
template <typename T, typename Draw>
std::vector<T> reproduce(Draw draw, int64_t N, int W, stream_split split, xs64ss_state* s) {
  // Both cases are one unbroken stream, for which W plays no part.
  if (split == stream_split::jump || W <= 1) return sequential<T>(draw, N, s);
  std::vector<T> out = blockwise<T>(draw, N, W, *s);
  // Only after blockwise has copied the starting state; moving it earlier would shift the expected
  // blocks.
  rand_state_increment(W, s);
  return out;
}

// Runs every fill at N on W workers into a buffer `offset` elements past a
// 64-byte boundary, so that the lanes' aligned start moves.
void check_fills(int64_t N, int W, int offset, int a = 0, int b = 10) {
  PathFills::each(a, b, [&](const char* name, auto fill, auto draw) {
    using T = decltype(draw(nullptr));
    for (stream_split split : {stream_split::increment, stream_split::jump}) {
      SCOPED_TRACE(std::string(name) + (split == stream_split::jump ? " jump" : " increment") +
                   " N=" + std::to_string(N) + " W=" + std::to_string(W) + " offset=" + std::to_string(offset));
      xs64ss_state s(2024u), want_state = s;
      const std::vector<T> want = reproduce<T>(draw, N, W, split, &want_state);
      // Room for reaching the boundary, for the offset and for one guard element. With floats and
      // offset 7 that is 16 + 7 + 1 = 24 elements beyond N.
      std::vector<T> store(size_t(N) + 64 / sizeof(T) + size_t(offset) + 1, sentinel<T>());
      // Element sizes of 4 and 8 divide 64, so stepping by whole elements reaches the boundary
      // after at most 15 floats or ints, or 7 doubles.
      T* base = store.data();
      while (reinterpret_cast<uintptr_t>(base) % 64 != 0) ++base;
      T* buf = base + offset;
      ASSERT_EQ(fill(buf, int(N), &s, split, W), kylcu_success);
      expect_bits_equal(std::vector<T>(buf, buf + N), want, name);
      EXPECT_EQ(bits(buf[N]), bits(sentinel<T>())) << "written past the end";
      // With offset 0 the buffer may begin at the first element of the store, where there is
      // nothing before it to read.
      if (offset > 0) {
        EXPECT_EQ(bits(buf[-1]), bits(sentinel<T>())) << "written before the start";
      }
      EXPECT_TRUE(same(s, want_state));
    }
  });
}

TEST_P(FillPath, EqualsTheSerialFillForWorkerCountsAndAlignments) {
  // One worker with the whole block in lanes; blocks with remainders; lanes
  // too short to pay for their jumps; eight workers.
  for (int64_t N : {int64_t(1000), int64_t(5000), int64_t(8 * 1024 + 37), int64_t(65536 + 1)}) {
    for (int W : {1, 3, 8}) {
      for (int offset : {0, 1, 7}) check_fills(N, W, offset);
    }
  }
}

// Past the size where the stores stream past the caches.
TEST_P(FillPath, EqualsTheSerialFillForLargeBuffers) {
  // The 2,101,251 elements split evenly into three blocks of 700,417. With eight workers the
  // blocks are 262,656 long and the last one takes 3 more.
  check_fills(2097152 + 4099, 3, 3);
  check_fills(2097152 + 4099, 8, 0);
}

TEST_P(FillPath, IntegerBoundsOfEverySpan) {
  struct Bounds {
    int a, b;
  };
  // Includes reversed bounds, equal bounds, spans on both sides of 16 bits, and INT_MIN to
  // INT_MAX, whose difference of 4,294,967,295 does not fit an int. The expected values come from
  // randint itself, so the fills must agree with it for unusual bounds too.
  for (const Bounds& r : {Bounds{-5, 7}, Bounds{10, 0}, Bounds{0, 1}, Bounds{3, 3}, Bounds{0, 65535}, Bounds{0, 100000},
                          Bounds{0, -70000}, Bounds{INT_MIN, INT_MAX}, Bounds{INT_MAX, INT_MAX - 9}}) {
    SCOPED_TRACE("randint(" + std::to_string(r.a) + ", " + std::to_string(r.b) + ")");
    for (int W : {1, 3}) {
      const int N = 20000 + 5;
      xs64ss_state s(3u), want_state = s;
      const auto draw = [&](xs64ss_state* st) { return randint(r.a, r.b, st); };
      const std::vector<int> want = reproduce<int>(draw, N, W, stream_split::increment, &want_state);
      std::vector<int> buf(N, -1);
      ASSERT_EQ(detail::hbuff_randint(buf.data(), N, r.a, r.b, &s, stream_split::increment, W), kylcu_success);
      EXPECT_EQ(buf, want) << "W=" << W;
      EXPECT_TRUE(same(s, want_state));
    }
  }
}

// The thread bodies alone: a worker's state ends after its block's draws,
// and nothing outside its block is written.
TEST_P(FillPath, ThreadBodyWritesOnlyItsBlockAndAdvancesItsState) {
  constexpr int64_t N = 100003;
  constexpr int W = 3;
  // B is 33,334, so worker 2 covers 66,668 to 100,002 and takes one element more than the others.
  const int64_t B = N / W;
  for (int j = 0; j < W; ++j) {
    SCOPED_TRACE("worker " + std::to_string(j));
    const int64_t start = j * B, end = j == W - 1 ? N : start + B;
    // Every worker starts from the same seed without an increment, since only the body's use of
    // the state it is given is under test.
    xs64ss_state s(17u), want = s;
    std::vector<float> buf(N, sentinel<float>());
    rand_threadfunc1<float>(j, W, &randf, buf.data(), N, &s);
    std::vector<int> ibuf(N, -1);
    xs64ss_state si(17u);
    rand_threadfunc2<int, int>(j, W, &randint, ibuf.data(), N, -4, 1000, &si);
    // Copied before the loop begins to advance want, so both references start at seed 17.
    xs64ss_state wi = want;
    int64_t bad = 0;
    for (int64_t i = 0; i < N; ++i) {
      const bool inside = i >= start && i < end;
      // The draw is evaluated only for elements inside the block, so want ends advanced by exactly
      // the block's length.
      const float f = inside ? randf(&want) : sentinel<float>();
      const int k = inside ? randint(-4, 1000, &wi) : -1;
      bad += bits(buf[i]) != bits(f) || ibuf[i] != k;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(same(s, want));
    EXPECT_TRUE(same(si, wi));
  }
}

// The automatic choice is left out because the active path is reported as a concrete one, so SetUp
// would skip it.
INSTANTIATE_TEST_SUITE_P(Paths, FillPath, ::testing::Values(hbuff_path::avx512, hbuff_path::avx2, hbuff_path::portable,
                                                            hbuff_path::serial),
                         [](const ::testing::TestParamInfo<hbuff_path>& p) { return std::string(path_name(p.param)); });

TEST(FillPathChoice, SelectionIsReportedAndReturnsThePreviousChoice) {
  const hbuff_path saved = detail::hbuff_select_path(hbuff_path::portable);
  EXPECT_EQ(detail::hbuff_active_path(), hbuff_path::portable);
  // The return value is the earlier choice, which is what lets callers nest a selection and undo
  // it.
  EXPECT_EQ(detail::hbuff_select_path(hbuff_path::serial), hbuff_path::portable);
  EXPECT_EQ(detail::hbuff_active_path(), hbuff_path::serial);
  // avx2 stands for itself where the CPU has it, and for the portable lanes
  // elsewhere; avx512 for itself or for what avx2 stands for; automatic is
  // what avx512 stands for.
  detail::hbuff_select_path(hbuff_path::avx2);
  const hbuff_path avx2 = detail::hbuff_active_path();
  EXPECT_TRUE(avx2 == hbuff_path::avx2 || avx2 == hbuff_path::portable);
  detail::hbuff_select_path(hbuff_path::avx512);
  const hbuff_path avx512 = detail::hbuff_active_path();
  EXPECT_TRUE(avx512 == hbuff_path::avx512 || avx512 == avx2);
  detail::hbuff_select_path(hbuff_path::automatic);
  EXPECT_EQ(detail::hbuff_active_path(), avx512);
  // The checks above do not stop the test on failure, so the earlier choice is restored in any
  // case.
  detail::hbuff_select_path(saved);
}

// The calling-thread and pool paths for set worker counts, also beyond the
// pool's threads (13).
TEST(HostFillPool, SetWorkerCountsOnBothSidesOfThePoolSize) {
  // No filter by kind of draw here: check_fills runs the five fills at both pool sizes, so each
  // kind also meets the other kind's limit.
  for (int k : {1, 2}) {
    const int64_t from = detail::hbuff_pool_from(k);
    for (int64_t N : {from - 1, from}) {
      for (int W : {3, 8, 13}) check_fills(N, W, 5);
    }
  }
}

}  // namespace
