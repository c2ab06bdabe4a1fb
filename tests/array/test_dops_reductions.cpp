#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "array/kylcuarray_dops.cuh"
#include "tests/support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

using kylcu_test::device_vector;

// Values with both signs and no pattern that a wrong stride could match.
template <class T>
std::vector<T> sample(int n) {
  std::vector<T> v(n);
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = T(int(x >> 20) - 2048) / T(8);
  }
  return v;
}

using Reductions = kylcu_test::DeviceTest;

TEST_F(Reductions, LaunchSizeTable) {
  const struct {
    int N;
    unsigned sum_blocks, sum_threads, mm_blocks, mm_threads;
  } table[] = {
      {100, 1, 1, 25, 2},  {101, 10, 3, 25, 2}, {25, 1, 1, 1, 1},
      {26, 1, 1, 25, 1},   {16777216, 10, 512, 25, 512},
  };
  for (const auto& t : table) {
    device_vector<float> b(std::vector<float>(t.N, 1.0f));
    EXPECT_EQ(kylcuda::dbuff_sum(b.p, t.N), float(t.N));
    auto l = hooks::last_launch();
    EXPECT_TRUE(l.ran);
    EXPECT_EQ(l.grid.x, t.sum_blocks) << t.N;
    EXPECT_EQ(l.block.x, t.sum_threads) << t.N;
    float mn = 0, mx = 0;
    kylcuda::dbuff_minmax(b.p, t.N, &mn, &mx);
    l = hooks::last_launch();
    EXPECT_EQ(l.grid.x, t.mm_blocks) << t.N;
    EXPECT_EQ(l.block.x, t.mm_threads) << t.N;
    EXPECT_EQ(mn, 1.0f);
    EXPECT_EQ(mx, 1.0f);
  }
}

