// Streams and events in the runtime API: callbacks and host functions after
// the work before them, priorities and flags, event flags, and the stream
// forms of the copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

// Runs kernels, copies, events and host functions on streams and compares what they leave behind
// with values worked out by hand. Each test creates its own streams and destroys them before it
// ends. Host functions report through a seen record passed as the user pointer: stream_callback
// stores its arguments and hands on to sum_seen, which adds up the data that the earlier work
// should have written. The refusal tests make their calls while a table of results is being
// initialised, so the calls have run before the first comparison, and then look for side effects
// in memory or in the record.
class CpuRuntimeApiStreams : public kylcu_test::ApiTest {};

__global__ void fill_kf(int* v, int n, int base) {
  // The index is flat across blocks, so the launch has to cover n with blocks times block size;
  // the last block may reach past n, and the bound below keeps those threads from writing.
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) v[i] = base + i;
}

// What the callbacks saw when they ran.
struct seen {
  // Not owned: the buffer and the record itself must stay alive until the stream that runs the
  // callback has been synchronised.
  const int* data = nullptr;
  int n = 0;
  // Starts at -1, which no sum of the filled values can give, so a callback that never ran cannot
  // pass for one that did.
  long long sum = -1;
  int order = 0;
  // Grows by one entry per run of sum_seen, so an empty vector means that no callback ran.
  std::vector<int> calls;
  cudaStream_t stream = nullptr;
  cudaError_t status = cudaErrorUnknown;
};

// Has the signature of a host function, so it can be given to cudaLaunchHostFunc directly. It
// restarts the sum on each run but keeps order and calls, which lets one record count several
// runs.
void sum_seen(void* p) {
  seen& s = *static_cast<seen*>(p);
  s.sum = 0;
  for (int i = 0; i < s.n; ++i) s.sum += s.data[i];
  s.calls.push_back(++s.order);
}

// The form cudaStreamAddCallback needs. It passes the same pointer on, so p must point to a seen
// here too.
void stream_callback(cudaStream_t stream, cudaError_t status, void* p) {
  seen& s = *static_cast<seen*>(p);
  s.stream = stream;
  s.status = status;
  sum_seen(p);
}

