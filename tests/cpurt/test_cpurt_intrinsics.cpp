/*
 * Checks the CPU runtime's CUDA intrinsics, math functions, atomics and traps against fixed
 * tables, exact arithmetic references and answers recomputed on the host. Scalar functions are
 * called straight from the test bodies: a table row holds the operands or finished results beside
 * the wanted value, and a small checker walks the rows. Kernel tests instead fill device vectors,
 * launch a __global__ function, look at the error state and only then pull the results back to
 * compare. The warp, shuffle and trap tests repeat this for each entry of orders, and set_order
 * has to come before the launch it is meant to affect. Floating results are mostly compared by bit
 * pattern, so the sign of a zero matters, while the CUDA math tables allow a distance in ulps.
 * Rounding modes share one index throughout, 0 rn, 1 rz, 2 ru, 3 rd, and the tables, names and
 * helpers depend on that order.
 */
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
#include "cpurt/host/hooks.hpp"
#include "cpurt/thread_orders.hpp"
#include "support/kylcu_test_support.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

// Adds no state or setup of its own; what a test needs comes from DeviceTest or is built in the
// test body.
class CpuRuntimeIntrinsics : public kylcu_test::DeviceTest {};

using kylcu_test::device_vector;

// Copies the object representation with memcpy, since reading a float through an integer pointer
// would break the aliasing rules. The float and double overloads let same and ulps_between pick
// the width from T; an integer argument would be ambiguous between them.
uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
// The 64-bit twin, which keeps all of a double's bits; going through the float overload would
// round the value first.
uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bits (the sign of zero counts), or both NaN.
template <class T>
bool same(T got, T want) {
  // Only a NaN differs from itself, so this branch means that a NaN is wanted. Any NaN then
  // passes, whatever its sign or payload, because the tables ask only that the result be one.
  if (want != want) return got != got;
  // Comparing bits rather than values is what tells 0.0f (0x00000000) from -0.0f (0x80000000),
  // which == would call equal.
  return bits(got) == bits(want);
}

// Units in the last place between two finite values of one sign or across
// zero: the distance of their bit patterns on the ordered line.
template <class T>
long long ulps_between(T a, T b) {
  // Maps a value to its place on an integer line: the pattern without its sign bit, negated for
  // negative values. Neighbouring floats get neighbouring integers, for example 1.0f gives
  // 0x3f800000 and the next float 0x3f800001. Both zeros map to 0, so the smallest subnormals on
  // either side of zero are two steps apart.
  auto ordered = [](T x) {
    // The sign bit to clear sits at position 31 for a float and 63 for a double. The mask is 64
    // bits wide in both cases, and a float's pattern is widened with zeros before it is applied.
    const long long v = static_cast<long long>(bits(x) & ~(std::is_same<T, float>::value ? 0x80000000ull : 1ull << 63));
    return std::signbit(x) ? -v : v;
  };
  // Infinity lies just one step past the largest finite value on this line, so results that may be
  // infinite or NaN belong with same and not with this distance.
  const long long d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// The %a form shows a double exactly, so two values one ulp apart print differently. Floats are
// widened before the call, which is exact too. The longest finite double needs far fewer than 64
// characters, so the buffer does not truncate.
std::string hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

using kylcu_test::Order;
using kylcu_test::orders;
using kylcu_test::set_order;

// --- integer intrinsics -----------------------------------------------------------

TEST_F(CpuRuntimeIntrinsics, IntegerProductsKeepTheDocumentedBits) {
  // Results of int, unsigned and 64-bit functions are all widened to long long here. A negative
  // int is sign-extended, so its wanted value must be written as a negative too: int(0xff000001u)
  // for __mul24, but plain 0xfe000001u for the unsigned __umul24.
  struct Case {
    const char* what;
    long long got, want;
  };
  // Two rows worked out: 0x7fffff squared is 2^46 - 2^24 + 1, whose low 32 bits are 0xff000001.
  // For the signed __dp4a the lanes give -128*5 + 127*4 - 1*3 + 1*2 = -133, and adding 10 makes
  // -123; read as unsigned the same bytes give 640 + 508 + 765 + 2 + 10 = 1925. The high half of a
  // signed product rounds down, so 3 * -5 = -15 has the high word -1 and not 0.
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
      // Byte lanes from the lowest: a = 1, -1, 127, -128 (signed); b = 2, 3, 4, 5.
      {"__dp4a signed", __dp4a(int(0x01ff7f80), 0x02030405, 10), -123},
      {"__dp4a unsigned", __dp4a(0x01ff7f80u, 0x02030405u, 10u), 1925},
      {"__dp4a wraps in 32 bits", __dp4a(~0u, ~0u, ~0u), 260099},
      {"__dp4a char4", __dp4a(char4{-128, 127, -1, 1}, char4{5, 4, 3, 2}, 10), -123},
      // a's halves from the lowest: -1, -32768 (signed); b's bytes: 1, -1, -128, 127.
      {"__dp2a_lo signed", __dp2a_lo(int(0x8000ffff), int(0x7f80ff01), 0), 32767},
      {"__dp2a_hi signed", __dp2a_hi(int(0x8000ffff), int(0x7f80ff01), 0), -4161408},
      {"__dp2a_lo unsigned", __dp2a_lo(0x8000ffffu, 0x7f80ff01u, 0u), 8421375},
      {"__dp2a_hi unsigned", __dp2a_hi(0x8000ffffu, 0x7f80ff01u, 0u), 12550016},
  };
  // The calls were already made while the table was being built, so this loop only compares, and a
  // mismatch in one row does not stop the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Kept apart from the signed table because a high half such as 0xfffffffffffffffe does not fit
  // in a long long. For the second row (2^64 - 1)^2 = 2^128 - 2^65 + 1, and its upper 64 bits are
  // 2^64 - 2.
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
  // The fixed seed makes a failing pair come back on the next run. The block needs a 128-bit
  // integer type to form the full product, so compilers without one rely on the tables above
  // alone.
  std::mt19937_64 g(3);
  for (int i = 0; i < 10000; ++i) {
    // The random right shift varies the operands' width from 64 bits down to one, so small
    // products with a zero high half are met as well as full ones. The remainder keeps the shift
    // count within 0 to 63; a shift by 64 would be undefined.
    const unsigned long long a = g() >> (g() % 64), b = g() >> (g() % 64);
    // sa is negative only when a kept its top bit, which needs a shift of 0 and happens about once
    // in 128 draws, or roughly 80 times in the 10000 rounds. The optional extra shift of sb is
    // made after the cast, so it carries the sign along.
    const long long sa = static_cast<long long>(a), sb = static_cast<long long>(b) >> (g() % 2);
    // Widening one factor before multiplying makes the product 128 bits wide; widening the
    // finished product would have lost the upper half already.
    ASSERT_EQ(__umul64hi(a, b), static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64));
    ASSERT_EQ(__mul64hi(sa, sb), static_cast<long long>((static_cast<__int128>(sa) * sb) >> 64)) << sa << " " << sb;
  }
#endif
}

// Zero is the edge case for the counting functions: __clzll(0) is the full width 64, while
// __ffsll(0) is 0 because it numbers bits from 1. So 12, binary 1100, gives 3, and 3 << 35 gives
// 36, which a count restricted to the low word would miss.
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

// The table holds unsigned results, so signed averages are cast on both sides; -2 is compared as
// 0xfffffffe. The pairs around zero separate the rounding rules: the mean of -3 and 0 is -1.5,
// which __hadd floors to -2 and __rhadd rounds up to -1.
TEST_F(CpuRuntimeIntrinsics, PermutesShiftsAndAverages) {
  struct Case {
    const char* what;
    unsigned got, want;
  };
  // Counted from the lowest, byte i of the pair x, y is i * 0x11, so a result shows directly which
  // bytes were picked. Selector 0x8c9a, read from its lowest nibble with bit 3 dropped, asks for
  // bytes 2, 1, 4 and 0 and gives 0x00441122.
  const unsigned x = 0x33221100u, y = 0x77665544u;
  // The funnel shifts take the low word first. With low 0x89abcdef and high 0x01234567, a left
  // shift by 8 keeps the high word's last six digits and brings in 0x89 from the low word. A count
  // of 40 tells the two forms apart: the plain one shifts by 40 mod 32 = 8, the clamping one by
  // 32, which returns the low word whole.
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
      {"__rhadd without overflow", static_cast<unsigned>(__rhadd(INT_MAX, INT_MAX - 1)),
       static_cast<unsigned>(INT_MAX)},
      {"__rhadd of INT_MIN", static_cast<unsigned>(__rhadd(INT_MIN, INT_MIN)), static_cast<unsigned>(INT_MIN)},
      {"__uhadd without overflow", __uhadd(0xffffffffu, 0xfffffffdu), 0xfffffffeu},
      {"__urhadd without overflow", __urhadd(0xffffffffu, 0xfffffffeu), 0xffffffffu},
      {"__urhadd rounds up", __urhadd(2u, 3u), 3u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": 0x" << std::hex << c.got;
}

TEST_F(CpuRuntimeIntrinsics, ReinterpretationsKeepEveryBit) {
  EXPECT_EQ(__float_as_int(1.0f), 0x3f800000);
  // Negative zero has only its sign bit set, which read as an int is INT_MIN.
  EXPECT_EQ(__float_as_int(-0.0f), INT_MIN);
  EXPECT_EQ(__float_as_uint(-std::numeric_limits<float>::infinity()), 0xff800000u);
  // NaN results are compared through bits, since == would fail for two identical NaNs.
  EXPECT_EQ(bits(__int_as_float(0x7fc00001)), 0x7fc00001u) << "a NaN's payload must survive";
  EXPECT_EQ(bits(__uint_as_float(0x00000001u)), 1u);
  EXPECT_EQ(__uint_as_float(0x3f800000u), 1.0f);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000ll);
  EXPECT_EQ(__double_as_longlong(-0.0), LLONG_MIN);
  // This pattern is a signalling NaN: its exponent is all ones and the top fraction bit is clear.
  // Arithmetic on it would set that bit, so getting the same bits back shows that the value was
  // only copied.
  EXPECT_EQ(bits(__longlong_as_double(0x7ff0000000000123ll)), 0x7ff0000000000123ull);
  EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
  // The high word holds the sign, the exponent and the top 20 fraction bits, so -2.0 gives
  // 0xc0000000. The low-word check uses a pattern with different halves, so swapped words would
  // show.
  EXPECT_EQ(__double2hiint(-2.0), int(0xc0000000u));
  EXPECT_EQ(__double2loint(__longlong_as_double(0x12345678deadbeefll)), int(0xdeadbeefu));
  EXPECT_EQ(bits(__hiloint2double(int(0xfff80000u), 7)), 0xfff8000000000007ull);
}

// --- rounding-named arithmetic --------------------------------------------------

enum class Op { add, sub, mul, div, rcp, sqrt, fma };
// Indexed by the enumerator's value, so the names must stay in the order in which Op declares
// them; a new operation also needs a case in apply_from.
const char* op_name(Op o) {
  const char* names[] = {"add", "sub", "mul", "div", "rcp", "sqrt", "fma"};
  return names[static_cast<int>(o)];
}

// One operation in mode m (0 rn, 1 rz, 2 ru, 3 rd), from the tables of
// one precision's intrinsics.
template <class T, class F1, class F2, class F3>
T apply_from(Op o, int m, T x, T y, T z, const F2 (&add)[4], const F2 (&sub)[4], const F2 (&mul)[4],
             const F2 (&div)[4], const F1 (&rcp)[4], const F1 (&sqr)[4], const F3 (&fma)[4]) {
  // Operands an operation does not take are ignored, so callers pass 0 or any value for them. The
  // caller must keep m within 0 to 3. The parameters are references to arrays of exactly four, so
  // a table with a mode missing does not compile.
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
  // Reached only by an Op value outside the enumerators; the seven cases all return.
  return 0;
}

// The float overload of apply; the operands' type picks between it and the double one, which lets
// check_rounding be a single template.
float apply(Op o, int m, float x, float y, float z) {
  using F2 = float (*)(float, float);
  using F1 = float (*)(float);
  using F3 = float (*)(float, float, float);
  // Listed as rn, rz, ru, rd to match the mode index. The pointer type also fixes the signature:
  // each intrinsic must be an addressable function taking and returning float, so a macro or a
  // double-only version would not compile here.
  const F2 add[] = {__fadd_rn, __fadd_rz, __fadd_ru, __fadd_rd}, sub[] = {__fsub_rn, __fsub_rz, __fsub_ru, __fsub_rd},
           mul[] = {__fmul_rn, __fmul_rz, __fmul_ru, __fmul_rd}, div[] = {__fdiv_rn, __fdiv_rz, __fdiv_ru, __fdiv_rd};
  const F1 rcp[] = {__frcp_rn, __frcp_rz, __frcp_ru, __frcp_rd},
           sqr[] = {__fsqrt_rn, __fsqrt_rz, __fsqrt_ru, __fsqrt_rd};
  const F3 fma[] = {__fmaf_rn, __fmaf_rz, __fmaf_ru, __fmaf_rd};
  return apply_from(o, m, x, y, z, add, sub, mul, div, rcp, sqr, fma);
}

// The double counterpart. The names differ from the float set in more than the prefix, since the
// fused operation is __fma_rn here and __fmaf_rn there.
double apply(Op o, int m, double x, double y, double z) {
  using F2 = double (*)(double, double);
  using F1 = double (*)(double);
  using F3 = double (*)(double, double, double);
  const F2 add[] = {__dadd_rn, __dadd_rz, __dadd_ru, __dadd_rd}, sub[] = {__dsub_rn, __dsub_rz, __dsub_ru, __dsub_rd},
           mul[] = {__dmul_rn, __dmul_rz, __dmul_ru, __dmul_rd}, div[] = {__ddiv_rn, __ddiv_rz, __ddiv_ru, __ddiv_rd};
  const F1 rcp[] = {__drcp_rn, __drcp_rz, __drcp_ru, __drcp_rd},
           sqr[] = {__dsqrt_rn, __dsqrt_rz, __dsqrt_ru, __dsqrt_rd};
  const F3 fma[] = {__fma_rn, __fma_rz, __fma_ru, __fma_rd};
  return apply_from(o, m, x, y, z, add, sub, mul, div, rcp, sqr, fma);
}

