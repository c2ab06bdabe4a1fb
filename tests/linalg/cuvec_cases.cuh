// Known answers of the vector and matrix families as host-and-device checks:
// the tests run them on the host and inside a kernel, and a CUDA build can
// launch the same kernel on a GPU.
#pragma once

#include <cstring>
#include <type_traits>

#include "linalg/cuvec2.cuh"
#include "linalg/cuvec2f.cuh"
#include "linalg/cuvec2i.cuh"
#include "linalg/cuvec3.cuh"
#include "linalg/cuvec3f.cuh"
#include "linalg/cuvec3i.cuh"
#include "linalg/cuvec4.cuh"
#include "linalg/cuvec4f.cuh"
#include "linalg/cuvec4i.cuh"

namespace cuvec_cases {

using namespace kylcuda;

// Failed checks are recorded as (source line, case index) so that a kernel
// can report them without printing.
struct failure {
  int line, index;
};
struct kat_log {
  static constexpr int cap = 64;
  int count;
  failure f[cap];
};

__host__ __device__ inline void fail(kat_log &log, int line, int index) {
  if (log.count < kat_log::cap) log.f[log.count] = failure{line, index};
  ++log.count;
}

#define CUVEC_CHECK(log, cond, index)               \
  do {                                              \
    if (!(cond)) fail((log), __LINE__, (index));    \
  } while (0)

__host__ __device__ inline unsigned long long bits_of(const double &v) {
  unsigned long long u;
  memcpy(&u, &v, sizeof u);
  return u;
}
__host__ __device__ inline unsigned int bits_of(const float &v) {
  unsigned int u;
  memcpy(&u, &v, sizeof u);
  return u;
}

constexpr unsigned long long inf_bits64 = 0x7FF0000000000000ull;
constexpr unsigned int inf_bits32 = 0x7F800000u;
__host__ __device__ inline bool is_inf_bits(const double &v) { return bits_of(v) == inf_bits64; }
__host__ __device__ inline bool is_inf_bits(const float &v) { return bits_of(v) == inf_bits32; }
__host__ __device__ inline bool is_neg_zero(const double &v) { return bits_of(v) == 0x8000000000000000ull; }
__host__ __device__ inline bool is_neg_zero(const float &v) { return bits_of(v) == 0x80000000u; }
__host__ __device__ inline bool is_pos_zero(const double &v) { return bits_of(v) == 0ull; }
__host__ __device__ inline bool is_pos_zero(const float &v) { return bits_of(v) == 0u; }

template <class T>
__host__ __device__ inline bool close_to(const T &a, const double &b, const double &tol) {
  const double d = static_cast<double>(a) - b;
  return d <= tol && d >= -tol;
}

template <class V>
__host__ __device__ inline bool vec_is(const V &v, const double *e) {
  for (int k = 0; k < detail::vec_traits<V>::n; ++k)
    if (!(static_cast<double>(v[k]) == e[k])) return false;
  return true;
}

template <class M>
__host__ __device__ inline bool mat_all_inf(const M &a) {
  for (int k = 0; k < M::nn; ++k)
    if (!is_inf_bits(a.m[k])) return false;
  return true;
}

// Rows given as a person writes them, compared exactly.
template <class M>
__host__ __device__ inline bool mat_rows_are(const M &a, const double *rows, const int &n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (!(static_cast<double>(a(i, j)) == rows[n * i + j])) return false;
  return true;
}

__host__ __device__ inline bool is_float_value(const double &v) { return static_cast<double>(static_cast<float>(v)) == v; }

// cos of the float nearest pi/2, the value every rotation by pi/2 carries.
constexpr double cos_half_pi_f = -0x1.777a5cp-25;

// Index fallbacks and element-wise operators, for every element type.
template <class V>
__host__ __device__ inline void vector_rules(kat_log &log) {
  using T = detail::vscalar_t<V>;
  constexpr int n = detail::vec_traits<V>::n;
  struct index_case {
    int i;
    int expected;
  };
  // Components are 1, 2, 3, 4 in order; every other index reaches x.
  const index_case idx[] = {{0, 1}, {1, 2}, {2, n >= 3 ? 3 : 1}, {3, n >= 4 ? 4 : 1}, {4, 1},
                            {5, 1}, {-1, 1}, {-2147483647 - 1, 1}, {2147483647, 1}};
  V v;
  for (int k = 0; k < n; ++k) v[k] = T(k + 1);
  const V &cv = v;
  for (int c = 0; c < int(sizeof idx / sizeof idx[0]); ++c) {
    CUVEC_CHECK(log, v[idx[c].i] == T(idx[c].expected), c);
    CUVEC_CHECK(log, &cv[idx[c].i] == &v[idx[c].i], c);
  }
  CUVEC_CHECK(log, v.x == T(1) && v.y == T(2), 0);

  V zero;
  for (int k = 0; k < n; ++k) CUVEC_CHECK(log, zero[k] == T(0), k);

  // a = (1, 2, 3, 4), b = (4, 5, 6, 7) truncated to the size.
  V a, b;
  for (int k = 0; k < n; ++k) {
    a[k] = T(k + 1);
    b[k] = T(k + 4);
  }
  struct op_case {
    V got;
    double e[4];
  };
  V inplace_add = a, inplace_sub = a, inplace_mul = a, inplace_div = b;
  V &r1 = (inplace_add += b);
  V &r2 = (inplace_sub -= b);
  V &r3 = (inplace_mul *= T(3));
  V &r4 = (inplace_div /= T(2));
  CUVEC_CHECK(log, &r1 == &inplace_add && &r2 == &inplace_sub && &r3 == &inplace_mul && &r4 == &inplace_div, 0);
  const bool integral = T(1) / T(2) == T(0);  // integer division truncates
  const op_case ops[] = {
      {a + b, {5, 7, 9, 11}},
      {a - b, {-3, -3, -3, -3}},
      {a * b, {4, 10, 18, 28}},
      {b / a, {4, integral ? 2 : 2.5, 2, integral ? 1 : 1.75}},
      {a * T(2), {2, 4, 6, 8}},
      {T(2) * a, {2, 4, 6, 8}},
      {b / T(2), {2, integral ? 2 : 2.5, 3, integral ? 3 : 3.5}},
      {T(12) / a, {12, 6, 4, 3}},
      {-a, {-1, -2, -3, -4}},
      {inplace_add, {5, 7, 9, 11}},
      {inplace_sub, {-3, -3, -3, -3}},
      {inplace_mul, {3, 6, 9, 12}},
      {inplace_div, {2, integral ? 2 : 2.5, 3, integral ? 3 : 3.5}},
  };
  for (int c = 0; c < int(sizeof ops / sizeof ops[0]); ++c) CUVEC_CHECK(log, vec_is(ops[c].got, ops[c].e), c);
}

// Scaling by one of the object's own elements uses the value the element had
// before the call, for every element: the first, one in the middle, the last.
// X is a vector or a matrix, with count elements reached through [].
template <class X, int count>
__host__ __device__ inline void self_scaling(kat_log &log) {
  using T = std::remove_reference_t<decltype(X()[0])>;
  X a;
  for (int k = 0; k < count; ++k) a[k] = T(2 * (k + 1));
  const int picks[] = {0, count / 2, count - 1};
  for (int c = 0; c < 3; ++c) {
    const int p = picks[c];
    const T s = a[p];
    X mul = a, div = a;
    X &rm = (mul *= mul[p]);
    X &rd = (div /= div[p]);
    CUVEC_CHECK(log, &rm == &mul && &rd == &div, c);
    for (int k = 0; k < count; ++k) {
      CUVEC_CHECK(log, mul[k] == T(a[k] * s), 10 * c + k);
      CUVEC_CHECK(log, div[k] == T(a[k] / s), 100 + 10 * c + k);
    }
  }
}

// Integer division truncates toward zero, whichever side the scalar is on.
__host__ __device__ inline void integer_division(kat_log &log) {
  const cuvec2i h = cuvec2i(-7, 7) / 2;
  const cuvec2i s = 7 / cuvec2i(2, -2);
  CUVEC_CHECK(log, h.x == -3 && h.y == 3, 0);
  CUVEC_CHECK(log, s.x == 3 && s.y == -3, 1);
  const cuvec3i e3 = cuvec3i(7, -7, 9) / cuvec3i(2, 2, 3);
  CUVEC_CHECK(log, e3.x == 3 && e3.y == -3 && e3.z == 3, 2);
  const cuvec4i e4 = cuvec4i(9, -9, 8, 7) / cuvec4i(2, 2, 3, 7);
  CUVEC_CHECK(log, e4.x == 4 && e4.y == -4 && e4.z == 2 && e4.w == 1, 3);
  cuvec3i q(-9, 9, 5);
  q /= -2;
  CUVEC_CHECK(log, q.x == 4 && q.y == -4 && q.z == -2, 4);
}

// Negation is a sign change: zero becomes -0 in the floating types.
template <class V>
__host__ __device__ inline void negation_gives_negative_zero(kat_log &log) {
  const V z;
  const V n = -z;
  for (int k = 0; k < detail::vec_traits<V>::n; ++k) CUVEC_CHECK(log, is_neg_zero(n[k]), k);
}

// Storage, constructors and the index fallback of the matrices; the element
// constructor is given 1 .. N*N row by row.
template <class M>
__host__ __device__ inline void matrix_layout(kat_log &log) {
  using T = typename detail::vec_traits<typename M::V>::scalar;
  constexpr int n = detail::vec_traits<typename M::V>::n;
  M a;
  if constexpr (n == 2) {
    a = M(1, 2, 3, 4);
  } else if constexpr (n == 3) {
    a = M(1, 2, 3, 4, 5, 6, 7, 8, 9);
  } else {
    a = M(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  }
  // data() reads column-major: element k is row k % n, column k / n.
  for (int k = 0; k < n * n; ++k) {
    const int i = k % n, j = k / n;
    CUVEC_CHECK(log, a.data()[k] == T(n * i + j + 1), k);
    CUVEC_CHECK(log, &a(i, j) == &a.data()[k] && &a.at(i, j) == &a.data()[k], k);
  }
  const M &ca = a;
  CUVEC_CHECK(log, ca.data() == &a.m[0], 0);

  struct flat_case {
    int k, expected_flat;
  };
  const flat_case flat[] = {{0, 0}, {n * n - 1, n * n - 1}, {n * n, 0}, {-1, 0}, {2147483647, 0}, {-2147483647 - 1, 0}};
  for (int c = 0; c < int(sizeof flat / sizeof flat[0]); ++c) {
    CUVEC_CHECK(log, &a[flat[c].k] == &a.m[flat[c].expected_flat], c);
    CUVEC_CHECK(log, &ca[flat[c].k] == &a.m[flat[c].expected_flat], c);
  }
  // (i, j) forms i + n*j first: rows spill into the next column.
  struct elem_case {
    int i, j, expected_flat;
  };
  const elem_case elem[] = {{0, 0, 0},     {1, 0, 1},         {0, 1, n},         {n, 0, n},
                            {-1, 1, n - 1}, {n, n - 1, 0},     {n - 1, n - 1, n * n - 1},
                            {0, n, 0},     {0, 2147483647, 0}, {2147483647, 2147483647, 0},
                            {-2147483647 - 1, -2147483647 - 1, 0}, {-2147483647 - 1, 1, 0}};
  for (int c = 0; c < int(sizeof elem / sizeof elem[0]); ++c) {
    const elem_case &e = elem[c];
    CUVEC_CHECK(log, &a(e.i, e.j) == &a.m[e.expected_flat], c);
    CUVEC_CHECK(log, &a.at(e.i, e.j) == &a.m[e.expected_flat], c);
    CUVEC_CHECK(log, &ca(e.i, e.j) == &a.m[e.expected_flat] && &ca.at(e.i, e.j) == &a.m[e.expected_flat], c);
  }

  // The pointer constructor copies unchanged: from data() it reproduces the
  // matrix, from the values 1 .. N*N it gives the transpose.
  T seq[16];
  for (int k = 0; k < n * n; ++k) seq[k] = T(k + 1);
  const M p(seq), copy(a.data());
  const M t = a.transpose();
  for (int k = 0; k < n * n; ++k) {
    CUVEC_CHECK(log, copy.m[k] == a.m[k], k);
    CUVEC_CHECK(log, p.m[k] == t.m[k], k);
    CUVEC_CHECK(log, M().m[k] == T(0), k);
  }
}

// Element-wise and scalar operators of the matrices, and the products.
template <class M>
__host__ __device__ inline void matrix_operators(kat_log &log, const double *a_rows, const double *b_rows,
                                                 const double *ab_rows, const double *v, const double *av,
                                                 const double *va) {
  using V = typename M::V;
  using T = typename detail::vec_traits<V>::scalar;
  constexpr int n = detail::vec_traits<V>::n;
  M a, b;
  V x;
  for (int i = 0; i < n; ++i) {
    x[i] = T(v[i]);
    for (int j = 0; j < n; ++j) {
      a(i, j) = T(a_rows[n * i + j]);
      b(i, j) = T(b_rows[n * i + j]);
    }
  }
  CUVEC_CHECK(log, mat_rows_are(a * b, ab_rows, n), 0);
  M c = a;
  M &cr = (c *= b);
  CUVEC_CHECK(log, &cr == &c && mat_rows_are(c, ab_rows, n), 1);
  CUVEC_CHECK(log, vec_is(a * x, av), 2);
  CUVEC_CHECK(log, vec_is(x * a, va), 3);

  double sum[16], diff[16], twice[16], halfs[16], neg[16], tr[16];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int k = n * i + j;
      sum[k] = a_rows[k] + b_rows[k];
      diff[k] = a_rows[k] - b_rows[k];
      twice[k] = 2 * a_rows[k];
      halfs[k] = a_rows[k] / 4;
      neg[k] = -a_rows[k];
      tr[k] = a_rows[n * j + i];
    }
  CUVEC_CHECK(log, mat_rows_are(a + b, sum, n), 4);
  CUVEC_CHECK(log, mat_rows_are(a - b, diff, n), 5);
  CUVEC_CHECK(log, mat_rows_are(a * T(2), twice, n), 6);
  CUVEC_CHECK(log, mat_rows_are(T(2) * a, twice, n), 7);
  CUVEC_CHECK(log, mat_rows_are(a / T(4), halfs, n), 8);
  CUVEC_CHECK(log, mat_rows_are(-a, neg, n), 9);
  CUVEC_CHECK(log, mat_rows_are(a.transpose(), tr, n), 10);
  M d = a;
  M &dr = (d += b);
  CUVEC_CHECK(log, &dr == &d && mat_rows_are(d, sum, n), 11);
  M e = a;
  M &er = (e -= b);
  CUVEC_CHECK(log, &er == &e && mat_rows_are(e, diff, n), 12);
  M f = a;
  M &fr = (f *= T(2));
  CUVEC_CHECK(log, &fr == &f && mat_rows_are(f, twice, n), 13);
  M g = a;
  M &gr = (g /= T(4));
  CUVEC_CHECK(log, &gr == &g && mat_rows_are(g, halfs, n), 14);
}

template <class M>
__host__ __device__ inline void products(kat_log &log) {
  constexpr int n = detail::vec_traits<typename M::V>::n;
  if constexpr (n == 2) {
    const double a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8}, ab[] = {19, 22, 43, 50};
    const double v[] = {1, 2}, av[] = {5, 11}, va[] = {7, 10};
    matrix_operators<M>(log, a, b, ab, v, av, va);
  } else if constexpr (n == 3) {
    const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const double ab[] = {30, 24, 18, 84, 69, 54, 138, 114, 90};
    const double v[] = {1, 2, 3}, av[] = {14, 32, 50}, va[] = {30, 36, 42};
    matrix_operators<M>(log, a, b, ab, v, av, va);
  } else {
    const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const double b[] = {2, 0, 1, 0, 0, 1, 0, 3, 1, 0, 0, 1, 0, 2, 1, 0};
    const double ab[] = {5, 10, 5, 9, 17, 22, 13, 25, 29, 34, 21, 41, 41, 46, 29, 57};
    const double v[] = {1, 2, 3, 4}, av[] = {30, 70, 110, 150}, va[] = {90, 100, 110, 120};
    matrix_operators<M>(log, a, b, ab, v, av, va);
  }
}

