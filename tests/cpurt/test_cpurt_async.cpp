// Work on streams runs while the host goes on, in the orders CUDA gives:
// a stream's own order, events, the legacy default stream against the
// blocking streams, and the host's synchronisations; streams run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/kylcu_backend.cuh"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace {

class CpuRuntimeAsync : public kylcu_test::ApiTest {};

using clock_type = std::chrono::steady_clock;

// Holds its launch until the host opens the gate (or a second passes, so
// that a fault fails the test instead of hanging it); says which.
__global__ void gated_kf(const std::atomic<int>* gate, int* opened) {
  const auto until = clock_type::now() + std::chrono::seconds(1);
  while (gate->load() == 0 && clock_type::now() < until) std::this_thread::yield();
  *opened = gate->load();
}

// Sleeps, then writes: work queued after it that reads too early sees 0.
__global__ void late_write_kf(int* x, int v) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  *x = v;
}

__global__ void copy_kf(const int* from, int* to) { *to = *from; }

// Two kernels on two streams that each wait for the other's signal: they
// finish only if both run at once.
__global__ void handshake_kf(std::atomic<int>* mine, const std::atomic<int>* theirs, int* met) {
  mine->store(1);
  const auto until = clock_type::now() + std::chrono::seconds(2);
  while (theirs->load() == 0 && clock_type::now() < until) std::this_thread::yield();
  *met = theirs->load();
}

TEST_F(CpuRuntimeAsync, ALaunchReturnsBeforeItsKernelHasRunAndSyncsWaitForIt) {
  std::atomic<int> gate{0};
  int* opened = nullptr;
  ASSERT_EQ(cudaMallocManaged(&opened, sizeof(int)), cudaSuccess);
  *opened = -1;
  cudaEvent_t start = nullptr, stop = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  KYLCU_LAUNCH(gated_kf, 1, 1)(&gate, opened);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
  // The kernel is held: the stream and the event after it are not done.
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
  EXPECT_EQ(cudaEventQuery(stop), cudaErrorNotReady);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is a state, not an error";
  EXPECT_EQ(*opened, -1);
  gate = 1;
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(*opened, 1) << "the kernel ran out its second before the gate opened";
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GT(ms, 0.0f);
  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
  EXPECT_EQ(cudaFree(opened), cudaSuccess);
}

// The orderings between streams, each with work that writes late and work
// that reads: the read must see the write.
TEST_F(CpuRuntimeAsync, WorkWaitsForWhatCudaOrdersBeforeIt) {
  int* x = nullptr;
  int* y = nullptr;
  ASSERT_EQ(cudaMallocManaged(&x, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&y, sizeof(int)), cudaSuccess);
  cudaStream_t blocking = nullptr, nonblocking = nullptr, other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t written = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&written, cudaEventDisableTiming), cudaSuccess);
  struct Case {
    const char* what;
    cudaStream_t writer, reader;
    bool through_event;
  };
  const Case cases[] = {
      {"one stream's own order", nonblocking, nonblocking, false},
      {"the legacy stream after a blocking stream", blocking, nullptr, false},
      {"a blocking stream after the legacy stream", nullptr, blocking, false},
      {"the per-thread stream after the legacy stream", nullptr, cudaStreamPerThread, false},
      {"a non-blocking stream after an event", nonblocking, other, true},
  };
  int v = 0;
  for (const Case& c : cases) {
    ++v;
    *x = 0;
    *y = 0;
    KYLCU_LAUNCH(late_write_kf, 1, 1, 0, c.writer)(x, v);
    if (c.through_event) {
      ASSERT_EQ(cudaEventRecord(written, c.writer), cudaSuccess);
      ASSERT_EQ(cudaStreamWaitEvent(c.reader, written, 0), cudaSuccess);
    }
    KYLCU_LAUNCH(copy_kf, 1, 1, 0, c.reader)(x, y);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*y, v) << c.what;
  }
  // A blocking copy waits for the legacy stream's kernels, and a stream's
  // copies for its kernels.
  int got = 0;
  KYLCU_LAUNCH(late_write_kf, 1, 1)(x, 77);
  ASSERT_EQ(cudaMemcpy(&got, x, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(got, 77);
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  *pinned = 0;
  KYLCU_LAUNCH(late_write_kf, 1, 1, 0, nonblocking)(x, 78);
  ASSERT_EQ(cudaMemcpyAsync(pinned, x, sizeof(int), cudaMemcpyDeviceToHost, nonblocking), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nonblocking), cudaSuccess);
  EXPECT_EQ(*pinned, 78);
  for (cudaStream_t s : {blocking, nonblocking, other}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(written), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(x), cudaSuccess);
  EXPECT_EQ(cudaFree(y), cudaSuccess);
}

TEST_F(CpuRuntimeAsync, KernelsOfTwoStreamsRunAtOnce) {
  cudaDeviceProp p{};
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  if (p.multiProcessorCount < 2) GTEST_SKIP() << "one worker runs one block at a time";
  EXPECT_EQ(p.concurrentKernels, 1);
  std::atomic<int> a{0}, b{0};
  int* met = nullptr;
  ASSERT_EQ(cudaMallocManaged(&met, 2 * sizeof(int)), cudaSuccess);
  met[0] = met[1] = 0;
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  KYLCU_LAUNCH(handshake_kf, 1, 1, 0, s1)(&a, &b, met);
  KYLCU_LAUNCH(handshake_kf, 1, 1, 0, s2)(&b, &a, met + 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(met[0], 1);
  EXPECT_EQ(met[1], 1);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
  EXPECT_EQ(cudaFree(met), cudaSuccess);
}

// The legacy stream does not wait for a non-blocking stream: its kernel
// runs while the other stream's is held.
TEST_F(CpuRuntimeAsync, TheLegacyStreamDoesNotWaitForNonBlockingStreams) {
  std::atomic<int> gate{0};
  int* out = nullptr;
  ASSERT_EQ(cudaMallocManaged(&out, 2 * sizeof(int)), cudaSuccess);
  out[0] = out[1] = 0;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  KYLCU_LAUNCH(gated_kf, 1, 1, 0, s)(&gate, out);
  const int one = 1;
  ASSERT_EQ(cudaMemcpy(out + 1, &one, sizeof one, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady) << "the blocking copy waited for the held kernel";
  gate = 1;
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// A destroyed stream's queued work still runs, and the device waits for it.
TEST_F(CpuRuntimeAsync, WorkQueuedOnADestroyedStreamStillRuns) {
  std::atomic<int> gate{0};
  int* opened = nullptr;
  ASSERT_EQ(cudaMallocManaged(&opened, sizeof(int)), cudaSuccess);
  *opened = -1;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  KYLCU_LAUNCH(gated_kf, 1, 1, 0, s)(&gate, opened);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  gate = 1;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(*opened, 1);
  EXPECT_EQ(cudaFree(opened), cudaSuccess);
}

}  // namespace