// Indexed by the same mode number as the tables in apply and the want arrays, and used only in
// failure messages.
const char* const mode_names[] = {"rn", "rz", "ru", "rd"};

template <class T>
struct RoundCase {
  // Operands the operation does not use are written as 0 in the rows, for example y and z for rcp
  // and sqrt.
  const char* what;
  Op op;
  T x, y, z;
  // One wanted value per mode; a row pins down all four at once, so mixing up ru and rd shows
  // wherever the result is inexact.
  T want[4];  // rn, rz, ru, rd
};

template <class T, size_t N>
void check_rounding(const RoundCase<T> (&cases)[N]) {
  // N comes from the array itself, so new rows are picked up without a count to keep in step.
  for (const RoundCase<T>& c : cases)
    for (int m = 0; m < 4; ++m) {
      // The stored operands and the result have the type T, so the single rounding being tested is
      // the intrinsic's own and no wider type adds a second one.
      const T got = apply(c.op, m, c.x, c.y, c.z);
      EXPECT_TRUE(same(got, c.want[m])) << op_name(c.op) << "_" << mode_names[m] << ", " << c.what << ": got "
                                        << hex(double(got)) << ", want " << hex(double(c.want[m]));
    }
}

TEST_F(CpuRuntimeIntrinsics, FloatArithmeticRoundsAsNamed) {
  // u is the spacing of floats just above 1, M the largest finite float and d the smallest
  // subnormal. below1 is 1 - 2^-24, the float just under 1, where the spacing is half of u.
  const float u = 0x1p-23f, M = FLT_MAX, d = 0x1p-149f, inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN(), below1 = 0x1.fffffep-1f;
  // The two floats around 1/3. The exact value lies closer to the upper one, so rn and ru agree on
  // third while rz and rd give third_lo.
  const float third = 0x1.555556p-2f, third_lo = 0x1.555554p-2f;
  // Some rows worked out: 1 + 2^-24 is halfway between 1 and 1 + u, so rn takes the even 1 and
  // only ru moves up. 1 + 3 * 2^-24 is halfway between 1 + u and 1 + 2u, and there the even
  // neighbour is the upper one. M is 2^128 - 2^104, so adding 2^103 reaches the midpoint to 2^128
  // and rn overflows to infinity, while rz and rd stop at M. For negative sums ru and rd change
  // places.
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
      {"a square above a tie",
       Op::mul,
       1.0f + u,
       1.0f + u,
       0,
       {1.0f + 2 * u, 1.0f + 2 * u, 1.0f + 3 * u, 1.0f + 2 * u}},
      {"a product just below a tie", Op::mul, 1.0f + u, 1.0f - 0x1p-24f, 0, {1.0f, 1.0f, 1.0f + u, 1.0f}},
      {"a negative square",
       Op::mul,
       -(1.0f + u),
       1.0f + u,
       0,
       {-(1.0f + 2 * u), -(1.0f + 2 * u), -(1.0f + 2 * u), -(1.0f + 3 * u)}},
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
      {"sqrt of the smallest subnormal",
       Op::sqrt,
       d,
       0,
       0,
       {0x1.6a09e6p-75f, 0x1.6a09e6p-75f, 0x1.6a09e8p-75f, 0x1.6a09e6p-75f}},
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
  // The same roles as in the float test, at double's precision: u is 2^-52 and d is 2^-1074.
  const double u = 0x1p-52, M = DBL_MAX, d = 0x1p-1074, inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN(), below1 = 0x1.fffffffffffffp-1;
  // In double the nearest value to 1/3 is the lower neighbour, in float the upper one; for the
  // square root of 2 it is the other way round. Between them the two tests meet rn on both sides
  // of an inexact result.
  const double third = 0x1.5555555555555p-2, third_hi = 0x1.5555555555556p-2;
  const double r2 = 0x1.6a09e667f3bcdp+0, r2_lo = 0x1.6a09e667f3bccp+0;
  // Several rows need one rounding of the exact value. 3d * 0.5 is 1.5d, a tie between d and 2d
  // that goes to the even 2d. The product -2^-1200 beside 2^1000 is far too small to reach the
  // sum's bits, yet rz and rd must still step down to the next double. (1 + u) * 2^-1022 - 2^-1022
  // is exactly d, so all modes agree, but only if the product is not rounded first.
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
      {"sqrt of a subnormal",
       Op::sqrt,
       2 * d,
       0,
       0,
       {0x1.6a09e667f3bcdp-537, 0x1.6a09e667f3bccp-537, 0x1.6a09e667f3bcdp-537, 0x1.6a09e667f3bccp-537}},
      // sqrt(2^1024 (1 - 2^-53)) lies just below the midpoint under 2^512.
      {"sqrt of the largest",
       Op::sqrt,
       M,
       0,
       0,
       {0x1.fffffffffffffp511, 0x1.fffffffffffffp511, 0x1p512, 0x1.fffffffffffffp511}},
      {"sqrt -0", Op::sqrt, -0.0, 0, 0, {-0.0, -0.0, -0.0, -0.0}},
      {"sqrt -1", Op::sqrt, -1.0, 0, 0, {nan, nan, nan, nan}},
      {"fma at a tie", Op::fma, 1.0 + u, 1.0 + u, -1.0, {0x1p-51, 0x1p-51, 0x1.0000000000001p-51, 0x1p-51}},
      {"fma exact zero", Op::fma, 2.0, 3.0, -6.0, {0.0, 0.0, 0.0, -0.0}},
      {"fma -0 product and -0", Op::fma, 5.0, -0.0, -0.0, {-0.0, -0.0, -0.0, -0.0}},
      {"fma tiny product beside 1", Op::fma, 0x1p-600, 0x1p-600, 1.0, {1.0, 1.0, 1.0 + u, 1.0}},
      {"fma tiny product beside a huge addend",
       Op::fma,
       -0x1p-600,
       0x1p-600,
       0x1p1000,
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

  // Finds the largest float rd not above the exact value v, takes the next float up as ru, and
  // derives the four modes from that pair. guess only sets the starting point; the comparisons
  // decide where rd ends up.
  float round(float guess, int m) const {
    // Stepping from infinity would have no finite neighbour to compare with on the way, so an
    // infinite guess starts from the largest finite value of the same sign.
    float rd = std::isinf(guess) ? std::copysign(FLT_MAX, guess) : guess;
    // Moves down while rd lies above v. A correctly rounded guess is at most one step too high, so
    // two steps leave some room. When v is below -FLT_MAX the step reaches -infinity, which then
    // compares as below v.
    if (cmp(double(rd)) < 0) rd = std::nextafter(rd, -std::numeric_limits<float>::infinity());
    if (cmp(double(rd)) < 0) rd = std::nextafter(rd, -std::numeric_limits<float>::infinity());
    // Climbs while the next float is still not above v, so rd ends as the largest float that
    // satisfies the bound. The test against FLT_MAX stops the climb at the top of the range.
    while (cmp(double(std::nextafter(rd, std::numeric_limits<float>::infinity()))) >= 0 && rd < FLT_MAX)
      rd = std::nextafter(rd, std::numeric_limits<float>::infinity());
    // When rd equals v there is nothing to round and ru must be rd as well; otherwise the two are
    // adjacent floats with v strictly between them.
    const bool exact = cmp(double(rd)) == 0;
    const float ru = exact ? rd : std::nextafter(rd, std::numeric_limits<float>::infinity());
    if (m == 3) return rd;
    if (m == 2) return ru;
    // Toward zero means up for a negative v and down for the rest, so comparing v with 0 is enough
    // to choose.
    if (m == 1) return cmp(0.0) < 0 ? ru : rd;
    if (exact) return rd;
    // Past the largest value the next step is 2^128, where rounding to
    // nearest overflows.
    const double lo = std::isinf(rd) ? -0x1p128 : double(rd), hi = std::isinf(ru) ? 0x1p128 : double(ru);
    // The midpoint of two adjacent floats needs only 25 significant bits, so it is exact in double
    // and the comparison with v leaves no doubt about the nearer side.
    const int s = cmp((lo + hi) / 2);
    if (s != 0) return s < 0 ? rd : ru;
    // On an exact tie the float with a clear last bit wins. Adjacent patterns differ by one, so
    // just one of the two is even. FLT_MAX ends in a set bit and infinity in a clear one, which
    // makes the tie above FLT_MAX overflow as it should.
    return (bits(rd) & 1u) == 0 ? rd : ru;
  }
};

// Rounding a sum of two doubles does not change its sign, so a nonzero s settles the answer. When
// c is infinite s is infinite too and e becomes NaN, which is why s is looked at first. The
// expression for e depends on the order of the operations as written.
int sign_of(double a, double b) {  // the sign of a + b, exactly (two doubles)
  const double s = a + b, bb = s - a, e = (a - (s - bb)) + (b - bb);
  return s > 0 ? 1 : s < 0 ? -1 : e > 0 ? 1 : e < 0 ? -1 : 0;
}

TEST_F(CpuRuntimeIntrinsics, FloatRoundingAgreesWithAnExactReferenceOnRandomOperands) {
  std::mt19937 g(11);
  // Draws a finite float. Four of the six kinds reshape the random bits to reach exponents that
  // uniform bits seldom hit together; kinds 4 and 5 leave them as drawn.
  auto draw = [&g]() {
    // Random bits, with extra weight on near-1, tiny and huge exponents.
    uint32_t b = static_cast<uint32_t>(g());
    const unsigned kind = g() % 6;
    // Exponent fields 118 to 135, so magnitudes from 2^-9 up to just below 2^9. Operands this
    // close in size overlap in a sum, which makes the rounding depend on bits of both.
    if (kind == 0) b = (b & 0x807fffffu) | ((118u + static_cast<uint32_t>(g() % 18)) << 23);
    // Exponent fields 0 to 2 with only the low 11 fraction bits kept: subnormals, zeros and the
    // smallest normal values.
    if (kind == 1) b = (b & 0x800007ffu) | (static_cast<uint32_t>(g() % 3) << 23);
    // Exponent fields 250 to 254, the largest finite ones; field 255 would be infinity or NaN.
    // Sums and products of these overflow often.
    if (kind == 2) b = (b & 0x807fffffu) | ((250u + static_cast<uint32_t>(g() % 5)) << 23);
    // The mask keeps the sign, the lowest exponent bit and the top eight fraction bits, so the
    // result is a subnormal or one of the smallest normals with a short fraction.
    if (kind == 3) b &= 0x80ff8000u;
    float f;
    std::memcpy(&f, &b, sizeof f);
    // Infinity and NaN would give the reference nothing to compare, so they are replaced by an
    // ordinary value.
    return std::isfinite(f) ? f : 1.25f;
  };
  int checked = 0;
  for (int i = 0; i < 40000; ++i) {
    // In every fourth round y is x plus a multiple of 2^-30 no larger than 2^-25 in size. Unless x
    // is tiny, y then equals x or lies right beside it, so quotients fall on or next to 1.
    const float x = draw(), y = (i % 4 == 0) ? x + float(int(g() % 64) - 32) * 0x1p-30f : draw(), z = draw();
    if (!std::isfinite(y)) continue;
    // The float operands are widened exactly; all reference arithmetic below works on these
    // doubles.
    const double dx = x, dy = y, dz = z;
    // Pairs an operation with a comparison that knows the exact result v only through the sign of
    // v - c.
    struct Exact {
      Op op;
      FloatReference ref;
      bool defined;
    };
    // The product of two floats has at most 48 bits and is exact in double, so mul needs no error
    // term. For div the sign of x - c * y is used, turned round when y is negative, so no rounded
    // quotient appears. For sqrt the sign of |x| - c^2 is used, which is right because the
    // candidates are not negative. A zero divisor is marked undefined and left to the tables.
    const Exact exacts[] = {
        {Op::add,
         {[=](double c) {
           // s + e is the exact sum of the two floats: s is the rounded part and e what the
           // rounding lost. The candidates compared lie close to s, so s - c brings no new error
           // and adding e completes the difference.
           const double s = dx + dy, bb = s - dx, e = (dx - (s - bb)) + (dy - bb);
           return sign_of(s - c, e);
         }},
         true},
        {Op::mul, {[=](double c) { return sign_of(dx * dy, -c); }}, true},
        {Op::fma,
         {[=](double c) {
           // p is exact, being a product of two floats, and the rest splits p + dz into a rounded
           // sum and its error in the same way as for add.
           const double p = dx * dy, s = p + dz, bb = s - p, e = (p - (s - bb)) + (dz - bb);
           return sign_of(s - c, e);
         }},
         true},
        {Op::div, {[=](double c) { return sign_of(dx, -c * dy) * (dy < 0 ? -1 : 1); }}, y != 0},
        {Op::sqrt, {[=](double c) { return sign_of(std::fabs(dx), -c * c); }}, true},
    };
    for (const Exact& e : exacts) {
      if (!e.defined) continue;
      // Matches the fabs in the sqrt comparison, so the intrinsic and the reference see the same
      // operand.
      const float xx = e.op == Op::sqrt ? std::fabs(x) : x;
      // The intrinsic's own rn result serves only as a place to start; round moves away from it by
      // exact comparisons, and mode 0 is then checked like the others.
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
  // At most 40000 * 5 * 4 = 800000 checks are possible. The lower limit keeps the skips for zero
  // results and zero divisors from quietly emptying the test.
  EXPECT_GT(checked, 500000);
}

// Doubles: in the normal range a fused multiply-add gives the sign of a
// product's difference to any candidate, so each directed result must
// bracket the exact value: rd <= v <= ru, one ulp apart unless exact, and
// rz and rn one of the two.
TEST_F(CpuRuntimeIntrinsics, DoubleRoundingBracketsTheExactValueOnRandomOperands) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  // Exponents within 400 of zero keep products and quotients near 2^802 at most and 2^-802 at
  // least. Even the low half of such a product stays far above the subnormal range, so the sign
  // that fma returns below is exact.
  std::uniform_int_distribution<int> expo(-400, 400);
  for (int i = 0; i < 40000; ++i) {
    const double x = std::ldexp(mant(g), expo(g)) * (g() % 2 ? -1 : 1);
    // Every fourth y is x scaled by 1 + k * 2^-50 with k from -32 to 31, which puts quotients
    // within a few ulps of 1. It takes the sign of x, and this is the only way y becomes negative
    // here.
    const double y = i % 4 == 0 ? x * (1 + double(int(g() % 64) - 32) * 0x1p-50) : std::ldexp(mant(g), expo(g));
    struct Exact {
      Op op;
      std::function<int(double)> cmp;  // sign of v - c
    };
    const Exact exacts[] = {
        {Op::add,
         [=](double c) {
           // The same split into a rounded sum and its error as in the float test; the exponents
           // are far from overflow, so s + e equals x + y.
           const double s = x + y, bb = s - x, e = (x - (s - bb)) + (y - bb);
           return sign_of(s - c, e);
         }},
        {Op::mul,
         [=](double c) {
           // fma rounds x * y - c only once, so r has the sign of the exact difference and is zero
           // only when c equals the product.
           const double r = std::fma(x, y, -c);
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
        {Op::div,
         [=](double c) {
           // x - c * y is y times the difference v - c, so its sign has to be turned when y is
           // negative.
           const double r = std::fma(-c, y, x) * (y < 0 ? -1 : 1);
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
        {Op::sqrt,
         [=](double c) {
           // Compares squares instead of roots: for a candidate that is not negative, |x| - c^2
           // has the same sign as the root minus c.
           const double r = std::fma(-c, c, std::fabs(x));
           return r > 0 ? 1 : r < 0 ? -1 : 0;
         }},
    };
    for (const Exact& e : exacts) {
      const double xx = e.op == Op::sqrt ? std::fabs(x) : x;
      // The last operand is unused by these four operations and is there only to fill the
      // parameter.
      const double rn = apply(e.op, 0, xx, y, 0.0), rz = apply(e.op, 1, xx, y, 0.0);
      const double ru = apply(e.op, 2, xx, y, 0.0), rd = apply(e.op, 3, xx, y, 0.0);
      const std::string where = std::string(op_name(e.op)) + "(" + hex(xx) + ", " + hex(y) + ")";
      // The comparisons must use the exact-sign functions; computing the value in double and
      // comparing would bring in the very rounding under test.
      ASSERT_GE(e.cmp(rd), 0) << where << ": rd lies above the exact value";
      ASSERT_LE(e.cmp(ru), 0) << where << ": ru lies below the exact value";
      if (e.cmp(rd) == 0) {
        ASSERT_EQ(ru, rd) << where << " an exact result rounds the same every way";
      } else {
        // Bracketing alone would accept a result several ulps too wide. Together with the bounds
        // above, adjacency shows that rd and ru are the tightest pair around an inexact value.
        ASSERT_EQ(ru, std::nextafter(rd, std::numeric_limits<double>::infinity())) << where;
      }
      // The sign of rd is enough to choose: an inexact negative value has rd below zero, so
      // truncation gives ru, and a positive one has rd at zero or above.
      ASSERT_EQ(rz, rd >= 0 ? rd : ru) << where;
      ASSERT_TRUE(rn == rd || rn == ru) << where;
    }
  }
}

// --- conversions ------------------------------------------------------------------

template <class R>
struct ConvCase {
  // The results are computed where the row is written, so conversions from int, long long and
  // double can share one table as long as the result type R is the same.
  const char* what;
  R got[4];  // rn, rz, ru, rd
  R want[4];
};

template <class R, size_t N>
void check_conversions(const ConvCase<R> (&cases)[N]) {
  // Compares with same, so a negative value that underflows must keep its sign: -1e-50 has to give
  // -0.0f in three of the modes.
  for (const ConvCase<R>& c : cases)
    for (int m = 0; m < 4; ++m)
      EXPECT_TRUE(same(c.got[m], c.want[m])) << c.what << " (" << mode_names[m] << "): got " << hex(double(c.got[m]))
                                             << ", want " << hex(double(c.want[m]));
}

template <class I, size_t N>
void check_integers(const char* (&what)[N], const I (&got)[N][4], const I (&want)[N][4]) {
  // The three arrays run in parallel: entry i of what, got and want describes one input. They
  // share the deduced N, so a row missing from one of them is a compile error and not a shifted
  // comparison.
  for (size_t i = 0; i < N; ++i)
    for (int m = 0; m < 4; ++m) EXPECT_EQ(got[i][m], want[i][m]) << what[i] << " (" << mode_names[m] << ")";
}

// Pastes the four mode suffixes onto a conversion's name, in the order of mode_names. x is
// evaluated four times, so it must have no side effects.
#define KYLCU_ALL_MODES(f, x) \
  { f##_rn(x), f##_rz(x), f##_ru(x), f##_rd(x) }

// Out of range saturates and NaN gives 0, as the device's conversions do.
TEST_F(CpuRuntimeIntrinsics, FloatToIntegerConversionsRoundAndSaturate) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const char* what[] = {"2.5",  "-2.5", "3.5", "-0.5", "1e10", "-1e10", "NaN", "+inf", "-inf", "largest below 2^31",
                        "-2^31"};
  // Rows follow the order of what and want. The halves show ties to even: 2.5 gives 2 and 3.5
  // gives 4 in rn. 2147483520 is 2^31 - 128, the largest float below 2^31, and must come through
  // unclamped.
  const int got[][4] = {KYLCU_ALL_MODES(__float2int, 2.5f),          KYLCU_ALL_MODES(__float2int, -2.5f),
                        KYLCU_ALL_MODES(__float2int, 3.5f),          KYLCU_ALL_MODES(__float2int, -0.5f),
                        KYLCU_ALL_MODES(__float2int, 1e10f),         KYLCU_ALL_MODES(__float2int, -1e10f),
                        KYLCU_ALL_MODES(__float2int, nan),           KYLCU_ALL_MODES(__float2int, inf),
                        KYLCU_ALL_MODES(__float2int, -inf),          KYLCU_ALL_MODES(__float2int, 2147483520.0f),
                        KYLCU_ALL_MODES(__float2int, -2147483648.0f)};
  const int want[][4] = {{2, 2, 3, 2},
                         {-2, -2, -2, -3},
                         {4, 3, 4, 3},
                         {0, 0, 0, -1},
                         {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                         {INT_MIN, INT_MIN, INT_MIN, INT_MIN},
                         {0, 0, 0, 0},
                         {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                         {INT_MIN, INT_MIN, INT_MIN, INT_MIN},
                         {2147483520, 2147483520, 2147483520, 2147483520},
                         {INT_MIN, INT_MIN, INT_MIN, INT_MIN}};
  check_integers(what, got, want);

  const char* uwhat[] = {"-0.7", "0.5", "largest below 2^32", "2^32", "NaN"};
  // -0.7 rounds to -1 in rn and rd and to 0 in the other two modes, yet the result is 0 each time,
  // because negative values clamp to the bottom of the range. 4294967296 is the first float past
  // UINT_MAX and clamps to it.
  const unsigned ugot[][4] = {KYLCU_ALL_MODES(__float2uint, -0.7f), KYLCU_ALL_MODES(__float2uint, 0.5f),
                              KYLCU_ALL_MODES(__float2uint, 4294967040.0f),
                              KYLCU_ALL_MODES(__float2uint, 4294967296.0f), KYLCU_ALL_MODES(__float2uint, nan)};
  const unsigned uwant[][4] = {{0, 0, 0, 0},
                               {0, 0, 1, 0},
                               {4294967040u, 4294967040u, 4294967040u, 4294967040u},
                               {UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX},
                               {0, 0, 0, 0}};
  check_integers(uwhat, ugot, uwant);

  const char* lwhat[] = {"1e19", "-2^63", "-2.5", "-inf"};
  // 1e19 exceeds 2^63, about 9.22e18, and clamps. -2^63 is itself LLONG_MIN, so that row checks
  // that the limit passes as an ordinary value.
  const long long lgot[][4] = {KYLCU_ALL_MODES(__float2ll, 1e19f), KYLCU_ALL_MODES(__float2ll, -0x1p63f),
                               KYLCU_ALL_MODES(__float2ll, -2.5f), KYLCU_ALL_MODES(__float2ll, -inf)};
  const long long lwant[][4] = {{LLONG_MAX, LLONG_MAX, LLONG_MAX, LLONG_MAX},
                                {LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN},
                                {-2, -2, -2, -3},
                                {LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN}};
  check_integers(lwhat, lgot, lwant);

  const char* ulwhat[] = {"2^64", "1.5", "-1", "largest below 2^64"};
  const unsigned long long ulgot[][4] = {KYLCU_ALL_MODES(__float2ull, 0x1p64f), KYLCU_ALL_MODES(__float2ull, 1.5f),
                                         KYLCU_ALL_MODES(__float2ull, -1.0f),
                                         KYLCU_ALL_MODES(__float2ull, 0x1.fffffep63f)};
  // 2^64 - 2^40, the largest float below 2^64, since floats in that range are 2^40 apart.
  const unsigned long long big = 0xffffff0000000000ull;
  const unsigned long long ulwant[][4] = {
      {ULLONG_MAX, ULLONG_MAX, ULLONG_MAX, ULLONG_MAX}, {2, 1, 2, 1}, {0, 0, 0, 0}, {big, big, big, big}};
  check_integers(ulwhat, ulgot, ulwant);
}

TEST_F(CpuRuntimeIntrinsics, DoubleToIntegerConversionsRoundAndSaturate) {
  const char* what[] = {"INT_MAX + 0.5", "INT_MIN - 0.5", "-0.5", "NaN"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A double can hold halves beyond the int range, so rounding and clamping meet here.
  // 2147483647.5 truncates to INT_MAX directly, while rn and ru reach 2^31 and have to be clamped
  // back to it.
  const int got[][4] = {KYLCU_ALL_MODES(__double2int, 2147483647.5), KYLCU_ALL_MODES(__double2int, -2147483648.5),
                        KYLCU_ALL_MODES(__double2int, -0.5), KYLCU_ALL_MODES(__double2int, nan)};
  const int want[][4] = {
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {0, 0, 0, -1}, {0, 0, 0, 0}};
  check_integers(what, got, want);
  const char* uwhat[] = {"UINT_MAX + 0.5", "-0.5"};
  // Rounding -0.5 down gives -1, which the unsigned conversion clamps to 0, so the four modes
  // agree.
  const unsigned ugot[][4] = {KYLCU_ALL_MODES(__double2uint, 4294967295.5), KYLCU_ALL_MODES(__double2uint, -0.5)};
  const unsigned uwant[][4] = {{UINT_MAX, UINT_MAX, UINT_MAX, 4294967295u}, {0, 0, 0, 0}};
  check_integers(uwhat, ugot, uwant);
  const char* lwhat[] = {"2^51 + 0.5", "9.3e18", "-9.3e18"};
  // Doubles just above 2^51 are half a unit apart, so 2^51 + 0.5 is exact. It is a tie, and rn
  // takes the even 2^51; only ru moves up.
  const long long lgot[][4] = {KYLCU_ALL_MODES(__double2ll, 2251799813685248.5), KYLCU_ALL_MODES(__double2ll, 9.3e18),
                               KYLCU_ALL_MODES(__double2ll, -9.3e18)};
  const long long lwant[][4] = {{2251799813685248ll, 2251799813685248ll, 2251799813685249ll, 2251799813685248ll},
                                {LLONG_MAX, LLONG_MAX, LLONG_MAX, LLONG_MAX},
                                {LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN}};
  check_integers(lwhat, lgot, lwant);
  const char* ulwhat[] = {"2^64", "2.5"};
  const unsigned long long ulgot[][4] = {KYLCU_ALL_MODES(__double2ull, 0x1p64), KYLCU_ALL_MODES(__double2ull, 2.5)};
  const unsigned long long ulwant[][4] = {{ULLONG_MAX, ULLONG_MAX, ULLONG_MAX, ULLONG_MAX}, {2, 2, 3, 2}};
  check_integers(ulwhat, ulgot, ulwant);
}

TEST_F(CpuRuntimeIntrinsics, ConversionsToFloatingPointRoundAsNamed) {
  // fM, finf and fd are the largest float, infinity and the smallest subnormal, which are where
  // overflow and underflow land in the different modes.
  const float fM = FLT_MAX, finf = std::numeric_limits<float>::infinity(), fd = 0x1p-149f;
  // Above 2^24 floats are 2 apart, so 2^24 + 1 is a tie that goes down to the even neighbour and
  // 2^24 + 3 one that goes up. The row 1 + 2^-24 + 2^-52 sits just above a tie: the last bit of
  // the double has to count, or rn would give 1. 1e300 is finite, so rz and the mode that rounds
  // back toward zero must stop at the largest float instead of infinity.
  const ConvCase<float> floats[] = {
      {"2^24 + 1 is a tie",
       KYLCU_ALL_MODES(__int2float, 16777217),
       {16777216.0f, 16777216.0f, 16777218.0f, 16777216.0f}},
      {"2^24 + 3 is a tie to the even neighbour above",
       KYLCU_ALL_MODES(__int2float, 16777219),
       {16777220.0f, 16777218.0f, 16777220.0f, 16777218.0f}},
      {"-(2^24 + 1)",
       KYLCU_ALL_MODES(__int2float, -16777217),
       {-16777216.0f, -16777216.0f, -16777216.0f, -16777218.0f}},
      {"INT_MAX", KYLCU_ALL_MODES(__int2float, INT_MAX), {0x1p31f, 2147483520.0f, 0x1p31f, 2147483520.0f}},
      {"INT_MIN is exact", KYLCU_ALL_MODES(__int2float, INT_MIN), {-0x1p31f, -0x1p31f, -0x1p31f, -0x1p31f}},
      {"UINT_MAX", KYLCU_ALL_MODES(__uint2float, UINT_MAX), {0x1p32f, 4294967040.0f, 0x1p32f, 4294967040.0f}},
      {"LLONG_MAX", KYLCU_ALL_MODES(__ll2float, LLONG_MAX), {0x1p63f, 0x1.fffffep62f, 0x1p63f, 0x1.fffffep62f}},
      {"LLONG_MIN is exact", KYLCU_ALL_MODES(__ll2float, LLONG_MIN), {-0x1p63f, -0x1p63f, -0x1p63f, -0x1p63f}},
      {"-(2^40 + 1)", KYLCU_ALL_MODES(__ll2float, -(1ll << 40) - 1), {-0x1p40f, -0x1p40f, -0x1p40f, -0x1.000002p40f}},
      {"ULLONG_MAX", KYLCU_ALL_MODES(__ull2float, ULLONG_MAX), {0x1p64f, 0x1.fffffep63f, 0x1p64f, 0x1.fffffep63f}},
      {"double tie", KYLCU_ALL_MODES(__double2float, 1.0 + 0x1p-24), {1.0f, 1.0f, 1.0f + 0x1p-23f, 1.0f}},
      {"double above a tie",
       KYLCU_ALL_MODES(__double2float, 1.0 + 0x1p-24 + 0x1p-52),
       {1.0f + 0x1p-23f, 1.0f, 1.0f + 0x1p-23f, 1.0f}},
      {"double overflow", KYLCU_ALL_MODES(__double2float, 1e300), {finf, fM, finf, fM}},
      {"negative double overflow", KYLCU_ALL_MODES(__double2float, -1e300), {-finf, -fM, -fM, -finf}},
      {"just below the overflow tie", KYLCU_ALL_MODES(__double2float, 0x1.fffffefffffffp127), {fM, fM, finf, fM}},
      {"double underflow", KYLCU_ALL_MODES(__double2float, 1e-50), {0.0f, 0.0f, fd, 0.0f}},
      {"negative double underflow", KYLCU_ALL_MODES(__double2float, -1e-50), {-0.0f, -0.0f, -0.0f, -fd}},
      {"double inf",
       KYLCU_ALL_MODES(__double2float, std::numeric_limits<double>::infinity()),
       {finf, finf, finf, finf}},
  };
  check_conversions(floats);
  // 2^63 - 1024, the largest double below 2^63. Doubling it gives 2^64 - 2048, the neighbour
  // wanted just under 2^64.
  const double big = 0x1.fffffffffffffp62;
  const ConvCase<double> doubles[] = {
      {"2^53 + 1 is a tie", KYLCU_ALL_MODES(__ll2double, (1ll << 53) + 1), {0x1p53, 0x1p53, 0x1p53 + 2, 0x1p53}},
      {"-(2^53 + 1)", KYLCU_ALL_MODES(__ll2double, -(1ll << 53) - 1), {-0x1p53, -0x1p53, -0x1p53, -0x1p53 - 2}},
      {"LLONG_MAX", KYLCU_ALL_MODES(__ll2double, LLONG_MAX), {0x1p63, big, 0x1p63, big}},
      {"ULLONG_MAX", KYLCU_ALL_MODES(__ull2double, ULLONG_MAX), {0x1p64, 2 * big, 0x1p64, 2 * big}},
      {"2^53 + 3 is a tie to the even neighbour above",
       KYLCU_ALL_MODES(__ull2double, (1ull << 53) + 3),
       {0x1p53 + 4, 0x1p53 + 2, 0x1p53 + 4, 0x1p53 + 2}},
  };
  check_conversions(doubles);
  // Every 32-bit integer fits in a double's 53-bit significand, so these conversions are exact and
  // leave the rounding mode nothing to decide.
  EXPECT_EQ(__int2double_rn(INT_MIN), -2147483648.0);
  EXPECT_EQ(__uint2double_rn(UINT_MAX), 4294967295.0);
}

// --- float intrinsics ---------------------------------------------------------------

TEST_F(CpuRuntimeIntrinsics, SaturateClampsToTheUnitInterval) {
  const float inf = std::numeric_limits<float>::infinity();
  const float in[] = {-1.0f, -0.0f, 0.0f, 0.25f, 1.0f, 1.5f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  // The comparison is by bits, so the input -0.0f must come back as +0.0f, and NaN as +0.0f too.
  const float want[] = {0.0f, 0.0f, 0.0f, 0.25f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    EXPECT_TRUE(same(__saturatef(in[i]), want[i])) << hex(in[i]) << " gives " << hex(__saturatef(in[i]));
}

TEST_F(CpuRuntimeIntrinsics, ReciprocalSquareRootRoundsToNearest) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, want;
  };
  // Nearest floats of 1/sqrt(x), worked out to 200 bits.
  const Case cases[] = {{4.0f, 0.5f},
                        {2.0f, 0x1.6a09e6p-1f},
                        {3.0f, 0x1.279a74p-1f},
                        {0x1p-149f, 0x1.6a09e6p+74f},
                        {0x1.fffffep127f, 0x1p-64f},
                        {0x1.000002p0f, 0x1.fffffep-1f},
                        {0.0f, inf},
                        {-0.0f, -inf},
                        {inf, 0.0f},
                        {-1.0f, std::numeric_limits<float>::quiet_NaN()}};
  for (const Case& c : cases) EXPECT_TRUE(same(__frsqrt_rn(c.x), c.want)) << hex(c.x) << ": " << hex(__frsqrt_rn(c.x));
#if defined(__SIZEOF_INT128__)
  // Every result lies within half an ulp: x m^2 - 1 changes sign between the
  // midpoints m around it, in exact integer arithmetic.
  auto side = [](float xf, double m) {
    // frexp gives fractions in [0.5, 1). A float times 2^24 and a midpoint of two floats times
    // 2^26 are then whole numbers, so the casts drop nothing.
    int ex = 0, em = 0;
    const double fx = std::frexp(double(xf), &ex), fm = std::frexp(m, &em);
    const unsigned __int128 mx = static_cast<unsigned long long>(std::ldexp(fx, 24));
    const unsigned __int128 mm = static_cast<unsigned long long>(std::ldexp(fm, 26));
    const int e = ex - 24 + 2 * (em - 26);  // x m^2 = mx mm^2 2^e, with e < 0 here
    // The product needs at most 24 + 2 * 26 = 76 bits and fits in 128. For m near 1/sqrt(x) the
    // exponents nearly cancel, which keeps -e around 73 to 75, a valid shift whatever the size of
    // x.
    const unsigned __int128 prod = mx * mm * mm, one = static_cast<unsigned __int128>(1) << -e;
    return prod > one ? 1 : prod < one ? -1 : 0;
  };
  std::mt19937 g(9);
  for (int i = 0; i < 100000; ++i) {
    // A uniform 23-bit fraction with exponents from -20 to 19. Both odd and even exponents appear,
    // and they lead to different significands in the root.
    const float x = std::ldexp(1.0f + float(g() % 8388608u) * 0x1p-23f, int(g() % 40) - 20);
    const float r = __frsqrt_rn(x);
    // Averaged in double, where the midpoint of two neighbouring floats is exact; a float average
    // would round back onto one of them.
    const double hi = (double(r) + double(std::nextafter(r, inf))) / 2;
    const double lo = (double(r) + double(std::nextafter(r, 0.0f))) / 2;
    // The true root must lie strictly between the two midpoints: at the upper one x * m^2 exceeds
    // 1, at the lower one it falls short. Together the assertions say that r is the nearest float.
    ASSERT_GT(side(x, hi), 0) << hex(x);
    ASSERT_LT(side(x, lo), 0) << hex(x);
  }
#endif
}

TEST_F(CpuRuntimeIntrinsics, FastFloatIntrinsicsStayCloseToTheMathFunctions) {
  // Exponentials and powers are compared as ratios, since exp(10) is about 22026 and an absolute
  // error of 1e-6 would be finer than a float can hold. Sine and cosine stay within 1 and take an
  // absolute tolerance.
  for (float x : {0.1f, 0.5f, 1.0f, 2.5f, -3.0f, 10.0f}) {
    float s = 0, c = 0;
    __sincosf(x, &s, &c);
    EXPECT_NEAR(s, std::sin(x), 1e-6f) << x;
    EXPECT_NEAR(c, std::cos(x), 1e-6f) << x;
    EXPECT_NEAR(__expf(x) / std::exp(x), 1.0f, 1e-6f) << x;
    EXPECT_NEAR(__exp10f(x) / std::pow(10.0f, x), 1.0f, 1e-6f) << x;
    // A negative base with the exponent 1.5 has no real result, so the absolute value is used.
    EXPECT_NEAR(__powf(std::fabs(x), 1.5f) / std::pow(std::fabs(x), 1.5f), 1.0f, 1e-6f) << x;
    // The allowance grows with the tangent itself, which gets large near its poles.
    EXPECT_NEAR(__tanf(x), std::tan(x), 1e-5f * (1 + std::fabs(std::tan(x)))) << x;
    // Dividing by 4 only lowers the exponent, so even a fast division can be held to exact
    // equality.
    EXPECT_EQ(__fdividef(x, 4.0f), x / 4.0f) << x;
  }
  EXPECT_NEAR(__logf(8.0f), std::log(8.0f), 1e-6f);
  EXPECT_NEAR(__log2f(8.0f), 3.0f, 1e-6f);
  EXPECT_NEAR(__log10f(1000.0f), 3.0f, 1e-6f);
}

// --- CUDA's math beyond <cmath> ------------------------------------------------------

template <class T>
struct MathCase {
  // The name that call looks up, not a function pointer, because the functions take one to four
  // arguments.
  const char* fn;
  // Rows list only the arguments their function takes; aggregate initialisation sets the rest to
  // 0.
  T x[4];
  T want;    // the nearest value of the exact result, worked out to 240 bits
  int ulps;  // CUDA's documented bound
};

// Looks the function up by name and passes as many of the four values as it takes. The argument's
// pointer type chooses this overload for double rows and the next one for float rows.
double call(const std::string& f, const double* v) {
  if (f == "rsqrt") return rsqrt(v[0]);
  if (f == "rcbrt") return rcbrt(v[0]);
  if (f == "sinpi") return sinpi(v[0]);
  if (f == "cospi") return cospi(v[0]);
  if (f == "exp10") return exp10(v[0]);
  if (f == "erfinv") return erfinv(v[0]);
  if (f == "erfcinv") return erfcinv(v[0]);
  if (f == "normcdf") return normcdf(v[0]);
  if (f == "normcdfinv") return normcdfinv(v[0]);
  if (f == "erfcx") return erfcx(v[0]);
  if (f == "rhypot") return rhypot(v[0], v[1]);
  if (f == "norm3d") return norm3d(v[0], v[1], v[2]);
  if (f == "rnorm3d") return rnorm3d(v[0], v[1], v[2]);
  if (f == "norm4d") return norm4d(v[0], v[1], v[2], v[3]);
  if (f == "rnorm4d") return rnorm4d(v[0], v[1], v[2], v[3]);
  // A misspelt name in a table is reported here. The returned 0 only lets the loop go on; the
  // added failure already marks the test as failed.
  ADD_FAILURE() << "no function " << f;
  return 0;
}

// The float names end in f, so a double name in a float row falls through to the failure below and
// is not silently run at the wrong precision.
float call(const std::string& f, const float* v) {
  if (f == "rsqrtf") return rsqrtf(v[0]);
  if (f == "rcbrtf") return rcbrtf(v[0]);
  if (f == "sinpif") return sinpif(v[0]);
  if (f == "cospif") return cospif(v[0]);
  if (f == "exp10f") return exp10f(v[0]);
  if (f == "erfinvf") return erfinvf(v[0]);
  if (f == "erfcinvf") return erfcinvf(v[0]);
  if (f == "normcdff") return normcdff(v[0]);
  if (f == "normcdfinvf") return normcdfinvf(v[0]);
  if (f == "erfcxf") return erfcxf(v[0]);
  if (f == "rhypotf") return rhypotf(v[0], v[1]);
  if (f == "norm3df") return norm3df(v[0], v[1], v[2]);
  if (f == "rnorm3df") return rnorm3df(v[0], v[1], v[2]);
  if (f == "norm4df") return norm4df(v[0], v[1], v[2], v[3]);
  if (f == "rnorm4df") return rnorm4df(v[0], v[1], v[2], v[3]);
  ADD_FAILURE() << "no function " << f;
  return 0;
}

template <class T, size_t N>
void check_math(const MathCase<T> (&cases)[N]) {
  for (const MathCase<T>& c : cases) {
    // c.x decays to a pointer to T, which picks the right call and keeps the argument and the
    // result at the precision being judged.
    const T got = call(c.fn, c.x);
    // A result of the wrong sign is also caught, since the distance then runs across zero and is
    // huge. The bound is read from the row, so one function's limit does not loosen another's.
    EXPECT_LE(ulps_between(got, c.want), c.ulps)
        << c.fn << "(" << hex(double(c.x[0])) << ", ...): got " << hex(double(got)) << ", want " << hex(double(c.want));
  }
}

// Inputs across each function's ranges: the tails where erfc underflows,
// subnormals, and values that overflow or underflow a naive formula.
TEST_F(CpuRuntimeIntrinsics, DoubleMathFunctionsMeetTheirUlpBounds) {
  // Two rows show why the inputs were shaped this way. The sinpi argument near 2^49 is a whole
  // number plus one half, so the answer is exactly 1, but multiplying by a rounded pi first would
  // lose the half. In norm3d the components near 2^996 have squares near 2^1992, beyond a double,
  // although the norm itself is only about 2^997.
  const MathCase<double> cases[] = {
      {"rsqrt", {0x1p+1}, 0x1.6a09e667f3bcdp-1, 1},
      {"rsqrt", {0x1.8p+1}, 0x1.279a74590331cp-1, 1},
      {"rsqrt", {0x1.cp+2}, 0x1.83091e6a7f7e7p-2, 1},
      {"rsqrt", {0x1.56e1fc2f8f359p-997}, 0x1.38d352e5096afp+498, 1},
      {"rsqrt", {0x1.7e43c8800759cp+996}, 0x1.a2fe76a3f9475p-499, 1},
      {"rsqrt", {0x0.0000000000001p-1022}, 0x1p+537, 1},
      {"rcbrt", {0x1.8p+1}, 0x1.63003fbb4c375p-1, 1},
      {"rcbrt", {-0x1.bp+4}, -0x1.5555555555555p-2, 1},
      {"rcbrt", {0x1.0624dd2f1a9fcp-10}, 0x1.4p+3, 1},
      {"rcbrt", {0x0.012688b70e62bp-1022}, 0x1.33cfbbe460c87p+343, 1},
      {"rcbrt", {0x1.1ccf385ebc8ap+1023}, 0x1.ee1e8a5007167p-342, 1},
      {"rcbrt", {-0x1.6p+2}, -0x1.220e6dd67518p-1, 1},
      {"sinpi", {0x1.999999999999ap-4}, 0x1.3c6ef372fe95p-2, 2},
      {"sinpi", {0x1.3333333333333p-2}, 0x1.9e3779b97f4a8p-1, 2},
      {"sinpi", {-0x1.6666666666666p-1}, -0x1.9e3779b97f4a8p-1, 2},
      {"sinpi", {0x1.79ca10c924223p-67}, 0x1.28b70caa3e9f8p-65, 2},
      {"sinpi", {0x1.81cd5c28f5c29p+13}, -0x1.b8b32dd08c624p-1, 2},
      {"sinpi", {0x1.fffffffffffffp-2}, 0x1p+0, 2},
      {"sinpi", {0x1.c6bf526340004p+49}, 0x1p+0, 2},
      {"cospi", {0x1.999999999999ap-4}, 0x1.e6f0e134454ffp-1, 2},
      {"cospi", {0x1.3333333333333p-2}, 0x1.2cf2304755a5ep-1, 2},
      {"cospi", {0x1.f5c28f5c28f5cp-2}, 0x1.015122df75864p-5, 2},
      {"cospi", {0x1.051eb851eb852p-1}, -0x1.015122df75864p-5, 2},
      {"cospi", {-0x1.ed9999999999ap+6}, -0x1.3c6ef372fe81ep-2, 2},
      {"cospi", {0x1.12e0be826d695p-30}, 0x1p+0, 2},
      {"exp10", {0x1p-1}, 0x1.94c583ada5b53p+1, 2},
      {"exp10", {-0x1.a666666666666p+1}, 0x1.06c4363887513p-11, 2},
      {"exp10", {0x1.91p+6}, 0x1.042aa11ba5d55p+333, 2},
      {"exp10", {-0x1.338p+8}, 0x1.6bd3d7ae36ea2p-1022, 2},
      {"exp10", {0x1.b7cdfd9d7bdbbp-34}, 0x1.00000000fd2cp+0, 2},
      {"erfinv", {0x1.999999999999ap-4}, 0x1.6bf442539fd74p-4, 5},
      {"erfinv", {-0x1p-1}, -0x1.e861fbb24c00ap-2, 5},
      {"erfinv", {0x1.ccccccccccccdp-1}, 0x1.29c0146770651p+0, 5},
      {"erfinv", {0x1.ffffde7210be9p-1}, 0x1.babd964830d58p+1, 5},
      {"erfinv", {0x1.56e1fc2f8f359p-997}, 0x1.2fdf36bf69b9fp-997, 5},
      {"erfinv", {-0x1.fffffffffffffp-1}, -0x1.7744f8f74e94ap+2, 5},
      {"erfcinv", {0x0.0000000000001p-1022}, 0x1.b369a6244e684p+4, 6},
      {"erfcinv", {0x1.56e1fc2f8f359p-997}, 0x1.a359fd2c5e942p+4, 6},
      {"erfcinv", {0x1.b7cdfd9d7bdbbp-34}, 0x1.24a92a0d51497p+2, 6},
      {"erfcinv", {0x1.3333333333333p-2}, 0x1.773a9da42b45p-1, 6},
      {"erfcinv", {0x1.ccccccccccccdp-1}, 0x1.6bf442539fd73p-4, 6},
      {"erfcinv", {0x1.8p+0}, -0x1.e861fbb24c00ap-2, 6},
      {"erfcinv", {0x1.fff972474538fp+0}, -0x1.6022dcb01ea5p+1, 6},
      {"normcdf", {-0x1.3p+5}, 0x0.00000037b23b8p-1022, 5},
      {"normcdf", {-0x1.4p+3}, 0x1.26c75e84fb10dp-77, 5},
      {"normcdf", {-0x1p+0}, 0x1.44ed0bb7cb20bp-3, 5},
      {"normcdf", {0x1.3333333333333p-2}, 0x1.3c5ee2cc40b79p-1, 5},
      {"normcdf", {0x1.4p+2}, 0x1.fffff661ae86fp-1, 5},
      {"normcdf", {0x1.1p+3}, 0x1p+0, 5},
      {"normcdfinv", {0x1.56e1fc2f8f359p-997}, -0x1.286074064c26ep+5, 8},
      {"normcdfinv", {0x1.4f8b588e368f1p-17}, -0x1.10f3f8843a3d9p+2, 8},
      {"normcdfinv", {0x1.3333333333333p-2}, -0x1.0c7e39582c5fbp-1, 8},
      {"normcdfinv", {0x1.0000035afe535p-1}, 0x1.0d25ac5f0e9c8p-22, 8},
      {"normcdfinv", {0x1.f333333333333p-1}, 0x1.f5c0331eeff83p+0, 8},
      {"normcdfinv", {0x1.fffffff768fa1p-1}, 0x1.7fdc11f93a21p+2, 8},
      {"erfcx", {-0x1.ap+4}, 0x1.32f288d4422dap+976, 4},
      {"erfcx", {-0x1.8p+1}, 0x1.fa6fe92c4925fp+13, 4},
      {"erfcx", {-0x1p-1}, 0x1.f3cde5a30aa93p+0, 4},
      {"erfcx", {0x1.47ae147ae147bp-7}, 0x1.fa460525f247bp-1, 4},
      {"erfcx", {0x1p+1}, 0x1.058671b52c776p-2, 4},
      {"erfcx", {0x1.9e66666666666p+4}, 0x1.64a22ccac92adp-6, 4},
      {"erfcx", {0x1.a19999999999ap+4}, 0x1.61e7996a18365p-6, 4},
      {"erfcx", {0x1.86ap+16}, 0x1.7a9f084b432a7p-18, 4},
      {"erfcx", {0x1.7e43c8800759cp+996}, 0x1.82e6d98711d39p-998, 4},
      {"rhypot", {0x1.8p+1, 0x1p+2}, 0x1.999999999999ap-3, 1},
      {"rhypot", {0x1.56e1fc2f8f359p-997, 0x1.56e1fc2f8f359p-997}, 0x1.0e4d50f99b21p+996, 1},
      {"rhypot", {0x1.7e43c8800759cp+996, 0x1.7e43c8800759cp+996}, 0x1.e4e8d12762225p-998, 1},
      {"rhypot", {0x1p+0, 0x1.79ca10c924223p-67}, 0x1p+0, 1},
      {"norm3d", {0x1p+0, 0x1p+1, 0x1.8p+1}, 0x1.deeea11683f49p+1, 2},
      {"norm3d", {0x1.7e43c8800759cp+996, 0x1.7e43c8800759cp+996, 0x1.7e43c8800759cp+996}, 0x1.4b0d0eea55018p+997, 2},
      {"norm3d", {0x0.00000000007e8p-1022, 0x0.00000000017b8p-1022, 0x0.0p+0}, 0x0.0000000001900p-1022, 2},
      {"norm3d", {-0x1.999999999999ap-4, 0x1.999999999999ap-3, -0x1.3333333333333p-2}, 0x1.7f254dab9cc3ap-2, 2},
      {"rnorm3d", {0x1p+0, 0x1p+1, 0x1.8p+1}, 0x1.11acee560242ap-2, 2},
      {"rnorm3d", {0x1.7e43c8800759cp+996, 0x1.7e43c8800759cp+996, 0x1.7e43c8800759cp+996}, 0x1.8bed496221c06p-998, 2},
      {"rnorm3d", {0x1.56e1fc2f8f359p-997, 0x1.01297d23ab683p-995, 0x0.0p+0}, 0x1.e387ec290d92cp+994, 2},
      {"rnorm3d", {-0x1.999999999999ap-4, 0x1.999999999999ap-3, -0x1.3333333333333p-2}, 0x1.561829eb82d34p+1, 2},
      {"norm4d", {0x1p+0, 0x1p+1, 0x1.8p+1, 0x1p+2}, 0x1.5e8add236a58fp+2, 2},
      {"norm4d",
       {0x1.4e718d7d7625ap+664, -0x1.4e718d7d7625ap+664, 0x1.87e92154ef7acp-665, 0x1.8p+1},
       0x1.d8f9811335b57p+664,
       2},
      {"norm4d",
       {0x1.999999999999ap-4, 0x1.999999999999ap-3, 0x1.3333333333333p-2, 0x1.999999999999ap-2},
       0x1.186f174f88472p-1,
       2},
      {"rnorm4d", {0x1p+0, 0x1p+1, 0x1.8p+1, 0x1p+2}, 0x1.75e9746a0b098p-3, 2},
      {"rnorm4d",
       {0x1.4e718d7d7625ap+664, -0x1.4e718d7d7625ap+664, 0x1.87e92154ef7acp-665, 0x1.8p+1},
       0x1.151f68876f41p-665,
       2},
      {"rnorm4d",
       {0x1.999999999999ap-4, 0x1.999999999999ap-3, 0x1.3333333333333p-2, 0x1.999999999999ap-2},
       0x1.d363d1848dcbep+0,
       2},
  };
  check_math(cases);
}

TEST_F(CpuRuntimeIntrinsics, FloatMathFunctionsMeetTheirUlpBounds) {
  // The same kinds of input scaled to float's range, with bounds that differ from the double ones
  // for some functions, for example 1 and not 2 for sinpif. The norm rows near 2^99 overflow float
  // when squared but have finite results, and exp10f(-44.5) lands at 2^-148, where the steps are
  // whole subnormals.
  const MathCase<float> cases[] = {
      {"rsqrtf", {0x1p+1f}, 0x1.6a09e6p-1f, 2},
      {"rsqrtf", {0x1.8p+1f}, 0x1.279a74p-1f, 2},
      {"rsqrtf", {0x1.b38fb8p-127f}, 0x1.158e46p+63f, 2},
      {"rsqrtf", {0x1.2ced32p+126f}, 0x1.d83c96p-64f, 2},
      {"rsqrtf", {0x1p-149f}, 0x1.6a09e6p+74f, 2},
      {"rcbrtf", {0x1.8p+1f}, 0x1.63004p-1f, 1},
      {"rcbrtf", {-0x1.bp+4f}, -0x1.555556p-2f, 1},
      {"rcbrtf", {0x1.16c2p-133f}, 0x1.398318p+44f, 1},
      {"rcbrtf", {0x1.c363ccp+127f}, 0x1.505fccp-43f, 1},
      {"sinpif", {0x1.99999ap-4f}, 0x1.3c6ef4p-2f, 1},
      {"sinpif", {0x1.333334p-2f}, 0x1.9e377ap-1f, 1},
      {"sinpif", {-0x1.666666p-1f}, -0x1.9e377ap-1f, 1},
      {"sinpif", {0x1.79ca1p-67f}, 0x1.28b70cp-65f, 1},
      {"sinpif", {0x1.34a44ap+10f}, 0x1.f4b1bap-1f, 1},
      {"sinpif", {0x1.fffffep-2f}, 0x1p+0f, 1},
      {"cospif", {0x1.99999ap-4f}, 0x1.e6f0e2p-1f, 1},
      {"cospif", {0x1.f5c29p-2f}, 0x1.015112p-5f, 1},
      {"cospif", {0x1.051eb8p-1f}, -0x1.015112p-5f, 1},
      {"cospif", {-0x1.ed999ap+6f}, -0x1.3c6dc2p-2f, 1},
      {"exp10f", {0x1p-1f}, 0x1.94c584p+1f, 2},
      {"exp10f", {-0x1.a66666p+1f}, 0x1.06c438p-11f, 2},
      {"exp10f", {0x1.31999ap+5f}, 0x1.dceff2p+126f, 2},
      {"exp10f", {-0x1.64p+5f}, 0x1p-148f, 2},
      {"erfinvf", {0x1.99999ap-4f}, 0x1.6bf442p-4f, 2},
      {"erfinvf", {-0x1p-1f}, -0x1.e861fcp-2f, 2},
      {"erfinvf", {0x1.ffffdep-1f}, 0x1.ba816cp+1f, 2},
      {"erfinvf", {0x1.b38fb8p-127f}, 0x1.820198p-127f, 2},
      {"erfinvf", {-0x1.fffffep-1f}, -0x1.ea8f96p+1f, 2},
      {"erfcinvf", {0x1p-149f}, 0x1.40a27cp+3f, 4},
      {"erfcinvf", {0x1.4484cp-100f}, 0x1.04c176p+3f, 4},
      {"erfcinvf", {0x1.333334p-2f}, 0x1.773a9ep-1f, 4},
      {"erfcinvf", {0x1.8p+0f}, -0x1.e861fcp-2f, 4},
      {"erfcinvf", {0x1.fff972p+0f}, -0x1.6021eep+1f, 4},
      {"normcdff", {-0x1.cp+3f}, 0x1.8p-147f, 5},
      {"normcdff", {-0x1p+0f}, 0x1.44ed0cp-3f, 5},
      {"normcdff", {0x1.333334p-2f}, 0x1.3c5ee2p-1f, 5},
      {"normcdff", {0x1.4p+2f}, 0x1.fffff6p-1f, 5},
      {"normcdfinvf", {0x1.16c2p-133f}, -0x1.a9f312p+3f, 5},
      {"normcdfinvf", {0x1.4f8b58p-17f}, -0x1.10f3f8p+2f, 5},
      {"normcdfinvf", {0x1.333334p-2f}, -0x1.0c7e38p-1f, 5},
      {"normcdfinvf", {0x1.f33334p-1f}, 0x1.f5c03ap+0f, 5},
      {"normcdfinvf", {0x1.fffffcp-1f}, 0x1.4aa938p+2f, 5},
      {"erfcxf", {-0x1.2p+3f}, 0x1.d01a22p+117f, 4},
      {"erfcxf", {-0x1p-1f}, 0x1.f3cde6p+0f, 4},
      {"erfcxf", {0x1.47ae14p-7f}, 0x1.fa4606p-1f, 4},
      {"erfcxf", {0x1p+1f}, 0x1.058672p-2f, 4},
      {"erfcxf", {0x1.ep+4f}, 0x1.33f3acp-6f, 4},
      {"erfcxf", {0x1.93e594p+99f}, 0x1.6e2e12p-101f, 4},
      {"rhypotf", {0x1.8p+1f, 0x1p+2f}, 0x1.99999ap-3f, 2},
      {"rhypotf", {0x1.4484cp-100f, 0x1.4484cp-100f}, 0x1.1d992p+99f, 2},
      {"rhypotf", {0x1.93e594p+99f, 0x1.93e594p+99f}, 0x1.caf044p-101f, 2},
      {"norm3df", {0x1p+0f, 0x1p+1f, 0x1.8p+1f}, 0x1.deeea2p+1f, 3},
      {"norm3df", {0x1.93e594p+99f, 0x1.93e594p+99f, 0x1.93e594p+99f}, 0x1.5dc8eep+100f, 3},
      {"norm3df", {0x1.cp-147f, 0x1.5p-145f, 0x0.0p+0f}, 0x1.6p-145f, 3},
      {"rnorm3df", {0x1p+0f, 0x1p+1f, 0x1.8p+1f}, 0x1.11aceep-2f, 2},
      {"rnorm3df", {0x1.93e594p+99f, 0x1.93e594p+99f, 0x1.93e594p+99f}, 0x1.76b8c4p-101f, 2},
      {"rnorm3df", {-0x1.99999ap-4f, 0x1.99999ap-3f, -0x1.333334p-2f}, 0x1.56182ap+1f, 2},
      {"norm4df", {0x1p+0f, 0x1p+1f, 0x1.8p+1f, 0x1p+2f}, 0x1.5e8adep+2f, 3},
      {"norm4df", {0x1.99999ap-4f, 0x1.99999ap-3f, 0x1.333334p-2f, 0x1.99999ap-2f}, 0x1.186f18p-1f, 3},
      {"rnorm4df", {0x1p+0f, 0x1p+1f, 0x1.8p+1f, 0x1p+2f}, 0x1.75e974p-3f, 2},
      {"rnorm4df", {0x1.99999ap-4f, 0x1.99999ap-3f, 0x1.333334p-2f, 0x1.99999ap-2f}, 0x1.d363dp+0f, 2},
  };
  check_math(cases);
}

TEST_F(CpuRuntimeIntrinsics, MathFunctionsGiveTheSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Float results are widened to double so they fit the same table. Widening is exact and keeps
  // infinities, NaNs and the sign of zero, so nothing being tested is lost.
  struct Case {
    const char* what;
    double got, want;
  };
  double s = 0, c = 0;
  // The pair functions write through pointers, so they must run before the table below copies s,
  // c, sf and cf. At 1.5 and at -0.5 half-turns the sine is -1 and the cosine exactly 0.
  sincospi(1.5, &s, &c);
  float sf = 0, cf = 0;
  sincospif(-0.5f, &sf, &cf);
  // Some limits traced: erfcx(-30) is about 2 * exp(900), far past a double. Three components of
  // 2e38 have the norm 3.46e38, just over FLT_MAX at about 3.40e38. An infinite component
  // outweighs a NaN in the norms, so rhypot(inf, nan) is 0 and norm3d(inf, nan, 1) is inf. Zeros
  // carry the wanted sign: sinpi(-1) must be -0 and cospi(-1.5) must be +0.
  const Case cases[] = {
      {"rsqrt(+0)", rsqrt(0.0), inf},
      {"rsqrt(-0)", rsqrt(-0.0), -inf},
      {"rsqrt(-1)", rsqrt(-1.0), nan},
      {"rsqrt(inf)", rsqrt(inf), 0.0},
      {"rsqrt(4)", rsqrt(4.0), 0.5},
      {"rcbrt(-8)", rcbrt(-8.0), -0.5},
      {"rcbrt(-0)", rcbrt(-0.0), -inf},
      {"rcbrt(-inf)", rcbrt(-inf), -0.0},
      {"sinpi(1)", sinpi(1.0), 0.0},
      {"sinpi(-1)", sinpi(-1.0), -0.0},
      {"sinpi(-0)", sinpi(-0.0), -0.0},
      {"sinpi(2.5)", sinpi(2.5), 1.0},
      {"sinpi(-0.5)", sinpi(-0.5), -1.0},
      {"sinpi(2^60)", sinpi(0x1p60), 0.0},
      {"sinpi(inf)", sinpi(inf), nan},
      {"cospi(0.5)", cospi(0.5), 0.0},
      {"cospi(-1.5)", cospi(-1.5), 0.0},
      {"cospi(1)", cospi(1.0), -1.0},
      {"cospi(2^52 + 1)", cospi(0x1p52 + 1), -1.0},
      {"cospi(2^60)", cospi(0x1p60), 1.0},
      {"cospi(nan)", cospi(nan), nan},
      {"sincospi sine", s, -1.0},
      {"sincospi cosine", c, 0.0},
      {"sincospif sine", double(sf), -1.0},
      {"sincospif cosine", double(cf), 0.0},
      {"exp10f(3)", double(exp10f(3.0f)), 1000.0},
      {"exp10(-inf)", exp10(-inf), 0.0},
      {"exp10(400)", exp10(400.0), inf},
      {"erfinv(1)", erfinv(1.0), inf},
      {"erfinv(-1)", erfinv(-1.0), -inf},
      {"erfinv(1.5)", erfinv(1.5), nan},
      {"erfinv(-0)", erfinv(-0.0), -0.0},
      {"erfcinv(0)", erfcinv(0.0), inf},
      {"erfcinv(2)", erfcinv(2.0), -inf},
      {"erfcinv(1)", erfcinv(1.0), 0.0},
      {"erfcinv(-0.5)", erfcinv(-0.5), nan},
      {"erfcinv(2.5)", erfcinv(2.5), nan},
      {"normcdf(-inf)", normcdf(-inf), 0.0},
      {"normcdf(inf)", normcdf(inf), 1.0},
      {"normcdf(0)", normcdf(0.0), 0.5},
      {"normcdfinv(0)", normcdfinv(0.0), -inf},
      {"normcdfinv(1)", normcdfinv(1.0), inf},
      {"normcdfinv(0.5)", normcdfinv(0.5), 0.0},
      {"normcdfinv(-0.1)", normcdfinv(-0.1), nan},
      {"erfcx(inf)", erfcx(inf), 0.0},
      {"erfcx(-inf)", erfcx(-inf), inf},
      {"erfcx(0)", erfcx(0.0), 1.0},
      {"erfcx(-30)", erfcx(-30.0), inf},
      {"rhypot(inf, nan)", rhypot(inf, nan), 0.0},
      {"rhypot(0, -0)", rhypot(0.0, -0.0), inf},
      {"rhypot(nan, 1)", rhypot(nan, 1.0), nan},
      {"norm3d(inf, nan, 1)", norm3d(inf, nan, 1.0), inf},
      {"norm3d(nan, 1, 2)", norm3d(nan, 1.0, 2.0), nan},
      {"norm3d(0, -0, 0)", norm3d(0.0, -0.0, 0.0), 0.0},
      {"norm3d(-3, 0, 4)", norm3d(-3.0, 0.0, 4.0), 5.0},
      {"rnorm3d(0, 0, 0)", rnorm3d(0.0, 0.0, 0.0), inf},
      {"rnorm3d(1, -inf, nan)", rnorm3d(1.0, -inf, nan), 0.0},
      {"norm4d(1, 1, 1, 1)", norm4d(1.0, 1.0, 1.0, 1.0), 2.0},
      {"norm4d(1e300 x 4)", norm4d(1e300, 1e300, 1e300, 1e300), 2e300},
      {"rnorm4d(-inf, 0, 0, nan)", rnorm4d(-inf, 0.0, 0.0, nan), 0.0},
      {"float rsqrtf(-0)", double(rsqrtf(-0.0f)), -inf},
      {"float erfcinvf(0)", double(erfcinvf(0.0f)), inf},
      {"float normcdff(-20)", double(normcdff(-20.0f)), 0.0},
      {"float norm3df overflows only past the float range", double(norm3df(2e38f, 2e38f, 2e38f)),
       double(std::numeric_limits<float>::infinity())},
      {"float rnorm3df(1e30 x 3)", double(rnorm3df(1e30f, 1e30f, 1e30f)), double(float(1 / (1e30 * std::sqrt(3.0))))},
      {"fdividef", double(fdividef(1.0f, 4.0f)), 0.25},
  };
  // Uses same, so the NaN rows can pass and a zero of the wrong sign fails, which EXPECT_EQ would
  // get wrong in both cases.
  for (const Case& k : cases) EXPECT_TRUE(same(k.got, k.want)) << k.what << ": got " << hex(k.got);
  double s2 = 0, c2 = 0;
  sincos(1.0, &s2, &c2);
  // Exact equality, with no tolerance: the combined call must return the same bits of value as the
  // separate std functions.
  EXPECT_EQ(s2, std::sin(1.0));
  EXPECT_EQ(c2, std::cos(1.0));
  float s3 = 0, c3 = 0;
  sincosf(1.0f, &s3, &c3);
  EXPECT_EQ(s3, std::sin(1.0f));
  EXPECT_EQ(c3, std::cos(1.0f));
}

// --- min and max -----------------------------------------------------------------------

TEST_F(CpuRuntimeIntrinsics, MinAndMaxTakeCudasOverloads) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // The result type is checked at compile time, because a wrong overload could still give the
  // right number in the value checks below.
  static_assert(std::is_same<decltype(min(1, 2u)), unsigned int>::value, "mixed int/unsigned compares as unsigned");
  static_assert(std::is_same<decltype(max(1L, 2UL)), unsigned long>::value, "mixed long/unsigned long");
  static_assert(std::is_same<decltype(min(1LL, 2ULL)), unsigned long long>::value, "mixed long long");
  static_assert(std::is_same<decltype(min(1.0f, 2.0)), double>::value, "mixed float/double is double");
  static_assert(std::is_same<decltype(max(1.0f, 2.0f)), float>::value, "float stays float");
  EXPECT_EQ(min(-1, 1), -1);
  EXPECT_EQ(max(INT_MIN, INT_MAX), INT_MAX);
  // The signed operand is converted to unsigned first, so -1 becomes the largest value and loses
  // the minimum to 1.
  EXPECT_EQ(min(-1, 1u), 1u) << "-1 reads as 0xffffffff";
  EXPECT_EQ(max(-1, 1u), 0xffffffffu);
  EXPECT_EQ(min(2u, -3), 2u);
  EXPECT_EQ(min(-5L, 3L), -5L);
  // The wanted value is a cast and not a constant, so it holds whether long has 32 or 64 bits.
  EXPECT_EQ(max(-5L, 3UL), static_cast<unsigned long>(-5L));
  EXPECT_EQ(min(LLONG_MIN, LLONG_MAX), LLONG_MIN);
  EXPECT_EQ(max(-1LL, 0ULL), ULLONG_MAX);
  EXPECT_EQ(min(1ULL << 40, 1ULL << 41), 1ULL << 40);
  EXPECT_EQ(min(fnan, 2.0f), 2.0f) << "a NaN operand gives the other";
  EXPECT_EQ(max(3.0f, fnan), 3.0f);
  // 0.1f widened to double is about 0.1000000015, a little above the double 0.1. Narrowing to
  // float before comparing would make the two equal and hide the difference.
  EXPECT_EQ(min(0.1f, 0.1), 0.1) << "compared as doubles: 0.1f is the larger";
  EXPECT_EQ(max(0.1, 0.1f), double(0.1f));
  EXPECT_EQ(umin(0xffffffffu, 1u), 1u);
  EXPECT_EQ(umax(0xffffffffu, 1u), 0xffffffffu);
  // -(2^40) has a zero low word, so an overload that cut its arguments to 32 bits would see 0 and
  // return the wrong answer.
  EXPECT_EQ(llmin(-(1LL << 40), 3LL), -(1LL << 40));
  EXPECT_EQ(llmax(-(1LL << 40), 3LL), 3LL);
  EXPECT_EQ(ullmin(~0ULL, 5ULL), 5ULL);
  EXPECT_EQ(ullmax(~0ULL, 5ULL), ~0ULL);
}

// After using namespace std, the calls people write still resolve: to the
// global overloads where one matches exactly, to std's templates otherwise.
TEST_F(CpuRuntimeIntrinsics, MinAndMaxBesideStdStayUnambiguous) {
  using namespace std;
  const size_t a = 3, b = 7;
  // Types narrower than int, for which a call could go to an int overload by promotion or to a
  // template by exact match; the value must be right either way.
  const unsigned char c1 = 200, c2 = 100;
  const short s1 = -4, s2 = 9;
  const long long l1 = 1LL << 50, l2 = -(1LL << 50);
  const std::vector<int> v = {4, -2, 9};
  EXPECT_EQ(min(1, 2), 1);
  EXPECT_EQ(max(1.5, 2.5), 2.5);
  EXPECT_EQ(min(2.0f, 1.0f), 1.0f);
  EXPECT_EQ(max(a, b), size_t(7));
  EXPECT_EQ(min(l1, l2), l2);
  EXPECT_EQ(min(c1, c2), 100);
  EXPECT_EQ(max(s1, s2), 9);
  // Explicit template arguments leave out the plain overloads. 'a' is converted to int, and in
  // ASCII it is 97, so 3 is the smaller.
  EXPECT_EQ(min<int>(3, 'a'), 3);
  // The list form comes from std, so it must stay visible beside the global overloads.
  EXPECT_EQ(max({3, 8, 1}), 8);
  EXPECT_EQ(*max_element(v.begin(), v.end()), 9);
  EXPECT_EQ(std::min(a, b), size_t(3));
  // Qualified calls keep std's signed comparison, so -1 stays below 1.
  EXPECT_EQ(std::max(-1, 1), 1);
}

// --- warp matches and reductions, 64-bit shuffles ----------------------------------------

constexpr int match_rows = 20;
// Written by threads that sit a call out, so that their column still gets a known value and the
// comparison can cover every thread.
constexpr unsigned absent = 0xdeadbeefu;  // a thread outside the call's mask

// One row of results per call, one column per thread.
__global__ void match_reduce_kf(unsigned* out, int n) {
  // Each value below depends only on the thread's lane or warp and not on the block, so both
  // blocks must produce the same rows. Full masks name 32 lanes, so n has to be a multiple of 32.
  const int t = int(threadIdx.x);
  const unsigned lane = unsigned(t) % 32u, full = 0xffffffffu, odd = 0xaaaaaaaau, low20 = 0x000fffffu;
  int k = 0;
  // Stores at row k of this block, column t, and then moves to the next row. Every thread must
  // therefore make the same sequence of put calls; skipping one instead of writing absent would
  // shift the rest of its rows.
  auto put = [&](unsigned v) { out[(int(blockIdx.x) * match_rows + k++) * n + t] = v; };
  // Only five different values, -2 to 2, so several lanes share each one and the match masks have
  // more than one bit.
  const int vi = int(lane * 7 % 5) - 2;
  // The low word is 5 in every lane and the values differ only from bit 40 up. A comparison of the
  // low 32 bits alone would match the whole warp.
  const long long vl = static_cast<long long>(lane % 3) << 40 | 5;
  const double vd = lane % 4 == 0 ? -0.0 : lane % 4 == 1 ? 0.0 : 1.5;  // +0 and -0 differ in their bits
  // NaN is unequal to itself as a number but equal in its bits, so the even lanes must match one
  // another. The odd lanes hold distinct numbers and match only themselves.
  const float vf = lane % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : float(lane);
  // A permutation of -16 to 15, so the extremes are not at the first or last lane.
  const int spread = int(lane * 13 % 32) - 16;
  int pred = -1;
  put(__match_any_sync(full, vi));
  put(__match_any_sync(full, vl));
  put(__match_any_sync(full, vd));
  put(__match_any_sync(full, vf));
  // Only the odd lanes may make this call, because the mask names just them; the even lanes write
  // absent.
  put(lane % 2 == 1 ? __match_any_sync(odd, lane % 6) : absent);
  // t / 32 is the same across a warp and differs between warps, so this succeeds only if matching
  // stays within the warp. The call writes pred, and the next put has to store it before another
  // call replaces it.
  put(__match_all_sync(full, static_cast<unsigned long long>(t / 32), &pred));
  put(unsigned(pred));
  // The lanes disagree, so the result is 0 and pred must be overwritten with 0, not left at the 1
  // from the call before.
  put(__match_all_sync(full, vi, &pred));
  put(unsigned(pred));
  put(lane % 2 == 1 ? __match_all_sync(odd, lane % 2, &pred) : absent);
  put(lane % 2 == 1 ? unsigned(pred) : absent);
  // The sum passes 2^32 on purpose: 32 * 0xfffffff0 + 496 wraps to 0xfffffff0.
  put(__reduce_add_sync(full, 0xfffffff0u + lane));
  put(unsigned(__reduce_add_sync(full, int(lane) - 20)));
  // The same bits are reduced as signed and as unsigned. Over lanes 0 to 19 the signed minimum is
  // -16 and the maximum 13, but read as unsigned the minimum is 0 and the maximum 0xffffffff, from
  // the lane that holds -1.
  put(lane < 20 ? unsigned(__reduce_min_sync(low20, spread)) : absent);
  put(lane < 20 ? __reduce_min_sync(low20, unsigned(spread)) : absent);
  put(lane < 20 ? unsigned(__reduce_max_sync(low20, spread)) : absent);
  put(lane < 20 ? __reduce_max_sync(low20, unsigned(spread)) : absent);
  // Each of the low eight bits is cleared by four lanes, leaving 0xffffff00.
  put(__reduce_and_sync(full, ~(1u << (lane % 8))));
  // Odd lane 2j + 1 sets bit j, so the union over the mask is 0xffff.
  put(lane % 2 == 1 ? __reduce_or_sync(odd, 1u << (lane / 2)) : absent);
  put(__reduce_xor_sync(full, lane * 0x01010101u));
}

// Computes one block's rows with plain loops over the 32 lanes, in the layout the kernel uses. It
// depends neither on the block nor on the thread order, so one result serves all launches.
std::vector<unsigned> match_reduce_host(int n) {
  std::vector<unsigned> want(size_t(match_rows) * n);
  // These formulas repeat the ones in match_reduce_kf and must change together with them.
  auto vi = [](unsigned l) { return int(l * 7 % 5) - 2; };
  // Gives each bit pattern a class number: 0 for -0.0, 1 for +0.0 and 2 for 1.5. Comparing the
  // doubles themselves would merge the two zeros.
  auto vd = [](unsigned l) { return l % 4 == 0 ? 0u : l % 4 == 1 ? 1u : 2u; };
  auto spread = [](unsigned l) { return int(l * 13 % 32) - 16; };
  for (int t = 0; t < n; ++t) {
    const unsigned l = unsigned(t) % 32u;
    // m collects the five match masks. The sums are unsigned so that wrapping is well defined;
    // addi holds the signed sum's bits, which come to -144.
    unsigned m[5] = {0, 0, 0, 0, 0}, add = 0, addi = 0, orv = 0, xorv = 0;
    int mini = INT_MAX, maxi = INT_MIN;
    unsigned minu = UINT_MAX, maxu = 0;
    // For thread t's lane l, looks at every lane o of the warp and decides whether it matches l or
    // contributes to a reduction.
    for (unsigned o = 0; o < 32; ++o) {
      if (vi(o) == vi(l)) m[0] |= 1u << o;
      if (o % 3 == l % 3) m[1] |= 1u << o;
      if (vd(o) == vd(l)) m[2] |= 1u << o;
      // Even lanes hold NaN and match all even lanes; an odd lane matches only itself.
      if (o % 2 == l % 2 && (l % 2 == 0 || o == l)) m[3] |= 1u << o;
      if (o % 2 == 1 && o % 6 == l % 6) m[4] |= 1u << o;
      add += 0xfffffff0u + o;
      addi += unsigned(int(o) - 20);
      if (o < 20) {
        mini = std::min(mini, spread(o));
        maxi = std::max(maxi, spread(o));
        minu = std::min(minu, unsigned(spread(o)));
        maxu = std::max(maxu, unsigned(spread(o)));
      }
      if (o % 2 == 1) orv |= 1u << (o / 2);
      xorv ^= o * 0x01010101u;
    }
    // A thread outside a call's mask wrote absent, so the host has to make the same choice for the
    // rows with partial masks.
    const bool in_odd = l % 2 == 1, in_low = l < 20;
    // The entries follow the kernel's put calls one for one. Those known in advance are constants:
    // the full mask and 1 for the per-warp match, 0 and 0 for the failed one.
    const unsigned rows[match_rows] = {m[0],
                                       m[1],
                                       m[2],
                                       m[3],
                                       in_odd ? m[4] : absent,
                                       0xffffffffu,
                                       1u,
                                       0u,
                                       0u,
                                       in_odd ? 0xaaaaaaaau : absent,
                                       in_odd ? 1u : absent,
                                       add,
                                       addi,
                                       in_low ? unsigned(mini) : absent,
                                       in_low ? minu : absent,
                                       in_low ? unsigned(maxi) : absent,
                                       in_low ? maxu : absent,
                                       0xffffff00u,
                                       in_odd ? orv : absent,
                                       xorv};
    for (int r = 0; r < match_rows; ++r) want[size_t(r) * n + t] = rows[r];
  }
  return want;
}

TEST_F(CpuRuntimeIntrinsics, WarpMatchesAndReductionsWithPartialMasksInEveryOrder) {
  const int n = 64;
  // Two blocks, each with rows of its own, which must both give the host's answer.
  device_vector<unsigned> d(2 * size_t(match_rows) * n);
  // Computed once outside the loop, since the thread order must not change any result.
  const std::vector<unsigned> want = match_reduce_host(n);
  for (const Order& o : orders) {
    // The order has to be chosen before the launch, so that the threads of this launch run in it.
    set_order(o);
    KYLCU_LAUNCH(match_reduce_kf, 2, n)(d.p, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << o.name;
    const std::vector<unsigned> got = d.pull();
    for (int b = 0; b < 2; ++b)
      for (int r = 0; r < match_rows; ++r)
        for (int t = 0; t < n; ++t) {
          // The same index the kernel computes, with the block first, then the row, then the
          // thread. The wanted value leaves out the block part.
          const size_t at = (size_t(b) * match_rows + r) * n + t;
          EXPECT_EQ(got[at], want[size_t(r) * n + t])
              << o.name << ", block " << b << ", row " << r << ", thread " << t << std::hex << ": got 0x" << got[at];
        }
  }
}

__global__ void bad_match_kf(unsigned* out, int which) {
  const unsigned lane = threadIdx.x % 32u;
  unsigned v = lane;
  // Lanes 0 to 2 call with a mask that names them, lane 3 is named but does not call, and the
  // lanes from 4 up call without being named.
  if (which == 0 && lane != 3) v = __reduce_add_sync(0x0000000fu, v);  // lanes 4 and up are not in their mask
  if (which == 1) {
    // This lane returns before the match while the others name it in the full mask and wait for
    // it.
    if (lane == 5) return;  // named by the mask below, but gone
    v = __match_any_sync(0xffffffffu, v);
  }
  // The valid case: every lane calls with the full mask, so each thread gets the largest lane
  // number, 31.
  if (which == 2) v = __reduce_max_sync(0xffffffffu, v);
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// The runtime's own checks of the mask hold for matches and reductions.
TEST_F(CpuRuntimeIntrinsics, MatchesAndReductionsWithBadMasksFailTheLaunch) {
  // 2 blocks of 64 threads, one slot per thread.
  device_vector<unsigned> d(128);
  for (const Order& o : orders) {
    set_order(o);
    for (int which : {0, 1}) {
      KYLCU_LAUNCH(bad_match_kf, 2, 64)(d.p, which);
      // The mask error is read from the synchronisation after the launch, and both kinds of bad
      // mask must give the same code.
      EXPECT_EQ(cudaDeviceSynchronize(), kylcuErrorWarpMask) << o.name << ", case " << which;
      // Reading the last error also resets it, so the next launch does not inherit this one's
      // failure.
      cudaGetLastError();
    }
    // Runs a correct launch right after the failing ones, in the same order, to show that they
    // leave nothing behind that breaks it.
    KYLCU_LAUNCH(bad_match_kf, 2, 64)(d.p, 2);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << o.name;
    for (unsigned v : d.pull()) EXPECT_EQ(v, 31u) << o.name;
  }
}

__global__ void wide_shuffles_kf(long long* ll, unsigned long long* ull, double* dd, long* ln) {
  const int t = int(threadIdx.x), lane = t % 32;
  const unsigned full = 0xffffffffu;
  // The value has lane + 1 above bit 33 and the lane number below, so each half identifies its
  // sender and a lost or mixed-up half shows. Reading from lane 31 - lane reverses the warp.
  ll[t] = __shfl_sync(full, static_cast<long long>(lane + 1) << 33 | lane, 31 - lane);
  // Lanes are exchanged with the one whose number differs by the bits of 5; the high word is all
  // ones, which a 32-bit move would not carry across.
  ull[t] = __shfl_xor_sync(full, 0xffffffff00000000ull | unsigned(lane), 5);
  // Takes the value of the lane three below. 2^40 and the quarter put significant bits in both
  // words of the double.
  dd[t] = __shfl_up_sync(full, double(lane) + 0x1p40 + 0.25, 3);
  // Takes the value of the lane two above. The numbers are negative, so where long has 64 bits the
  // sign sits in the high word.
  ln[t] = __shfl_down_sync(full, -long(lane) * 1000003L, 2);
}

// The high words travel with the low ones.
TEST_F(CpuRuntimeIntrinsics, ShufflesMoveWholeSixtyFourBitValues) {
  // Two warps, so a shuffle that reached into the other warp would bring back a wrong value.
  const int n = 64;
  device_vector<long long> ll(n);
  device_vector<unsigned long long> ull(n);
  device_vector<double> dd(n);
  device_vector<long> ln(n);
  for (const Order& o : orders) {
    set_order(o);
    KYLCU_LAUNCH(wide_shuffles_kf, 1, n)(ll.p, ull.p, dd.p, ln.p);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << o.name;
    const auto a = ll.pull();
    const auto b = ull.pull();
    const auto c = dd.pull();
    const auto e = ln.pull();
    for (int t = 0; t < n; ++t) {
      // The senders as the host expects them. Lanes 0 to 2 have no lane three below and keep their
      // own value, as do lanes 30 and 31 for the shift down.
      const int l = t % 32, src = 31 - l, up = l >= 3 ? l - 3 : l, down = l + 2 < 32 ? l + 2 : l;
      EXPECT_EQ(a[size_t(t)], static_cast<long long>(src + 1) << 33 | src) << o.name << ", thread " << t;
      EXPECT_EQ(b[size_t(t)], 0xffffffff00000000ull | unsigned(l ^ 5)) << o.name << ", thread " << t;
      EXPECT_EQ(c[size_t(t)], double(up) + 0x1p40 + 0.25) << o.name << ", thread " << t;
      EXPECT_EQ(e[size_t(t)], -long(down) * 1000003L) << o.name << ", thread " << t;
    }
  }
}

// --- loads, clocks, traps ---------------------------------------------------------------

__global__ void ldg_kf(const float4* f4, const int2* i2, const double* d, const ulonglong2* u2, const signed char* c,
                       double* out) {
  // Each thread loads its own element of every array and folds the loads into one double, so a
  // wrong component in any of them changes the sum.
  const int t = int(threadIdx.x);
  const float4 a = __ldg(&f4[t]);
  const int2 b = __ldg(&i2[t]);
  const ulonglong2 e = __ldg(&u2[t]);
  out[t] = double(a.x + a.y + a.z + a.w) + double(b.x - b.y) + __ldg(&d[t]) + double(e.x - e.y) + __ldg(&c[t]);
}

TEST_F(CpuRuntimeIntrinsics, LdgReadsEveryVectorType) {
  const int n = 32;
  std::vector<float4> f4(n);
  std::vector<int2> i2(n);
  std::vector<double> dv(n);
  std::vector<ulonglong2> u2(n);
  std::vector<signed char> cv(n);
  for (int t = 0; t < n; ++t) {
    f4[size_t(t)] = make_float4(float(t), 0.5f, -0.25f, 1.0f);
    // The components differ, and the kernel subtracts them, so swapped or repeated components
    // would not give 2t.
    i2[size_t(t)] = make_int2(3 * t, t);
    dv[size_t(t)] = 1e-3 * t;
    // x is never below y, so the unsigned difference is t and does not wrap; the 2^40 part checks
    // that both words were loaded.
    u2[size_t(t)] = make_ulonglong2((1ull << 40) + unsigned(t), 1ull << 40);
    // At most 31 threads count down from 0, so -t fits in a signed char; it also shows that the
    // sign survives the load.
    cv[size_t(t)] = static_cast<signed char>(-t);
  }
  device_vector<float4> df4(f4);
  device_vector<int2> di2(i2);
  device_vector<double> dd(dv), out(n);
  device_vector<ulonglong2> du2(u2);
  device_vector<signed char> dc(cv);
  KYLCU_LAUNCH(ldg_kf, 1, n)(df4.p, di2.p, dd.p, du2.p, dc.p, out.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double> got = out.pull();
  // The terms are added in the same order as in the kernel. 1e-3 * t is not exact, so another
  // order could round differently and break the exact comparison. With t = 2 the terms are 3.25,
  // 4, 0.002, 2 and -2.
  for (int t = 0; t < n; ++t) EXPECT_EQ(got[size_t(t)], double(t) + 1.25 + 2.0 * t + 1e-3 * t + t - t) << t;
}

__global__ void clock_kf(long long* out, unsigned ns) {
  // Both readings are taken by the same thread around its own sleep, so the difference does not
  // depend on when the other threads run.
  const long long t0 = clock64();
  __nanosleep(ns);
  const long long t1 = clock64();
  out[threadIdx.x] = t1 - t0;
}

// clock64 counts nanoseconds (the runtime's clock rate is 1 GHz); a sleep
// of more than CUDA's millisecond lasts about that millisecond.
TEST_F(CpuRuntimeIntrinsics, Clock64CountsNanosecondsAcrossASleep) {
  device_vector<long long> d(4);
  // Asks for 50 ms, but only the millisecond lower limit is checked, so a busy machine that sleeps
  // longer does not fail the test.
  KYLCU_LAUNCH(clock_kf, 1, 4)(d.p, 50000000u);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (long long dt : d.pull()) EXPECT_GE(dt, 1000000) << "a thread slept less than a millisecond";
  // With no sleep the two readings may be equal, so the check allows a difference of 0.
  KYLCU_LAUNCH(clock_kf, 1, 4)(d.p, 0u);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (long long dt : d.pull()) EXPECT_GE(dt, 0) << "clock64 went backwards";
  // The same clock is read from the host, where sleep_for promises at least the 2 ms asked for;
  // that is 2000000 only if the unit is a nanosecond.
  const long long h0 = clock64();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(clock64() - h0, 2000000);
}

__global__ void trap_kf(int* out, int which) {
  __shared__ int shared_one;
  const unsigned t = threadIdx.x;
  // One thread writes the shared variable, and the barrier makes the write visible to the others
  // before they read it at the end. Without the barrier they could read it unset.
  if (t == 0) shared_one = 1;
  __syncthreads();
  // A single thread in the middle block stops, so the error has to name a block and a thread that
  // are not the first ones.
  if (blockIdx.x == 1 && t == 5) {
    if (which == 0) __trap();
    if (which == 1) __brkpt();
  }
  __syncthreads();  // the other threads wait here while thread 5 traps
  // Not reached by the thread that traps. With which = 2 nothing traps, and every thread stores 1.
  out[blockIdx.x * blockDim.x + t] = shared_one;
}

TEST_F(CpuRuntimeIntrinsics, TrapFailsTheLaunchNamingTheThread) {
  device_vector<int> d(3 * 64);
  const char* names[] = {"__trap()", "__brkpt()"};
  for (const Order& o : orders) {
    set_order(o);
    for (int which : {0, 1}) {
      KYLCU_LAUNCH(trap_kf, 3, 64)(d.p, which);
      // Collects the launch's outcome; the message text for this error is read just after, before
      // another launch can replace it.
      const cudaError_t e = cudaDeviceSynchronize();
      EXPECT_EQ(e, cudaErrorLaunchFailure) << o.name << ", " << names[which];
      const std::string text = cudaGetErrorString(e);
      EXPECT_NE(text.find(names[which]), std::string::npos) << text;
      // The full coordinates are wanted, in the order x, y, z, and they match the condition in
      // trap_kf: blockIdx.x of 1 and threadIdx.x of 5.
      EXPECT_NE(text.find("block [1,0,0], thread [5,0,0]"), std::string::npos) << text;
      // Besides checking the value, this call takes the error away, so the next launch in the loop
      // starts with a clear state.
      EXPECT_EQ(cudaGetLastError(), e) << "the synchronisation sets the last error";
    }
    // Reuses the same buffer and order with no trap. All 192 slots must then hold 1, including
    // those of the block that failed before.
    KYLCU_LAUNCH(trap_kf, 3, 64)(d.p, 2);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << o.name << ": a launch after a trap must run";
    for (int v : d.pull()) EXPECT_EQ(v, 1) << o.name;
  }
}

// --- scoped atomics -----------------------------------------------------------------------

constexpr unsigned scoped_blocks = 240, scoped_threads = 128, scoped_total = scoped_blocks * scoped_threads;

__global__ void scoped_atomics_kf(int* i, unsigned* u, unsigned long long* ull, long long* ll, float* f, double* d) {
  // A number unique across the launch, from 0 to 30719, so the expected results can be worked out
  // whatever order the threads run in.
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  // The _block and _system forms are mixed over counters that threads from all blocks share, so
  // the totals below hold only if no update is lost between blocks.
  atomicAdd_block(&i[0], 1);
  atomicAdd_system(&i[1], 2);
  atomicSub_block(&i[2], 1);
  atomicMax_system(&i[3], int(g));
  // Swapping 0 for 0 leaves the value as it is and returns it, which makes this an atomic read to
  // start the loop with.
  int seen = atomicCAS_system(&i[4], 0, 0);
  while (true) {
    // Adds 3 by compare-and-swap. If another thread changed the value first, the returned one
    // becomes the new expectation and the swap is tried again, so each thread adds 3 exactly once.
    const int was = atomicCAS_block(&i[4], seen, seen + 3);
    if (was == seen) break;
    seen = was;
  }
  atomicAdd_system(&u[0], 1u);
  // The limit is 15359, so the counter runs through 15360 values before returning to 0. The 30720
  // calls make two full rounds and end at 0.
  atomicInc_block(&u[1], scoped_total / 2 - 1);  // wraps once
  atomicDec_system(&u[2], 1000000u);
  atomicOr_block(&u[3], 1u << (g % 32));
  atomicXor_system(&u[4], 1u << (g % 7));
  // The start value is UINT_MAX, so the first call already lowers it; thread 0 brings it to its
  // final 10.
  atomicMin_block(&u[5], g + 10);
  // Every thread writes the same value, so the result does not depend on which one comes last.
  atomicExch_system(&u[6], 7u);
  atomicAnd_block(&u[7], ~(1u << (g % 16)));
  // Each step is 2^33, which lies wholly in the high word, so adding only 32 bits would leave the
  // sum at 0.
  atomicAdd_block(&ull[0], 1ull << 33);
  atomicMax_system(&ull[1], 1ull << (g % 64));
  atomicExch_block(&ull[2], 5ull);
  // Only the first thread to arrive finds 0. It stores g + 1, which is not 0, so the later swaps
  // fail; which thread wins is left open.
  atomicCAS_system(&ull[3], 0ull, static_cast<unsigned long long>(g) + 1);
  atomicMin_system(&ll[0], -static_cast<long long>(g));
  atomicAnd_system(&ll[1], ~(1ll << (g % 40)));
  atomicOr_block(&ll[2], 1ll << (g % 48));
  // The same bit is flipped 30720 times, an even number, so it ends clear.
  atomicXor_block(&ll[3], 1ll << 45);
  // The count stays far below 2^24, so each partial sum is exact in float and the total can be
  // compared for equality.
  atomicAdd_system(&f[0], 1.0f);
  atomicExch_block(&f[1], 2.5f);
  atomicAdd_block(&d[0], 0.5);
}

TEST_F(CpuRuntimeIntrinsics, ScopedAtomicsCountEveryUpdateAcrossBlocks) {
  device_vector<int> i(5, 0);
  // The start values suit the operations: UINT_MAX for the minimum and all ones for the AND, since
  // starting from 0 would leave both stuck at 0.
  device_vector<unsigned> u(std::vector<unsigned>{0, 0, 0, 0, 0, UINT_MAX, 0, 0xffffffffu});
  device_vector<unsigned long long> ull(4, 0ull);
  // The second element starts at -1, all bits set, so that the AND has bits to clear.
  device_vector<long long> ll(std::vector<long long>{0, -1, 0, 0});
  device_vector<float> f(2, 0.0f);
  device_vector<double> d(1, 0.0);
  KYLCU_LAUNCH(scoped_atomics_kf, scoped_blocks, scoped_threads)(i.p, u.p, ull.p, ll.p, f.p, d.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const int n = int(scoped_total);
  const auto iv = i.pull();
  // The entries follow i[0] to i[4]: one and then two per thread, minus one per thread, the
  // largest g, and three per thread from the compare-and-swap loop.
  EXPECT_EQ(iv, (std::vector<int>{n, 2 * n, -n, n - 1, 3 * n}));
  const auto uv = u.pull();
  // Recomputes the parity of each bit. 30720 is 7 * 4388 + 4, so bits 0 to 3 are flipped 4389
  // times and stay set, while bits 4 to 6 are flipped 4388 times and end clear.
  const unsigned xor_bits = [] {
    unsigned x = 0;
    for (unsigned g = 0; g < scoped_total; ++g) x ^= 1u << (g % 7);
    return x;
  }();
  // atomicDec from 0 wraps to the limit, then counts down.
  EXPECT_EQ(uv, (std::vector<unsigned>{scoped_total, 0u, 1000000u - (scoped_total - 1), 0xffffffffu, xor_bits, 10u, 7u,
                                       0xffff0000u}));
  const auto ullv = ull.pull();
  EXPECT_EQ(ullv[0], static_cast<unsigned long long>(n) << 33);
  EXPECT_EQ(ullv[1], 1ull << 63);
  EXPECT_EQ(ullv[2], 5ull);
  // The winner is not known, so only the range of g + 1 can be checked, from 1 to the number of
  // threads.
  EXPECT_GE(ullv[3], 1ull) << "one compare-and-swap wins";
  EXPECT_LE(ullv[3], static_cast<unsigned long long>(n));
  const auto llv = ll.pull();
  // The minimum is minus the largest g. The AND has cleared bits 0 to 39, the OR has set bits 0 to
  // 47, and the XOR has cancelled out.
  EXPECT_EQ(llv, (std::vector<long long>{-(n - 1), ~((1ll << 40) - 1), (1ll << 48) - 1, 0}));
  EXPECT_EQ(f.pull(), (std::vector<float>{float(n), 2.5f}));
  // Halves add exactly in double at this size, so equality holds in any order of the additions.
  EXPECT_EQ(d.pull()[0], 0.5 * n);
}

}  // namespace
