// The device fills queued on a stream: the bytes and states of the forms
// that wait for the device, no wait and no allocation inside, their order on
// one stream and across two, their errors, and lengths past 2^31.
//
// Every result is read after a synchronisation (a stream, an event or a
// blocking copy), as a GPU requires, so that these tests stay right when the
// CPU runtime runs stream work asynchronously.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "array/kylcuarray_dops.cuh"
#include "core/kylculib3.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "support/kylcu_test_support.hpp"

namespace kr = kylcuda::random;
using kr::stream_split;
using kr::xs64ss_state;
namespace hooks = kylcu_cpurt::hooks;
using kylcu_test::capture_stdout;

namespace {

bool same_state(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

// Raw device bytes, preset to a pattern no fill gives in every element.
struct dbytes {
  void* p = nullptr;
  size_t n;
  explicit dbytes(size_t bytes) : n(bytes) {
    EXPECT_EQ(cudaMalloc(&p, n == 0 ? 1 : n), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0xA5, n == 0 ? 1 : n), cudaSuccess);
  }
  ~dbytes() { cudaFree(p); }
  dbytes(const dbytes&) = delete;
  dbytes& operator=(const dbytes&) = delete;
  template <class T>
  T* as() const {
    return static_cast<T*>(p);
  }
  // A blocking copy: it waits for the legacy default stream, and so for the
  // blocking streams these tests create.
  std::vector<uint8_t> host() const {
    std::vector<uint8_t> h(n);
    if (n > 0) {
      EXPECT_EQ(cudaMemcpy(h.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
};

struct stream_guard {
  cudaStream_t s = nullptr;
  stream_guard() { EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess); }
  ~stream_guard() { cudaStreamDestroy(s); }
  stream_guard(const stream_guard&) = delete;
  stream_guard& operator=(const stream_guard&) = delete;
};

// One fill in both forms: the form that waits for the device (int N) and the
// stream form (size_t N, a stream), on a buffer of raw bytes.
struct fill {
  const char* name;
  size_t size;  // bytes per element
  std::function<int(void* b, int N, xs64ss_state* s, stream_split split)> waiting;
  std::function<int(void* b, size_t N, xs64ss_state* s, stream_split split, cudaStream_t st)> queued;
};

std::vector<fill> fills() {
  return {
      {"dbuff_randf", 4,
       [](void* b, int N, xs64ss_state* s, stream_split sp) { return kr::dbuff_randf(static_cast<float*>(b), N, s, sp); },
       [](void* b, size_t N, xs64ss_state* s, stream_split sp, cudaStream_t st) {
         return kr::dbuff_randf(static_cast<float*>(b), N, s, sp, st);
       }},
      {"dbuff_rand", 8,
       [](void* b, int N, xs64ss_state* s, stream_split sp) { return kr::dbuff_rand(static_cast<double*>(b), N, s, sp); },
       [](void* b, size_t N, xs64ss_state* s, stream_split sp, cudaStream_t st) {
         return kr::dbuff_rand(static_cast<double*>(b), N, s, sp, st);
       }},
      {"dbuff_randnf", 4,
       [](void* b, int N, xs64ss_state* s, stream_split sp) {
         return kr::dbuff_randnf(static_cast<float*>(b), N, s, sp);
       },
       [](void* b, size_t N, xs64ss_state* s, stream_split sp, cudaStream_t st) {
         return kr::dbuff_randnf(static_cast<float*>(b), N, s, sp, st);
       }},
      {"dbuff_randn", 8,
       [](void* b, int N, xs64ss_state* s, stream_split sp) {
         return kr::dbuff_randn(static_cast<double*>(b), N, s, sp);
       },
       [](void* b, size_t N, xs64ss_state* s, stream_split sp, cudaStream_t st) {
         return kr::dbuff_randn(static_cast<double*>(b), N, s, sp, st);
       }},
      {"dbuff_randint", 4,
       [](void* b, int N, xs64ss_state* s, stream_split sp) {
         return kr::dbuff_randint(static_cast<int*>(b), N, -5, 7, s, sp);
       },
       [](void* b, size_t N, xs64ss_state* s, stream_split sp, cudaStream_t st) {
         return kr::dbuff_randint(static_cast<int*>(b), N, -5, 7, s, sp, st);
       }},
  };
}

const char* split_name(stream_split sp) { return sp == stream_split::jump ? "jump" : "increment"; }

class DbuffStream : public kylcu_test::DeviceTest {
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

// Under both splits (the jump split's answers may change; the two forms must
// stay equal), on a stream of our own and on the default stream, over one
// block, several blocks with several passes, and N = 0.
TEST_F(DbuffStream, EachStreamFormGivesTheBytesAndStateOfTheWaitingForm) {
  stream_guard st;
  for (const fill& f : fills())
    for (stream_split sp : {stream_split::increment, stream_split::jump})
      for (int N : {0, 1000, 300001})
        for (cudaStream_t on : {st.s, cudaStream_t(nullptr)}) {
          SCOPED_TRACE(std::string(f.name) + ", " + split_name(sp) + ", N = " + std::to_string(N) +
                       (on == nullptr ? ", default stream" : ", own stream"));
          dbytes want(f.size * size_t(N)), got(f.size * size_t(N));
          xs64ss_state s1(777u), s2(777u);
          ASSERT_EQ(f.waiting(want.p, N, &s1, sp), kylcuda::kylcu_success);
          ASSERT_EQ(f.queued(got.p, size_t(N), &s2, sp, on), kylcuda::kylcu_success);
          EXPECT_TRUE(same_state(s1, s2)) << "the state is advanced before the launch, as the waiting form does";
          ASSERT_EQ(cudaStreamSynchronize(on), cudaSuccess);
          EXPECT_TRUE(got.host() == want.host());
        }
}

// The launch is the waiting form's: (N + 131072) / 131072 blocks of 128.
TEST_F(DbuffStream, LaunchSizeFollowsN) {
  stream_guard st;
  for (size_t N : {size_t(0), size_t(131071), size_t(131072), size_t(16777216)}) {
    dbytes b(4 * N);
    ASSERT_EQ(kr::dbuff_randf(b.as<float>(), N, nullptr, stream_split::increment, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(hooks::last_launch().grid.x, unsigned(N / 131072 + 1)) << N;
    EXPECT_EQ(hooks::last_launch().block.x, 128u) << N;
    ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  }
}

// A null state draws from the default state and advances it, as the waiting
// form does.
TEST_F(DbuffStream, NullStateUsesTheDefault) {
  stream_guard st;
  const int N = 5000;
  dbytes want(4 * N), got(4 * N);
  kr::global_randstate = xs64ss_state(31u);
  ASSERT_EQ(kr::dbuff_randint(want.as<int>(), N, 0, 10, nullptr), kylcuda::kylcu_success);
  const xs64ss_state after = kr::global_randstate;
  kr::global_randstate = xs64ss_state(31u);
  ASSERT_EQ(kr::dbuff_randint(got.as<int>(), size_t(N), 0, 10, nullptr, stream_split::increment, st.s),
            kylcuda::kylcu_success);
  EXPECT_TRUE(same_state(kr::global_randstate, after));
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
  EXPECT_TRUE(got.host() == want.host());
}

// The stream forms of the fills and of the reductions neither wait for the
// device nor allocate, copy or set memory: the runtime's counts stay where
// they were, one launch per fill and per setall, two per reduction.
TEST_F(DbuffStream, StreamFormsNeitherWaitNorAllocateNorCopy) {
  stream_guard st;
  const size_t N = 300001;
  dbytes f4(4 * N), f8(8 * N), i4(4 * N), out(64);
  size_t sum_bytes = 0, mm_bytes = 0;
  ASSERT_EQ(kylcuda::dbuff_sum(nullptr, sum_bytes, f4.as<float>(), N, out.as<double>(), st.s), kylcuda::kylcu_success);
  ASSERT_EQ(kylcuda::dbuff_minmax(nullptr, mm_bytes, i4.as<int>(), N, out.as<int>() + 4, out.as<int>() + 5, st.s),
            kylcuda::kylcu_success);
  dbytes sum_temp(sum_bytes), mm_temp(mm_bytes);

  const long long allocs = hooks::allocation_calls(), syncs = hooks::device_sync_calls();
  const long long memory = hooks::memory_calls_on(0), launches = hooks::launch_count();
  xs64ss_state s(5u);
  for (stream_split sp : {stream_split::increment, stream_split::jump}) {
    EXPECT_EQ(kr::dbuff_randf(f4.as<float>(), N, &s, sp, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(kr::dbuff_rand(f8.as<double>(), N, &s, sp, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(kr::dbuff_randnf(f4.as<float>(), N, &s, sp, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(kr::dbuff_randn(f8.as<double>(), N, &s, sp, st.s), kylcuda::kylcu_success);
    EXPECT_EQ(kr::dbuff_randint(i4.as<int>(), N, 0, 100, &s, sp, st.s), kylcuda::kylcu_success);
  }
  EXPECT_EQ(kylcuda::dbuff_sum(sum_temp.p, sum_bytes, f4.as<float>(), N, out.as<double>(), st.s),
            kylcuda::kylcu_success);
  EXPECT_EQ(kylcuda::dbuff_minmax(mm_temp.p, mm_bytes, i4.as<int>(), N, out.as<int>() + 4, out.as<int>() + 5, st.s),
            kylcuda::kylcu_success);
  EXPECT_EQ(kylcuda::dbuff_setall(f8.as<double>(), N, 2.5, st.s), kylcuda::kylcu_success);
  EXPECT_EQ(hooks::allocation_calls(), allocs);
  EXPECT_EQ(hooks::device_sync_calls(), syncs);
  EXPECT_EQ(hooks::memory_calls_on(0), memory);
  EXPECT_EQ(hooks::launch_count(), launches + 10 + 2 + 2 + 1);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);

  // The waiting forms, for contrast, wait for the whole device once each.
  EXPECT_EQ(kr::dbuff_randf(f4.as<float>(), int(N), &s), kylcuda::kylcu_success);
  EXPECT_EQ(hooks::device_sync_calls(), syncs + 1);
}

// A fill, a sum and a minmax of what it filled, a second fill over the same
// buffer and the copies of the results, all queued on one stream without a
// synchronisation between them: each step sees the one before it. The
// reference is the waiting forms' run of the same steps.
TEST_F(DbuffStream, OneStreamKeepsFillReductionAndCopyInOrder) {
  const size_t N = 250000;
  // The waiting forms: fill, reduce, fill again.
  dbytes ref(4 * N);
  xs64ss_state s(2026u);
  ASSERT_EQ(kr::dbuff_randf(ref.as<float>(), int(N), &s), kylcuda::kylcu_success);
  const std::vector<uint8_t> first = ref.host();
  const float sum1 = kylcuda::dbuff_sum(ref.as<float>(), int(N));
  float min1 = 0, max1 = 0;
  kylcuda::dbuff_minmax(ref.as<float>(), int(N), &min1, &max1);
  ASSERT_EQ(kr::dbuff_randf(ref.as<float>(), int(N), &s), kylcuda::kylcu_success);
  const std::vector<uint8_t> second = ref.host();
  const xs64ss_state s_end = s;

  stream_guard st;
  dbytes buf(4 * N), results(3 * sizeof(float));
  size_t sum_bytes = 0, mm_bytes = 0;
  float* const dres = results.as<float>();
  ASSERT_EQ(kylcuda::dbuff_sum(nullptr, sum_bytes, buf.as<float>(), N, dres, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(kylcuda::dbuff_minmax(nullptr, mm_bytes, buf.as<float>(), N, dres + 1, dres + 2, st.s),
            kylcuda::kylcu_success);
  dbytes sum_temp(sum_bytes), mm_temp(mm_bytes);
  std::vector<float> got(3, -1.0f);
  std::vector<uint8_t> filled_first(4 * N);

  xs64ss_state q(2026u);
  ASSERT_EQ(kr::dbuff_randf(buf.as<float>(), N, &q, stream_split::increment, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaMemcpyAsync(filled_first.data(), buf.p, 4 * N, cudaMemcpyDeviceToHost, st.s), cudaSuccess);
  ASSERT_EQ(kylcuda::dbuff_sum(sum_temp.p, sum_bytes, buf.as<float>(), N, dres, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(kylcuda::dbuff_minmax(mm_temp.p, mm_bytes, buf.as<float>(), N, dres + 1, dres + 2, st.s),
            kylcuda::kylcu_success);
  ASSERT_EQ(kr::dbuff_randf(buf.as<float>(), N, &q, stream_split::increment, st.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaMemcpyAsync(got.data(), dres, 3 * sizeof(float), cudaMemcpyDeviceToHost, st.s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);

  EXPECT_TRUE(filled_first == first);
  EXPECT_EQ(kylcu_test::bits(got[0]), kylcu_test::bits(sum1));
  EXPECT_EQ(got[1], min1);
  EXPECT_EQ(got[2], max1);
  EXPECT_TRUE(buf.host() == second);
  EXPECT_TRUE(same_state(q, s_end));
}

// Two streams: each fills its own buffer from the one caller's state, which
// moves on before each launch, so the pair equals two fills one after the
// other. Stream B then sums A's buffer after waiting on an event recorded on
// A, while A sums B's buffer after waiting on B's event.
TEST_F(DbuffStream, TwoStreamsFillFromOneStateAndMeetAtEvents) {
  const size_t N = 200000;
  dbytes ref1(4 * N), ref2(4 * N);
  xs64ss_state s(99u);
  ASSERT_EQ(kr::dbuff_randint(ref1.as<int>(), int(N), 0, 1000, &s), kylcuda::kylcu_success);
  ASSERT_EQ(kr::dbuff_randint(ref2.as<int>(), int(N), 0, 1000, &s), kylcuda::kylcu_success);
  const int sum1 = kylcuda::dbuff_sum(ref1.as<int>(), int(N));
  const int sum2 = kylcuda::dbuff_sum(ref2.as<int>(), int(N));
  ASSERT_NE(sum1, sum2);

  stream_guard a, b;
  cudaEvent_t a_done = nullptr, b_done = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&a_done, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&b_done, cudaEventDisableTiming), cudaSuccess);
  dbytes buf_a(4 * N), buf_b(4 * N), res(2 * sizeof(long long));
  size_t bytes = 0;
  ASSERT_EQ(kylcuda::dbuff_sum(nullptr, bytes, buf_a.as<int>(), N, res.as<long long>(), a.s), kylcuda::kylcu_success);
  dbytes temp_a(bytes), temp_b(bytes);  // one scratch per stream: the two sums may run at once

  xs64ss_state q(99u);
  ASSERT_EQ(kr::dbuff_randint(buf_a.as<int>(), N, 0, 1000, &q, stream_split::increment, a.s), kylcuda::kylcu_success);
  ASSERT_EQ(kr::dbuff_randint(buf_b.as<int>(), N, 0, 1000, &q, stream_split::increment, b.s), kylcuda::kylcu_success);
  ASSERT_EQ(cudaEventRecord(a_done, a.s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(b_done, b.s), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(b.s, a_done, 0), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(a.s, b_done, 0), cudaSuccess);
  ASSERT_EQ(kylcuda::dbuff_sum(temp_b.p, bytes, buf_a.as<int>(), N, res.as<long long>(), b.s), kylcuda::kylcu_success);
  ASSERT_EQ(kylcuda::dbuff_sum(temp_a.p, bytes, buf_b.as<int>(), N, res.as<long long>() + 1, a.s),
            kylcuda::kylcu_success);
  long long got[2] = {-1, -1};
  ASSERT_EQ(cudaMemcpyAsync(&got[0], res.as<long long>(), sizeof(long long), cudaMemcpyDeviceToHost, b.s),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&got[1], res.as<long long>() + 1, sizeof(long long), cudaMemcpyDeviceToHost, a.s),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(a.s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b.s), cudaSuccess);

  EXPECT_TRUE(same_state(q, s));
  EXPECT_TRUE(buf_a.host() == ref1.host());
  EXPECT_TRUE(buf_b.host() == ref2.host());
  EXPECT_EQ(got[0], sum1);
  EXPECT_EQ(got[1], sum2);
  EXPECT_EQ(cudaEventDestroy(a_done), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(b_done), cudaSuccess);
}

// A launch the runtime refuses (an injected failure, a destroyed stream) is
// the call's status and one line, at once, without a wait; the state has
// moved on, as after a failed launch of the waiting form.
TEST_F(DbuffStream, ARefusedLaunchIsReportedAtOnce) {
  cudaStream_t gone = nullptr;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  stream_guard st;
  const struct {
    const char* what;
    bool inject;
    cudaStream_t on;
    cudaError_t err;
  } cases[] = {{"injected launch failure", true, st.s, cudaErrorLaunchFailure},
               {"destroyed stream", false, gone, cudaErrorInvalidResourceHandle}};
  for (const auto& c : cases)
    for (const fill& f : fills()) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.what);
      const int N = 1000;
      dbytes b(f.size * N);
      const std::vector<uint8_t> before = b.host();
      xs64ss_state s(3u), ref(3u);
      dbytes scratch(f.size * N);
      ASSERT_EQ(f.waiting(scratch.p, N, &ref, stream_split::increment), kylcuda::kylcu_success);
      const long long syncs = hooks::device_sync_calls();
      if (c.inject) hooks::fail_nth_launch(1);
      const std::string out = capture_stdout(
          [&] { EXPECT_EQ(f.queued(b.p, N, &s, stream_split::increment, c.on), kylcuda::kylcu_failure); });
      EXPECT_EQ(out, std::string(f.name) + ": cuda error " + cudaGetErrorString(c.err) + "\n");
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error was taken, not left for the next call";
      EXPECT_EQ(hooks::device_sync_calls(), syncs);
      EXPECT_TRUE(same_state(s, ref));
      EXPECT_TRUE(b.host() == before);
      hooks::fail_nth_launch(0);
    }
}

// Refused before anything is drawn or launched: a buffer that is not N
// elements of one device block, and lengths whose byte count wraps around
// (a negative int passed as size_t among them), which a size check done in
// bytes alone would take for a few bytes.
TEST_F(DbuffStream, ABadBufferOrLengthIsRefusedUntouched) {
  stream_guard st;
  dbytes small(64);
  std::vector<uint8_t> host(64, 0x5A);
  const struct {
    const char* what;
    void* p;
    size_t n;  // elements of 8 bytes; the 4-byte fills are asked for twice as many
  } cases[] = {
      {"host memory", host.data(), 8},
      {"past the block", small.p, 9},
      {"bytes wrap to 8", small.p, (SIZE_MAX / 8) + 2},
      {"a negative int", small.p, size_t(-1)},
      {"2^41 elements and more", small.p, size_t(1) << 41},
  };
  const std::string invalid = cudaGetErrorString(cudaErrorInvalidValue);
  for (const fill& f : fills())
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.what);
      const size_t n = f.size == 4 && c.n <= SIZE_MAX / 2 ? 2 * c.n : c.n;
      xs64ss_state s(8u);
      const xs64ss_state s0 = s;
      const long long launches = hooks::launch_count();
      const std::string out =
          capture_stdout([&] { EXPECT_EQ(f.queued(c.p, n, &s, stream_split::jump, st.s), kylcuda::kylcu_failure); });
      EXPECT_EQ(out, std::string(f.name) + ": cuda error " + invalid + "\n");
      EXPECT_TRUE(same_state(s, s0));
      EXPECT_EQ(hooks::launch_count(), launches);
    }
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(small.host(), std::vector<uint8_t>(64, 0xA5));
}

// Past 2^31 elements. A buffer that long does not fit here, so single kernel
// threads of the fills' kernel run by hand in a grid of more than 2^31
// threads, where each owns at most one element: threads N - 3 .. N - 1 write
// the last elements of a buffer of 2^31 + 1000, thread N writes nothing. One
// cell stands for each element. Element i is thread i's first draw, from the
// caller's state incremented by i, as the interleaved mapping says.
TEST_F(DbuffStream, KernelElementsPast2To31AreWrittenAndNothingBeyondN) {
  const int64_t N = (int64_t(1) << 31) + 1000;
  constexpr unsigned nthreads = 128, nblocks = (1u << 24) + 16;  // 2^31 + 2048 threads
  const xs64ss_state base(4242u);
  const kr::detail::increment_streams streams{base};
  auto first_draw = [&](int64_t t, auto draw) {
    xs64ss_state s = base;
    kr::rand_state_increment(int(t), &s);
    return draw(&s);
  };
  auto run = [&](auto* cells, auto draw) {
    for (int64_t t = N - 3; t <= N; ++t) {
      kylcu_test::one_kernel_thread thread(nblocks, nthreads, unsigned(t / nthreads), unsigned(t % nthreads));
      kr::detail::fill_kf(kylcu_test::as_element(&cells[1], N - 3), N, draw, streams);
    }
  };
  {
    float cells[6] = {-7, -7, -7, -7, -7, -7};
    run(cells, kr::detail::draw_randf{});
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(kylcu_test::bits(cells[1 + k]),
                kylcu_test::bits(first_draw(N - 3 + k, [](xs64ss_state* s) { return kr::randf(s); })))
          << k;
    EXPECT_EQ(cells[0], -7.0f);
    EXPECT_EQ(cells[4], -7.0f) << "element N written";
    EXPECT_EQ(cells[5], -7.0f);
  }
  {
    double cells[6] = {-7, -7, -7, -7, -7, -7};
    run(cells, kr::detail::draw_randn{});
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(kylcu_test::bits(cells[1 + k]),
                kylcu_test::bits(first_draw(N - 3 + k, [](xs64ss_state* s) { return kr::randn(s); })))
          << k;
    EXPECT_EQ(cells[4], -7.0);
  }
  {
    int cells[6] = {-7, -7, -7, -7, -7, -7};
    run(cells, kr::detail::draw_randint{kr::detail::randint_prepare(-5, 7)});
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(cells[1 + k], first_draw(N - 3 + k, [](xs64ss_state* s) { return kr::randint(-5, 7, s); })) << k;
    EXPECT_EQ(cells[4], -7);
  }
}

// The jump split's kernel parameter in the largest launch the stream forms
// make (2^24 - 1 blocks): the last threads' block index has all 24 bits, so
// each of them applies a block matrix for every pair. With one element per
// thread (D = k draws), threads S - 4 .. S - 2 write the last elements of a
// buffer of S - 1 and thread S - 1 writes nothing; element i is the first
// element drawn from the caller's state jumped by i * D.
TEST_F(DbuffStream, JumpKernelThreadsOfTheLargestLaunchStartOneRunApart) {
  constexpr unsigned nthreads = 128, nblocks = kr::detail::dbuff_max_nblocks;
  const int64_t S = int64_t(nblocks) * nthreads, N = S - 1;
  const xs64ss_state base(4242u);
  auto check = [&](auto* cells, auto draw) {
    const int k = decltype(draw)::k;
    auto streams = std::make_unique<kr::detail::jump_streams>();  // 19 KiB
    kr::detail::make_jump_streams(base, uint64_t(k), int(nblocks), streams.get());
    for (int64_t t = N - 3; t <= N; ++t) {
      kylcu_test::one_kernel_thread thread(nblocks, nthreads, unsigned(t / nthreads), unsigned(t % nthreads));
      kr::detail::fill_kf(kylcu_test::as_element(&cells[1], N - 3), N, draw, *streams);
    }
    for (int j = 0; j < 3; ++j) {
      xs64ss_state s = base;
      kr::rand_state_jump(&s, uint64_t(N - 3 + j) * uint64_t(k));
      EXPECT_EQ(kylcu_test::bits(cells[1 + j]), kylcu_test::bits(draw(&s))) << "thread " << N - 3 + j;
    }
    EXPECT_EQ(cells[0], -7) << "element N - 4 written";
    EXPECT_EQ(cells[4], -7) << "element N written";
  };
  float f[6] = {-7, -7, -7, -7, -7, -7};
  check(f, kr::detail::draw_randf{});
  double d[6] = {-7, -7, -7, -7, -7, -7};
  check(d, kr::detail::draw_randn{});
}

}  // namespace