template <class T>
void check_against_host(int N) {
  const std::vector<T> h = sample<T>(N);
  device_vector<T> b(h);
  long double ref = 0;
  T mn = h[0], mx = h[0];
  for (T v : h) {
    ref += v;
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  hooks::set_reverse_thread_order(false);
  const T s = kylcuda::dbuff_sum(b.p, N);
  T gmin = T(7), gmax = T(7);
  kylcuda::dbuff_minmax(b.p, N, &gmin, &gmax);
  const double tol = std::is_same<T, float>::value ? 1e-3 * N : 1e-9;
  EXPECT_NEAR(double(s), double(ref), tol) << N;
  EXPECT_EQ(gmin, mn) << N;
  EXPECT_EQ(gmax, mx) << N;
  // Each partial is added in index order, so the thread order cannot change
  // even the last bit.
  hooks::set_reverse_thread_order(true);
  EXPECT_EQ(kylcu_test::bits(kylcuda::dbuff_sum(b.p, N)), kylcu_test::bits(s)) << N;
  T rmin, rmax;
  kylcuda::dbuff_minmax(b.p, N, &rmin, &rmax);
  EXPECT_EQ(rmin, mn);
  EXPECT_EQ(rmax, mx);
}

TEST_F(Reductions, MatchTheHostForEveryType) {
  for (int N : {1, 7, 25, 26, 100, 101, 1000, 12345}) {
    check_against_host<float>(N);
    check_against_host<double>(N);
    check_against_host<int>(N);
  }
}

TEST_F(Reductions, NanOnlyCountsAtElementZero) {
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  // N = 1000 runs 25 x 6 threads: stride 150, thread 1 owns 1, 151, 301, ...
  const int N = 1000;
  const struct {
    std::vector<int> nan_at;
    bool nan_result;
  } cases[] = {
      {{0}, true},
      {{0, 1, 500}, true},
      {{1}, false},  // a NaN heading thread 1's share must not hide 151 and 301
      {{1, 2, 3, 999}, false},
      {{151, 301}, false},  // the extremes themselves replaced: the next ones win
      {{7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98}, false},
  };
  for (const auto& c : cases) {
    std::vector<float> h(N);
    for (int i = 0; i < N; ++i) h[i] = float(i % 97);
    h[151] = 1000.0f;  // the maximum, in thread 1's share
    h[301] = -1000.0f;  // the minimum, in thread 1's share
    for (int i : c.nan_at) h[i] = qnan;
    float mn = qnan, mx = qnan;
    for (int i = 0; i < N; ++i) {
      if (std::isnan(h[i])) continue;
      if (std::isnan(mn) || h[i] < mn) mn = h[i];
      if (std::isnan(mx) || h[i] > mx) mx = h[i];
    }
    device_vector<float> b(h);
    float gmin = 0, gmax = 0;
    kylcuda::dbuff_minmax(b.p, N, &gmin, &gmax);
    if (c.nan_result) {
      EXPECT_TRUE(std::isnan(gmin));
      EXPECT_TRUE(std::isnan(gmax));
    } else {
      EXPECT_EQ(gmin, mn) << c.nan_at[0];
      EXPECT_EQ(gmax, mx) << c.nan_at[0];
    }
  }
  // N = 26: thread 1 owns element 1 alone; its NaN partial is ignored.
  std::vector<float> h(26, 2.0f);
  h[1] = qnan;
  h[25] = 5.0f;
  device_vector<float> b(h);
  float gmin = 0, gmax = 0;
  kylcuda::dbuff_minmax(b.p, 26, &gmin, &gmax);
  EXPECT_EQ(gmin, 2.0f);
  EXPECT_EQ(gmax, 5.0f);
}

TEST_F(Reductions, EmptyInputsAndNullResults) {
  device_vector<float> b(std::vector<float>{3.0f, -4.0f, 9.0f});
  const long long launches = hooks::launch_count();
  for (auto c : {std::pair<float*, int>{nullptr, 3}, {b.p, 0}, {b.p, -1}}) {
    EXPECT_EQ(kylcuda::dbuff_sum(c.first, c.second), 0.0f);
    float mn = 5, mx = 5;
    kylcuda::dbuff_minmax(c.first, c.second, &mn, &mx);
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    kylcuda::dbuff_minmax<float>(c.first, c.second, nullptr, nullptr);
    kylcuda::dbuff_setall(c.first, c.second, 1.0f);
  }
  EXPECT_EQ(hooks::launch_count(), launches);
  EXPECT_EQ(b.pull(), (std::vector<float>{3.0f, -4.0f, 9.0f}));

  float mx = 0;
  kylcuda::dbuff_minmax<float>(b.p, 3, nullptr, &mx);
  EXPECT_EQ(mx, 9.0f);
  float mn = 0;
  kylcuda::dbuff_minmax<float>(b.p, 3, &mn, nullptr);
  EXPECT_EQ(mn, -4.0f);
}

TEST_F(Reductions, SetallCoversEveryElementWhateverTheLaunch) {
  const int N = 1000;
  const struct {
    int nblocks, nthreads;
  } launches[] = {{1, 1}, {2, 3}, {7, 64}, {256, 512}};
  for (bool reverse : {false, true}) {
    hooks::set_reverse_thread_order(reverse);
    for (const auto& l : launches) {
      device_vector<int> b(std::vector<int>(N + 8, -1));
      kylcuda::dbuff_setall(b.p, N, 42, l.nblocks, l.nthreads);
      std::vector<int> expect(N + 8, 42);
      for (int i = N; i < N + 8; ++i) expect[i] = -1;
      EXPECT_EQ(b.pull(), expect) << l.nblocks << "x" << l.nthreads;
    }
  }
  device_vector<double> d(std::vector<double>(10, 0.0));
  kylcuda::dbuff_setall(d.p, 10, 2.5);
  EXPECT_EQ(hooks::last_launch().grid.x, unsigned(kylcuda::kylcu_defnblocks));
  EXPECT_EQ(hooks::last_launch().block.x, unsigned(kylcuda::kylcu_defnthreads));
  EXPECT_EQ(d.pull(), std::vector<double>(10, 2.5));
}

TEST_F(Reductions, FailuresAreReportedAndReleased) {
  device_vector<float> b(std::vector<float>(500, 1.0f));
  enum { alloc, alloc2, copy, launch };
  const struct {
    int what;
    const char* text;
  } cases[] = {{alloc, "out of memory"},
               {alloc2, "out of memory"},
               {copy, "an illegal memory access was encountered"},
               {launch, "unspecified launch failure"}};
  for (const auto& c : cases) {
    auto arm = [&] {
      if (c.what == alloc) hooks::fail_nth_alloc(1);
      if (c.what == alloc2) hooks::fail_nth_alloc(2);
      if (c.what == copy) hooks::fail_nth_copy(1);
      if (c.what == launch) hooks::fail_nth_launch(1);
    };
    arm();
    float s = -1;
    std::string out = kylcu_test::capture_stdout([&] { s = kylcuda::dbuff_sum(b.p, 500); });
    // A sum needs one scratch block: its second allocation is the next call's.
    if (c.what != alloc2) {
      EXPECT_EQ(out, std::string("kylcu::dbuff_sum error: ") + c.text + "\n");
      EXPECT_EQ(s, 0.0f);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(s, 500.0f);
      hooks::fail_nth_alloc(0);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);

    arm();
    float mn = 5, mx = 5;
    out = kylcu_test::capture_stdout([&] { kylcuda::dbuff_minmax(b.p, 500, &mn, &mx); });
    EXPECT_EQ(out, std::string("kylcu::dbuff_minmax error: ") + c.text + "\n");
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
  }
  const std::string out = kylcu_test::capture_stdout([&] { kylcuda::dbuff_setall(b.p, 500, 3.0f, 1, 2048); });
  EXPECT_EQ(out, "kylcu::dbuff_setall error: invalid configuration argument\n");
  EXPECT_EQ(b.pull(), std::vector<float>(500, 1.0f));
}

// The last thread of the widest grid whose thread count fits an int, over
// INT_MAX - 2 elements: it owns one element, and its next index passes
// INT_MAX, so each loop must count in more than 32 bits to stop. Cells
// stand in for the buffers; the neighbours show nothing else was touched.
TEST(ReductionKernels, LastIndexNearIntMaxStopsInRange) {
  constexpr unsigned nblocks = 2097151, nthreads = 1024;
  const int64_t last = int64_t(nblocks) * nthreads - 1;  // 2147482623
  const int N = INT_MAX - 2;
  enum { sum, minmax, setall };
  for (int kernel : {sum, minmax, setall}) {
    float in[3] = {-7.0f, 2.5f, -7.0f};
    float p1[3] = {-7.0f, -7.0f, -7.0f}, p2[3] = {-7.0f, -7.0f, -7.0f};
    {
      kylcu_test::one_kernel_thread thread(nblocks, nthreads, nblocks - 1, nthreads - 1);
      float* const buf = kylcu_test::as_element(&in[1], last);
      if (kernel == sum) kylcuda::dbuff_sum_kf<float>(buf, N, kylcu_test::as_element(&p1[1], last));
      if (kernel == minmax) {
        kylcuda::dbuff_minmax_kf<float>(buf, N, kylcu_test::as_element(&p1[1], last),
                                        kylcu_test::as_element(&p2[1], last));
      }
      if (kernel == setall) kylcuda::dbuff_setall_kf<float>(buf, N, 4.0f);
    }
    EXPECT_EQ(in[1], kernel == setall ? 4.0f : 2.5f) << kernel;
    EXPECT_EQ(p1[1], kernel == setall ? -7.0f : 2.5f) << kernel;
    EXPECT_EQ(p2[1], kernel == minmax ? 2.5f : -7.0f) << kernel;
    for (const float* cells : {in, p1, p2}) {
      EXPECT_EQ(cells[0], -7.0f) << kernel;
      EXPECT_EQ(cells[2], -7.0f) << kernel;
    }
  }
}

}  // namespace

