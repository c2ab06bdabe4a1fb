// The device's context as every host thread sees it: a sticky error reaches
// all of them, callbacks get their stream's status, host functions cannot
// wait for work (their own included), kernels allocate and free without
// waiting, and a forked child cannot use its parent's device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeApiContext : public kylcu_test::ApiTest {};

using kylcu_test::watchdog;

__global__ void failing_assert_kf(int* out) {
  if (threadIdx.x == 1) kylcu_cpurt::assert_fail("threadIdx.x != 1", __FILE__, __LINE__, "failing_assert_kf");
  out[threadIdx.x] = 1;
}

__global__ void deadlocked_kf(int* out) {
  if (threadIdx.x == 0) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void nested_launch_kf(int* out) {
  // A child grid whose threads never meet at its barrier: a failure of this
  // grid that is not sticky.
  KYLCU_LAUNCH(deadlocked_kf, 1, 2)(out);
}

__global__ void write_kf(int* out) { out[threadIdx.x] = 2; }

// A host thread that launches a failing assert and never synchronises.
void launch_failing_assert_elsewhere(int* out) {
  std::thread([out] { KYLCU_LAUNCH(failing_assert_kf, 1, 4)(out); }).join();
}

// A failed assert in a kernel that another host thread launched ends the
// device's state for every thread: each call's next result is the error,
// on the thread that saw it first and on one that never called before,
// until a reset; then every thread's calls work again.
TEST_F(CpuRuntimeApiContext, AStickyErrorReachesEveryHostThreadUntilTheReset) {
  int* d = nullptr;
  ASSERT_EQ(cudaMallocManaged(&d, 16 * sizeof(int)), cudaSuccess);
  int host[4] = {};
  testing::internal::CaptureStderr();
  launch_failing_assert_elsewhere(d);
  {
    watchdog w("the main thread's synchronisation after another thread's failed assert");
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert) << "the main thread's wait sees another thread's kernel";
  }
  testing::internal::GetCapturedStderr();
  const std::string text = cudaGetErrorString(cudaErrorAssert);
  EXPECT_NE(text.find("threadIdx.x != 1"), std::string::npos) << "the failure's text comes along: " << text;
  void* out = nullptr;
  const struct {
    const char* name;
    std::function<cudaError_t()> call;
  } calls[] = {
      {"cudaDeviceSynchronize", [&] { return cudaDeviceSynchronize(); }},
      {"cudaMalloc", [&] { return cudaMalloc(&out, 8); }},
      {"cudaMemcpy", [&] { return cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost); }},
      {"cudaMemset", [&] { return cudaMemset(d, 0, 8); }},
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(nullptr); }},
      {"cudaStreamCreate", [&] { cudaStream_t t; return cudaStreamCreate(&t); }},
      {"a launch", [&] {
         KYLCU_LAUNCH(write_kf, 1, 1)(d);
         return cudaGetLastError();
       }},
      {"cudaPeekAtLastError", [&] { return cudaPeekAtLastError(); }},
      {"cudaGetLastError", [&] { return cudaGetLastError(); }},
  };
  for (const char* where : {"main thread", "a new thread"}) {
    for (const auto& c : calls) {
      cudaError_t got = cudaSuccess, last = cudaSuccess;
      const auto run = [&] {
        got = c.call();
        last = cudaGetLastError();
      };
      if (std::string(where) == "main thread")
        run();
      else
        std::thread(run).join();
      EXPECT_EQ(got, cudaErrorAssert) << c.name << " on the " << where;
      EXPECT_EQ(last, cudaErrorAssert) << c.name << " on the " << where << ": reading it does not clear it";
    }
  }
  EXPECT_EQ(out, nullptr) << "a call made something while the error stood";

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  for (const char* where : {"main thread", "a new thread"}) {
    cudaError_t malloc_e = cudaErrorUnknown, sync_e = cudaErrorUnknown, last_e = cudaErrorUnknown;
    const auto run = [&] {
      void* p = nullptr;
      malloc_e = cudaMalloc(&p, 8);
      if (malloc_e == cudaSuccess) cudaFree(p);
      sync_e = cudaDeviceSynchronize();
      last_e = cudaGetLastError();
    };
    if (std::string(where) == "main thread")
      run();
    else
      std::thread(run).join();
    EXPECT_EQ(malloc_e, cudaSuccess) << where << " after the reset";
    EXPECT_EQ(sync_e, cudaSuccess) << where << " after the reset";
    EXPECT_EQ(last_e, cudaSuccess) << where << " after the reset";
  }
}

