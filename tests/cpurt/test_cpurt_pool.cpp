#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/check/sanitizer.hpp"
#include "support/kylcu_test_support.hpp"

namespace {

class CpuRuntimePool : public kylcu_test::DeviceTest {};

__global__ void mark_kf(int* out) { out[blockIdx.x] = 1; }

// Every thread of the block counts itself in its block's slot.
__global__ void count_threads_kf(unsigned* runs) {
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  atomicAdd(&runs[b], 1u);
}

// Workers take blocks in chunks of a share of what is left: every block
// must run once, whole, for grids around the sizes where the chunks change
// (multiples of four times the takers, up to where the chunks stop
// growing) and in both block orders.
TEST_F(CpuRuntimePool, ChunkedHandOutRunsEveryBlockOnce) {
  int all = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&all, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  for (const int workers : {1, 2, 3, all}) {
    kylcu_cpurt::hooks::set_worker_limit(workers);
    const unsigned w = unsigned(workers);
    std::vector<dim3> grids;
    for (unsigned k : {1u, 2u, 4u, 8u, 64u})
      for (unsigned size : {4 * k * w - 1, 4 * k * w, 4 * k * w + 1}) grids.push_back(dim3(size));
    grids.push_back(dim3(1));
    grids.push_back(dim3(4099));
    grids.push_back(dim3(7, 5, 3));
    grids.push_back(dim3(3, 2 * w + 1, 2));
    for (const bool reverse : {false, true}) {
      kylcu_cpurt::hooks::set_reverse_thread_order(reverse);
      for (const dim3 g : grids) {
        const unsigned nblocks = g.x * g.y * g.z;
        kylcu_test::device_vector<unsigned> runs(nblocks, 0u);
        KYLCU_LAUNCH(count_threads_kf, g, 32)(runs.p);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<unsigned> got = runs.pull();
        unsigned wrong = 0;
        for (unsigned b = 0; b < nblocks; ++b) wrong += got[b] != 32u;
        EXPECT_EQ(wrong, 0u) << "blocks not run exactly once, grid " << g.x << " x " << g.y << " x " << g.z << ", "
                             << workers << " workers" << (reverse ? ", reverse" : "");
      }
    }
  }
}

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
