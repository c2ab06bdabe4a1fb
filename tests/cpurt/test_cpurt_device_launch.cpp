// Launches from device code, as CUDA 12's device runtime has them: nesting,
// a parent grid that is complete only with its children, tail and
// fire-and-forget launches, the order of a block's streams, the limits and
// their errors, and the device runtime's own error queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"
#include "cpurt/watchdog.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeDeviceLaunch : public kylcu_test::ApiTest {};

// Zeroed managed ints.
struct managed_ints {
  int* p = nullptr;
  explicit managed_ints(size_t n) {
    EXPECT_EQ(cudaMallocManaged(&p, n * sizeof(int)), cudaSuccess);
    if (p != nullptr) std::memset(p, 0, n * sizeof(int));
  }
  ~managed_ints() { cudaFree(p); }
  managed_ints(const managed_ints&) = delete;
  managed_ints& operator=(const managed_ints&) = delete;
  int& operator[](size_t i) { return p[i]; }
};

// log[0] counts the entries that follow it.
__device__ void note(int* log, int id) { log[1 + atomicAdd(&log[0], 1)] = id; }

__global__ void note_kf(int* log, int id) {
  if (threadIdx.x == 0 && blockIdx.x == 0) note(log, id);
}

std::vector<int> entries(int* log) { return std::vector<int>(log + 1, log + 1 + log[0]); }

// --- nesting ----------------------------------------------------------------

// Every block's first thread counts its level and launches the next, one
// block deep; errors[depth] is what that launch returned.
__global__ void nest_kf(int* seen, int* errors, int depth, int last) {
  if (threadIdx.x != 0) return;
  atomicAdd(&seen[depth], 1);
  if (depth == last) return;
  KYLCU_LAUNCH(nest_kf, 1, 4)(seen, errors, depth + 1, last);
  const cudaError_t e = cudaGetLastError();
  if (blockIdx.x == 0) errors[depth] = int(e);
}

TEST_F(CpuRuntimeDeviceLaunch, GridsNestToCudasDepthAndNoDeeper) {
  const struct {
    const char* name;
    unsigned blocks;
    int last;     // the deepest level the kernel asks for
    int reached;  // the deepest that runs
  } cases[] = {
      {"one child", 1, 1, 1},
      {"every block's chain", 6, 5, 5},
      {"24 levels below the host's grid", 1, 24, 24},
      {"a 25th level is refused", 2, 30, 24},
  };
  for (const auto& c : cases) {
    managed_ints seen(32), errors(32);
    {
      kylcu_test::hang_guard guard(c.name);
      KYLCU_LAUNCH(nest_kf, c.blocks, 32)(seen.p, errors.p, 0, c.last);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    }
    for (int d = 0; d < 32; ++d) {
      EXPECT_EQ(seen[d], d <= c.reached ? int(c.blocks) : 0) << c.name << ", depth " << d;
      const cudaError_t want =
          d < c.reached ? cudaSuccess : d == c.reached && c.last > c.reached ? cudaErrorLaunchMaxDepthExceeded
                                                                             : cudaSuccess;
      EXPECT_EQ(errors[d], int(want)) << c.name << ", depth " << d;
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": a device launch's error is the GPU thread's";
  }
}

// --- completion ---------------------------------------------------------------

// A chain of grids, each writing its mark one level deeper.
__global__ void chain_kf(int* marks, int depth, int last) {
  if (threadIdx.x != 0) return;
  marks[depth] = 1;
  if (depth < last) KYLCU_LAUNCH(chain_kf, 1, 1)(marks, depth + 1, last);
}

// Known by its address, as the translation step registers a .cu file's kernels.
const kylcu_cpurt::kernel_entry chain_entry(chain_kf, "chain_kf");

__global__ void count_marks_kf(const int* marks, int n, int* out) {
  int k = 0;
  for (int i = 0; i < n; ++i) k += marks[i];
  *out = k;
}

struct seen_by_host_function {
  const int* marks;
  int n;
  int count = -1;
};

TEST_F(CpuRuntimeDeviceLaunch, WhatWaitsForAGridWaitsForItsChildren) {
  constexpr int levels = 20;
  enum observer { stream_sync, event_sync, device_sync, host_function, other_stream };
  const struct {
    const char* name;
    observer how;
  } cases[] = {
      {"cudaStreamSynchronize", stream_sync},
      {"cudaEventSynchronize of an event after it", event_sync},
      {"cudaDeviceSynchronize", device_sync},
      {"a host function after it on its stream", host_function},
      {"a kernel on another stream that waits for an event after it", other_stream},
  };
  for (const auto& c : cases) {
    managed_ints marks(levels + 1), out(1);
    cudaStream_t s = nullptr, other = nullptr;
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
    seen_by_host_function seen{marks.p, levels + 1};
    {
      kylcu_test::hang_guard guard(c.name);
      KYLCU_LAUNCH(chain_kf, 1, 1, 0, s)(marks.p, 0, levels);
      switch (c.how) {
        case stream_sync: ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess); break;
        case event_sync:
          ASSERT_EQ(cudaEventRecord(ev, s), cudaSuccess);
          ASSERT_EQ(cudaEventSynchronize(ev), cudaSuccess);
          break;
        case device_sync: ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); break;
        case host_function:
          ASSERT_EQ(cudaLaunchHostFunc(s, [](void* p) {
            auto* h = static_cast<seen_by_host_function*>(p);
            h->count = 0;
            for (int i = 0; i < h->n; ++i) h->count += h->marks[i];
          }, &seen), cudaSuccess);
          ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
          break;
        case other_stream:
          ASSERT_EQ(cudaEventRecord(ev, s), cudaSuccess);
          ASSERT_EQ(cudaStreamWaitEvent(other, ev, 0), cudaSuccess);
          KYLCU_LAUNCH(count_marks_kf, 1, 1, 0, other)(marks.p, levels + 1, out.p);
          ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
          break;
      }
    }
    if (c.how == host_function) EXPECT_EQ(seen.count, levels + 1) << c.name;
    if (c.how == other_stream) EXPECT_EQ(out[0], levels + 1) << c.name;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int d = 0; d <= levels; ++d) EXPECT_EQ(marks[d], 1) << c.name << ", level " << d;
    EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
  }
}

