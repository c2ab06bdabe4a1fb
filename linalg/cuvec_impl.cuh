// Shared implementation of the cuvec and cumat families: one vector template
// per size, one matrix template for all sizes, and the algorithms they share.
// The public names (cuvec3, cumat3f, cuvec3_dot, ...) live in the module headers.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda {
namespace detail {

// Element-wise helpers of the vector operators. Loops run over a
// compile-time size and are unrolled; the constant indices fold the
// component selection away.
template <class V>
struct vec_traits {};

template <class V, class F>
__host__ __device__ inline V vzip(const V &a, const V &b, F f) {
  V r;
  for (int k = 0; k < vec_traits<V>::n; ++k) r[k] = f(a[k], b[k]);
  return r;
}

template <class V, class F>
__host__ __device__ inline V vmap(const V &a, F f) {
  V r;
  for (int k = 0; k < vec_traits<V>::n; ++k) r[k] = f(a[k]);
  return r;
}

struct op_add {
  template <class T>
  __host__ __device__ T operator()(const T &a, const T &b) const { return a + b; }
};
struct op_sub {
  template <class T>
  __host__ __device__ T operator()(const T &a, const T &b) const { return a - b; }
};
struct op_mul {
  template <class T>
  __host__ __device__ T operator()(const T &a, const T &b) const { return a * b; }
};
struct op_div {
  template <class T>
  __host__ __device__ T operator()(const T &a, const T &b) const { return a / b; }
};

// The scalar is held by value, so scaling by one of the vector's own
// components uses the value it had before the call.
template <class T>
struct op_mul_by {
  T s;
  __host__ __device__ T operator()(const T &a) const { return a * s; }
};
template <class T>
struct op_div_by {
  T s;
  __host__ __device__ T operator()(const T &a) const { return a / s; }
};
template <class T>
struct op_div_into {
  T s;
  __host__ __device__ T operator()(const T &a) const { return s / a; }
};
struct op_neg {
  template <class T>
  __host__ __device__ T operator()(const T &a) const { return -a; }
};

// Vectors: only the storage, the constructors and the index rule differ by
// size. The operators are members, and the scalar and negation forms are
// free functions (found through the vector type, derived types included);
// each is one line over the helpers above.
template <class T>
struct basic_cuvec2 {
  T x, y;
  __host__ __device__ basic_cuvec2() : x(0), y(0) {}
  __host__ __device__ basic_cuvec2(const T &x_, const T &y_) : x(x_), y(y_) {}
  __host__ __device__ T &operator[](const int &i) { return i == 1 ? y : x; }
  __host__ __device__ const T &operator[](const int &i) const { return i == 1 ? y : x; }

  __host__ __device__ basic_cuvec2 operator+(const basic_cuvec2 &b) const { return vzip(*this, b, op_add{}); }
  __host__ __device__ basic_cuvec2 operator-(const basic_cuvec2 &b) const { return vzip(*this, b, op_sub{}); }
  __host__ __device__ basic_cuvec2 operator*(const basic_cuvec2 &b) const { return vzip(*this, b, op_mul{}); }
  __host__ __device__ basic_cuvec2 operator/(const basic_cuvec2 &b) const { return vzip(*this, b, op_div{}); }
  __host__ __device__ basic_cuvec2 &operator+=(const basic_cuvec2 &b) { return *this = *this + b; }
  __host__ __device__ basic_cuvec2 &operator-=(const basic_cuvec2 &b) { return *this = *this - b; }
  __host__ __device__ basic_cuvec2 &operator*=(const T &s) { return *this = vmap(*this, op_mul_by<T>{s}); }
  __host__ __device__ basic_cuvec2 &operator/=(const T &s) { return *this = vmap(*this, op_div_by<T>{s}); }

