// Scalar helpers the built-in operators lack: floored modulo and division,
// NaN-ignoring minimum and maximum, planar angles, azimuth and elevation.
#pragma once

#include <math.h>

#include <type_traits>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda {

// The standard math functions are called with "::" throughout: kylcuda::fabs
// and kylcuda::min/max would otherwise capture unqualified calls.

// Keeps the sign of -0 and of a NaN: only a value below zero is negated.
inline __host__ __device__ double dabs(const double &a) { return a < 0.0 ? -a : a; }

inline __host__ __device__ float fabs(const float &a) { return a < 0.0f ? -a : a; }

// The truncated remainder (the sign of x), plus n when it is negative. For
// n > 0 that is floored modulo, in [0, n) (floats: n itself only when a tiny
// negative remainder rounds up); for n < 0 it is not: mod(7, -3) is 1 and
// mod(-7, -3) is -4. The integer forms are undefined, as % is, for n = 0 and
// for mod(INT_MIN, -1) (SIGFPE on x86), and for n < 0 when the remainder
// plus n falls below INT_MIN (LONG_MIN for long).
inline __host__ __device__ double mod(const double &x, const double &n) {
  double r = ::fmod(x, n);
  if (r < 0.0) r = r + n;
  return r;
}

inline __host__ __device__ float mod(const float &x, const float &n) {
  float r = ::fmodf(x, n);
  if (r < 0.0f) r = r + n;
  return r;
}

inline __host__ __device__ int mod(const int &x, const int &n) {
  int r = x % n;
  if (r < 0) r = r + n;
  return r;
}

// The platform long on purpose: 64 bits on Linux, 32 on Windows.
inline __host__ __device__ long mod(const long &x, const long &n) {
  long r = x % n;
  if (r < 0) r = r + n;
  return r;
}

// Division rounded toward negative infinity; 0 for a zero divisor. Works from
// the truncated quotient so that no magnitude is ever negated. Undefined, as
// / is, for truediv(INT_MIN, -1) (LONG_MIN for long; SIGFPE on x86).
inline __host__ __device__ int truediv(const int &a, const int &b) {
  if (b == 0) return 0;
  int q = a / b;
  if ((a < 0) != (b < 0) && q * b != a) q = q - 1;
  return q;
}

inline __host__ __device__ long truediv(const long &a, const long &b) {
  if (b == 0) return 0;
  long q = a / b;
  if ((a < 0) != (b < 0) && q * b != a) q = q - 1;
  return q;
}

// A NaN operand is ignored; of two equal operands min returns the first and
// max the second, so min(+0, -0) is +0 and max(+0, -0) is -0.
template <class T>
inline __host__ __device__ T min(const T &a, const T &b) {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "kylcuda::min exists for double and float only");
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

template <class T>
inline __host__ __device__ T max(const T &a, const T &b) {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "kylcuda::max exists for double and float only");
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

// Angle from the +b direction toward the +a direction, in [0, 2*pi]; 0 at the
// origin and for a NaN input. A negative angle gets 2*pi added, so one
// smaller in magnitude than half an ulp of 2*pi (about 4.4e-16) gives 2*pi
// itself: arg(-1e-300, 1.0) is 6.2831853071795871.
inline __host__ __device__ double arg(const double &a, const double &b) {
  const double s = a * a + b * b;
  if (!(::sqrt(s) > 0.0)) return 0.0;
  double t = ::atan2(a, b);
  if (t < 0.0) t = t + 2.0 * pi;
  return t;
}

// arg in float arithmetic; the wrap by 2*pi is done in double, so the result
// is a double (2*pi itself for a tiny negative angle, as arg).
inline __host__ __device__ double argf(const float &a, const float &b) {
  const float s = a * a + b * b;
  if (!(::sqrtf(s) > 0.0f)) return 0.0;
  double t = static_cast<double>(::atan2f(a, b));
  if (t < 0.0) t = t + 2.0 * pi;
  return t;
}

// Azimuth from the +y axis toward the +x axis, elevation above the xy plane.
// A null pointer is never written.
inline __host__ __device__ void get_azel(const double &x, const double &y, const double &z, double *az,
                                         double *el) {
  const double s = x * x + y * y;
  const double r = ::sqrt(s + z * z);
  double a = 0.0, e = 0.0;
  if (r > 0.0) {
    const double rho = ::sqrt(s);
    if (rho > 0.0) {
      a = arg(x, y);
      e = ::atan(z / rho);
    } else {
      e = z > 0.0 ? pi / 2.0 : -pi / 2.0;
    }
  }
  if (az != nullptr) *az = a;
  if (el != nullptr) *el = e;
}

inline __host__ __device__ void get_azel(const double &x, const double &y, const double &z, double &az,
                                         double &el) {
  get_azel(x, y, z, &az, &el);
}

inline __host__ __device__ void get_azelf(const float &x, const float &y, const float &z, float &az, float &el) {
  const float s = x * x + y * y;
  const float r = ::sqrtf(s + z * z);
  float a = 0.0f, e = 0.0f;
  if (r > 0.0f) {
    const float rho = ::sqrtf(s);
    if (rho > 0.0f) {
      a = static_cast<float>(argf(x, y));
      e = ::atanf(z / rho);
    } else {
      e = z > 0.0f ? pif / 2.0f : -pif / 2.0f;
    }
  }
  az = a;
  el = e;
}

// Prints the constant pi.
void test_kylcumath1();

}  // namespace kylcuda