// A callback sees the whole result of the kernel and the copy before it,
// and the callbacks of a stream run in the order they were given.
TEST_F(CpuRuntimeApiStreams, CallbacksRunAfterTheWorkBeforeThem) {
  const int n = 5000;
  int *d = nullptr, *pinned = nullptr, *m = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(int)), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  // The kernel writes 3 + i, so the sum is 5000 * 4999 / 2 + 3 * 5000 = 12497500 + 15000 =
  // 12512500. A callback that ran before the work was complete would most likely see another
  // number.
  const long long want = 1LL * n * (n - 1) / 2 + 3LL * n;

  seen copied;
  copied.data = pinned;
  copied.n = n;
  // Rounds up to 20 blocks of 256, which is 5120 threads for 5000 elements; the last 120 threads
  // write nothing.
  KYLCU_LAUNCH(fill_kf, (n + 255) / 256, 256, 0, s)(d, n, 3);
  ASSERT_EQ(cudaMemcpyAsync(pinned, d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, stream_callback, &copied, 0), cudaSuccess);
  // The record is on the stack and is filled by the callback, so it may be read only after this
  // wait.
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(copied.sum, want);
  EXPECT_EQ(copied.stream, s);
  EXPECT_EQ(copied.status, cudaSuccess);

  seen managed;
  managed.data = m;
  managed.n = n;
  // Here the host function reads the kernel's output in place, with no copy between, because the
  // memory is managed.
  KYLCU_LAUNCH(fill_kf, (n + 255) / 256, 256, 0, s)(m, n, 3);
  ASSERT_EQ(cudaLaunchHostFunc(s, sum_seen, &managed), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(managed.sum, want);
  // The legacy stream and the per-thread one wait for each other: the host
  // functions run in the order given without a synchronisation between.
  ASSERT_EQ(cudaLaunchHostFunc(nullptr, sum_seen, &managed), cudaSuccess) << "the default stream";
  ASSERT_EQ(cudaLaunchHostFunc(cudaStreamPerThread, sum_seen, &managed), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(nullptr, sum_seen, &managed), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // One run on s and three on the default streams make four entries in the same record.
  EXPECT_EQ(managed.calls, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
}

TEST_F(CpuRuntimeApiStreams, CallbacksCheckTheirArgumentsAndDoNotRunWhenRefused) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaStream_t dead = nullptr;
  ASSERT_EQ(cudaStreamCreate(&dead), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead), cudaSuccess);
  // Gives the record a valid int to read, so a callback that ran by mistake would show up in calls
  // instead of reading through a null pointer.
  int never = 0;
  seen st;
  st.data = &never;
  st.n = 1;
  // Either the arguments or the stream handle is bad in each row, never both, so the expected code
  // tells which check answered. The handle in dead was valid once and is used after its
  // destruction on purpose.
  const struct {
    const char* what;
    cudaError_t got, want;
  } cases[] = {
      {"callback with flags", cudaStreamAddCallback(s, stream_callback, &st, 1), cudaErrorInvalidValue},
      {"no callback", cudaStreamAddCallback(s, nullptr, &st, 0), cudaErrorInvalidValue},
      {"callback on a destroyed stream", cudaStreamAddCallback(dead, stream_callback, &st, 0),
       cudaErrorInvalidResourceHandle},
      {"no host function", cudaLaunchHostFunc(s, nullptr, &st), cudaErrorInvalidValue},
      {"host function on a destroyed stream", cudaLaunchHostFunc(dead, sum_seen, &st),
       cudaErrorInvalidResourceHandle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(st.calls.empty()) << "a refused callback ran";
  // With no device even the default stream is refused. The count goes back to 1 before s is
  // destroyed, so that the calls after this point have a device again.
  hooks::set_device_count(0);
  EXPECT_EQ(cudaLaunchHostFunc(nullptr, sum_seen, &st), cudaErrorNoDevice);
  EXPECT_TRUE(st.calls.empty());
  hooks::set_device_count(1);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // Reading the last error also resets it, so the refusals provoked above do not linger.
  cudaGetLastError();
}

TEST_F(CpuRuntimeApiStreams, PrioritiesAreClampedToTheRangeAndFlagsKept) {
  const struct {
    // Lower numbers mean higher priority and the range is -1 to 0. A request outside it is not an
    // error: -100 is kept as -1 and 5 as 0.
    int asked, kept;
  } cases[] = {{-100, -1}, {-1, -1}, {0, 0}, {5, 0}};
  for (const auto& c : cases) {
    for (unsigned flags : {unsigned(cudaStreamDefault), unsigned(cudaStreamNonBlocking)}) {
      cudaStream_t s = nullptr;
      ASSERT_EQ(cudaStreamCreateWithPriority(&s, flags, c.asked), cudaSuccess);
      // 99 is neither a priority nor a flag value expected here, so a getter that reports success
      // without writing is caught.
      int prio = 99;
      unsigned got = 99;
      ASSERT_EQ(cudaStreamGetPriority(s, &prio), cudaSuccess);
      ASSERT_EQ(cudaStreamGetFlags(s, &got), cudaSuccess);
      EXPECT_EQ(prio, c.kept) << c.asked;
      EXPECT_EQ(got, flags);
      EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
      EXPECT_EQ(cudaStreamGetPriority(s, &prio), cudaErrorInvalidResourceHandle);
      EXPECT_EQ(cudaStreamGetFlags(s, &got), cudaErrorInvalidResourceHandle);
    }
  }
  cudaStream_t plain = nullptr;
  ASSERT_EQ(cudaStreamCreate(&plain), cudaSuccess);
  int prio = 99;
  unsigned flags = 99;
  ASSERT_EQ(cudaStreamGetPriority(plain, &prio), cudaSuccess);
  EXPECT_EQ(prio, 0) << "streams start at the least priority";
  // The three built-in handles are not created by the test, yet the getters must accept them and
  // report priority 0 and no flags.
  for (cudaStream_t s : {cudaStream_t(nullptr), cudaStreamLegacy, cudaStreamPerThread}) {
    ASSERT_EQ(cudaStreamGetPriority(s, &prio), cudaSuccess);
    ASSERT_EQ(cudaStreamGetFlags(s, &flags), cudaSuccess);
    EXPECT_EQ(prio, 0);
    EXPECT_EQ(flags, 0u);
  }
  cudaStream_t s = nullptr;
  // Unlike a priority out of range, an unknown flag value is refused, not adjusted.
  EXPECT_EQ(cudaStreamCreateWithPriority(&s, 2, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamCreateWithPriority(nullptr, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamGetPriority(plain, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamGetFlags(plain, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(plain), cudaSuccess);
  cudaGetLastError();
}

TEST_F(CpuRuntimeApiStreams, EventFlagsDecideWhatAnEventDoes) {
  cudaEvent_t timed = nullptr, untimed = nullptr, blocking = nullptr;
  ASSERT_EQ(cudaEventCreate(&timed), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&blocking, cudaEventBlockingSync), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(timed, s), cudaSuccess);
  ASSERT_EQ(cudaEventRecordWithFlags(untimed, s, cudaEventRecordExternal), cudaSuccess);
  // No stream is given, so this records on the default stream, after the records on s.
  ASSERT_EQ(cudaEventRecordWithFlags(blocking), cudaSuccess);
  // Waiting for this one event is enough for timed as well: s was created without the non-blocking
  // flag, so the legacy stream waits for its earlier work.
  ASSERT_EQ(cudaEventSynchronize(blocking), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(timed), cudaSuccess) << "the legacy stream's record waits for the blocking stream";
  float ms = -1;
  // The start is timed and the end is blocking, recorded in that order, so the difference cannot
  // be negative; the initial -1 shows whether a value was written.
  ASSERT_EQ(cudaEventElapsedTime(&ms, timed, blocking), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, untimed), cudaErrorInvalidResourceHandle)
      << "an event without timing has no time";
  // One event without timing is enough for a refusal, whichever side it is on.
  EXPECT_EQ(cudaEventElapsedTime(&ms, untimed, timed), cudaErrorInvalidResourceHandle);
  // Disabling timing takes away only the timestamp; the event can still be waited for, queried and
  // used to hold back a stream.
  EXPECT_EQ(cudaEventSynchronize(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(untimed), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(s, untimed, cudaEventWaitExternal), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(s, untimed, 2), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventRecordWithFlags(timed, s, 2), cudaErrorInvalidValue);

  cudaEvent_t e = nullptr;
  // An interprocess event must also disable timing. The pair is therefore a well-formed request
  // that this runtime does not support, while the flag alone is an invalid value.
  const struct {
    unsigned flags;
    cudaError_t want;
  } refused[] = {
      {cudaEventInterprocess | cudaEventDisableTiming, cudaErrorNotSupported},
      {cudaEventInterprocess, cudaErrorInvalidValue},
      {0x08, cudaErrorInvalidValue},
      {0x100, cudaErrorInvalidValue},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(cudaEventCreateWithFlags(&e, c.flags), c.want) << c.flags;
    // The handle is shared by the rows, so a refused creation that wrote to it would show here.
    EXPECT_EQ(e, nullptr) << c.flags;
  }
  for (cudaEvent_t x : {timed, untimed, blocking}) EXPECT_EQ(cudaEventDestroy(x), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  cudaGetLastError();
}

// The stream forms do what the plain forms do, on a live stream only.
TEST_F(CpuRuntimeApiStreams, StreamFormsOfTheCopiesCheckTheStream) {
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, 8, 4), cudaSuccess);
  cudaStream_t s = nullptr, dead = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&dead), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead), cudaSuccess);
  unsigned char host[32];
  for (int i = 0; i < 32; ++i) host[i] = (unsigned char)i;
  unsigned char back[32] = {};
  // The width is the pitch, not 8, so the padding after each row is cleared too.
  ASSERT_EQ(cudaMemset2DAsync(d, pitch, 0, pitch, 4, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DAsync(d, pitch, host, 8, 8, 4, cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DAsync(back, 8, d, pitch, 8, 4, cudaMemcpyDeviceToHost, s), cudaSuccess);
  // No synchronise comes before this read: back is ordinary pageable memory, and a copy from the
  // device into it has finished when the call returns.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(back[i], i);
  // Source and destination are both device 0; the call copies row 0 over row 1, which held 8 to 15
  // until now.
  ASSERT_EQ(cudaMemcpyPeerAsync(d + pitch, 0, d, 0, 8, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(back, d + pitch, 8, cudaMemcpyDeviceToHost, s), cudaSuccess);
  // Without the peer copy this byte would be 15.
  EXPECT_EQ(back[7], 7);
  // The last row asks for five rows of a block that has four, on a live stream, so it must fail on
  // the range and not on the handle.
  const struct {
    const char* what;
    cudaError_t got, want;
  } cases[] = {
      {"2-D copy on a destroyed stream", cudaMemcpy2DAsync(d, pitch, host, 8, 8, 4, cudaMemcpyHostToDevice, dead),
       cudaErrorInvalidResourceHandle},
      {"2-D fill on a destroyed stream", cudaMemset2DAsync(d, pitch, 1, 8, 4, dead), cudaErrorInvalidResourceHandle},
      {"peer copy on a destroyed stream", cudaMemcpyPeerAsync(d, 0, d + pitch, 0, 8, dead),
       cudaErrorInvalidResourceHandle},
      {"copy on a destroyed stream", cudaMemcpyAsync(back, d, 8, cudaMemcpyDeviceToHost, dead),
       cudaErrorInvalidResourceHandle},
      {"fill on a destroyed stream", cudaMemsetAsync(d, 1, 8, dead), cudaErrorInvalidResourceHandle},
      {"2-D copy past the block", cudaMemcpy2DAsync(d, pitch, host, 8, 8, 5, cudaMemcpyHostToDevice, s),
       cudaErrorInvalidValue},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  ASSERT_EQ(cudaMemcpy2D(back, 8, d, pitch, 8, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  // Row 1 holds row 0 since the peer copy; the refused calls changed nothing.
  for (int i = 0; i < 32; ++i) {
    const int row = i / 8;
    // For example, i = 13 is in row 1 and expects 0 + 5 = 5, while i = 21 is in row 2 and expects
    // 16 + 5 = 21. A refused fill that ran anyway would leave ones in row 0.
    EXPECT_EQ(back[i], (row == 1 ? 0 : 8 * row) + i % 8) << i;
  }
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

TEST_F(CpuRuntimeApiStreams, AttachingManagedMemoryIsChecked) {
  float *m = nullptr, *d = nullptr;
  // The size is in bytes, so this is room for 16 floats; the lengths given to the attach calls
  // below are bytes as well.
  ASSERT_EQ(cudaMallocManaged(&m, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m), cudaSuccess);
  // A length of 0 is accepted and stands for the whole allocation.
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m, 0, cudaMemAttachGlobal), cudaSuccess);
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m, 64, cudaMemAttachHost), cudaSuccess);
  // One byte more than the 64 allocated.
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m, 65, cudaMemAttachHost), cudaErrorInvalidValue);
  // Exactly one attach flag is required: none is refused here, and two together on the next line.
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m, 0, cudaMemAttachHost | cudaMemAttachSingle), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamAttachMemAsync(s, d), cudaErrorInvalidValue) << "device memory";
  EXPECT_EQ(cudaStreamAttachMemAsync(s, static_cast<void*>(nullptr)), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // The pointer is still a good managed one, so only the destroyed stream can cause this error.
  EXPECT_EQ(cudaStreamAttachMemAsync(s, m), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

}  // namespace
