// The program's run at a given hardware-thread count, for comparing two
// builds that count differently:
//   kylcu_program_at_count        prints the count this platform reports
//   kylcu_program_at_count H      runs the program as if there were H
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/kylcurandom_tests1.cuh"
#include "core/kylcu_cputhreading.cuh"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("%u\n", std::thread::hardware_concurrency());
    return 0;
  }
  char* end = nullptr;
  const long h = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || h < 0 || h > 1 << 20) {
    printf("kylcu_program_at_count: not a count: %s\n", argv[1]);
    return 2;
  }
  kylcuda::util::kylcpu_cputhreading_set_hardware_threads(int(h));
  printf("KYLCULIB3: Cuda Library Tests.\n");
  kylcuda::random::kylcurand_tests2();
  return 0;
}