// A graph's kernel node is complete with its children too, captured or
// added by hand, at every replay.
TEST_F(CpuRuntimeDeviceLaunch, AGraphsKernelNodeCompletesWithItsChildren) {
  constexpr int levels = 6;
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "a kernel node added by hand" : "a captured launch");
    managed_ints marks(levels + 1);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    cudaGraph_t g = nullptr;
    int* p = marks.p;
    int depth = 0, last = levels;
    if (by_hand) {
      ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
      void* args[] = {&p, &depth, &last};
      cudaKernelNodeParams kp = {};
      kp.func = reinterpret_cast<void*>(chain_kf);
      kp.gridDim = dim3(1);
      kp.blockDim = dim3(1);
      kp.kernelParams = args;
      cudaGraphNode_t n = nullptr;
      ASSERT_EQ(cudaGraphAddKernelNode(&n, g, nullptr, 0, &kp), cudaSuccess);
    } else {
      ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
      KYLCU_LAUNCH(chain_kf, 1, 1, 0, s)(p, depth, last);
      ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    }
    cudaGraphExec_t e = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&e, g, 0), cudaSuccess);
    for (int round = 0; round < 3; ++round) {
      std::memset(marks.p, 0, (levels + 1) * sizeof(int));
      kylcu_test::hang_guard guard("a graph's kernel that launches");
      ASSERT_EQ(cudaGraphLaunch(e, s), cudaSuccess);
      ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
      for (int d = 0; d <= levels; ++d) EXPECT_EQ(marks[d], 1) << "round " << round << ", level " << d;
    }
    EXPECT_EQ(cudaGraphExecDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
}

// --- tail and fire-and-forget launches ----------------------------------------

__global__ void child_with_tail_kf(int* log, int id, int tail_id) {
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, tail_id);
  note(log, id);
}

// Its own entry comes after its launches, which all come after it.
__global__ void tails_kf(int* log) {
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 3);
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 4);
  KYLCU_LAUNCH(child_with_tail_kf, 1, 2)(log, 1, 2);
  note(log, 0);
}

__global__ void tail_of_tail_kf(int* log) {
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(child_with_tail_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 1, 2);
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 3);
  note(log, 0);
}

__global__ void fire_and_forget_kf(int* log) {
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 2);
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamFireAndForget)(log, 1);
  note(log, 0);
}

