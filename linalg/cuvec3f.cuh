// Three-component float vectors and 3x3 float matrices: dot and cross
// products, norm, projection, Hodge duals and axis-angle rotations.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec3f = detail::basic_cuvec3<float>;
using cumat3f = detail::basic_cumat<float, 3>;

inline __host__ __device__ float cuvec3f_dot(const cuvec3f &a, const cuvec3f &b) { return detail::vdot(a, b); }
inline __host__ __device__ cuvec3f cuvec3f_cross(const cuvec3f &a, const cuvec3f &b) { return detail::cross3(a, b); }
inline __host__ __device__ float cuvec3f_norm(const cuvec3f &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec3f cuvec3f_normalize(const cuvec3f &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec3f cuvec3f_proj(const cuvec3f &a, const cuvec3f &b) { return detail::vproj(a, b); }

// hodge_dual(v) * w == cuvec3f_cross(w, v); hodge_dual(a) keeps the
// antisymmetric part of a and undoes the first form.
inline __host__ __device__ cumat3f hodge_dual(const cuvec3f &v) { return detail::hodge3(v); }
inline __host__ __device__ cuvec3f hodge_dual(const cumat3f &a) { return detail::hodge3(a); }

inline __host__ __device__ cumat3f cumat3f_eye() { return detail::eye3<float>(); }
inline __host__ __device__ cumat3f cumat3f_zeros() { return cumat3f(); }

// R * v turns v by -angle about the axis (v * R by +angle).
inline __host__ __device__ cumat3f rotmat_from_axisangle(const cuvec3f &axis, const float &angle) {
  return detail::rot3(axis, angle);
}

void test_cudavectf_logic1();

}  // namespace kylcuda
