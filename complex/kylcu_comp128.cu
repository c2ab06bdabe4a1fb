// The double complex diagnostic.
#include "complex/kylcu_comp128.cuh"

#include <complex>
#include <cstdio>

namespace kylcuda::cmp {

void test_cucomp128_1() {
  printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(std::complex<double>)));
  printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));

  const cucomp128 a(1.0, 1.0);
  const cucomp128 b(1.0, -1.0);
  cucomp128 c;
  printf("a=%1.4f + %1.4fi\n", a[0], a[1]);
  printf("b=%1.4f + %1.4fi\n", b[0], b[1]);
  c = a + b;
  printf("c=a+b: c=%1.4f + %1.4fi\n", c.re, c.im);
  c = a - b;
  printf("c=a-b: c=%1.4f + %1.4fi\n", c.re, c.im);
  c = a * b;
  printf("c=a*b: c=%1.4f + %1.4fi\n", c.re, c.im);
  c = a / b;
  printf("c=a/b: c=%1.4f + %1.4fi\n", c.re, c.im);
  printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(a.mag())));
  printf("abs(a)=%1.4f pi\n", static_cast<double>(static_cast<float>(a.arg()) / pi));
}

}  // namespace kylcuda::cmp
