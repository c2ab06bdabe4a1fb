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

// The stream forms: the same bits as the forms above, the wider
// accumulators, the scratch protocol, and their errors. Results are read
// only after a synchronisation, as on a GPU.
namespace {

struct stream_guard {
  cudaStream_t s = nullptr;
  stream_guard() { EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess); }
  ~stream_guard() { cudaStreamDestroy(s); }
  stream_guard(const stream_guard&) = delete;
  stream_guard& operator=(const stream_guard&) = delete;
};

// Raw device bytes for scratch and results, freed on scope exit.
struct dbytes {
  void* p = nullptr;
  explicit dbytes(size_t n) { EXPECT_EQ(cudaMalloc(&p, n == 0 ? 1 : n), cudaSuccess); }
  ~dbytes() { cudaFree(p); }
  dbytes(const dbytes&) = delete;
  dbytes& operator=(const dbytes&) = delete;
  template <class T>
  T* as() const {
    return static_cast<T*>(p);
  }
};

template <class T>
T read_back(const T* d) {
  T v;
  EXPECT_EQ(cudaMemcpy(&v, d, sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// The whole protocol once: query, scratch, queue, synchronise, read.
template <class Acc, class T>
Acc stream_sum(const T* dbuf, size_t N, cudaStream_t st) {
  size_t bytes = 0;
  EXPECT_EQ((kylcuda::dbuff_sum<T, Acc>(nullptr, bytes, dbuf, N, nullptr, st)), kylcuda::kylcu_success);
  dbytes temp(bytes), res(sizeof(Acc));
  EXPECT_EQ(kylcuda::dbuff_sum(temp.p, bytes, dbuf, N, res.as<Acc>(), st), kylcuda::kylcu_success);
  EXPECT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  return read_back(res.as<Acc>());
}

template <class T>
std::pair<T, T> stream_minmax(const T* dbuf, size_t N, cudaStream_t st) {
  size_t bytes = 0;
  EXPECT_EQ(kylcuda::dbuff_minmax<T>(nullptr, bytes, dbuf, N, nullptr, nullptr, st), kylcuda::kylcu_success);
  dbytes temp(bytes), res(2 * sizeof(T));
  EXPECT_EQ(kylcuda::dbuff_minmax(temp.p, bytes, dbuf, N, res.as<T>(), res.as<T>() + 1, st), kylcuda::kylcu_success);
  EXPECT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  return {read_back(res.as<T>()), read_back(res.as<T>() + 1)};
}

template <class T>
void expect_stream_forms_match(const std::vector<T>& h, int N, cudaStream_t st) {
  SCOPED_TRACE(N);
  device_vector<T> b(h);
  EXPECT_EQ(kylcu_test::bits(stream_sum<T>(b.p, size_t(N), st)), kylcu_test::bits(kylcuda::dbuff_sum(b.p, N)));
  T mn = T(7), mx = T(7);
  kylcuda::dbuff_minmax(b.p, N, &mn, &mx);
  const std::pair<T, T> got = stream_minmax(b.p, size_t(N), st);
  EXPECT_EQ(kylcu_test::bits(got.first), kylcu_test::bits(mn));
  EXPECT_EQ(kylcu_test::bits(got.second), kylcu_test::bits(mx));
  device_vector<T> c(h);
  kylcuda::dbuff_setall(b.p, N, T(3));
  EXPECT_EQ(kylcuda::dbuff_setall(c.p, size_t(N), T(3), st), kylcuda::kylcu_success);
  EXPECT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  EXPECT_EQ(c.pull(), b.pull());
}

// Values with a full mantissa, whose sums round: a different order of
// additions shows in the last bits, where sample()'s eighths add exactly.
template <class T>
std::vector<T> rough(int n) {
  std::vector<T> v(n);
  uint32_t x = 777;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = T(x) / T(4294967296.0) * T(1000) - T(499.9);
  }
  return v;
}

// Every launch size of the table above, N = 0 among them (0 for each
// result), and NaNs where they count and where they are ignored.
TEST_F(Reductions, StreamFormsGiveTheSameBits) {
  stream_guard st;
  for (int N : {0, 1, 7, 25, 26, 100, 101, 1000, 12345, 300000}) {
    const int n = N == 0 ? 1 : N;  // a block to point at
    expect_stream_forms_match(rough<float>(n), N, st.s);
    expect_stream_forms_match(rough<double>(n), N, st.s);
    expect_stream_forms_match(sample<int>(n), N, st.s);
  }
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  for (std::vector<int> nan_at : {std::vector<int>{0}, {1, 151, 999}, {7, 500}}) {
    std::vector<float> h = rough<float>(1000);
    for (int i : nan_at) h[i] = qnan;
    expect_stream_forms_match(h, 1000, st.s);
  }
}

// 2^25 float ones: a float total stops being exact past 2^24, a double one
// is exact. 2^24 ints of 200 pass INT_MAX, a long long total does not. The
// buffers are set on the device by the stream form of setall.
TEST_F(Reductions, WiderAccumulatorsNeitherRoundNorWrap) {
  stream_guard st;
  {
    const size_t N = size_t(1) << 25;
    dbytes b(N * sizeof(float));
    ASSERT_EQ(kylcuda::dbuff_setall(b.as<float>(), N, 1.0f, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(stream_sum<double>(b.as<float>(), N, st.s), 33554432.0);
    EXPECT_NE(stream_sum<float>(b.as<float>(), N, st.s), 33554432.0f)
        << "the float total came out exact: the case no longer shows what the wider accumulator is for";
  }
  {
    const size_t N = size_t(1) << 24;
    dbytes b(N * sizeof(int));
    ASSERT_EQ(kylcuda::dbuff_setall(b.as<int>(), N, 200, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(stream_sum<long long>(b.as<int>(), N, st.s), 3355443200LL);
  }
}

// Each float is widened before it is added, in the threads' partials too: a
// thousand or more floats of 24 bits then add exactly in double, where
// partials kept in float would round.
TEST_F(Reductions, DoubleAccumulatorWidensEveryElement) {
  stream_guard st;
  for (int N : {100, 101, 1000, 12345, 300000}) {
    const std::vector<float> h = rough<float>(N);
    device_vector<float> b(h);
    double exact = 0;
    for (float v : h) exact += double(v);
    EXPECT_EQ(stream_sum<double>(b.p, size_t(N), st.s), exact) << N;
  }
}

// A null temp only answers how many bytes a call needs: nothing is queued
// or written, whatever temp_bytes held. That many bytes serve; one fewer, or
// a misaligned start, are refused with one line before anything is queued.
TEST_F(Reductions, ScratchIsQueriedThenChecked) {
  stream_guard st;
  const std::string invalid = cudaGetErrorString(cudaErrorInvalidValue);
  for (size_t N : {size_t(0), size_t(50), size_t(16777216)}) {
    SCOPED_TRACE(N);
    dbytes buf(N * sizeof(float)), res(4 * sizeof(double));
    const long long launches = hooks::launch_count(), allocs = hooks::allocation_calls();
    size_t sum_bytes = 12345, mm_bytes = 12345;
    EXPECT_EQ(kylcuda::dbuff_sum(nullptr, sum_bytes, buf.as<float>(), N, res.as<double>(), st.s),
              kylcuda::kylcu_success);
    EXPECT_EQ(kylcuda::dbuff_minmax<float>(nullptr, mm_bytes, buf.as<float>(), N, res.as<float>(), nullptr, st.s),
              kylcuda::kylcu_success);
    EXPECT_EQ(hooks::launch_count(), launches);
    EXPECT_EQ(hooks::allocation_calls(), allocs);
    // Never 0: a zero-byte block would come back null and make the next call a query again.
    EXPECT_GT(sum_bytes, 0u);
    EXPECT_GT(mm_bytes, 0u);
    EXPECT_EQ(sum_bytes % sizeof(double), 0u);
    if (N > 0) {
      ASSERT_EQ(kylcuda::dbuff_setall(buf.as<float>(), N, 1.0f, st.s), kylcuda::kylcu_success);
    }

    dbytes sum_temp(sum_bytes + 8), mm_temp(mm_bytes + 8);
    const double mark = -3.0;
    ASSERT_EQ(cudaMemcpy(res.as<double>(), &mark, sizeof mark, cudaMemcpyHostToDevice), cudaSuccess);
    struct attempt {
      const char* what;
      size_t shift, less;
    };
    for (const attempt& a : {attempt{"one byte short", 0, 1}, attempt{"misaligned", 1, 0}}) {
      SCOPED_TRACE(a.what);
      const long long before = hooks::launch_count();
      size_t sb = sum_bytes - a.less, mb = mm_bytes - a.less;
      std::string out = kylcu_test::capture_stdout([&] {
        EXPECT_EQ(kylcuda::dbuff_sum(sum_temp.as<char>() + a.shift, sb, buf.as<float>(), N, res.as<double>(), st.s),
                  kylcuda::kylcu_failure);
      });
      EXPECT_EQ(out, "kylcu::dbuff_sum error: " + invalid + "\n");
      out = kylcu_test::capture_stdout([&] {
        EXPECT_EQ(kylcuda::dbuff_minmax<float>(mm_temp.as<char>() + a.shift, mb, buf.as<float>(), N, res.as<float>() + 2,
                                        nullptr, st.s),
                  kylcuda::kylcu_failure);
      });
      EXPECT_EQ(out, "kylcu::dbuff_minmax error: " + invalid + "\n");
      EXPECT_EQ(hooks::launch_count(), before);
      ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
      EXPECT_EQ(read_back(res.as<double>()), mark);
    }
    ASSERT_EQ(kylcuda::dbuff_sum(sum_temp.p, sum_bytes, buf.as<float>(), N, res.as<double>(), st.s),
              kylcuda::kylcu_success);
    ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
    EXPECT_EQ(read_back(res.as<double>()), double(N));
  }
}

// minmax stores only through the non-null results; with neither it queues
// nothing. N = 0 gives 0 for both.
TEST_F(Reductions, StreamMinmaxStoresOnlyWhatIsAskedFor) {
  stream_guard st;
  device_vector<int> b(std::vector<int>{5, -9, 12, 3});
  size_t bytes = 0;
  ASSERT_EQ(kylcuda::dbuff_minmax<int>(nullptr, bytes, b.p, 4, nullptr, nullptr, st.s), kylcuda::kylcu_success);
  dbytes temp(bytes);
  device_vector<int> res(std::vector<int>{77, 77});
  ASSERT_EQ(kylcuda::dbuff_minmax<int>(temp.p, bytes, b.p, 4, nullptr, res.p + 1, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_EQ(res.pull(), (std::vector<int>{77, 12}));
  ASSERT_EQ(kylcuda::dbuff_minmax<int>(temp.p, bytes, b.p, 4, res.p, nullptr, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_EQ(res.pull(), (std::vector<int>{-9, 12}));
  const long long launches = hooks::launch_count();
  EXPECT_EQ(kylcuda::dbuff_minmax<int>(temp.p, bytes, b.p, 4, nullptr, nullptr, st.s), kylcuda::kylcu_success);
  EXPECT_EQ(hooks::launch_count(), launches);
  ASSERT_EQ(kylcuda::dbuff_minmax<int>(temp.p, bytes, b.p, 0, res.p, res.p + 1, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_EQ(res.pull(), (std::vector<int>{0, 0}));
}

// Each bad argument is refused with the routine's line and the runtime's
// invalid-value text before anything is queued; the result keeps its value.
TEST_F(Reductions, StreamArgumentsAreCheckedBeforeAnythingIsQueued) {
  stream_guard st;
  const std::string invalid = cudaGetErrorString(cudaErrorInvalidValue);
  device_vector<float> b(std::vector<float>(64, 2.0f)), res(std::vector<float>(2, -1.0f));
  std::vector<float> host(64, 2.0f);
  size_t bytes = 0;
  ASSERT_EQ((kylcuda::dbuff_sum<float, float>(nullptr, bytes, b.p, 64, nullptr, st.s)), kylcuda::kylcu_success);
  size_t mm_bytes = 0;
  ASSERT_EQ(kylcuda::dbuff_minmax<float>(nullptr, mm_bytes, b.p, 64, nullptr, nullptr, st.s), kylcuda::kylcu_success);
  dbytes temp(bytes > mm_bytes ? bytes : mm_bytes);
  std::vector<char> host_temp(bytes > mm_bytes ? bytes : mm_bytes);
  float host_result = -1.0f;
  const struct {
    const char* what;
    void* temp;
    const float* dbuf;
    size_t N;
    float* result;
  } cases[] = {
      {"null buffer", temp.p, nullptr, 64, res.p},
      {"host buffer", temp.p, host.data(), 64, res.p},
      {"buffer shorter than N", temp.p, b.p + 1, 64, res.p},
      {"N whose bytes pass the address space", temp.p, b.p, SIZE_MAX / 2, res.p},
      {"host scratch", host_temp.data(), b.p, 64, res.p},
      {"host result", temp.p, b.p, 64, &host_result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long long launches = hooks::launch_count();
    size_t sb = bytes, mb = mm_bytes;
    std::string out = kylcu_test::capture_stdout(
        [&] { EXPECT_EQ(kylcuda::dbuff_sum(c.temp, sb, c.dbuf, c.N, c.result, st.s), kylcuda::kylcu_failure); });
    EXPECT_EQ(out, "kylcu::dbuff_sum error: " + invalid + "\n");
    out = kylcu_test::capture_stdout([&] {
      EXPECT_EQ(kylcuda::dbuff_minmax(c.temp, mb, c.dbuf, c.N, c.result, c.result, st.s), kylcuda::kylcu_failure);
    });
    EXPECT_EQ(out, "kylcu::dbuff_minmax error: " + invalid + "\n");
    if (c.temp == temp.p && c.result == res.p) {
      out = kylcu_test::capture_stdout([&] {
        EXPECT_EQ(kylcuda::dbuff_setall(const_cast<float*>(c.dbuf), c.N, 9.0f, st.s), kylcuda::kylcu_failure);
      });
      EXPECT_EQ(out, "kylcu::dbuff_setall error: " + invalid + "\n");
    }
    EXPECT_EQ(hooks::launch_count(), launches);
  }
  const std::string out = kylcu_test::capture_stdout([&] {
    EXPECT_EQ((kylcuda::dbuff_sum<float, float>(temp.p, bytes, b.p, 64, nullptr, st.s)), kylcuda::kylcu_failure);
  });
  EXPECT_EQ(out, "kylcu::dbuff_sum error: " + invalid + "\n");
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_EQ(res.pull(), std::vector<float>(2, -1.0f));
  EXPECT_EQ(host_result, -1.0f);
  EXPECT_EQ(host, std::vector<float>(64, 2.0f));
  EXPECT_EQ(b.pull(), std::vector<float>(64, 2.0f));
}

// A refused launch, of the partials or of the finishing kernel, is the
// call's status and one line at once; nothing waits and the result keeps its
// value. N = 1000 runs both kernels of each reduction.
TEST_F(Reductions, AStreamLaunchFailureIsTheStatus) {
  stream_guard st;
  const std::string text = cudaGetErrorString(cudaErrorLaunchFailure);
  device_vector<double> b(std::vector<double>(1000, 0.5)), res(std::vector<double>(2, -1.0));
  size_t bytes = 0, mm_bytes = 0;
  ASSERT_EQ((kylcuda::dbuff_sum<double, double>(nullptr, bytes, b.p, 1000, nullptr, st.s)),
            kylcuda::kylcu_success);
  ASSERT_EQ(kylcuda::dbuff_minmax<double>(nullptr, mm_bytes, b.p, 1000, nullptr, nullptr, st.s),
            kylcuda::kylcu_success);
  dbytes temp(bytes), mm_temp(mm_bytes);
  const long long syncs = hooks::device_sync_calls();
  for (int k : {1, 2}) {
    SCOPED_TRACE(k == 1 ? "partials" : "finish");
    hooks::fail_nth_launch(k);
    std::string out = kylcu_test::capture_stdout([&] {
      EXPECT_EQ(kylcuda::dbuff_sum(temp.p, bytes, b.p, 1000, res.p, st.s), kylcuda::kylcu_failure);
    });
    EXPECT_EQ(out, "kylcu::dbuff_sum error: " + text + "\n");
    hooks::fail_nth_launch(k);
    out = kylcu_test::capture_stdout([&] {
      EXPECT_EQ(kylcuda::dbuff_minmax(mm_temp.p, mm_bytes, b.p, 1000, res.p, res.p + 1, st.s),
                kylcuda::kylcu_failure);
    });
    EXPECT_EQ(out, "kylcu::dbuff_minmax error: " + text + "\n");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  hooks::fail_nth_launch(1);
  const std::string out = kylcu_test::capture_stdout(
      [&] { EXPECT_EQ(kylcuda::dbuff_setall(b.p, 1000, 4.0, st.s), kylcuda::kylcu_failure); });
  EXPECT_EQ(out, "kylcu::dbuff_setall error: " + text + "\n");
  EXPECT_EQ(hooks::device_sync_calls(), syncs);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_EQ(res.pull(), std::vector<double>(2, -1.0));
  EXPECT_EQ(b.pull(), std::vector<double>(1000, 0.5));
}

// Past 2^31 elements, by single threads run by hand in a grid of more than
// 2^31 threads, each owning at most one element: the last element's thread
// reduces it, the thread at N stores a zero partial (sum), writes nothing
// (minmax, setall). One cell stands for each element.
TEST_F(Reductions, StreamKernelsIndexPast2To31) {
  const int64_t N = (int64_t(1) << 31) + 1000;
  constexpr unsigned nthreads = 128, nblocks = (1u << 24) + 16;
  auto as_thread = [&](int64_t t, auto call) {
    kylcu_test::one_kernel_thread thread(nblocks, nthreads, unsigned(t / nthreads), unsigned(t % nthreads));
    call();
  };
  float in[4] = {-7.0f, 2.5f, -7.0f, -7.0f};  // elements N - 2, N - 1, N, N + 1
  float* const buf = kylcu_test::as_element(&in[0], N - 2);
  double sums[4] = {-7.0, -7.0, -7.0, -7.0};
  float pmax[4] = {-7.0f, -7.0f, -7.0f, -7.0f}, pmin[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
  double* const ps = kylcu_test::as_element(&sums[0], N - 2);
  float* const px = kylcu_test::as_element(&pmax[0], N - 2);
  float* const pn = kylcu_test::as_element(&pmin[0], N - 2);
  for (int64_t t : {N - 1, N}) {
    as_thread(t, [&] { kylcuda::dbuff_sum_partials_kf<float, double>(buf, N, ps); });
    as_thread(t, [&] { kylcuda::dbuff_minmax_partials_kf<float>(buf, N, px, pn); });
  }
  EXPECT_EQ(sums[1], 2.5);
  EXPECT_EQ(sums[2], 0.0) << "a thread past the end stores a zero partial";
  EXPECT_EQ(pmax[1], 2.5f);
  EXPECT_EQ(pmin[1], 2.5f);
  EXPECT_EQ(pmax[2], -7.0f);
  EXPECT_EQ(pmin[2], -7.0f);
  for (int64_t t : {N - 1, N}) as_thread(t, [&] { kylcuda::dbuff_setall_n64_kf<float>(buf, N, 4.0f); });
  EXPECT_EQ(in[1], 4.0f);
  EXPECT_EQ(in[2], -7.0f);
  for (const float* cells : {in, pmax, pmin}) {
    EXPECT_EQ(cells[0], -7.0f);
    EXPECT_EQ(cells[3], -7.0f);
  }
  EXPECT_EQ(sums[0], -7.0);
  EXPECT_EQ(sums[3], -7.0);
}

}  // namespace
