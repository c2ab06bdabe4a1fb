// The stream-ordered allocator and memory pools: blocks handed out and
// reused in a stream's order, the release threshold at synchronisations,
// the pools' attributes, access and errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

constexpr size_t MiB = size_t(1) << 20;

// Reads one of the 64-bit attributes: the memory counters, their high-water marks or the release
// threshold. The reuse flags are ints, so tests read those with an int of their own.
cuuint64_t pool_attr(cudaMemPool_t pool, cudaMemPoolAttr a) {
  // Starts with all bits set, so that a call which reports success without writing v doesn't pass
  // for a count of 0.
  cuuint64_t v = ~cuuint64_t(0);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning one
  // can't do. On failure the test goes on with v as it stands.
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, a, &v), cudaSuccess) << int(a);
  return v;
}

cudaMemPool_t default_pool(int device = 0) {
  cudaMemPool_t p = nullptr;
  EXPECT_EQ(cudaDeviceGetDefaultMemPool(&p, device), cudaSuccess);
  return p;
}

// Properties of a pool on the given device that can't be shared with other processes. The zeroed
// start leaves maxSize and the reserved fields at 0; tests change single fields of the result to
// get a size limit or a refusal.
cudaMemPoolProps device_props(int device) {
  cudaMemPoolProps props = {};
  props.allocType = cudaMemAllocationTypePinned;
  props.handleTypes = cudaMemHandleTypeNone;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = device;
  return props;
}

// Beyond the live-block checks: once the device is idle, the default pool
// (release threshold 0) keeps nothing, and the device's free memory is what
// it was, so that memory a pool holds on to shows as a leak too.
class CpuRuntimePools : public kylcu_test::ApiTest {
 protected:
  // The base class sets up first, so free0_ is measured in the state the test body starts from.
  void SetUp() override {
    ApiTest::SetUp();
    size_t total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free0_, &total), cudaSuccess);
  }
  // The synchronisation comes first because frees may still be queued and the pool gives memory
  // back at that point. A test that raises the default pool's threshold must therefore lower it
  // again or trim the pool before it ends, or the checks here fail.
  void TearDown() override {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(pool_attr(default_pool(), cudaMemPoolAttrReservedMemCurrent), 0u) << "the default pool kept memory";
    size_t free = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, free0_) << "device memory not given back";
    // Clears the last error, which the refusals a test provokes on purpose leave set, before the
    // base class finishes.
    cudaGetLastError();
    ApiTest::TearDown();
  }
  // Free device memory in bytes at the end of SetUp, compared in TearDown.
  size_t free0_ = 0;
};

// Writes base + i to element i, with i counted across the blocks of the grid. The test against n
// keeps threads beyond the end from writing when the grid has more threads than elements.
__global__ void fill_kf(int* v, int n, int base) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) v[i] = base + i;
}

// The host's check of what fill_kf wrote: element i must be base + i. An empty vector passes.
bool holds(const std::vector<int>& v, int base) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != base + int(i)) return false;
  return true;
}

