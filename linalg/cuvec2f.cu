#include "linalg/cuvec2f.cuh"

namespace kylcuda {

// An empty diagnostic entry point: it checks nothing and prints nothing.
void test_cuvec2f_1() {}

}  // namespace kylcuda
