/*
 * Checks that the CUDA vector types and math constants of this runtime have the layout, component
 * order and values that device code relies on. Layout is settled by static_asserts, so a mismatch
 * stops the build before any test runs. The run-time tests then fill vectors through the make
 * functions, pass arrays of them through a kernel, mix them with the library's own vector and
 * complex types, and compare the constants with values computed by the C library. Bit patterns are
 * used where == cannot decide, as with NaN and signed zero.
 */
#include <gtest/gtest.h>
#include <math_constants.h>
#include <vector_functions.h>
#include <vector_types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include "complex/kylcu_comp64.cuh"
#include "core/kylcu_backend.cuh"
#include "linalg/cuvec2.cuh"
#include "linalg/cuvec3f.cuh"
#include "linalg/cuvec4f.cuh"
#include "math/kylcumath.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

// Sizes and alignments as nvcc lays the types out, so that a record holding
// them has the device's layout.
template <class T, size_t Size, size_t Align>
constexpr bool laid_out() {
  // Size and alignment alone would not do: a trivial type may be copied bytewise between host and
  // device, standard layout fixes the member order, and an aggregate still accepts brace
  // initialisation.
  return sizeof(T) == Size && alignof(T) == Align && std::is_trivial<T>::value && std::is_standard_layout<T>::value &&
         std::is_aggregate<T>::value;
}
// Three-component types align only to their element, here and in the groups below: char3 is 3
// bytes at alignment 1, while char4 aligns to its full 4 bytes.
static_assert(laid_out<char1, 1, 1>() && laid_out<char2, 2, 2>() && laid_out<char3, 3, 1>() && laid_out<char4, 4, 4>());
static_assert(laid_out<uchar1, 1, 1>() && laid_out<uchar2, 2, 2>() && laid_out<uchar3, 3, 1>() &&
              laid_out<uchar4, 4, 4>());
static_assert(laid_out<short1, 2, 2>() && laid_out<short2, 4, 4>() && laid_out<short3, 6, 2>() &&
              laid_out<short4, 8, 8>());
static_assert(laid_out<ushort1, 2, 2>() && laid_out<ushort2, 4, 4>() && laid_out<ushort3, 6, 2>() &&
              laid_out<ushort4, 8, 8>());
static_assert(laid_out<int1, 4, 4>() && laid_out<int2, 8, 8>() && laid_out<int3, 12, 4>() && laid_out<int4, 16, 16>());
static_assert(laid_out<uint1, 4, 4>() && laid_out<uint2, 8, 8>() && laid_out<uint4, 16, 16>());
// These two are held to size and alignment only; nothing here requires them to be trivial or
// aggregates.
static_assert(sizeof(uint3) == 12 && alignof(uint3) == 4 && sizeof(dim3) == 12 && alignof(dim3) == 4);
// long differs between platforms, so its vectors are stated in terms of L. With L = 8, long2 is 16
// bytes at alignment 16 and long3 is 24 at 8; with L = 4 they are 8 at 8 and 12 at 4.
constexpr size_t L = sizeof(long);
static_assert(laid_out<long1, L, L>() && laid_out<long2, 2 * L, 2 * L>() && laid_out<long3, 3 * L, L>() &&
              laid_out<long4, 4 * L, 16>());
static_assert(laid_out<ulong1, L, L>() && laid_out<ulong2, 2 * L, 2 * L>() && laid_out<ulong3, 3 * L, L>() &&
              laid_out<ulong4, 4 * L, 16>());
static_assert(laid_out<longlong1, 8, 8>() && laid_out<longlong2, 16, 16>() && laid_out<longlong3, 24, 8>() &&
              laid_out<longlong4, 32, 16>());
static_assert(laid_out<ulonglong1, 8, 8>() && laid_out<ulonglong2, 16, 16>() && laid_out<ulonglong3, 24, 8>() &&
              laid_out<ulonglong4, 32, 16>());