// An error that is not sticky stays the last error of the thread that made
// it, and of no other.
TEST_F(CpuRuntimeApiContext, AnErrorThatIsNotStickyStaysWithItsThread) {
  const struct {
    const char* name;
    std::function<cudaError_t()> call;
    cudaError_t want;
  } cases[] = {
      {"cudaMalloc(nullptr)", [] { return cudaMalloc(nullptr, 8); }, cudaErrorInvalidValue},
      {"cudaSetDevice(99)", [] { return cudaSetDevice(99); }, cudaErrorInvalidDevice},
      {"cudaStreamDestroy of none", [] { return cudaStreamDestroy(reinterpret_cast<cudaStream_t>(8)); },
       cudaErrorInvalidResourceHandle},
  };
  for (const auto& c : cases) {
    cudaError_t got = cudaSuccess, peek = cudaSuccess;
    std::thread([&] {
      got = c.call();
      peek = cudaPeekAtLastError();
    }).join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(peek, c.want) << c.name << ": the thread's own last error";
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.name << ": another thread's";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": another thread's";
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess) << c.name;
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
}

struct callback_seen {
  std::atomic<int> calls{0};
  cudaError_t status = cudaErrorUnknown;
};

void note_status(cudaStream_t, cudaError_t status, void* p) {
  auto& s = *static_cast<callback_seen*>(p);
  s.status = status;
  ++s.calls;
}

// A callback's status: the stream's failure before it, or the device's
// sticky error whichever stream failed; cudaSuccess when nothing did.
TEST_F(CpuRuntimeApiContext, CallbacksGetTheStreamsStatus) {
  enum kernel { none, good, assert_fails, nested_launch };
  const struct {
    const char* name;
    kernel what;
    bool same_stream;
    cudaError_t want;
  } cases[] = {
      {"nothing before it", none, true, cudaSuccess},
      {"a kernel that ran", good, true, cudaSuccess},
      {"a failed assert on its stream", assert_fails, true, cudaErrorAssert},
      {"a failed assert on another stream", assert_fails, false, cudaErrorAssert},
      {"a failed kernel on its stream", nested_launch, true, kylcuErrorBarrierDeadlock},
      {"a failed kernel on another stream", nested_launch, false, cudaSuccess},
  };
  for (const auto& c : cases) {
    int* d = nullptr;
    ASSERT_EQ(cudaMallocManaged(&d, 16 * sizeof(int)), cudaSuccess);
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    cudaStream_t kernel_stream = c.same_stream ? a : b;
    // The callback is queued behind a gate, before anything fails: a call
    // after a sticky error would fail itself. So on the other stream, whose
    // kernel runs at once, the kernel comes after the callback is queued.
    std::atomic<bool> open{false};
    ASSERT_EQ(cudaLaunchHostFunc(a, [](void* p) {
      while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
    }, &open), cudaSuccess);
    testing::internal::CaptureStderr();
    auto launch = [&] {
      if (c.what == good) KYLCU_LAUNCH(write_kf, 1, 4, 0, kernel_stream)(d);
      if (c.what == assert_fails) KYLCU_LAUNCH(failing_assert_kf, 1, 4, 0, kernel_stream)(d);
      if (c.what == nested_launch) KYLCU_LAUNCH(nested_launch_kf, 1, 1, 0, kernel_stream)(d);
    };
    if (c.same_stream) launch();
    callback_seen seen;
    ASSERT_EQ(cudaStreamAddCallback(a, note_status, &seen, 0), cudaSuccess) << c.name;
    if (!c.same_stream) launch();
    {
      watchdog w("a callback after a failure");
      // The other stream's kernel is done before the callback runs.
      if (!c.same_stream) cudaStreamSynchronize(kernel_stream);
      open = true;
      cudaStreamSynchronize(a);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.calls.load(), 1) << c.name;
    EXPECT_EQ(seen.status, c.want) << c.name;
    // A reset clears what any of them left.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess) << c.name;
    cudaGetLastError();
  }
}

