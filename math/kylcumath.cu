// The scalar-math diagnostic and the only instantiations of min and max.
#include "math/kylcumath.cuh"

#include <cstdio>

namespace kylcuda {

template __host__ __device__ double min<double>(const double &a, const double &b);
template __host__ __device__ float min<float>(const float &a, const float &b);
template __host__ __device__ double max<double>(const double &a, const double &b);
template __host__ __device__ float max<float>(const float &a, const float &b);

void test_kylcumath1() { printf("pi = %1.16f\n", pi); }

}  // namespace kylcuda
