// Cooperative groups (every kind, through thread_group too, partitions,
// invoke_one, reductions, scans, collective copies, the split barrier and
// the checks of groups that cannot meet), __activemask in divergent code,
// grid synchronisation of cooperative launches, launches by address and
// stack overflows, on the CPU runtime, in every thread order a correct
// kernel must not notice.
#include <gtest/gtest.h>

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/cooperative_kernels.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/thread_orders.hpp"
#include "cpurt/check/sanitizer.hpp"
#include "support/kylcu_test_support.hpp"

namespace cg = cooperative_groups;
namespace hooks = kylcu_cpurt::hooks;
using kylcu_test::device_vector;

namespace {

// Runs small kernels on the CPU runtime and compares what they wrote with values worked out on the
// host. Most tests loop over the thread orders: they set an order, allocate fresh buffers, launch,
// check the result of cudaDeviceSynchronize and only then pull the buffers. Kernels report by
// writing one slot for each thread or group, so that a wrong meeting shows up as a wrong number.
// The fixture adds nothing to DeviceTest; it gives the tests their suite name.
class CpuRuntimeGroups : public kylcu_test::DeviceTest {};

using kylcu_test::Order;
using kylcu_test::orders;
using kylcu_test::set_order;

// --- __activemask: calls meet only with calls from the same place -------------

// Both arms count their lanes with the warp-aggregated atomic.
__global__ void aggregated_arms_kf(int* counts, int split) {
  // The lowest lane of the mask adds the whole population count; __ffs counts from 1, hence the -
  // 1. With split 11 the first arm's mask is 0x7ff and lane 0 adds 11, the second's is 0xfffff800
  // and lane 11 adds 21. Were the two calls to meet, both masks would be full: lane 0 would add 32
  // to counts[0] and nothing would reach counts[1].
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
  // The count is returned as well as added, so the caller can record what each lane saw, not only
  // what the elected lane added.
  const unsigned m = __activemask();
  if (int(threadIdx.x % 32) == __ffs(int(m)) - 1) atomicAdd(counter, __popc(m));
  return __popc(m);
}
// Both arms run this one body, so the place of the coalesced_threads() call inside it does not
// tell them apart; the groups must still hold only the lanes of one arm.
__device__ __attribute__((noinline)) int count_called(int* counter) {
  cg::coalesced_group active = cg::coalesced_threads();
  if (active.thread_rank() == 0) atomicAdd(counter, int(active.size()));
  return int(active.size());
}

// The arms differ before and after the calls, so that the compiler cannot
// merge the calls into one that the whole warp makes together.
__global__ void aggregated_helpers_kf(int* counts, int* sizes, int split) {
  // Each arm has a counter of its own for each helper: counts[0] and counts[2] for the lanes below
  // split, counts[1] and counts[3] for the rest. The arms also weight the two sizes differently,
  // so that sizes shows which arm a lane took and what both helpers returned to it.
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
  // Lanes 16 to 31 skip the first call and reach the second while the others may still be at the
  // first. The two must not be joined: the first mask is the low half of the warp, the second the
  // whole warp again.
  const unsigned t = threadIdx.x;
  if (t % 32 < 16) inside[t] = __activemask();
  after[t] = __activemask();
}

TEST_F(CpuRuntimeGroups, ActiveMaskMeetsOnlyCallsFromTheSamePlace) {
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> counts(2, 0);
    // Split 11 leaves 32 - 11 = 21 lanes to the second arm.
    KYLCU_LAUNCH(aggregated_arms_kf, 1, 32)(counts.p, 11);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(counts.pull(), (std::vector<int>{11, 21})) << o.name;

    device_vector<int> helped(4, 0), sizes(32, 0);
    // Split 7 makes arms of 7 and 25 lanes, and each count is expected twice, once through each
    // helper.
    KYLCU_LAUNCH(aggregated_helpers_kf, 1, 32)(helped.p, sizes.p, 7);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(helped.pull(), (std::vector<int>{7, 25, 7, 25})) << o.name;
    const std::vector<int> got = sizes.pull();
    // A lane of the first arm stores 7 * 100 + 7 = 707, one of the second 25 + 3 * 25 = 100.
    for (int l = 0; l < 32; ++l) EXPECT_EQ(got[l], l < 7 ? 707 : 100) << o.name << ", lane " << l;

    device_vector<unsigned> inside(64, 0u), after(64, 0u);
    KYLCU_LAUNCH(masks_around_if_kf, 1, 64)(inside.p, after.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> in = inside.pull(), out = after.pull();
    for (unsigned t = 0; t < 64; ++t) {
      // The upper lanes wrote nothing to inside, so only the lower half of each warp is compared.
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
  // Results pass from tiles to the block through shared arrays: rank 0 of each tile stores the
  // tile's value at its meta_group_rank, the block syncs, and thread 0 combines the entries. The
  // arrays have room for 1024 threads, which is 32 warps or 64 half warps.
  cg::thread_block block = cg::this_thread_block();
  __shared__ int warp_sums[32];
  const int v = in[blockIdx.x * blockDim.x + block.thread_rank()];

  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  int s = v;
  // The offsets go 16, 8, 4, 2, 1. After the first step lanes 0 to 15 hold sums of two values,
  // after the second lanes 0 to 7 hold sums of four, and at the end lane 0 alone is sure to hold
  // the sum of all 32. That is why only rank 0 stores its s.
  for (int off = int(warp.size()) / 2; off > 0; off /= 2) s += warp.shfl_down(s, unsigned(off));
  if (warp.thread_rank() == 0) warp_sums[warp.meta_group_rank()] = s;

  cg::thread_block_tile<16> half = cg::tiled_partition<16>(block);
  const int half_max = cg::reduce(half, v, cg::greater<int>());
  // Without this barrier thread 0 could add up warp_sums before the other warps had stored theirs.
  block.sync();
  if (block.thread_rank() == 0) {
    int total = 0;
    for (unsigned w = 0; w < warp.meta_group_size(); ++w) total += warp_sums[w];
    sums[blockIdx.x] = total;
  }
  __shared__ int half_maxima[64];
  if (half.thread_rank() == 0) half_maxima[half.meta_group_rank()] = half_max;
  // The free function does for half_maxima what the member sync did for warp_sums: the stores of
  // all tiles come before thread 0 reads them.
  cg::sync(block);
  if (block.thread_rank() == 0) {
    int m = half_maxima[0];
    for (unsigned h = 1; h < half.meta_group_size(); ++h) m = m > half_maxima[h] ? m : half_maxima[h];
    maxima[blockIdx.x] = m;
  }
  // A size given at run time yields a plain thread_group. Size and rank are packed into one
  // number: thread 13 is rank 5 of its 8-tile and writes 805.
  cg::thread_group eight = cg::tiled_partition(block, 8);
  eight.sync();
  tile_info[blockIdx.x * blockDim.x + block.thread_rank()] = int(eight.size() * 100 + eight.thread_rank());
}

TEST_F(CpuRuntimeGroups, TileShufflesAndReductionsMatchTheHost) {
  const int blocks = 6, threads = 256;
  std::vector<int> in(blocks * threads);
  // The product is taken in size_t, then reduced to values from -1000 to 998. The data is the same
  // in every run, so a failure can be repeated.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 2654435761u % 1999) - 1000;
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> din(in), sums(blocks, 0), maxima(blocks, 0), info(in.size(), 0);
    KYLCU_LAUNCH(tile_reductions_kf, blocks, threads)(din.p, sums.p, maxima.p, info.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> s = sums.pull(), m = maxima.pull(), t = info.pull();
    for (int b = 0; b < blocks; ++b) {
      // The block's own stretch of the input, which the host sums and searches directly.
      const auto first = in.begin() + b * threads, last = first + threads;
      EXPECT_EQ(s[b], std::accumulate(first, last, 0)) << o.name << ", block " << b;
      EXPECT_EQ(m[b], *std::max_element(first, last)) << o.name << ", block " << b;
    }
    // The block size is a multiple of 8, so i % 8 over the whole launch equals the rank within the
    // thread's own 8-tile.
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], int(800 + i % 8)) << o.name << ", thread " << i;
  }
}

// Tiles of more than a warp: their syncs meet only their own threads, and
// their shuffles cross warps.
__global__ void big_tiles_kf(int* out) {
  // The four results go to four sections of out, 512 entries each: the mirrored slot, the shuffled
  // rank, the reduction and the scan.
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<128> tile = cg::tiled_partition<128>(block);
  __shared__ int slot[512];
  const unsigned r = block.thread_rank();
  slot[r] = int(r) * 3;
  // The mirror partner may be in another warp of the tile, so its slot can be read only after the
  // whole tile has met. No wider barrier is needed, because a thread reads only slots of its own
  // tile.
  tile.sync();
  // Thread 130 is rank 2 of tile 1 and reads slot[128 + 125], which thread 253 set to 759.
  const int mirror = slot[tile.meta_group_rank() * 128 + (127 - tile.thread_rank())];
  // The source is 64 ranks on, wrapping at 128, so it lies two warps away. Thread 130 asks for
  // rank 66 of its tile and gets 194.
  const int across = tile.shfl(int(r), unsigned(tile.thread_rank() + 64) % 128u);
  const int sum = cg::reduce(tile, 1, cg::plus<int>());
  // The scan leaves out the thread's own value: rank 0 gets 0, and rank k gets the 2s of the k
  // ranks before it.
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
  // The threads past n leave before any group forms. With 1000 keys in 8 blocks of 128, the last
  // 24 threads return, and the groups of the last warp hold only the lanes that stayed.
  if (i >= n) return;
  const int arm = keys[i] % 3 == 0 ? 0 : 1;
  if (arm == 0) {
    cg::coalesced_group active = cg::coalesced_threads();
    int first = 0;
    // One atomic add reserves a run of slots as long as the group. Only rank 0 makes it; the
    // others keep first at 0 until the shuffle from rank 0 hands them the start of the run, to
    // which each adds its rank.
    if (active.thread_rank() == 0) first = atomicAdd(&counters[0], int(active.size()));
    slots[i] = active.shfl(first, 0) + int(active.thread_rank());
  } else {
    cg::coalesced_group active = cg::coalesced_threads();
    int first = 0;
    if (active.thread_rank() == 0) first = atomicAdd(&counters[1], int(active.size()));
    // Slots of this arm are stored as -1 - slot, so that even slot 0 is negative and cannot be
    // taken for one of the other arm: slot 0 becomes -1 and slot 5 becomes -6.
    slots[i] = -1 - (active.shfl(first, 0) + int(active.thread_rank()));
  }
}

TEST_F(CpuRuntimeGroups, CoalescedGroupsInDivergentArmsCountTheirOwnThreads) {
  const int n = 1000;
  std::vector<int> keys(n);
  // The multiplication is done in unsigned arithmetic, where wrapping is defined, and the
  // remainder gives keys from 0 to 999.
  for (int i = 0; i < n; ++i) keys[i] = int(unsigned(i) * 2246822519u % 1000);
  const int zeros = int(std::count_if(keys.begin(), keys.end(), [](int k) { return k % 3 == 0; }));
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> dkeys(keys), counters(2, 0), slots(n, 0);
    KYLCU_LAUNCH(coalesced_slots_kf, (n + 127) / 128, 128)(dkeys.p, n, counters.p, slots.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    EXPECT_EQ(counters.pull(), (std::vector<int>{zeros, n - zeros})) << o.name;
    std::vector<int> s = slots.pull(), zero_slots, other_slots;
    // The sign tells the arm, and the same -1 - x that encoded a slot turns it back.
    for (int i = 0; i < n; ++i) (s[i] >= 0 ? zero_slots : other_slots).push_back(s[i] >= 0 ? s[i] : -1 - s[i]);
    std::sort(zero_slots.begin(), zero_slots.end());
    std::sort(other_slots.begin(), other_slots.end());
    // After sorting, entry k must be k. A slot given out twice or left out would shift the
    // sequence, so this proves that the reserved runs neither overlap nor leave gaps.
    for (int k = 0; k < int(zero_slots.size()); ++k) ASSERT_EQ(zero_slots[k], k) << o.name;
    for (int k = 0; k < int(other_slots.size()); ++k) ASSERT_EQ(other_slots[k], k) << o.name;
  }
}

// --- every group through thread_group ------------------------------------------------

// A user's helper that takes any group: each thread counts itself into its
// group's slot, the group meets, and each reads the count, which is the
// group's size only if the sync waited for every thread of it.
__device__ __attribute__((noinline)) void count_through(cg::thread_group g, int* slot, int* o) {
  // The slot must be zero at the start and belong to this group alone. Each thread adds itself
  // before the sync and reads afterwards with an atomic add of 0; a sync that let a thread through
  // early could show it a count below the group's size. The four outputs are rank, num_threads,
  // that count, and size, or -1 for an invalid group.
  atomicAdd(slot, 1);
  g.sync();
  o[0] = int(g.thread_rank());
  o[1] = int(g.num_threads());
  o[2] = atomicAdd(slot, 0);
  o[3] = g.is_valid() ? int(g.size()) : -1;
}

// The value travels to the kernel as an int. e_this_thread has no case of its own there: the
// default branch takes it.
enum erased_kind {
  e_block,
  e_tile32,
  e_tile8,
  e_tile64,
  e_tile4_of_tile16,
  e_dynamic16,
  e_dynamic4_of_tile32,
  e_dynamic64,
  e_coalesced_odd,
  e_coalesced_tile4,
  e_dynamic2_of_coalesced,
  e_this_thread
};
// Entries of out for each thread: four from count_through, then two from the typed group.
constexpr int erased_outputs = 6;

// Blocks of 128 threads; the odd kinds run in the odd threads' arm. The
// last two outputs are the typed group's meta_group_rank and size.
__global__ void erased_groups_kf(int kind, int* slots, int* out) {
  // Each case builds one kind of group and passes it to count_through, which converts it to
  // thread_group. The slot is the thread's index divided by the span of lanes that the group
  // covers, so that the groups of a block do not share a counter.
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank();
  int* o = out + erased_outputs * (blockIdx.x * blockDim.x + t);
  int* s = slots + blockIdx.x * blockDim.x;
  // Only groups whose type keeps its place among its siblings go through here. For the block and
  // for groups already held as thread_group, the two outputs keep the -1 they were launched with.
  auto meta = [o](const auto& g) {
    o[4] = int(g.meta_group_rank());
    o[5] = int(g.meta_group_size());
  };
  switch (kind) {
    case e_block: count_through(block, s, o); break;
    case e_tile32: {
      const cg::thread_block_tile<32> g = cg::tiled_partition<32>(block);
      count_through(g, s + t / 32, o);
      meta(g);
      break;
    }
    case e_tile8: {
      const cg::thread_block_tile<8, cg::thread_block> g = cg::tiled_partition<8>(block);
      count_through(g, s + t / 8, o);
      meta(g);
      break;
    }
    case e_tile64: {
      const cg::thread_block_tile<64> g = cg::tiled_partition<64>(block);
      count_through(g, s + t / 64, o);
      meta(g);
      break;
    }
    case e_tile4_of_tile16: {
      const cg::thread_block_tile<16> sixteen = cg::tiled_partition<16>(block);
      // The meta rank counts within the parent tile, not the block: thread 37 is at position 5 of
      // its 16-tile, hence in 4-tile 1 of 4.
      const auto g = cg::tiled_partition<4>(sixteen);
      count_through(g, s + t / 4, o);
      meta(g);
      break;
    }
    case e_dynamic16: count_through(cg::tiled_partition(block, 16), s + t / 16, o); break;
    case e_dynamic4_of_tile32: {
      // The 32-tile is converted before it is split, so the run-time partition works from a
      // thread_group and not from the typed tile.
      const cg::thread_group warp = cg::tiled_partition<32>(block);
      count_through(cg::tiled_partition(warp, 4), s + t / 4, o);
      break;
    }
    case e_dynamic64: count_through(cg::tiled_partition(block, 64), s + t / 64, o); break;
    case e_coalesced_odd:
      // The even threads stay out of the call, so each warp forms one group of its 16 odd lanes.
      if (t % 2 == 1) {
        const cg::coalesced_group g = cg::coalesced_threads();
        count_through(g, s + t / 32, o);
        meta(g);
      }
      break;
    case e_coalesced_tile4:
      if (t % 2 == 1) {
        const cg::coalesced_group g = cg::tiled_partition(cg::coalesced_threads(), 4);
        // Four odd threads span eight lanes, so t / 8 picks the slot: threads 9, 11, 13 and 15
        // make up one tile and share slot 1.
        count_through(g, s + t / 8, o);
        meta(g);
      }
      break;
    case e_dynamic2_of_coalesced:
      if (t % 2 == 1) {
        const cg::thread_group odd = cg::coalesced_threads();
        // Two neighbouring odd threads span four lanes: threads 5 and 7 form a pair and share slot
        // 1.
        count_through(cg::tiled_partition(odd, 2), s + t / 4, o);
      }
      break;
    default: {
      const cg::thread_block_tile<1> g = cg::this_thread();
      count_through(g, s + t, o);
      meta(g);
      break;
    }
  }
}

TEST_F(CpuRuntimeGroups, EveryGroupConvertsToThreadGroupWithItsRanksSizesAndSync) {
  struct Case {
    erased_kind kind;
    const char* name;
    int size;
    bool odd_only;   // the group is of odd threads, ranked among them
    int meta_of;     // the threads meta_group_rank counts in (0: none)
  };
  // Each row pairs a kind with what the host expects of it, and the sizes, ranks and meta ranks
  // below are worked out from these columns alone. A new kind needs its case in the kernel and a
  // row here.
  const Case cases[] = {
      {e_block, "thread_block", 128, false, 0},
      {e_tile32, "thread_block_tile<32>", 32, false, 128},
      {e_tile8, "thread_block_tile<8, thread_block>", 8, false, 128},
      {e_tile64, "thread_block_tile<64>", 64, false, 128},
      {e_tile4_of_tile16, "thread_block_tile<4> of a 16-tile", 4, false, 16},
      {e_dynamic16, "tiled_partition(block, 16)", 16, false, 0},
      {e_dynamic4_of_tile32, "tiled_partition(thread_group of a 32-tile, 4)", 4, false, 0},
      {e_dynamic64, "tiled_partition(block, 64)", 64, false, 0},
      {e_coalesced_odd, "coalesced_threads() of the odd lanes", 16, true, 16},
      {e_coalesced_tile4, "tiled_partition(coalesced_group, 4)", 4, true, 16},
      {e_dynamic2_of_coalesced, "tiled_partition(thread_group of a coalesced group, 2)", 2, true, 0},
      {e_this_thread, "this_thread()", 1, false, 128},
  };
  const int blocks = 2, threads = 128;
  for (const Order& o : orders) {
    set_order(o);
    for (const Case& c : cases) {
      // There is a slot for every thread because this_thread() makes each thread a group. The
      // outputs start at -1 so that threads which joined no group can be told apart.
      device_vector<int> slots(blocks * threads, 0), out(blocks * threads * erased_outputs, -1);
      KYLCU_LAUNCH(erased_groups_kf, blocks, threads)(int(c.kind), slots.p, out.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name << ", " << c.name;
      const std::vector<int> h = out.pull();
      for (int i = 0; i < blocks * threads; ++i) {
        const int t = i % threads, *got = &h[size_t(i) * erased_outputs];
        if (c.odd_only && t % 2 == 0) {
          EXPECT_EQ(got[0], -1) << c.name;
          continue;
        }
        // Among the odd threads a thread's position is its lane / 2.
        const int pos = c.odd_only ? t % 32 / 2 : t;
        // Consecutive positions make up a group. Thread 43 is in lane 11, which is position 5
        // among the odd lanes, and so has rank 1 in a group of 4.
        const int rank = pos % c.size;
        const std::vector<int> row(got, got + 4);
        // The third entry is the count read after the sync, so this one comparison covers the
        // ranks, the sizes and the meeting itself.
        ASSERT_EQ(row, (std::vector<int>{rank, c.size, c.size, c.size})) << o.name << ", " << c.name << ", thread " << i;
        if (c.meta_of > 0) {
          // For the odd kinds the position already counts within the warp's coalesced group, which
          // is the parent. For the others it is the thread's place in a parent of meta_of threads:
          // thread 70 is in 32-tile 2 of the block's 4.
          const int within = c.odd_only ? pos : t % c.meta_of;
          EXPECT_EQ(got[4], within / c.size) << o.name << ", " << c.name << ", thread " << i;
          EXPECT_EQ(got[5], c.meta_of / c.size) << o.name << ", " << c.name << ", thread " << i;
        }
      }
    }
  }
}

// --- partitions, invoke_one, reductions and scans ------------------------------------

TEST_F(CpuRuntimeGroups, BinaryAndLabeledPartitionsMatchTheHost) {
  std::vector<int> in(1024);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 2654435761u % 1009);
  // The names are looked up by kind number, so their order must follow the numbering of the shared
  // kernels.
  const char* const names[coop::partition_kinds] = {"binary of a 32-tile",   "binary of an 8-tile",
                                                    "binary of a coalesced group", "labeled of a 32-tile",
                                                    "labeled of a 16-tile",  "labeled of a coalesced group"};
  for (const Order& o : orders) {
    set_order(o);
    for (int kind = 0; kind < coop::partition_kinds; ++kind) {
      std::vector<int> got;
      // The shared helper hands back the launch's error and fills got. The ASSERT stops the test
      // here, so that the loop below does not index results of a failed launch.
      ASSERT_EQ(coop::partitions(in, 128, kind, got), cudaSuccess) << o.name << ", " << names[kind];
      const std::vector<int> want = coop::partitions_host(in, kind);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << o.name << ", " << names[kind] << ", thread " << i / coop::partition_outputs
                                   << ", output " << i % coop::partition_outputs;
    }
  }
}

// Each group's one call counts in its slot; the broadcast call draws a
// ticket that every thread of the group gets.
__global__ void invoke_one_kf(int kind, int* calls, int* tickets, int* got) {
  // The lambdas get their arguments through invoke_one, which passes on whatever follows the
  // callable. count returns nothing; draw returns the ticket plus an offset, so that the broadcast
  // value shows that both arguments arrived.
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank();
  const auto count = [](int* c) { atomicAdd(c, 1); };
  const auto draw = [](int* next, int offset) { return atomicAdd(next, 1) + offset; };
  // Threads that join no group, which happens in case 2, keep this -1.
  got[t] = -1;
  switch (kind) {
    case 0: {
      const cg::thread_block_tile<32> g = cg::tiled_partition<32>(block);
      cg::invoke_one(g, count, &calls[t / 32]);
      got[t] = cg::invoke_one_broadcast(g, draw, tickets, 1000);
      break;
    }
    case 1: {
      const cg::thread_block_tile<4> g = cg::tiled_partition<4>(block);
      cg::invoke_one(g, count, &calls[t / 4]);
      got[t] = cg::invoke_one_broadcast(g, draw, tickets, 1000);
      break;
    }
    case 2:
      // Each warp forms one group of the lanes whose thread index is no multiple of 3, so the warp
      // number serves as the slot.
      if (t % 3 != 0) {
        const cg::coalesced_group g = cg::coalesced_threads();
        cg::invoke_one(g, count, &calls[t / 32]);
        got[t] = cg::invoke_one_broadcast(g, draw, tickets, 1000);
      }
      break;
    default: {
      const cg::coalesced_group g = cg::binary_partition(cg::tiled_partition<32>(block), t % 3 == 0);
      // A warp splits into two groups, with two slots in a row: thread 33 is a multiple of 3 and
      // counts in slot 3, thread 34 in slot 2.
      cg::invoke_one(g, count, &calls[t / 32 * 2 + (t % 3 == 0)]);
      got[t] = cg::invoke_one_broadcast(g, draw, tickets, 1000);
      break;
    }
  }
}

TEST_F(CpuRuntimeGroups, InvokeOneRunsOnceInEachGroupAndBroadcastsItsResult) {
  struct Case {
    const char* name;
    int groups;                     // of the block's 128 threads
    int (*group_of)(int t);         // -1: not in one
  };
  // The host's copy of the kernel's grouping, indexed by kind: group_of must give the same slot
  // number that the kernel uses for calls.
  const Case cases[] = {
      {"thread_block_tile<32>", 4, [](int t) { return t / 32; }},
      {"thread_block_tile<4>", 32, [](int t) { return t / 4; }},
      {"coalesced_threads()", 4, [](int t) { return t % 3 != 0 ? t / 32 : -1; }},
      {"binary_partition", 8, [](int t) { return t / 32 * 2 + (t % 3 == 0); }},
  };
  for (const Order& o : orders) {
    set_order(o);
    for (int kind = 0; kind < 4; ++kind) {
      const Case& c = cases[kind];
      // 32 slots are enough for the 4-tiles, the case with the most groups. In the other cases the
      // slots past the last group must stay 0.
      device_vector<int> calls(32, 0), tickets(1, 0), got(128, 0);
      KYLCU_LAUNCH(invoke_one_kf, 1, 128)(kind, calls.p, tickets.p, got.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name << ", " << c.name;
      const std::vector<int> n = calls.pull(), g = got.pull();
      for (int k = 0; k < 32; ++k) EXPECT_EQ(n[k], k < c.groups ? 1 : 0) << o.name << ", " << c.name << ", group " << k;
      EXPECT_EQ(tickets.pull()[0], c.groups) << o.name << ", " << c.name;
      // Tickets 1000 .. 1000 + groups - 1, one to each group, the same to all its threads.
      std::vector<int> ticket_of(size_t(c.groups), -1), seen;
      for (int t = 0; t < 128; ++t) {
        const int k = c.group_of(t);
        if (k < 0) {
          EXPECT_EQ(g[t], -1) << c.name;
          continue;
        }
        // The first thread met of each group sets the ticket that the rest of the group must show,
        // and each group adds its ticket to seen once.
        if (ticket_of[k] < 0) {
          ticket_of[k] = g[t];
          seen.push_back(g[t]);
        }
        ASSERT_EQ(g[t], ticket_of[k]) << o.name << ", " << c.name << ", thread " << t;
      }
      std::sort(seen.begin(), seen.end());
      // The tickets are consecutive after sorting only if each group drew its own. Which group
      // gets which ticket depends on the thread order and is not checked.
      for (int k = 0; k < c.groups; ++k) EXPECT_EQ(seen[k], 1000 + k) << o.name << ", " << c.name;
    }
  }
}

TEST_F(CpuRuntimeGroups, ReductionsAndScansOverTilesMatchTheHostForEveryOperator) {
  std::vector<int> in(1024);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 2246822519u % 2001) - 1000;
  for (const Order& o : orders) {
    set_order(o);
    // The operators and scans are run by a kernel shared through coop, and tile_scans_host gives
    // the matching values for the same input and tile size. In a failure message the flat index is
    // split into thread and output number.
    for (unsigned n : coop::scan_tile_sizes) {
      std::vector<int> got;
      ASSERT_EQ(coop::tile_scans(in, n, got), cudaSuccess) << o.name << ", tiles of " << n;
      const std::vector<int> want = coop::tile_scans_host(in, n);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << o.name << ", tiles of " << n << ", thread " << i / coop::scan_outputs
                                   << ", output " << i % coop::scan_outputs;
    }
  }
}

// Values wider than a word, combined by a user's operator.
struct stats {
  // Two ints and a long long take several 32-bit words, so a value cannot pass between threads in
  // a single word-sized shuffle. The three fields are combined in different ways, and a mix-up of
  // words shows in at least one of them.
  int sum, least;
  long long squares;
};
struct combine_stats {
  // Sum, minimum and sum of squares are all associative, so the grouping chosen by a reduction
  // does not change the result.
  __device__ stats operator()(const stats& a, const stats& b) const {
    return stats{a.sum + b.sum, b.least < a.least ? b.least : a.least, a.squares + b.squares};
  }
};

// kind 0: 8-tiles, 1: 64-tiles, 2: the coalesced group of lanes below 20.
__global__ void wide_reductions_kf(int kind, const int* in, stats* all, stats* upto) {
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank();
  // The 1ll makes the product 64 bits wide before it is formed, not after.
  const stats s{in[t], in[t], 1ll * in[t] * in[t]};
  // Every thread of a group makes the two collective calls in the same order, the full reduction
  // and then the running one up to and including its own value. Lanes from 20 on take no part in
  // kind 2 and leave their outputs untouched.
  if (kind == 0) {
    const cg::thread_block_tile<8> g = cg::tiled_partition<8>(block);
    all[t] = cg::reduce(g, s, combine_stats());
    upto[t] = cg::inclusive_scan(g, s, combine_stats());
  } else if (kind == 1) {
    const cg::thread_block_tile<64> g = cg::tiled_partition<64>(block);
    all[t] = cg::reduce(g, s, combine_stats());
    upto[t] = cg::inclusive_scan(g, s, combine_stats());
  } else if (t % 32 < 20) {
    const cg::coalesced_group g = cg::coalesced_threads();
    all[t] = cg::reduce(g, s, combine_stats());
    upto[t] = cg::inclusive_scan(g, s, combine_stats());
  }
}

TEST_F(CpuRuntimeGroups, ReductionsAndScansCombineValuesWiderThanAWord) {
  std::vector<int> in(128);
  for (int i = 0; i < 128; ++i) in[i] = (i * 37) % 101 - 50;
  struct Case {
    const char* name;
    int size;  // threads of each group, consecutive from a multiple of 32 or of the size
  };
  const Case cases[] = {{"thread_block_tile<8>", 8}, {"thread_block_tile<64>", 64}, {"coalesced lanes 0-19", 20}};
  for (const Order& o : orders) {
    set_order(o);
    for (int kind = 0; kind < 3; ++kind) {
      const Case& c = cases[kind];
      device_vector<int> din(in);
      device_vector<stats> all(128, stats{0, 0, 0}), upto(128, stats{0, 0, 0});
      KYLCU_LAUNCH(wide_reductions_kf, 1, 128)(kind, din.p, all.p, upto.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name << ", " << c.name;
      const std::vector<stats> a = all.pull(), u = upto.pull();
      for (int t = 0; t < 128; ++t) {
        // Coalesced groups repeat with the warp although they hold only 20 threads. In kind 2
        // thread 45 belongs to the group that starts at 32, while thread 55 is 23 places on and is
        // skipped.
        const int period = kind == 2 ? 32 : c.size, first = t - t % period;
        if (t - first >= c.size) continue;
        // The minimum starts at 1 << 30, far above the inputs, which lie between -50 and 50.
        stats whole{0, 1 << 30, 0}, part{0, 1 << 30, 0};
        for (int j = first; j < first + c.size; ++j) {
          // One pass fills both expectations: whole takes every thread of the group, part leaves
          // out those after t, as an inclusive scan does.
          for (stats* p : {&whole, &part}) {
            if (p == &part && j > t) continue;
            p->sum += in[j];
            p->least = std::min(p->least, in[j]);
            p->squares += 1ll * in[j] * in[j];
          }
        }
        EXPECT_EQ(a[t].sum, whole.sum) << o.name << ", " << c.name << ", thread " << t;
        EXPECT_EQ(a[t].least, whole.least) << o.name << ", " << c.name << ", thread " << t;
        EXPECT_EQ(a[t].squares, whole.squares) << o.name << ", " << c.name << ", thread " << t;
        EXPECT_EQ(u[t].sum, part.sum) << o.name << ", " << c.name << ", thread " << t;
        EXPECT_EQ(u[t].least, part.least) << o.name << ", " << c.name << ", thread " << t;
        EXPECT_EQ(u[t].squares, part.squares) << o.name << ", " << c.name << ", thread " << t;
      }
    }
  }
}

// --- collective copies and the split barrier ------------------------------------------

// The block stages its inputs and reads them reversed; each 32-tile makes
// two copies and reads the first after wait_prior<1>, the second after
// wait; each thread copies its right neighbour's input for itself.
__global__ void staged_copies_kf(const int* in, int* out) {
  __shared__ int whole[256], halves[256], own[256];
  cg::thread_block block = cg::this_thread_block();
  // base is where this block's input starts. The block writes 4 * n outputs, so its part of out
  // starts at 4 * base.
  const unsigned t = block.thread_rank(), n = 256, base = blockIdx.x * n;
  cg::memcpy_async(block, whole, in + base, n * sizeof(int));
  // The copy may still be under way when memcpy_async returns, so whole must not be read before
  // the group has waited.
  cg::wait(block);
  out[4 * base + t] = whole[n - 1 - t];

  const cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  // w is where this tile's 32 entries begin in halves. The rank is taken modulo 16, so lanes r and
  // r + 16 read the same entry, and both halves of the tile check each copy.
  const unsigned w = unsigned(tile.meta_group_rank()) * 32, r = unsigned(tile.thread_rank()) % 16;
  cg::memcpy_async(tile, halves + w, in + base + w, 16 * sizeof(int));
  cg::memcpy_async(tile, halves + w + 16, in + base + w + 16, 16 * sizeof(int));
  // This waits for all but the latest copy. From here the first 16 entries can be read; the second
  // copy may be unfinished until the full wait below.
  cg::wait_prior<1>(tile);
  const int first = halves[w + r];
  cg::wait(tile);
  out[4 * base + n + t] = first;
  out[4 * base + 2 * n + t] = halves[w + 16 + r];

  // A group of one thread copies and waits on its own. Thread 255 wraps round to the block's first
  // input, and as each thread reads only the entry it copied itself, no block barrier is needed.
  cg::memcpy_async(cg::this_thread(), own + t, in + base + (t + 1) % n, sizeof(int));
  cg::wait(cg::this_thread());
  out[4 * base + 3 * n + t] = own[t];
}

TEST_F(CpuRuntimeGroups, MemcpyAsyncIsThereForEveryThreadOfTheGroupAfterItsWait) {
  const int blocks = 3, n = 256;
  std::vector<int> in(blocks * n);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 7919 % 1000);
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> din(in), out(4 * in.size(), -1);
    KYLCU_LAUNCH(staged_copies_kf, blocks, n)(din.p, out.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<int> h = out.pull();
    for (int b = 0; b < blocks; ++b) {
      const int base = b * n;
      for (int t = 0; t < n; ++t) {
        // Thread 50 has w = 32 and r = 2: it expects input 34 from the first copy and input 50
        // from the second.
        const int w = t / 32 * 32, r = t % 16;
        ASSERT_EQ(h[4 * base + t], in[base + n - 1 - t]) << o.name << ", block " << b << ", thread " << t;
        ASSERT_EQ(h[4 * base + n + t], in[base + w + r]) << o.name << ", thread " << t;
        ASSERT_EQ(h[4 * base + 2 * n + t], in[base + w + 16 + r]) << o.name << ", thread " << t;
        ASSERT_EQ(h[4 * base + 3 * n + t], in[base + (t + 1) % n]) << o.name << ", thread " << t;
      }
    }
  }
}

// Three rounds of write, split barrier, read the neighbour's, split
// barrier. In each round thread 0, between its arrival and its wait, meets
// thread 1 at a __syncwarp that thread 1 reaches only after its own wait:
// the phase opens at the last arrival, not when the waits come.
__global__ void split_barrier_kf(int* out, int* met) {
  __shared__ int slot[256];
  __shared__ int passed;
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank(), n = block.num_threads();
  for (int round = 0; round < 3; ++round) {
    slot[t] = int(t) * 10 + round;
    // Only thread 1 writes this flag. Clearing it before arriving keeps a 1 from the round before
    // from passing for this round's; the barrier that closes each round makes sure that thread 0
    // has read the old value first.
    if (t == 1) passed = 0;
    cg::thread_block::arrival_token token = block.barrier_arrive();
    if (t == 0) {
      // The mask names lanes 0 and 1. If the phase opened only once every thread waits, thread 1
      // would wait for thread 0 while thread 0 stands here for thread 1, and neither could go on.
      __syncwarp(3u);
      met[blockIdx.x * 3 + round] = passed;
      // The token is moved into the wait, so each arrival is matched by one wait.
      block.barrier_wait(std::move(token));
    } else if (t == 1) {
      block.barrier_wait(std::move(token));
      // Set after the wait and before the meeting with thread 0, so the 1 that thread 0 reads
      // shows that thread 1 had left the barrier while thread 0 had not yet waited.
      passed = 1;
      __syncwarp(3u);
    } else {
      block.barrier_wait(std::move(token));
    }
    out[(blockIdx.x * 3 + round) * n + t] = slot[(t + 1) % n];
    // Without a second barrier a fast thread could overwrite its slot for the next round before
    // its left neighbour had read this round's value.
    block.barrier_wait(block.barrier_arrive());
  }
}

TEST_F(CpuRuntimeGroups, SplitBarrierOpensAtTheLastArrival) {
  for (const Order& o : orders) {
    set_order(o);
    // At least two threads are needed for the meeting of threads 0 and 1. The sizes run from just
    // those two over three warps to eight.
    for (int threads : {2, 96, 256}) {
      device_vector<int> out(2 * 3 * threads, -1), met(6, -1);
      KYLCU_LAUNCH(split_barrier_kf, 2, threads)(out.p, met.p);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name << ", " << threads;
      const std::vector<int> h = out.pull();
      // Here round counts over both blocks: 0 to 2 belong to block 0 and 3 to 5 to block 1, hence
      // round % 3 for the value that the kernel wrote.
      for (int round = 0; round < 6; ++round)
        for (int t = 0; t < threads; ++t)
          ASSERT_EQ(h[round * threads + t], (t + 1) % threads * 10 + round % 3) << o.name << ", thread " << t;
      EXPECT_EQ(met.pull(), std::vector<int>(6, 1)) << o.name << ", " << threads;
    }
  }
}

// --- grid synchronisation ------------------------------------------------------------

// Each block writes its slot, the grid meets, and each reads its
// neighbour's; twice, so that the barrier is reused.
__global__ void grid_rounds_kf(int* slots, int* seen) {
  // Only thread 0 of each block touches the arrays, but every thread of the grid must join the
  // syncs. The first sync makes the neighbour's slot ready to read, and the second holds back the
  // next round's writes until all have read. The last entry of seen takes the grid's size in
  // threads.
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
  // No thread of block 1 reaches the sync, so the meeting of the grid can never be complete.
  if (blockIdx.x == 1) return;
  cg::this_grid().sync();
  out[blockIdx.x] = 1;
}

TEST_F(CpuRuntimeGroups, CooperativeLaunchesMeetAtGridSync) {
  int per_sm = 0, multiprocessors = 0, block_size = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, grid_rounds_kf, 64, 0), cudaSuccess);
  // One block per multiprocessor: the smallest grid that fills the device.
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&multiprocessors, &block_size, grid_rounds_kf), cudaSuccess);
  // A cooperative grid must have all its blocks resident at once, so this product is the largest
  // one that may be launched.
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
  // The buffers have room for nb + 1 blocks, one too many for a cooperative launch: seen needs 2 *
  // (nb + 1) + 1 entries.
  device_vector<int> slots(nb + 1, 0), seen(2 * nb + 3, 0);
  void* args[] = {&slots.p, &seen.p};
  EXPECT_EQ(cudaLaunchCooperativeKernel(grid_rounds_kf, dim3(nb + 1), dim3(64), args),
            cudaErrorCooperativeLaunchTooLarge);
  // cudaGetLastError also resets the stored error, so the checks that follow start from
  // cudaSuccess.
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);

  // Outside a cooperative launch, and with a block that never comes: the
  // launch fails instead of hanging.
  KYLCU_LAUNCH(grid_rounds_kf, 2, 32)(slots.p, seen.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(std::string(cudaGetErrorString(cudaGetLastError())).find("cudaLaunchCooperativeKernel"),
            std::string::npos);
  // The early return needs a block 1 and a block that waits for it, so it is tried only where two
  // blocks fit.
  if (nb >= 2) {
    void* early[] = {&slots.p};
    // The launch itself is accepted; the missing block is found while the grid runs, so the error
    // comes from cudaDeviceSynchronize.
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_early_return_kf, dim3(2), dim3(32), early), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), kylcuErrorBarrierDeadlock);
    EXPECT_NE(std::string(cudaGetErrorString(cudaGetLastError())).find("a block returned"), std::string::npos);
  }
}