// The calls that wait for work (the host function's own, or work queued
// behind it) fail in a host function and in a callback instead of waiting
// for ever, and do nothing.
TEST_F(CpuRuntimeApiContext, CallsThatWaitFailInHostFunctionsAndCallbacks) {
  struct env {
    int* d = nullptr;
    int* d2 = nullptr;
    int* pinned = nullptr;
    char registered[64] = {};
    int pageable[16] = {};
    cudaStream_t s = nullptr;
    cudaEvent_t ev = nullptr;
  } e;
  using call_fn = cudaError_t (*)(env&);
  const struct {
    const char* name;
    call_fn call;
  } calls[] = {
      {"cudaDeviceSynchronize", [](env&) { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize of its stream", [](env& x) { return cudaStreamSynchronize(x.s); }},
      {"cudaStreamSynchronize of the legacy stream", [](env&) { return cudaStreamSynchronize(nullptr); }},
      {"cudaEventSynchronize", [](env& x) { return cudaEventSynchronize(x.ev); }},
      {"cudaMemcpy", [](env& x) { return cudaMemcpy(x.pageable, x.d, 16, cudaMemcpyDeviceToHost); }},
      {"cudaMemcpy2D", [](env& x) { return cudaMemcpy2D(x.d, 16, x.pageable, 16, 16, 2, cudaMemcpyHostToDevice); }},
      {"cudaMemcpyPeer", [](env& x) { return cudaMemcpyPeer(x.d2, 0, x.d, 0, 16); }},
      {"cudaMemcpyAsync from pageable memory",
       [](env& x) { return cudaMemcpyAsync(x.d, x.pageable, 16, cudaMemcpyHostToDevice, x.s); }},
      {"cudaMemset", [](env& x) { return cudaMemset(x.d, 0, 16); }},
      {"cudaMemset2D", [](env& x) { return cudaMemset2D(x.d, 16, 0, 16, 2); }},
      {"cudaFree", [](env& x) { return cudaFree(x.d2); }},
      {"cudaFreeHost", [](env& x) { return cudaFreeHost(x.pinned); }},
      {"cudaHostUnregister", [](env& x) { return cudaHostUnregister(x.registered); }},
      {"cudaDeviceReset", [](env&) { return cudaDeviceReset(); }},
  };
  const char* ways[] = {"host function", "callback"};
  for (const char* way : ways) {
    for (const auto& c : calls) {
      ASSERT_EQ(cudaMalloc(&e.d, 256), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&e.d2, 256), cudaSuccess);
      ASSERT_EQ(cudaMallocHost(&e.pinned, 64), cudaSuccess);
      ASSERT_EQ(cudaHostRegister(e.registered, sizeof e.registered, 0), cudaSuccess);
      ASSERT_EQ(cudaStreamCreate(&e.s), cudaSuccess);
      ASSERT_EQ(cudaEventCreate(&e.ev), cudaSuccess);
      const size_t blocks = hooks::live_blocks();
      struct job {
        env* e;
        call_fn call;
        cudaError_t got = cudaErrorUnknown;
        std::atomic<bool> ran{false};
      } j{&e, c.call};
      // Work behind the host function that a wait would have to see done.
      const auto host_fn = [](void* p) {
        auto& jj = *static_cast<job*>(p);
        jj.got = jj.call(*jj.e);
        jj.ran = true;
      };
      if (std::string(way) == "host function") {
        ASSERT_EQ(cudaLaunchHostFunc(e.s, host_fn, &j), cudaSuccess);
      } else {
        ASSERT_EQ(cudaStreamAddCallback(e.s, [](cudaStream_t, cudaError_t, void* p) {
          auto& jj = *static_cast<job*>(p);
          jj.got = jj.call(*jj.e);
          jj.ran = true;
        }, &j, 0), cudaSuccess);
      }
      ASSERT_EQ(cudaEventRecord(e.ev, e.s), cudaSuccess);
      {
        watchdog w(c.name);
        EXPECT_EQ(cudaStreamSynchronize(e.s), cudaSuccess) << c.name << " in a " << way;
      }
      EXPECT_TRUE(j.ran.load()) << c.name;
      EXPECT_EQ(j.got, cudaErrorNotPermitted) << c.name << " in a " << way;
      EXPECT_EQ(hooks::live_blocks(), blocks) << c.name << " freed a block";
      EXPECT_EQ(hooks::live_host_allocations(), host0_ + 1) << c.name << " freed page-locked memory";
      EXPECT_EQ(hooks::live_host_registrations(), registered0_ + 1) << c.name << " dropped a registration";
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": the host function's error is its own";
      EXPECT_EQ(cudaEventDestroy(e.ev), cudaSuccess) << c.name << ": a reset ran";
      EXPECT_EQ(cudaStreamDestroy(e.s), cudaSuccess) << c.name;
      EXPECT_EQ(cudaHostUnregister(e.registered), cudaSuccess) << c.name;
      EXPECT_EQ(cudaFreeHost(e.pinned), cudaSuccess) << c.name;
      EXPECT_EQ(cudaFree(e.d2), cudaSuccess) << c.name;
      EXPECT_EQ(cudaFree(e.d), cudaSuccess) << c.name;
    }
  }
}

__global__ void heap_kf(int** blocks, int* results, int bytes) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  int* p = nullptr;
  const cudaError_t m = cudaMalloc(reinterpret_cast<void**>(&p), size_t(bytes));
  if (m == cudaSuccess) p[0] = int(i);
  results[2 * i] = int(m);
  // The host's block i, if there is one, is freed here; else the kernel's own.
  if (blocks != nullptr && blocks[i] != nullptr) {
    results[2 * i + 1] = int(cudaFree(blocks[i]));
    if (m == cudaSuccess) cudaFree(p);
  } else {
    results[2 * i + 1] = m == cudaSuccess && p[0] == int(i) ? int(cudaFree(p)) : -1;
  }
}

