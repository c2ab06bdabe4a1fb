#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/kylcu_backend.cuh"
#include "cpurt/check/sanitizer.hpp"
#include "support/kylcu_test_support.hpp"

namespace {

class CpuRuntimePool : public kylcu_test::DeviceTest {};

__global__ void mark_kf(int* out) { out[blockIdx.x] = 1; }

#if defined(__linux__)

// The times the process's threads went to sleep so far: a worker woken for
// a launch sleeps again after it.
long long voluntary_switches() {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string key;
    long long n = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" && status >> n) total += n;
    }
  }
  return total;
}

TEST_F(CpuRuntimePool, ASmallLaunchWakesOnlyTheWorkersItNeeds) {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw < 9) GTEST_SKIP() << "too few workers to tell";
#if defined(KYLCU_CPURT_TSAN)
  GTEST_SKIP() << "the racecheck build runs each block on a thread of its own";
#endif
  int out[2] = {0, 0};
  KYLCU_LAUNCH(mark_kf, 2, 1)(out);  // the pool is running from here on
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const int launches = 200;
  const long long before = voluntary_switches();
  for (int i = 0; i < launches; ++i) KYLCU_LAUNCH(mark_kf, 2, 1)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const long long slept = voluntary_switches() - before;
  EXPECT_EQ(out[0] + out[1], 2);
  // The stream's thread and one worker may sleep once each per launch;
  // waking the whole pool would cost about hw per launch.
  EXPECT_LT(slept, 4LL * launches) << "of " << hw << " workers";
}

#endif

}  // namespace
