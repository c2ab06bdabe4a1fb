// Single-precision complex numbers for host code and kernels, the float twin
// of cucomp128 with the same conventions, computed in float throughout.
#pragma once

#include <float.h>
#include <math.h>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"
#include "math/kylcumath.cuh"

namespace kylcuda::cmp {

// As in cucomp128, the C math functions are always called as ::name; here
// also so that no float is silently widened to the double functions.
class cucomp64 {
 public:
  float re;
  float im;

  __host__ __device__ cucomp64() : re(0.0f), im(0.0f) {}
  cucomp64(const cucomp64 &other) = default;
  __host__ __device__ cucomp64(const float &r) : re(r), im(0.0f) {}
  __host__ __device__ cucomp64(const float &r, const float &i) : re(r), im(i) {}
  ~cucomp64() = default;

  cucomp64 &operator=(const cucomp64 &other) = default;
  __host__ __device__ cucomp64 &operator=(const float &r) {
    re = r;
    im = 0.0f;
    return *this;
  }

  // Index 0 is re, every other index im, so indexing never leaves the object.
  // Any index, a literal included, on a non-const number gives a writable
  // part: z[0] = 9.0 sets re.
  __host__ __device__ float &operator[](const int &i) { return i == 0 ? re : im; }
  __host__ __device__ const float &operator[](const int &i) const { return i == 0 ? re : im; }

  __host__ __device__ cucomp64 operator+(const cucomp64 &y) const { return cucomp64(re + y.re, im + y.im); }
  __host__ __device__ cucomp64 operator-(const cucomp64 &y) const { return cucomp64(re - y.re, im - y.im); }
  __host__ __device__ cucomp64 operator*(const cucomp64 &y) const {
    return cucomp64(re * y.re - im * y.im, im * y.re + re * y.im);
  }
  __host__ __device__ cucomp64 operator/(const cucomp64 &y) const {
    const float d = y.re * y.re + y.im * y.im;
    return cucomp64((re * y.re + im * y.im) / d, (im * y.re - re * y.im) / d);
  }

  __host__ __device__ bool operator==(const cucomp64 &y) const { return re == y.re && im == y.im; }
  __host__ __device__ bool operator!=(const cucomp64 &y) const { return !(*this == y); }
  __host__ __device__ bool operator>(const cucomp64 &y) const { return re > y.re || (re == y.re && im > y.im); }
  __host__ __device__ bool operator<(const cucomp64 &y) const { return re < y.re || (re == y.re && im < y.im); }
  __host__ __device__ bool operator>=(const cucomp64 &y) const { return *this == y || *this > y; }
  __host__ __device__ bool operator<=(const cucomp64 &y) const { return *this == y || *this < y; }

  __host__ __device__ bool isnan() const { return re != re || im != im; }
  __host__ __device__ bool isinf() const { return kylcuda::fabs(re) > FLT_MAX || kylcuda::fabs(im) > FLT_MAX; }
  __host__ __device__ bool isreal() const { return im == 0.0f; }
  __host__ __device__ bool isimag() const { return re == 0.0f; }
  __host__ __device__ bool iszero() const { return re == 0.0f && im == 0.0f; }

  // In [0, 2*pi]: a tiny negative angle wrapped in double can round up to the
  // float nearest 2*pi once narrowed.
  __host__ __device__ float arg() const { return static_cast<float>(kylcuda::argf(im, re)); }
  // Unscaled: overflows once a part exceeds about 1.84e19.
  __host__ __device__ float mag() const { return ::sqrtf(re * re + im * im); }
  __host__ __device__ float abs() const { return mag(); }
  __host__ __device__ cucomp64 conj() const { return cucomp64(re, -im); }

