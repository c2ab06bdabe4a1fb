// Four-component float vectors and 4x4 float matrices. The free functions
// take non-const references, and the inverse treats |det| <= 1e-7 as singular.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec4f = detail::basic_cuvec4<float>;
using cumat4f = detail::basic_cumat<float, 4>;

inline __host__ __device__ float cuvec4f_dot(cuvec4f &a, cuvec4f &b) { return detail::vdot(a, b); }
inline __host__ __device__ float cuvec4f_norm(cuvec4f &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec4f cuvec4f_normalize(cuvec4f &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec4f cuvec4f_proj(cuvec4f &a, cuvec4f &b) { return detail::vproj(a, b); }

}  // namespace kylcuda