namespace {

// The CPU runtime knows its live blocks: a host pointer, or a device block
// shorter than N, is refused with the routine's usual line and the
// runtime's invalid-value text, before anything is launched or written.
TEST_F(Reductions, ABufferOutsideOneDeviceBlockIsRefused) {
  const std::string text = cudaGetErrorString(cudaErrorInvalidValue);
  std::vector<float> host(64, 7.0f);
  device_vector<float> shorter(std::vector<float>(63, 7.0f));
  for (float* p : {host.data(), shorter.p}) {
    SCOPED_TRACE(p == host.data() ? "host vector" : "device block of N - 1");
    const long long launches = hooks::launch_count();
    const size_t blocks = hooks::live_blocks();
    float mn = 5, mx = 5;
    std::string out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::dbuff_sum(p, 64), 0.0f); });
    EXPECT_EQ(out, "kylcu::dbuff_sum error: " + text + "\n");
    out = kylcu_test::capture_stdout([&] { kylcuda::dbuff_minmax(p, 64, &mn, &mx); });
    EXPECT_EQ(out, "kylcu::dbuff_minmax error: " + text + "\n");
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    out = kylcu_test::capture_stdout([&] { kylcuda::dbuff_setall(p, 64, 1.0f); });
    EXPECT_EQ(out, "kylcu::dbuff_setall error: " + text + "\n");
    EXPECT_EQ(hooks::launch_count(), launches);
    EXPECT_EQ(hooks::live_blocks(), blocks);
  }
  EXPECT_EQ(host, std::vector<float>(64, 7.0f));
  EXPECT_EQ(shorter.pull(), std::vector<float>(63, 7.0f));
  // The same routines on a stretch inside the block work as usual.
  EXPECT_EQ(kylcuda::dbuff_sum(shorter.p + 3, 60), 420.0f);
  kylcuda::dbuff_setall(shorter.p + 60, 3, 1.0f);
  float mn = 0, mx = 0;
  kylcuda::dbuff_minmax(shorter.p + 59, 4, &mn, &mx);
  EXPECT_EQ(mn, 1.0f);
  EXPECT_EQ(mx, 7.0f);
}

}  // namespace