// The grid's members, through grid_group, multi_grid_group and the erased
// type; with sync set, the grid counts itself in through both erased types.
__global__ void grid_members_kf(int* counts, unsigned long long* out, int sync) {
  cg::thread_block block = cg::this_thread_block();
  cg::grid_group grid = cg::this_grid();
  cg::multi_grid_group all = cg::this_multi_grid();
  const cg::thread_group erased = grid, erased_all = all;
  // Each thread has 16 outputs, placed by its rank in the grid. Most pack two numbers into one,
  // the first multiplied by a power of ten large enough to keep them apart.
  unsigned long long* o = out + 16 * grid.thread_rank();
  // In an ordinary launch a grid sync fails the launch, so sync = 0 lets the kernel run there just
  // for the members. The counters work as in count_through: add, meet, then read the full count.
  if (sync) {
    atomicAdd(&counts[0], 1);
    erased.sync();
    o[0] = unsigned(atomicAdd(&counts[0], 0));
    atomicAdd(&counts[1], 1);
    erased_all.sync();
    all.sync();
    o[1] = unsigned(atomicAdd(&counts[1], 0));
  }
  o[2] = erased.thread_rank();
  o[3] = erased.num_threads();
  o[4] = erased.is_valid();
  o[5] = all.is_valid();
  o[6] = all.grid_rank() * 100 + all.num_grids();
  o[7] = all.thread_rank() * 1000000 + all.num_threads();
  o[8] = grid.block_rank() * 1000 + grid.num_blocks();
  o[9] = grid.dim_blocks().x * 1000 + grid.block_index().x;
  o[10] = grid.dim_threads().x * 1000 + grid.dim_threads().y;
  o[11] = block.group_index().x * 1000 + block.thread_index().y;
  o[12] = block.dim_threads().x * 1000 + block.dim_threads().y;
  o[13] = block.thread_rank() * 1000 + block.num_threads();
  o[14] = erased_all.thread_rank();
  o[15] = grid.num_threads();
}

