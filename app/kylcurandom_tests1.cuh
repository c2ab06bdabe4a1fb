// The random-array benchmarks of the diagnostic program: four 4096 x 4096
// fills from the default state, timed and written as ndarray files under
// ../test_scripts/.
#pragma once

namespace kylcuda::random {

// Runs the four benchmarks below in order.
void kylcurand_tests2();

void kylcurand_tests2_1();  // hbuff_randf   -> ../test_scripts/randf_array.bin
void kylcurand_tests2_2();  // dbuff_randf   -> ../test_scripts/randf_array2.bin
void kylcurand_tests2_3();  // hbuff_randint -> ../test_scripts/randint_array.bin
void kylcurand_tests2_4();  // dbuff_randint -> ../test_scripts/randint_array2.bin

}  // namespace kylcuda::random