// A kernel's cudaMalloc and cudaFree take and give back memory at once,
// whatever else is queued and however many threads call them.
TEST_F(CpuRuntimeApiContext, KernelsAllocateAndFreeWithoutWaiting) {
  const struct {
    const char* name;
    unsigned blocks, threads;
    bool frees_host_blocks;
  } cases[] = {
      {"one thread", 1, 1, false},
      {"many blocks and threads", 8, 32, false},
      {"one thread frees the host's block", 1, 1, true},
      {"many threads free the host's blocks", 4, 16, true},
  };
  for (const auto& c : cases) {
    const unsigned n = c.blocks * c.threads;
    int** blocks = nullptr;
    int* results = nullptr;
    ASSERT_EQ(cudaMallocManaged(&blocks, n * sizeof(int*)), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&results, 2 * n * sizeof(int)), cudaSuccess);
    for (unsigned i = 0; i < n; ++i) {
      blocks[i] = nullptr;
      if (c.frees_host_blocks) {
        ASSERT_EQ(cudaMalloc(&blocks[i], 32), cudaSuccess);
      }
      results[2 * i] = results[2 * i + 1] = -2;
    }
    const size_t before = hooks::live_blocks() - (c.frees_host_blocks ? n : 0);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    {
      watchdog w(c.name);
      KYLCU_LAUNCH(heap_kf, c.blocks, c.threads, 0, s)(blocks, results, 64);
      // Work after the kernel on its stream and the legacy stream.
      KYLCU_LAUNCH(heap_kf, 1, 1, 0, s)(nullptr, results, 64);
      KYLCU_LAUNCH(heap_kf, 1, 1)(nullptr, results, 64);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    }
    for (unsigned i = 1; i < n; ++i) {
      EXPECT_EQ(results[2 * i], int(cudaSuccess)) << c.name << ": thread " << i << "'s cudaMalloc";
      EXPECT_EQ(results[2 * i + 1], int(cudaSuccess)) << c.name << ": thread " << i << "'s cudaFree";
    }
    EXPECT_EQ(results[0], int(cudaSuccess)) << c.name;
    EXPECT_EQ(results[1], int(cudaSuccess)) << c.name;
    EXPECT_EQ(hooks::live_blocks(), before) << c.name << ": every kernel's block is freed";
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(results), cudaSuccess);
    EXPECT_EQ(cudaFree(blocks), cudaSuccess);
  }
}