TEST_F(CpuRuntimeGroups, GridAndMultiGridMembersInACooperativeLaunch) {
  int per_sm = 0, multiprocessors = 0, block_size = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, grid_members_kf, 32, 0), cudaSuccess);
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&multiprocessors, &block_size, grid_members_kf), cudaSuccess);
  // Four blocks at most keep the output small; a smaller device gets a smaller grid.
  const unsigned nb = unsigned(std::min(per_sm * multiprocessors, 4));
  // Two dimensions make the y index and dim_threads().y differ from trivial values: 8 by 4 gives
  // 32 threads, one warp.
  const dim3 threads(8, 4);
  const unsigned long long n = nb * 32ull;
  for (const Order& o : orders) {
    set_order(o);
    device_vector<int> counts(2, 0);
    device_vector<unsigned long long> out(16 * n, 0);
    int sync = 1;
    void* args[] = {&counts.p, &out.p, &sync};
    ASSERT_EQ(cudaLaunchCooperativeKernel(grid_members_kf, dim3(nb), threads, args), cudaSuccess) << o.name;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<unsigned long long> h = out.pull();
    for (unsigned long long r = 0; r < n; ++r) {
      // Grid ranks run block by block. Rank 45 is thread 13 of block 1, in row y = 1, so output 11
      // is 1001 and output 13 is 13032.
      const unsigned long long b = r / 32, t = r % 32, y = t / 8;
      const std::vector<unsigned long long> row(h.begin() + long(16 * r), h.begin() + long(16 * r + 16));
      const std::vector<unsigned long long> want = {
          n, n, r, n, 1, 1, 1, r * 1000000 + n, b * 1000 + nb, nb * 1000ull + b, nb * 8 * 1000ull + 4,
          b * 1000 + y, 8 * 1000 + 4, t * 1000 + 32, r, n};
      ASSERT_EQ(row, want) << o.name << ", thread " << r;
    }
  }
  // Outside a cooperative launch neither grid is valid.
  device_vector<int> counts(2, 0);
  device_vector<unsigned long long> out(16 * 32, 0);
  KYLCU_LAUNCH(grid_members_kf, 1, threads)(counts.p, out.p, 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned long long> h = out.pull();
  // Entries 4 and 5 of the first thread hold the is_valid results of the erased grid and of the
  // multi-grid group.
  EXPECT_EQ(h[4], 0u);
  EXPECT_EQ(h[5], 0u);
}

