// The single-precision complex diagnostic.
#include "complex/kylcu_comp64.cuh"

#include <cstdio>

namespace kylcuda::cmp {

void test_cucomp64_1() {
  printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));

  const cucomp64 a(1.0f, 1.0f);
  const cucomp64 b(1.0f, -1.0f);
  cucomp64 c;
  printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[0]), static_cast<double>(a[1]));
  printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[0]), static_cast<double>(b[1]));
  c = a + b;
  printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c.re), static_cast<double>(c.im));
  c = a - b;
  printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c.re), static_cast<double>(c.im));
  c = a * b;
  printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c.re), static_cast<double>(c.im));
  c = a / b;
  printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c.re), static_cast<double>(c.im));
  printf("abs(a)=%1.4f\n", static_cast<double>(a.mag()));
  printf("abs(a)=%1.4f pi\n", static_cast<double>(a.arg()) / pi);
}

}  // namespace kylcuda::cmp
