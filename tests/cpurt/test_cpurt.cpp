/*
 * Runs cuda memory calls, kernel launches and the runtime's own test hooks against each other,
 * checking both what a call returns and what state it leaves. Memory tests compare the hooks' live
 * counts with the baselines blocks0_ and bytes0_, so a block that leaks or is released too early
 * shows up. Kernels here write straight into host vectors and stack variables, which must outlive
 * the launch and are read for results after cudaDeviceSynchronize. Refused calls leave an error on
 * the calling thread, so a test reads it off with cudaGetLastError before a later step that
 * expects success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntime : public kylcu_test::DeviceTest {};

// --- memory ---------------------------------------------------------------

TEST_F(CpuRuntime, AllocationIsCountedAndFreed) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
  // The count grows by the 100 bytes asked for, not by a size rounded up to the alignment.
  EXPECT_EQ(hooks::live_bytes(), bytes0_ + 100);
  EXPECT_TRUE(hooks::is_device_pointer(p));
  // A block covers offsets 0 to 99 here: the last byte belongs to it and the address one past the
  // end does not.
  EXPECT_TRUE(hooks::is_device_pointer(static_cast<char*>(p) + 99));
  EXPECT_FALSE(hooks::is_device_pointer(static_cast<char*>(p) + 100));
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  EXPECT_EQ(hooks::live_bytes(), bytes0_);
}

// As cudaMalloc's: 256-byte aligned, whatever the size (32-byte vector types
// and kernels that assume the alignment rely on it).
TEST_F(CpuRuntime, BlocksAreAlignedAsCudaAlignsThem) {
  for (size_t size : {size_t(1), size_t(3), size_t(100), size_t(4097), size_t(3) << 20}) {
    void* p[4] = {};
    // Four blocks of a size are held at once, so one address that happens to be aligned cannot
    // hide a wrong rule. q is a reference, so each address lands in p for the frees below.
    for (void*& q : p) {
      ASSERT_EQ(cudaMalloc(&q, size), cudaSuccess);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 256, 0u) << size << " bytes";
    }
    for (void* q : p) EXPECT_EQ(cudaFree(q), cudaSuccess);
  }
}

// The range query behind the device routines' buffer check: true only for
// a non-empty stretch wholly inside one live block.
TEST_F(CpuRuntime, RangeQueryNamesStretchesOfOneLiveBlock) {
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 64), cudaSuccess);
  // Left unset on purpose: the queries are given its address and a length, and the test never
  // reads its contents.
  char host[64];
  const struct {
    const char* name;
    const void* p;
    size_t n;
    bool in;
  } cases[] = {
      {"whole block", a, 64, true},          {"inner stretch", a + 10, 20, true},
      {"last byte", a + 63, 1, true},        {"one byte past", a, 65, false},
      {"tail past the end", a + 60, 8, false}, {"empty", a, 0, false},
      {"at the end", a + 64, 1, false},      {"host array", host, 8, false},
      {"null", nullptr, 8, false},
  };
  // The runtime's query and the wrapper built for device routines must agree on each case. For
  // instance a + 60 with 8 bytes ends at 68, past the 64 of the block, so both refuse it although
  // it starts inside.
  for (const auto& c : cases) {
    EXPECT_EQ(kylcu_cpurt::in_device_block(c.p, c.n), c.in) << c.name;
    EXPECT_EQ(kylcuda::kylcu_check_device_range(c.p, c.n), c.in ? cudaSuccess : cudaErrorInvalidValue) << c.name;
  }
  // A freed block is gone; its neighbour stays.
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  // The stale address is only looked up, never read through.
  EXPECT_FALSE(kylcu_cpurt::in_device_block(a, 1));
  EXPECT_TRUE(kylcu_cpurt::in_device_block(b, 64));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a query sets no error";
  ASSERT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(CpuRuntime, CopiesRoundTripAndStayInsideBlocks) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 8 * sizeof(float)), cudaSuccess);
  float in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[9] = {};
  ASSERT_EQ(cudaMemcpy(d, in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out, d, sizeof in, cudaMemcpyDeviceToHost), cudaSuccess);
  // This has to come before the next copy, which overwrites the start of out.
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
  // Interior ranges are fine.
  EXPECT_EQ(cudaMemcpy(out, d + 2, 6 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  // d + 2 is the third float, so out[0] changes from 1 to 3, which also proves that the second
  // copy ran.
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntime, CopyOneBytePastTheEndIsRejectedAndCopiesNothing) {
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
  // Both host buffers hold 17 bytes, so the overlong requests stay in bounds on the host side and
  // the device block is the one thing that can make them fail.
  unsigned char zeros[17] = {}, host[17];
  ASSERT_EQ(cudaMemcpy(d, zeros, 16, cudaMemcpyHostToDevice), cudaSuccess);
  // The block holds zeros and the host buffer 0xAB, so a stray byte copied in either direction is
  // visible afterwards.
  std::memset(host, 0xAB, sizeof host);

  struct Case {
    const char* what;
    void* dst;
    const void* src;
    size_t n;
    cudaMemcpyKind kind;
  };
  // Each range ends exactly one byte too far: 0 + 17, 1 + 16 and 15 + 2 all come to 17 in a block
  // of 16.
  const Case cases[] = {
      {"to device, whole block + 1", d, host, 17, cudaMemcpyHostToDevice},
      {"to device, offset 1", d + 1, host, 16, cudaMemcpyHostToDevice},
      {"from device, whole block + 1", host, d, 17, cudaMemcpyDeviceToHost},
      {"from device, last byte + 1", host, d + 15, 2, cudaMemcpyDeviceToHost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), cudaErrorInvalidValue) << c.what;
    // Reading the error also clears it, so each case has to set it anew.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
  }
  unsigned char back[16];
  ASSERT_EQ(cudaMemcpy(back, d, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(back, zeros, 16), 0) << "a rejected copy wrote into the block";
  for (unsigned char b : host) EXPECT_EQ(b, 0xAB) << "a rejected copy wrote into host memory";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntime, CopyDirectionMustMatchTheAddresses) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
  int host[4] = {1, 2, 3, 4}, host2[4] = {};
  // Host-to-device into a host address, device-to-host from a host address,
  // and a host source that is really a device block.
  EXPECT_EQ(cudaMemcpy(host2, host, sizeof host, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(host2, host, sizeof host, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(d, d, sizeof host, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(host2[0], 0);
  // A kind outside the enum gets an error of its own, distinct from a valid kind whose addresses
  // do not fit it. The addresses here are right for a host-to-device copy, so the kind alone is at
  // fault.
  EXPECT_EQ(cudaMemcpy(d, host, sizeof host, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  cudaGetLastError();
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntime, FreeRules) {
  // Freeing null is a success that does nothing, as with free().
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 32), cudaSuccess);
  EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidDevicePointer) << "interior address";
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1) << "an interior free must not release the block";
  int on_stack = 0;
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidDevicePointer) << "host address";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  // The address is no longer a live block, so it is refused like any unknown one.
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer) << "double free";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
}

TEST_F(CpuRuntime, CapacityLimitsLiveBytes) {
  // The limit is inclusive and counts what is live now: 600 + 401 = 1001 is refused, 600 + 400 =
  // 1000 fits, and once the first 600 are freed another 600 fit beside the 400. The sums assume
  // that nothing else is allocated when the test starts.
  hooks::set_capacity(1000);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 1001), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&a, 600), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 401), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&b, 400), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&c, 600), cudaSuccess);
  // The refused request for 401 bytes is still reported after three calls that succeeded, since
  // success does not clear the last error.
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  cudaFree(b);
  cudaFree(c);
}

// --- errors and devices ------------------------------------------------------

TEST_F(CpuRuntime, LastErrorIsPerThreadAndClearedByReading) {
  // No block starts at address 16, so this free is a simple way to set an error on this thread.
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(16)), cudaErrorInvalidDevicePointer);
  cudaError_t seen_elsewhere = cudaErrorUnknown;
  std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, cudaSuccess);
  // Peeking leaves the error in place. The first get returns it and clears it, so the second get
  // finds success.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STRNE(cudaGetErrorString(cudaErrorNoDevice), cudaGetErrorString(cudaErrorInvalidValue));
}

// Adds one for each thread that runs, so the total is blocks times threads per block. The add is
// atomic because threads of different blocks may run at the same time.
__global__ void count_kf(int* hits) { atomicAdd(hits, 1); }

TEST_F(CpuRuntime, NoDeviceFailsEveryCallThatNeedsOne) {
  int host = 0;
  int* d = nullptr;
  // Allocated while there is still a device, so the copy below fails for want of a device and not
  // for a bad address.
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  hooks::set_device_count(0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorNoDevice);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaMemcpy(d, &host, sizeof host, cudaMemcpyHostToDevice), cudaErrorNoDevice);
  int dev = -1, count = -1;
  EXPECT_EQ(cudaGetDevice(&dev), cudaErrorNoDevice);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  // The count is written even though the call fails: it started at -1.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorNoDevice);
  cudaGetLastError();
  // A launch returns nothing here, so its failure is seen through the last error, which the line
  // above has just cleared.
  KYLCU_LAUNCH(count_kf, 1, 1)(&host);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_EQ(host, 0) << "kernel ran without a device";
  // The block outlived the time without a device, and freeing it needs the device back.
  hooks::set_device_count(1);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntime, CurrentDeviceIsPerThread) {
  hooks::set_device_count(3);
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  int dev = -1;
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 2);
  int other = -1;
  // A new thread starts on device 0, whatever device its creator has chosen.
  std::thread([&] { cudaGetDevice(&other); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  cudaGetLastError();
  // The two refused calls must leave the earlier choice of device 2 alone.
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 2);
}

// --- launches -------------------------------------------------------------

struct Hit {
  // What one thread saw of its builtins; count exposes a thread that ran twice or not at all.
  unsigned bx, tx, gx, bdx;
  int count;
};

__global__ void record_kf(Hit* hits, int per_block) {
  // Each thread has a slot of its own, so plain writes are enough. per_block must equal the block
  // size of the launch, or slots would overlap.
  Hit& h = hits[blockIdx.x * per_block + threadIdx.x];
  h.bx = blockIdx.x;
  h.tx = threadIdx.x;
  h.gx = gridDim.x;
  h.bdx = blockDim.x;
  h.count += 1;
}

TEST_F(CpuRuntime, EveryBlockAndThreadRunsExactlyOnceWithItsBuiltins) {
  for (bool reverse : {false, true}) {
    hooks::set_reverse_thread_order(reverse);
    // Fresh zeroed slots for each order, 7 * 33 = 231 of them, so that the second round cannot
    // pass on the first one's results.
    std::vector<Hit> hits(7 * 33, Hit{0, 0, 0, 0, 0});
    KYLCU_LAUNCH(record_kf, 7, 33)(hits.data(), 33);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned b = 0; b < 7; ++b)
      for (unsigned t = 0; t < 33; ++t) {
        const Hit& h = hits[b * 33 + t];
        EXPECT_EQ(h.count, 1) << b << "," << t;
        EXPECT_EQ(h.bx, b);
        EXPECT_EQ(h.tx, t);
        EXPECT_EQ(h.gx, 7u);
        EXPECT_EQ(h.bdx, 33u);
      }
    const auto rec = hooks::last_launch();
    EXPECT_EQ(rec.grid.x, 7u);
    EXPECT_EQ(rec.block.x, 33u);
    EXPECT_TRUE(rec.ran);
  }
}

// Stores each thread's turn: the first to run writes 0, the next 1, and so on.
__global__ void order_kf(int* order, std::atomic<int>* next) { order[threadIdx.x] = next->fetch_add(1); }

TEST_F(CpuRuntime, ReverseOrderHookRunsThreadsBackwards) {
  hooks::set_thread_shuffle(0);  // the plain order, whatever the environment asks for
  std::atomic<int> next{0};
  int order[4] = {};
  KYLCU_LAUNCH(order_kf, 1, 4)(order, &next);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[3], 3);
  hooks::set_reverse_thread_order(true);
  // Safe to restart only because the synchronize above has ended the first kernel, which uses the
  // same counter.
  next = 0;
  KYLCU_LAUNCH(order_kf, 1, 4)(order, &next);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // With four threads run backwards, thread 3 takes turn 0 and thread 0 takes turn 3.
  EXPECT_EQ(order[0], 3);
  EXPECT_EQ(order[3], 0);
}

TEST_F(CpuRuntime, BadConfigurationsSetTheErrorAndRunNothing) {
  struct Case {
    dim3 grid, block;
  };
  // Each row breaks one of CUDA's limits: an empty grid or block, more than 1024 threads in a
  // block (1025, and 32 * 33 = 1056), more than 65535 blocks in y, a grid.x of 2^32 - 1, and more
  // than 64 threads in z.
  const Case cases[] = {
      {dim3(0), dim3(32)},        {dim3(4), dim3(0)},         {dim3(4), dim3(1025)},
      {dim3(4), dim3(32, 33)},    {dim3(1, 65536), dim3(1)},  {dim3(unsigned(-1)), dim3(32)},
      {dim3(1), dim3(1, 1, 65)},
  };
  for (const Case& c : cases) {
    int hits = 0;
    KYLCU_LAUNCH(count_kf, c.grid, c.block)(&hits);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.grid.x << "x" << c.block.x;
    EXPECT_EQ(hits, 0);
    EXPECT_FALSE(hooks::last_launch().ran);
  }
  int hits = 0;
  // 1024 threads is the largest block allowed, so the limit itself must be accepted.
  KYLCU_LAUNCH(count_kf, 1, 1024)(&hits);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(hits, 1024);
  // A negative block count from an int wraps to a huge unsigned one, as it does
  // when passed to the real launch.
  const int negative = -3;
  KYLCU_LAUNCH(count_kf, negative, 32)(&hits);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

__global__ void slot_kf(std::atomic<int>* slots, int n) {
  // The thread's place in the whole grid: thread 5 of block 2, at 97 threads a block, is 2 * 97 +
  // 5 = 199.
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) slots[i].fetch_add(1);
}

TEST_F(CpuRuntime, LargeGridsRunEveryThreadOnceAcrossWorkers) {
  const int nb = 300, nt = 97, n = nb * nt;
  std::vector<std::atomic<int>> slots(n);
  // Set before the first launch, since the kernels only add to what is there.
  for (auto& s : slots) s = 0;
  // The three launches are queued without a wait between them, and each adds one to all 29,100
  // slots, so a slot that is not 3 shows a thread lost or repeated.
  for (int rep = 0; rep < 3; ++rep) KYLCU_LAUNCH(slot_kf, nb, nt)(slots.data(), n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(slots[i].load(), 3) << i;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

__global__ void param_copy_kf(int v, int* out) {
  v += int(threadIdx.x);  // each thread has its own copy of the parameters
  out[threadIdx.x] = v;
}

TEST_F(CpuRuntime, ParametersArePerThreadCopies) {
  int out[8] = {};
  KYLCU_LAUNCH(param_copy_kf, 1, 8)(100, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // If the threads shared one v, the additions would pile up: in plain order thread 2 would give
  // 100 + 0 + 1 + 2 = 103 instead of 102.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 100 + i);
}

// --- failure hooks ----------------------------------------------------------

TEST_F(CpuRuntime, FailureHooksHitTheKthCallOnly) {
  // The count starts when the hook is armed, and the hook fires once: the second allocation fails
  // and the third works again.
  hooks::fail_nth_alloc(2);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 8), cudaSuccess);
  EXPECT_EQ(hooks::injected_failures(), 1);

  int host = 5;
  hooks::fail_nth_copy(1);
  EXPECT_NE(cudaMemcpy(a, &host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(a, &host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);

  int hits = 0;
  // Of the three launches the second is dropped, so hits ends at 2.
  hooks::fail_nth_launch(2);
  KYLCU_LAUNCH(count_kf, 1, 1)(&hits);
  KYLCU_LAUNCH(count_kf, 1, 1)(&hits);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  KYLCU_LAUNCH(count_kf, 1, 1)(&hits);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(hits, 2);
  // One allocation, one copy and one launch have failed by now.
  EXPECT_EQ(hooks::injected_failures(), 3);

  hooks::fail_nth_alloc(1);
  hooks::fail_nth_alloc(0);  // disarmed
  void* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, 8), cudaSuccess);
  cudaGetLastError();
  // b is missing because its allocation was the one that failed.
  for (void* p : {a, c, d}) EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(CpuRuntime, ResetRestoresDefaults) {
  hooks::set_device_count(0);
  hooks::set_capacity(1);
  hooks::fail_nth_alloc(1);
  hooks::set_reverse_thread_order(true);
  hooks::reset();
  EXPECT_EQ(hooks::device_count(), 1);
  EXPECT_EQ(hooks::capacity(), hooks::default_capacity);
  EXPECT_FALSE(kylcu_cpurt::reverse_thread_order());
  void* p = nullptr;
  // Would fail if any of the three settings had survived: no device, a capacity of 1 byte, or the
  // armed allocation failure.
  EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // The armed failure was cancelled before it could fire, so none is counted.
  EXPECT_EQ(hooks::injected_failures(), 0);
}

}  // namespace