// --- groups whose threads cannot all meet ---------------------------------------------

enum broken_kind {
  x_tile_lane_returned,
  x_big_tile_thread_returned,
  x_erased_block_thread_returned,
  x_partition_lane_returned,
  x_reduce_lane_at_barrier,
  x_dynamic_size_not_a_power_of_two,
  x_dynamic_larger_than_parent,
  x_split_thread_returned,
  x_split_arrives_twice,
  x_big_vote_thread_returned,
  x_erased_grid_not_cooperative,
  x_coalesced_larger_than_warp
};

// Each case keeps one group from meeting or asks for a tile that cannot exist. The thread that
// returns or waits elsewhere is picked by its index in the block, because the expected messages
// name it.
__global__ void broken_groups_kf(int kind, int* out) {
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank();
  switch (kind) {
    case x_tile_lane_returned: {
      const cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
      if (t == 5) return;
      tile.sync();
      break;
    }
    case x_big_tile_thread_returned: {
      const cg::thread_block_tile<64> tile = cg::tiled_partition<64>(block);
      // Thread 70 belongs to the second 64-tile, so the first can still meet and only the second
      // is stuck.
      if (t == 70) return;
      tile.sync();
      break;
    }
    case x_erased_block_thread_returned: {
      const cg::thread_group g = block;
      if (t == 3) return;
      g.sync();
      break;
    }
    case x_partition_lane_returned: {
      const cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
      if (t == 7) return;
      out[t] = int(cg::binary_partition(tile, t % 2 == 0).num_threads());
      break;
    }
    case x_reduce_lane_at_barrier:
      // Lane 3 skips the reduction and goes straight to the block barrier, while the other lanes
      // of its 16-tile need it. The message must therefore say where lane 3 waits, not that it
      // returned.
      if (t < 16 && t != 3) out[t] = cg::reduce(cg::tiled_partition<16>(block), 1, cg::plus<int>());
      block.sync();
      break;
    case x_dynamic_size_not_a_power_of_two: out[t] = int(cg::tiled_partition(block, 12).num_threads()); break;
    case x_dynamic_larger_than_parent: {
      const cg::thread_group eight = cg::tiled_partition<8>(block);
      out[t] = int(cg::tiled_partition(eight, 16).num_threads());
      break;
    }
    case x_split_thread_returned:
      if (t == 9) return;
      // Thread 9 has gone without arriving, so the phase cannot open and the others are stuck in
      // their waits.
      block.barrier_wait(block.barrier_arrive());
      break;
    case x_split_arrives_twice:
      if (t == 0) {
        // The second arrival comes with no wait in between, which breaks the pairing of arrive and
        // wait within a phase.
        cg::thread_block::arrival_token first = block.barrier_arrive();
        cg::thread_block::arrival_token second = block.barrier_arrive();
        (void)first;
        (void)second;
      }
      break;
    case x_big_vote_thread_returned: {
      const cg::thread_block_tile<64> tile = cg::tiled_partition<64>(block);
      if (t == 100) return;
      // A vote over more than a warp has to bring several warps together, and its failure is
      // reported as the sync of a group of 64 threads.
      out[t] = tile.any(t == 0);
      break;
    }
    case x_erased_grid_not_cooperative: {
      const cg::thread_group grid = cg::this_grid();
      grid.sync();
      break;
    }
    // The whole warp makes the call together, so the coalesced group has 32 threads and cannot
    // give a tile of 64.
    default: out[t] = int(cg::tiled_partition(cg::coalesced_threads(), 64).num_threads()); break;
  }
}