static_assert(laid_out<float1, 4, 4>() && laid_out<float2, 8, 8>() && laid_out<float3, 12, 4>() &&
              laid_out<float4, 16, 16>());
static_assert(laid_out<double1, 8, 8>() && laid_out<double2, 16, 16>() && laid_out<double3, 24, 8>() &&
              laid_out<double4, 32, 16>());
// The suffix names the alignment. long4_32a is 32 bytes even where long has 4, because a size is a
// multiple of its alignment and the 16 bytes of data are padded.
static_assert(laid_out<double4_16a, 32, 16>() && laid_out<double4_32a, 32, 32>() && laid_out<longlong4_16a, 32, 16>() &&
              laid_out<longlong4_32a, 32, 32>() && laid_out<ulonglong4_16a, 32, 16>() &&
              laid_out<ulonglong4_32a, 32, 32>() && laid_out<long4_16a, 4 * L, 16>() && laid_out<long4_32a, 32, 32>() &&
              laid_out<ulong4_16a, 4 * L, 16>() && laid_out<ulong4_32a, 32, 32>());
// Plain char is a distinct type whose sign depends on the platform, so the component type is
// pinned exactly.
static_assert(std::is_same<decltype(char1::x), signed char>::value, "char vectors hold signed char");

// Members are ordered to force padding. tag takes byte 0, v moves up to 16, d follows at 32 and c
// at 48; c ends at 51, so s moves up to 56 and ends at 64, already a multiple of the record's
// alignment of 16. A vector type with weaker alignment would shift these offsets.
struct record {
  char tag;
  float4 v;
  double2 d;
  char3 c;
  short4 s;
};
static_assert(offsetof(record, v) == 16 && offsetof(record, d) == 32 && offsetof(record, c) == 48 &&
              offsetof(record, s) == 56 && sizeof(record) == 64);

class CpuRuntimeVectorTypes : public kylcu_test::DeviceTest {};

// Callers name T explicitly because a list of plain integers would deduce int. Taking &v.x as a
// const T* then compiles only if the component type is exactly T.
template <class V, class T>
void expect_components(const char* what, const V& v, std::initializer_list<T> want) {
  const T* got = &v.x;  // the members are laid out in order, as the device reads them
  size_t i = 0;
  // The message is built after i has moved on, so x is reported as component 1.
  for (T w : want) EXPECT_EQ(got[i++], w) << what << ", component " << i;
  EXPECT_EQ(sizeof(T) * want.size() <= sizeof(V), true) << what;
}

TEST_F(CpuRuntimeVectorTypes, MakeFunctionsFillTheComponentsInOrder) {
  expect_components<char4, signed char>("make_char4", make_char4(-1, 2, -3, 4), {-1, 2, -3, 4});
  expect_components<uchar3, unsigned char>("make_uchar3", make_uchar3(255, 0, 7), {255, 0, 7});
  // The two ends of short's range: a component that was narrower or unsigned would not return
  // both.
  expect_components<short2, short>("make_short2", make_short2(-32768, 32767), {-32768, 32767});
  expect_components<ushort4, unsigned short>("make_ushort4", make_ushort4(1, 2, 3, 65535), {1, 2, 3, 65535});
  expect_components<int1, int>("make_int1", make_int1(-7), {-7});
  expect_components<int3, int>("make_int3", make_int3(1, -2, 3), {1, -2, 3});
  expect_components<uint4, unsigned>("make_uint4", make_uint4(1u, 2u, 3u, 0xffffffffu), {1u, 2u, 3u, 0xffffffffu});
  expect_components<uint3, unsigned>("make_uint3", make_uint3(4u, 5u, 6u), {4u, 5u, 6u});
  expect_components<long2, long>("make_long2", make_long2(-1L, 2L), {-1L, 2L});
  expect_components<ulong3, unsigned long>("make_ulong3", make_ulong3(1UL, 2UL, 3UL), {1UL, 2UL, 3UL});
  expect_components<long4_32a, long>("make_long4_32a", make_long4_32a(1L, 2L, 3L, 4L), {1L, 2L, 3L, 4L});
  // 1LL << 40 does not fit in 32 bits, so a make function that went through int would lose it.
  expect_components<longlong4, long long>("make_longlong4", make_longlong4(1LL << 40, -1, 0, 3), {1LL << 40, -1, 0, 3});
  expect_components<ulonglong2, unsigned long long>("make_ulonglong2", make_ulonglong2(~0ULL, 1ULL), {~0ULL, 1ULL});
  expect_components<float2, float>("make_float2", make_float2(0.5f, -1.5f), {0.5f, -1.5f});
  expect_components<float4, float>("make_float4", make_float4(1, 2, 3, 4), {1, 2, 3, 4});
  expect_components<double3, double>("make_double3", make_double3(0.1, 0.2, 0.3), {0.1, 0.2, 0.3});
  expect_components<double4_16a, double>("make_double4_16a", make_double4_16a(1, 2, 3, 4), {1, 2, 3, 4});
  expect_components<double4_32a, double>("make_double4_32a", make_double4_32a(-1, -2, -3, -4), {-1, -2, -3, -4});
  static_assert(make_int2(3, 4).y == 4, "make_* are constant expressions");
}

