#include "core/kylcu_util.cuh"

#include <ctime>

namespace kylcuda::util {

double time_msec() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC * 1000.0; }

}  // namespace kylcuda::util
