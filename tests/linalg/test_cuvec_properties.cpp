/*
 * Checks the matrix and vector types by laws that must hold on random input, instead of by stored
 * results. Each test seeds its own generator with a fixed number, so a failing sample comes back
 * on a rerun, and then draws kSamples cases. The matrix tests take their input from random_matrix
 * and their size, scalar type and tolerance from mat_info, so one body serves each listed type.
 * Results that only move or repeat values are compared exactly; those that round differently get a
 * tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <type_traits>

#include "linalg/cuvec2.cuh"
#include "linalg/cuvec2f.cuh"
#include "linalg/cuvec3.cuh"
#include "linalg/cuvec3f.cuh"
#include "linalg/cuvec4.cuh"
#include "linalg/cuvec4f.cuh"

// Each type a case named after it, so that test names read
// "<type_case::cumat4f>" rather than the template's full spelling.
namespace type_case {
// An empty tag: the typed tests are instantiated with it and reach the real type through its
// member type, so a new type needs both a line here and an entry in the type list.
#define KYLCU_TYPE_CASE(name) \
  struct name {               \
    using type = kylcuda::name; \
  };
KYLCU_TYPE_CASE(cumat2)
KYLCU_TYPE_CASE(cumat2f)
KYLCU_TYPE_CASE(cumat3)
KYLCU_TYPE_CASE(cumat3f)
KYLCU_TYPE_CASE(cumat4)
KYLCU_TYPE_CASE(cumat4f)
KYLCU_TYPE_CASE(cuvec3)
KYLCU_TYPE_CASE(cuvec3f)
#undef KYLCU_TYPE_CASE
}  // namespace type_case

namespace {

using namespace kylcuda;

constexpr int kSamples = 3000;

template <class M>
struct mat_info {
  using V = typename M::V;
  using T = detail::vscalar_t<V>;
  static constexpr int n = detail::vec_traits<V>::n;
  // Tolerances for results of order one.
  static constexpr double tol = sizeof(T) == 8 ? 1e-12 : 2e-5;
};

// Diagonally dominant with random signs on the diagonal: well conditioned,
// with |det| far above the 4x4 singularity threshold.
template <class M>
M random_matrix(std::mt19937_64 &rng) {
  using I = mat_info<M>;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  M a;
  for (int i = 0; i < I::n; ++i)
    for (int j = 0; j < I::n; ++j) a(i, j) = typename I::T(u(rng));
  // Overwrites the diagonal filled above with magnitudes from n to n + 2. The other entries of a
  // row add up to at most n - 1, so the diagonal wins by at least 1: for n = 4, 4 or more against
  // 3 at most. That keeps |det| at 1 or more.
  for (int i = 0; i < I::n; ++i) a(i, i) = typename I::T((u(rng) < 0 ? -1 : 1) * (I::n + 1 + u(rng)));
  return a;
}

template <class M>
class MatrixProperties : public ::testing::Test {};

using MatrixTypes = ::testing::Types<type_case::cumat2, type_case::cumat2f, type_case::cumat3, type_case::cumat3f,
                                     type_case::cumat4, type_case::cumat4f>;
TYPED_TEST_SUITE(MatrixProperties, MatrixTypes);

TYPED_TEST(MatrixProperties, InverseTimesMatrixIsTheIdentity) {
  using M = typename TypeParam::type;
  using I = mat_info<M>;
  std::mt19937_64 rng(11);
  for (int s = 0; s < kSamples; ++s) {
    M a = random_matrix<M>(rng);
    const M before = a;
    const M inv = a.inverse();
    const M left = a * inv, right = inv * a;
    for (int i = 0; i < I::n; ++i)
      for (int j = 0; j < I::n; ++j) {
        const double e = i == j ? 1.0 : 0.0;
        ASSERT_NEAR(left(i, j), e, I::tol) << "sample " << s << " (" << i << ", " << j << ")";
        ASSERT_NEAR(right(i, j), e, I::tol) << "sample " << s << " (" << i << ", " << j << ")";
      }
    for (int k = 0; k < I::n * I::n; ++k) ASSERT_EQ(a[k], before[k]) << "inverse() changed its receiver";
    // On a const matrix: the same results.
    const M cinv = before.inverse();
    // Equality is exact because both calls work on the same values. The receiver a is not const
    // and before is, so separate const and non-const overloads, if the type has them, are held to
    // each other.
    for (int k = 0; k < I::n * I::n; ++k) ASSERT_EQ(cinv[k], inv[k]) << "const inverse(), sample " << s;
    ASSERT_EQ(before.det(), a.det()) << "const det(), sample " << s;
  }
}

TYPED_TEST(MatrixProperties, DeterminantIsMultiplicative) {
  using M = typename TypeParam::type;
  using I = mat_info<M>;
  std::mt19937_64 rng(12);
  for (int s = 0; s < kSamples; ++s) {
    M a = random_matrix<M>(rng), b = random_matrix<M>(rng);
    M ab = a * b;
    const double da = a.det(), db = b.det(), dab = ab.det();
    // The tolerance is relative because determinants grow with size: for n = 4 the diagonal alone
    // multiplies to between 256 and 1296, so da * db can pass a million. The transpose check below
    // has no matrix product before it and goes without the factor 10.
    ASSERT_NEAR(dab, da * db, I::tol * 10 * std::fabs(da * db)) << "sample " << s;
    M at = a.transpose();
    ASSERT_NEAR(at.det(), da, I::tol * std::fabs(da)) << "sample " << s;
  }
}

TYPED_TEST(MatrixProperties, TransposeTwiceIsTheMatrix) {
  using M = typename TypeParam::type;
  using I = mat_info<M>;
  std::mt19937_64 rng(13);
  for (int s = 0; s < kSamples; ++s) {
    const M a = random_matrix<M>(rng);
    const M t = a.transpose(), tt = t.transpose();
    for (int i = 0; i < I::n; ++i)
      for (int j = 0; j < I::n; ++j) {
        ASSERT_EQ(tt(i, j), a(i, j));
        // Needed beside the check above, which a transpose that returned its input unchanged would
        // also pass.
        ASSERT_EQ(t(i, j), a(j, i));
      }
  }
}

// (a b) v == a (b v) and v (a b) == (v a) b tie the two vector products to
// the matrix product.
TYPED_TEST(MatrixProperties, VectorProductsAgreeWithTheMatrixProduct) {
  using M = typename TypeParam::type;
  using I = mat_info<M>;
  using V = typename I::V;
  std::mt19937_64 rng(14);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int s = 0; s < kSamples; ++s) {
    const M a = random_matrix<M>(rng), b = random_matrix<M>(rng);
    V v;
    for (int k = 0; k < I::n; ++k) v[k] = typename I::T(u(rng));
    const V r1 = (a * b) * v, r2 = a * (b * v);
    const V l1 = v * (a * b), l2 = (v * a) * b;
    const V tr = a.transpose() * v, vt = v * a;
    for (int k = 0; k < I::n; ++k) {
      // For n = 4 an entry of a * b can reach 6 * 6 + 3 = 39, so these results are not of order
      // one and the tolerance is widened. The last check involves a single product and keeps the
      // plain one.
      ASSERT_NEAR(r1[k], r2[k], I::tol * 100);
      ASSERT_NEAR(l1[k], l2[k], I::tol * 100);
      ASSERT_NEAR(tr[k], vt[k], I::tol);
    }
  }
}

template <class V>
class Vector3Properties : public ::testing::Test {};
using Vector3Types = ::testing::Types<type_case::cuvec3, type_case::cuvec3f>;
TYPED_TEST_SUITE(Vector3Properties, Vector3Types);

// One name for both element types lets the typed test below call the cross product without knowing
// which it has.
cuvec3 cross(const cuvec3 &a, const cuvec3 &b) { return cuvec3_cross(a, b); }
cuvec3f cross(const cuvec3f &a, const cuvec3f &b) { return cuvec3f_cross(a, b); }

TYPED_TEST(Vector3Properties, HodgeDualIsInvertibleAndCrossesFromTheRight) {
  using V = typename TypeParam::type;
  using T = detail::vscalar_t<V>;
  std::mt19937_64 rng(15);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  for (int s = 0; s < kSamples; ++s) {
    const V v(T(u(rng)), T(u(rng)), T(u(rng))), w(T(u(rng)), T(u(rng)), T(u(rng)));
    const V back = hodge_dual(hodge_dual(v));
    ASSERT_EQ(back.x, v.x);
    ASSERT_EQ(back.y, v.y);
    ASSERT_EQ(back.z, v.z);
    // The order of the cross product matters: v = (1, 2, 3) and w = (4, 5, 6) must give w x v =
    // (3, -6, 3), while v x w has the opposite signs.
    const V hw = hodge_dual(v) * w, c = cross(w, v);
    ASSERT_EQ(hw.x, c.x) << "sample " << s;
    ASSERT_EQ(hw.y, c.y) << "sample " << s;
    ASSERT_EQ(hw.z, c.z) << "sample " << s;
  }
}

// The rotation is Rij = c dij + (1 - c) ni nj + s eijk nk with n the unit
// axis: orthogonal, determinant 1, and R v turns v by -angle.
TYPED_TEST(Vector3Properties, RotationsAreOrthogonalAndTurnTheStatedWay) {
  using V = typename TypeParam::type;
  using T = detail::vscalar_t<V>;
  std::mt19937_64 rng(16);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double tol = 2e-6;
  for (int s = 0; s < kSamples; ++s) {
    const V axis(T(u(rng)), T(u(rng)), T(u(rng)));
    const T angle = T(4 * u(rng));
    auto r = rotmat_from_axisangle(axis, angle);
    const auto rrt = r * r.transpose();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ASSERT_NEAR(rrt(i, j), i == j ? 1.0 : 0.0, tol) << "sample " << s;
    ASSERT_NEAR(r.det(), 1.0, tol) << "sample " << s;

    // The axis is passed to the library unnormalized; the expected matrix is built here in double
    // from the unit axis, so a missing normalization would show.
    const double len = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    const double n[3] = {axis.x / len, axis.y / len, axis.z / len};
    const double c = std::cos(double(angle)), sn = std::sin(double(angle));
    // Holds eijk nk, whose signs set the direction of the turn. For n = (0, 0, 1) and a quarter
    // turn, c = 0 and s = 1 give a first column of (0, -1, 0): x goes to -y.
    const double eps_n[3][3] = {{0, n[2], -n[1]}, {-n[2], 0, n[0]}, {n[1], -n[0], 0}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double e = (i == j ? c : 0.0) + (1 - c) * n[i] * n[j] + sn * eps_n[i][j];
        ASSERT_NEAR(r(i, j), e, tol) << "sample " << s << " (" << i << ", " << j << ")";
      }
    // The axis stays put.
    const V un(static_cast<T>(n[0]), static_cast<T>(n[1]), static_cast<T>(n[2]));
    // For v = n the formula leaves c n + (1 - c) n = n, since the antisymmetric part gives zero.
    const V turned = r * un;
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(turned[k], un[k], tol);
  }
}

TEST(Rotation2Properties, TurnsCounterClockwiseAndIsOrthogonal) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  for (int s = 0; s < kSamples; ++s) {
    const double a = u(rng);
    cumat2 r = cumat2_rot_from_angle(a);
    cumat2f rf = cumat2f_rot_from_angle(float(a));
    const cuvec2 v(u(rng), u(rng));
    const cuvec2 got = r * v;
    const double c = std::cos(a), sn = std::sin(a);
    ASSERT_NEAR(got.x, c * v.x - sn * v.y, 1e-5);
    ASSERT_NEAR(got.y, sn * v.x + c * v.y, 1e-5);
    ASSERT_NEAR(r.det(), 1.0, 1e-6);
    ASSERT_NEAR(rf.det(), 1.0f, 1e-6f);
    // The turn is positive: the cross product of v and R v has the sign of sin.
    if (std::fabs(sn) > 1e-3) {
      // The cross product equals |v|^2 sin a, so multiplying by sn gives a positive number for
      // either direction: v = (1, 0) turned by -90 degrees gives -1 * -1 = 1. Angles with a tiny
      // sine are skipped, as rounding could decide the sign.
      ASSERT_GT(cuvec2_cross(v, got) * sn, 0.0);
    }
  }
}

// Double norms carry single precision: each is a float value widened.
TEST(NormProperties, DoubleNormsAreSinglePrecisionValues) {
  std::mt19937_64 rng(18);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  int differs_from_double = 0;
  for (int s = 0; s < kSamples; ++s) {
    const cuvec2 a(u(rng), u(rng));
    const cuvec3 b(u(rng), u(rng), u(rng));
    cuvec4 c(u(rng), u(rng), u(rng), u(rng));
    const double n2 = cuvec2_norm(a), n3 = cuvec3_norm(b), n4 = cuvec4_norm(c);
    ASSERT_EQ(n2, double(float(n2)));
    ASSERT_EQ(n3, double(float(n3)));
    ASSERT_EQ(n4, double(float(n4)));
    const double exact3 = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    ASSERT_NEAR(n3, exact3, 1e-6 * exact3);
    differs_from_double += n3 != exact3;
    // The unit vector and the projection follow from the same norm.
    const cuvec3 unit = cuvec3_normalize(b);
    ASSERT_NEAR(cuvec3_dot(unit, unit), 1.0, 1e-6);
    const cuvec3 w(u(rng), u(rng), u(rng));
    const cuvec3 p = cuvec3_proj(w, b);
    // What is left of w must be perpendicular to b, and the next line requires p to be parallel to
    // it. Both tolerances scale with |b|^2: 3e-3 for b = (10, 10, 10).
    ASSERT_NEAR(cuvec3_dot(w - p, b), 0.0, 1e-5 * cuvec3_dot(b, b));
    ASSERT_NEAR(cuvec3_norm(cuvec3_cross(p, b)), 0.0, 1e-5 * cuvec3_dot(b, b));
  }
  // A double root rarely fits a float exactly, so more than 1500 of the 3000 norms must differ
  // from it; a norm changed to full double precision would fail here too.
  EXPECT_GT(differs_from_double, kSamples / 2);
}

}  // namespace
