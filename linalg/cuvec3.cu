#include "linalg/cuvec3.cuh"

namespace kylcuda {

// An empty diagnostic entry point: it checks nothing and prints nothing.
void test_cudavect_logic1() {}

}  // namespace kylcuda
