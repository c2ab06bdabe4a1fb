// The GoogleTest side of the complex tests: identities over random operands
// that both types share; the known answers are in complex_cases.cuh.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "complex/complex_cases.cuh"
#include "math/kylcu_cases.hpp"
#include "support/kylcu_test_support.hpp"

namespace complex_cases {

// Distance of two complex values, measured in double so that a float
// overflow does not hide a difference.
template <class C>
double dist(const C &a, const C &b) {
  return std::hypot(double(a.re) - double(b.re), double(a.im) - double(b.im));
}
template <class C>
double norm(const C &a) {
  return std::hypot(double(a.re), double(a.im));
}

// Identities over random operands; tol is relative to the size of the
// values compared.
template <class C>
void expect_identities(double tol) {
  using R = real_t<C>;
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> part(-4.0, 4.0), small(-2.0, 2.0), angle(0.05, 2.0 * M_PI - 0.05);
  const C one(1, 0);
  for (int k = 0; k < 3000; ++k) {
    const C z(R(part(rng)), R(part(rng)));
    const C y(R(part(rng)), R(part(rng)));
    const double nz = norm(z);
    ASSERT_LE(dist(exp(log(z)), z), tol * nz) << z.re << " " << z.im;
    const R lim = log(z).im;
    ASSERT_TRUE(lim >= 0 && lim <= R(2.0 * M_PI)) << "log branch for " << z.re << " " << z.im;
    ASSERT_LE(dist(pow(z, C(2, 0)), z * z), tol * nz * nz) << z.re << " " << z.im;
    ASSERT_LE(dist(csgn(z) * abs(z), z), tol * nz) << z.re << " " << z.im;
    if (norm(y) > 0.1) {
      ASSERT_LE(dist((z / y) * y, z), tol * nz) << z.re << " " << z.im << " / " << y.re << " " << y.im;
      ASSERT_LE(dist((R(2) / y) * y, C(2, 0)), tol * 2.0) << y.re << " " << y.im;
    }
    const C w(R(part(rng)), R(angle(rng)));
    ASSERT_LE(dist(log(exp(w)), w), tol * norm(w)) << w.re << " " << w.im;
    const C s(R(small(rng)), R(small(rng)));
    const C sn = sin(s), cs = cos(s);
    ASSERT_LE(dist(sn * sn + cs * cs, one), tol * (norm(sn * sn) + norm(cs * cs))) << s.re << " " << s.im;
  }
}

}  // namespace complex_cases