  __host__ __device__ cucomp64 &operator+=(const cucomp64 &y) {
    re += y.re;
    im += y.im;
    return *this;
  }
  __host__ __device__ cucomp64 &operator-=(const cucomp64 &y) {
    re -= y.re;
    im -= y.im;
    return *this;
  }
  // From a copy, so that z *= z and z /= z read the old value.
  __host__ __device__ cucomp64 &operator*=(const cucomp64 &y) {
    const cucomp64 x = *this;
    *this = x * y;
    return *this;
  }
  __host__ __device__ cucomp64 &operator/=(const cucomp64 &y) {
    const cucomp64 x = *this;
    *this = x / y;
    return *this;
  }
  __host__ __device__ cucomp64 &operator+=(const float &r) {
    re += r;
    return *this;
  }
  __host__ __device__ cucomp64 &operator-=(const float &r) {
    re -= r;
    return *this;
  }
  // The scalar is copied first: r may be one of our own parts.
  __host__ __device__ cucomp64 &operator*=(const float &r) {
    const float s = r;
    re *= s;
    im *= s;
    return *this;
  }
  __host__ __device__ cucomp64 &operator/=(const float &r) {
    const float s = r;
    re /= s;
    im /= s;
    return *this;
  }
};

inline __host__ __device__ cucomp64 operator+(const cucomp64 &z, const float &r) {
  return cucomp64(z.re + r, z.im);
}
inline __host__ __device__ cucomp64 operator-(const cucomp64 &z, const float &r) {
  return cucomp64(z.re - r, z.im);
}
inline __host__ __device__ cucomp64 operator*(const cucomp64 &z, const float &r) {
  return cucomp64(z.re * r, z.im * r);
}
inline __host__ __device__ cucomp64 operator/(const cucomp64 &z, const float &r) {
  return cucomp64(z.re / r, z.im / r);
}

inline __host__ __device__ cucomp64 operator+(const float &r, const cucomp64 &z) {
  return cucomp64(r + z.re, z.im);
}
inline __host__ __device__ cucomp64 operator-(const float &r, const cucomp64 &z) {
  return cucomp64(r - z.re, -z.im);
}
inline __host__ __device__ cucomp64 operator*(const float &r, const cucomp64 &z) {
  return cucomp64(r * z.re, r * z.im);
}
inline __host__ __device__ cucomp64 operator/(const float &r, const cucomp64 &z) {
  const float d = z.re * z.re + z.im * z.im;
  return cucomp64(z.re * r / d, (-r) * z.im / d);
}

inline __host__ __device__ cucomp64 operator-(const cucomp64 &z) { return cucomp64(-z.re, -z.im); }

inline __host__ __device__ float arg(const cucomp64 &z) { return z.arg(); }
inline __host__ __device__ float abs(const cucomp64 &z) { return z.mag(); }
inline __host__ __device__ float real(const cucomp64 &z) { return z.re; }
inline __host__ __device__ float imag(const cucomp64 &z) { return z.im; }
inline __host__ __device__ cucomp64 conj(const cucomp64 &z) { return z.conj(); }

namespace detail {
// Sine and cosine of one angle, together where the device offers it.
inline __host__ __device__ void sincos_f(const float &x, float *s, float *c) {
#if KYLCU_DEVICE_PASS
  ::sincosf(x, s, c);
#else
  *s = ::sinf(x);
  *c = ::cosf(x);
#endif
}
}  // namespace detail

inline __host__ __device__ cucomp64 exp(const cucomp64 &z) {
  const float m = ::expf(z.re);
  float s, c;
  detail::sincos_f(z.im, &s, &c);
  return cucomp64(m * c, m * s);
}

inline __host__ __device__ cucomp64 sin(const cucomp64 &z) {
  const cucomp64 i(0.0f, 1.0f);
  return (exp(i * z) - exp((-i) * z)) / cucomp64(0.0f, 2.0f);
}

inline __host__ __device__ cucomp64 cos(const cucomp64 &z) {
  const cucomp64 i(0.0f, 1.0f);
  return (exp(i * z) + exp((-i) * z)) / cucomp64(2.0f, 0.0f);
}

inline __host__ __device__ cucomp64 tan(const cucomp64 &z) { return sin(z) / cos(z); }

inline __host__ __device__ cucomp64 sinh(const cucomp64 &z) {
  return (exp(z) - exp(-z)) / cucomp64(2.0f, 0.0f);
}

inline __host__ __device__ cucomp64 cosh(const cucomp64 &z) {
  return (exp(z) + exp(-z)) / cucomp64(2.0f, 0.0f);
}

inline __host__ __device__ cucomp64 tanh(const cucomp64 &z) { return sinh(z) / cosh(z); }

// The imaginary part is the double-precision angle narrowed, so it may differ
// from z.arg() in the last bit; log of zero is (-inf, 0).
inline __host__ __device__ cucomp64 log(const cucomp64 &z) {
  const double t = kylcuda::arg(static_cast<double>(z.im), static_cast<double>(z.re));
  return cucomp64(::logf(::sqrtf(z.re * z.re + z.im * z.im)), static_cast<float>(t));
}

// A zero base (or one with a NaN part) gives zero whatever the exponent.
inline __host__ __device__ cucomp64 pow(const cucomp64 &a, const cucomp64 &b) {
  if (a.mag() > 0.0f) return exp(log(a) * b);
  return cucomp64(0.0f, 0.0f);
}

// The unit complex number in the direction of z; zero for zero or NaN.
inline __host__ __device__ cucomp64 csgn(const cucomp64 &z) {
  const float m = z.mag();
  if (m > 0.0f) return z / m;
  return cucomp64(0.0f, 0.0f);
}

// Prints the type sizes and the arithmetic, modulus and argument of (1, 1)
// and (1, -1).
void test_cucomp64_1();

}  // namespace kylcuda::cmp
