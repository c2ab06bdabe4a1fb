#include "random/kylcurandom1_dbuff.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/kylculib3.cuh"
#include "support/kylcu_test_support.hpp"

namespace kr = kylcuda::random;
using kr::xs64ss_state;
namespace hooks = kylcu_cpurt::hooks;
using kylcu_test::bits;
using kylcu_test::capture_stdout;

namespace {

bool same_state(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

xs64ss_state incremented(xs64ss_state s, int inc) {
  kr::rand_state_increment(inc, &s);
  return s;
}

xs64ss_state jumped(xs64ss_state s, uint64_t steps) {
  kr::rand_state_jump(&s, steps);
  return s;
}

// 64-bit sum: N + 131072 overflows int near INT_MAX. N runs past INT_MAX
// for the stream forms' launches.
int threads_for(int64_t N) { return int((N + 131072) / 131072) * 128; }

// Draws per kernel thread under the jump split: ceil(N / S) elements of k.
uint64_t run_length(int64_t N, int k) {
  const int S = threads_for(N);
  return uint64_t((N + S - 1) / S) * uint64_t(k);
}

// Where the caller's state must be after a fill of N elements of k draws.
xs64ss_state after_fill(xs64ss_state s0, int N, kr::stream_split split, int k = 1) {
  const int S = threads_for(N);
  return split == kr::stream_split::jump ? jumped(s0, uint64_t(S) * run_length(N, k)) : incremented(s0, S);
}

// The host reproduction: element i is the (i / S + 1)-th draw of thread
// i mod S, whose state is s0 passed through rand_state_increment(i mod S),
// or under the jump split s0 jumped by (i mod S) * D steps, D =
// run_length(N, k).
template <class T, class D>
std::vector<T> reproduce(int N, xs64ss_state s0, D draw, kr::stream_split split = kr::stream_split::increment,
                         int k = 1) {
  const int S = threads_for(N);
  std::vector<T> out(static_cast<size_t>(N));
  // Jump-split states in order, each one run past the one before.
  xs64ss_state next = s0;
  for (int t = 0; t < S; ++t) {
    xs64ss_state st = split == kr::stream_split::jump ? next : incremented(s0, t);
    if (split == kr::stream_split::jump) next = jumped(next, run_length(N, k));
    for (int i = t; i < N; i += S) out[size_t(i)] = draw(&st);
  }
  return out;
}

// A device buffer of n elements, preset to a byte pattern that no fill
// produces in every element, copied back on request.
template <class T>
struct dbuf {
  T* p = nullptr;
  int n;
  explicit dbuf(int count) : n(count) {
    EXPECT_EQ(cudaMalloc(&p, sizeof(T) * size_t(n)), cudaSuccess);
    if (n > 0) {
      EXPECT_EQ(cudaMemset(p, 0xA5, sizeof(T) * size_t(n)), cudaSuccess);
    }
  }
  ~dbuf() { cudaFree(p); }
  std::vector<T> host() const {
    std::vector<T> h(static_cast<size_t>(n));
    if (n > 0) {
      EXPECT_EQ(cudaMemcpy(h.data(), p, sizeof(T) * size_t(n), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
};

template <class T>
void expect_bits_equal(const std::vector<T>& got, const std::vector<T>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "element " << i;
}

class DbuffTest : public kylcu_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    saved_ = kr::global_randstate;
  }
  void TearDown() override {
    kr::global_randstate = saved_;
    DeviceTest::TearDown();
  }
  xs64ss_state saved_;
};

TEST_F(DbuffTest, LaunchSizesFollowN) {
  struct tcase {
    int N;
    unsigned blocks;
  };
  for (const tcase c : {tcase{0, 1}, tcase{131071, 1}, tcase{131072, 2}, tcase{16777216, 129}}) {
    SCOPED_TRACE(c.N);
    dbuf<float> d(c.N);
    xs64ss_state s(7u);
    const xs64ss_state s0 = s;
    const long long launches = hooks::launch_count();
    EXPECT_EQ(kr::dbuff_randf(d.p, c.N, &s), kylcuda::kylcu_success);
    EXPECT_EQ(hooks::launch_count(), launches + 1);
    const hooks::launch_record r = hooks::last_launch();
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.grid.x, c.blocks);
    EXPECT_EQ(r.block.x, 128u);
    EXPECT_EQ(r.grid.y * r.grid.z * r.block.y * r.block.z, 1u);
    EXPECT_TRUE(same_state(s, incremented(s0, int(c.blocks) * 128)));
    if (c.N == 16777216) {
      // Every element written, each by the thread the mapping names: thread
      // 0 holds elements 0, 16512, 33024, ...
      expect_bits_equal(d.host(), reproduce<float>(c.N, s0, [](xs64ss_state* st) { return kr::randf(st); }));
    }
  }
}

struct fill_case {
  const char* name;
  // Runs the fill on a device buffer of N elements and returns it together
  // with the host reproduction, both as raw bytes.
  std::function<int(int N, xs64ss_state* s, std::vector<uint8_t>* got)> run;
  std::function<std::vector<uint8_t>(int N, xs64ss_state s0)> want;
  bool exact;
  int k;  // draws per element
};

template <class T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

template <class T, class Fill, class Draw>
fill_case make_case(const char* name, Fill fill, Draw draw, bool exact, kr::stream_split split, int k = 1) {
  return fill_case{name,
                   [fill](int N, xs64ss_state* s, std::vector<uint8_t>* got) {
                     dbuf<T> d(N);
                     const int status = fill(d.p, N, s);
                     *got = as_bytes(d.host());
                     return status;
                   },
                   [draw, split, k](int N, xs64ss_state s0) { return as_bytes(reproduce<T>(N, s0, draw, split, k)); },
                   exact, k};
}

// With `explicit_split` the fills take the split as their last argument;
// otherwise they are the original forms, which must act as increment.
std::vector<fill_case> fill_cases(kr::stream_split sp, bool explicit_split) {
  using kr::stream_split;
  const bool e = explicit_split;
  return {
      make_case<float>(
          "dbuff_randf",
          [sp, e](float* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_randf(b, N, s, sp) : kr::dbuff_randf(b, N, s);
          },
          [](xs64ss_state* s) { return kr::randf(s); }, true, sp),
      make_case<double>(
          "dbuff_rand",
          [sp, e](double* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_rand(b, N, s, sp) : kr::dbuff_rand(b, N, s);
          },
          [](xs64ss_state* s) { return kr::rand(s); }, true, sp),
      make_case<int>(
          "dbuff_randint 0..10",
          [sp, e](int* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_randint(b, N, 0, 10, s, sp) : kr::dbuff_randint(b, N, 0, 10, s);
          },
          [](xs64ss_state* s) { return kr::randint(0, 10, s); }, true, sp),
      make_case<int>(
          "dbuff_randint -5..7",
          [sp, e](int* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_randint(b, N, -5, 7, s, sp) : kr::dbuff_randint(b, N, -5, 7, s);
          },
          [](xs64ss_state* s) { return kr::randint(-5, 7, s); }, true, sp),
      make_case<float>(
          "dbuff_randnf",
          [sp, e](float* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_randnf(b, N, s, sp) : kr::dbuff_randnf(b, N, s);
          },
          [](xs64ss_state* s) { return kr::randnf(s); }, false, sp, 2),
      make_case<double>(
          "dbuff_randn",
          [sp, e](double* b, int N, xs64ss_state* s) {
            return e ? kr::dbuff_randn(b, N, s, sp) : kr::dbuff_randn(b, N, s);
          },
          [](xs64ss_state* s) { return kr::randn(s); }, false, sp, 2),
  };
}

template <class T>
void expect_near_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  const size_t n = got.size() / sizeof(T);
  for (size_t i = 0; i < n; ++i) {
    T g, w;
    std::memcpy(&g, got.data() + i * sizeof(T), sizeof(T));
    std::memcpy(&w, want.data() + i * sizeof(T), sizeof(T));
    if (std::isinf(w)) {
      ASSERT_EQ(g, w) << i;
    } else {
      ASSERT_NEAR(g, w, tol * (1 + std::fabs(w))) << i;
    }
  }
}

TEST_F(DbuffTest, EachFillEqualsTheInterleavedMapping) {
  // Three blocks and several passes of the grid-stride loop; threads run in
  // reverse order once, which must not matter.
  struct form {
    const char* name;
    kr::stream_split split;
    bool explicit_split;
  };
  const form forms[] = {{"original form", kr::stream_split::increment, false},
                        {"increment", kr::stream_split::increment, true},
                        {"jump", kr::stream_split::jump, true}};
  const int N = 300001;
  for (const form& f : forms)
    for (bool reverse : {false, true}) {
      hooks::set_reverse_thread_order(reverse);
      for (const fill_case& c : fill_cases(f.split, f.explicit_split)) {
        SCOPED_TRACE(std::string(c.name) + ", " + f.name + (reverse ? ", reversed" : ""));
        xs64ss_state s(12345u);
        const xs64ss_state s0 = s;
        std::vector<uint8_t> got;
        EXPECT_EQ(c.run(N, &s, &got), kylcuda::kylcu_success);
        const std::vector<uint8_t> want = c.want(N, s0);
        if (c.exact) {
          EXPECT_TRUE(got == want);
        } else if (got.size() == size_t(N) * sizeof(float)) {
          expect_near_bytes<float>(got, want, 1e-6);
        } else {
          expect_near_bytes<double>(got, want, 1e-14);
        }
        EXPECT_TRUE(same_state(s, after_fill(s0, N, f.split, c.k)));
      }
    }
}

TEST_F(DbuffTest, RandintStaysInRange) {
  const int N = 200000;
  dbuf<int> d(N);
  ASSERT_EQ(kr::dbuff_randint(d.p, N, 0, 10, nullptr), 1);
  std::vector<int> seen(10, 0);
  for (int v : d.host()) {
    ASSERT_TRUE(v >= 0 && v <= 9) << v;
    ++seen[size_t(v)];
  }
  for (int k = 0; k < 10; ++k) EXPECT_GT(seen[size_t(k)], 0) << k;
}

TEST_F(DbuffTest, NullStateUsesAndAdvancesTheDefault) {
  kr::global_randstate = xs64ss_state(0u);
  const xs64ss_state g0 = kr::global_randstate;
  const int N = 1000;
  dbuf<float> d(N);
  ASSERT_EQ(kr::dbuff_randf(d.p, N, nullptr), 1);
  EXPECT_TRUE(same_state(kr::global_randstate, incremented(g0, 128)));
  expect_bits_equal(d.host(), reproduce<float>(N, g0, [](xs64ss_state* s) { return kr::randf(s); }));
}

TEST_F(DbuffTest, ZeroNLaunchesOneBlockAndWritesNothing) {
  xs64ss_state s(3u);
  const xs64ss_state s0 = s;
  float* none = nullptr;
  EXPECT_EQ(kr::dbuff_randf(none, 0, &s), 1);
  EXPECT_EQ(hooks::last_launch().grid.x, 1u);
  EXPECT_TRUE(hooks::last_launch().ran);
  EXPECT_TRUE(same_state(s, incremented(s0, 128)));
  dbuf<int> d(4);
  EXPECT_EQ(kr::dbuff_randint(d.p, 0, 0, 10, &s), 1);
  for (int v : d.host()) EXPECT_EQ(uint32_t(v), 0xA5A5A5A5u);
}

TEST_F(DbuffTest, NegativeNIsRefusedBeforeAnything) {
  for (int N : {-1, -131072, -200000}) {
    SCOPED_TRACE(N);
    xs64ss_state s(9u);
    const xs64ss_state s0 = s;
    const long long launches = hooks::launch_count();
    hooks::fail_nth_alloc(1);  // any allocation would be counted
    std::string out;
    out = capture_stdout([&] { EXPECT_EQ(kr::dbuff_randf(nullptr, N, &s), kylcuda::kylcu_failure); });
    out += capture_stdout([&] { EXPECT_EQ(kr::dbuff_randint(nullptr, N, 0, 10, &s), kylcuda::kylcu_failure); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(hooks::injected_failures(), 0);
    EXPECT_EQ(hooks::launch_count(), launches);
    EXPECT_TRUE(same_state(s, s0));
    hooks::reset();
  }
}

struct named_fill {
  const char* name;
  std::function<int(int N, xs64ss_state* s)> fill;  // on a null buffer
};

std::vector<named_fill> all_fills() {
  return {{"dbuff_randf", [](int N, xs64ss_state* s) { return kr::dbuff_randf(nullptr, N, s); }},
          {"dbuff_rand", [](int N, xs64ss_state* s) { return kr::dbuff_rand(nullptr, N, s); }},
          {"dbuff_randnf", [](int N, xs64ss_state* s) { return kr::dbuff_randnf(nullptr, N, s); }},
          {"dbuff_randn", [](int N, xs64ss_state* s) { return kr::dbuff_randn(nullptr, N, s); }},
          {"dbuff_randint", [](int N, xs64ss_state* s) { return kr::dbuff_randint(nullptr, N, 0, 10, s); }}};
}

TEST_F(DbuffTest, WithoutADeviceEachFillReportsOnceAndFails) {
  hooks::set_device_count(0);
  for (const named_fill& f : all_fills()) {
    SCOPED_TRACE(f.name);
    xs64ss_state s(5u);
    const xs64ss_state s0 = s;
    const std::string out = capture_stdout([&] { EXPECT_EQ(f.fill(1000, &s), kylcuda::kylcu_failure); });
    EXPECT_EQ(out, std::string(f.name) + ": cuda error no CUDA-capable device is detected\n");
    EXPECT_TRUE(same_state(s, incremented(s0, 128)));
  }
}

TEST_F(DbuffTest, AFailedLaunchIsReportedOnceAndNothingIsLeft) {
  for (kr::stream_split split : {kr::stream_split::increment, kr::stream_split::jump}) {
    SCOPED_TRACE(split == kr::stream_split::jump ? "jump" : "increment");
    dbuf<int> d(1000);
    xs64ss_state s(1u);
    const xs64ss_state s0 = s;
    hooks::fail_nth_launch(1);
    const std::string out = capture_stdout([&] { EXPECT_EQ(kr::dbuff_randint(d.p, 1000, 0, 10, &s, split), -1); });
    EXPECT_EQ(out, "dbuff_randint: cuda error " + std::string(cudaGetErrorString(cudaErrorLaunchFailure)) + "\n");
    EXPECT_EQ(hooks::injected_failures(), 1);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1) << "only the caller's buffer is left";
    EXPECT_TRUE(same_state(s, after_fill(s0, 1000, split)));
    hooks::reset();
  }
}

// The threads derive their states in the kernel: a fill allocates, copies and
// frees nothing, so failures armed for those steps are never taken.
TEST_F(DbuffTest, AFillNeitherAllocatesNorCopies) {
  for (kr::stream_split split : {kr::stream_split::increment, kr::stream_split::jump}) {
    dbuf<float> d(300000);
    hooks::fail_nth_alloc(1);
    hooks::fail_nth_copy(1);
    std::string out = capture_stdout([&] { EXPECT_EQ(kr::dbuff_randf(d.p, 300000, nullptr, split), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(hooks::injected_failures(), 0);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
    hooks::reset();
  }
}

// Every thread's start as the kernel derives it (block 0's states from the
// host, then one matrix per set bit of the block index) against a plain jump
// by t * D, for launches up to the largest: INT_MAX elements, whose block
// indices use 14 bits, and past 2^31 for the stream forms, up to the largest
// length they take, whose block indices use all 24.
TEST_F(DbuffTest, JumpSplitStartsThreadTOneRunPerThreadIn) {
  struct tcase {
    int64_t N;
    int k;
  };
  const xs64ss_state base(77u);
  const int64_t longest = int64_t(kr::detail::dbuff_max_nblocks) * 131072 - 1;
  for (const tcase c : {tcase{0, 1}, tcase{1000, 1}, tcase{1000, 2}, tcase{300001, 1}, tcase{16777216, 2},
                        tcase{2147483647, 1}, tcase{2147483647, 2}, tcase{(int64_t(1) << 31) + 1000, 1},
                        tcase{int64_t(1) << 36, 2}, tcase{longest, 1}, tcase{longest, 2}}) {
    SCOPED_TRACE(std::to_string(c.N) + " elements, k = " + std::to_string(c.k));
    const int64_t S = threads_for(c.N);
    const uint64_t D = run_length(c.N, c.k);
    std::vector<int64_t> ts = {0, 1, 31, 32, 127, 128, 129, S / 2 + 3, S - 129, S - 128, S - 1};
    // Block indices with one bit, with all bits below the top one.
    for (int64_t b = 1; b * 128 < S; b *= 2) ts.push_back(b * 128 + (b % 128));
    for (int64_t b = 1; b * 128 < S; b = b * 2 + 1) ts.push_back(b * 128 + 127);
    for (int64_t t : ts) {
      if (t < 0 || t >= S) continue;
      ASSERT_TRUE(same_state(kr::detail::dbuff_jump_thread_start(base, size_t(c.N), c.k, t),
                             jumped(base, uint64_t(t) * D)))
          << "thread " << t;
    }
  }
  // Nothing drawn, nothing taken.
  xs64ss_state s(3u);
  const xs64ss_state s0 = s;
  float* none = nullptr;
  EXPECT_EQ(kr::dbuff_randf(none, 0, &s, kr::stream_split::jump), 1);
  EXPECT_TRUE(same_state(s, s0));
}

// The jump split once moved the caller's state by S * 2^32 whatever N was:
// with S = 128 and a period of 2^64 - 1, fill 2^25 began one draw after fill
// 0. Each fill now takes exactly its S * D draws, so fill m holds draws
// [m * S * D, (m + 1) * S * D) of the caller's sequence. The state
// arithmetic is checked fill by fill elsewhere; here the states of fills 1,
// 2^25 - 1, 2^25 and 2^25 + 1 are reached by it and those fills are run.
TEST_F(DbuffTest, SmallJumpFillsDoNotRepeatAfter2To25Calls) {
  const int N = 1000;
  const uint64_t per_fill = uint64_t(threads_for(N)) * run_length(N, 1);
  ASSERT_EQ(per_fill, 1024u);
  dbuf<double> d(N);
  const xs64ss_state s0(99u);
  auto fill_at = [&](uint64_t m) {
    xs64ss_state s = jumped(s0, m * per_fill);
    const xs64ss_state before = s;
    EXPECT_EQ(kr::dbuff_rand(d.p, N, &s, kr::stream_split::jump), 1);
    EXPECT_TRUE(same_state(s, jumped(before, per_fill)));
    const std::vector<double> got = d.host();
    expect_bits_equal(got, reproduce<double>(
                               N, before, [](xs64ss_state* st) { return kr::rand(st); }, kr::stream_split::jump));
    return got;
  };
  const uint64_t M = uint64_t(1) << 25;
  const std::vector<double> f0 = fill_at(0);
  std::vector<std::vector<double>> later;
  for (uint64_t m : {uint64_t(1), M - 1, M, M + 1}) later.push_back(fill_at(m));
  // No element of a later fill repeats one of fill 0, at any shift.
  std::vector<double> sorted0 = f0;
  std::sort(sorted0.begin(), sorted0.end());
  for (const std::vector<double>& f : later) {
    int repeats = 0;
    for (double v : f) repeats += std::binary_search(sorted0.begin(), sorted0.end(), v) ? 1 : 0;
    EXPECT_EQ(repeats, 0);
  }
}

// Adjacent threads' first draws: under increment their states differ in a
// few low bits and the draws correlate; under jump they must not. Seven fills
// of 2^24 give 7 * 16511 pairs; z = r * sqrt(pairs).
TEST_F(DbuffTest, AdjacentThreadsAreUncorrelatedUnderJump) {
  const int N = 16777216, S = 16512, fills = 7;
  dbuf<float> d(N);
  auto z_of = [&](kr::stream_split split) {
    xs64ss_state s(2024u);
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    long pairs = 0;
    std::vector<float> first(static_cast<size_t>(S));
    for (int f = 0; f < fills; ++f) {
      EXPECT_EQ(kr::dbuff_randf(d.p, N, &s, split), 1);
      EXPECT_EQ(cudaMemcpy(first.data(), d.p, sizeof(float) * size_t(S), cudaMemcpyDeviceToHost), cudaSuccess);
      for (int t = 0; t + 1 < S; ++t) {
        const double x = first[size_t(t)], y = first[size_t(t) + 1];
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
        ++pairs;
      }
    }
    const double n = double(pairs);
    const double r = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    return r * std::sqrt(n);
  };
  const double z_jump = z_of(kr::stream_split::jump);
  const double z_increment = z_of(kr::stream_split::increment);
  EXPECT_LT(std::fabs(z_jump), 6.0);
  EXPECT_GT(z_increment, 6.0) << "the check no longer sees the correlation it is meant to catch";
}

}  // namespace

namespace {

// Where a GPU would fault, the CPU runtime's registry lets each fill refuse
// a buffer that is not N elements of one live device block: one line with
// the runtime's invalid-value text, nothing written, no state drawn.
TEST_F(DbuffTest, ABufferOutsideOneDeviceBlockIsRefusedUntouched) {
  const std::string text = cudaGetErrorString(cudaErrorInvalidValue);
  const int N = 1000;
  dbuf<double> room(N + 8);  // the double fills need 8 bytes per element
  std::vector<double> host_block(N + 8, 0.0);
  std::memset(host_block.data(), 0x5A, host_block.size() * sizeof(double));
  struct where {
    const char* name;
    void* p;
    int n;  // elements asked for
  };
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, sizeof(double) * N), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  const where cases[] = {
      {"host vector", host_block.data(), N},
      {"one element past the block", room.p, N + 9},
      {"tail beyond the block", room.p + 16, N},
      {"freed block", freed, 10},
  };
  struct fill {
    const char* name;
    std::function<int(void*, int, xs64ss_state*)> run;
    const char* form = "";
  };
  const fill fills[] = {
      {"dbuff_randf", [](void* p, int n, xs64ss_state* s) { return kr::dbuff_randf(static_cast<float*>(p), n, s); }},
      {"dbuff_rand", [](void* p, int n, xs64ss_state* s) { return kr::dbuff_rand(static_cast<double*>(p), n, s); }},
      {"dbuff_randnf", [](void* p, int n, xs64ss_state* s) { return kr::dbuff_randnf(static_cast<float*>(p), n, s); }},
      {"dbuff_randn", [](void* p, int n, xs64ss_state* s) { return kr::dbuff_randn(static_cast<double*>(p), n, s); }},
      {"dbuff_randint",
       [](void* p, int n, xs64ss_state* s) { return kr::dbuff_randint(static_cast<int*>(p), n, 0, 10, s); }},
      // The split forms are checked as well, before any jump of the state.
      {"dbuff_randf",
       [](void* p, int n, xs64ss_state* s) {
         return kr::dbuff_randf(static_cast<float*>(p), n, s, kr::stream_split::jump);
       },
       " (jump)"},
      {"dbuff_randn",
       [](void* p, int n, xs64ss_state* s) {
         return kr::dbuff_randn(static_cast<double*>(p), n, s, kr::stream_split::jump);
       },
       " (jump)"},
  };
  const std::vector<double> room0 = room.host();
  for (const fill& f : fills) {
    for (const where& w : cases) {
      // Elements of 4 bytes: twice the count reaches as far as w.n doubles.
      const bool narrow = std::string(f.name) != "dbuff_rand" && std::string(f.name) != "dbuff_randn";
      const int n = narrow ? 2 * w.n : w.n;
      SCOPED_TRACE(std::string(f.name) + f.form + ", " + w.name);
      xs64ss_state s(21u);
      const xs64ss_state s0 = s;
      const long long launches = hooks::launch_count();
      const size_t blocks = hooks::live_blocks();
      const std::string out = capture_stdout([&] { EXPECT_EQ(f.run(w.p, n, &s), kylcuda::kylcu_failure); });
      EXPECT_EQ(out, std::string(f.name) + ": cuda error " + text + "\n");
      EXPECT_TRUE(same_state(s, s0));
      EXPECT_EQ(hooks::launch_count(), launches);
      EXPECT_EQ(hooks::live_blocks(), blocks);
    }
  }
  for (size_t i = 0; i < host_block.size(); ++i) ASSERT_EQ(bits(host_block[i]), 0x5A5A5A5A5A5A5A5Aull) << i;
  expect_bits_equal(room.host(), room0);
}

// The check accepts any stretch inside one block, not only its start.
TEST_F(DbuffTest, AStretchInsideOneBlockIsFilled) {
  dbuf<float> d(1000);
  xs64ss_state s(4u);
  const xs64ss_state s0 = s;
  ASSERT_EQ(kr::dbuff_randf(d.p + 100, 900, &s), kylcuda::kylcu_success);
  const std::vector<float> got = d.host();
  const std::vector<float> want = reproduce<float>(900, s0, [](xs64ss_state* st) { return kr::randf(st); });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bits(got[size_t(i)]), 0xA5A5A5A5u) << i;
  for (int i = 0; i < 900; ++i) ASSERT_EQ(bits(got[size_t(100 + i)]), bits(want[size_t(i)])) << i;
}

}  // namespace