TEST_F(CpuRuntimeGroups, GroupsWhoseThreadsCannotMeetFailTheLaunchByName) {
  struct Case {
    broken_kind kind;
    cudaError_t error;
    const char* text;
  };
  // Each text is a part of the message that must be found in it, so a change to the runtime's
  // wording has to be made here too.
  const Case cases[] = {
      {x_tile_lane_returned, kylcuErrorWarpMask, "__syncwarp: the mask 0xffffffff names lane 5, which returned"},
      {x_big_tile_thread_returned, kylcuErrorBarrierDeadlock, "the sync of a group of 64 threads"},
      {x_erased_block_thread_returned, kylcuErrorBarrierDeadlock, "thread (3,0,0) returned"},
      {x_partition_lane_returned, kylcuErrorWarpMask, "__ballot_sync: the mask 0xffffffff names lane 7, which returned"},
      {x_reduce_lane_at_barrier, kylcuErrorWarpMask, "names lane 3, which waits at __syncthreads"},
      {x_dynamic_size_not_a_power_of_two, kylcuErrorWarpMask, "tiled_partition: a tile of 12 threads"},
      {x_dynamic_larger_than_parent, kylcuErrorWarpMask, "tiled_partition: a tile of 16 threads of a group of 8"},
      {x_split_thread_returned, kylcuErrorBarrierDeadlock, "barrier_wait: thread (9,0,0) returned before it arrived"},
      {x_split_arrives_twice, kylcuErrorBarrierDeadlock, "barrier_arrive twice in one phase"},
      {x_big_vote_thread_returned, kylcuErrorBarrierDeadlock, "the sync of a group of 64 threads"},
      {x_erased_grid_not_cooperative, cudaErrorLaunchFailure, "not launched with cudaLaunchCooperativeKernel"},
      {x_coalesced_larger_than_warp, kylcuErrorWarpMask, "tiled_partition: a tile of 64 threads of a group of 32"},
  };
  for (const Order& o : orders) {
    set_order(o);
    for (const Case& c : cases) {
      device_vector<int> out(128, 0);
      KYLCU_LAUNCH(broken_groups_kf, 1, 128)(int(c.kind), out.p);
      EXPECT_EQ(cudaDeviceSynchronize(), c.error) << o.name << ", case " << int(c.kind);
      // Reading the error also clears it. The next case launches straight afterwards, so this loop
      // also needs the runtime to stay usable after each failed launch.
      const std::string text = cudaGetErrorString(cudaGetLastError());
      EXPECT_NE(text.find(c.text), std::string::npos) << o.name << ", case " << int(c.kind) << ": " << text;
    }
  }
}

