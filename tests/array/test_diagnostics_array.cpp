// The array diagnostics: their printouts on a working device and under
// injected failures, the device sum's order and precision, and the curarray
// kernel's writes through the mirror.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "array/kylcuarray.cuh"
#include "array/kylcurarray.cuh"
#include "support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;
using kylcuda::cuarray;
using kylcuda::curarray;
using kylcuda::kylcu_success;

namespace {

using ArrayDiagnostics = kylcu_test::DeviceTest;

TEST_F(ArrayDiagnostics, TestCuarrayPrintsLengthStatusAndSum) {
  // 4950 is 0 + 1 + ... + 99, and res=1 is the success status despite the word error in front of
  // it.
  EXPECT_EQ(kylcu_test::capture_stdout(kylcuda::test_cuarray), "q1.length=100\nerror: res=1\nsum of array: 4950\n");
  const hooks::launch_record last = hooks::last_launch();
  EXPECT_TRUE(last.ran);
  // One block of one thread: the sum is made by a single thread, so its order is fixed.
  EXPECT_EQ(last.grid.x, 1u);
  EXPECT_EQ(last.block.x, 1u);
}

// Each failure is printed, nothing unwritten is read back (the sum stays 0)
// and nothing is left on the device.
TEST_F(ArrayDiagnostics, TestCuarrayReportsEveryFailureAndStillFinishes) {
  const std::string oom = cudaGetErrorString(cudaErrorMemoryAllocation);
  struct tcase {
    const char* what;
    void (*arm)();
    std::string status, error;
  };
  // The status tells how far the array's mirror got: -1, -2 and -3 for its descriptor, element
  // block and element copy. It is 1 where the mirror succeeded and the result float or the launch
  // failed instead. The allocation and copy numbers follow the routine's order of calls, so a new
  // allocation or copy in it shifts them.
  const tcase cases[] = {
      {"no device", [] { hooks::set_device_count(0); }, "-1", cudaGetErrorString(cudaErrorNoDevice)},
      {"result float", [] { hooks::fail_nth_alloc(1); }, "1", oom},
      {"descriptor", [] { hooks::fail_nth_alloc(2); }, "-1", oom},
      {"element block", [] { hooks::fail_nth_alloc(3); }, "-2", oom},
      {"element copy", [] { hooks::fail_nth_copy(2); }, "-3", cudaGetErrorString(cudaErrorIllegalAddress)},
      {"launch", [] { hooks::fail_nth_launch(1); }, "1", cudaGetErrorString(cudaErrorLaunchFailure)},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    hooks::reset();
    c.arm();
    EXPECT_EQ(kylcu_test::capture_stdout(kylcuda::test_cuarray),
              "q1.length=100\nerror: res=" + c.status + "\ntest_cuarray_sum Error: " + c.error + "\nsum of array: 0\n");
    // The injected failure is cleared before the blocks are counted, and the next case starts
    // without it.
    hooks::reset();
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
}

std::vector<float> ramp(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  // Most multiples of 0.1f are rounded, so adding them in another order or in a wider type is
  // likely to change the last bits of the sum.
  for (int i = 0; i < n; ++i) v[size_t(i)] = 0.1f * float(i) - 3.0f;
  return v;
}

// The sum goes in index order and in float: {1, 1e8, -1e8} gives 0, where
// double or reverse order would give 1.
TEST_F(ArrayDiagnostics, DeviceSumAddsInIndexOrderInFloat) {
  // Near 1e8 neighbouring floats are 8 apart, so 1 + 1e8 rounds to 1e8 and the 1 is lost before
  // -1e8 is added. The empty case checks that a resize to 0 succeeds and sums to 0.
  const std::vector<std::vector<float>> cases = {{}, {2.5f}, {1.0f, 1e8f, -1e8f}, ramp(1000)};
  for (const std::vector<float>& v : cases) {
    SCOPED_TRACE(v.size());
    cuarray<float> q;
    ASSERT_EQ(q.resize(int(v.size())), kylcu_success);
    float want = 0.0f;
    for (size_t i = 0; i < v.size(); ++i) {
      q.data[i] = v[i];
      // The host sum takes the same float steps in the same order as the device is expected to, so
      // the two can be compared bit for bit without a tolerance.
      want = want + v[i];
    }
    float got = -1.0f;
    EXPECT_EQ(kylcu_test::capture_stdout([&] { got = kylcuda::test_cuarray_sum(&q); }), "error: res=1\n");
    EXPECT_EQ(kylcu_test::bits(got), kylcu_test::bits(want)) << got << " vs " << want;
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
}

TEST_F(ArrayDiagnostics, DeviceSumOfAnArrayWithoutStorageIsZero) {
  cuarray<float> q;
  // Starts at -1 so that the 0 checked below can only come from the call.
  float got = -1.0f;
  EXPECT_EQ(kylcu_test::capture_stdout([&] { got = kylcuda::test_cuarray_sum(&q); }), "error: res=1\n");
  EXPECT_EQ(got, 0.0f);
  // The kernel is launched even though there is nothing to add.
  EXPECT_TRUE(hooks::last_launch().ran);
}

// Builds the expected printout of one size block, one line per sub-array: {5, 0} gives "array[0],
// size 5" and "array[1], size 0".
std::string sizes(const std::vector<int>& s) {
  std::string out;
  for (size_t j = 0; j < s.size(); ++j)
    out += "array[" + std::to_string(j) + "], size " + std::to_string(s[j]) + "\n";
  return out;
}

TEST_F(ArrayDiagnostics, TestKylcurarray1PrintsBothSizeBlocksAndNoErrorLine) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    // The printout must not depend on the order in which the threads run.
    hooks::set_reverse_thread_order(reverse);
    EXPECT_EQ(kylcu_test::capture_stdout(kylcuda::test_kylcurarray1),
              "test_kylcurarray1:\n" + sizes({5, 5, 5, 5, 5}) + sizes({0, 1, 2, 3, 4}));
    const hooks::launch_record last = hooks::last_launch();
    EXPECT_TRUE(last.ran);
    // 128 threads for five sub-arrays, so most of them find no sub-array of their own.
    EXPECT_EQ(last.grid.x, 128u);
    EXPECT_EQ(last.block.x, 1u);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
}

TEST_F(ArrayDiagnostics, TestKylcurarray1WithoutADeviceReportsAndKeepsTheHostSizes) {
  hooks::set_device_count(0);
  // Taken before the run, since only the change in the count matters.
  const long long launches = hooks::launch_count();
  const std::string nodev = cudaGetErrorString(cudaErrorNoDevice);
  // The device stays away for the whole run, so a second error line follows the sizes. A single
  // failed allocation, as in the next test, gives only the first line.
  EXPECT_EQ(kylcu_test::capture_stdout(kylcuda::test_kylcurarray1),
            "test_kylcurarray1:\ndebug error trap 1: " + nodev + "\n" + sizes({5, 5, 5, 5, 5}) + sizes({0, 1, 2, 3, 4}) +
                "debug: error trap 3 :" + nodev + "\n");
  EXPECT_EQ(hooks::launch_count(), launches) << "a kernel was launched without a mirror";
}

// Wherever a device allocation fails, the routine reports it, runs to the
// end with all ten size lines and releases every block.
TEST_F(ArrayDiagnostics, TestKylcurarray1UnderFailedAllocationsLeaksNothing) {
  const std::string oom = cudaGetErrorString(cudaErrorMemoryAllocation);
  // The mirror's first block: no mirror at all, the host sizes stand.
  hooks::fail_nth_alloc(1);
  EXPECT_EQ(kylcu_test::capture_stdout(kylcuda::test_kylcurarray1),
            "test_kylcurarray1:\ndebug error trap 1: " + oom + "\n" + sizes({5, 5, 5, 5, 5}) + sizes({0, 1, 2, 3, 4}));
  // Fails each allocation in turn. When k is beyond the last allocation the routine makes, nothing
  // is injected and the run is an ordinary one, which is why the error text is required only if a
  // failure was counted.
  for (int k = 2; k <= 220; ++k) {
    SCOPED_TRACE(k);
    hooks::reset();
    hooks::fail_nth_alloc(k);
    const std::string out = kylcu_test::capture_stdout(kylcuda::test_kylcurarray1);
    EXPECT_EQ(out.rfind("test_kylcurarray1:\n", 0), 0u) << out;
    size_t lines = 0;
    // Stepping p past each match keeps find from returning the same one again. Two blocks of five
    // sizes make the ten lines.
    for (size_t p = 0; (p = out.find("array[", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 10u) << out;
    if (hooks::injected_failures() == 1) {
      EXPECT_NE(out.find(oom + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
  }
}

// The kernel on its own: every sub-array, also with fewer threads than
// sub-arrays (grid-stride) and in reverse thread order, gets 0, 1, 2, ...
TEST_F(ArrayDiagnostics, Kernel1WritesTheIndexIntoEveryElementOfEverySubArray) {
  // Empty sub-arrays stand at the front and in the middle, where a kernel that mishandles a zero
  // length would disturb its neighbours.
  const std::vector<int> lengths = {0, 3, 1, 5, 0, 2, 4};
  struct launch {
    int nblocks, nthreads;
    bool reverse;
  };
  // The launches have 128, 4, 1 and 3 threads for seven sub-arrays, so only the first has a thread
  // for each; in the others a thread must take several.
  for (const launch& l : {launch{128, 1, false}, launch{2, 2, false}, launch{1, 1, false}, launch{1, 3, true}}) {
    SCOPED_TRACE(std::to_string(l.nblocks) + " x " + std::to_string(l.nthreads));
    curarray<int> a;
    ASSERT_EQ(a.resize(int(lengths.size())), kylcu_success);
    for (size_t i = 0; i < lengths.size(); ++i) {
      ASSERT_EQ(a.resize_array(int(i), lengths[i]), kylcu_success);
      // -7 is never an index, so an element the kernel skipped still shows after the pull.
      for (int j = 0; j < lengths[i]; ++j) a.hostarrays[i][j] = -7;
    }
    // The mirror is made once the host side has its final lengths and values, and the kernel then
    // works through devptr.
    ASSERT_EQ(kylcuda::curarray_device_new(&a), kylcu_success);
    hooks::set_reverse_thread_order(l.reverse);
    KYLCU_LAUNCH(kylcuda::test_kylcurarray1_kf1, l.nblocks, l.nthreads)(a.devptr);
    hooks::set_reverse_thread_order(false);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // The host arrays show the kernel's writes only after the pull, which must also print nothing.
    EXPECT_EQ(kylcu_test::capture_stdout([&] { EXPECT_EQ(kylcuda::curarray_pull(&a), kylcu_success); }), "");
    for (size_t i = 0; i < lengths.size(); ++i) {
      // The lengths are checked first because the loop below indexes the host arrays by them.
      ASSERT_EQ(a.lengths[i], lengths[i]);
      for (int j = 0; j < lengths[i]; ++j) EXPECT_EQ(a.hostarrays[i][j], j) << "sub-array " << i;
    }
  }
}

}  // namespace
