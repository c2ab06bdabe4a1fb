// Cooperative groups, __activemask in divergent code, grid synchronisation
// of cooperative launches, launches by address and stack overflows, on the
// CPU runtime, in every thread order a correct kernel must not notice.
#include <gtest/gtest.h>

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/thread_orders.hpp"
#include "cpurt/kylcu_cpurt_sanitizer.hpp"
#include "support/kylcu_test_support.hpp"

namespace cg = cooperative_groups;
namespace hooks = kylcu_cpurt::hooks;
using kylcu_test::device_vector;

namespace {

class CpuRuntimeGroups : public kylcu_test::DeviceTest {};

using kylcu_test::Order;
using kylcu_test::orders;
using kylcu_test::set_order;

// --- __activemask: calls meet only with calls from the same place -------------

// Both arms count their lanes with the warp-aggregated atomic.
__global__ void aggregated_arms_kf(int* counts, int split) {
  const int lane = int(threadIdx.x) % 32;
  if (lane < split) {
    const unsigned m = __activemask();
    if (lane == __ffs(int(m)) - 1) atomicAdd(&counts[0], __popc(m));
  } else {
    const unsigned m = __activemask();
    if (lane == __ffs(int(m)) - 1) atomicAdd(&counts[1], __popc(m));
  }
}

// The same, through helpers that both arms call: one the compiler may
// inline, one it may not.
__device__ inline int count_inline(int* counter) {
  const unsigned m = __activemask();
  if (int(threadIdx.x % 32) == __ffs(int(m)) - 1) atomicAdd(counter, __popc(m));
  return __popc(m);
}
__device__ __attribute__((noinline)) int count_called(int* counter) {
  cg::coalesced_group active = cg::coalesced_threads();
  if (active.thread_rank() == 0) atomicAdd(counter, int(active.size()));
  return int(active.size());
}

// The arms differ before and after the calls, so that the compiler cannot
// merge the calls into one that the whole warp makes together.
__global__ void aggregated_helpers_kf(int* counts, int* sizes, int split) {
  const int lane = int(threadIdx.x) % 32;
  if (lane < split) {
    sizes[lane] = -1;
    sizes[lane] = count_inline(&counts[0]) * 100 + count_called(&counts[2]);
  } else {
    const int a = count_called(&counts[3]);
    sizes[lane] = count_inline(&counts[1]) + 3 * a;
  }
}

// One mask inside a plain if, one after it.
__global__ void masks_around_if_kf(unsigned* inside, unsigned* after) {
  const unsigned t = threadIdx.x;
  if (t % 32 < 16) inside[t] = __activemask();
  after[t] = __activemask();
}

TEST_F(CpuRuntimeGroups, ActiveMaskMeetsOnlyCallsFromTheSamePlace) {
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> counts(2, 0);
    KYLCU_LAUNCH(aggregated_arms_kf, 1, 32)(counts.p, 11);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(counts.pull(), (std::vector<int>{11, 21})) << o.name;

    device_vector<int> helped(4, 0), sizes(32, 0);
    KYLCU_LAUNCH(aggregated_helpers_kf, 1, 32)(helped.p, sizes.p, 7);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(helped.pull(), (std::vector<int>{7, 25, 7, 25})) << o.name;
    const std::vector<int> got = sizes.pull();
    for (int l = 0; l < 32; ++l) EXPECT_EQ(got[l], l < 7 ? 707 : 100) << o.name << ", lane " << l;

    device_vector<unsigned> inside(64, 0u), after(64, 0u);
    KYLCU_LAUNCH(masks_around_if_kf, 1, 64)(inside.p, after.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> in = inside.pull(), out = after.pull();
    for (unsigned t = 0; t < 64; ++t) {
      if (t % 32 < 16) {
        EXPECT_EQ(in[t], 0x0000ffffu) << o.name << ", thread " << t;
      }
      EXPECT_EQ(out[t], 0xffffffffu) << o.name << ", thread " << t;
    }
  }
}

// --- tiles and coalesced groups ---------------------------------------------------

// Per block: the sum by 32-tiles with shuffles, by cg::reduce on 16-tiles,
// the maximum over the block, and each 8-tile's size and rank seen through
// a tile of run-time size.
__global__ void tile_reductions_kf(const int* in, int* sums, int* maxima, int* tile_info) {
  cg::thread_block block = cg::this_thread_block();
  __shared__ int warp_sums[32];
  const int v = in[blockIdx.x * blockDim.x + block.thread_rank()];

  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  int s = v;
  for (int off = int(warp.size()) / 2; off > 0; off /= 2) s += warp.shfl_down(s, unsigned(off));
  if (warp.thread_rank() == 0) warp_sums[warp.meta_group_rank()] = s;

  cg::thread_block_tile<16> half = cg::tiled_partition<16>(block);
  const int half_max = cg::reduce(half, v, cg::greater<int>());
  block.sync();
  if (block.thread_rank() == 0) {
    int total = 0;
    for (unsigned w = 0; w < warp.meta_group_size(); ++w) total += warp_sums[w];
    sums[blockIdx.x] = total;
  }
  __shared__ int half_maxima[64];
  if (half.thread_rank() == 0) half_maxima[half.meta_group_rank()] = half_max;
  cg::sync(block);
  if (block.thread_rank() == 0) {
    int m = half_maxima[0];
    for (unsigned h = 1; h < half.meta_group_size(); ++h) m = m > half_maxima[h] ? m : half_maxima[h];
    maxima[blockIdx.x] = m;
  }
  cg::thread_group eight = cg::tiled_partition(block, 8);
  eight.sync();
  tile_info[blockIdx.x * blockDim.x + block.thread_rank()] = int(eight.size() * 100 + eight.thread_rank());
}

TEST_F(CpuRuntimeGroups, TileShufflesAndReductionsMatchTheHost) {
  const int blocks = 6, threads = 256;
  std::vector<int> in(blocks * threads);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 2654435761u % 1999) - 1000;
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> din(in), sums(blocks, 0), maxima(blocks, 0), info(in.size(), 0);
    KYLCU_LAUNCH(tile_reductions_kf, blocks, threads)(din.p, sums.p, maxima.p, info.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> s = sums.pull(), m = maxima.pull(), t = info.pull();
    for (int b = 0; b < blocks; ++b) {
      const auto first = in.begin() + b * threads, last = first + threads;
      EXPECT_EQ(s[b], std::accumulate(first, last, 0)) << o.name << ", block " << b;
      EXPECT_EQ(m[b], *std::max_element(first, last)) << o.name << ", block " << b;
    }
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], int(800 + i % 8)) << o.name << ", thread " << i;
  }
}