// Kernels take and return the vector types through device memory.
__global__ void vectors_kf(const float4* in, double2* out, int3* idx, int n) {
  // Flattens block and thread into one index: thread 2 of block 1 with 128 threads per block is
  // element 130.
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // The launch is rounded up to whole blocks, so threads past the end must leave before they touch
  // the arrays.
  if (i >= n) return;
  const float4 v = in[i];
  out[i] = make_double2(double(v.x + v.y), double(v.z * v.w));
  idx[i] = make_int3(int(threadIdx.x), int(blockIdx.x), -i);
}

TEST_F(CpuRuntimeVectorTypes, KernelsReadAndWriteVectorArrays) {
  const int n = 300;
  std::vector<float4> in(n);
  // These inputs make every result exact in float and double. Element 7 is (7, 0.5, -7, 2), from
  // which the kernel writes 7 + 0.5 = 7.5 and -7 * 2 = -14.
  for (int i = 0; i < n; ++i) in[size_t(i)] = make_float4(float(i), 0.5f, float(-i), 2.0f);
  kylcu_test::device_vector<float4> din(in);
  kylcu_test::device_vector<double2> dout(n);
  kylcu_test::device_vector<int3> didx(n);
  // The kernel dereferences these as whole vectors, so the device memory must honour their 16-byte
  // alignment and not just that of a float or double.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(din.p) % alignof(float4), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dout.p) % alignof(double2), 0u);
  // Three blocks of 128 give 384 threads for 300 elements; the last 84 do nothing.
  KYLCU_LAUNCH(vectors_kf, 3, 128)(din.p, dout.p, didx.p, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double2> out = dout.pull();
  const std::vector<int3> idx = didx.pull();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[size_t(i)].x, double(i) + 0.5) << i;
    // For i = 0 the expected value is -0.0, which compares equal to the kernel's 0.0.
    EXPECT_EQ(out[size_t(i)].y, -2.0 * i) << i;
    EXPECT_EQ(idx[size_t(i)].x, i % 128) << i;
    EXPECT_EQ(idx[size_t(i)].y, i / 128) << i;
    EXPECT_EQ(idx[size_t(i)].z, -i) << i;
  }
}

