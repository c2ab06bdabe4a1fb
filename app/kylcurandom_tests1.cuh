// The random-array benchmarks of the diagnostic program: four 4096 x 4096
// fills from the default state, timed and written as ndarray files under
// ../test_scripts/. Also the generator diagnostics, which main does not call.
#pragma once

namespace kylcuda::random {

// Runs the four benchmarks below in order.
void kylcurand_tests2();

void kylcurand_tests2_1();  // hbuff_randf   -> ../test_scripts/randf_array.bin
void kylcurand_tests2_2();  // dbuff_randf   -> ../test_scripts/randf_array2.bin
void kylcurand_tests2_3();  // hbuff_randint -> ../test_scripts/randint_array.bin
void kylcurand_tests2_4();  // dbuff_randint -> ../test_scripts/randint_array2.bin

// Raw and uniform draws from seeds 1 and 0, then both statistics runs. Reseeds
// the default state and leaves it where the last draw put it.
void kylcurand_tests1();
// 100000 normal draws from seed 2: min, max, mean, population standard
// deviation and the extremes of the differences of consecutive draws, in
// float (randnf) and in double (randn).
void kylcurand_tests1_randstat1();
void kylcurand_tests1_randstat2();

}  // namespace kylcuda::random

namespace kylcuda::random::lcg {

// Entry points kept for the diagnostic set; they do nothing.
void test_dprg32();
void test_dprg64();

}  // namespace kylcuda::random::lcg

namespace kylcuda {

// Times the uniform and normal dpr32 device fills of a 5000 x 5000 array
// from seed 15 and writes both arrays, one record after the other, to
// ./test_scripts/test_dbuff_rand_dpr32.bin. Without that file nothing is
// allocated: the banner and an error line only.
void test_dbuff_rand_dpr32();

}  // namespace kylcuda