// Tiles of more than a warp: their syncs meet only their own threads, and
// their shuffles cross warps.
__global__ void big_tiles_kf(int* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<128> tile = cg::tiled_partition<128>(block);
  __shared__ int slot[512];
  const unsigned r = block.thread_rank();
  slot[r] = int(r) * 3;
  tile.sync();
  const int mirror = slot[tile.meta_group_rank() * 128 + (127 - tile.thread_rank())];
  const int across = tile.shfl(int(r), unsigned(tile.thread_rank() + 64) % 128u);
  const int sum = cg::reduce(tile, 1, cg::plus<int>());
  const int before = cg::exclusive_scan(tile, 2);
  out[r] = mirror;
  out[512 + r] = across;
  out[1024 + r] = sum;
  out[1536 + r] = before;
}

TEST_F(CpuRuntimeGroups, TilesLargerThanAWarpSyncAndShuffleAcrossWarps) {
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> out(2048, -1);
    KYLCU_LAUNCH(big_tiles_kf, 1, 512)(out.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> h = out.pull();
    for (int r = 0; r < 512; ++r) {
      const int base = r / 128 * 128, rank = r % 128;
      ASSERT_EQ(h[r], (base + 127 - rank) * 3) << o.name << ", thread " << r;
      ASSERT_EQ(h[512 + r], base + (rank + 64) % 128) << o.name << ", thread " << r;
      ASSERT_EQ(h[1024 + r], 128) << o.name;
      ASSERT_EQ(h[1536 + r], 2 * rank) << o.name;
    }
  }
}