// Allocation, a kernel's writes and the free in one stream's order, the
// block reused by the next allocation on that stream before the free has
// even run; and a use after the free is refused as after cudaFree.
TEST_F(CpuRuntimePools, AStreamReusesWhatItFreed) {
  // 65536 ints, 256 KiB, which the launch below covers exactly with 256 blocks of 256 threads.
  const int n = 1 << 16;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  std::vector<int> h(n);
  // Live blocks are compared with this count, so blocks that exist before the test don't matter.
  const size_t blocks0 = hooks::live_blocks();
  int* first = nullptr;
  for (int round = 0; round < 4; ++round) {
    int* d = nullptr;
    ASSERT_EQ(cudaMallocAsync(&d, n * sizeof(int), s), cudaSuccess);
    ASSERT_NE(d, nullptr);
    // The count goes up at the call itself, whether or not the stream has got that far.
    EXPECT_EQ(hooks::live_blocks(), blocks0 + 1);
    cudaPointerAttributes a{};
    ASSERT_EQ(cudaPointerGetAttributes(&a, d), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeDevice);
    EXPECT_EQ(a.device, 0);
    if (round == 0) first = d;
    // Trivially true in round 0. In later rounds first is the address freed at the end of the
    // round before, with no synchronisation in between, so a match shows that the pool reused a
    // block on the strength of the stream's order alone.
    EXPECT_EQ(d, first) << "round " << round << ": the stream's own free is reused";
    // The base changes with the round (0, 10, 20, 30), so values left in h or in a reused block by
    // an earlier round would fail the check below.
    KYLCU_LAUNCH(fill_kf, n / 256, 256, 0, s)(d, n, 10 * round);
    ASSERT_EQ(cudaMemcpyAsync(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    // Queued behind the kernel and the copy, so both still find the block valid even though the
    // host may make this call before they have run.
    ASSERT_EQ(cudaFreeAsync(d, s), cudaSuccess);
    EXPECT_EQ(hooks::live_blocks(), blocks0) << "a freed block is no live block";
    EXPECT_FALSE(hooks::is_device_pointer(d));
    // These refusals are tested before the synchronisation on purpose: a pointer is judged when
    // the call is made, not when the stream reaches the free. The refused copy leaves h to the
    // copy already queued.
    EXPECT_EQ(cudaMemcpy(h.data(), d, sizeof(int), cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(int), s), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeAsync(d, s), cudaErrorInvalidValue) << "a second free";
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // h may be read only now that the stream is synchronised. The right values show that the copy
    // saw the kernel's writes although the block had already been freed on the host's side.
    EXPECT_TRUE(holds(h, 10 * round)) << "round " << round;
    // The synchronisation gave the memory back (threshold 0): the next
    // round's block is new, and may or may not land at the same address.
    first = nullptr;
    // Allocates and frees without synchronising, which leaves a freed block in the stream's order
    // for the next round to pick up. A synchronisation between here and the next round's
    // allocation would make the address comparison meaningless.
    ASSERT_EQ(cudaMallocAsync(&first, n * sizeof(int), s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(first, s), cudaSuccess);
  }
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Another stream takes a freed block only once the free has run: at once
// when the pool may look (opportunistic reuse), after a synchronisation that
// saw it run when it may not.
TEST_F(CpuRuntimePools, AnotherStreamWaitsForTheFree) {
  cudaMemPool_t pool = default_pool();
  // The largest threshold makes the pool keep its memory when a stream is synchronised. With 0,
  // the synchronisation of a could give p's block back, and r would have nothing to reuse.
  cuuint64_t keep = ~cuuint64_t(0);
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep), cudaSuccess);
  // With opportunistic reuse on, q could get p's block if the free on a happened to have run
  // already, and the comparison below would depend on timing.
  int off = 0;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolReuseAllowOpportunistic, &off), cudaSuccess);
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  void *p = nullptr, *q = nullptr, *r = nullptr;
  ASSERT_EQ(cudaMallocAsync(&p, MiB, a), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(p, a), cudaSuccess);
  // No block may be reused yet, so the pool grows by a second MiB; that is why it holds 2 MiB
  // further down.
  ASSERT_EQ(cudaMallocAsync(&q, MiB, b), cudaSuccess);
  EXPECT_NE(q, p) << "the free on a had not been seen to run";
  ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
  // q is still in use, so p's block is the one that can be reused, and the reserved memory stays
  // at 2 MiB instead of growing to 3.
  ASSERT_EQ(cudaMallocAsync(&r, MiB, b), cudaSuccess);
  EXPECT_EQ(r, p) << "after the synchronisation the block is free for every stream";
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 2 * MiB);
  ASSERT_EQ(cudaFreeAsync(q, b), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(r, b), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 2 * MiB) << "kept below the threshold";
  // The threshold is still at its largest here, so no synchronisation would empty the pool; the
  // explicit trim does, as TearDown requires.
  ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 0u);
  ASSERT_EQ(cudaStreamDestroy(a), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

// What the pool keeps after each kind of synchronisation: the freed memory
// up to its release threshold.
TEST_F(CpuRuntimePools, TheReleaseThresholdHoldsAtEachSynchronisation) {
  // The way each case gives the pool its chance to release memory; trim is a device
  // synchronisation followed by an explicit trim.
  enum class sync { device, stream, event, trim };
  // Each case frees three blocks of 1 MiB, and kept is what the pool should still hold. Blocks go
  // back whole: with a threshold of 1.5 MiB, keeping two would be 2 MiB and too much, so one stays
  // and kept is 1 MiB.
  const struct {
    cuuint64_t threshold;
    sync how;
    size_t kept;
  } cases[] = {
      {0, sync::device, 0},
      {0, sync::stream, 0},
      {0, sync::event, 0},
      {MiB, sync::stream, MiB},
      {3 * MiB / 2, sync::device, MiB},
      {~cuuint64_t(0), sync::device, 3 * MiB},
      {~cuuint64_t(0), sync::trim, MiB},
  };
  cudaMemPool_t pool = default_pool();
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t done = nullptr;
  ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
  for (const auto& c : cases) {
    // A copy, because the call takes a pointer to non-const and the cases are const.
    cuuint64_t t = c.threshold;
    ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &t), cudaSuccess);
    EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReleaseThreshold), c.threshold);
    void* p[3] = {};
    // The three allocations come before the first free. Freed one by one, the stream would reuse a
    // single block and the pool would never reach 3 MiB.
    for (void*& b : p) ASSERT_EQ(cudaMallocAsync(&b, MiB, s), cudaSuccess);
    for (void* b : p) ASSERT_EQ(cudaFreeAsync(b, s), cudaSuccess);
    switch (c.how) {
      case sync::device: ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); break;
      case sync::stream: ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess); break;
      case sync::event:
        // Recorded after the frees, so that waiting for the event means they have run.
        ASSERT_EQ(cudaEventRecord(done, s), cudaSuccess);
        ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
        break;
      case sync::trim:
        // Under the largest threshold this synchronisation leaves 3 MiB in the pool, so the drop
        // to 1 MiB is the work of the trim that follows.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemPoolTrimTo(pool, MiB), cudaSuccess);
        break;
    }
    EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), c.kept) << "threshold " << c.threshold;
    EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemCurrent), 0u);
    // Empties the pool so that the next case doesn't start with blocks kept by this one.
    ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
  }
  // Back to a threshold of 0, which TearDown counts on.
  cuuint64_t zero = 0;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &zero), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(done), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Used memory counts the blocks handed out, reserved what the pool holds;