#if !defined(_WIN32)
// A child forked while the parent's streams and workers run has none of
// them: its calls fail at once, whatever the parent left queued or locked.
TEST_F(CpuRuntimeApiContext, AForkedChildsCallsFailWithoutWaiting) {
  int* d = nullptr;
  ASSERT_EQ(cudaMallocManaged(&d, 64), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // The parent's stream is busy at the fork.
  std::atomic<bool> open{false};
  ASSERT_EQ(cudaLaunchHostFunc(s, [](void* p) {
    while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
  }, &open), cudaSuccess);
  KYLCU_LAUNCH(write_kf, 1, 4, 0, s)(d);
  int host[4] = {};
  using call_fn = cudaError_t (*)(int*, int*, cudaStream_t);
  const struct {
    const char* name;
    call_fn call;
  } calls[] = {
      {"cudaMemcpy", [](int* dev, int* h, cudaStream_t) { return cudaMemcpy(h, dev, 16, cudaMemcpyDeviceToHost); }},
      {"cudaMalloc", [](int*, int*, cudaStream_t) { void* p = nullptr; return cudaMalloc(&p, 8); }},
      {"cudaFree", [](int* dev, int*, cudaStream_t) { return cudaFree(dev); }},
      {"cudaMemset", [](int* dev, int*, cudaStream_t) { return cudaMemset(dev, 0, 16); }},
      {"cudaDeviceSynchronize", [](int*, int*, cudaStream_t) { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize", [](int*, int*, cudaStream_t st) { return cudaStreamSynchronize(st); }},
      {"cudaStreamCreate", [](int*, int*, cudaStream_t) { cudaStream_t t; return cudaStreamCreate(&t); }},
      {"cudaMemcpyAsync", [](int* dev, int* h, cudaStream_t st) {
         return cudaMemcpyAsync(h, dev, 16, cudaMemcpyDeviceToHost, st);
       }},
      {"a launch", [](int* dev, int*, cudaStream_t st) {
         KYLCU_LAUNCH(write_kf, 1, 1, 0, st)(dev);
         return cudaGetLastError();
       }},
      {"cudaGetDeviceCount", [](int*, int*, cudaStream_t) { int n = 0; return cudaGetDeviceCount(&n); }},
      {"cudaSetDevice", [](int*, int*, cudaStream_t) { return cudaSetDevice(0); }},
  };
  for (const auto& c : calls) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a hang ends the child by a signal
      const cudaError_t got = c.call(d, host, s);
      _exit(got == cudaErrorInitializationError ? 0 : 10 + int(got) % 100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": the child hung or crashed";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": the child's call did not fail as it should";
    }
  }
  open = true;
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess) << "the parent's runtime goes on";
  EXPECT_EQ(d[3], 2);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}
#endif

}  // namespace