// Determinants and inverses, including the singular results.
template <class M>
__host__ __device__ inline void determinants(kat_log &log) {
  using T = typename detail::vec_traits<typename M::V>::scalar;
  constexpr int n = detail::vec_traits<typename M::V>::n;
  if constexpr (n == 2) {
    M a(1, 2, 3, 4);
    CUVEC_CHECK(log, a.det() == T(-2), 0);
    const double inv[] = {-2, 1, 1.5, -0.5};
    CUVEC_CHECK(log, mat_rows_are(a.inverse(), inv, 2), 1);
    CUVEC_CHECK(log, a(0, 0) == T(1) && a(1, 1) == T(4), 2);  // the receiver is unchanged
    M s(1, 2, 2, 4);
    CUVEC_CHECK(log, s.det() == T(0), 3);
    CUVEC_CHECK(log, mat_all_inf(s.inverse()), 4);
    M z;
    CUVEC_CHECK(log, mat_all_inf(z.inverse()), 5);
    // No tolerance: a tiny determinant is inverted.
    const T tiny = sizeof(T) == 8 ? T(1e-150) : T(1e-18);
    M t(tiny, 0, 0, tiny);
    const M ti = t.inverse();
    CUVEC_CHECK(log, close_to(ti(0, 0) * tiny, 1.0, 1e-6) && !is_inf_bits(ti(0, 0)), 6);
    // The sign is changed before the division: zeros off the diagonal are -0.
    M d(2, 0, 0, 4);
    const M di = d.inverse();
    CUVEC_CHECK(log, di(0, 0) == T(0.5) && di(1, 1) == T(0.25), 7);
    CUVEC_CHECK(log, is_neg_zero(di(0, 1)) && is_neg_zero(di(1, 0)), 8);
    // Each element is divided by the determinant: 7/35 and 3/15 are 0.2,
    // where multiplying by a reciprocal would miss by one ulp.
    const T e0 = sizeof(T) == 8 ? T(7) : T(3);
    M dv(e0, 0, 0, 5);
    M dw(5, 0, 0, e0);
    CUVEC_CHECK(log, dv.inverse()(1, 1) == T(0.2) && dw.inverse()(0, 0) == T(0.2), 10);
    // A NaN determinant is not caught.
    M q(T(kylcuda::nan), 0, 0, 1);
    const M qi = q.inverse();
    CUVEC_CHECK(log, qi(0, 0) != qi(0, 0) && !is_inf_bits(qi(1, 1)), 9);
  } else if constexpr (n == 3) {
    M a(1, 2, 3, 4, 5, 6, 7, 8, 9);
    CUVEC_CHECK(log, is_pos_zero(a.det()), 0);
    CUVEC_CHECK(log, mat_all_inf(a.inverse()), 1);
    CUVEC_CHECK(log, a(2, 2) == T(9), 2);
    M d(2, 0, 0, 0, 4, 0, 0, 0, 8);
    CUVEC_CHECK(log, d.det() == T(64), 3);
    const M di = d.inverse();
    const double inv[] = {0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125};
    CUVEC_CHECK(log, mat_rows_are(di, inv, 3), 4);
    // Negated positions carry -0, the others +0.
    CUVEC_CHECK(log, is_neg_zero(di(1, 0)) && is_neg_zero(di(0, 1)) && is_neg_zero(di(2, 1)) && is_neg_zero(di(1, 2)), 5);
    CUVEC_CHECK(log, is_pos_zero(di(2, 0)) && is_pos_zero(di(0, 2)), 6);
    const T tiny = sizeof(T) == 8 ? T(1e-100) : T(1e-12);
    M t(tiny, 0, 0, 0, tiny, 0, 0, 0, tiny);
    const M ti = t.inverse();
    CUVEC_CHECK(log, t.det() != T(0) && close_to(ti(2, 2) * tiny, 1.0, 1e-6), 7);
    M g(2, 0, 1, 1, 3, 0, 0, 1, 4);
    CUVEC_CHECK(log, close_to(g.det(), 25.0, 1e-5), 8);
    const double adj[] = {12, 1, -3, -4, 8, 1, 1, -2, 6};
    const M gi = g.inverse();
    for (int k = 0; k < 9; ++k) CUVEC_CHECK(log, close_to(gi(k / 3, k % 3), adj[k] / 25.0, 1e-6), 10 + k);
    // One division, then products: 49 * (1/98) and 55 * (1/110) fall one
    // ulp below 0.5.
    M dr = sizeof(T) == 8 ? M(2, 0, 0, 0, 7, 0, 0, 0, 7) : M(2, 0, 0, 0, 5, 0, 0, 0, 11);
    const T below_half = sizeof(T) == 8 ? T(0x1.fffffffffffffp-2) : T(0x1.fffffep-2f);
    CUVEC_CHECK(log, dr.inverse()(0, 0) == below_half, 20);
    M q(T(kylcuda::nan), 0, 0, 0, 1, 0, 0, 0, 1);
    const M qi = q.inverse();
    CUVEC_CHECK(log, qi(0, 0) != qi(0, 0) && !is_inf_bits(qi(1, 1)), 9);
  } else {
    M id(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    CUVEC_CHECK(log, id.det() == T(1), 0);
    const double eye[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    CUVEC_CHECK(log, mat_rows_are(id.inverse(), eye, 4), 1);
    M two(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2);
    CUVEC_CHECK(log, two.det() == T(16), 2);
    const double half[] = {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5};
    CUVEC_CHECK(log, mat_rows_are(two.inverse(), half, 4), 3);
    // The singularity test is absolute: 0.01 I is singular, 0.1 is not.
    const T c = T(0.01);
    M small(c, 0, 0, 0, 0, c, 0, 0, 0, 0, c, 0, 0, 0, 0, c);
    CUVEC_CHECK(log, close_to(small.det(), 1e-8, 1e-14), 4);
    CUVEC_CHECK(log, mat_all_inf(small.inverse()), 5);
    CUVEC_CHECK(log, small(3, 3) == c, 6);
    M tenth(T(0.1), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    const M ti = tenth.inverse();
    CUVEC_CHECK(log, close_to(ti(0, 0), 10.0, 1e-5) && close_to(ti(1, 1), 1.0, 1e-6) && close_to(ti(3, 3), 1.0, 1e-6), 7);
    // At the threshold: 1e-7 itself is singular in double; the float nearest
    // 1e-7 lies above it once widened, so the float matrix is inverted.
    M edge(T(1e-7), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    const M ei = edge.inverse();
    if (sizeof(T) == 8) {
      CUVEC_CHECK(log, mat_all_inf(ei), 8);
    } else {
      CUVEC_CHECK(log, close_to(ei(0, 0), 1e7, 10.0) && close_to(ei(1, 1), 1.0, 1e-6), 8);
    }
    M neg(T(-1e-7), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    if (sizeof(T) == 8) CUVEC_CHECK(log, mat_all_inf(neg.inverse()), 9);
    M q(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, T(kylcuda::nan), 1);
    CUVEC_CHECK(log, mat_all_inf(q.inverse()), 10);
    CUVEC_CHECK(log, q(3, 2) != q(3, 2), 11);
    M z;
    CUVEC_CHECK(log, mat_all_inf(z.inverse()), 12);
    // An exact adjugate: every inverse element is a multiple of 1/4.
    M b(2, 0, 1, 0, 0, 1, 0, 3, 1, 0, 0, 1, 0, 2, 1, 0);
    CUVEC_CHECK(log, b.det() == T(4), 13);
    const double binv[] = {-0.25, -0.5, 1.5, 0.25, -0.75, -0.5, 1.5, 0.75,
                           1.5,   1,    -3,  -0.5, 0.25,  0.5,  -0.5, -0.25};
    CUVEC_CHECK(log, mat_rows_are(b.inverse(), binv, 4), 14);
  }
}

// Norms take a single-precision square root in every type.
__host__ __device__ inline void norms(kat_log &log) {
  struct norm_case {
    double v[4];
    double expected;
  };
  const norm_case c2[] = {{{3, 4}, 5}, {{0.1, 0}, 0.10000000149011612}, {{0, 0}, 0}};
  for (int c = 0; c < 3; ++c) {
    const cuvec2 v(c2[c].v[0], c2[c].v[1]);
    CUVEC_CHECK(log, cuvec2_norm(v) == c2[c].expected, c);
    const cuvec2f f(float(c2[c].v[0]), float(c2[c].v[1]));
    CUVEC_CHECK(log, cuvec2f_norm(f) == float(c2[c].expected), c);
  }
  const norm_case c3[] = {{{1, 1, 1}, 1.7320507764816284}, {{3, 4, 0}, 5}, {{0.1, 0, 0}, 0.10000000149011612},
                          {{1e20, 0, 0}, kylcuda::inf}, {{1e-30, 0, 0}, 0}};
  for (int c = 0; c < 5; ++c) {
    const cuvec3 v(c3[c].v[0], c3[c].v[1], c3[c].v[2]);
    CUVEC_CHECK(log, cuvec3_norm(v) == c3[c].expected, c);
    const cuvec3f f(float(c3[c].v[0]), float(c3[c].v[1]), float(c3[c].v[2]));
    CUVEC_CHECK(log, cuvec3f_norm(f) == float(c3[c].expected), c);
  }
  const norm_case c4[] = {{{1, 1, 1, 1}, 2}, {{0.1, 0, 0, 0}, 0.10000000149011612}, {{1, 2, 2, 4}, 5}};
  for (int c = 0; c < 3; ++c) {
    cuvec4 v(c4[c].v[0], c4[c].v[1], c4[c].v[2], c4[c].v[3]);
    CUVEC_CHECK(log, cuvec4_norm(v) == c4[c].expected, c);
    cuvec4f f(float(c4[c].v[0]), float(c4[c].v[1]), float(c4[c].v[2]), float(c4[c].v[3]));
    CUVEC_CHECK(log, cuvec4f_norm(f) == float(c4[c].expected), c);
  }
}

// Normalisation and projection, with the zero-vector results.
__host__ __device__ inline void normalize_and_project(kat_log &log) {
  struct case3 {
    double a[3], expected[3];
  };
  // 1e20 overflows the float sum of squares (1e20/inf = 0); 1e-30 underflows it.
  const case3 n3[] = {{{1e20, 0, 0}, {0, 0, 0}}, {{1e-30, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}},
                      {{0, 0, -4}, {0, 0, -1}}, {{3, 0, 4}, {0.6, 0, 0.8}}};
  for (int c = 0; c < 5; ++c) {
    const cuvec3 v = cuvec3_normalize(cuvec3(n3[c].a[0], n3[c].a[1], n3[c].a[2]));
    for (int k = 0; k < 3; ++k) CUVEC_CHECK(log, close_to(v[k], n3[c].expected[k], 1e-7), c);
  }
  const cuvec3 nanv = cuvec3_normalize(cuvec3(double(kylcuda::nan), 1, 1));
  CUVEC_CHECK(log, nanv.x == 0 && nanv.y == 0 && nanv.z == 0, 0);
  const cuvec3f f = cuvec3f_normalize(cuvec3f(0, 3, 4));
  CUVEC_CHECK(log, close_to(f.y, 0.6, 1e-7) && close_to(f.z, 0.8, 1e-7), 0);
  const cuvec3f fz = cuvec3f_normalize(cuvec3f(0, 0, 0));
  CUVEC_CHECK(log, fz.x == 0 && fz.y == 0 && fz.z == 0, 0);

  const cuvec2 z2 = cuvec2_normalize(cuvec2(0, 0));
  CUVEC_CHECK(log, z2.x == 0 && z2.y == 0, 0);
  const cuvec2 p2 = cuvec2_proj(cuvec2(2, 3), cuvec2(5, 0));
  CUVEC_CHECK(log, p2.x == 2 && p2.y == 0, 0);
  const cuvec2f p2f = cuvec2f_proj(cuvec2f(2, 3), cuvec2f(0, -7));
  CUVEC_CHECK(log, p2f.x == 0 && p2f.y == 3, 0);
  const cuvec2 p20 = cuvec2_proj(cuvec2(2, 3), cuvec2(0, 0));
  CUVEC_CHECK(log, p20.x == 0 && p20.y == 0, 0);

  const cuvec3 p3 = cuvec3_proj(cuvec3(1, 2, 3), cuvec3(0, 0, 10));
  CUVEC_CHECK(log, p3.x == 0 && p3.y == 0 && p3.z == 3, 0);
  const cuvec3 p30 = cuvec3_proj(cuvec3(1, 2, 3), cuvec3(0, 0, 0));
  CUVEC_CHECK(log, p30.x == 0 && p30.y == 0 && p30.z == 0, 0);
  const cuvec3f p3f = cuvec3f_proj(cuvec3f(1, 2, 3), cuvec3f(10, 0, 0));
  CUVEC_CHECK(log, p3f.x == 1 && p3f.y == 0 && p3f.z == 0, 0);

  cuvec4 z4;
  const cuvec4 n4 = cuvec4_normalize(z4);
  CUVEC_CHECK(log, n4.x == 0 && n4.y == 0 && n4.z == 0 && n4.w == 0, 0);
  cuvec4 a4(1, 2, 3, 4), b4(0, 0, 0, 2);
  const cuvec4 p4 = cuvec4_proj(a4, b4);
  CUVEC_CHECK(log, p4.x == 0 && p4.y == 0 && p4.z == 0 && p4.w == 4, 0);
  CUVEC_CHECK(log, b4.w == 2 && a4.x == 1, 0);  // the arguments are left alone
  cuvec4f a4f(1, 2, 3, 4), b4f(0, 5, 0, 0), z4f;
  const cuvec4f p4f = cuvec4f_proj(a4f, b4f);
  CUVEC_CHECK(log, p4f.x == 0 && p4f.y == 2 && p4f.z == 0 && p4f.w == 0, 0);
  const cuvec4f p40 = cuvec4f_proj(a4f, z4f);
  CUVEC_CHECK(log, p40.x == 0 && p40.y == 0 && p40.z == 0 && p40.w == 0, 0);
  CUVEC_CHECK(log, cuvec4_dot(a4, a4) == 30 && cuvec4f_dot(a4f, b4f) == 10, 0);
  CUVEC_CHECK(log, cuvec2_dot(cuvec2(1, 2), cuvec2(3, 4)) == 11 && cuvec2f_dot(cuvec2f(1, 2), cuvec2f(3, 4)) == 11, 0);
  CUVEC_CHECK(log, cuvec3_dot(cuvec3(1, 2, 3), cuvec3(4, 5, 6)) == 32, 0);
  CUVEC_CHECK(log, cuvec3f_dot(cuvec3f(1, 2, 3), cuvec3f(4, 5, 6)) == 32, 0);
}

// Cross products and Hodge duals.
__host__ __device__ inline void cross_and_hodge(kat_log &log) {
  CUVEC_CHECK(log, cuvec2_cross(cuvec2(1, 0), cuvec2(0, 1)) == 1, 0);
  CUVEC_CHECK(log, cuvec2_cross(cuvec2(0, 1), cuvec2(1, 0)) == -1, 1);
  CUVEC_CHECK(log, cuvec2f_cross(cuvec2f(2, 3), cuvec2f(5, 7)) == -1, 2);

  struct cross_case {
    double a[3], b[3], expected[3];
  };
  const cross_case cc[] = {{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
                           {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
                           {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                           {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}}};
  for (int c = 0; c < 4; ++c) {
    const cuvec3 r = cuvec3_cross(cuvec3(cc[c].a[0], cc[c].a[1], cc[c].a[2]), cuvec3(cc[c].b[0], cc[c].b[1], cc[c].b[2]));
    CUVEC_CHECK(log, vec_is(r, cc[c].expected), c);
    const cuvec3f f = cuvec3f_cross(cuvec3f(float(cc[c].a[0]), float(cc[c].a[1]), float(cc[c].a[2])),
                                    cuvec3f(float(cc[c].b[0]), float(cc[c].b[1]), float(cc[c].b[2])));
    CUVEC_CHECK(log, vec_is(f, cc[c].expected), c);
  }

  const double rows[] = {0, 3, -2, -3, 0, 1, 2, -1, 0};
  const double flat[] = {0, -3, 2, 3, 0, -1, -2, 1, 0};
  const cumat3 h = hodge_dual(cuvec3(1, 2, 3));
  const cumat3f hf = hodge_dual(cuvec3f(1, 2, 3));
  CUVEC_CHECK(log, mat_rows_are(h, rows, 3) && mat_rows_are(hf, rows, 3), 0);
  for (int k = 0; k < 9; ++k) CUVEC_CHECK(log, h.data()[k] == flat[k], k);
  CUVEC_CHECK(log, is_pos_zero(h(0, 0)) && is_pos_zero(h(1, 1)) && is_pos_zero(h(2, 2)), 0);
  CUVEC_CHECK(log, is_pos_zero(hf(0, 0)) && is_pos_zero(hf(1, 1)) && is_pos_zero(hf(2, 2)), 1);
  // A zero component gives -0 where it is negated.
  const cumat3 hz = hodge_dual(cuvec3(0, 0, 0));
  CUVEC_CHECK(log, is_neg_zero(hz(1, 0)) && is_pos_zero(hz(0, 1)), 0);
  const double back[] = {1, 2, 3};
  CUVEC_CHECK(log, vec_is(hodge_dual(h), back) && vec_is(hodge_dual(hf), back), 0);
  // Only the antisymmetric part survives.
  const cumat3 g(5, 1, 7, 3, 6, 2, 4, 9, 8);
  const double anti[] = {(2 - 9) * 0.5, (4 - 7) * 0.5, (1 - 3) * 0.5};
  CUVEC_CHECK(log, vec_is(hodge_dual(g), anti), 0);

  const cumat3 id = cumat3_eye();
  const cumat3f idf = cumat3f_eye();
  const double eye[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double zero[] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  CUVEC_CHECK(log, mat_rows_are(id, eye, 3) && mat_rows_are(idf, eye, 3), 0);
  CUVEC_CHECK(log, mat_rows_are(cumat3_zeros(), zero, 3) && mat_rows_are(cumat3f_zeros(), zero, 3), 0);
}

// Rotation matrices and the directions they turn.
__host__ __device__ inline void rotations(kat_log &log) {
  const cumat2 r0 = cumat2_rot_from_angle(0.0);
  const double eye2[] = {1, 0, 0, 1};
  CUVEC_CHECK(log, mat_rows_are(r0, eye2, 2), 0);
  CUVEC_CHECK(log, is_neg_zero(r0(0, 1)) && is_pos_zero(r0(1, 0)), 1);
  const cumat2 r90 = cumat2_rot_from_angle(kylcuda::pi / 2);
  const double rows90[] = {cos_half_pi_f, -1, 1, cos_half_pi_f};
  CUVEC_CHECK(log, mat_rows_are(r90, rows90, 2), 2);
  const cuvec2 turned = r90 * cuvec2(1, 0);
  CUVEC_CHECK(log, turned.x == cos_half_pi_f && turned.y == 1, 3);
  const cumat2f r90f = cumat2f_rot_from_angle(kylcuda::pif / 2);
  CUVEC_CHECK(log, mat_rows_are(r90f, rows90, 2), 4);
  const cumat2f r0f = cumat2f_rot_from_angle(0.0f);
  CUVEC_CHECK(log, is_neg_zero(r0f(0, 1)) && r0f(0, 0) == 1, 5);

  const cumat3 a0 = rotmat_from_axisangle(cuvec3(0, 0, 5), 0.0);
  const double eye3[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  CUVEC_CHECK(log, mat_rows_are(a0, eye3, 3), 6);
  const cumat3 a90 = rotmat_from_axisangle(cuvec3(0, 0, 5), kylcuda::pi / 2);
  CUVEC_CHECK(log, a90(0, 0) == cos_half_pi_f && a90(1, 1) == cos_half_pi_f, 7);
  const double rows3[] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) CUVEC_CHECK(log, close_to(a90(k / 3, k % 3), rows3[k], 1e-7), 10 + k);
  // R * v turns by -angle about the axis, v * R by +angle.
  const cuvec3 cw = a90 * cuvec3(1, 0, 0);
  const cuvec3 ccw = cuvec3(1, 0, 0) * a90;
  CUVEC_CHECK(log, close_to(cw.x, 0, 1e-7) && cw.y == -1 && cw.z == 0, 8);
  CUVEC_CHECK(log, close_to(ccw.x, 0, 1e-7) && ccw.y == 1 && ccw.z == 0, 9);
  const cumat3f f90 = rotmat_from_axisangle(cuvec3f(0, 2, 0), kylcuda::pif / 2);
  const cuvec3f fz = f90 * cuvec3f(0, 0, 1);  // -90 degrees about y takes z to -x
  CUVEC_CHECK(log, close_to(fz.x, -1, 1e-6) && close_to(fz.z, 0, 1e-6) && f90(1, 1) == 1, 20);
  // The double forms take sine and cosine in float: their values are floats,
  // close to but not equal to the double sine of 1.
  const cumat2 r1 = cumat2_rot_from_angle(1.0);
  CUVEC_CHECK(log, is_float_value(r1(1, 0)) && is_float_value(r1(0, 0)) && r1(0, 1) == -r1(1, 0), 23);
  CUVEC_CHECK(log, close_to(r1(1, 0), 0.8414709848078965, 1e-7) && r1(1, 0) != 0.8414709848078965, 24);
  const cumat3 a1 = rotmat_from_axisangle(cuvec3(0, 0, 1), 1.0);
  CUVEC_CHECK(log, a1(0, 1) == r1(1, 0) && a1(1, 0) == r1(0, 1), 25);
  const cumat3 zero_axis = rotmat_from_axisangle(cuvec3(0, 0, 0), 1.0);
  CUVEC_CHECK(log, mat_rows_are(zero_axis, eye3, 3), 21);
  const cumat3f zero_axis_f = rotmat_from_axisangle(cuvec3f(0, 0, 0), 1.0f);
  CUVEC_CHECK(log, mat_rows_are(zero_axis_f, eye3, 3), 22);
}

// Every table; returns the number of failed checks.
__host__ __device__ inline int run_all(kat_log &log) {
  log.count = 0;
  vector_rules<cuvec2>(log);
  vector_rules<cuvec2f>(log);
  vector_rules<cuvec2i>(log);
  vector_rules<cuvec3>(log);
  vector_rules<cuvec3f>(log);
  vector_rules<cuvec3i>(log);
  vector_rules<cuvec4>(log);
  vector_rules<cuvec4f>(log);
  vector_rules<cuvec4i>(log);
  integer_division(log);
  self_scaling<cuvec2, 2>(log);
  self_scaling<cuvec3f, 3>(log);
  self_scaling<cuvec4i, 4>(log);
  self_scaling<cumat2, 4>(log);
  self_scaling<cumat2f, 4>(log);
  self_scaling<cumat3, 9>(log);
  self_scaling<cumat3f, 9>(log);
  self_scaling<cumat4, 16>(log);
  self_scaling<cumat4f, 16>(log);
  negation_gives_negative_zero<cuvec2>(log);
  negation_gives_negative_zero<cuvec3f>(log);
  negation_gives_negative_zero<cuvec4>(log);
  matrix_layout<cumat2>(log);
  matrix_layout<cumat2f>(log);
  matrix_layout<cumat3>(log);
  matrix_layout<cumat3f>(log);
  matrix_layout<cumat4>(log);
  matrix_layout<cumat4f>(log);
  products<cumat2>(log);
  products<cumat2f>(log);
  products<cumat3>(log);
  products<cumat3f>(log);
  products<cumat4>(log);
  products<cumat4f>(log);
  determinants<cumat2>(log);
  determinants<cumat2f>(log);
  determinants<cumat3>(log);
  determinants<cumat3f>(log);
  determinants<cumat4>(log);
  determinants<cumat4f>(log);
  norms(log);
  normalize_and_project(log);
  cross_and_hodge(log);
  rotations(log);
  return log.count;
}

}  // namespace cuvec_cases