// the high-water marks keep the most until reset to what is held now.
TEST_F(CpuRuntimePools, UsedAndReservedMemoryAreReported) {
  cudaMemPool_t pool = default_pool();
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Keeps the freed block in the pool across the synchronisation below, so that used and reserved
  // memory come apart.
  cuuint64_t keep = ~cuuint64_t(0);
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep), cudaSuccess);
  size_t free_before = 0, free_now = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  void *small = nullptr, *large = nullptr;
  // 1024 + 3072 = 4096 bytes, the figure that used memory, reserved memory and the drop in the
  // device's free memory must all agree on.
  ASSERT_EQ(cudaMallocAsync(&small, 1024, s), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&large, 3072, s), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemCurrent), 4096u);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 4096u);
  ASSERT_EQ(cudaMemGetInfo(&free_now, &total), cudaSuccess);
  EXPECT_EQ(free_before - free_now, 4096u) << "a pool's memory is the device's";
  ASSERT_EQ(cudaFreeAsync(large, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // With the large block freed, 4096 - 3072 = 1024 bytes are in use, while the pool goes on
  // holding 4096.
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemCurrent), 1024u);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 4096u);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemHigh), 4096u);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemHigh), 4096u);
  cuuint64_t zero = 0, five = 5;
  // Writing 0 resets the mark to the present use, 1024, not to 0. Zero is the accepted value; the
  // 5 tried below is refused.
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemHigh, &zero), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemHigh), 1024u);
  // Gives back the freed 3072 bytes and stops at the 1024 of the block in use, although the target
  // is 0.
  ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 1024u) << "a block in use stays";
  // Reset after the trim: before it the pool still held 4096 bytes, and the mark would have stayed
  // there.
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReservedMemHigh, &zero), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemHigh), 1024u);
  const cudaMemPoolAttr read_only[] = {cudaMemPoolAttrUsedMemCurrent, cudaMemPoolAttrReservedMemCurrent};
  for (cudaMemPoolAttr a : read_only) EXPECT_EQ(cudaMemPoolSetAttribute(pool, a, &zero), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemHigh, &five), cudaErrorInvalidValue);
  // Freed but not synchronised here; with the threshold back at 0, the synchronisation in TearDown
  // releases the memory.
  ASSERT_EQ(cudaFreeAsync(small, s), cudaSuccess);
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &zero), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// cudaFree takes a pool's block back to its pool, cudaFreeAsync a block of
// cudaMalloc; either way the block is gone.
TEST_F(CpuRuntimePools, TheTwoFreesTakeEachOthersBlocks) {
  void *pooled = nullptr, *plain = nullptr;
  ASSERT_EQ(cudaMallocAsync(&pooled, 4096, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&plain, 4096), cudaSuccess);
  // The blocks are freed crosswise: the pooled one by cudaFree, the plain one by cudaFreeAsync.
  ASSERT_EQ(cudaFree(pooled), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(plain, nullptr), cudaSuccess);
  EXPECT_FALSE(hooks::is_device_pointer(pooled));
  EXPECT_FALSE(hooks::is_device_pointer(plain));
  EXPECT_EQ(pool_attr(default_pool(), cudaMemPoolAttrUsedMemCurrent), 0u);
  // The two calls report a bad pointer differently: cudaFree with cudaErrorInvalidDevicePointer,
  // cudaFreeAsync with cudaErrorInvalidValue. A null pointer is no error and does nothing.
  EXPECT_EQ(cudaFree(pooled), cudaErrorInvalidDevicePointer);
  int on_host = 0;
  EXPECT_EQ(cudaFreeAsync(&on_host, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaSuccess);
}

// A pool the program makes: its defaults, its blocks, made current for
// cudaMallocAsync, and destroyed while a block of it is still in use.
TEST_F(CpuRuntimePools, APoolOfTheProgramsOwn) {
  const cudaMemPoolProps props = device_props(0);
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  EXPECT_NE(pool, default_pool());
  const struct {
    cudaMemPoolAttr attr;
    int want;
  } defaults[] = {
      {cudaMemPoolReuseFollowEventDependencies, 1},
      {cudaMemPoolReuseAllowOpportunistic, 1},
      {cudaMemPoolReuseAllowInternalDependencies, 1},
  };
  for (const auto& d : defaults) {
    // Neither 0 nor 1, so a value that was never written fails the comparison.
    int v = -1;
    ASSERT_EQ(cudaMemPoolGetAttribute(pool, d.attr, &v), cudaSuccess);
    EXPECT_EQ(v, d.want) << int(d.attr);
    // Switched off and read back, to show that the flag is stored and not merely reported as 1.
    int off = 0;
    ASSERT_EQ(cudaMemPoolSetAttribute(pool, d.attr, &off), cudaSuccess);
    ASSERT_EQ(cudaMemPoolGetAttribute(pool, d.attr, &v), cudaSuccess);
    EXPECT_EQ(v, 0) << int(d.attr);
  }
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReleaseThreshold), 0u);

  cudaMemPool_t current = nullptr;
  ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
  EXPECT_EQ(current, default_pool());
  ASSERT_EQ(cudaDeviceSetMemPool(0, pool), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
  EXPECT_EQ(current, pool);
  int* d = nullptr;
  // Without a pool argument the block comes from the device's current pool, so 256 * 4 = 1024
  // bytes show up in pool and none in the default one.
  ASSERT_EQ(cudaMallocAsync(&d, 256 * sizeof(int), nullptr), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrUsedMemCurrent), 256 * sizeof(int)) << "from the current pool";
  EXPECT_EQ(pool_attr(default_pool(), cudaMemPoolAttrUsedMemCurrent), 0u);
  int* e = nullptr;
  // The overload that names its pool, whichever pool is current.
  ASSERT_EQ(cudaMallocAsync(&e, 1024, pool, nullptr), cudaSuccess);

  // d and e are still in use. The handle is refused from here on and the device falls back to its
  // default pool, but the two blocks outlive the handle.
  ASSERT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
  EXPECT_EQ(current, default_pool()) << "the default pool is current again";
  cuuint64_t v = 0;
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &v), cudaErrorInvalidValue);
  // Its blocks still work until they are freed.
  KYLCU_LAUNCH(fill_kf, 1, 256)(d, 256, 5);
  std::vector<int> h(256);
  ASSERT_EQ(cudaMemcpy(h.data(), d, 256 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(holds(h, 5));
  // The last blocks of the destroyed pool. Its handle can't be queried any more, so the comparison
  // of free memory in TearDown is what shows that they were given back.
  ASSERT_EQ(cudaFreeAsync(d, nullptr), cudaSuccess);
  ASSERT_EQ(cudaFree(e), cudaSuccess);
}

// A pool's largest size is a limit; past the device's capacity the memory
// other pools keep and no work can use is given back first.
TEST_F(CpuRuntimePools, PoolsStayWithinTheirLimits) {
  cudaMemPoolProps props = device_props(0);
  // A limit on this pool alone, far below the device's capacity, so that the first refusal can be
  // put down to maxSize.
  props.maxSize = 2 * MiB;
  cudaMemPool_t small = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&small, &props), cudaSuccess);
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMallocFromPoolAsync(&a, 2 * MiB, small, nullptr), cudaSuccess);
  // The 2 MiB in use fill the pool exactly, so even one more byte is refused.
  EXPECT_EQ(cudaMallocFromPoolAsync(&b, 1, small, nullptr), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaFreeAsync(a, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMallocFromPoolAsync(&b, MiB, small, nullptr), cudaSuccess) << "its freed memory is reused";
  ASSERT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemPoolDestroy(small), cudaSuccess);

  // A small device, so that the sums below reach its capacity: 6 MiB kept by one pool plus 4 MiB
  // asked for elsewhere make 10, more than 8.
  hooks::set_capacity(8 * MiB);
  cudaMemPool_t pool = default_pool();
  cuuint64_t keep = ~cuuint64_t(0), zero = 0;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&a, 6 * MiB, nullptr), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(a, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 6 * MiB);
  // cudaMalloc doesn't take back what a pool keeps: 2 MiB are left and 4 are refused, even though
  // no block of the pool is in use.
  EXPECT_EQ(cudaMalloc(&b, 4 * MiB), cudaErrorMemoryAllocation) << "the pool holds the memory";
  cudaGetLastError();
  const cudaMemPoolProps other_props = device_props(0);
  cudaMemPool_t other = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&other, &other_props), cudaSuccess);
  // The same 4 MiB succeed when asked of a pool: the default pool's idle 6 MiB are released first,
  // despite its threshold, and then the request fits.
  ASSERT_EQ(cudaMallocFromPoolAsync(&b, 4 * MiB, other, nullptr), cudaSuccess);
  EXPECT_EQ(pool_attr(pool, cudaMemPoolAttrReservedMemCurrent), 0u) << "given back for the other pool";
  // b's 4 MiB are in use and can't be given back, so 4 + 8 = 12 MiB can't fit in 8.
  EXPECT_EQ(cudaMallocFromPoolAsync(&a, 8 * MiB, other, nullptr), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemPoolDestroy(other), cudaSuccess);
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &zero), cudaSuccess);
  // Lifts the 8 MiB limit again before TearDown measures free memory.
  hooks::set_capacity(hooks::default_capacity);
}

