#include "linalg/cuvec2.cuh"

namespace kylcuda {

// An empty diagnostic entry point: it checks nothing and prints nothing.
void test_cuvec2_1() {}

}  // namespace kylcuda
