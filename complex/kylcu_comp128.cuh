// Double-precision complex numbers for host code and kernels: textbook
// product and quotient without scaling, lexicographic order, argument in
// [0, 2*pi] so the logarithm's branch cut runs along the positive real axis
// (just below it the argument is 2*pi itself, as for kylcuda::arg).
#pragma once

#include <float.h>
#include <math.h>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"
#include "math/kylcumath.cuh"

namespace kylcuda::cmp {

// exp, log, sin, abs, ... below share names with the C math functions and a
// double converts to cucomp128, so an unqualified real call here would run
// the complex function: the C functions are always called as ::name.
class cucomp128 {
 public:
  double re;
  double im;

  __host__ __device__ cucomp128() : re(0.0), im(0.0) {}
  cucomp128(const cucomp128 &other) = default;
  __host__ __device__ cucomp128(const double &r) : re(r), im(0.0) {}
  __host__ __device__ cucomp128(const double &r, const double &i) : re(r), im(i) {}
  ~cucomp128() = default;

  cucomp128 &operator=(const cucomp128 &other) = default;
  __host__ __device__ cucomp128 &operator=(const double &r) {
    re = r;
    im = 0.0;
    return *this;
  }

  // Index 0 is re, every other index im, so indexing never leaves the object.
  // Any index, a literal included, on a non-const number gives a writable
  // part: z[0] = 9.0 sets re.
  __host__ __device__ double &operator[](const int &i) { return i == 0 ? re : im; }
  __host__ __device__ const double &operator[](const int &i) const { return i == 0 ? re : im; }

  __host__ __device__ cucomp128 operator+(const cucomp128 &y) const { return cucomp128(re + y.re, im + y.im); }
  __host__ __device__ cucomp128 operator-(const cucomp128 &y) const { return cucomp128(re - y.re, im - y.im); }
  __host__ __device__ cucomp128 operator*(const cucomp128 &y) const {
    return cucomp128(re * y.re - im * y.im, im * y.re + re * y.im);
  }
  __host__ __device__ cucomp128 operator/(const cucomp128 &y) const {
    const double d = y.re * y.re + y.im * y.im;
    return cucomp128((re * y.re + im * y.im) / d, (im * y.re - re * y.im) / d);
  }

  __host__ __device__ bool operator==(const cucomp128 &y) const { return re == y.re && im == y.im; }
  __host__ __device__ bool operator!=(const cucomp128 &y) const { return !(*this == y); }
  __host__ __device__ bool operator>(const cucomp128 &y) const { return re > y.re || (re == y.re && im > y.im); }
  __host__ __device__ bool operator<(const cucomp128 &y) const { return re < y.re || (re == y.re && im < y.im); }
  __host__ __device__ bool operator>=(const cucomp128 &y) const { return *this == y || *this > y; }
  __host__ __device__ bool operator<=(const cucomp128 &y) const { return *this == y || *this < y; }

  __host__ __device__ bool isnan() const { return re != re || im != im; }
  __host__ __device__ bool isinf() const { return kylcuda::dabs(re) > DBL_MAX || kylcuda::dabs(im) > DBL_MAX; }
  __host__ __device__ bool isreal() const { return im == 0.0; }
  __host__ __device__ bool isimag() const { return re == 0.0; }
  __host__ __device__ bool iszero() const { return re == 0.0 && im == 0.0; }

  __host__ __device__ double arg() const { return kylcuda::arg(im, re); }
  // Unscaled: overflows once a part exceeds about 1.34e154.
  __host__ __device__ double mag() const { return ::sqrt(re * re + im * im); }
  __host__ __device__ double abs() const { return mag(); }
  __host__ __device__ cucomp128 conj() const { return cucomp128(re, -im); }

