/*
 * Runs kernels whose threads wait for one another inside a block or a warp, and compares what they
 * leave in memory with answers worked out on the host. Many tests repeat their launches under
 * several thread orders, so a result that hangs on which thread ran first shows up as a mismatch.
 * A kernel that waits wrongly does not fail at its launch: the error comes from the next
 * cudaDeviceSynchronize, and cudaGetLastError then returns and clears it before the next case.
 * Thread order, shuffle seed and device count are set through the runtime's hooks, outside the
 * kernels, and stay in force for the launches that follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/cooperative_kernels.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/thread_orders.hpp"
#include "random/kylcurandom1_dbuff.cuh"
#include "support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeBlocks : public kylcu_test::DeviceTest {};

using kylcu_test::Order;
using kylcu_test::orders;
using kylcu_test::set_order;

// Whole numbers from -100 to 100, so a float sum is exact in whatever order it is added: 1024 of
// them stay within 102400, far below 2^24. For i = 1, 7919 % 201 is 80, which gives -20.
std::vector<float> small_integers(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(int(i * 7919 % 201) - 100);
  return v;
}

// --- the kernels users write --------------------------------------------------

TEST_F(CpuRuntimeBlocks, TreeReductionMatchesTheHostInEveryOrder) {
  // 10000 is a multiple of neither 64 nor 1024 (the remainders are 16 and 784), so the sizes below
  // also cover input that does not divide evenly. One thread is the case with nobody to wait for.
  const std::vector<float> in = small_integers(10000);
  for (const Order& o : orders) {
    set_order(o);
    for (int threads : {1, 64, 1024}) {
      std::vector<float> sums;
      ASSERT_EQ(coop::block_sums_tree(in, threads, sums), cudaSuccess) << o.name << ", " << threads;
      // Exact equality of floats is right here only because the inputs are small whole numbers;
      // with fractions the tree and the host could round differently.
      EXPECT_EQ(sums, coop::block_sums_host(in, threads)) << o.name << ", " << threads << " threads";
    }
  }
}

TEST_F(CpuRuntimeBlocks, TiledTransposeMatchesTheHostInEveryOrder) {
  struct Shape {
    int rows, cols;
  };
  for (const Order& o : orders) {
    set_order(o);
    // A square, a single row, and a shape with neither side a multiple of 32.
    for (Shape s : {Shape{32, 32}, Shape{1, 100}, Shape{70, 45}}) {
      std::vector<float> in(size_t(s.rows) * s.cols), out;
      // Each element holds its own index, so one that lands in the wrong place cannot pass for
      // another.
      for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
      ASSERT_EQ(coop::transpose(in, s.rows, s.cols, out), cudaSuccess) << o.name;
      EXPECT_EQ(out, coop::transpose_host(in, s.rows, s.cols)) << o.name << ", " << s.rows << " x " << s.cols;
    }
  }
}

TEST_F(CpuRuntimeBlocks, WarpShuffleReductionMatchesTheHostInEveryOrder) {
  std::vector<int> in(5000);
  // Values run from -500 to 499. The product is taken in size_t, since i is one, and so does not
  // wrap at 32 bits where size_t has 64.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 2654435761u % 1000) - 500;
  for (const Order& o : orders) {
    set_order(o);
    // Whole warps only: one, three and thirty-two of them.
    for (int threads : {32, 96, 1024}) {
      // The block count is rounded up: 5000 values at 96 threads make 53 blocks, the last one
      // partly filled. want_odd takes its size from want_sums, which must therefore stay declared
      // before it.
      std::vector<int> sums, odd, want_sums((in.size() + threads - 1) / threads), want_odd(want_sums.size());
      for (size_t i = 0; i < in.size(); ++i) {
        want_sums[i / threads] += in[i];
        // The test is != 0 and not == 1 because the remainder of a negative odd number is -1: -3 %
        // 2 gives -1.
        want_odd[i / threads] += in[i] % 2 != 0;
      }
      ASSERT_EQ(coop::block_sums_shfl(in, threads, sums, odd), cudaSuccess) << o.name;
      EXPECT_EQ(sums, want_sums) << o.name << ", " << threads << " threads";
      EXPECT_EQ(odd, want_odd) << o.name << ", " << threads << " threads";
    }
  }
}

// The neighbour read without its barrier is a race; the shuffle shows it.
TEST_F(CpuRuntimeBlocks, ShuffleExposesASharedMemoryRace) {
#if defined(KYLCU_CPURT_TSAN)
  // The skip returns from the test, so in that build nothing below it runs.
  GTEST_SKIP() << "the racecheck build reports the race itself (tests/race)";
#endif
  std::vector<int> in(2048);
  // All values differ, so a neighbour's value read too early or from the wrong thread cannot look
  // right by chance.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i) * 3 + 1;
  const std::vector<int> want = coop::neighbours_host(in, 256);
  std::vector<int> fixed, racy1, racy2, racy1_again;
  for (unsigned long long seed : {1ull, 2ull}) {
    hooks::set_thread_shuffle(seed);
    ASSERT_EQ(coop::neighbours(in, 256, true, fixed), cudaSuccess);
    EXPECT_EQ(fixed, want) << "with the barrier, seed " << seed;
  }
  // A seed is a reproducible order: once it is set again, the same launches
  // run the same way, whatever ran before.
  for (auto* out : {&racy1, &racy1_again}) {
    hooks::set_thread_shuffle(1);
    ASSERT_EQ(coop::neighbours(in, 256, false, *out), cudaSuccess);
  }
  hooks::set_thread_shuffle(2);
  ASSERT_EQ(coop::neighbours(in, 256, false, racy2), cudaSuccess);
  EXPECT_EQ(racy1, racy1_again);
  EXPECT_NE(racy1, racy2) << "two seeds ran the race the same way";
  EXPECT_NE(racy1, want);
  EXPECT_NE(racy2, want);
}

// --- what runs on fibers ---------------------------------------------------------

TEST_F(CpuRuntimeBlocks, OnlyKernelsThatWaitTakeFibers) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4096 * sizeof(float)), cudaSuccess);
  kylcuda::random::xs64ss_state s(7u);
  kylcuda::random::dbuff_randf(d, 4096, &s);
#if !defined(KYLCU_CPURT_TSAN)
  // Must be checked before the tree reduction below: the count adds up over launches, as the sum
  // of 128 and 256 further down shows.
  EXPECT_EQ(hooks::fiber_threads(), 0) << "a fill that never waits ran on fibers";
#endif
  ASSERT_EQ(cudaFree(d), cudaSuccess);

  std::vector<float> sums;
  ASSERT_EQ(coop::block_sums_tree(small_integers(256), 256, sums), cudaSuccess);
#if defined(KYLCU_CPURT_TSAN)
  // The racecheck build runs every thread on a fiber of its own, the
  // fill's 128 too.
  EXPECT_EQ(hooks::fiber_threads(), 128 + 256);
#else
  // The first thread keeps the worker's stack; the other 255 wait on fibers.
  EXPECT_EQ(hooks::fiber_threads(), 255);
#endif
}

// Thread 0 alone writes the shared variable and the whole block reads it. The barrier makes the
// write come first; without it a thread could copy out whatever the memory held before.
__global__ void shared_block_index_kf(unsigned* out) {
  __shared__ unsigned mine;
  if (threadIdx.x == 0) mine = blockIdx.x;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = mine;
}

// With 512 blocks, many use shared memory over the run. If two running blocks had one variable
// between them, a thread would report the other block's index.
TEST_F(CpuRuntimeBlocks, SharedVariablesBelongToTheirBlock) {
  const int blocks = 512, threads = 64;
  std::vector<unsigned> out(size_t(blocks) * threads, 0u);
  unsigned* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, out.size() * sizeof(unsigned)), cudaSuccess);
  KYLCU_LAUNCH(shared_block_index_kf, blocks, threads)(d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out.data(), d, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  // Thread 130 of the grid sits in block 130 / 64 = 2 and must have read 2.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i / threads) << "thread " << i << " saw another block";
}

__global__ void barrier_votes_kf(int* out) {
  const int t = int(threadIdx.x);
  // A braced list is evaluated from left to right, so all threads come to the five barriers in the
  // same order. As arguments of a function call they would have no fixed order.
  const int votes[5] = {__syncthreads_count(t % 3 == 0), __syncthreads_and(t < 1000), __syncthreads_and(t != 17),
                        __syncthreads_or(t == 17), __syncthreads_or(t > 1000)};
  // Each vote gives the same answer to the whole block, so one thread is enough to store it.
  if (t == 0)
    for (int i = 0; i < 5; ++i) out[i] = votes[i];
}

// With threads 0 to 99, t < 1000 holds for all and t > 1000 for none, while thread 17 alone spoils
// one "and" and alone satisfies one "or".
TEST_F(CpuRuntimeBlocks, BarrierVotesCountTheWholeBlock) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 5 * sizeof(int)), cudaSuccess);
  KYLCU_LAUNCH(barrier_votes_kf, 1, 100)(d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  int out[5] = {};
  ASSERT_EQ(cudaMemcpy(out, d, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(out[0], 34);  // 0, 3, ..., 99
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[4], 0);
}

// --- barriers that cannot open ---------------------------------------------------

__global__ void early_return_kf(int* out, int n) {
  // Threads from n up leave without meeting the barrier, and those below n wait for them in vain.
  // With n = 64 no thread of a 64-thread block would leave early.
  if (int(threadIdx.x) >= n) return;
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 2;
}

// Every thread does arrive at a barrier, so a mere count of arrivals would let the block go on.
// The two calls stand at different places, and the runtime is expected to tell them apart.
__global__ void two_barriers_kf(int* out) {
  if (threadIdx.x % 2 == 0) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
    __syncthreads();
  } else {
    out[blockIdx.x * blockDim.x + threadIdx.x] = 2;
    __syncthreads();
  }
}

// The well-behaved counterpart: all threads meet at one barrier, then each stores its own index.
__global__ void spin_after_barrier_kf(int* out) {
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = int(threadIdx.x);
}

TEST_F(CpuRuntimeBlocks, BarrierDeadlocksFailTheLaunch) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1024 * sizeof(int)), cudaSuccess);
  struct Case {
    const char* what;
    int threads;
    int which;  // 0 early return, 1 two barriers
    const char* text;
  };
  const Case cases[] = {
      {"the last threads return before the barrier", 64, 0, "returned while"},
      {"only the first thread reaches the barrier", 64, 1, "returned while"},
      {"halves wait at two barriers", 64, 2, "different barriers"},
  };
  for (const Order& o : orders) {
    set_order(o);
    for (const Case& c : cases) {
      // Cases 0 and 1 share a kernel and differ in n: of 64 threads, 59 or just one reach the
      // barrier. Case 2 splits the block between two barriers.
      if (c.which == 0) KYLCU_LAUNCH(early_return_kf, 3, c.threads)(d, c.threads - 5);
      if (c.which == 1) KYLCU_LAUNCH(early_return_kf, 3, c.threads)(d, 1);
      if (c.which == 2) KYLCU_LAUNCH(two_barriers_kf, 3, c.threads)(d);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a kernel's failure is not the launch's";
      // The deadlock is reported here, once the kernel has run. The cudaGetLastError after it also
      // resets the error, which the success check of the next case relies on.
      const cudaError_t e = cudaDeviceSynchronize();
      EXPECT_EQ(cudaGetLastError(), e);
      EXPECT_EQ(e, kylcuErrorBarrierDeadlock) << c.what << ", " << o.name;
      const std::string text = cudaGetErrorString(e);
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      // The message must name the source file of the barrier, so renaming this file means changing
      // this string.
      EXPECT_NE(text.find("test_cpurt_blocks.cpp"), std::string::npos) << "no place in: " << text;
    }
  }
  // The runtime is fine afterwards: the next cooperative launch runs.
  set_order(orders[0]);
  // 4 blocks of 256 threads fill all 1024 elements of the buffer, overwriting what the failed
  // launches left.
  KYLCU_LAUNCH(spin_after_barrier_kf, 4, 256)(d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> out(1024);
  ASSERT_EQ(cudaMemcpy(out.data(), d, out.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], int(i % 256));
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

// --- warp operations -------------------------------------------------------------

// One row of 32-bit results per operation, one column per thread.
__global__ void warp_ops_kf(int* out, int n, int salt) {
  const int t = int(threadIdx.x), lane = t % warpSize;
  const unsigned full = 0xffffffffu;
  // k moves on by one row per operation. An added operation needs the same place in the test's
  // want table, and a new row count both there and in the 14 below.
  int k = 0;
  out += blockIdx.x * 14 * n;  // each block its own rows: the test reads block 0's
  // The source lane wraps at the warp's size: lane 30 asks for 33 and gets lane 1's value, 10.
  out[k++ * n + t] = __shfl_sync(full, lane * 10, lane + 3);
  // With a width of 8 the lane number counts inside each group of 8, so lane 13 reads lane 8 and
  // gets 80.
  out[k++ * n + t] = __shfl_sync(full, lane * 10, 0, 8);
  // Lane 0 has no lane below it and keeps its own value; up and down shifts do not wrap.
  out[k++ * n + t] = __shfl_up_sync(full, lane, 1);
  out[k++ * n + t] = __shfl_down_sync(full, lane, 4);
  // A shift may not leave its group of 8: lane 10 reads lane 14, while lane 13 would need lane 17
  // and keeps 13.
  out[k++ * n + t] = __shfl_down_sync(full, lane, 4, 8);
  out[k++ * n + t] = __shfl_xor_sync(full, lane, 1);
  out[k++ * n + t] = __shfl_xor_sync(full, lane, 8, 8);
  out[k++ * n + t] = int(__ballot_sync(full, lane % 3 == 0));
  out[k++ * n + t] = __any_sync(full, lane == 31);
  out[k++ * n + t] = __all_sync(full, lane < 31);
  // A 64-bit value has to cross whole. Lane 4 reads 27.5 from lane 27 and stores 55; the half
  // would be missing if the fraction got lost.
  out[k++ * n + t] = int(__shfl_sync(full, double(lane) + 0.5, 31 - lane) * 2.0);
  int a = -1;
  // Only lanes 0 to 9 enter the branch, so the mask they see is 0x3ff.
  if (lane < 10) a = int(__activemask());
  out[k++ * n + t] = a;
  int half = -1;
  // The mask names just the lanes that make the call, 16 to 31; the lower half never joins. Lane
  // 31 has nothing above it and keeps 31.
  if (lane >= 16) half = __shfl_down_sync(0xffff0000u, lane, 1);
  out[k++ * n + t] = half;
  __shared__ int swap[64];
  // The salt differs for each thread order, so values left in shared memory by an earlier launch
  // cannot pass for this one's.
  swap[t] = lane * 2 + salt;
  __syncwarp();
  // t ^ 1 always lies in the same warp, which is why a warp barrier is enough and no block barrier
  // is needed.
  out[k++ * n + t] = swap[t ^ 1];
}

TEST_F(CpuRuntimeBlocks, WarpOperationsAgreeWithTheirDefinitions) {
  const int n = 64, rows = 14;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * rows * n * sizeof(int)), cudaSuccess);
  for (const Order& o : orders) {
    set_order(o);
    // The salt is 1000 times the order's index, taken from its address; o must stay a reference
    // into the array for that.
    const int salt = int(&o - orders) * 1000;
    KYLCU_LAUNCH(warp_ops_kf, 2, n)(d, n, salt);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << o.name;
    std::vector<int> out(rows * n);
    ASSERT_EQ(cudaMemcpy(out.data(), d, out.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    unsigned thirds = 0;
    // Sets bits 0, 3, and so on to 30: the lanes that voted yes in the ballot.
    for (int l = 0; l < 32; l += 3) thirds |= 1u << l;
    for (int t = 0; t < n; ++t) {
      const int l = t % 32;
      const int want[rows] = {(l + 3) % 32 * 10,
                              (l & ~7) * 10,
                              l == 0 ? 0 : l - 1,
                              l + 4 < 32 ? l + 4 : l,
                              l % 8 + 4 < 8 ? l + 4 : l,
                              l ^ 1,
                              (l & 8) ? l - 8 : l,  // a later group of 8 gives the lane its own value
                              int(thirds),
                              1,
                              0,
                              (31 - l) * 2 + 1,
                              l < 10 ? 0x3ff : -1,
                              l < 16 ? -1 : (l < 31 ? l + 1 : l),
                              (l ^ 1) * 2 + salt};
      for (int r = 0; r < rows; ++r) EXPECT_EQ(out[r * n + t], want[r]) << o.name << ", row " << r << ", thread " << t;
    }
  }
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

// Each launch takes one branch, chosen by which. Cases 0 to 5 each break one rule of warp masks;
// case 6 keeps them all.
__global__ void bad_mask_kf(int* out, int which) {
  const int lane = int(threadIdx.x) % warpSize;
  int v = lane;
  if (which == 0) v = __shfl_sync(0xffffffffu, v, 0);  // the block has 48 threads: lanes 16-31 of warp 1 missing
  if (which == 1) {
    // Lane 5 is gone before the shuffle, yet the full mask still names it.
    if (lane == 5) return;
    v = __shfl_down_sync(0xffffffffu, v, 1);
  }
  // Lane 3 is named but stays away, so lanes 0 to 2 wait as well. The error the test wants, in
  // every order, is still the one of the lanes outside the mask.
  if (which == 2 && lane != 3) v = __shfl_sync(0x0000000fu, v, 0);  // lanes 4 and up are not in their mask
  if (which == 3 && lane < 4) v = __shfl_sync(0x0000000fu, v, 7);   // reads lane 7, outside the mask
  if (which == 4) {
    // Lane 9 waits for the block while its warp waits for lane 9, so neither wait could end.
    if (lane == 9)
      __syncthreads();
    else
      v = __ballot_sync(0xffffffffu, 1);
  }
  if (which == 5) v = __shfl_xor_sync(0xffffffffu, v, 1, 6);  // width not a power of two
  // Exactly the four named lanes call, and they read lane 3, which is among them.
  if (which == 6 && lane < 4) v = __shfl_sync(0x0000000fu, v, 3);
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

TEST_F(CpuRuntimeBlocks, BadMasksFailTheLaunch) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * 64 * sizeof(int)), cudaSuccess);
  struct Case {
    const char* what;
    int which, threads;
    const char* text;
  };
  const Case cases[] = {
      {"mask names lanes that do not exist", 0, 48, "does not exist"},
      {"mask names a lane that returned", 1, 64, "which returned"},
      {"mask lacks the calling lane", 2, 64, "does not name the calling lane"},
      {"a lane reads outside the mask", 3, 64, "does not name"},
      {"a named lane waits at a barrier", 4, 64, "waits at __syncthreads"},
      {"width not a power of two", 5, 64, "power of two"},
  };
  for (const Order& o : orders) {
    set_order(o);
    for (const Case& c : cases) {
      KYLCU_LAUNCH(bad_mask_kf, 2, c.threads)(d, c.which);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a kernel's failure is not the launch's";
      const cudaError_t e = cudaDeviceSynchronize();
      EXPECT_EQ(cudaGetLastError(), e);
      EXPECT_EQ(e, kylcuErrorWarpMask) << c.what << ", " << o.name;
      const std::string text = cudaGetErrorString(e);
      EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }
  }
  // A good mask over the same lanes is fine.
  KYLCU_LAUNCH(bad_mask_kf, 2, 64)(d, 6);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

// --- dynamic shared memory, streams, events -----------------------------------

// Declared at namespace scope and read through a cast, as kernels often do.
KYLCU_DYNAMIC_SHARED(unsigned char, raw_shared);

// Thread t fills elements t, t + 128, t + 256 and so on, so the threads cover the buffer without
// overlap. Thread 0 may add them up only after the barrier, when all have written.
__global__ void fill_dynamic_kf(int* out, int n) {
  int* buf = (int*)raw_shared;
  for (int i = int(threadIdx.x); i < n; i += int(blockDim.x)) buf[i] = i;
  __syncthreads();
  if (threadIdx.x == 0) {
    long long s = 0;
    for (int i = 0; i < n; ++i) s += buf[i];
    out[blockIdx.x] = int(s);
  }
}

TEST_F(CpuRuntimeBlocks, DynamicSharedMemoryUpToTheLimit) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
  // 12288 ints. Their sum is 75491328, and even the product before the halving, 150982656, fits an
  // int.
  const int most = int(48 * 1024 / sizeof(int));
  KYLCU_LAUNCH(fill_dynamic_kf, 4, 128, most * sizeof(int))(d, most);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  int out[4] = {};
  ASSERT_EQ(cudaMemcpy(out, d, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : out) EXPECT_EQ(v, most * (most - 1) / 2);

  const long long launched = hooks::launch_count();
  // One byte over the limit. This is refused at the launch itself, unlike a kernel's failure; the
  // launch is still counted but marked as not run.
  KYLCU_LAUNCH(fill_dynamic_kf, 4, 128, 48 * 1024 + 1)(d, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(hooks::launch_count(), launched + 1);
  EXPECT_FALSE(hooks::last_launch().ran);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

__global__ void add_kf(int* p, int n, int v) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // 8 blocks of 128 make 1024 threads for 1000 elements; the last 24 must not write.
  if (i < n) p[i] += v;
}

TEST_F(CpuRuntimeBlocks, StreamsKeepTheirOrder) {
  const int n = 1000;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  cudaStream_t s = nullptr;
  cudaEvent_t start = nullptr, stop = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  std::vector<int> host(n, 5), back(n);
  EXPECT_EQ(cudaEventRecord(start, s), cudaSuccess);
  // The steps are chosen so that their order shows: 0, then 5, then 5 + 3 = 8. A kernel that ran
  // before the copy would leave 5, and a late memset 0 or 3.
  EXPECT_EQ(cudaMemsetAsync(d, 0, n * sizeof(int), s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(d, host.data(), n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  KYLCU_LAUNCH(add_kf, 8, 128, 0, s)(d, n, 3);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(back.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(stop, s), cudaSuccess);
  // host and back belong to queued copies until this returns; back may be read only afterwards.
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  for (int v : back) EXPECT_EQ(v, 8);
  float ms = -1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  // stop is already complete, so waiting on it must not leave the stream busy for the query that
  // follows.
  EXPECT_EQ(cudaStreamWaitEvent(s, stop), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  // The default streams take work too.
  KYLCU_LAUNCH(add_kf, 8, 128, 0, cudaStreamPerThread)(d, n, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(d, 0, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntimeBlocks, DeadHandlesAreRejected) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 16 * sizeof(int)), cudaSuccess);
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr, never = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  int host[16];
  // Nines differ from the zeros in d, so a copy that went through despite the dead stream would be
  // seen below.
  std::fill(host, host + 16, 9);
  // Work on a destroyed stream does nothing.
  EXPECT_EQ(cudaMemcpyAsync(d, host, sizeof host, cudaMemcpyHostToDevice, s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemsetAsync(d, 1, sizeof host, s), cudaErrorInvalidResourceHandle);
  KYLCU_LAUNCH(add_kf, 1, 16, 0, s)(d, 16, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_FALSE(hooks::last_launch().ran);
  // Reads d back on the default stream: all zeros shows that neither the copy, the memset nor the
  // kernel touched it.
  ASSERT_EQ(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : host) EXPECT_EQ(v, 0);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(e, s), cudaErrorInvalidResourceHandle);
  // Elapsed time needs two recorded events that keep time.
  float ms = 0;
  ASSERT_EQ(cudaEventRecord(e), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed), cudaSuccess);
  // Once untimed is done, e is too, since it was recorded earlier on the same stream. The refusals
  // below are then about missing records and timing, not about work still pending.
  ASSERT_EQ(cudaEventSynchronize(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, e, never), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(&ms, e, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(nullptr, e, e), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventElapsedTime(&ms, e, e), cudaSuccess);
  EXPECT_EQ(ms, 0.0f);
  for (cudaEvent_t ev : {e, never, untimed}) EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventSynchronize(e), cudaErrorInvalidResourceHandle);
  // No device: no streams.
  hooks::set_device_count(0);
  EXPECT_EQ(cudaStreamCreate(&s), cudaErrorNoDevice);
  // Restored at once, because the calls after it need a device. The check before it is an EXPECT,
  // so a failure there does not return and skip this line.
  hooks::set_device_count(1);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

__global__ void nested_launch_kf(int* p) {
  // One thread of the four launches, and the inner grid has a single thread, so the value goes
  // from 0 to 1 and no further.
  if (threadIdx.x == 0) KYLCU_LAUNCH(add_kf, 1, 1)(p, 1, 1);
}

// The inner grid is complete when the outer one is (test_cpurt_device_launch
// has the rest).
TEST_F(CpuRuntimeBlocks, LaunchFromAKernelRunsAChildGrid) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
  KYLCU_LAUNCH(nested_launch_kf, 1, 4)(d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  int v = -1;
  ASSERT_EQ(cudaMemcpy(&v, d, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(v, 1) << "the inner kernel ran once";
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace
