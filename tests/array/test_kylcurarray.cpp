#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "array/kylcurarray.cuh"
#include "tests/support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;
using kylcuda::curarray;
using kylcuda::kylcu_failure;
using kylcuda::kylcu_success;

namespace {

// What the device holds: the descriptor and its two index arrays.
struct mirror_view {
  int devicenum = -2, narrays = -2;
  bool devptr_null = false, hostarrays_null = false;
  std::vector<int> lengths;
  std::vector<int*> addrs;
};

mirror_view read_mirror(const curarray<int>& a) {
  mirror_view v;
  curarray<int> rec;
  EXPECT_EQ(cudaMemcpy(&rec, a.devptr, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
  v.devicenum = rec.devicenum;
  v.narrays = rec.narrays;
  v.devptr_null = rec.devptr == nullptr;
  v.hostarrays_null = rec.hostarrays == nullptr;
  v.lengths.resize(rec.narrays);
  v.addrs.resize(rec.narrays);
  EXPECT_EQ(cudaMemcpy(v.lengths.data(), rec.lengths, rec.narrays * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(v.addrs.data(), rec.devarrays, rec.narrays * sizeof(int*), cudaMemcpyDeviceToHost),
            cudaSuccess);
  rec.detach();
  return v;
}

std::vector<int> host_lengths(const curarray<int>& a) { return std::vector<int>(a.lengths, a.lengths + a.narrays); }

// Writes j into element j of every sub-array, reaching them through the
// descriptor alone.
__global__ void write_index_kf(curarray<int>* d) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  const int stride = blockDim.x * gridDim.x;
  for (int i = 0; i < d->narrays; ++i) {
    for (int j = t; j < d->lengths[i]; j += stride) d->devarrays[i][j] = j;
  }
}

// Halves the device length of every even sub-array.
__global__ void halve_even_kf(curarray<int>* d) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < d->narrays && i % 2 == 0) d->lengths[i] /= 2;
}

class Curarray : public kylcu_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    hooks::set_device_count(2);
  }
  // Sub-array i gets length len(i) and elements base + k.
  template <class F>
  static void fill(curarray<int>& a, F len, int base) {
    for (int i = 0; i < a.narrays; ++i) {
      ASSERT_EQ(a.resize_array(i, len(i)), kylcu_success);
      for (int k = 0; k < a.lengths[i]; ++k) a.hostarrays[i][k] = base + 1000 * i + k;
    }
  }
};

TEST_F(Curarray, NewMirrorOfEmptySubArrays) {
  curarray<int> a;
  ASSERT_EQ(a.resize(100), kylcu_success);
  ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
  EXPECT_EQ(a.devicenum, 0);
  EXPECT_NE(a.devptr, nullptr);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3) << "descriptor and two index arrays, no sub-array block";
  const mirror_view v = read_mirror(a);
  EXPECT_EQ(v.narrays, 100);
  EXPECT_EQ(v.devicenum, 0);
  EXPECT_TRUE(v.devptr_null);
  EXPECT_TRUE(v.hostarrays_null);
  EXPECT_EQ(v.lengths, std::vector<int>(100, 0));
  EXPECT_EQ(v.addrs, std::vector<int*>(100, nullptr));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.hostarrays[i], nullptr);
}

TEST_F(Curarray, PushThenPullKeepsLengthsAndZeros) {
  curarray<int> a;
  a.resize(100);
  kylcuda::curarray_device_new(&a);
  for (int i = 0; i < 100; ++i) a.resize_array(i, 5);
  EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_success);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 103);
  for (int i = 0; i < 100; ++i) a.hostarrays[i][2] = 77;  // overwritten by the pull
  EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_success);
  EXPECT_EQ(host_lengths(a), std::vector<int>(100, 5));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(std::vector<int>(a.hostarrays[i], a.hostarrays[i] + 5), std::vector<int>(5, 0)) << i;
  }
  EXPECT_EQ(read_mirror(a).lengths, std::vector<int>(100, 5));
}

TEST_F(Curarray, PushReplacesExactlyTheChangedBlocks) {
  curarray<int> a;
  a.resize(100);
  fill(a, [](int) { return 5; }, 0);
  kylcuda::curarray_device_new(&a);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 103);

  fill(a, [](int i) { return i % 5; }, 10);
  ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
  // 80 non-empty sub-arrays; the 20 of length 0 have no device block.
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3 + 80);
  EXPECT_EQ(hooks::live_bytes(), bytes0_ + sizeof(curarray<int>) + 100 * (sizeof(int) + sizeof(int*)) +
                                     20 * (1 + 2 + 3 + 4) * sizeof(int));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.devarrays[i] == nullptr, i % 5 == 0) << i;

  // Now only every tenth sub-array changes length: those, and no others,
  // get new blocks.
  const std::vector<int*> before(a.devarrays, a.devarrays + 100);
  fill(a, [](int i) { return i % 10 == 0 ? 7 : i % 5; }, 20);
  hooks::fail_nth_alloc(11);  // push may make at most the 10 allocations it needs
  ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
  EXPECT_EQ(hooks::injected_failures(), 0);
  hooks::fail_nth_alloc(0);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3 + 90);
  for (int i = 0; i < 100; ++i) {
    if (i % 10 != 0) {
      EXPECT_EQ(a.devarrays[i], before[i]) << i;
    }
    EXPECT_EQ(a.devarrays[i] != nullptr, a.lengths[i] > 0) << i;
  }
  const mirror_view v = read_mirror(a);
  EXPECT_EQ(v.lengths, host_lengths(a));
  EXPECT_EQ(v.addrs, std::vector<int*>(a.devarrays, a.devarrays + 100));
  // Contents went along: read a few device blocks directly.
  for (int i : {1, 10, 99}) {
    std::vector<int> d(a.lengths[i]);
    ASSERT_EQ(cudaMemcpy(d.data(), a.devarrays[i], d.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(d, std::vector<int>(a.hostarrays[i], a.hostarrays[i] + a.lengths[i])) << i;
  }
}

TEST_F(Curarray, KernelWritesThroughTheDescriptor) {
  for (bool reverse : {false, true}) {
    hooks::set_reverse_thread_order(reverse);
    curarray<int> a;
    a.resize(30);
    fill(a, [](int i) { return (i * 7) % 11; }, -500);
    kylcuda::curarray_device_new(&a);
    const std::vector<int> lengths = host_lengths(a);
    KYLCU_LAUNCH(write_index_kf, 3, 4)(a.devptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::string out;
    out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_success); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(host_lengths(a), lengths);
    for (int i = 0; i < 30; ++i) {
      for (int j = 0; j < a.lengths[i]; ++j) ASSERT_EQ(a.hostarrays[i][j], j) << i;
    }
  }
}

TEST_F(Curarray, PullAdoptsDeviceLengths) {
  curarray<int> a;
  a.resize(6);
  fill(a, [](int i) { return i + 1; }, 0);
  kylcuda::curarray_device_new(&a);
  KYLCU_LAUNCH(halve_even_kf, 1, 8)(a.devptr);
  ASSERT_EQ(kylcuda::curarray_pull(&a), kylcu_success);
  EXPECT_EQ(host_lengths(a), (std::vector<int>{0, 2, 1, 4, 2, 6}));
  EXPECT_EQ(a.hostarrays[0], nullptr);
  for (int i = 1; i < 6; ++i) {
    for (int k = 0; k < a.lengths[i]; ++k) EXPECT_EQ(a.hostarrays[i][k], 1000 * i + k) << i;
  }
}

TEST_F(Curarray, MirrorOperationsUseTheArraysDeviceAndRestoreTheCallers) {
  const struct {
    int array_device, caller_device;
  } cases[] = {{1, 0}, {0, 1}};
  for (const auto& c : cases) {
    hooks::reset();
    hooks::set_device_count(2);
    curarray<int> a;
    a.resize(8);
    fill(a, [](int i) { return i; }, 0);
    ASSERT_EQ(cudaSetDevice(c.array_device), cudaSuccess);
    ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
    EXPECT_EQ(a.devicenum, c.array_device);
    ASSERT_EQ(cudaSetDevice(c.caller_device), cudaSuccess);

    fill(a, [](int i) { return 8 - i; }, 3);
    using op = int (*)(curarray<int>*);
    for (op f : {op(kylcuda::curarray_push<int>), op(kylcuda::curarray_pull<int>),
                 op(kylcuda::curarray_device_delete<int>)}) {
      const long long on_caller = hooks::memory_calls_on(c.caller_device);
      const long long on_array = hooks::memory_calls_on(c.array_device);
      EXPECT_EQ(f(&a), kylcu_success);
      EXPECT_EQ(hooks::memory_calls_on(c.caller_device), on_caller) << "no memory call on the caller's device";
      EXPECT_GT(hooks::memory_calls_on(c.array_device), on_array);
      int now = -1;
      cudaGetDevice(&now);
      EXPECT_EQ(now, c.caller_device);
    }
    EXPECT_EQ(host_lengths(a), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(a.hostarrays[7][0], 3 + 7000);
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(a.devicenum, -1);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
}

TEST_F(Curarray, OperationsWithoutAMirrorDoNothing) {
  curarray<int> a;
  a.resize(4);
  fill(a, [](int) { return 3; }, 0);
  const long long calls = hooks::memory_calls_on(0);
  EXPECT_EQ(kylcuda::curarray_device_delete(&a), kylcu_success);
  EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_failure);
  EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_failure);
  EXPECT_EQ(kylcuda::curarray_push<int>(nullptr), kylcu_failure);
  EXPECT_EQ(kylcuda::curarray_pull<int>(nullptr), kylcu_failure);
  EXPECT_EQ(kylcuda::curarray_device_delete<int>(nullptr), kylcu_success);
  EXPECT_EQ(hooks::memory_calls_on(0), calls);
  EXPECT_EQ(host_lengths(a), std::vector<int>(4, 3));

  kylcuda::curarray_device_new(&a);
  EXPECT_EQ(kylcuda::curarray_device_delete(&a), kylcu_success);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  const long long after = hooks::memory_calls_on(0);
  EXPECT_EQ(kylcuda::curarray_device_delete(&a), kylcu_success);
  EXPECT_EQ(hooks::memory_calls_on(0), after);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(a.hostarrays[2][1], 2001);
}

TEST_F(Curarray, DestructionAndResizeReleaseEverything) {
  {
    curarray<double> a;
    a.resize(10);
    for (int i = 0; i < 10; ++i) a.resize_array(i, i);
    kylcuda::curarray_device_new(&a);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3 + 9);
    // A new count on a mirrored array: sub-arrays and mirror go first.
    ASSERT_EQ(a.resize(4), kylcu_success);
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
    EXPECT_EQ(a.narrays, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.lengths[i], 0);
    a.resize_array(3, 2);
    kylcuda::curarray_device_new(&a);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 4);
  }
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  curarray<float> b;
  EXPECT_EQ(b.resize(-1), kylcu_failure);
  EXPECT_EQ(b.narrays, 0);
  EXPECT_EQ(b.lengths, nullptr);
}

TEST(CurarrayHost, ResizeArray) {
  curarray<int> a;
  a.resize(3);
  EXPECT_EQ(a.resize_array(3, 4), kylcu_failure);
  EXPECT_EQ(a.resize_array(-1, 4), kylcu_failure);
  ASSERT_EQ(a.resize_array(1, 4), kylcu_success);
  for (int k = 0; k < 4; ++k) a.hostarrays[1][k] = k + 1;
  a.resize_array(1, 2);
  a.resize_array(1, 5);
  EXPECT_EQ(std::vector<int>(a.hostarrays[1], a.hostarrays[1] + 5), (std::vector<int>{1, 2, 0, 0, 0}));
  EXPECT_EQ(a.resize_array(1, -3), kylcu_success);
  EXPECT_EQ(a.lengths[1], 0);
  EXPECT_EQ(a.hostarrays[1], nullptr);
  EXPECT_EQ(host_lengths(a), (std::vector<int>{0, 0, 0}));
}

TEST_F(Curarray, DeviceNewUnwindsOnAnyFailedAllocation) {
  // lengths, 3 sub-array blocks, addresses, descriptor: 6 allocations.
  for (int k = 1; k <= 6; ++k) {
    curarray<int> a;
    a.resize(3);
    fill(a, [](int) { return 2; }, 0);
    hooks::fail_nth_alloc(k);
    EXPECT_EQ(kylcuda::curarray_device_new(&a), kylcu_failure) << k;
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation) << "left pending for the caller";
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(a.devicenum, -1);
    EXPECT_EQ(hooks::live_blocks(), blocks0_) << k;
    EXPECT_EQ(kylcuda::curarray_device_new(&a), kylcu_success) << "a later attempt succeeds";
  }
}

TEST_F(Curarray, FailedCopiesAreReportedAndLoseNothing) {
  curarray<int> a;
  a.resize(3);
  fill(a, [](int i) { return i + 2; }, 0);
  kylcuda::curarray_device_new(&a);
  const std::vector<int*> addrs(a.devarrays, a.devarrays + 3);

  // Push: the descriptor cannot be read.
  fill(a, [](int) { return 4; }, 50);
  hooks::fail_nth_copy(1);
  std::string out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_failure); });
  EXPECT_EQ(out, "curarray_push cuda error: :an illegal memory access was encountered\n");
  EXPECT_EQ(std::vector<int*>(a.devarrays, a.devarrays + 3), addrs) << "no block replaced";
  // (What a pull then does: PullAfterAFailedDescriptorCopyKeepsAllHostData.)
  ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);

  // Pull: descriptor (dbg2), index arrays (dbg3), a sub-array's contents.
  const struct {
    int nth;
    const char* line;
  } pulls[] = {{1, "dbg2 :an illegal memory access was encountered\n"},
               {2, "dbg3 :an illegal memory access was encountered\n"},
               {3, "dbg3 :an illegal memory access was encountered\n"}};
  for (const auto& p : pulls) {
    hooks::fail_nth_copy(p.nth);
    out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_failure); });
    EXPECT_EQ(out, p.line);
    EXPECT_EQ(host_lengths(a), std::vector<int>(3, 4)) << "host untouched";
    EXPECT_EQ(a.hostarrays[2][3], 50 + 2003);
  }
  ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
  hooks::fail_nth_copy(5);  // descriptor, two index arrays, sub-array 0, sub-array 1
  out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_failure); });
  EXPECT_EQ(out, "1 dbg 4 :an illegal memory access was encountered\n");

  // Push: a block cannot be obtained; the device then sees that sub-array
  // as empty, and the next push mends it.
  fill(a, [](int i) { return i == 1 ? 9 : 4; }, 70);
  hooks::fail_nth_alloc(1);
  out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_failure); });
  EXPECT_EQ(out, "curarray_push cuda error: :out of memory\n");
  mirror_view v = read_mirror(a);
  EXPECT_EQ(v.lengths, (std::vector<int>{4, 0, 4}));
  EXPECT_EQ(v.addrs[1], nullptr);
  ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
  v = read_mirror(a);
  EXPECT_EQ(v.lengths, (std::vector<int>{4, 9, 4}));
  ASSERT_EQ(kylcuda::curarray_pull(&a), kylcu_success);
  EXPECT_EQ(a.hostarrays[1][8], 70 + 1008);
}

// A push that cannot obtain or fill a sub-array's block leaves the device
// without a copy of it; the pull that follows must keep the host's data of
// that sub-array and still bring the others back. A later push mends it.
TEST_F(Curarray, PullAfterAFailedPushKeepsTheHostData) {
  enum { no_block, no_copy };
  const struct {
    int from, to;  // sub-array 1's length at device_new and at the push
    int fault;
  } cases[] = {{4, 9, no_block}, {0, 5, no_block}, {6, 2, no_block}, {4, 4, no_copy}, {3, 7, no_copy}};
  for (const auto& c : cases) {
    curarray<int> a;
    a.resize(3);
    fill(a, [&](int i) { return i == 1 ? c.from : 4; }, 0);
    ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
    fill(a, [&](int i) { return i == 1 ? c.to : 4; }, 500);
    // Push copies the descriptor, the two index arrays, then sub-array 0,
    // then sub-array 1; sub-array 1 is the only one that may need a block.
    if (c.fault == no_block) hooks::fail_nth_alloc(1);
    if (c.fault == no_copy) hooks::fail_nth_copy(5);
    std::string out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_failure); });
    EXPECT_EQ(out, c.fault == no_block ? "curarray_push cuda error: :out of memory\n"
                                       : "curarray_push cuda error: :an illegal memory access was encountered\n");
    EXPECT_EQ(hooks::injected_failures(), 1);
    const mirror_view v = read_mirror(a);
    EXPECT_EQ(v.lengths, (std::vector<int>{4, 0, 4})) << "a kernel sees no length without a block";
    EXPECT_EQ(v.addrs[1], nullptr);
    EXPECT_EQ(a.devarrays[1], nullptr);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3 + 2) << "no block left behind for sub-array 1";

    KYLCU_LAUNCH(write_index_kf, 1, 4)(a.devptr);
    out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_success); });
    EXPECT_EQ(out, "");
    ASSERT_EQ(host_lengths(a), (std::vector<int>{4, c.to, 4})) << c.from << " -> " << c.to;
    for (int k = 0; k < c.to; ++k) EXPECT_EQ(a.hostarrays[1][k], 500 + 1000 + k) << k;
    for (int i : {0, 2}) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(a.hostarrays[i][k], k) << "pulled from the device: " << i;
    }

    ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
    EXPECT_EQ(read_mirror(a).lengths, (std::vector<int>{4, c.to, 4}));
    for (int k = 0; k < c.to; ++k) a.hostarrays[1][k] = -1;
    ASSERT_EQ(kylcuda::curarray_pull(&a), kylcu_success);
    for (int k = 0; k < c.to; ++k) EXPECT_EQ(a.hostarrays[1][k], 500 + 1000 + k) << "now from the device";
    hooks::reset();
    hooks::set_device_count(2);
  }
}

// A push that cannot read the descriptor or the index arrays (copies 1 to
// 3) places nothing; one that cannot write them back (the last three
// copies) leaves the device's view out of date. Either way the next pull
// keeps every host element, sub-array 1's 20 unpushed ones over the
// device's 6 stale ones included, and the next push places them all and
// frees no block twice.
TEST_F(Curarray, PullAfterAFailedDescriptorCopyKeepsAllHostData) {
  // Push copies the descriptor and the two index arrays in, the three
  // sub-arrays out, then the two index arrays and the descriptor out.
  for (int nth : {1, 2, 3, 7, 8, 9}) {
    SCOPED_TRACE("copy " + std::to_string(nth) + " fails");
    {
      curarray<int> a;
      a.resize(3);
      fill(a, [](int i) { return i == 1 ? 6 : 4; }, 0);
      ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
      fill(a, [](int i) { return i == 1 ? 20 : 4; }, 500);
      hooks::fail_nth_copy(nth);
      std::string out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_push(&a), kylcu_failure); });
      EXPECT_EQ(out, "curarray_push cuda error: :an illegal memory access was encountered\n");
      EXPECT_EQ(hooks::injected_failures(), 1);
      EXPECT_EQ(a.unpushed, 1);

      out = kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_failure); });
      EXPECT_EQ(out, "kylcu::curarray_pull error: the last push did not reach the device; the host keeps its data\n");
      ASSERT_EQ(host_lengths(a), (std::vector<int>{4, 20, 4}));
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < a.lengths[i]; ++k) ASSERT_EQ(a.hostarrays[i][k], 500 + 1000 * i + k) << i << ", " << k;
      }

      ASSERT_EQ(kylcuda::curarray_push(&a), kylcu_success);
      EXPECT_EQ(a.unpushed, 0);
      const mirror_view v = read_mirror(a);
      EXPECT_EQ(v.lengths, (std::vector<int>{4, 20, 4}));
      EXPECT_EQ(v.addrs, std::vector<int*>(a.devarrays, a.devarrays + 3));
      EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3 + 3) << "one block per sub-array beside the descriptor's three";
      EXPECT_EQ(hooks::live_bytes(), bytes0_ + sizeof(curarray<int>) + 3 * (sizeof(int) + sizeof(int*)) + 28 * sizeof(int))
          << "each block of its sub-array's length";
      KYLCU_LAUNCH(write_index_kf, 1, 4)(a.devptr);
      ASSERT_EQ(kylcuda::curarray_pull(&a), kylcu_success);
      for (int k = 0; k < 20; ++k) EXPECT_EQ(a.hostarrays[1][k], k);
      EXPECT_EQ(a.hostarrays[2][3], 3);
    }
    EXPECT_EQ(hooks::live_blocks(), blocks0_) << "everything released";
    hooks::reset();
    hooks::set_device_count(2);
  }
}