// Tail launches from every thread of a block: in launch order, after all.
__global__ void tails_from_threads_kf(int* log, int* order) {
  const int my = atomicAdd(order, 1);
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 100 + my);
  note(log, 0);
}

// A loop as CUDA 12 writes one: each round tail launches the next.
__global__ void tail_loop_kf(int* rounds, int* errors, int n, int depth) {
  if (threadIdx.x != 0) return;
  const int round = atomicAdd(rounds, 1) + 1;
  if (round == n) return;
  // Deep below the host's grid first, then round after round from there.
  if (depth < 24)
    KYLCU_LAUNCH(tail_loop_kf, 1, 1)(rounds, errors, n, depth + 1);
  else
    KYLCU_LAUNCH(tail_loop_kf, 1, 2, 0, cudaStreamTailLaunch)(rounds, errors, n, depth);
  if (cudaGetLastError() != cudaSuccess) atomicAdd(errors, 1);
}

TEST_F(CpuRuntimeDeviceLaunch, ATailLaunchTakesItsLaunchersPlaceAndDepth) {
  managed_ints rounds(1), errors(1);
  {
    kylcu_test::hang_guard guard("a tail launch loop");
    KYLCU_LAUNCH(tail_loop_kf, 1, 1)(rounds.p, errors.p, 3000, 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  EXPECT_EQ(rounds[0], 3000);
  EXPECT_EQ(errors[0], 0) << "a tail launch at the deepest level is refused";
}

TEST_F(CpuRuntimeDeviceLaunch, TailLaunchesRunAfterTheGridAndAllItsOtherWork) {
  const struct {
    const char* name;
    void (*kernel)(int*);
    std::vector<int> want;
  } cases[] = {
      {"tail launches after the grid and its child, in launch order", tails_kf, {0, 1, 2, 3, 4}},
      {"a tail launch's own tail before the next tail launch", tail_of_tail_kf, {0, 1, 2, 3}},
      {"a fire-and-forget grid before the tail launch", fire_and_forget_kf, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    managed_ints log(16);
    {
      kylcu_test::hang_guard guard(c.name);
      KYLCU_LAUNCH(c.kernel, 1, 4)(log.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    }
    EXPECT_EQ(entries(log.p), c.want) << c.name;
  }
  managed_ints log(16), order(1);
  KYLCU_LAUNCH(tails_from_threads_kf, 1, 5)(log.p, order.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(entries(log.p), (std::vector<int>{0, 0, 0, 0, 0, 100, 101, 102, 103, 104}));
}

// --- a block's streams --------------------------------------------------------

// Checks that the grids of one stream run in launch order: each takes the
// next number of its stream's counter and compares it with its own.
__global__ void in_order_kf(int* ran, int* wrong, int stream, int my) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  if (atomicAdd(&ran[stream], 1) != my) atomicAdd(wrong, 1);
}

// Each block launches `per_stream` grids into its NULL stream and into
// `named` streams of its own, interleaved; every thread takes its turn.
__global__ void streams_kf(int* launched, int* ran, int* wrong, int named, int per_stream) {
  __shared__ cudaStream_t streams[4];
  if (threadIdx.x == 0) {
    streams[0] = nullptr;
    for (int k = 1; k <= named; ++k)
      if (cudaStreamCreateWithFlags(&streams[k], cudaStreamNonBlocking) != cudaSuccess) atomicAdd(wrong, 100);
  }
  __syncthreads();
  for (int i = 0; i < per_stream; ++i)
    for (int k = 0; k <= named; ++k) {
      const int stream = int(blockIdx.x) * 4 + k;
      const int my = atomicAdd(&launched[stream], 1);
      KYLCU_LAUNCH(in_order_kf, 2, 2, 0, streams[k])(ran, wrong, stream, my);
      if (cudaGetLastError() != cudaSuccess) atomicAdd(wrong, 1000);
    }
  __syncthreads();
  if (threadIdx.x == 0)
    for (int k = 1; k <= named; ++k) cudaStreamDestroy(streams[k]);
}

TEST_F(CpuRuntimeDeviceLaunch, EachStreamOfABlockRunsItsGridsInLaunchOrder) {
  const struct {
    const char* name;
    unsigned blocks, threads;
    int named, per_stream;
    bool reverse;
  } cases[] = {
      {"the NULL stream of one block", 1, 1, 0, 8, false},
      {"the NULL stream of each block, every thread launching", 4, 8, 0, 3, false},
      {"named streams beside the NULL stream", 3, 4, 3, 4, false},
      {"threads in reverse order", 2, 16, 2, 2, true},
  };
  for (const auto& c : cases) {
    hooks::set_reverse_thread_order(c.reverse);
    managed_ints launched(64), ran(64), wrong(1);
    {
      kylcu_test::hang_guard guard(c.name);
      KYLCU_LAUNCH(streams_kf, c.blocks, c.threads)(launched.p, ran.p, wrong.p, c.named, c.per_stream);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    }
    hooks::set_reverse_thread_order(false);
    EXPECT_EQ(wrong[0], 0) << c.name;
    for (unsigned b = 0; b < c.blocks; ++b)
      for (int k = 0; k <= c.named; ++k)
        EXPECT_EQ(ran[b * 4 + k], int(c.threads) * c.per_stream) << c.name << ", block " << b << " stream " << k;
  }
}

// What a device stream refuses; a grid queued before the stream was
// destroyed still runs.
__global__ void stream_errors_kf(int* log, int* errors, cudaStream_t host_stream) {
  if (threadIdx.x != 0) return;
  cudaStream_t s = nullptr, blocking = nullptr;
  errors[0] = int(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault));
  cudaGetLastError();
  errors[1] = int(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  KYLCU_LAUNCH(note_kf, 1, 1, 0, s)(log, 1);
  errors[2] = int(cudaGetLastError());
  errors[3] = int(cudaStreamDestroy(s));
  KYLCU_LAUNCH(note_kf, 1, 1, 0, s)(log, 2);
  errors[4] = int(cudaGetLastError());
  errors[5] = int(cudaStreamDestroy(s));
  KYLCU_LAUNCH(note_kf, 1, 1, 0, host_stream)(log, 3);
  errors[6] = int(cudaGetLastError());
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamPerThread)(log, 4);
  errors[7] = int(cudaGetLastError());
}

TEST_F(CpuRuntimeDeviceLaunch, DeviceStreamsAreTheBlocksOwnAndNonBlocking) {
  managed_ints log(8), errors(8);
  cudaStream_t host_stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&host_stream), cudaSuccess);
  {
    kylcu_test::hang_guard guard("device streams");
    KYLCU_LAUNCH(stream_errors_kf, 1, 1)(log.p, errors.p, host_stream);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  const cudaError_t want[] = {cudaErrorInvalidValue,           cudaSuccess, cudaSuccess,
                              cudaSuccess,                     cudaErrorInvalidResourceHandle,
                              cudaErrorInvalidResourceHandle,  cudaErrorInvalidResourceHandle,
                              cudaErrorInvalidResourceHandle};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(errors[i], int(want[i])) << "call " << i;
  EXPECT_EQ(entries(log.p), std::vector<int>{1});
  EXPECT_EQ(cudaStreamDestroy(host_stream), cudaSuccess);
}

// --- limits -------------------------------------------------------------------

__global__ void many_kf(int* log, int* errors, int n) {
  if (threadIdx.x != 0) return;
  for (int i = 0; i < n; ++i) {
    KYLCU_LAUNCH(note_kf, 1, 1)(log, i);
    errors[blockIdx.x * 64 + i] = int(cudaGetLastError());
  }
}

TEST_F(CpuRuntimeDeviceLaunch, LaunchesPastThePendingLimitAreRefused) {
  const struct {
    const char* name;
    size_t limit;
    unsigned blocks;
    int per_block;
  } cases[] = {
      {"under the limit", 16, 1, 10},
      {"at the limit", 8, 2, 4},
      {"past the limit from one block", 8, 1, 12},
      {"past the limit from several blocks", 8, 3, 5},
      {"no launch at all", 0, 1, 2},
  };
  size_t first = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&first, cudaLimitDevRuntimePendingLaunchCount), cudaSuccess);
  EXPECT_EQ(first, 2048u);
  for (const auto& c : cases) {
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitDevRuntimePendingLaunchCount, c.limit), cudaSuccess);
    // Twice: the first launch's grids give their places back.
    for (int round = 0; round < 2; ++round) {
      managed_ints log(256), errors(256);
      {
        kylcu_test::hang_guard guard(c.name);
        KYLCU_LAUNCH(many_kf, c.blocks, 1)(log.p, errors.p, c.per_block);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
      }
      const int total = int(c.blocks) * c.per_block;
      const int fit = std::min(total, int(c.limit));
      int ok = 0, refused = 0;
      for (unsigned b = 0; b < c.blocks; ++b)
        for (int i = 0; i < c.per_block; ++i) {
          const int e = errors[b * 64 + i];
          ok += e == cudaSuccess;
          refused += e == cudaErrorLaunchPendingCountExceeded;
        }
      EXPECT_EQ(ok, fit) << c.name << ", round " << round;
      EXPECT_EQ(refused, total - fit) << c.name << ", round " << round;
      EXPECT_EQ(log[0], fit) << c.name << ", round " << round;
    }
  }
}