// --- kernels by address and their attributes ------------------------------------------

__global__ void scale_kf(float* p, int n, float s) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] *= s;
}
// Ties the kernel's address to its name, so that a launch which has only a const void* can find
// it.
const kylcu_cpurt::kernel_entry scale_entry(scale_kf, "scale_kf");

// It has no kernel_entry, so that a launch by its bare address can be seen to fail.
__global__ void not_registered_kf(int*) {}

TEST_F(CpuRuntimeGroups, KernelsLaunchByAddressWithTheirArguments) {
  std::vector<float> h(300);
  std::iota(h.begin(), h.end(), 0.0f);
  device_vector<float> d(h);
  int n = 300;
  float s = 2.5f;
  // The array holds pointers to the arguments in the order of the kernel's parameters, so d, n and
  // s must stay alive and keep their exact types until the launch has read them.
  void* args[] = {&d.p, &n, &s};
  // Three blocks of 128 make 384 threads for 300 elements, so the check against n in the kernel
  // matters here.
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
  // 60 KiB is above the 48 KiB that a kernel gets unless it asks for more, so the launch is
  // refused. After the limit is raised to 64 KiB the same launch goes through. With n = 0 neither
  // changes the data.
  KYLCU_LAUNCH(scale_kf, 1, 32, 60 * 1024)(d.p, 0, 1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(scale_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
  KYLCU_LAUNCH(scale_kf, 1, 32, 60 * 1024)(d.p, 0, 1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The limit belongs to the function and outlasts this launch, so it is put back for whatever
  // uses the kernel next.
  ASSERT_EQ(cudaFuncSetAttribute(scale_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);

  int min_grid = 0, block = 0;
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, scale_kf), cudaSuccess);
  // The suggested block is expected to be made of full warps, between one warp and the 1024-thread
  // limit, whatever size the runtime picks.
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
  // The volatile array keeps about 2 KiB in each frame, and reading it after the recursive call
  // keeps the compiler from turning the recursion into a loop. The stack used thus grows with d.
  volatile char pad[2048];
  pad[0] = char(d);
  return d == 0 ? pad[0] : deep(d - 1) + pad[0];
}

__global__ void overflow_kf(int* out, int depth) {
  __syncthreads();  // the threads after the first go on fibers of their own
  // Thread 1 overflows and not thread 0, since the barrier has put it on a fiber of its own by
  // now.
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
  // Only this part of the message is compared; the full text is printed if it is missing.
  EXPECT_NE(text.find("overflowed its stack"), std::string::npos) << text;
  // The runtime goes on: the same fibers run the next launch.
  KYLCU_LAUNCH(overflow_kf, 2, 64)(out.p, 3);
  // A depth of 3 takes only a few frames, so success here shows that the earlier overflow left no
  // damage behind.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#endif
}

}  // namespace
