// The known answers of the device atomics run in a kernel: exits 0 when every
// case passes, 1 when one fails, 2 when the device cannot run them.
#include <cstdio>

#include "cpurt/atomic_cases.cuh"

namespace {

struct device_run {
  int tables = 0, cases = 0, failures = 0;
  bool device_failed = false;

  atomic_cases::scope sc = atomic_cases::scope::device;

  template <class T, size_t N>
  void operator()(const char *table, const atomic_cases::atomic_case<T> (&cases_)[N]) {
    if (device_failed) return;
    const char *scope = atomic_cases::scope_name(sc);
    const cudaError_t err = atomic_cases::run_table(
        cases_,
        [&](size_t i, bool offered, T, T) {
          printf("atomic cases: %s%s, case %d failed: %s%s\n", table, scope, static_cast<int>(i), cases_[i].what,
                 offered ? "" : " (not offered)");
          ++failures;
        },
        sc);
    if (err != cudaSuccess) {
      printf("atomic cases: %s%s: %s\n", table, scope, cudaGetErrorString(err));
      device_failed = true;
      return;
    }
    ++tables;
    cases += static_cast<int>(N);
  }
};

}  // namespace

int main() {
  device_run run;
  for (atomic_cases::scope s : {atomic_cases::scope::device, atomic_cases::scope::block, atomic_cases::scope::system}) {
    run.sc = s;
    atomic_cases::for_each_table(run);
  }
  printf("atomic cases: %d tables, %d cases, %d failed%s\n", run.tables, run.cases, run.failures,
         run.device_failed ? ", device unusable" : "");
  if (run.device_failed) return 2;
  return run.failures == 0 ? 0 : 1;
}