// Warp-aggregated increments with coalesced groups in both arms of a branch;
// each thread gets a distinct slot.
__global__ void coalesced_slots_kf(const int* keys, int n, int* counters, int* slots) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const int arm = keys[i] % 3 == 0 ? 0 : 1;
  if (arm == 0) {
    cg::coalesced_group active = cg::coalesced_threads();
    int first = 0;
    if (active.thread_rank() == 0) first = atomicAdd(&counters[0], int(active.size()));
    slots[i] = active.shfl(first, 0) + int(active.thread_rank());
  } else {
    cg::coalesced_group active = cg::coalesced_threads();
    int first = 0;
    if (active.thread_rank() == 0) first = atomicAdd(&counters[1], int(active.size()));
    slots[i] = -1 - (active.shfl(first, 0) + int(active.thread_rank()));
  }
}

TEST_F(CpuRuntimeGroups, CoalescedGroupsInDivergentArmsCountTheirOwnThreads) {
  const int n = 1000;
  std::vector<int> keys(n);
  for (int i = 0; i < n; ++i) keys[i] = int(unsigned(i) * 2246822519u % 1000);
  const int zeros = int(std::count_if(keys.begin(), keys.end(), [](int k) { return k % 3 == 0; }));
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> dkeys(keys), counters(2, 0), slots(n, 0);
    KYLCU_LAUNCH(coalesced_slots_kf, (n + 127) / 128, 128)(dkeys.p, n, counters.p, slots.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    EXPECT_EQ(counters.pull(), (std::vector<int>{zeros, n - zeros})) << o.name;
    std::vector<int> s = slots.pull(), zero_slots, other_slots;
    for (int i = 0; i < n; ++i) (s[i] >= 0 ? zero_slots : other_slots).push_back(s[i] >= 0 ? s[i] : -1 - s[i]);
    std::sort(zero_slots.begin(), zero_slots.end());
    std::sort(other_slots.begin(), other_slots.end());
    for (int k = 0; k < int(zero_slots.size()); ++k) ASSERT_EQ(zero_slots[k], k) << o.name;
    for (int k = 0; k < int(other_slots.size()); ++k) ASSERT_EQ(other_slots[k], k) << o.name;
  }
}

// --- grid synchronisation ------------------------------------------------------------

// Each block writes its slot, the grid meets, and each reads its
// neighbour's; twice, so that the barrier is reused.
__global__ void grid_rounds_kf(int* slots, int* seen) {
  cg::grid_group grid = cg::this_grid();
  const unsigned b = blockIdx.x, nb = gridDim.x;
  for (int round = 0; round < 2; ++round) {
    if (threadIdx.x == 0) slots[b] = int(b) * 10 + round;
    grid.sync();
    if (threadIdx.x == 0) seen[round * nb + b] = slots[(b + 1) % nb];
    grid.sync();
  }
  if (threadIdx.x == 0 && b == 0) seen[2 * nb] = grid.is_valid() ? int(grid.size()) : -1;
}

__global__ void grid_early_return_kf(int* out) {
  if (blockIdx.x == 1) return;
  cg::this_grid().sync();
  out[blockIdx.x] = 1;
}

TEST_F(CpuRuntimeGroups, CooperativeLaunchesMeetAtGridSync) {
  int per_sm = 0, multiprocessors = 0, block_size = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, grid_rounds_kf, 64, 0), cudaSuccess);
  // One block per multiprocessor: the smallest grid that fills the device.
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&multiprocessors, &block_size, grid_rounds_kf), cudaSuccess);
  const int nb = per_sm * multiprocessors;
  ASSERT_GE(nb, 1);
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> slots(nb, -1), seen(2 * nb + 1, -1);
    void* args[] = {&slots.p, &seen.p};
    ASSERT_EQ(cudaLaunchCooperativeKernel(grid_rounds_kf, dim3(nb), dim3(64), args), cudaSuccess) << o.name;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> h = seen.pull();
    for (int round = 0; round < 2; ++round)
      for (int b = 0; b < nb; ++b) ASSERT_EQ(h[round * nb + b], (b + 1) % nb * 10 + round) << o.name;
    EXPECT_EQ(h[2 * nb], nb * 64);
  }
  set_order(orders[0]);
  device_vector<int> slots(nb + 1, 0), seen(2 * nb + 3, 0);
  void* args[] = {&slots.p, &seen.p};
  EXPECT_EQ(cudaLaunchCooperativeKernel(grid_rounds_kf, dim3(nb + 1), dim3(64), args),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);

  // Outside a cooperative launch, and with a block that never comes: the
  // launch fails instead of hanging.
  KYLCU_LAUNCH(grid_rounds_kf, 2, 32)(slots.p, seen.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(std::string(cudaGetErrorString(cudaGetLastError())).find("cudaLaunchCooperativeKernel"),
            std::string::npos);
  if (nb >= 2) {
    void* early[] = {&slots.p};
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_early_return_kf, dim3(2), dim3(32), early), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), kylcuErrorBarrierDeadlock);
    EXPECT_NE(std::string(cudaGetErrorString(cudaGetLastError())).find("a block returned"), std::string::npos);
  }
}

