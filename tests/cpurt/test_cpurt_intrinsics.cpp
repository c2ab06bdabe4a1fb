#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeIntrinsics : public kylcu_test::DeviceTest {};

using kylcu_test::device_vector;

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bits (the sign of zero counts), or both NaN.
template <class T>
bool same(T got, T want) {
  if (want != want) return got != got;
  return bits(got) == bits(want);
}

// Units in the last place between two finite values of one sign or across
// zero: the distance of their bit patterns on the ordered line.
template <class T>
long long ulps_between(T a, T b) {
  auto ordered = [](T x) {
    const long long v = static_cast<long long>(bits(x) & ~(std::is_same<T, float>::value ? 0x80000000ull : 1ull << 63));
    return std::signbit(x) ? -v : v;
  };
  const long long d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

std::string hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// Thread orders a correct kernel must not notice.
struct Order {
  const char* name;
  bool reverse;
  unsigned long long seed;
};
const Order orders[] = {{"forward", false, 0}, {"reverse", true, 0}, {"shuffle 1", false, 1}, {"shuffle 2", false, 2}};

void set_order(const Order& o) {
  hooks::set_reverse_thread_order(o.reverse);
  hooks::set_thread_shuffle(o.seed);
}

// --- integer intrinsics -----------------------------------------------------------

TEST_F(CpuRuntimeIntrinsics, IntegerProductsKeepTheDocumentedBits) {
  struct Case {
    const char* what;
    long long got, want;
  };
  const Case cases[] = {
      // The low 24 bits of each, signed for __mul24; the high bits are ignored.
      {"__mul24 small", __mul24(1000, -3000), -3000000},
      {"__mul24 ignores the high byte", __mul24(0x7f000002, 3), 6},
      {"__mul24 bit 23 is the sign", __mul24(0x00800000, 1), -8388608},
      {"__mul24 keeps the low 32 bits of 48", __mul24(0x007fffff, 0x007fffff), int(0xff000001u)},
      {"__umul24 ignores the high byte", __umul24(0xff000002u, 0xff000003u), 6},
      {"__umul24 keeps the low 32 bits of 48", __umul24(0x00ffffffu, 0x00ffffffu), 0xfe000001u},
      {"__mulhi of negatives", __mulhi(-1, -1), 0},
      {"__mulhi sign", __mulhi(-1, 1), -1},
      {"__mulhi INT_MIN squared", __mulhi(INT_MIN, INT_MIN), 0x40000000},
      {"__mulhi INT_MIN by INT_MAX", __mulhi(INT_MIN, INT_MAX), -0x40000000},
      {"__umulhi", __umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu},
      {"__umulhi 2^16 squared", __umulhi(0x10000u, 0x10000u), 1},
      {"__mul64hi of -1 and -1", __mul64hi(-1, -1), 0},
      {"__mul64hi of -1 and 1", __mul64hi(-1, 1), -1},
      {"__mul64hi of 3 and -5", __mul64hi(3, -5), -1},
      {"__mul64hi LLONG_MAX squared", __mul64hi(LLONG_MAX, LLONG_MAX), 4611686018427387903ll},
      {"__mul64hi LLONG_MIN squared", __mul64hi(LLONG_MIN, LLONG_MIN), 4611686018427387904ll},
      {"__mul64hi LLONG_MIN by LLONG_MAX", __mul64hi(LLONG_MIN, LLONG_MAX), -4611686018427387904ll},
      {"__mul64hi mixed", __mul64hi(0x123456789abcdef0ll, -0x0fedcba987654321ll), -81621149086635843ll},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  struct Unsigned {
    unsigned long long x, y, hi;
  };
  const Unsigned wide[] = {{0, 0, 0},
                           {~0ull, ~0ull, 0xfffffffffffffffeull},
                           {~0ull, 2, 1},
                           {1ull << 32, 1ull << 32, 1},
                           {0x123456789abcdef0ull, 0xfedcba9876543210ull, 0x121fa00ad77d7422ull}};
  for (const Unsigned& c : wide) EXPECT_EQ(__umul64hi(c.x, c.y), c.hi) << std::hex << c.x << " * " << c.y;
#if defined(__SIZEOF_INT128__)
  std::mt19937_64 g(3);
  for (int i = 0; i < 10000; ++i) {
    const unsigned long long a = g() >> (g() % 64), b = g() >> (g() % 64);
    const long long sa = static_cast<long long>(a), sb = static_cast<long long>(b) >> (g() % 2);
    ASSERT_EQ(__umul64hi(a, b), static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64));
    ASSERT_EQ(__mul64hi(sa, sb), static_cast<long long>((static_cast<__int128>(sa) * sb) >> 64)) << sa << " " << sb;
  }
#endif
}

TEST_F(CpuRuntimeIntrinsics, BitIntrinsicsCountAndReverse) {
  struct Case {
    const char* what;
    unsigned long long got, want;
  };
  const Case cases[] = {
      {"__brev of 1", __brev(1u), 0x80000000u},
      {"__brev pattern", __brev(0x12345678u), 0x1e6a2c48u},
      {"__brev of 0", __brev(0u), 0u},
      {"__brevll of 1", __brevll(1ull), 1ull << 63},
      {"__brevll pattern", __brevll(0x0123456789abcdefull), 0xf7b3d591e6a2c480ull},
      {"__clzll of 0", static_cast<unsigned long long>(__clzll(0)), 64},
      {"__clzll of 1", static_cast<unsigned long long>(__clzll(1)), 63},
      {"__clzll of a negative", static_cast<unsigned long long>(__clzll(-1)), 0},
      {"__clzll high word", static_cast<unsigned long long>(__clzll(1ll << 40)), 23},
      {"__ffsll of 0", static_cast<unsigned long long>(__ffsll(0)), 0},
      {"__ffsll of LLONG_MIN", static_cast<unsigned long long>(__ffsll(LLONG_MIN)), 64},
      {"__ffsll of 12", static_cast<unsigned long long>(__ffsll(12)), 3},
      {"__ffsll high word", static_cast<unsigned long long>(__ffsll(3ll << 35)), 36},
      {"__popcll", static_cast<unsigned long long>(__popcll(0xf0f0f0f0f0f0f0f0ull)), 32},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(CpuRuntimeIntrinsics, PermutesShiftsAndAverages) {
  struct Case {
    const char* what;
    unsigned got, want;
  };
  const unsigned x = 0x33221100u, y = 0x77665544u;
  const Case cases[] = {
      {"__byte_perm identity", __byte_perm(x, y, 0x3210u), x},
      {"__byte_perm the high word", __byte_perm(x, y, 0x7654u), y},
      {"__byte_perm reversed", __byte_perm(x, y, 0x0123u), 0x00112233u},
      {"__byte_perm broadcast", __byte_perm(x, y, 0x5555u), 0x55555555u},
      // Only the three low bits of each selector nibble count.
      {"__byte_perm ignores bit 3 and the high half", __byte_perm(x, y, 0xabcd8c9au), 0x00441122u},
      {"__sad", __sad(-5, 7, 100u), 112u},
      {"__sad INT_MIN to INT_MAX", __sad(INT_MIN, INT_MAX, 0u), 0xffffffffu},
      {"__sad wraps with z", __sad(INT_MAX, INT_MIN, 2u), 1u},
      {"__usad", __usad(3u, 0xffffffffu, 4u), 0u},
      {"__usad equal", __usad(9u, 9u, 7u), 7u},
      {"__funnelshift_l", __funnelshift_l(0x89abcdefu, 0x01234567u, 8u), 0x23456789u},
      {"__funnelshift_l takes the shift mod 32", __funnelshift_l(0x89abcdefu, 0x01234567u, 40u), 0x23456789u},
      {"__funnelshift_lc clamps to 32", __funnelshift_lc(0x89abcdefu, 0x01234567u, 40u), 0x89abcdefu},
      {"__funnelshift_l by 0", __funnelshift_l(0x89abcdefu, 0x01234567u, 0u), 0x01234567u},
      {"__funnelshift_r", __funnelshift_r(0x89abcdefu, 0x01234567u, 8u), 0x6789abcdu},
      {"__funnelshift_r takes the shift mod 32", __funnelshift_r(0x89abcdefu, 0x01234567u, 32u), 0x89abcdefu},
      {"__funnelshift_rc clamps to 32", __funnelshift_rc(0x89abcdefu, 0x01234567u, 99u), 0x01234567u},
      {"__hadd floors", static_cast<unsigned>(__hadd(-3, 0)), static_cast<unsigned>(-2)},
      {"__hadd without overflow", static_cast<unsigned>(__hadd(INT_MAX, INT_MAX)), static_cast<unsigned>(INT_MAX)},
      {"__hadd of the extremes", static_cast<unsigned>(__hadd(INT_MIN, INT_MAX)), static_cast<unsigned>(-1)},
      {"__rhadd rounds up", static_cast<unsigned>(__rhadd(-3, 0)), static_cast<unsigned>(-1)},
      {"__rhadd without overflow", static_cast<unsigned>(__rhadd(INT_MAX, INT_MAX - 1)), static_cast<unsigned>(INT_MAX)},
      {"__rhadd of INT_MIN", static_cast<unsigned>(__rhadd(INT_MIN, INT_MIN)), static_cast<unsigned>(INT_MIN)},
      {"__uhadd without overflow", __uhadd(0xffffffffu, 0xfffffffdu), 0xfffffffeu},
      {"__urhadd without overflow", __urhadd(0xffffffffu, 0xfffffffeu), 0xffffffffu},
      {"__urhadd rounds up", __urhadd(2u, 3u), 3u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": 0x" << std::hex << c.got;
}

TEST_F(CpuRuntimeIntrinsics, ReinterpretationsKeepEveryBit) {
  EXPECT_EQ(__float_as_int(1.0f), 0x3f800000);
  EXPECT_EQ(__float_as_int(-0.0f), INT_MIN);
  EXPECT_EQ(__float_as_uint(-std::numeric_limits<float>::infinity()), 0xff800000u);
  EXPECT_EQ(bits(__int_as_float(0x7fc00001)), 0x7fc00001u) << "a NaN's payload must survive";
  EXPECT_EQ(bits(__uint_as_float(0x00000001u)), 1u);
  EXPECT_EQ(__uint_as_float(0x3f800000u), 1.0f);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000ll);
  EXPECT_EQ(__double_as_longlong(-0.0), LLONG_MIN);
  EXPECT_EQ(bits(__longlong_as_double(0x7ff0000000000123ll)), 0x7ff0000000000123ull);
  EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
  EXPECT_EQ(__double2hiint(-2.0), int(0xc0000000u));
  EXPECT_EQ(__double2loint(__longlong_as_double(0x12345678deadbeefll)), int(0xdeadbeefu));
  EXPECT_EQ(bits(__hiloint2double(int(0xfff80000u), 7)), 0xfff8000000000007ull);
}

// --- rounding-named arithmetic --------------------------------------------------

enum class Op { add, sub, mul, div, rcp, sqrt, fma };
const char* op_name(Op o) {
  const char* names[] = {"add", "sub", "mul", "div", "rcp", "sqrt", "fma"};
  return names[static_cast<int>(o)];
}

// Mode 0 rn, 1 rz, 2 ru, 3 rd.
float apply(Op o, int m, float x, float y, float z) {
  using F2 = float (*)(float, float);
  using F1 = float (*)(float);
  using F3 = float (*)(float, float, float);
  const F2 add[] = {__fadd_rn, __fadd_rz, __fadd_ru, __fadd_rd}, sub[] = {__fsub_rn, __fsub_rz, __fsub_ru, __fsub_rd},
           mul[] = {__fmul_rn, __fmul_rz, __fmul_ru, __fmul_rd}, div[] = {__fdiv_rn, __fdiv_rz, __fdiv_ru, __fdiv_rd};
  const F1 rcp[] = {__frcp_rn, __frcp_rz, __frcp_ru, __frcp_rd}, sqr[] = {__fsqrt_rn, __fsqrt_rz, __fsqrt_ru, __fsqrt_rd};
  const F3 fma[] = {__fmaf_rn, __fmaf_rz, __fmaf_ru, __fmaf_rd};
  switch (o) {
    case Op::add:
      return add[m](x, y);
    case Op::sub:
      return sub[m](x, y);
    case Op::mul:
      return mul[m](x, y);
    case Op::div:
      return div[m](x, y);
    case Op::rcp:
      return rcp[m](x);
    case Op::sqrt:
      return sqr[m](x);
    case Op::fma:
      return fma[m](x, y, z);
  }
  return 0;
}

double apply(Op o, int m, double x, double y, double z) {
  using F2 = double (*)(double, double);
  using F1 = double (*)(double);
  using F3 = double (*)(double, double, double);
  const F2 add[] = {__dadd_rn, __dadd_rz, __dadd_ru, __dadd_rd}, sub[] = {__dsub_rn, __dsub_rz, __dsub_ru, __dsub_rd},
           mul[] = {__dmul_rn, __dmul_rz, __dmul_ru, __dmul_rd}, div[] = {__ddiv_rn, __ddiv_rz, __ddiv_ru, __ddiv_rd};
  const F1 rcp[] = {__drcp_rn, __drcp_rz, __drcp_ru, __drcp_rd}, sqr[] = {__dsqrt_rn, __dsqrt_rz, __dsqrt_ru, __dsqrt_rd};
  const F3 fma[] = {__fma_rn, __fma_rz, __fma_ru, __fma_rd};
  switch (o) {
    case Op::add:
      return add[m](x, y);
    case Op::sub:
      return sub[m](x, y);
    case Op::mul:
      return mul[m](x, y);
    case Op::div:
      return div[m](x, y);
    case Op::rcp:
      return rcp[m](x);
    case Op::sqrt:
      return sqr[m](x);
    case Op::fma:
      return fma[m](x, y, z);
  }
  return 0;
}

const char* const mode_names[] = {"rn", "rz", "ru", "rd"};

template <class T>
struct RoundCase {
  const char* what;
  Op op;
  T x, y, z;
  T want[4];  // rn, rz, ru, rd
};

template <class T, size_t N>
void check_rounding(const RoundCase<T> (&cases)[N]) {
  for (const RoundCase<T>& c : cases)
    for (int m = 0; m < 4; ++m) {
      const T got = apply(c.op, m, c.x, c.y, c.z);
      EXPECT_TRUE(same(got, c.want[m])) << op_name(c.op) << "_" << mode_names[m] << ", " << c.what << ": got "
                                        << hex(double(got)) << ", want " << hex(double(c.want[m]));
    }
}

TEST_F(CpuRuntimeIntrinsics, FloatArithmeticRoundsAsNamed) {
  const float u = 0x1p-23f, M = FLT_MAX, d = 0x1p-149f, inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN(), below1 = 0x1.fffffep-1f;
  const float third = 0x1.555556p-2f, third_lo = 0x1.555554p-2f;
  const RoundCase<float> cases[] = {
      {"a tie rounds to even below", Op::add, 1.0f, 0x1p-24f, 0, {1.0f, 1.0f, 1.0f + u, 1.0f}},
      {"a tie rounds to even above", Op::add, 1.0f, 0x3p-24f, 0, {1.0f + 2 * u, 1.0f + u, 1.0f + 2 * u, 1.0f + u}},
      {"far below half an ulp", Op::add, 1.0f, 0x1p-100f, 0, {1.0f, 1.0f, 1.0f + u, 1.0f}},
      {"negative, far below half an ulp", Op::add, -1.0f, -0x1p-100f, 0, {-1.0f, -1.0f, -1.0f, -1.0f - u}},
      {"just below 1", Op::add, 1.0f, -0x1p-30f, 0, {1.0f, below1, 1.0f, below1}},
      {"overflow", Op::add, M, M, 0, {inf, M, inf, M}},
      {"negative overflow", Op::add, -M, -M, 0, {-inf, -M, -M, -inf}},
      {"a tie at the largest value overflows", Op::add, M, 0x1p103f, 0, {inf, M, inf, M}},
      {"below the tie at the largest value", Op::add, M, 0x1p102f, 0, {M, M, inf, M}},
      {"an exact zero sum is -0 only rounding down", Op::add, 1.0f, -1.0f, 0, {0.0f, 0.0f, 0.0f, -0.0f}},
      {"+0 + -0", Op::add, 0.0f, -0.0f, 0, {0.0f, 0.0f, 0.0f, -0.0f}},
      {"-0 + -0 stays -0", Op::add, -0.0f, -0.0f, 0, {-0.0f, -0.0f, -0.0f, -0.0f}},
      {"subnormals add exactly", Op::add, 3 * d, -d, 0, {2 * d, 2 * d, 2 * d, 2 * d}},
      {"inf - inf", Op::add, inf, -inf, 0, {nan, nan, nan, nan}},
      {"inf + 1", Op::add, inf, 1.0f, 0, {inf, inf, inf, inf}},
      {"NaN", Op::add, nan, 1.0f, 0, {nan, nan, nan, nan}},
      {"x - x is -0 only rounding down", Op::sub, 2.5f, 2.5f, 0, {0.0f, 0.0f, 0.0f, -0.0f}},
      {"-0 - +0 stays -0", Op::sub, -0.0f, 0.0f, 0, {-0.0f, -0.0f, -0.0f, -0.0f}},
      {"sub below 1", Op::sub, 1.0f, 0x1p-30f, 0, {1.0f, below1, 1.0f, below1}},
      {"a square above a tie", Op::mul, 1.0f + u, 1.0f + u, 0, {1.0f + 2 * u, 1.0f + 2 * u, 1.0f + 3 * u, 1.0f + 2 * u}},
      {"a product just below a tie", Op::mul, 1.0f + u, 1.0f - 0x1p-24f, 0, {1.0f, 1.0f, 1.0f + u, 1.0f}},
      {"a negative square", Op::mul, -(1.0f + u), 1.0f + u, 0, {-(1.0f + 2 * u), -(1.0f + 2 * u), -(1.0f + 2 * u),
                                                                 -(1.0f + 3 * u)}},
      {"product overflow", Op::mul, 0x1p127f, 4.0f, 0, {inf, M, inf, M}},
      {"negative product overflow", Op::mul, -0x1p127f, 4.0f, 0, {-inf, -M, -M, -inf}},
      {"underflow at a tie goes to even 0", Op::mul, d, 0.5f, 0, {0.0f, 0.0f, d, 0.0f}},
      {"negative underflow keeps the sign", Op::mul, -d, 0.5f, 0, {-0.0f, -0.0f, -0.0f, -d}},
      {"underflow past the tie", Op::mul, d, 0.75f, 0, {d, 0.0f, d, 0.0f}},
      {"0 * inf", Op::mul, 0.0f, inf, 0, {nan, nan, nan, nan}},
      {"-0 * 5", Op::mul, -0.0f, 5.0f, 0, {-0.0f, -0.0f, -0.0f, -0.0f}},
      {"1 / 3", Op::div, 1.0f, 3.0f, 0, {third, third_lo, third, third_lo}},
      {"-1 / 3", Op::div, -1.0f, 3.0f, 0, {-third, -third_lo, -third_lo, -third}},
      {"1 / -3", Op::div, 1.0f, -3.0f, 0, {-third, -third_lo, -third_lo, -third}},
      {"exact quotient", Op::div, 6.0f, 3.0f, 0, {2.0f, 2.0f, 2.0f, 2.0f}},
      {"1 / 0 is infinite in every mode", Op::div, 1.0f, 0.0f, 0, {inf, inf, inf, inf}},
      {"-1 / 0", Op::div, -1.0f, 0.0f, 0, {-inf, -inf, -inf, -inf}},
      {"0 / 0", Op::div, 0.0f, 0.0f, 0, {nan, nan, nan, nan}},
      {"quotient overflow", Op::div, M, 0.5f, 0, {inf, M, inf, M}},
      {"quotient underflow at a tie", Op::div, d, 2.0f, 0, {0.0f, 0.0f, d, 0.0f}},
      {"1 / 3 as a reciprocal", Op::rcp, 3.0f, 0, 0, {third, third_lo, third, third_lo}},
      {"reciprocal of -0", Op::rcp, -0.0f, 0, 0, {-inf, -inf, -inf, -inf}},
      {"reciprocal of the largest is subnormal", Op::rcp, M, 0, 0, {0x1p-128f, 0x1p-128f, 0x1p-128f + d, 0x1p-128f}},
      {"sqrt 2", Op::sqrt, 2.0f, 0, 0, {0x1.6a09e6p+0f, 0x1.6a09e6p+0f, 0x1.6a09e8p+0f, 0x1.6a09e6p+0f}},
      {"sqrt of the smallest subnormal", Op::sqrt, d, 0, 0, {0x1.6a09e6p-75f, 0x1.6a09e6p-75f, 0x1.6a09e8p-75f,
                                                            0x1.6a09e6p-75f}},
      {"exact sqrt", Op::sqrt, 0x1p-148f, 0, 0, {0x1p-74f, 0x1p-74f, 0x1p-74f, 0x1p-74f}},
      {"sqrt -0", Op::sqrt, -0.0f, 0, 0, {-0.0f, -0.0f, -0.0f, -0.0f}},
      {"sqrt -1", Op::sqrt, -1.0f, 0, 0, {nan, nan, nan, nan}},
      {"sqrt inf", Op::sqrt, inf, 0, 0, {inf, inf, inf, inf}},
      {"fma at a tie", Op::fma, 1.0f + u, 1.0f + u, -1.0f, {0x1p-22f, 0x1p-22f, 0x1.000002p-22f, 0x1p-22f}},
      {"fma exact residual", Op::fma, 1.0f + u, 1.0f + u, -(1.0f + 2 * u), {0x1p-46f, 0x1p-46f, 0x1p-46f, 0x1p-46f}},
      {"fma exact zero", Op::fma, 2.0f, 3.0f, -6.0f, {0.0f, 0.0f, 0.0f, -0.0f}},
      {"fma +0 product and -0", Op::fma, 0.0f, 5.0f, -0.0f, {0.0f, 0.0f, 0.0f, -0.0f}},
      {"fma -0 product and -0", Op::fma, -0.0f, 5.0f, -0.0f, {-0.0f, -0.0f, -0.0f, -0.0f}},
      {"fma zero product", Op::fma, 0.0f, 5.0f, 3.0f, {3.0f, 3.0f, 3.0f, 3.0f}},
      {"fma tiny product", Op::fma, 0x1p-100f, 0x1p-100f, 1.0f, {1.0f, 1.0f, 1.0f + u, 1.0f}},
      {"fma tiny negative product", Op::fma, 0x1p-100f, -0x1p-100f, 1.0f, {1.0f, below1, 1.0f, below1}},
      {"fma whose product alone overflows", Op::fma, M, 2.0f, -M, {M, M, M, M}},
      {"fma overflow", Op::fma, M, 1.5f, 0.0f, {inf, M, inf, M}},
      {"fma underflow at a tie", Op::fma, 0x1p-75f, 0x1p-75f, 0.0f, {0.0f, 0.0f, d, 0.0f}},
      {"fma inf * 0", Op::fma, inf, 0.0f, 1.0f, {nan, nan, nan, nan}},
      {"fma inf - inf", Op::fma, inf, 1.0f, -inf, {nan, nan, nan, nan}},
  };
  check_rounding(cases);
}

TEST_F(CpuRuntimeIntrinsics, DoubleArithmeticRoundsAsNamed) {
  const double u = 0x1p-52, M = DBL_MAX, d = 0x1p-1074, inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN(), below1 = 0x1.fffffffffffffp-1;
  const double third = 0x1.5555555555555p-2, third_hi = 0x1.5555555555556p-2;
  const double r2 = 0x1.6a09e667f3bcdp+0, r2_lo = 0x1.6a09e667f3bccp+0;
  const RoundCase<double> cases[] = {
      {"a tie rounds to even below", Op::add, 1.0, 0x1p-53, 0, {1.0, 1.0, 1.0 + u, 1.0}},
      {"a tie rounds to even above", Op::add, 1.0, 0x3p-53, 0, {1.0 + 2 * u, 1.0 + u, 1.0 + 2 * u, 1.0 + u}},
      {"far below half an ulp", Op::add, 1.0, 0x1p-1000, 0, {1.0, 1.0, 1.0 + u, 1.0}},
      {"just below 1", Op::add, 1.0, -0x1p-60, 0, {1.0, below1, 1.0, below1}},
      {"overflow", Op::add, M, M, 0, {inf, M, inf, M}},
      {"negative overflow", Op::add, -M, -M, 0, {-inf, -M, -M, -inf}},
      {"a tie at the largest value overflows", Op::add, M, 0x1p970, 0, {inf, M, inf, M}},
      {"below the tie at the largest value", Op::add, M, 0x1p969, 0, {M, M, inf, M}},
      {"an exact zero sum is -0 only rounding down", Op::add, 1.0, -1.0, 0, {0.0, 0.0, 0.0, -0.0}},
      {"-0 + -0 stays -0", Op::add, -0.0, -0.0, 0, {-0.0, -0.0, -0.0, -0.0}},
      {"inf - inf", Op::add, inf, -inf, 0, {nan, nan, nan, nan}},
      {"x - x is -0 only rounding down", Op::sub, 0.1, 0.1, 0, {0.0, 0.0, 0.0, -0.0}},
      {"sub far below an ulp", Op::sub, -1.0, 0x1p-70, 0, {-1.0, -1.0, -1.0, -1.0 - u}},
      {"a square above a tie", Op::mul, 1.0 + u, 1.0 + u, 0, {1.0 + 2 * u, 1.0 + 2 * u, 1.0 + 3 * u, 1.0 + 2 * u}},
      {"product overflow", Op::mul, 0x1p1023, 4.0, 0, {inf, M, inf, M}},
      {"negative product overflow", Op::mul, 0x1p1023, -4.0, 0, {-inf, -M, -M, -inf}},
      {"underflow at a tie goes to even 0", Op::mul, d, 0.5, 0, {0.0, 0.0, d, 0.0}},
      {"negative underflow keeps the sign", Op::mul, -d, 0.5, 0, {-0.0, -0.0, -0.0, -d}},
      {"a product far below the smallest subnormal", Op::mul, 0x1p-600, 0x1p-600, 0, {0.0, 0.0, d, 0.0}},
      {"underflow past the tie", Op::mul, 3 * d, 0.5, 0, {2 * d, d, 2 * d, d}},
      {"1 / 3", Op::div, 1.0, 3.0, 0, {third, third, third_hi, third}},
      {"-1 / 3", Op::div, -1.0, 3.0, 0, {-third, -third, -third, -third_hi}},
      {"1 / 0", Op::div, 1.0, 0.0, 0, {inf, inf, inf, inf}},
      {"0 / 0", Op::div, 0.0, 0.0, 0, {nan, nan, nan, nan}},
      {"quotient overflow", Op::div, M, 0.25, 0, {inf, M, inf, M}},
      {"quotient underflow", Op::div, 0x1p-1000, 0x1p100, 0, {0.0, 0.0, d, 0.0}},
      {"reciprocal of 3", Op::rcp, 3.0, 0, 0, {third, third, third_hi, third}},
      {"reciprocal of the largest is subnormal", Op::rcp, M, 0, 0, {0x1p-1024, 0x1p-1024, 0x1p-1024 + d, 0x1p-1024}},
      {"sqrt 2", Op::sqrt, 2.0, 0, 0, {r2, r2_lo, r2, r2_lo}},
      {"exact sqrt of the smallest subnormal", Op::sqrt, d, 0, 0, {0x1p-537, 0x1p-537, 0x1p-537, 0x1p-537}},
      {"sqrt of a subnormal", Op::sqrt, 2 * d, 0, 0, {0x1.6a09e667f3bcdp-537, 0x1.6a09e667f3bccp-537,
                                                     0x1.6a09e667f3bcdp-537, 0x1.6a09e667f3bccp-537}},
      // sqrt(2^1024 (1 - 2^-53)) lies just below the midpoint under 2^512.
      {"sqrt of the largest", Op::sqrt, M, 0, 0, {0x1.fffffffffffffp511, 0x1.fffffffffffffp511, 0x1p512,
                                                 0x1.fffffffffffffp511}},
      {"sqrt -0", Op::sqrt, -0.0, 0, 0, {-0.0, -0.0, -0.0, -0.0}},
      {"sqrt -1", Op::sqrt, -1.0, 0, 0, {nan, nan, nan, nan}},
      {"fma at a tie", Op::fma, 1.0 + u, 1.0 + u, -1.0, {0x1p-51, 0x1p-51, 0x1.0000000000001p-51, 0x1p-51}},
      {"fma exact zero", Op::fma, 2.0, 3.0, -6.0, {0.0, 0.0, 0.0, -0.0}},
      {"fma -0 product and -0", Op::fma, 5.0, -0.0, -0.0, {-0.0, -0.0, -0.0, -0.0}},
      {"fma tiny product beside 1", Op::fma, 0x1p-600, 0x1p-600, 1.0, {1.0, 1.0, 1.0 + u, 1.0}},
      {"fma tiny product beside a huge addend", Op::fma, -0x1p-600, 0x1p-600, 0x1p1000,
       {0x1p1000, 0x1.fffffffffffffp999, 0x1p1000, 0x1.fffffffffffffp999}},
      {"fma product below the smallest subnormal", Op::fma, 0x1p-538, 0x1p-538, 0.0, {0.0, 0.0, d, 0.0}},
      {"fma negative product below it", Op::fma, -0x1p-538, 0x1p-538, 0.0, {-0.0, -0.0, -0.0, -d}},
      {"fma whose product alone overflows", Op::fma, M, 2.0, -M, {M, M, M, M}},
      {"fma overflow", Op::fma, M, 1.5, 0.0, {inf, M, inf, M}},
      {"fma with a subnormal residual", Op::fma, 1.0 + u, 0x1p-1022, -0x1p-1022, {d * 0x1p0, d, d, d}},
      {"fma NaN", Op::fma, nan, 1.0, 1.0, {nan, nan, nan, nan}},
  };
  check_rounding(cases);
}

// An independent reference for float: every exact result here is a
// double-double (sums and products of floats), or is compared with a
// candidate in double arithmetic (quotients, square roots), so the four
// roundings follow from comparisons alone.
struct FloatReference {
  // The sign of v - c for a double c near v.
  std::function<int(double)> cmp;

  float round(float guess, int m) const {
    float rd = std::isinf(guess) ? std::copysign(FLT_MAX, guess) : guess;
    if (cmp(double(rd)) < 0) rd = std::nextafter(rd, -std::numeric_limits<float>::infinity());
    if (cmp(double(rd)) < 0) rd = std::nextafter(rd, -std::numeric_limits<float>::infinity());
    while (cmp(double(std::nextafter(rd, std::numeric_limits<float>::infinity()))) >= 0 && rd < FLT_MAX)
      rd = std::nextafter(rd, std::numeric_limits<float>::infinity());
    const bool exact = cmp(double(rd)) == 0;
    const float ru = exact ? rd : std::nextafter(rd, std::numeric_limits<float>::infinity());
    if (m == 3) return rd;
    if (m == 2) return ru;
    if (m == 1) return cmp(0.0) < 0 ? ru : rd;
    if (exact) return rd;
    // Past the largest value the next step is 2^128, where rounding to
    // nearest overflows.
    const double lo = std::isinf(rd) ? -0x1p128 : double(rd), hi = std::isinf(ru) ? 0x1p128 : double(ru);
    const int s = cmp((lo + hi) / 2);
    if (s != 0) return s < 0 ? rd : ru;
    return (bits(rd) & 1u) == 0 ? rd : ru;
  }
};

int sign_of(double a, double b) {  // the sign of a + b, exactly (two doubles)
  const double s = a + b, bb = s - a, e = (a - (s - bb)) + (b - bb);
  return s > 0 ? 1 : s < 0 ? -1 : e > 0 ? 1 : e < 0 ? -1 : 0;
}

TEST_F(CpuRuntimeIntrinsics, FloatRoundingAgreesWithAnExactReferenceOnRandomOperands) {
  std::mt19937 g(11);
  auto draw = [&g]() {
    // Random bits, with extra weight on near-1, tiny and huge exponents.
    uint32_t b = static_cast<uint32_t>(g());
    const unsigned kind = g() % 6;
    if (kind == 0) b = (b & 0x807fffffu) | ((118u + static_cast<uint32_t>(g() % 18)) << 23);
    if (kind == 1) b = (b & 0x800007ffu) | (static_cast<uint32_t>(g() % 3) << 23);
    if (kind == 2) b = (b & 0x807fffffu) | ((250u + static_cast<uint32_t>(g() % 5)) << 23);
    if (kind == 3) b &= 0x80ff8000u;
    float f;
    std::memcpy(&f, &b, sizeof f);
    return std::isfinite(f) ? f : 1.25f;
  };
  int checked = 0;
  for (int i = 0; i < 40000; ++i) {
    const float x = draw(), y = (i % 4 == 0) ? x + float(int(g() % 64) - 32) * 0x1p-30f : draw(), z = draw();
    if (!std::isfinite(y)) continue;
    const double dx = x, dy = y, dz = z;
    struct Exact {
      Op op;
      FloatReference ref;
      bool defined;
    };
    const Exact exacts[] = {
        {Op::add, {[=](double c) {
           const double s = dx + dy, bb = s - dx, e = (dx - (s - bb)) + (dy - bb);
           return sign_of(s - c, e);
         }},
         true},
        {Op::mul, {[=](double c) { return sign_of(dx * dy, -c); }}, true},
        {Op::fma, {[=](double c) {
           const double p = dx * dy, s = p + dz, bb = s - p, e = (p - (s - bb)) + (dz - bb);
           return sign_of(s - c, e);
         }},
         true},
        {Op::div, {[=](double c) { return sign_of(dx, -c * dy) * (dy < 0 ? -1 : 1); }}, y != 0},
        {Op::sqrt, {[=](double c) { return sign_of(std::fabs(dx), -c * c); }}, true},
    };
    for (const Exact& e : exacts) {
      if (!e.defined) continue;
      const float xx = e.op == Op::sqrt ? std::fabs(x) : x;
      const float guess = apply(e.op, 0, xx, y, z);
      if (guess == 0 || std::isnan(guess)) continue;  // zero signs are in the tables
      for (int m = 0; m < 4; ++m) {
        const float want = e.ref.round(guess, m), got = apply(e.op, m, xx, y, z);
        ASSERT_TRUE(same(got, want)) << op_name(e.op) << "_" << mode_names[m] << "(" << hex(xx) << ", " << hex(y)
                                     << ", " << hex(z) << "): got " << hex(got) << ", want " << hex(want);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500000);
}

// Doubles: in the normal range a fused multiply-add gives the sign of a
// product's difference to any candidate, so each directed result must
// bracket the exact value: rd <= v <= ru, one ulp apart unless exact, and
// rz and rn one of the two.
TEST_F(CpuRuntimeIntrinsics, DoubleRoundingBracketsTheExactValueOnRandomOperands) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> expo(-400, 400);
  for (int i = 0; i < 40000; ++i) {
    const double x = std::ldexp(mant(g), expo(g)) * (g() % 2 ? -1 : 1);
    const double y = i % 4 == 0 ? x * (1 + double(int(g() % 64) - 32) * 0x1p-50) : std::ldexp(mant(g), expo(g));
    struct Exact {
      Op op;
      std::function<int(double)> cmp;  // sign of v - c
    };
    const Exact exacts[] = {
        {Op::add,
         [=](double c) {
           const double s = x + y, bb = s - x, e = (x - (s - bb)) + (y - bb);
           return sign_of(s - c, e);
         }},
        {Op::mul,
         [=](double c) {
           const double r = std::fma(x, y, -c);
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
        {Op::div,
         [=](double c) {
           const double r = std::fma(-c, y, x) * (y < 0 ? -1 : 1);
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
        {Op::sqrt,
         [=](double c) {
           const double r = std::fma(-c, c, std::fabs(x));
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
    };
    for (const Exact& e : exacts) {
      const double xx = e.op == Op::sqrt ? std::fabs(x) : x;
      const double rn = apply(e.op, 0, xx, y, 0.0), rz = apply(e.op, 1, xx, y, 0.0);
      const double ru = apply(e.op, 2, xx, y, 0.0), rd = apply(e.op, 3, xx, y, 0.0);
      const std::string where = std::string(op_name(e.op)) + "(" + hex(xx) + ", " + hex(y) + ")";
      ASSERT_GE(e.cmp(rd), 0) << where << ": rd lies above the exact value";
      ASSERT_LE(e.cmp(ru), 0) << where << ": ru lies below the exact value";
      if (e.cmp(rd) == 0) {
        ASSERT_EQ(ru, rd) << where << " an exact result rounds the same every way";
      } else {
        ASSERT_EQ(ru, std::nextafter(rd, std::numeric_limits<double>::infinity())) << where;
      }
      ASSERT_EQ(rz, rd >= 0 ? rd : ru) << where;
      ASSERT_TRUE(rn == rd || rn == ru) << where;
    }
  }
}

}  // namespace