// When the descriptor cannot be read, delete keeps the whole mirror so that
// a later delete releases it; destruction and resize, which have no later,
// release every block the host knows of: the sub-array blocks and the
// descriptor. Only the two index arrays, named by the unread descriptor
// alone, are beyond reach; the test frees those itself.
TEST_F(Curarray, DescriptorReadFailureReleasesWhatTheHostKnows) {
  {
    curarray<int> a;
    a.resize(3);
    fill(a, [](int) { return 2; }, 0);
    ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
    hooks::fail_nth_copy(1);
    EXPECT_EQ(kylcuda::curarray_device_delete(&a), kylcu_failure);
    EXPECT_NE(a.devptr, nullptr);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 6) << "kept for a later delete";
    EXPECT_EQ(kylcuda::curarray_device_delete(&a), kylcu_success);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
  enum { destroy, resize };
  for (int how : {destroy, resize}) {
    void* index_arrays[2] = {};
    int injected = 0;
    {
      curarray<int> a;
      a.resize(3);
      fill(a, [](int) { return 2; }, 0);
      ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
      ASSERT_EQ(hooks::live_blocks(), blocks0_ + 6);
      curarray<int> rec;
      ASSERT_EQ(cudaMemcpy(&rec, a.devptr, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
      index_arrays[0] = rec.lengths;
      index_arrays[1] = rec.devarrays;
      rec.detach();
      injected = hooks::injected_failures();
      hooks::fail_nth_copy(1);
      if (how == resize) {
        EXPECT_EQ(a.resize(2), kylcu_success);
        EXPECT_EQ(a.devptr, nullptr);
        EXPECT_EQ(a.devicenum, -1);
        EXPECT_EQ(hooks::live_blocks(), blocks0_ + 2) << "resize";
      }
    }
    EXPECT_EQ(hooks::injected_failures(), injected + 1) << "the descriptor read of the release failed";
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 2) << (how == destroy ? "destroy" : "resize");
    for (void* p : index_arrays) EXPECT_EQ(cudaFree(p), cudaSuccess) << "an index array is still live";
    hooks::reset();
  }
}

// The diagnostic kernel's grid-stride loop over the sub-arrays: the last
// thread of the widest int-sized grid, with INT_MAX - 2 sub-arrays, owns
// one sub-array and must stop after it. A one-entry descriptor stands in.
TEST(CurarrayKernel, LastIndexNearIntMaxStopsInRange) {
  constexpr unsigned nblocks = 2097151, nthreads = 1024;
  const int64_t last = int64_t(nblocks) * nthreads - 1;
  int32_t lengths[3] = {-1, 3, -1};
  int block[3] = {-7, -7, -7};
  int* blocks[3] = {nullptr, block, nullptr};
  curarray<int> rec;
  rec.narrays = INT_MAX - 2;
  rec.lengths = kylcu_test::as_element(&lengths[1], last);
  rec.devarrays = kylcu_test::as_element(&blocks[1], last);
  {
    kylcu_test::one_kernel_thread thread(nblocks, nthreads, nblocks - 1, nthreads - 1);
    kylcuda::test_kylcurarray1_kf1(&rec);
  }
  rec.detach();
  EXPECT_EQ(std::vector<int>(block, block + 3), (std::vector<int>{0, 1, 2}));
}

}  // namespace