// --- kernels by address and their attributes ------------------------------------------

__global__ void scale_kf(float* p, int n, float s) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] *= s;
}
const kylcu_cpurt::kernel_entry scale_entry(scale_kf, "scale_kf");

__global__ void not_registered_kf(int*) {}

TEST_F(CpuRuntimeGroups, KernelsLaunchByAddressWithTheirArguments) {
  std::vector<float> h(300);
  std::iota(h.begin(), h.end(), 0.0f);
  device_vector<float> d(h);
  int n = 300;
  float s = 2.5f;
  void* args[] = {&d.p, &n, &s};
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(scale_kf), dim3(3), dim3(128), args), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> out = d.pull();
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], float(i) * 2.5f);

  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&not_registered_kf), dim3(1), dim3(1), args),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);

  cudaFuncAttributes a;
  ASSERT_EQ(cudaFuncGetAttributes(&a, reinterpret_cast<const void*>(scale_kf)), cudaSuccess);
  EXPECT_EQ(a.maxThreadsPerBlock, 1024);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024);
  // Opting in to more dynamic shared memory, up to what the device offers.
  EXPECT_EQ(cudaFuncSetAttribute(scale_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 96 * 1024),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  KYLCU_LAUNCH(scale_kf, 1, 32, 60 * 1024)(d.p, 0, 1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(scale_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
  KYLCU_LAUNCH(scale_kf, 1, 32, 60 * 1024)(d.p, 0, 1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaFuncSetAttribute(scale_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);

  int min_grid = 0, block = 0;
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, scale_kf), cudaSuccess);
  EXPECT_EQ(block % 32, 0);
  EXPECT_GE(block, 32);
  EXPECT_LE(block, 1024);
  EXPECT_GE(min_grid, 1);
}

// --- a stack overflow is a failed launch ------------------------------------------------

// Where the runtime catches an overflow (Linux; not under the sanitizers:
// AddressSanitizer reports it itself, ThreadSanitizer's own handler runs
// first).
#if !defined(KYLCU_CPURT_ASAN) && !defined(KYLCU_CPURT_TSAN) && !defined(_WIN32)
#define KYLCU_TEST_OVERFLOW 1
__device__ int deep(int d) {
  volatile char pad[2048];
  pad[0] = char(d);
  return d == 0 ? pad[0] : deep(d - 1) + pad[0];
}

__global__ void overflow_kf(int* out, int depth) {
  __syncthreads();  // the threads after the first go on fibers of their own
  if (threadIdx.x == 1) out[0] = deep(depth);
}
#endif

TEST_F(CpuRuntimeGroups, AStackOverflowFailsTheLaunchNamingTheKernel) {
#if !defined(KYLCU_TEST_OVERFLOW)
  GTEST_SKIP() << "overflows are caught on Linux, outside the sanitizers";
#else
  device_vector<int> out(1, 0);
  KYLCU_LAUNCH(overflow_kf, 2, 64)(out.p, 1000);  // some 2 MiB of frames
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::string text = cudaGetErrorString(cudaGetLastError());
  EXPECT_NE(text.find("overflowed its stack"), std::string::npos) << text;
  // The runtime goes on: the same fibers run the next launch.
  KYLCU_LAUNCH(overflow_kf, 2, 64)(out.p, 3);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#endif
}

}  // namespace
