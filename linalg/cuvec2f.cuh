// Two-component float vectors and 2x2 float matrices for plane geometry:
// dot and scalar cross products, norm, projection and rotation by an angle.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec2f = detail::basic_cuvec2<float>;
using cumat2f = detail::basic_cumat<float, 2>;

inline __host__ __device__ float cuvec2f_dot(const cuvec2f &a, const cuvec2f &b) { return detail::vdot(a, b); }
// The z component of (a, 0) x (b, 0): positive when b lies counter-clockwise of a.
inline __host__ __device__ float cuvec2f_cross(const cuvec2f &a, const cuvec2f &b) { return detail::cross2(a, b); }
inline __host__ __device__ float cuvec2f_norm(const cuvec2f &a) { return detail::vnorm(a); }
inline __host__ __device__ cuvec2f cuvec2f_normalize(const cuvec2f &a) { return detail::vnormalize(a); }
inline __host__ __device__ cuvec2f cuvec2f_proj(const cuvec2f &a, const cuvec2f &b) { return detail::vproj(a, b); }
inline __host__ __device__ cumat2f cumat2f_rot_from_angle(const float &angle) { return detail::rot2(angle); }

void test_cuvec2f_1();

}  // namespace kylcuda
