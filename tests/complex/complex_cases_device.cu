// The known-answer tables of both complex types run on a GPU: exits 0 when
// every case passes, 1 when one fails, 2 when the device cannot run them.
#include "complex/complex_cases.cuh"
#include "support/kylcu_cases.cuh"

int main() {
  kylcu_cases::device_run run("complex cases");
  complex_cases::for_each_table(run);
  return run.status();
}