// Two ways in from outside the pools: a failure injected through the hooks must surface as an
// ordinary out-of-memory error, and a device reset must drop pools and blocks without any free by
// the program.
TEST_F(CpuRuntimePools, InjectedFailuresAndResetsReachThePools) {
  void* p = nullptr;
  // Makes the next allocation fail; the count checked below shows that the injected failure, not a
  // real shortage, caused the error.
  hooks::fail_nth_alloc(1);
  EXPECT_EQ(cudaMallocAsync(&p, 64, nullptr), cudaErrorMemoryAllocation);
  EXPECT_EQ(hooks::injected_failures(), 1);
  cudaGetLastError();
  ASSERT_EQ(cudaMallocAsync(&p, 0, nullptr), cudaSuccess);
  EXPECT_EQ(p, nullptr) << "nothing, as cudaMalloc gives for 0 bytes";

  // cudaDeviceReset: the device's own pools and their blocks go; its
  // default pool is current again and keeps nothing.
  const size_t blocks0 = hooks::live_blocks();
  const cudaMemPoolProps props = device_props(0);
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  ASSERT_EQ(cudaDeviceSetMemPool(0, pool), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&p, 4096, nullptr), cudaSuccess);
  cuuint64_t keep = ~cuuint64_t(0);
  // Moved away from its default of 0, so that the 0 read after the reset shows the reset restored
  // it.
  ASSERT_EQ(cudaMemPoolSetAttribute(default_pool(), cudaMemPoolAttrReleaseThreshold, &keep), cudaSuccess);
  void* q = nullptr;
  // The default pool is named because the program's own pool is current; p and q thus come one
  // from each.
  ASSERT_EQ(cudaMallocAsync(&q, 4096, default_pool(), nullptr), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0 + 2);
  // Neither p nor q is freed before this, so the fall of the live count from blocks0 + 2 to
  // blocks0 is the reset's doing.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0);
  EXPECT_FALSE(hooks::is_device_pointer(p));
  EXPECT_FALSE(hooks::is_device_pointer(q));
  cuuint64_t v = 0;
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &v), cudaErrorInvalidValue);
  cudaMemPool_t current = nullptr;
  ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
  EXPECT_EQ(current, default_pool());
  EXPECT_EQ(pool_attr(current, cudaMemPoolAttrReleaseThreshold), 0u);
  // The pool held q's 4096 bytes before the reset, so its high-water mark starts afresh too.
  EXPECT_EQ(pool_attr(current, cudaMemPoolAttrReservedMemHigh), 0u);
}

