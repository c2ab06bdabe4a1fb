#include "core/kylcu_cputhreading.cuh"

#include <atomic>
#include <thread>

#include "core/kylculib3.cuh"

namespace kylcuda::util {

namespace {

std::atomic<int> hardware_threads_set{-1};

}  // namespace

int kylcpu_cputhreading_threadplan(int N, int H) {
  if (N <= 1024) return 1;
  int n = N >> 10;
  if (n > H - 2) n = H - 2;
  if (n < 1) n = 1;
  if (n > kylcu_defcputhreads) n = kylcu_defcputhreads;
  return n;
}

int kylcpu_cputhreading_threadplan(int N) {
  const int set = hardware_threads_set.load(std::memory_order_relaxed);
  return kylcpu_cputhreading_threadplan(N, set >= 0 ? set : static_cast<int>(std::thread::hardware_concurrency()));
}

void kylcpu_cputhreading_set_hardware_threads(int H) { hardware_threads_set.store(H < 0 ? -1 : H); }

}  // namespace kylcuda::util
