// Four-component double vectors and 4x4 double matrices. The free functions
// take non-const references, and the inverse treats |det| <= 1e-7 as singular.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec4 = detail::basic_cuvec4<double>;
using cumat4 = detail::basic_cumat<double, 4>;

inline __host__ __device__ double cuvec4_dot(cuvec4 &a, cuvec4 &b) { return detail::vdot(a, b); }
// Single-precision accuracy: the square root is taken in float.
inline __host__ __device__ double cuvec4_norm(cuvec4 &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec4 cuvec4_normalize(cuvec4 &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec4 cuvec4_proj(cuvec4 &a, cuvec4 &b) { return detail::vproj(a, b); }

}  // namespace kylcuda
