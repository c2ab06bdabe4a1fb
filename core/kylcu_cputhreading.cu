#include "core/kylcu_cputhreading.cuh"

#include <thread>

#include "core/kylculib3.cuh"

namespace kylcuda::util {

int kylcpu_cputhreading_threadplan(int N, int H) {
  if (N <= 1024) return 1;
  int n = N >> 10;
  if (n > H - 2) n = H - 2;
  if (n < 1) n = 1;
  if (n > kylcu_defcputhreads) n = kylcu_defcputhreads;
  return n;
}

int kylcpu_cputhreading_threadplan(int N) {
  return kylcpu_cputhreading_threadplan(N, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace kylcuda::util