  friend __host__ __device__ basic_cuvec2 operator*(const basic_cuvec2 &v, const T &s) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec2 operator*(const T &s, const basic_cuvec2 &v) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec2 operator/(const basic_cuvec2 &v, const T &s) {
    return vmap(v, op_div_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec2 operator/(const T &s, const basic_cuvec2 &v) {
    return vmap(v, op_div_into<T>{s});
  }
  friend __host__ __device__ basic_cuvec2 operator-(const basic_cuvec2 &v) { return vmap(v, op_neg{}); }
};

template <class T>
struct basic_cuvec3 {
  T x, y, z;
  __host__ __device__ basic_cuvec3() : x(0), y(0), z(0) {}
  __host__ __device__ basic_cuvec3(const T &x_, const T &y_, const T &z_) : x(x_), y(y_), z(z_) {}
  __host__ __device__ T &operator[](const int &i) { return i == 1 ? y : (i == 2 ? z : x); }
  __host__ __device__ const T &operator[](const int &i) const { return i == 1 ? y : (i == 2 ? z : x); }

  __host__ __device__ basic_cuvec3 operator+(const basic_cuvec3 &b) const { return vzip(*this, b, op_add{}); }
  __host__ __device__ basic_cuvec3 operator-(const basic_cuvec3 &b) const { return vzip(*this, b, op_sub{}); }
  __host__ __device__ basic_cuvec3 operator*(const basic_cuvec3 &b) const { return vzip(*this, b, op_mul{}); }
  __host__ __device__ basic_cuvec3 operator/(const basic_cuvec3 &b) const { return vzip(*this, b, op_div{}); }
  __host__ __device__ basic_cuvec3 &operator+=(const basic_cuvec3 &b) { return *this = *this + b; }
  __host__ __device__ basic_cuvec3 &operator-=(const basic_cuvec3 &b) { return *this = *this - b; }
  __host__ __device__ basic_cuvec3 &operator*=(const T &s) { return *this = vmap(*this, op_mul_by<T>{s}); }
  __host__ __device__ basic_cuvec3 &operator/=(const T &s) { return *this = vmap(*this, op_div_by<T>{s}); }

  friend __host__ __device__ basic_cuvec3 operator*(const basic_cuvec3 &v, const T &s) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec3 operator*(const T &s, const basic_cuvec3 &v) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec3 operator/(const basic_cuvec3 &v, const T &s) {
    return vmap(v, op_div_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec3 operator/(const T &s, const basic_cuvec3 &v) {
    return vmap(v, op_div_into<T>{s});
  }
  friend __host__ __device__ basic_cuvec3 operator-(const basic_cuvec3 &v) { return vmap(v, op_neg{}); }
};

template <class T>
struct basic_cuvec4 {
  T x, y, z, w;
  __host__ __device__ basic_cuvec4() : x(0), y(0), z(0), w(0) {}
  __host__ __device__ basic_cuvec4(const T &x_, const T &y_, const T &z_, const T &w_) : x(x_), y(y_), z(z_), w(w_) {}
  __host__ __device__ T &operator[](const int &i) { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
  __host__ __device__ const T &operator[](const int &i) const {
    return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x));
  }

  __host__ __device__ basic_cuvec4 operator+(const basic_cuvec4 &b) const { return vzip(*this, b, op_add{}); }
  __host__ __device__ basic_cuvec4 operator-(const basic_cuvec4 &b) const { return vzip(*this, b, op_sub{}); }
  __host__ __device__ basic_cuvec4 operator*(const basic_cuvec4 &b) const { return vzip(*this, b, op_mul{}); }
  __host__ __device__ basic_cuvec4 operator/(const basic_cuvec4 &b) const { return vzip(*this, b, op_div{}); }
  __host__ __device__ basic_cuvec4 &operator+=(const basic_cuvec4 &b) { return *this = *this + b; }
  __host__ __device__ basic_cuvec4 &operator-=(const basic_cuvec4 &b) { return *this = *this - b; }
  __host__ __device__ basic_cuvec4 &operator*=(const T &s) { return *this = vmap(*this, op_mul_by<T>{s}); }
  __host__ __device__ basic_cuvec4 &operator/=(const T &s) { return *this = vmap(*this, op_div_by<T>{s}); }

  friend __host__ __device__ basic_cuvec4 operator*(const basic_cuvec4 &v, const T &s) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec4 operator*(const T &s, const basic_cuvec4 &v) {
    return vmap(v, op_mul_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec4 operator/(const basic_cuvec4 &v, const T &s) {
    return vmap(v, op_div_by<T>{s});
  }
  friend __host__ __device__ basic_cuvec4 operator/(const T &s, const basic_cuvec4 &v) {
    return vmap(v, op_div_into<T>{s});
  }
  friend __host__ __device__ basic_cuvec4 operator-(const basic_cuvec4 &v) { return vmap(v, op_neg{}); }
};

template <class T>
struct vec_traits<basic_cuvec2<T>> {
  using scalar = T;
  static constexpr int n = 2;
};
template <class T>
struct vec_traits<basic_cuvec3<T>> {
  using scalar = T;
  static constexpr int n = 3;
};
template <class T>
struct vec_traits<basic_cuvec4<T>> {
  using scalar = T;
  static constexpr int n = 4;
};

// The scalar of a vector type.
template <class V>
using vscalar_t = typename vec_traits<V>::scalar;

template <class T, int N>
struct vec_of;
template <class T>
struct vec_of<T, 2> {
  using type = basic_cuvec2<T>;
};
template <class T>
struct vec_of<T, 3> {
  using type = basic_cuvec3<T>;
};
template <class T>
struct vec_of<T, 4> {
  using type = basic_cuvec4<T>;
};

// Free vector functions, shared by the double and float types of every size.
template <class V>
__host__ __device__ inline vscalar_t<V> vdot(const V &a, const V &b) {
  vscalar_t<V> s = a[0] * b[0];
  for (int k = 1; k < vec_traits<V>::n; ++k) s += a[k] * b[k];
  return s;
}

// Every norm of the family takes a single-precision square root; the double
// types round their sum of squares to float first and widen the result.
__host__ __device__ inline float single_sqrt(const float &s) { return sqrtf(s); }
__host__ __device__ inline double single_sqrt(const double &s) {
  return static_cast<double>(sqrtf(static_cast<float>(s)));
}

template <class V>
__host__ __device__ inline vscalar_t<V> vnorm(const V &a) { return single_sqrt(vdot(a, a)); }

template <class V>
__host__ __device__ inline V vnormalize(const V &a) {
  const vscalar_t<V> n = vnorm(a);
  // Zero or NaN gives the zero vector.
  if (n > 0) return a / n;
  return V();
}

template <class V>
__host__ __device__ inline V vproj(const V &a, const V &b) {
  const V u = vnormalize(b);
  const vscalar_t<V> d = vdot(a, u);
  return u * d;
}

template <class T>
__host__ __device__ inline T cross2(const basic_cuvec2<T> &a, const basic_cuvec2<T> &b) {
  return a.x * b.y - a.y * b.x;
}

template <class T>
__host__ __device__ inline basic_cuvec3<T> cross3(const basic_cuvec3<T> &a, const basic_cuvec3<T> &b) {
  return basic_cuvec3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Sine and cosine in single precision; the double forms round the angle to
// float and widen the results.
template <class T>
__host__ __device__ inline void single_sincos(const T &angle, T &s, T &c) {
  const float a = static_cast<float>(angle);
  s = static_cast<T>(sinf(a));
  c = static_cast<T>(cosf(a));
}

// Closed-form determinants and inverses on a column-major array m.
template <class T>
__host__ __device__ inline T det2(const T *m) {
  T d = T(0);
  d += m[0] * m[3];
  d -= m[2] * m[1];
  return d;
}

template <class T>
__host__ __device__ inline T det3(const T *m) {
  const T a00 = m[0], a10 = m[1], a20 = m[2], a01 = m[3], a11 = m[4], a21 = m[5], a02 = m[6], a12 = m[7],
          a22 = m[8];
  T d = T(0);
  d += a00 * a11 * a22;
  d += a01 * a12 * a20;
  d += a02 * a10 * a21;
  d -= a02 * a11 * a20;
  d -= a00 * a12 * a21;
  d -= a01 * a10 * a22;
  return d;
}

template <class T>
__host__ __device__ inline T det4(const T *m) {
  const T a00 = m[0], a10 = m[1], a20 = m[2], a30 = m[3];
  const T a01 = m[4], a11 = m[5], a21 = m[6], a31 = m[7];
  const T a02 = m[8], a12 = m[9], a22 = m[10], a32 = m[11];
  const T a03 = m[12], a13 = m[13], a23 = m[14], a33 = m[15];
  T d = a03 * a12 * a21 * a30;
  d -= a02 * a13 * a21 * a30;
  d -= a03 * a11 * a22 * a30;
  d += a01 * a13 * a22 * a30;
  d += a02 * a11 * a23 * a30;
  d -= a01 * a12 * a23 * a30;
  d -= a03 * a12 * a20 * a31;
  d += a02 * a13 * a20 * a31;
  d += a03 * a10 * a22 * a31;
  d -= a00 * a13 * a22 * a31;
  d -= a02 * a10 * a23 * a31;
  d += a00 * a12 * a23 * a31;
  d += a03 * a11 * a20 * a32;
  d -= a01 * a13 * a20 * a32;
  d -= a03 * a10 * a21 * a32;
  d += a00 * a13 * a21 * a32;
  d += a01 * a10 * a23 * a32;
  d -= a00 * a11 * a23 * a32;
  d -= a02 * a11 * a20 * a33;
  d += a01 * a12 * a20 * a33;
  d += a02 * a10 * a21 * a33;
  d -= a00 * a12 * a21 * a33;
  d -= a01 * a10 * a22 * a33;
  d += a00 * a11 * a22 * a33;
  return d;
}

// A singular matrix has the inverse of all +infinity.
template <class T>
__host__ __device__ inline void fill_inf(T *r, const int &n) {
  for (int k = 0; k < n; ++k) r[k] = static_cast<T>(kylcuda::inf);
}

// The 2x2 inverse divides each element by the determinant; exact zero (of
// either sign) is singular, a NaN determinant goes through.
template <class T>
__host__ __device__ inline void inverse2(const T *m, T *r) {
  const T d = det2(m);
  if (d == T(0)) {
    fill_inf(r, 4);
    return;
  }
  r[0] = m[3] / d;
  r[2] = (-m[2]) / d;
  r[1] = (-m[1]) / d;
  r[3] = m[0] / d;
}

template <class T>
__host__ __device__ inline void inverse3(const T *m, T *r) {
  const T d = det3(m);
  if (d == T(0)) {
    fill_inf(r, 9);
    return;
  }
  const T a00 = m[0], a10 = m[1], a20 = m[2], a01 = m[3], a11 = m[4], a21 = m[5], a02 = m[6], a12 = m[7],
          a22 = m[8];
  const T q = T(1) / d;
  r[0] = (a11 * a22 - a12 * a21) * q;
  r[1] = (-(a10 * a22 - a12 * a20)) * q;
  r[2] = (a10 * a21 - a11 * a20) * q;
  r[3] = (-(a01 * a22 - a02 * a21)) * q;
  r[4] = (a00 * a22 - a02 * a20) * q;
  r[5] = (-(a00 * a21 - a01 * a20)) * q;
  r[6] = (a01 * a12 - a02 * a11) * q;
  r[7] = (-(a00 * a12 - a02 * a10)) * q;
  r[8] = (a00 * a11 - a01 * a10) * q;
}

// Determinant of the 3x3 block of a 4x4 column-major array on rows r0<r1<r2
// and columns c0<c1<c2, expanded down its first column.
template <class T>
__host__ __device__ inline T minor4(const T *m, int r0, int r1, int r2, int c0, int c1, int c2) {
  const T b00 = m[r0 + 4 * c0], b01 = m[r0 + 4 * c1], b02 = m[r0 + 4 * c2];
  const T b10 = m[r1 + 4 * c0], b11 = m[r1 + 4 * c1], b12 = m[r1 + 4 * c2];
  const T b20 = m[r2 + 4 * c0], b21 = m[r2 + 4 * c1], b22 = m[r2 + 4 * c2];
  return b00 * b11 * b22 - b00 * b12 * b21 - b10 * b01 * b22 + b10 * b02 * b21 + b20 * b01 * b12 - b20 * b02 * b11;
}

// The 4x4 inverse treats |det| <= 1e-7 (compared in double) and a NaN
// determinant as singular.
template <class T>
__host__ __device__ inline void inverse4(const T *m, T *r) {
  const T d = det4(m);
  const double dd = static_cast<double>(d);
  if (!(dd > 1e-7 || dd < -1e-7)) {
    fill_inf(r, 16);
    return;
  }
  const T q = T(1) / d;
  // Element (i, j) of the adjugate is the cofactor of element (j, i): the
  // minor without row j and column i, negated when i + j is odd.
  r[0 + 4 * 0] = minor4(m, 1, 2, 3, 1, 2, 3) * q;
  r[0 + 4 * 1] = (-minor4(m, 0, 2, 3, 1, 2, 3)) * q;
  r[0 + 4 * 2] = minor4(m, 0, 1, 3, 1, 2, 3) * q;
  r[0 + 4 * 3] = (-minor4(m, 0, 1, 2, 1, 2, 3)) * q;
  r[1 + 4 * 0] = (-minor4(m, 1, 2, 3, 0, 2, 3)) * q;
  r[1 + 4 * 1] = minor4(m, 0, 2, 3, 0, 2, 3) * q;
  r[1 + 4 * 2] = (-minor4(m, 0, 1, 3, 0, 2, 3)) * q;
  r[1 + 4 * 3] = minor4(m, 0, 1, 2, 0, 2, 3) * q;
  r[2 + 4 * 0] = minor4(m, 1, 2, 3, 0, 1, 3) * q;
  r[2 + 4 * 1] = (-minor4(m, 0, 2, 3, 0, 1, 3)) * q;
  r[2 + 4 * 2] = minor4(m, 0, 1, 3, 0, 1, 3) * q;
  r[2 + 4 * 3] = (-minor4(m, 0, 1, 2, 0, 1, 3)) * q;
  r[3 + 4 * 0] = (-minor4(m, 1, 2, 3, 0, 1, 2)) * q;
  r[3 + 4 * 1] = minor4(m, 0, 2, 3, 0, 1, 2) * q;
  r[3 + 4 * 2] = (-minor4(m, 0, 1, 3, 0, 1, 2)) * q;
  r[3 + 4 * 3] = minor4(m, 0, 1, 2, 0, 1, 2) * q;
}

template <class T, std::size_t>
using repeat_t = T;

// Square matrices of every size, column-major: element (i, j) is m[i + N*j].
// The index sequence only spells the element constructor's N*N parameters.
template <class T, int N, class Seq = std::make_index_sequence<N * N>>
struct basic_cumat;

template <class T, int N, std::size_t... I>
struct basic_cumat<T, N, std::index_sequence<I...>> {
  using V = typename vec_of<T, N>::type;
  static constexpr int nn = N * N;

  T m[nn];

  __host__ __device__ basic_cumat() : m{} {}

  // Arguments row by row, as a person writes the matrix.
  __host__ __device__ basic_cumat(const repeat_t<T, I> &...a) {
    const T rows[nn] = {a...};
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) m[i + N * j] = rows[N * i + j];
  }

  // Already column-major, copied unchanged. Explicit: a pointer, or a
  // literal 0 standing for one, must not pass for a matrix.
  __host__ __device__ explicit basic_cumat(const T *p) {
    for (int k = 0; k < nn; ++k) m[k] = p[k];
  }

  __host__ __device__ T &operator[](const int &k) { return (k >= 0 && k < nn) ? m[k] : m[0]; }
  __host__ __device__ const T &operator[](const int &k) const { return (k >= 0 && k < nn) ? m[k] : m[0]; }

  // Row and column are not checked apart; the flat index is formed in 64
  // bits so that extreme indices land on the fallback instead of overflowing.
  __host__ __device__ T &operator()(const int &i, const int &j) { return m[flat(i, j)]; }
  __host__ __device__ const T &operator()(const int &i, const int &j) const { return m[flat(i, j)]; }
  __host__ __device__ T &at(const int &i, const int &j) { return m[flat(i, j)]; }
  __host__ __device__ const T &at(const int &i, const int &j) const { return m[flat(i, j)]; }

  __host__ __device__ T *data() { return m; }
  __host__ __device__ const T *data() const { return m; }

  __host__ __device__ basic_cumat operator+(const basic_cumat &b) const {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = m[k] + b.m[k];
    return r;
  }
  __host__ __device__ basic_cumat operator-(const basic_cumat &b) const {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = m[k] - b.m[k];
    return r;
  }
  __host__ __device__ basic_cumat operator*(const basic_cumat &b) const {
    basic_cumat r;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        T s = m[i] * b.m[N * j];
        for (int k = 1; k < N; ++k) s += m[i + N * k] * b.m[k + N * j];
        r.m[i + N * j] = s;
      }
    return r;
  }

  __host__ __device__ basic_cumat &operator+=(const basic_cumat &b) {
    for (int k = 0; k < nn; ++k) m[k] += b.m[k];
    return *this;
  }
  __host__ __device__ basic_cumat &operator-=(const basic_cumat &b) {
    for (int k = 0; k < nn; ++k) m[k] -= b.m[k];
    return *this;
  }
  // The scalar is copied first: s may be one of our own elements.
  __host__ __device__ basic_cumat &operator*=(const T &s) {
    const T c = s;
    for (int k = 0; k < nn; ++k) m[k] *= c;
    return *this;
  }
  __host__ __device__ basic_cumat &operator/=(const T &s) {
    const T c = s;
    for (int k = 0; k < nn; ++k) m[k] /= c;
    return *this;
  }
  // The whole product is formed before the receiver is written.
  __host__ __device__ basic_cumat &operator*=(const basic_cumat &b) {
    const basic_cumat r = *this * b;
    *this = r;
    return *this;
  }

  __host__ __device__ basic_cumat transpose() const {
    basic_cumat r;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) r.m[i + N * j] = m[j + N * i];
    return r;
  }

  __host__ __device__ T det() const {
    if constexpr (N == 2) {
      return det2(m);
    } else if constexpr (N == 3) {
      return det3(m);
    } else {
      return det4(m);
    }
  }

  __host__ __device__ basic_cumat inverse() const {
    basic_cumat r;
    if constexpr (N == 2) {
      inverse2(m, r.m);
    } else if constexpr (N == 3) {
      inverse3(m, r.m);
    } else {
      inverse4(m, r.m);
    }
    return r;
  }

  friend __host__ __device__ basic_cumat operator*(const basic_cumat &a, const T &s) {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = a.m[k] * s;
    return r;
  }
  friend __host__ __device__ basic_cumat operator*(const T &s, const basic_cumat &a) {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = a.m[k] * s;
    return r;
  }
  friend __host__ __device__ basic_cumat operator/(const basic_cumat &a, const T &s) {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = a.m[k] / s;
    return r;
  }
  friend __host__ __device__ V operator*(const basic_cumat &a, const V &v) {
    V r;
    for (int i = 0; i < N; ++i) {
      T s = a.m[i] * v[0];
      for (int j = 1; j < N; ++j) s += a.m[i + N * j] * v[j];
      r[i] = s;
    }
    return r;
  }
  friend __host__ __device__ V operator*(const V &v, const basic_cumat &a) {
    V r;
    for (int j = 0; j < N; ++j) {
      T s = v[0] * a.m[N * j];
      for (int i = 1; i < N; ++i) s += v[i] * a.m[i + N * j];
      r[j] = s;
    }
    return r;
  }
  friend __host__ __device__ basic_cumat operator-(const basic_cumat &a) {
    basic_cumat r;
    for (int k = 0; k < nn; ++k) r.m[k] = -a.m[k];
    return r;
  }

 private:
  __host__ __device__ static int flat(const int &i, const int &j) {
    const long long k = static_cast<long long>(i) + static_cast<long long>(N) * j;
    return (k >= 0 && k < nn) ? static_cast<int>(k) : 0;
  }
};

// Hodge dual between vectors and antisymmetric 3x3 matrices.
template <class T>
__host__ __device__ inline basic_cumat<T, 3> hodge3(const basic_cuvec3<T> &v) {
  basic_cumat<T, 3> r;
  r.m[1] = -v.z;
  r.m[2] = v.y;
  r.m[3] = v.z;
  r.m[5] = -v.x;
  r.m[6] = -v.y;
  r.m[7] = v.x;
  return r;
}

template <class T>
__host__ __device__ inline basic_cuvec3<T> hodge3(const basic_cumat<T, 3> &a) {
  const T h = T(0.5);
  return basic_cuvec3<T>((a.m[7] - a.m[5]) * h, (a.m[2] - a.m[6]) * h, (a.m[3] - a.m[1]) * h);
}

template <class T>
__host__ __device__ inline basic_cumat<T, 3> eye3() {
  basic_cumat<T, 3> r;
  r.m[0] = r.m[4] = r.m[8] = T(1);
  return r;
}

// R = I + s*H + (1 - c)*H*H with H the Hodge dual of the unit axis, built in
// this order so that the rounding is the same on every backend.
template <class T>
__host__ __device__ inline basic_cumat<T, 3> rot3(const basic_cuvec3<T> &axis, const T &angle) {
  basic_cumat<T, 3> r;
  const basic_cuvec3<T> n = vnormalize(axis);
  basic_cumat<T, 3> h = hodge3(n);
  T s, c;
  single_sincos(angle, s, c);
  r += h * s;
  h = h * h;
  r -= h * c;
  r += h + eye3<T>();
  return r;
}

// Rows (c, -s) and (s, c): R*v turns v counter-clockwise.
template <class T>
__host__ __device__ inline basic_cumat<T, 2> rot2(const T &angle) {
  T s, c;
  single_sincos(angle, s, c);
  basic_cumat<T, 2> r;
  r.m[0] = c;
  r.m[1] = s;
  r.m[2] = -s;
  r.m[3] = c;
  return r;
}

}  // namespace detail
}  // namespace kylcuda
