#include "random/kylcurandom1.cuh"

namespace kylcuda::random {

// Constant-initialised, so it holds xs64ss_state(0) before any dynamic
// initialiser of another unit can draw from it.
xs64ss_state global_randstate = xs64ss_state(0u);

void rand_seed(uint32_t seed) { global_randstate = xs64ss_state(seed); }

}  // namespace kylcuda::random
