// The known-answer tables of the generators, draws, hashes and LCGs run on a
// GPU: exits 0 when every case passes, 1 when one fails, 2 when the device
// cannot run them.
#include "random/random_cases.cuh"
#include "support/kylcu_cases.cuh"

int main() {
  kylcu_cases::device_run run("random cases");
  random_cases::for_each_table(run);
  return run.status();
}