  __host__ __device__ cucomp128 &operator+=(const cucomp128 &y) {
    re += y.re;
    im += y.im;
    return *this;
  }
  __host__ __device__ cucomp128 &operator-=(const cucomp128 &y) {
    re -= y.re;
    im -= y.im;
    return *this;
  }
  // From a copy, so that z *= z and z /= z read the old value.
  __host__ __device__ cucomp128 &operator*=(const cucomp128 &y) {
    const cucomp128 x = *this;
    *this = x * y;
    return *this;
  }
  __host__ __device__ cucomp128 &operator/=(const cucomp128 &y) {
    const cucomp128 x = *this;
    *this = x / y;
    return *this;
  }
  __host__ __device__ cucomp128 &operator+=(const double &r) {
    re += r;
    return *this;
  }
  __host__ __device__ cucomp128 &operator-=(const double &r) {
    re -= r;
    return *this;
  }
  // The scalar is copied first: r may be one of our own parts.
  __host__ __device__ cucomp128 &operator*=(const double &r) {
    const double s = r;
    re *= s;
    im *= s;
    return *this;
  }
  __host__ __device__ cucomp128 &operator/=(const double &r) {
    const double s = r;
    re /= s;
    im /= s;
    return *this;
  }
};

inline __host__ __device__ cucomp128 operator+(const cucomp128 &z, const double &r) {
  return cucomp128(z.re + r, z.im);
}
inline __host__ __device__ cucomp128 operator-(const cucomp128 &z, const double &r) {
  return cucomp128(z.re - r, z.im);
}
inline __host__ __device__ cucomp128 operator*(const cucomp128 &z, const double &r) {
  return cucomp128(z.re * r, z.im * r);
}
inline __host__ __device__ cucomp128 operator/(const cucomp128 &z, const double &r) {
  return cucomp128(z.re / r, z.im / r);
}

inline __host__ __device__ cucomp128 operator+(const double &r, const cucomp128 &z) {
  return cucomp128(r + z.re, z.im);
}
inline __host__ __device__ cucomp128 operator-(const double &r, const cucomp128 &z) {
  return cucomp128(r - z.re, -z.im);
}
inline __host__ __device__ cucomp128 operator*(const double &r, const cucomp128 &z) {
  return cucomp128(r * z.re, r * z.im);
}
inline __host__ __device__ cucomp128 operator/(const double &r, const cucomp128 &z) {
  const double d = z.re * z.re + z.im * z.im;
  return cucomp128(z.re * r / d, (-r) * z.im / d);
}

inline __host__ __device__ cucomp128 operator-(const cucomp128 &z) { return cucomp128(-z.re, -z.im); }

inline __host__ __device__ double arg(const cucomp128 &z) { return z.arg(); }
inline __host__ __device__ double abs(const cucomp128 &z) { return z.mag(); }
inline __host__ __device__ double real(const cucomp128 &z) { return z.re; }
inline __host__ __device__ double imag(const cucomp128 &z) { return z.im; }
inline __host__ __device__ cucomp128 conj(const cucomp128 &z) { return z.conj(); }

inline __host__ __device__ cucomp128 exp(const cucomp128 &z) {
  const double m = ::exp(z.re);
  return cucomp128(m * ::cos(z.im), m * ::sin(z.im));
}

inline __host__ __device__ cucomp128 sin(const cucomp128 &z) {
  const cucomp128 i(0.0, 1.0);
  return (exp(i * z) - exp((-i) * z)) / cucomp128(0.0, 2.0);
}

inline __host__ __device__ cucomp128 cos(const cucomp128 &z) {
  const cucomp128 i(0.0, 1.0);
  return (exp(i * z) + exp((-i) * z)) / cucomp128(2.0, 0.0);
}

inline __host__ __device__ cucomp128 tan(const cucomp128 &z) { return sin(z) / cos(z); }

inline __host__ __device__ cucomp128 sinh(const cucomp128 &z) {
  return (exp(z) - exp(-z)) / cucomp128(2.0, 0.0);
}

inline __host__ __device__ cucomp128 cosh(const cucomp128 &z) {
  return (exp(z) + exp(-z)) / cucomp128(2.0, 0.0);
}

inline __host__ __device__ cucomp128 tanh(const cucomp128 &z) { return sinh(z) / cosh(z); }

// Imaginary part in [0, 2*pi] (2*pi just below the positive real axis); log
// of zero is (-inf, 0).
inline __host__ __device__ cucomp128 log(const cucomp128 &z) {
  return cucomp128(::log(::sqrt(z.re * z.re + z.im * z.im)), z.arg());
}

// A zero base (or one with a NaN part) gives zero whatever the exponent.
inline __host__ __device__ cucomp128 pow(const cucomp128 &a, const cucomp128 &b) {
  if (a.mag() > 0.0) return exp(log(a) * b);
  return cucomp128(0.0, 0.0);
}

// The unit complex number in the direction of z; zero for zero or NaN.
inline __host__ __device__ cucomp128 csgn(const cucomp128 &z) {
  const double m = z.mag();
  if (m > 0.0) return z / m;
  return cucomp128(0.0, 0.0);
}

// Prints the type sizes and the arithmetic, modulus and argument of (1, 1)
// and (1, -1).
void test_cucomp128_1();

}  // namespace kylcuda::cmp
