// Known answers of the complex types: case structs and the tables both types
// share, and the cases where they differ (float range, exact float angles).
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

#include "complex/kylcu_comp128.cuh"
#include "complex/kylcu_comp64.cuh"
#include "support/kylcu_cases.cuh"

namespace complex_cases {

using kylcu_cases::near;
using kylcu_cases::same;
using kylcuda::cmp::cucomp128;
using kylcuda::cmp::cucomp64;

template <class C>
struct real_of;
template <>
struct real_of<cucomp128> {
  using type = double;
  static constexpr double loose = 1e-14;
};
template <>
struct real_of<cucomp64> {
  using type = float;
  static constexpr float loose = 4e-6f;
};
template <class C>
using real_t = typename real_of<C>::type;
template <class C>
constexpr real_t<C> loose = real_of<C>::loose;

template <class R>
constexpr R qnan = std::numeric_limits<R>::quiet_NaN();
template <class R>
constexpr R rinf = std::numeric_limits<R>::infinity();

template <class C>
inline __host__ __device__ bool near_c(const C &got, real_t<C> re, real_t<C> im, real_t<C> tol) {
  return near(got.re, re, tol) && near(got.im, im, tol);
}

enum Op { add, sub, mul, dvd, c_add_r, c_sub_r, c_mul_r, c_div_r, r_add_c, r_sub_c, r_mul_c, r_div_c, neg, cnj };

// x op y, where a real operand is y.re (c_*_r) or x.re (r_*_c).
template <class C>
struct BinCase {
  using R = real_t<C>;
  R xr, xi, yr, yi;
  Op op;
  R er, ei, tol;
  const char *what;
  __host__ __device__ bool check() const {
    const C x(xr, xi), y(yr, yi);
    C z;
    switch (op) {
      case add: z = x + y; break;
      case sub: z = x - y; break;
      case mul: z = x * y; break;
      case dvd: z = x / y; break;
      case c_add_r: z = x + yr; break;
      case c_sub_r: z = x - yr; break;
      case c_mul_r: z = x * yr; break;
      case c_div_r: z = x / yr; break;
      case r_add_c: z = xr + y; break;
      case r_sub_c: z = xr - y; break;
      case r_mul_c: z = xr * y; break;
      case r_div_c: z = xr / y; break;
      case neg: z = -x; break;
      case cnj:
        z = x.conj();
        if (!same(conj(x).re, z.re) || !same(conj(x).im, z.im)) return false;
        break;
    }
    return near_c(z, er, ei, tol);
  }
};

template <class C, class R = real_t<C>>
const BinCase<C> bin_cases[] = {
    {1, 1, 1, -1, add, 2, 0, 0, "(1,1) + (1,-1)"},
    {1, 1, 1, -1, sub, 0, 2, 0, "(1,1) - (1,-1)"},
    {1, 1, 1, -1, mul, 2, 0, 0, "(1,1) * (1,-1)"},
    {1, 1, 1, -1, dvd, 0, 1, 0, "(1,1) / (1,-1)"},
    {1, 2, 3, 4, mul, -5, 10, 0, "(1,2) * (3,4)"},
    {1, 2, 3, 4, dvd, R(0.44), R(0.08), loose<C>, "(1,2) / (3,4)"},
    {1, 1, 0, 0, dvd, qnan<R>, qnan<R>, 0, "division by zero gives NaN parts"},
    {1, 2, 3, 0, c_add_r, 4, 2, 0, "(1,2) + 3"},
    {1, 2, 3, 0, c_sub_r, -2, 2, 0, "(1,2) - 3"},
    {1, 2, 3, 0, c_mul_r, 3, 6, 0, "(1,2) * 3"},
    {3, 6, 3, 0, c_div_r, 1, 2, 0, "(3,6) / 3"},
    {3, 0, 1, 2, r_add_c, 4, 2, 0, "3 + (1,2)"},
    {2, 0, 1, 1, r_sub_c, 1, -1, 0, "2 - (1,1)"},
    {2, 0, 1, 0, r_sub_c, 1, R(-0.0), 0, "2 - (1,0): the imaginary part is -0"},
    {3, 0, 1, 2, r_mul_c, 3, 6, 0, "3 * (1,2)"},
    {2, 0, 0, 1, r_div_c, 0, -2, 0, "2 / (0,1)"},
    {3, 0, 3, 4, r_div_c, R(0.36), R(-0.48), loose<C>, "3 / (3,4)"},
    {0, 0, 0, 0, neg, R(-0.0), R(-0.0), 0, "-(0,0) flips both zeros"},
    {1, -2, 0, 0, neg, -1, 2, 0, "-(1,-2)"},
    {1, 0, 0, 0, cnj, 1, R(-0.0), 0, "conj (1,0)"},
    {1, 2, 0, 0, cnj, 1, -2, 0, "conj (1,2)"},
};

enum Cmp { EQ = 1, NE = 2, GT = 4, LT = 8, GE = 16, LE = 32 };

template <class C>
struct CmpCase {
  using R = real_t<C>;
  R xr, xi, yr, yi;
  int want;
  const char *what;
  __host__ __device__ bool check() const {
    const C x(xr, xi), y(yr, yi);
    const int got = (x == y ? EQ : 0) | (x != y ? NE : 0) | (x > y ? GT : 0) | (x < y ? LT : 0) |
                    (x >= y ? GE : 0) | (x <= y ? LE : 0);
    return got == want;
  }
};

template <class C, class R = real_t<C>>
const CmpCase<C> cmp_cases[] = {
    {0, 0, R(-0.0), 0, EQ | GE | LE, "(0,0) vs (-0,0)"},
    {1, qnan<R>, 1, qnan<R>, NE, "(1,NaN) vs itself"},
    {1, 5, 0, 100, NE | GT | GE, "(1,5) vs (0,100): real part first"},
    {0, 100, 1, 5, NE | LT | LE, "(0,100) vs (1,5)"},
    {1, 2, 1, 1, NE | GT | GE, "(1,2) vs (1,1)"},
    {1, 2, 1, 3, NE | LT | LE, "(1,2) vs (1,3)"},
    {qnan<R>, 0, 1, 0, NE, "NaN real part, left"},
    {1, 0, qnan<R>, 0, NE, "NaN real part, right"},
    {1, 1, 1, 1, EQ | GE | LE, "equal"},
};

enum Pred { NAN_ = 1, INF_ = 2, REAL_ = 4, IMAG_ = 8, ZERO_ = 16 };

template <class C>
struct PredCase {
  using R = real_t<C>;
  R re, im;
  int want;
  const char *what;
  __host__ __device__ bool check() const {
    const C z(re, im);
    const int got = (z.isnan() ? NAN_ : 0) | (z.isinf() ? INF_ : 0) | (z.isreal() ? REAL_ : 0) |
                    (z.isimag() ? IMAG_ : 0) | (z.iszero() ? ZERO_ : 0);
    return got == want;
  }
};

template <class C, class R = real_t<C>>
const PredCase<C> pred_cases[] = {
    {rinf<R>, 0, INF_ | REAL_, "(inf,0)"},
    {qnan<R>, 0, NAN_ | REAL_, "(NaN,0)"},
    {3, R(-0.0), REAL_, "(3,-0)"},
    {0, qnan<R>, NAN_ | IMAG_, "(0,NaN) is not zero"},
    {0, 0, REAL_ | IMAG_ | ZERO_, "(0,0)"},
    {R(-0.0), R(-0.0), REAL_ | IMAG_ | ZERO_, "(-0,-0)"},
    {0, -rinf<R>, INF_ | IMAG_, "(0,-inf)"},
    {-rinf<R>, qnan<R>, NAN_ | INF_, "(-inf,NaN)"},
    {1, 1, 0, "(1,1)"},
    {std::numeric_limits<R>::max(), 0, REAL_, "largest finite is not infinite"},
};

enum Fn { f_exp, f_sin, f_cos, f_tan, f_sinh, f_cosh, f_tanh, f_log, f_csgn };

template <class C>
struct FnCase {
  using R = real_t<C>;
  R re, im;
  Fn fn;
  R er, ei, tol;
  const char *what;
  __host__ __device__ bool check() const {
    const C z(re, im);
    C w;
    switch (fn) {
      case f_exp: w = exp(z); break;
      case f_sin: w = sin(z); break;
      case f_cos: w = cos(z); break;
      case f_tan: w = tan(z); break;
      case f_sinh: w = sinh(z); break;
      case f_cosh: w = cosh(z); break;
      case f_tanh: w = tanh(z); break;
      case f_log: w = log(z); break;
      case f_csgn: w = csgn(z); break;
    }
    return near_c(w, er, ei, tol);
  }
};

template <class C, class R = real_t<C>>
const FnCase<C> fn_cases[] = {
    {0, 0, f_exp, 1, 0, 0, "exp 0"},
    {1, 1, f_exp, R(1.4686939399158851), R(2.2873552871788423), loose<C>, "exp (1,1)"},
    {0, R(M_PI), f_exp, -1, 0, loose<C>, "exp (0,pi)"},
    {1, 1, f_sin, R(1.2984575814159773), R(0.6349639147847361), loose<C>, "sin (1,1)"},
    {0, 1, f_sin, 0, R(1.1752011936438014), loose<C>, "sin (0,1)"},
    {1, 0, f_sin, R(0.8414709848078965), 0, loose<C>, "sin 1"},
    {1, 1, f_cos, R(0.8337300251311491), R(-0.9888977057628651), loose<C>, "cos (1,1)"},
    {0, 1, f_cos, R(1.5430806348152437), 0, loose<C>, "cos (0,1)"},
    {1, 1, f_tan, R(0.2717525853195118), R(1.0839233273386946), loose<C>, "tan (1,1)"},
    {1, 0, f_tan, R(1.5574077246549023), 0, loose<C>, "tan 1"},
    {1, 1, f_sinh, R(0.6349639147847361), R(1.2984575814159773), loose<C>, "sinh (1,1)"},
    {1, 1, f_cosh, R(0.8337300251311491), R(0.9888977057628651), loose<C>, "cosh (1,1)"},
    {1, 1, f_tanh, R(1.0839233273386946), R(0.2717525853195118), loose<C>, "tanh (1,1)"},
    {0, 1, f_tanh, 0, R(1.5574077246549023), loose<C>, "tanh (0,1)"},
    {1, 0, f_log, 0, 0, 0, "log 1"},
    {1, 1, f_log, R(0.34657359027997264), R(0.7853981633974483), loose<C>, "log (1,1)"},
    {1, -1, f_log, R(0.34657359027997264), R(5.497787143782138), loose<C>, "log (1,-1): argument in [0, 2 pi)"},
    {-1, 0, f_log, 0, R(M_PI), loose<C>, "log -1"},
    {0, -1, f_log, 0, R(4.71238898038469), loose<C>, "log (0,-1)"},
    {0, 0, f_log, -rinf<R>, 0, 0, "log 0"},
    {3, 4, f_csgn, R(0.6), R(0.8), loose<C>, "csgn (3,4)"},
    {-2, 0, f_csgn, -1, 0, 0, "csgn -2"},
    {0, 0, f_csgn, 0, 0, 0, "csgn 0"},
    {qnan<R>, 1, f_csgn, 0, 0, 0, "csgn of NaN is 0"},
};

enum RealFn { r_arg, r_mag };

// The member and the free form of each real-valued function must agree.
template <class C>
struct RealFnCase {
  using R = real_t<C>;
  R re, im;
  RealFn fn;
  R want, tol;
  const char *what;
  __host__ __device__ bool check() const {
    const C z(re, im);
    if (fn == r_arg) return same(arg(z), z.arg()) && near(z.arg(), want, tol);
    return same(z.abs(), z.mag()) && same(abs(z), z.mag()) && near(z.mag(), want, tol);
  }
};

template <class C, class R = real_t<C>>
const RealFnCase<C> realfn_cases[] = {
    {1, 0, r_arg, 0, 0, "arg 1"},
    {0, 1, r_arg, R(M_PI / 2), loose<C>, "arg i"},
    {-1, 0, r_arg, R(M_PI), loose<C>, "arg -1"},
    {0, -1, r_arg, R(4.71238898038469), loose<C>, "arg -i"},
    {1, 1, r_arg, R(M_PI / 4), loose<C>, "arg (1,1)"},
    {0, 0, r_arg, 0, 0, "arg 0"},
    {qnan<R>, 1, r_arg, 0, 0, "arg of NaN is 0"},
    {3, 4, r_mag, 5, 0, "|(3,4)|"},
    {-3, -4, r_mag, 5, 0, "|(-3,-4)|"},
    {0, 0, r_mag, 0, 0, "|0|"},
};

template <class C>
struct PowCase {
  using R = real_t<C>;
  R ar, ai, br, bi, er, ei, tol;
  const char *what;
  __host__ __device__ bool check() const { return near_c(pow(C(ar, ai), C(br, bi)), er, ei, tol); }
};

template <class C, class R = real_t<C>>
const PowCase<C> pow_cases[] = {
    {0, 1, 2, 0, -1, 0, loose<C>, "i^2"},
    {0, 0, 0, 0, 0, 0, 0, "0^0 is 0"},
    {0, 0, 1, 0, 0, 0, 0, "0^1"},
    {qnan<R>, 0, 1, 0, 0, 0, 0, "NaN base gives 0"},
    {2, 0, R(0.5), 0, R(M_SQRT2), 0, loose<C>, "sqrt 2"},
    {-1, 0, R(0.5), 0, 0, 1, loose<C>, "sqrt -1"},
    {1, -1, R(0.5), 0, R(-1.0986841134678098), R(0.45508986056222744), loose<C>,
     "sqrt (1,-1) on the [0, 2 pi) branch"},
    {1, 1, 0, 1, R(0.4288290062943679), R(0.1548717524642468), loose<C>, "(1,1)^i"},
};

// part_mul and part_div scale z by one of its own parts: re when yr is 0, im otherwise.
enum Compound { c_add, c_sub, c_mul, c_div, r_add, r_sub, r_mul, r_div, self_mul, self_div, part_mul, part_div };

// Each compound operator updates the object and returns a reference to it.
template <class C>
struct CompoundCase {
  using R = real_t<C>;
  R zr, zi, yr, yi;
  Compound op;
  R er, ei, tol;
  const char *what;
  __host__ __device__ bool check() const {
    C z(zr, zi);
    const C y(yr, yi);
    C *ret = nullptr;
    const C &self = z;  // the operand is the object itself: read before written
    switch (op) {
      case c_add: ret = &(z += y); break;
      case c_sub: ret = &(z -= y); break;
      case c_mul: ret = &(z *= y); break;
      case c_div: ret = &(z /= y); break;
      case r_add: ret = &(z += yr); break;
      case r_sub: ret = &(z -= yr); break;
      case r_mul: ret = &(z *= yr); break;
      case r_div: ret = &(z /= yr); break;
      case self_mul: ret = &(z *= self); break;
      case self_div: ret = &(z /= self); break;
      case part_mul: ret = &(z *= (yr == 0 ? self.re : self.im)); break;
      case part_div: ret = &(z /= (yr == 0 ? self.re : self.im)); break;
    }
    return ret == &z && near_c(z, er, ei, tol);
  }
};

template <class C, class R = real_t<C>>
const CompoundCase<C> compound_cases[] = {
    {1, 1, 2, 3, c_add, 3, 4, 0, "+= complex"},
    {1, 1, 2, 3, c_sub, -1, -2, 0, "-= complex"},
    {1, 2, 3, 4, c_mul, -5, 10, 0, "*= complex"},
    {1, 2, 3, 4, c_div, R(0.44), R(0.08), loose<C>, "/= complex"},
    {1, 1, 2, 0, r_add, 3, 1, 0, "+= real changes re only"},
    {1, 1, 2, 0, r_sub, -1, 1, 0, "-= real changes re only"},
    {1, 1, 2, 0, r_mul, 2, 2, 0, "*= real scales both"},
    {1, 1, 2, 0, r_div, R(0.5), R(0.5), 0, "/= real scales both"},
    {1, 1, 0, 0, self_mul, 0, 2, 0, "z *= z"},
    {1, 2, 0, 0, self_div, 1, 0, 0, "z /= z"},
    {3, 2, 0, 0, part_mul, 9, 6, 0, "z *= z.re"},
    {4, 2, 0, 0, part_div, 1, R(0.5), 0, "z /= z.re"},
    {3, 2, 1, 0, part_mul, 6, 4, 0, "z *= z.im"},
    {4, 2, 1, 0, part_div, 2, 1, 0, "z /= z.im"},
};

// Construction, assignment and indexing, as one case.
template <class C>
struct BasicsCase {
  const char *what;
  __host__ __device__ bool check() const {
    using R = real_t<C>;
    const C d;
    const C r(R(2.5));
    C a(1, 1);
    a = R(3);
    const C copy(a);
    C b(1, 2);
    int i0 = 0, i1 = 1, i7 = 7, im1 = -1;
    b[i1] = R(5);
    const C &cb = b;
    bool ok = same(d.re, R(0)) && same(d.im, R(0));
    ok = ok && same(r.re, R(2.5)) && same(r.im, R(0));
    ok = ok && same(a.re, R(3)) && same(a.im, R(0)) && copy == a;
    ok = ok && &b[i0] == &b.re && &b[i1] == &b.im && &b[i7] == &b.im && &b[im1] == &b.im;
    ok = ok && &cb[0] == &b.re && &cb[1] == &b.im && &cb[7] == &b.im && &cb[-1] == &b.im;
    ok = ok && same(real(b), R(1)) && same(imag(b), R(5));
    // A literal index on a non-const number writes that part.
    C w(1, 2);
    w[0] = R(9);
    w[3] = R(-4);
    ok = ok && same(w.re, R(9)) && same(w.im, R(-4)) && &w[0] == &w.re && &w[1] == &w.im;
    return ok;
  }
};

template <class C>
const BasicsCase<C> basics_cases[] = {{"constructors, assignment, indexing"}};

template <class C, class V>
void shared_tables(V &&v) {
  v("basics", basics_cases<C>);
  v("binary operators", bin_cases<C>);
  v("comparisons", cmp_cases<C>);
  v("predicates", pred_cases<C>);
  v("functions", fn_cases<C>);
  v("real-valued functions", realfn_cases<C>);
  v("pow", pow_cases<C>);
  v("compound assignment", compound_cases<C>);
}

// Exact angles where the library's pi (one ulp above the nearest double)
// shows through, and the range of the unscaled double formulas.
const RealFnCase<cucomp128> comp128_range_real[] = {
    {1.0, -1e-300, r_arg, 2.0 * kylcuda::pi, 0.0, "tiny negative angle wraps to exactly 2 pi"},
    {1.0, -0.0, r_arg, -0.0, 0.0, "(1,-0) has the angle -0"},
    {3e19, 4e19, r_mag, 5e19, 1e5, "|(3e19,4e19)| is finite in double"},
    {3e200, 4e200, r_mag, kylcuda::inf, 0.0, "|(3e200,4e200)| overflows"},
    {3e-170, 4e-170, r_mag, 0.0, 0.0, "|(3e-170,4e-170)| underflows"},
    {DBL_MAX, 0.0, r_mag, kylcuda::inf, 0.0, "the square of a large part overflows"},
};
const BinCase<cucomp128> comp128_range_bin[] = {
    {1, 0, 3e19, 4e19, dvd, 1.2e-20, -1.6e-20, 1e-34, "quotient by (3e19,4e19) is fine in double"},
    {1, 0, 1e200, 0, dvd, 0.0, 0.0, 0.0, "quotient's denominator overflows"},
};
const FnCase<cucomp128> comp128_range_fn[] = {
    {3e19, 4e19, f_log, 45.35855467932097, 0.9272952180016122, 1e-14, "log (3e19,4e19)"},
    {3e19, 4e19, f_csgn, 0.6, 0.8, 1e-15, "csgn (3e19,4e19)"},
    {46.0, 0.0, f_tanh, 1.0, 0.0, 1e-15, "tanh 46"},
};
const PowCase<cucomp128> comp128_range_pow[] = {
    {3e19, 4e19, 1.0, 0.0, 3e19, 4e19, 1e6, "(3e19,4e19)^1"},
};

template <class V>
void comp128_range_tables(V &&v) {
  v("cucomp128 angles and range: real-valued functions", comp128_range_real);
  v("cucomp128 angles and range: binary operators", comp128_range_bin);
  v("cucomp128 angles and range: functions", comp128_range_fn);
  v("cucomp128 angles and range: pow", comp128_range_pow);
}

// The angles come out as exact floats, and the float formulas overflow where
// the double type (same inputs, comp128_range_tables) still works: these
// cases fail if any step runs in double.
const float three_halves_pi_f = static_cast<float>(2.0 * kylcuda::pi - static_cast<double>(kylcuda::pif / 2.0f));
const RealFnCase<cucomp64> comp64_range_real[] = {
    {0.0f, 1.0f, r_arg, kylcuda::pif / 2.0f, 0.0f, "arg i is the float pi/2"},
    {0.0f, -1.0f, r_arg, three_halves_pi_f, 0.0f, "arg -i is 3 pi/2 as a float"},
    {1.0f, -1e-30f, r_arg, static_cast<float>(2.0 * kylcuda::pi), 0.0f, "tiny negative angle: the float 2 pi"},
    {3e19f, 4e19f, r_mag, kylcuda::finf, 0.0f, "|(3e19,4e19)| overflows in float"},
    {3e-24f, 4e-24f, r_mag, 0.0f, 0.0f, "|(3e-24,4e-24)| underflows in float"},
    {FLT_MAX, 0.0f, r_mag, kylcuda::finf, 0.0f, "the square of a large part overflows"},
};
const PredCase<cucomp64> comp64_range_pred[] = {
    {3.4028235e38f, 0.0f, REAL_, "(3.4028235e38, 0) is finite"},
};
const BinCase<cucomp64> comp64_range_bin[] = {
    {1, 0, 3e19f, 4e19f, dvd, 0.0f, -0.0f, 0.0f, "quotient's denominator overflows"},
    {1, 0, 3e-24f, 4e-24f, dvd, kylcuda::finf, -kylcuda::finf, 0.0f, "quotient's denominator underflows"},
};
const FnCase<cucomp64> comp64_range_fn[] = {
    {-1.0f, 0.0f, f_log, 0.0f, kylcuda::pif, 0.0f, "log -1 is (0, pi as a float)"},
    {3e19f, 4e19f, f_log, kylcuda::finf, 0.92729521f, 1e-7f, "log (3e19,4e19): the modulus overflows"},
    {3e19f, 4e19f, f_csgn, 0.0f, 0.0f, 0.0f, "csgn (3e19,4e19) divides by an infinite modulus"},
    {46.0f, 0.0f, f_tanh, kylcuda::fnan, 0.0f, 0.0f, "tanh 46: the float quotient overflows to inf / inf"},
};
const PowCase<cucomp64> comp64_range_pow[] = {
    {3e19f, 4e19f, 1.0f, 0.0f, kylcuda::fnan, kylcuda::fnan, 0.0f, "(3e19,4e19)^1: the infinite log gives NaN parts"},
};

template <class V>
void comp64_range_tables(V &&v) {
  v("cucomp64 angles and range: real-valued functions", comp64_range_real);
  v("cucomp64 angles and range: predicates", comp64_range_pred);
  v("cucomp64 angles and range: binary operators", comp64_range_bin);
  v("cucomp64 angles and range: functions", comp64_range_fn);
  v("cucomp64 angles and range: pow", comp64_range_pow);
}

template <class V>
void for_each_table(V &&v) {
  shared_tables<cucomp128>(v);
  comp128_range_tables(v);
  shared_tables<cucomp64>(v);
  comp64_range_tables(v);
}

}  // namespace complex_cases