// --- the device runtime's calls -------------------------------------------------

__global__ void error_queries_kf(int* out, int* buffer_sum) {
  if (threadIdx.x == 1) {
    out[4] = int(cudaGetLastError());  // another thread's error is not its own
    return;
  }
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(note_kf, 0, 1)(out, 0);  // no blocks
  out[0] = int(cudaPeekAtLastError());
  out[1] = int(cudaPeekAtLastError());
  const cudaError_t e = cudaGetLastError();
  out[2] = int(e);
  out[3] = int(cudaGetLastError());
  out[5] = std::strstr(cudaGetErrorString(e), "note_kf") != nullptr;
  int device = -1;
  out[6] = int(cudaGetDevice(&device));
  out[7] = device;
  out[8] = int(cudaDeviceSynchronize());  // gone from device code in CUDA 12
  KYLCU_LAUNCH(note_kf, 1, 2000)(out, 0);  // too many threads
  out[9] = int(cudaGetLastError());
  // The device heap: a buffer filled by a child and read, then freed, by a
  // tail launch.
  int* p = nullptr;
  out[10] = int(cudaMalloc(reinterpret_cast<void**>(&p), 16 * sizeof(int)));
  struct fill {
    static void kf(int* q) { q[threadIdx.x] = int(threadIdx.x); }
    static void sum_and_free_kf(int* q, int* sum) {
      for (int i = 0; i < 16; ++i) *sum += q[i];
      cudaFree(q);
    }
  };
  // Host calls the device runtime has not: refused, never waited on.
  out[11] = int(cudaStreamSynchronize(nullptr));
  out[12] = int(cudaMemsetAsync(p, 0, sizeof(int), nullptr));
  cudaEvent_t ev = nullptr;
  out[13] = int(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming));
  out[14] = std::strstr(cudaGetErrorString(cudaGetLastError()), "cudaEventCreateWithFlags") != nullptr;
  KYLCU_LAUNCH(fill::kf, 1, 16)(p);
  KYLCU_LAUNCH(fill::sum_and_free_kf, 1, 1, 0, cudaStreamTailLaunch)(p, buffer_sum);
}

