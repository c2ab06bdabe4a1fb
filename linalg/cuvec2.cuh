// Two-component double vectors and 2x2 double matrices for plane geometry:
// dot and scalar cross products, norm, projection and rotation by an angle.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec2 = detail::basic_cuvec2<double>;
using cumat2 = detail::basic_cumat<double, 2>;

inline __host__ __device__ double cuvec2_dot(const cuvec2 &a, const cuvec2 &b) { return detail::vdot(a, b); }
// The z component of (a, 0) x (b, 0): positive when b lies counter-clockwise of a.
inline __host__ __device__ double cuvec2_cross(const cuvec2 &a, const cuvec2 &b) { return detail::cross2(a, b); }
// Single-precision accuracy: the square root is taken in float.
inline __host__ __device__ double cuvec2_norm(const cuvec2 &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec2 cuvec2_normalize(const cuvec2 &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec2 cuvec2_proj(const cuvec2 &a, const cuvec2 &b) { return detail::vproj(a, b); }
// Sine and cosine are taken in float.
inline __host__ __device__ cumat2 cumat2_rot_from_angle(const double &angle) { return detail::rot2(angle); }

void test_cuvec2_1();

}  // namespace kylcuda
