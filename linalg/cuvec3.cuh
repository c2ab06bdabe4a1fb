// Three-component double vectors and 3x3 double matrices: dot and cross
// products, norm, projection, Hodge duals and axis-angle rotations.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec3 = detail::basic_cuvec3<double>;
using cumat3 = detail::basic_cumat<double, 3>;

inline __host__ __device__ double cuvec3_dot(const cuvec3 &a, const cuvec3 &b) { return detail::vdot(a, b); }
inline __host__ __device__ cuvec3 cuvec3_cross(const cuvec3 &a, const cuvec3 &b) { return detail::cross3(a, b); }
// Single-precision accuracy: the square root is taken in float.
inline __host__ __device__ double cuvec3_norm(const cuvec3 &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec3 cuvec3_normalize(const cuvec3 &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec3 cuvec3_proj(const cuvec3 &a, const cuvec3 &b) { return detail::vproj(a, b); }

// hodge_dual(v) * w == cuvec3_cross(w, v); hodge_dual(a) keeps the
// antisymmetric part of a and undoes the first form.
inline __host__ __device__ cumat3 hodge_dual(const cuvec3 &v) { return detail::hodge3(v); }
inline __host__ __device__ cuvec3 hodge_dual(const cumat3 &a) { return detail::hodge3(a); }

inline __host__ __device__ cumat3 cumat3_eye() { return detail::eye3<double>(); }
inline __host__ __device__ cumat3 cumat3_zeros() { return cumat3(); }

// R * v turns v by -angle about the axis (v * R by +angle); sine and cosine
// are taken in float.
inline __host__ __device__ cumat3 rotmat_from_axisangle(const cuvec3 &axis, const double &angle) {
  return detail::rot3(axis, angle);
}

void test_cudavect_logic1();

}  // namespace kylcuda
