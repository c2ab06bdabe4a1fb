/*
 * Pins down the compile-time interface of the vector and matrix types: their memory layout, exact
 * function signatures, which operators are members, and which expressions must not compile. Most
 * of the work is done by static_assert over detection traits, so a broken rule stops the build
 * before any test runs. The traits pair a false primary template with a specialization that takes
 * part only when an expression or member is well formed. The run-time tests then cover what types
 * alone cannot show: values after scalar conversion, operators applied to derived types, and
 * diagnostics that print nothing.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "linalg/cuvec2.cuh"
#include "linalg/cuvec2f.cuh"
#include "linalg/cuvec2i.cuh"
#include "linalg/cuvec3.cuh"
#include "linalg/cuvec3f.cuh"
#include "linalg/cuvec3i.cuh"
#include "linalg/cuvec4.cuh"
#include "linalg/cuvec4f.cuh"
#include "linalg/cuvec4i.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using namespace kylcuda;

// The types hold their elements and nothing else, and copy as raw bytes (as
// kernel arguments and device copies need).
template <class X, class T, int n>
constexpr bool plain_value() {
  // The size test rules out padding and hidden members: cuvec3 must be exactly 3 * 8 = 24 bytes.
  // Standard layout is what lets offsetof be used below, and trivial copying is what makes a byte
  // copy a valid copy.
  return sizeof(X) == n * sizeof(T) && std::is_standard_layout_v<X> && std::is_trivially_copyable_v<X> &&
         std::is_trivially_destructible_v<X>;
}
static_assert(plain_value<cuvec2, double, 2>() && plain_value<cuvec2f, float, 2>() && plain_value<cuvec2i, int, 2>());
static_assert(plain_value<cuvec3, double, 3>() && plain_value<cuvec3f, float, 3>() && plain_value<cuvec3i, int, 3>());
static_assert(plain_value<cuvec4, double, 4>() && plain_value<cuvec4f, float, 4>() && plain_value<cuvec4i, int, 4>());
// A matrix of dimension n counts n * n elements, so these take 4, 9 and 16 where the vectors take
// 2, 3 and 4.
static_assert(plain_value<cumat2, double, 4>() && plain_value<cumat2f, float, 4>());
static_assert(plain_value<cumat3, double, 9>() && plain_value<cumat3f, float, 9>());
static_assert(plain_value<cumat4, double, 16>() && plain_value<cumat4f, float, 16>());
// With no gaps between 8-byte elements the members must lie in the order x, y, z, w, which code
// that treats the vector as an array relies on.
static_assert(offsetof(cuvec4, x) == 0 && offsetof(cuvec4, y) == 8 && offsetof(cuvec4, z) == 16 &&
              offsetof(cuvec4, w) == 24);
// In the float vector z follows two 4-byte elements, and the matrix storage begins at the address
// of the matrix itself.
static_assert(offsetof(cuvec3f, z) == 8 && offsetof(cumat3, m) == 0);

// The free functions of the four-component family take non-const
// references; the others take const references.
static_assert(std::is_same_v<decltype(&cuvec4_dot), double (*)(cuvec4 &, cuvec4 &)>);
static_assert(std::is_same_v<decltype(&cuvec4_norm), double (*)(cuvec4 &)>);
static_assert(std::is_same_v<decltype(&cuvec4_normalize), cuvec4 (*)(cuvec4 &)>);
static_assert(std::is_same_v<decltype(&cuvec4_proj), cuvec4 (*)(cuvec4 &, cuvec4 &)>);
static_assert(std::is_same_v<decltype(&cuvec4f_dot), float (*)(cuvec4f &, cuvec4f &)>);
static_assert(std::is_same_v<decltype(&cuvec4f_norm), float (*)(cuvec4f &)>);
static_assert(std::is_same_v<decltype(&cuvec4f_normalize), cuvec4f (*)(cuvec4f &)>);
static_assert(std::is_same_v<decltype(&cuvec4f_proj), cuvec4f (*)(cuvec4f &, cuvec4f &)>);
// The reverse of the signature checks: a const argument cannot bind to a non-const reference, so
// such a call must be refused.
static_assert(!std::is_invocable_v<decltype(cuvec4_dot), const cuvec4 &, cuvec4 &>);
static_assert(!std::is_invocable_v<decltype(cuvec4_norm), cuvec4>);  // no temporaries
static_assert(!std::is_invocable_v<decltype(cuvec4f_proj), cuvec4f &, const cuvec4f &>);

// Comparing the type of the address fixes the return and parameter types exactly, where a test
// call would let an implicit conversion hide a change. It also requires the name to have a single
// overload, since the address of an overloaded function has no type of its own.
static_assert(std::is_same_v<decltype(&cuvec2_dot), double (*)(const cuvec2 &, const cuvec2 &)>);
static_assert(std::is_same_v<decltype(&cuvec2_cross), double (*)(const cuvec2 &, const cuvec2 &)>);
static_assert(std::is_same_v<decltype(&cuvec2_norm), double (*)(const cuvec2 &)>);
static_assert(std::is_same_v<decltype(&cuvec2_normalize), cuvec2 (*)(const cuvec2 &)>);
static_assert(std::is_same_v<decltype(&cuvec2_proj), cuvec2 (*)(const cuvec2 &, const cuvec2 &)>);
// The angle is taken by const reference in the scalar type of the matrix, double here and float
// for cumat2f.
static_assert(std::is_same_v<decltype(&cumat2_rot_from_angle), cumat2 (*)(const double &)>);
static_assert(std::is_same_v<decltype(&cuvec2f_cross), float (*)(const cuvec2f &, const cuvec2f &)>);
static_assert(std::is_same_v<decltype(&cuvec2f_norm), float (*)(const cuvec2f &)>);
static_assert(std::is_same_v<decltype(&cumat2f_rot_from_angle), cumat2f (*)(const float &)>);
static_assert(std::is_same_v<decltype(&cuvec3_dot), double (*)(const cuvec3 &, const cuvec3 &)>);
static_assert(std::is_same_v<decltype(&cuvec3_cross), cuvec3 (*)(const cuvec3 &, const cuvec3 &)>);
static_assert(std::is_same_v<decltype(&cuvec3_norm), double (*)(const cuvec3 &)>);
static_assert(std::is_same_v<decltype(&cuvec3_normalize), cuvec3 (*)(const cuvec3 &)>);
static_assert(std::is_same_v<decltype(&cuvec3_proj), cuvec3 (*)(const cuvec3 &, const cuvec3 &)>);
static_assert(std::is_same_v<decltype(&cuvec3f_proj), cuvec3f (*)(const cuvec3f &, const cuvec3f &)>);
static_assert(std::is_same_v<decltype(&cumat3_eye), cumat3 (*)()>);
static_assert(std::is_same_v<decltype(&cumat3f_zeros), cumat3f (*)()>);
// hodge_dual is overloaded, so the cast selects the form from vector to matrix. The next line
// checks the way back through the type of a call.
static_assert(std::is_same_v<decltype(static_cast<cumat3 (*)(const cuvec3 &)>(hodge_dual)), cumat3 (*)(const cuvec3 &)>);
static_assert(std::is_same_v<decltype(hodge_dual(std::declval<const cumat3f &>())), cuvec3f>);
// The element type of the result follows the axis: a double vector gives cumat3 and a float vector
// gives cumat3f.
static_assert(std::is_same_v<decltype(rotmat_from_axisangle(std::declval<const cuvec3 &>(), 1.0)), cumat3>);
static_assert(std::is_same_v<decltype(rotmat_from_axisangle(std::declval<const cuvec3f &>(), 1.0f)), cumat3f>);

// det(), inverse() and transpose() are const members.
template <class M, class = void>
struct det_on_const : std::false_type {};
// Chosen only if det() can be called on a const matrix. If det() lost its const, substitution
// would fail quietly and the false primary template would apply.
template <class M>
struct det_on_const<M, std::void_t<decltype(std::declval<const M &>().det())>> : std::true_type {};
template <class M, class = void>
struct inverse_on_const : std::false_type {};
template <class M>
struct inverse_on_const<M, std::void_t<decltype(std::declval<const M &>().inverse())>> : std::true_type {};
// Takes the scalar type from what operator[] returns on a mutable matrix and holds the other
// members to it. The decltype expressions in the body are not guarded by the traits before them,
// so a missing member there ends in a compile error, not in a false result.
template <class M>
constexpr bool matrix_members_ok() {
  using T = std::remove_reference_t<decltype(std::declval<M &>()[0])>;
  // Reading through a const matrix must give const T & and a const pointer, so that it cannot be
  // modified that way, while at() on a mutable matrix gives T &. Compound assignments must return
  // M & for chaining to work on the object itself.
  return det_on_const<M>::value && inverse_on_const<M>::value &&
         std::is_same_v<decltype(std::declval<const M &>().det()), T> &&
         std::is_same_v<decltype(std::declval<const M &>().inverse()), M> &&
         std::is_same_v<decltype(std::declval<const M &>().transpose()), M> &&
         std::is_same_v<decltype(std::declval<const M &>().data()), const T *> &&
         std::is_same_v<decltype(std::declval<const M &>()(0, 0)), const T &> &&
         std::is_same_v<decltype(std::declval<M &>().at(0, 0)), T &> &&
         std::is_same_v<decltype(std::declval<M &>() *= std::declval<const M &>()), M &> &&
         std::is_same_v<decltype(std::declval<M &>() /= T(2)), M &>;
}
static_assert(matrix_members_ok<cumat2>() && matrix_members_ok<cumat2f>());
static_assert(matrix_members_ok<cumat3>() && matrix_members_ok<cumat3f>());
static_assert(matrix_members_ok<cumat4>() && matrix_members_ok<cumat4f>());

// The element constructor takes exactly N*N elements.
static_assert(std::is_constructible_v<cumat2, double, double, double, double>);
// Too few elements must be refused rather than filled up with zeros: a 2x2 matrix needs four, and
// three do not compile.
static_assert(!std::is_constructible_v<cumat2, double, double, double>);
static_assert(std::is_constructible_v<cumat3f, float, float, float, float, float, float, float, float, float>);
static_assert(!std::is_constructible_v<cumat3f, float, float, float, float>);
// The other way to fill a matrix is from a pointer to its elements, checked further below for
// being explicit.
static_assert(std::is_constructible_v<cumat4, const double *>);

// The vector operators of the tables are members; the only member
// operator* and operator/ take a vector and the only member operator- is the
// binary one, so the scalar and negation forms are free functions.
template <class V, class = void>
struct vector_member_ops : std::false_type {};
// The address of an operator can be taken without a cast only while the class has exactly one
// member of that name. A missing operator or a second overload therefore drops this
// specialization, and value is false. That is how a unary member operator- or a scalar member
// operator* would be noticed. The comparisons then demand a vector operand for the binary forms
// and for += and -=, and a scalar for *= and /=.
template <class V>
struct vector_member_ops<V, std::void_t<decltype(&V::operator+), decltype(&V::operator-), decltype(&V::operator*),
                                        decltype(&V::operator/), decltype(&V::operator+=), decltype(&V::operator-=),
                                        decltype(&V::operator*=), decltype(&V::operator/=)>> {
  using T = detail::vscalar_t<V>;
  static constexpr bool value = std::is_same_v<decltype(&V::operator+), V (V::*)(const V &) const> &&
                                std::is_same_v<decltype(&V::operator-), V (V::*)(const V &) const> &&
                                std::is_same_v<decltype(&V::operator*), V (V::*)(const V &) const> &&
                                std::is_same_v<decltype(&V::operator/), V (V::*)(const V &) const> &&
                                std::is_same_v<decltype(&V::operator+=), V &(V::*)(const V &)> &&
                                std::is_same_v<decltype(&V::operator-=), V &(V::*)(const V &)> &&
                                std::is_same_v<decltype(&V::operator*=), V &(V::*)(const T &)> &&
                                std::is_same_v<decltype(&V::operator/=), V &(V::*)(const T &)>;
};
static_assert(vector_member_ops<cuvec2>::value && vector_member_ops<cuvec2f>::value &&
              vector_member_ops<cuvec2i>::value);
static_assert(vector_member_ops<cuvec3>::value && vector_member_ops<cuvec3f>::value &&
              vector_member_ops<cuvec3i>::value);
static_assert(vector_member_ops<cuvec4>::value && vector_member_ops<cuvec4f>::value &&
              vector_member_ops<cuvec4i>::value);

// The matrix operators of the tables are members too; operator*= has a
// scalar and a matrix form, the only member operator* is the matrix product.
template <class M, class T, class = void>
struct matrix_members : std::false_type {};
// Each static_cast picks one overload by its exact signature, which is needed for operator*=
// because it has two. The base class then takes operator* and operator- without a cast, which
// works only while each has a single member form. Adding a scalar product or a negation as a
// member would break the build here.
template <class M, class T>
struct matrix_members<M, T,
                      std::void_t<decltype(static_cast<M (M::*)(const M &) const>(&M::operator+)),
                                  decltype(static_cast<M (M::*)(const M &) const>(&M::operator-)),
                                  decltype(static_cast<M (M::*)(const M &) const>(&M::operator*)),
                                  decltype(static_cast<M &(M::*)(const M &)>(&M::operator+=)),
                                  decltype(static_cast<M &(M::*)(const M &)>(&M::operator-=)),
                                  decltype(static_cast<M &(M::*)(const T &)>(&M::operator*=)),
                                  decltype(static_cast<M &(M::*)(const T &)>(&M::operator/=)),
                                  decltype(static_cast<M &(M::*)(const M &)>(&M::operator*=))>>
    : std::bool_constant<std::is_same_v<decltype(&M::operator*), M (M::*)(const M &) const> &&
                         std::is_same_v<decltype(&M::operator-), M (M::*)(const M &) const>> {};
static_assert(matrix_members<cumat2, double>::value && matrix_members<cumat2f, float>::value);
static_assert(matrix_members<cumat3, double>::value && matrix_members<cumat3f, float>::value);
static_assert(matrix_members<cumat4, double>::value && matrix_members<cumat4f, float>::value);

// The pointer constructor is explicit: neither a pointer nor a literal 0 or
// nullptr passes for a matrix (`cumat3 b = a + 0;` would read through null).
template <class M, class T>
constexpr bool pointer_does_not_convert() {
  // is_constructible_v tests direct initialization, which an explicit constructor allows, while
  // is_convertible_v tests the implicit kind, which it forbids. A literal 0 loses its null pointer
  // meaning once it is passed as a type, so std::nullptr_t stands for that case. Assignment is
  // tested separately, since it could otherwise build a temporary matrix from the pointer.
  return std::is_constructible_v<M, const T *> && !std::is_convertible_v<const T *, M> &&
         !std::is_convertible_v<T *, M> && !std::is_convertible_v<std::nullptr_t, M> &&
         !std::is_assignable_v<M &, std::nullptr_t> && !std::is_assignable_v<M &, const T *>;
}
static_assert(pointer_does_not_convert<cumat2, double>() && pointer_does_not_convert<cumat2f, float>());
static_assert(pointer_does_not_convert<cumat3, double>() && pointer_does_not_convert<cumat3f, float>());
static_assert(pointer_does_not_convert<cumat4, double>() && pointer_does_not_convert<cumat4f, float>());

// Operators that must not exist.
template <class A, class B, class = void>
struct can_divide : std::false_type {};
// True when A / B compiles, whatever the result type; the traits for the other operators work the
// same way.
template <class A, class B>
struct can_divide<A, B, std::void_t<decltype(std::declval<A>() / std::declval<B>())>> : std::true_type {};
template <class A, class B, class = void>
struct can_multiply : std::false_type {};
template <class A, class B>
struct can_multiply<A, B, std::void_t<decltype(std::declval<A>() * std::declval<B>())>> : std::true_type {};
template <class A, class B, class = void>
struct can_mul_assign : std::false_type {};
// Uses A & as the left side, because a compound assignment needs an object it can modify, where
// the other traits take a temporary.
template <class A, class B>
struct can_mul_assign<A, B, std::void_t<decltype(std::declval<A &>() *= std::declval<B>())>> : std::true_type {};
template <class A, class B, class = void>
struct can_compare : std::false_type {};
template <class A, class B>
struct can_compare<A, B, std::void_t<decltype(std::declval<A>() == std::declval<B>())>> : std::true_type {};
template <class A, class B, class = void>
struct can_add : std::false_type {};
template <class A, class B>
struct can_add<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>> : std::true_type {};

// A refused form is paired with an accepted one, so that a trait which was false for every type
// could not pass unnoticed. A matrix can be divided by a scalar, but not a scalar by a matrix.
static_assert(!can_divide<double, cumat3>::value && can_divide<cumat3, double>::value);
// Vectors multiply componentwise with *, yet *= takes a scalar only.
static_assert(!can_mul_assign<cuvec3, cuvec3>::value && can_mul_assign<cuvec3, double>::value);
// Element types do not mix: a double matrix refuses an integer vector, and on the next line a
// float matrix refuses a double one.
static_assert(!can_multiply<cumat3, cuvec3i>::value && can_multiply<cumat3, cuvec3>::value);
static_assert(!can_multiply<cumat4f, cuvec4>::value && can_multiply<cuvec4f, cumat4f>::value);
// Vectors have no operator==, which is why the tests compare them component by component, and a
// scalar cannot be added to a vector.
static_assert(!can_compare<cuvec3, cuvec3>::value && !can_add<cuvec2, double>::value);
static_assert(!can_add<cumat3, int>::value && !can_add<cumat4f, std::nullptr_t>::value);  // a + 0, a + nullptr
// Division is wider for vectors than for matrices: a scalar over a vector and a vector over a
// vector both exist.
static_assert(can_divide<int, cuvec2i>::value && can_divide<cuvec4i, cuvec4i>::value);
// An integer vector does not convert to cuvec2, so the double dot product must refuse it.
static_assert(!std::is_invocable_v<decltype(cuvec2_dot), cuvec2i, cuvec2i>);
static_assert(std::is_same_v<decltype(std::declval<cuvec3i &>() += std::declval<const cuvec3i &>()), cuvec3i &>);
static_assert(std::is_same_v<decltype(std::declval<const cuvec4 &>()[0]), const double &>);

// Scalars convert as for a const T & parameter.
TEST(CuvecTypes, ScalarsOfAnotherArithmeticTypeConvert) {
  // The int 2 becomes a double before the product, as does the divisor of the matrix below. Its
  // element (1, 0) is the third one given, so 3 / 2 must come out as 1.5 and not as the integer
  // quotient 1.
  const cuvec3 v = cuvec3(1, 2, 3) * 2;
  const cuvec2f f = 3 * cuvec2f(1.5f, 2);
  const cumat2 m = cumat2(1, 2, 3, 4) / 2;
  EXPECT_EQ(v.z, 6.0);
  EXPECT_EQ(f.x, 4.5f);
  EXPECT_EQ(m(1, 0), 1.5);
}

// Types derived from a vector or a matrix, as a user may write them: every
// operator takes them where it takes the base type.
struct point3 : cuvec3 {
  using cuvec3::cuvec3;
};
struct pixel2i : cuvec2i {
  using cuvec2i::cuvec2i;
};
struct frame3 : cumat3 {
  using cumat3::cumat3;
};

// Operators written as templates on the exact vector type would fail to deduce a derived class, so
// this test uses derived operands throughout.
TEST(CuvecTypes, OperatorsTakeDerivedTypes) {
  const point3 a(1, 2, 4), b(4, 5, 6);
  // The entries of got and want must stay in the same order, as the index printed on failure names
  // the operator. With a = (1, 2, 4) and b = (4, 5, 6), b / a is (4, 2.5, 1.5) and 2.0 / a is (2,
  // 1, 0.5). These values are exact in binary, so plain equality is enough.
  const cuvec3 got[] = {a + b, b - a, a * b, b / a, a * 2.0, 2.0 * a, a / 2.0, 2.0 / a, -a};
  const cuvec3 want[] = {{5, 7, 10}, {3, 3, 2},   {4, 10, 24}, {4, 2.5, 1.5}, {2, 4, 8},
                         {2, 4, 8},  {0.5, 1, 2}, {2, 1, 0.5}, {-1, -2, -4}};
  for (int c = 0; c < 9; ++c) {
    EXPECT_EQ(got[c].x, want[c].x) << c;
    EXPECT_EQ(got[c].y, want[c].y) << c;
    EXPECT_EQ(got[c].z, want[c].z) << c;
  }
  point3 p = a;
  // The chain goes through (5, 7, 10), (4, 5, 6) and (12, 15, 18) to (6, 7.5, 9). Comparing
  // addresses afterwards shows that each step returned the object itself and not a copy.
  cuvec3 &r = ((((p += b) -= a) *= 3.0) /= 2.0);
  EXPECT_EQ(&r, &p);
  EXPECT_EQ(p.x, 6.0);
  EXPECT_EQ(p.y, 7.5);
  EXPECT_EQ(p.z, 9.0);

  // Through member pointers as well.
  cuvec3 (cuvec3::*const sum)(const cuvec3 &) const = &cuvec3::operator+;
  EXPECT_EQ((a.*sum)(b).z, 10.0);
  const pixel2i q(-7, 7);
  // Integer division truncates toward zero, so -7 / 2 is -3 and not -4; the next line checks the
  // same for 7 / -2 with the scalar on the left.
  EXPECT_EQ((q / 2).x, -3);
  EXPECT_EQ((7 / pixel2i(2, -2)).y, -3);

  // The rows are (0, 1, 0), (-1, 0, 0) and (0, 0, 2). With a = (1, 2, 4), f * a takes rows and
  // gives (2, -1, 8), while a * f takes columns and gives (-2, 1, 8). The matrix is not symmetric,
  // so a mix-up of the two products would show in the signs.
  const frame3 f(0, 1, 0, -1, 0, 0, 0, 0, 2);
  const cuvec3 fv = f * a, vf = a * f;
  EXPECT_EQ(fv.x, 2.0);
  EXPECT_EQ(fv.y, -1.0);
  EXPECT_EQ(fv.z, 8.0);
  EXPECT_EQ(vf.x, -2.0);
  EXPECT_EQ(vf.y, 1.0);
  EXPECT_EQ(vf.z, 8.0);
  // The matrix product gives 0 * 0 + 1 * -1 + 0 * 0 = -1 here, where an elementwise product would
  // give 0.
  EXPECT_EQ((f * f)(0, 0), -1.0);
  EXPECT_EQ((f * 2.0)(2, 2), 4.0);
}

// The diagnostics do nothing, whatever the order and however often.
TEST(CuvecDiagnostics, PrintNothing) {
  void (*const routines[])() = {test_cuvec2_1, test_cuvec2f_1, test_cudavect_logic1, test_cudavectf_logic1};
  // Each round starts one routine later, giving the orders 0123, 1230 and 2301, so a routine that
  // printed only on a repeated call or after another one would be caught. The calls have to run
  // inside the capture for their output to reach the string.
  const std::string out = kylcu_test::capture_stdout([&] {
    for (int round = 0; round < 3; ++round)
      for (int k = 0; k < 4; ++k) routines[(k + round) % 4]();
  });
  EXPECT_EQ(out, "");
}

}  // namespace
