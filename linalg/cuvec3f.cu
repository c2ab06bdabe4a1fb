#include "linalg/cuvec3f.cuh"

namespace kylcuda {

// An empty diagnostic entry point: it checks nothing and prints nothing.
void test_cudavectf_logic1() {}

}  // namespace kylcuda