// Other devices' access to a pool: kept and reported back; the pool's own
// device always reads and writes it.
TEST_F(CpuRuntimePools, AccessFromPeerDevices) {
  // A second device, number 1, to act as the peer; number 2 is then the first that doesn't exist.
  hooks::set_device_count(2);
  cudaMemPool_t pool = default_pool(0);
  const auto access = [&](int device) {
    cudaMemLocation where{cudaMemLocationTypeDevice, device};
    // -1 is no valid access flag, so a query that left f unwritten would fail the comparison.
    cudaMemAccessFlags f = cudaMemAccessFlags(-1);
    EXPECT_EQ(cudaMemPoolGetAccess(&f, pool, &where), cudaSuccess);
    return f;
  };
  EXPECT_EQ(access(0), cudaMemAccessFlagsProtReadWrite);
  EXPECT_EQ(access(1), cudaMemAccessFlagsProtNone);
  cudaMemAccessDesc rw{{cudaMemLocationTypeDevice, 1}, cudaMemAccessFlagsProtReadWrite};
  ASSERT_EQ(cudaMemPoolSetAccess(pool, &rw, 1), cudaSuccess);
  EXPECT_EQ(access(1), cudaMemAccessFlagsProtReadWrite);
  // The refusals in order: taking access from the pool's own device, read-only access, a flag
  // value that has no meaning, a device past the last, and a location that is no device. Device 1
  // holds read and write access throughout, so any change would show.
  const struct {
    cudaMemAccessDesc desc;
    cudaError_t want;
  } refused[] = {
      {{{cudaMemLocationTypeDevice, 0}, cudaMemAccessFlagsProtNone}, cudaErrorInvalidValue},
      {{{cudaMemLocationTypeDevice, 1}, cudaMemAccessFlagsProtRead}, cudaErrorNotSupported},
      {{{cudaMemLocationTypeDevice, 1}, cudaMemAccessFlags(2)}, cudaErrorInvalidValue},
      {{{cudaMemLocationTypeDevice, 2}, cudaMemAccessFlagsProtReadWrite}, cudaErrorInvalidDevice},
      {{{cudaMemLocationTypeHost, 0}, cudaMemAccessFlagsProtReadWrite}, cudaErrorInvalidValue},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(cudaMemPoolSetAccess(pool, &c.desc, 1), c.want) << c.desc.location.id << " " << int(c.desc.flags);
    EXPECT_EQ(access(1), cudaMemAccessFlagsProtReadWrite) << "a refused list changes nothing";
  }
  // A whole list is checked before any of it is taken.
  const cudaMemAccessDesc list[] = {{{cudaMemLocationTypeDevice, 1}, cudaMemAccessFlagsProtNone},
                                    {{cudaMemLocationTypeDevice, 3}, cudaMemAccessFlagsProtNone}};
  // The first entry is valid and would take device 1's access away; the second names a device that
  // doesn't exist. Device 1 keeping its access shows that the first wasn't applied before the
  // second was checked.
  EXPECT_EQ(cudaMemPoolSetAccess(pool, list, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(access(1), cudaMemAccessFlagsProtReadWrite);
  // The same list cut to its valid first entry, which now takes effect.
  ASSERT_EQ(cudaMemPoolSetAccess(pool, list, 1), cudaSuccess);
  EXPECT_EQ(access(1), cudaMemAccessFlagsProtNone);

  // Device 1's blocks come from its own default pool, on its streams.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* p = nullptr;
  // The null stream is the current device's, so this allocates on device 1.
  ASSERT_EQ(cudaMallocAsync(&p, 4096, nullptr), cudaSuccess);
  cudaPointerAttributes a{};
  ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  EXPECT_EQ(a.device, 1);
  EXPECT_EQ(pool_attr(default_pool(1), cudaMemPoolAttrUsedMemCurrent), 4096u);
  ASSERT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
  // Synchronises the current device, so it has to come before the switch back to device 0; the
  // synchronisation in TearDown would not reach device 1.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(pool_attr(default_pool(1), cudaMemPoolAttrReservedMemCurrent), 0u);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaMemPool_t other = default_pool(1);
  EXPECT_EQ(cudaDeviceSetMemPool(0, other), cudaErrorInvalidValue) << "a pool of another device";
}

// The errors, as CUDA returns them.
TEST_F(CpuRuntimePools, BadArgumentsAreRefused) {
  // A handle that was once real, to test a destroyed stream; made_up below stands for a pool that
  // never existed.
  cudaStream_t dead = nullptr;
  ASSERT_EQ(cudaStreamCreate(&dead), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead), cudaSuccess);
  cudaMemPool_t made_up = reinterpret_cast<cudaMemPool_t>(0x1234);
  void* p = nullptr;
  cuuint64_t v = 0;
  cudaMemPool_t pool = default_pool();
  EXPECT_EQ(cudaMallocAsync(nullptr, 16, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocAsync(&p, 16, dead), cudaErrorInvalidResourceHandle);
  // The stream is checked even when there is nothing to free: the same null pointer on the null
  // stream succeeds.
  EXPECT_EQ(cudaFreeAsync(nullptr, dead), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMallocFromPoolAsync(&p, 16, made_up, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolDestroy(made_up), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolDestroy(pool), cudaErrorInvalidValue) << "the default pool stays";
  EXPECT_EQ(cudaMemPoolTrimTo(made_up, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolGetAttribute(made_up, cudaMemPoolAttrUsedMemCurrent, &v), cudaErrorInvalidValue);
  // The attributes are numbered 1 to 8, so 0 and 9 are the nearest values outside on either side.
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttr(0), &v), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttr(9), &v), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSetMemPool(0, made_up), cudaErrorInvalidValue);
  // There is one device in this test, so number 1 is already out of range.
  EXPECT_EQ(cudaDeviceSetMemPool(1, pool), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetDefaultMemPool(nullptr, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetMemPool(&pool, 1), cudaErrorInvalidDevice);

  // Each case spoils one field of otherwise good properties, so the error can be traced to that
  // field. The lambdas capture nothing, which lets them be stored as plain function pointers.
  const struct {
    const char* what;
    void (*change)(cudaMemPoolProps&);
    cudaError_t want;
  } props_cases[] = {
      {"no allocation type", [](cudaMemPoolProps& p) { p.allocType = cudaMemAllocationTypeInvalid; },
       cudaErrorInvalidValue},
      {"in host memory", [](cudaMemPoolProps& p) { p.location.type = cudaMemLocationTypeHost; },
       cudaErrorNotSupported},
      {"nowhere", [](cudaMemPoolProps& p) { p.location.type = cudaMemLocationTypeInvalid; }, cudaErrorInvalidValue},
      {"on a device there is not", [](cudaMemPoolProps& p) { p.location.id = 1; }, cudaErrorInvalidDevice},
      {"shared with other processes",
       [](cudaMemPoolProps& p) { p.handleTypes = cudaMemHandleTypePosixFileDescriptor; }, cudaErrorNotSupported},
  };
  for (const auto& c : props_cases) {
    // Built anew for each case, so that one case's change doesn't carry over into the next.
    cudaMemPoolProps props = device_props(0);
    c.change(props);
    cudaMemPool_t made = nullptr;
    EXPECT_EQ(cudaMemPoolCreate(&made, &props), c.want) << c.what;
    // A refused creation must leave the caller's handle untouched.
    EXPECT_EQ(made, nullptr) << c.what;
  }
  const cudaMemPoolProps good = device_props(0);
  EXPECT_EQ(cudaMemPoolCreate(nullptr, &good), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemPoolCreate(&pool, nullptr), cudaErrorInvalidValue);

  // Without a device, every call says so.
  hooks::set_device_count(0);
  // The missing device is reported ahead of other results: the properties are good, and freeing a
  // null pointer would otherwise succeed.
  EXPECT_EQ(cudaMallocAsync(&p, 16, nullptr), cudaErrorNoDevice);
  EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaErrorNoDevice);
  EXPECT_EQ(cudaMemPoolCreate(&pool, &good), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceGetMemPool(&pool, 0), cudaErrorNoDevice);
  EXPECT_EQ(cudaMemPoolTrimTo(pool, 0), cudaErrorNoDevice);
  // TearDown synchronises and queries device 0, so the device has to be there again before the
  // test ends.
  hooks::set_device_count(1);
  cudaGetLastError();
}

}  // namespace
