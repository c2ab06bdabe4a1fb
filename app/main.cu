#include <cstdio>

#include "app/kylcurandom_tests1.cuh"

int main() {
  printf("KYLCULIB3: Cuda Library Tests.\n");
  kylcuda::random::kylcurand_tests2();
  return 0;
}