// The library's own vectors and complex numbers keep their names and
// behaviour beside CUDA's vector types in one program.
TEST_F(CpuRuntimeVectorTypes, LibraryTypesLiveBesideCudaVectorTypes) {
  const float3 a = make_float3(1, 0, 0), b = make_float3(0, 1, 0);
  const kylcuda::cuvec3f ca(a.x, a.y, a.z), cb(b.x, b.y, b.z);
  // The cross product of the x and y axes is the z axis, so only z is 1; swapped operands would
  // give -1.
  const kylcuda::cuvec3f c = kylcuda::cuvec3f_cross(ca, cb);
  const float3 back = make_float3(c.x, c.y, c.z);
  EXPECT_EQ(back.z, 1.0f);
  EXPECT_EQ(kylcuda::cuvec3f_dot(ca, cb), 0.0f);
  const kylcuda::cuvec2 v2(3.0, 4.0);
  const double2 d2 = make_double2(v2.x, v2.y);
  EXPECT_EQ(kylcuda::cuvec2(d2.x, d2.y).x, 3.0);
  const kylcuda::cuvec4f v4(1, 2, 3, 4);
  const float4 f4 = make_float4(v4.x, v4.y, v4.z, v4.w);
  EXPECT_EQ(f4.w, 4.0f);
  const kylcuda::cmp::cucomp64 z(1.0f, 2.0f);
  const float2 zf = make_float2(z.re, z.im);
  // A number times its conjugate has the squared magnitude as its real part: (1 + 2i)(1 - 2i)
  // gives 1 + 4 = 5.
  EXPECT_EQ((z * kylcuda::cmp::cucomp64(zf.x, -zf.y)).re, 5.0f);
  // The library's min keeps its own rule beside CUDA's global overloads:
  // of two equal operands it returns the first.
  EXPECT_FALSE(std::signbit(kylcuda::min(0.0, -0.0)));
  // max settles the tie the other way and returns the second operand. 0.0 == -0.0 holds, so only
  // the sign bit shows which one came back.
  EXPECT_TRUE(std::signbit(kylcuda::max(0.0, -0.0)));
  // A NaN as first operand is dropped in favour of the number.
  EXPECT_EQ(kylcuda::min(std::numeric_limits<double>::quiet_NaN(), 2.0), 2.0);
}

// --- math_constants.h -------------------------------------------------------------