TEST_F(CpuRuntimeDeviceLaunch, ErrorQueriesDeviceAndHeapInDeviceCode) {
  hooks::set_device_count(2);
  for (int device : {0, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    managed_ints out(16), sum(1);
    {
      kylcu_test::hang_guard guard("device runtime calls");
      KYLCU_LAUNCH(error_queries_kf, 1, 2)(out.p, sum.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "a refused device launch is not the parent's failure";
    }
    EXPECT_EQ(out[0], int(cudaErrorInvalidConfiguration));
    EXPECT_EQ(out[1], int(cudaErrorInvalidConfiguration)) << "peeking keeps the error";
    EXPECT_EQ(out[2], int(cudaErrorInvalidConfiguration));
    EXPECT_EQ(out[3], int(cudaSuccess)) << "cudaGetLastError clears it";
    EXPECT_EQ(out[4], int(cudaSuccess));
    EXPECT_EQ(out[5], 1) << "the error's text names the kernel";
    EXPECT_EQ(out[6], int(cudaSuccess));
    EXPECT_EQ(out[7], device);
    EXPECT_EQ(out[8], int(cudaErrorUnsupportedDevSideSync));
    EXPECT_EQ(out[9], int(cudaErrorInvalidConfiguration));
    EXPECT_EQ(out[10], int(cudaSuccess));
    EXPECT_EQ(out[11], int(cudaErrorNotSupported));
    EXPECT_EQ(out[12], int(cudaErrorNotSupported));
    EXPECT_EQ(out[13], int(cudaErrorNotSupported));
    EXPECT_EQ(out[14], 1) << "the refusal names the call";
    EXPECT_EQ(sum[0], 120);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// --- failures -----------------------------------------------------------------

__global__ void stuck_kf(int* log) {
  if (threadIdx.x == 0) __syncthreads();
  note_kf(log, 9);
}

__global__ void failing_child_kf(int* log) {
  if (threadIdx.x != 0) return;
  KYLCU_LAUNCH(stuck_kf, 1, 2)(log);
  KYLCU_LAUNCH(note_kf, 1, 1, 0, cudaStreamTailLaunch)(log, 1);
  note(log, 0);
}

// A child's failure is its parent's, reported at the host's next
// synchronisation with both names; what the failed grid launched never runs.
TEST_F(CpuRuntimeDeviceLaunch, AChildsFailureIsItsParentsAtTheNextSynchronisation) {
  managed_ints log(16);
  {
    kylcu_test::hang_guard guard("a failing child grid");
    KYLCU_LAUNCH(failing_child_kf, 1, 1)(log.p);
    const cudaError_t e = cudaDeviceSynchronize();
    ASSERT_EQ(e, kylcuErrorBarrierDeadlock);
    const std::string text = cudaGetErrorString(e);
    EXPECT_NE(text.find("stuck_kf"), std::string::npos) << text;
    EXPECT_NE(text.find("failing_child_kf"), std::string::npos) << text;
  }
  EXPECT_EQ(entries(log.p), std::vector<int>{0}) << "the tail launch of a failed grid ran";
  cudaGetLastError();
}

}  // namespace

// --- the racecheck build ------------------------------------------------------

__global__ void racy_child_kf(int* p) { p[0] += 1; }  // every thread, unordered

__global__ void read_kf(const int* p, int* out) { out[threadIdx.x] = p[0]; }

// What runs: 0 a race inside a child grid; 1 a child grid and a kernel of
// another stream; 2 the parent writes before the launch what its child
// reads (ordered); 3 a tail launch reads what the parent and its child
// wrote (ordered).
__global__ void race_plans_kf(int plan, int* p, int* out) {
  if (threadIdx.x != 0) return;
  switch (plan) {
    case 0: KYLCU_LAUNCH(racy_child_kf, 1, 8)(p); break;
    case 1: KYLCU_LAUNCH(read_kf, 1, 1)(p, out); break;
    case 2:
      p[0] = 5;
      KYLCU_LAUNCH(read_kf, 1, 1)(p, out);
      break;
    case 3:
      KYLCU_LAUNCH(read_kf, 1, 1, 0, cudaStreamTailLaunch)(p + 1, out);
      KYLCU_LAUNCH(note_kf, 1, 1)(p, 7);
      p[3] = 5;
      break;
    case 4:
      KYLCU_LAUNCH(read_kf, 1, 1)(p, out);
      p[0] = 5;
      break;
  }
}

__global__ void write_kf(int* p) { p[0] = 9; }

TEST_F(CpuRuntimeDeviceLaunch, RacesWithAndInChildGridsAreFoundInTheRacecheckBuild) {
#if !defined(KYLCU_CPURT_TSAN)
  GTEST_SKIP() << "races are found by the racecheck build";
#endif
  const struct {
    const char* name;
    int plan;
    cudaError_t want;
  } cases[] = {
      {"threads of a child grid", 0, kylcuErrorRace},
      {"a child grid and a kernel of another stream", 1, kylcuErrorRace},
      {"the parent's write before the launch", 2, cudaSuccess},
      {"a tail launch after the parent and its child", 3, cudaSuccess},
      {"the parent's write after the launch", 4, kylcuErrorRace},
  };
  // Each case its own memory: ThreadSanitizer reports one race per address.
  managed_ints memory(16 * 5);
  for (const auto& c : cases) {
    int* p = memory.p + 16 * c.plan;
    int* out = p + 8;
    cudaStream_t other = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    KYLCU_LAUNCH(race_plans_kf, 1, 1)(c.plan, p, out);
    if (c.plan == 1) KYLCU_LAUNCH(write_kf, 1, 1, 0, other)(p);
    EXPECT_EQ(cudaDeviceSynchronize(), c.want) << c.name;
    EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
    cudaGetLastError();
  }
}