uint64_t bits(double x) {
  // memcpy reads the representation without breaking the aliasing rules, as a pointer cast would.
  // Comparing bits also works for NaN, which is unequal to itself.
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
// Overload resolution picks this one for float constants, so a constant that was a double by
// mistake would yield a 64-bit pattern and fail the comparison.
uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

TEST_F(CpuRuntimeVectorTypes, MathConstantsHaveTheirValues) {
  // The special values by their bits.
  EXPECT_EQ(bits(CUDART_INF_F), 0x7f800000u);
  EXPECT_EQ(bits(CUDART_NAN_F), 0x7fffffffu);
  EXPECT_EQ(bits(CUDART_MIN_DENORM_F), 1u);
  EXPECT_EQ(CUDART_MAX_NORMAL_F, std::numeric_limits<float>::max());
  EXPECT_EQ(bits(CUDART_NEG_ZERO_F), 0x80000000u);
  EXPECT_EQ(bits(CUDART_INF), 0x7ff0000000000000ull);
  // The sign bit is set in this NaN, unlike in the float one above, so the two patterns are not
  // widened copies of each other.
  EXPECT_EQ(bits(CUDART_NAN), 0xfff8000000000000ull);
  EXPECT_EQ(bits(CUDART_NEG_ZERO), 0x8000000000000000ull);
  EXPECT_EQ(bits(CUDART_MIN_DENORM), 1ull);

  // Exact where the C library's result is correctly rounded or the
  // expression is exact; within an ulp of the defining expression otherwise.
  struct Near {
    const char* what;
    double value, expr;
    // The distance allowed, counted in steps between doubles at expr; 0 demands equality.
    int ulps;
  };
  // Computed by the C library, so that CUDART_PI is not measured against itself.
  const double pi = std::acos(-1.0);
  // Dividing or multiplying by a power of two is exact, so pi / 2 and pi / 4 keep a tolerance of
  // 0, while 3 * pi / 4 rounds in the product and gets 1.
  const Near d[] = {{"CUDART_PI", CUDART_PI, pi, 0},
                    {"CUDART_PIO2", CUDART_PIO2, pi / 2, 0},
                    {"CUDART_PIO4", CUDART_PIO4, pi / 4, 0},
                    {"CUDART_3PIO4", CUDART_3PIO4, 3 * pi / 4, 1},
                    {"CUDART_2_OVER_PI", CUDART_2_OVER_PI, 2 / pi, 1},
                    {"CUDART_SQRT_TWO", CUDART_SQRT_TWO, std::sqrt(2.0), 0},
                    {"CUDART_SQRT_HALF", CUDART_SQRT_HALF, std::sqrt(0.5), 0},
                    {"CUDART_THIRD", CUDART_THIRD, 1.0 / 3, 0},
                    {"CUDART_TWOTHIRD", CUDART_TWOTHIRD, 2.0 / 3, 0},
                    {"CUDART_SQRT_2PI", CUDART_SQRT_2PI, std::sqrt(2 * pi), 1},
                    {"CUDART_SQRT_PIO2", CUDART_SQRT_PIO2, std::sqrt(pi / 2), 1},
                    {"CUDART_SQRT_2OPI", CUDART_SQRT_2OPI, std::sqrt(2 / pi), 1},
                    {"CUDART_L2E", CUDART_L2E, 1 / std::log(2.0), 1},
                    {"CUDART_L2T", CUDART_L2T, std::log2(10.0), 1},
                    {"CUDART_LG2", CUDART_LG2, std::log10(2.0), 1},
                    {"CUDART_LGE", CUDART_LGE, 1 / std::log(10.0), 1},
                    {"CUDART_LN2", CUDART_LN2, std::log(2.0), 1},
                    {"CUDART_LNT", CUDART_LNT, std::log(10.0), 1},
                    {"CUDART_LNPI", CUDART_LNPI, std::log(pi), 1},
                    {"CUDART_LN2_X_1024", CUDART_LN2_X_1024, 1024 * std::log(2.0), 0},
                    {"CUDART_LN2_X_1075", CUDART_LN2_X_1075, 1075 * std::log(2.0), 1},
                    {"CUDART_LG2_X_1024", CUDART_LG2_X_1024, 1024 * std::log10(2.0), 0},
                    {"CUDART_TWO_TO_52", CUDART_TWO_TO_52, std::ldexp(1.0, 52), 0},
                    {"CUDART_TWO_TO_M1022", CUDART_TWO_TO_M1022, std::numeric_limits<double>::min(), 0},
                    {"CUDART_DBL2INT_CVT", CUDART_DBL2INT_CVT, 1.5 * std::ldexp(1.0, 52), 0}};
  for (const Near& c : d) {
    // The gap from expr to the next double away from zero; 2 * c.expr serves only as the
    // direction. For pi it is 2^-51, about 4.4e-16.
    const double step = std::nextafter(c.expr, 2 * c.expr) - c.expr;
    EXPECT_LE(std::fabs(c.value - c.expr), c.ulps * step) << c.what;
  }
  // Each float constant is its double's nearest float.
  EXPECT_EQ(CUDART_PI_F, float(CUDART_PI));
  EXPECT_EQ(CUDART_PIO2_F, float(CUDART_PIO2));
  EXPECT_EQ(CUDART_PIO4_F, float(CUDART_PIO4));
  EXPECT_EQ(CUDART_3PIO4_F, float(CUDART_3PIO4));
  EXPECT_EQ(CUDART_2_OVER_PI_F, float(CUDART_2_OVER_PI));
  EXPECT_EQ(CUDART_SQRT_TWO_F, float(CUDART_SQRT_TWO));
  EXPECT_EQ(CUDART_SQRT_HALF_F, float(CUDART_SQRT_HALF));
  // The float and double names are spelled differently here; the table above ties the double to
  // sqrt(2 / pi).
  EXPECT_EQ(CUDART_SQRT_2_OVER_PI_F, float(CUDART_SQRT_2OPI));
  EXPECT_EQ(CUDART_THIRD_F, float(CUDART_THIRD));
  EXPECT_EQ(CUDART_L2E_F, float(CUDART_L2E));
  EXPECT_EQ(CUDART_L2T_F, float(CUDART_L2T));
  EXPECT_EQ(CUDART_LG2_F, float(CUDART_LG2));
  EXPECT_EQ(CUDART_LGE_F, float(CUDART_LGE));
  EXPECT_EQ(CUDART_LN2_F, float(CUDART_LN2));
  EXPECT_EQ(CUDART_LNT_F, float(CUDART_LNT));
  EXPECT_EQ(CUDART_LNPI_F, float(CUDART_LNPI));
  EXPECT_EQ(CUDART_TWO_TO_126_F, std::ldexp(1.0f, 126));
  EXPECT_EQ(CUDART_TWO_TO_M126_F, std::numeric_limits<float>::min());
  EXPECT_EQ(CUDART_NORM_HUGE_F, std::numeric_limits<float>::max());
  EXPECT_EQ(CUDART_REMQUO_MASK_F, 7u);

  // The _HI/_LO pairs: the nearest double and the rest. sin(pi_hi) and
  // cos(pi/2_hi) are the rests of pi and pi/2 to far beyond double precision.
  EXPECT_EQ(CUDART_PI_HI, CUDART_PI);
  // With r = pi - hi, sin(hi) equals sin(r) = r - r^3 / 6 + ... Here r is about 1.2e-16, so the
  // cubic term is near 3e-49 and vanishes in rounding. The cosine of the rounded pi / 2 yields its
  // rest in the same way.
  EXPECT_EQ(CUDART_PI_LO, std::sin(CUDART_PI_HI));
  EXPECT_EQ(CUDART_PIO2_LO, std::cos(CUDART_PIO2_HI));
  EXPECT_EQ(CUDART_PIO4_LO, CUDART_PI_LO / 4);
  EXPECT_EQ(CUDART_SQRT_HALF_HI_F, CUDART_SQRT_HALF_F);
  // The sum is formed in double. The high float alone may be off by about 3e-8, so a bound of
  // 1e-15 is met only if the low part supplies the missing digits.
  EXPECT_NEAR(double(CUDART_SQRT_HALF_HI_F) + double(CUDART_SQRT_HALF_LO_F), CUDART_SQRT_HALF, 1e-15);
  const double pairs[][2] = {{CUDART_SQRT_HALF_HI, CUDART_SQRT_HALF_LO},
                             {CUDART_SQRT_2PI_HI, CUDART_SQRT_2PI_LO},
                             {CUDART_SQRT_PIO2_HI, CUDART_SQRT_PIO2_LO},
                             {CUDART_L2E_HI, CUDART_L2E_LO},
                             {CUDART_LG2_HI, CUDART_LG2_LO},
                             {CUDART_LGE_HI, CUDART_LGE_LO},
                             {CUDART_LN2_HI, CUDART_LN2_LO},
                             {CUDART_LNT_HI, CUDART_LNT_LO}};
  for (const auto& p : pairs) {
    // If the rest were larger than half the gap, a neighbouring double would be nearer and hi
    // would not be the rounded value. For ln 2, between 0.5 and 1, the gap is 2^-53 and the limit
    // 2^-54. This bounds the low part's size but does not compute its value.
    const double half_ulp = (std::nextafter(p[0], 2 * p[0]) - p[0]) / 2;
    // A low part of zero would pass the bound below, so it is ruled out separately; these
    // constants are irrational and always leave a rest. The high part in the message identifies
    // the pair.
    EXPECT_NE(p[1], 0.0) << p[0];
    EXPECT_LE(std::fabs(p[1]), half_ulp) << p[0];
  }
}

}  // namespace
