// Half precision and bfloat16 on the CPU runtime: conversions in every
// rounding mode, arithmetic and math against a reference built from the
// formats' definition in exact integer arithmetic, the C++ operators, and
// the shuffles and atomicAdd in kernels.
#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/thread_orders.hpp"
#include "support/kylcu_test_support.hpp"

#if !defined(__CUDA_FP16_H__) || !defined(__CUDA_FP16_HPP__) || !defined(__CUDA_FP16_TYPES_EXIST__)
#error "cuda_fp16.h does not define the toolkit's guards"
#endif
#if !defined(__CUDA_BF16_H__) || !defined(__CUDA_BF16_HPP__) || !defined(__CUDA_BF16_TYPES_EXIST__)
#error "cuda_bf16.h does not define the toolkit's guards"
#endif

namespace {

// The fixture adds nothing to its base, so the tests share no state of their own. Each builds its
// inputs, device buffers and random generators locally, and the generators have fixed seeds, so a
// failing pattern comes up again on the next run.
class CpuRuntimeHalf : public kylcu_test::DeviceTest {};

using kylcu_test::device_vector;

// Results are compared as bit patterns because == on the values would hide what matters here: +0
// equals -0, and a NaN equals nothing, not even itself. The two overloads let one template check
// both formats.
uint16_t hb(__half h) { return __half_as_ushort(h); }
uint16_t hb(__nv_bfloat16 h) { return __bfloat16_as_ushort(h); }
// Operands are built from their patterns and not from a float, so no rounding conversion that is
// itself under test stands between the test and its input.
__half hx(uint16_t b) { return __ushort_as_half(b); }
__nv_bfloat16 bx(uint16_t b) { return __ushort_as_bfloat16(b); }

// Many checks compare these strings instead of the integers, so that a failure prints both
// patterns in hexadecimal. An unsigned needs at most eight digits, so 16 characters hold the
// prefix, the digits and the terminator.
std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}
// %a prints the exact binary value. Two neighbouring floats around a midpoint could look the same
// in a short decimal form.
std::string hexf(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// --- layout ----------------------------------------------------------------------------

TEST_F(CpuRuntimeHalf, TypesHaveTheDeviceLayout) {
  // The layout is checked at compile time, so a wrong size, alignment or lane offset stops the
  // build before any kernel can copy such a value.
  static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half");
  static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2");
  static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2, "__nv_bfloat16");
  static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4, "__nv_bfloat162");
  static_assert(sizeof(__half_raw) == 2 && sizeof(__half2_raw) == 4, "raw halves");
  static_assert(sizeof(__nv_bfloat16_raw) == 2 && sizeof(__nv_bfloat162_raw) == 4, "raw bfloat16s");
  static_assert(offsetof(__half2, x) == 0 && offsetof(__half2, y) == 2, "__half2 lanes");
  static_assert(offsetof(__nv_bfloat162, x) == 0 && offsetof(__nv_bfloat162, y) == 2, "__nv_bfloat162 lanes");
  static_assert(std::is_trivially_copyable<__half>::value && std::is_trivially_copyable<__half2>::value, "copies");
  static_assert(std::is_trivially_copyable<__nv_bfloat16>::value && std::is_trivially_copyable<__nv_bfloat162>::value,
                "copies");
  static_assert(std::is_trivially_default_constructible<__half>::value, "shared arrays need no constructor");
  static_assert(std::is_same<half, __half>::value && std::is_same<half2, __half2>::value, "aliases");
  static_assert(std::is_same<nv_bfloat16, __nv_bfloat16>::value && std::is_same<nv_bfloat162, __nv_bfloat162>::value,
                "aliases");

  // The raw structs carry the bits both ways; x is the low address.
  const __half2 p = __half2_raw{0x3c00, 0xc000};
  unsigned char bytes[4];
  std::memcpy(bytes, &p, 4);
  // The low byte comes first, so 0x3c00 is stored as 00 3c. The shift binds tighter than the |, so
  // each line rebuilds one 16-bit lane. Reading the raw bytes checks the order in memory without
  // relying on the members x and y.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0x3c00);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, 0xc000);
  const __half2_raw back = p;
  EXPECT_EQ(back.x, 0x3c00);
  EXPECT_EQ(back.y, 0xc000);
  const __nv_bfloat162 q = __nv_bfloat162_raw{0x3f80, 0x4000};
  const __nv_bfloat16_raw qy = q.y;
  EXPECT_EQ(qy.x, 0x4000);
  EXPECT_EQ(hb(CUDART_ONE_FP16), 0x3c00);
  EXPECT_EQ(hb(CUDART_ONE_BF16), 0x3f80);
}

#if defined(__SIZEOF_INT128__)

// --- the reference ---------------------------------------------------------------------
// A format by its field widths; a value as (-1)^neg n 2^e with n a 128-bit
// integer. The rounding searches the ordered patterns for the neighbours of
// the exact value and applies IEEE 754's rules to them: nothing of the
// implementation's bit arithmetic is reused.

using u128 = unsigned __int128;
// The values are used as indices into mode_names and into the want arrays of the conversion
// tables, which list their results in the order rn, rz, rd, ru. Reordering the modes means
// reordering all of those.
enum Mode { RN, RZ, RD, RU };
constexpr Mode modes[] = {RN, RZ, RD, RU};
const char* const mode_names[] = {"rn", "rz", "rd", "ru"};

// The stored fraction bits and the exponent bits. With the sign they make 16 in both formats, so
// code that takes a Format can use 0x8000 as the sign and 0x7fff as the magnitude.
struct Format {
  int mbits, ebits;
};
constexpr Format f16{10, 5}, fb16{7, 8};
// An exponent field of all ones over a zero fraction: 31 << 10 = 0x7c00 for binary16 and 255 << 7
// = 0x7f80 for bfloat16. Finite magnitudes lie below this pattern and NaNs above it, so it also
// serves as the limit in loops and range tests.
uint32_t inf_bits(Format f) { return ((1u << f.ebits) - 1) << f.mbits; }

// Not normalised: 1 may be {1, 0} or {1024, -10}, so two values must go through compare and never
// be matched field by field. A zero has n = 0 with whatever exponent, and keeps its sign in neg.
struct Exact {
  bool neg = false;
  u128 n = 0;
  int e = 0;
};

// A pattern's magnitude from the definition; the infinity's pattern reads
// as 2^(emax + 1), the value beyond the largest that rounding compares with.
Exact magnitude(Format f, uint32_t b) {
  // 15 for binary16 and 127 for bfloat16.
  const int bias = (1 << (f.ebits - 1)) - 1;
  const uint32_t field = b >> f.mbits & ((1u << f.ebits) - 1), mant = b & ((1u << f.mbits) - 1);
  // A zero field means a subnormal or zero: there is no implicit leading bit, and the exponent is
  // that of field 1. For binary16 it is 1 - 15 - 10 = -24, so pattern 0x0001 is 1 2^-24.
  if (field == 0) return {false, mant, 1 - bias - f.mbits};
  // A normal pattern gets its implicit bit back. 0x3c00 has field 15 and fraction 0, which gives
  // 1024 2^-10 = 1. The infinity pattern 0x7c00 takes this path too, as 1024 2^6 = 65536.
  return {false, u128(mant | 1u << f.mbits), int(field) - bias - f.mbits};
}
// A finite pattern's signed value.
Exact value_of(Format f, uint16_t b) {
  // The sign bit is masked off first, because magnitude would otherwise shift it into the exponent
  // field's neighbourhood and expects a bare magnitude.
  Exact v = magnitude(f, b & 0x7fffu);
  v.neg = (b & 0x8000u) != 0;
  return v;
}
// A pattern's value as a double, infinities included (not NaNs).
double double_of(Format f, uint16_t b) {
  // Infinity needs its own case, since magnitude reads that pattern as a finite power of two.
  if ((b & 0x7fffu) == inf_bits(f)) return (b & 0x8000u) != 0 ? -INFINITY : INFINITY;
  const Exact v = value_of(f, b);
  // Exact: the significand has at most 11 bits and the exponents of both formats lie well inside a
  // double's range. Multiplying by -1.0 also turns a zero into -0, which the round trip test
  // compares by bits.
  return (v.neg ? -1.0 : 1.0) * std::ldexp(double(v.n), v.e);
}
// Takes a finite double apart without rounding; a float argument widens exactly first. There is no
// case for infinities or NaNs, so callers pass finite values only.
Exact of_double(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  const int field = int(b >> 52 & 0x7ff);
  Exact v;
  v.neg = (b >> 63) != 0;
  v.n = b & ((1ull << 52) - 1);
  // The implicit leading bit exists only for normal numbers. A subnormal goes without it and uses
  // the exponent of field 1.
  if (field != 0) v.n |= u128(1) << 52;
  // 1075 is the bias 1023 plus the 52 fraction bits, since n counts units of the last fraction
  // bit. For 1.0 the field is 1023, so n = 2^52 and e = -52.
  v.e = (field != 0 ? field : 1) - 1075;
  return v;
}
// The caller passes sign and magnitude apart, so that both -2^63 and 2^64 - 1 can be represented.
Exact of_integer(bool neg, unsigned long long m) { return {neg, m, 0}; }

// The position of the highest set bit, counted from 1; zero has length 0.
int bitlen(u128 v) {
  int n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}
// Both at the smaller exponent; false when that needs more than 126 bits.
bool align(const Exact& a, const Exact& b, u128& x, u128& y, int& e) {
  // A zero operand has no say in the exponent. Otherwise a zero with a very small exponent would
  // force the other operand to be shifted far left and could make align fail for no reason.
  e = a.n == 0 ? b.e : b.n == 0 ? a.e : std::min(a.e, b.e);
  x = a.n;
  y = b.n;
  // 126 bits leave headroom in the 128: the sum of two aligned values stays below 2^127, so add
  // cannot wrap. The test comes before the shifts, because a shift that is too long would lose
  // high bits without notice.
  if (x != 0 && bitlen(x) + (a.e - e) > 126) return false;
  if (y != 0 && bitlen(y) + (b.e - e) > 126) return false;
  // A zero is not shifted, because its distance to e may be negative, and a negative shift is
  // undefined.
  if (x != 0) x <<= (a.e - e);
  if (y != 0) y <<= (b.e - e);
  return true;
}
// The sign of |a| - |b|.
int compare(const Exact& a, const Exact& b) {
  // Zeros are settled first, because the fallback below ranks values by their top bit and a zero
  // has none. Signs are ignored throughout, so callers that care about them check them separately.
  if (a.n == 0 || b.n == 0) return int(a.n != 0) - int(b.n != 0);
  u128 x, y;
  int e;
  // When the values are too far apart to align, the positions of their top bits decide. They
  // cannot be equal here: with equal top bits the shifted operand would be no longer than the
  // other one, and align would have succeeded for significands of up to 126 bits.
  if (!align(a, b, x, y, e)) return a.e + bitlen(a.n) > b.e + bitlen(b.n) ? 1 : -1;
  return x < y ? -1 : x > y ? 1 : 0;
}
// a + b; an exact zero is -0 only when both are negative (rounding to nearest).
Exact add(const Exact& a, const Exact& b, bool& ok) {
  u128 x, y;
  Exact r;
  // When ok comes back false, the operands were not brought to one exponent and the result means
  // nothing, so the caller must look at ok before using it.
  ok = align(a, b, x, y, r.e);
  if (a.neg == b.neg) {
    r.n = x + y;
    r.neg = a.neg;
  } else {
    // With opposite signs the smaller magnitude is taken from the larger, as u128 is unsigned, and
    // the result takes the sign of the larger.
    r.n = x >= y ? x - y : y - x;
    r.neg = x >= y ? a.neg : b.neg;
  }
  // Replaces the sign chosen above: x - x gives +0 for either sign of x, while -0 + -0 stays -0.
  if (r.n == 0) r.neg = a.neg && b.neg;
  return r;
}
// No overflow test: the product of the significands must fit in 128 bits. The callers multiply
// format values and midpoints of 12 bits or fewer, three at a time at most, so they stay far below
// that.
Exact mul(const Exact& a, const Exact& b) { return {a.neg != b.neg, a.n * b.n, a.e + b.e}; }
// Doubles through the exponent, so n keeps its length and nothing can be lost.
Exact twice(Exact v) {
  ++v.e;
  return v;
}

// v rounded to the format in mode m.
uint16_t ref_round(Format f, const Exact& v, Mode m) {
  const uint32_t inf = inf_bits(f), sign = v.neg ? 0x8000u : 0u;
  // Zero keeps its sign in every mode and must leave here, because the code below treats an
  // inexact value as lying strictly between two patterns.
  if (v.n == 0) return uint16_t(sign);
  uint32_t lo = 0, hi = inf;  // magnitude(lo) <= |v| < magnitude(hi)
  // Patterns without their sign are ordered like the magnitudes they stand for, so a plain
  // bisection over the integers finds the largest pattern not above |v|. The value of the infinity
  // pattern is the upper bound; anything at or past it skips the search.
  if (compare(magnitude(f, inf), v) <= 0) {
    lo = inf;
  } else {
    while (hi - lo > 1) {
      const uint32_t mid = (lo + hi) / 2;
      (compare(magnitude(f, mid), v) <= 0 ? lo : hi) = mid;
    }
  }
  uint32_t r = lo;
  if (lo == inf) {
    // Past the range, rounding to nearest and the modes that point away from zero for this sign
    // give infinity. The others stop at inf - 1, the largest finite pattern: 65536 becomes 0x7c00
    // in rn and ru, and 0x7bff in rz and rd.
    r = m == RN || (m == RU && !v.neg) || (m == RD && v.neg) ? inf : inf - 1;
  } else if (compare(magnitude(f, lo), v) != 0) {
    // Here |v| lies strictly between lo and up, and r = lo already is the answer for rz. up may be
    // the infinity pattern, which is how 65519.99 reaches infinity in ru.
    const uint32_t up = lo + 1;
    // The directed modes follow the signed value and not the magnitude. For a negative v, up is
    // the lower neighbour, so ru keeps lo and rd takes up.
    if (m == RU) r = v.neg ? lo : up;
    if (m == RD) r = v.neg ? up : lo;
    if (m == RN) {
      bool ok;
      // Compares 2|v| with lo + up, so no midpoint has to be halved. For v = 1 + 2^-11 the
      // neighbours are 0x3c00 and 0x3c01; both sides are 2 + 2^-10, a tie, and the even pattern
      // 0x3c00 wins. An even pattern is one whose significand ends in 0, also across exponent
      // boundaries. ok needs no look, as neighbours differ by at most one in exponent.
      const int c = compare(twice(v), add(magnitude(f, lo), magnitude(f, up), ok));
      r = c < 0 ? lo : c > 0 ? up : (lo % 2 == 0 ? lo : up);
    }
  }
  return uint16_t(sign | r);
}

// Whether r is |q| rounded to nearest, ties to even, where above(m) is the
// sign of |q| - m for a magnitude m (a midpoint of the format).
bool is_nearest(Format f, uint16_t r, const std::function<int(const Exact&)>& above) {
  // The exact q may be irrational or a quotient with endless digits, which Exact cannot hold. The
  // caller therefore only answers on which side of a given midpoint q lies, and r is accepted if q
  // falls between the midpoints on either side of it. The sign of r is dropped here, so it has to
  // be checked by the caller.
  const uint32_t mag = r & 0x7fffu;
  if (mag > inf_bits(f)) return false;
  bool ok;
  // Zero has no lower neighbour, and any q is at least 0.
  if (mag > 0) {
    const Exact down = add(magnitude(f, mag - 1), magnitude(f, mag), ok);
    // The midpoint is half the sum of the neighbours, taken by lowering the exponent by one. q may
    // lie on it only if r is even, because a tie belongs to the even pattern.
    const int c = above(Exact{false, down.n, down.e - 1});
    if (c < 0 || (c == 0 && mag % 2 != 0)) return false;
  }
  // Infinity has no upper neighbour: as a result it is right for any q from the last midpoint up,
  // which is 65520 for binary16.
  if (mag < inf_bits(f)) {
    const Exact up = add(magnitude(f, mag), magnitude(f, mag + 1), ok);
    const int c = above(Exact{false, up.n, up.e - 1});
    if (c > 0 || (c == 0 && mag % 2 != 0)) return false;
  }
  return true;
}

// The exponent field all ones with a nonzero fraction; a zero fraction there is an infinity. Sign
// and payload do not matter.
bool is_nan16(uint16_t b) { return (b & 0x7c00u) == 0x7c00u && (b & 0x3ffu) != 0; }
bool is_nanb16(uint16_t b) { return (b & 0x7f80u) == 0x7f80u && (b & 0x7fu) != 0; }

// Chooses among the four entry points by mode at run time, so that one loop can cover them all. RU
// is the final branch.
__half to_half(float x, Mode m) {
  return m == RN   ? __float2half_rn(x)
         : m == RZ ? __float2half_rz(x)
         : m == RD ? __float2half_rd(x)
                   : __float2half_ru(x);
}
__nv_bfloat16 to_bf16(float x, Mode m) {
  return m == RN   ? __float2bfloat16_rn(x)
         : m == RZ ? __float2bfloat16_rz(x)
         : m == RD ? __float2bfloat16_rd(x)
                   : __float2bfloat16_ru(x);
}

// For every finite pattern: itself, the midpoint to the next, and the
// floats (or doubles) next to both, with both signs.
template <class T>
std::vector<T> boundary_inputs(Format f) {
  std::vector<T> xs;
  // The loop ends with the largest finite pattern, whose b + 1 is the infinity pattern. Its
  // midpoint is the overflow threshold, 65520 for binary16, so that edge is tested like the
  // others.
  for (uint32_t b = 0; b < inf_bits(f); ++b) {
    const Exact lo = magnitude(f, b), hi = magnitude(f, b + 1);
    const double v = std::ldexp(double(lo.n), lo.e), w = std::ldexp(double(hi.n), hi.e);
    const T mid = T((v + w) / 2);  // exact: a midpoint has one digit more than the format
    const T up = std::numeric_limits<T>::infinity();
    // The values just below and just above the midpoint must round to different neighbours in rn,
    // and the value just above the pattern must already move up in ru. For pattern 0 the negated
    // inputs include -0. Each pattern gives ten inputs, 317440 in all for binary16.
    for (const T x : {T(v), mid, std::nextafter(mid, T(0)), std::nextafter(mid, up), std::nextafter(T(v), up)}) {
      xs.push_back(x);
      xs.push_back(-x);
    }
  }
  return xs;
}

// --- conversions -----------------------------------------------------------------------

TEST_F(CpuRuntimeHalf, FloatToHalfKnownAnswers) {
  // Each row by hand from binary16: 1 = 0x3c00 with ulp 2^-10 above it;
  // 65504 = 0x7bff is the largest, 65520 the midpoint to 2^16; 2^-24 =
  // 0x0001 the least subnormal, 2^-14 = 0x0400 the least normal.
  struct Row {
    float x;
    uint16_t rn, rz, rd, ru;
  };
  const Row rows[] = {
      {1.0f, 0x3c00, 0x3c00, 0x3c00, 0x3c00},
      {0x1.002p0f, 0x3c00, 0x3c00, 0x3c00, 0x3c01},         // 1 + 2^-11: a tie, to the even 0x3c00
      {0x1.006p0f, 0x3c02, 0x3c01, 0x3c01, 0x3c02},         // 1 + 3 2^-11: a tie, to the even 0x3c02
      {0x1.002002p0f, 0x3c01, 0x3c00, 0x3c00, 0x3c01},      // just past the tie
      {-0x1.002p0f, 0xbc00, 0xbc00, 0xbc01, 0xbc00},        // the tie below zero
      {-0x1.006p0f, 0xbc02, 0xbc01, 0xbc02, 0xbc01},
      {65504.0f, 0x7bff, 0x7bff, 0x7bff, 0x7bff},
      {65519.99609375f, 0x7bff, 0x7bff, 0x7bff, 0x7c00},    // below the midpoint to 2^16
      {65520.0f, 0x7c00, 0x7bff, 0x7bff, 0x7c00},           // the midpoint: to even, which is infinity
      {-65520.0f, 0xfc00, 0xfbff, 0xfc00, 0xfbff},
      {1e10f, 0x7c00, 0x7bff, 0x7bff, 0x7c00},              // overflow: only the modes away from zero reach inf
      {-1e10f, 0xfc00, 0xfbff, 0xfc00, 0xfbff},
      {0x1p-24f, 0x0001, 0x0001, 0x0001, 0x0001},
      {0x1p-25f, 0x0000, 0x0000, 0x0000, 0x0001},           // half the least subnormal: a tie to +0
      {0x1.000002p-25f, 0x0001, 0x0000, 0x0000, 0x0001},
      {0x1.8p-24f, 0x0002, 0x0001, 0x0001, 0x0002},         // 1.5 ulps: a tie to the even 2
      {-0x1p-30f, 0x8000, 0x8000, 0x8001, 0x8000},          // underflow keeps the sign
      {0x1p-149f, 0x0000, 0x0000, 0x0000, 0x0001},          // the least float
      {0x1.ff8p-15f, 0x03ff, 0x03ff, 0x03ff, 0x03ff},       // 1023 2^-24, the largest subnormal
      {0x1.ffcp-15f, 0x0400, 0x03ff, 0x03ff, 0x0400},       // 1023.5 2^-24: a tie, to the least normal
      {0x1.ffep-15f, 0x0400, 0x03ff, 0x03ff, 0x0400},       // 1023.75 2^-24
      {0x1p-14f, 0x0400, 0x0400, 0x0400, 0x0400},
      {2049.0f, 0x6800, 0x6800, 0x6800, 0x6801},            // ulp 2 from 2048 on: a tie to 2048
      {2051.0f, 0x6802, 0x6801, 0x6801, 0x6802},
      {0.1f, 0x2e66, 0x2e66, 0x2e66, 0x2e67},               // 0.0999755859375 and 0.10003662109375
      {0.0f, 0x0000, 0x0000, 0x0000, 0x0000},
      {-0.0f, 0x8000, 0x8000, 0x8000, 0x8000},
      {INFINITY, 0x7c00, 0x7c00, 0x7c00, 0x7c00},
      {-INFINITY, 0xfc00, 0xfc00, 0xfc00, 0xfc00},
  };
  for (const Row& r : rows) {
    const uint16_t want[] = {r.rn, r.rz, r.rd, r.ru};
    // m indexes want, so the fields of a row must be listed in the order of Mode.
    for (const Mode m : modes)
      EXPECT_EQ(hex(hb(to_half(r.x, m))), hex(want[m])) << hexf(r.x) << " " << mode_names[m];
  }
  EXPECT_EQ(hb(__float2half(0x1.006p0f)), 0x3c02);
  EXPECT_EQ(hb(__half(0x1.006p0f)), 0x3c02);
  // A NaN of either sign or payload becomes the canonical quiet NaN.
  for (const uint32_t nan : {0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7fbfffffu}) {
    float x;
    // Copying the bits gives the float exactly the sign and payload listed, including the
    // signalling NaNs, which no literal here would spell.
    std::memcpy(&x, &nan, 4);
    for (const Mode m : modes) EXPECT_EQ(hb(to_half(x, m)), 0x7fff) << std::hex << nan;
  }
}

TEST_F(CpuRuntimeHalf, BfloatKnownAnswers) {
  // bfloat16 is a float's top 16 bits: 1 = 0x3f80, ulp 2^-7 there; the
  // largest is 0x7f7f = (2 - 2^-7) 2^127; subnormals are the float's.
  struct Row {
    uint32_t x;  // the float's bits
    uint16_t rn, rz, rd, ru;
  };
  // In the rows with a negative input, rd and ru change places compared with the positive ones:
  // 0xbf808000 becomes 0xbf81 in rd, which is the lower value although its pattern is larger.
  // Subnormal inputs must round like others and not be flushed to zero, or ru of 0x00000001 would
  // not give 0x0001.
  const Row rows[] = {
      {0x3f800000u, 0x3f80, 0x3f80, 0x3f80, 0x3f80},
      {0x3f808000u, 0x3f80, 0x3f80, 0x3f80, 0x3f81},  // a tie to the even 0x3f80
      {0x3f818000u, 0x3f82, 0x3f81, 0x3f81, 0x3f82},  // a tie to the even 0x3f82
      {0x3f808001u, 0x3f81, 0x3f80, 0x3f80, 0x3f81},
      {0xbf808000u, 0xbf80, 0xbf80, 0xbf81, 0xbf80},
      {0x7f7f7fffu, 0x7f7f, 0x7f7f, 0x7f7f, 0x7f80},  // below the midpoint to 2^128
      {0x7f7f8000u, 0x7f80, 0x7f7f, 0x7f7f, 0x7f80},  // the midpoint: to even, which is infinity
      {0x7f7fffffu, 0x7f80, 0x7f7f, 0x7f7f, 0x7f80},  // the largest float
      {0xff7fffffu, 0xff80, 0xff7f, 0xff80, 0xff7f},
      {0x00000001u, 0x0000, 0x0000, 0x0000, 0x0001},  // the least float subnormal
      {0x00008000u, 0x0000, 0x0000, 0x0000, 0x0001},  // half the least bfloat16: a tie to +0
      {0x00018000u, 0x0002, 0x0001, 0x0001, 0x0002},
      {0x007fffffu, 0x0080, 0x007f, 0x007f, 0x0080},  // the largest float subnormal rounds up to the least normal
      {0x80000001u, 0x8000, 0x8000, 0x8001, 0x8000},
      {0x7f800000u, 0x7f80, 0x7f80, 0x7f80, 0x7f80},
      {0x80000000u, 0x8000, 0x8000, 0x8000, 0x8000},
  };
  for (const Row& r : rows) {
    float x;
    std::memcpy(&x, &r.x, 4);
    const uint16_t want[] = {r.rn, r.rz, r.rd, r.ru};
    for (const Mode m : modes)
      EXPECT_EQ(hex(hb(to_bf16(x, m))), hex(want[m])) << std::hex << r.x << " " << mode_names[m];
  }
  for (const uint32_t nan : {0x7fc00000u, 0xffc00001u, 0x7f800001u}) {
    float x;
    std::memcpy(&x, &nan, 4);
    for (const Mode m : modes) EXPECT_EQ(hb(to_bf16(x, m)), 0x7fff) << std::hex << nan;
  }
}

TEST_F(CpuRuntimeHalf, ConversionsMatchTheExactRoundingEverywhere) {
  // The float passed to of_double widens exactly, so library and reference start from the same
  // value. The known answers guard against a mistake in the reference itself; this loop then
  // covers the ties and range edges of each finite pattern.
  for (const float x : boundary_inputs<float>(f16))
    for (const Mode m : modes)
      ASSERT_EQ(hex(hb(to_half(x, m))), hex(ref_round(f16, of_double(x), m))) << hexf(x) << " " << mode_names[m];
  for (const float x : boundary_inputs<float>(fb16))
    for (const Mode m : modes)
      ASSERT_EQ(hex(hb(to_bf16(x, m))), hex(ref_round(fb16, of_double(x), m))) << hexf(x) << " " << mode_names[m];
  // From a double in one rounding: the doubles next to each midpoint are
  // where a detour through float would land on the midpoint itself.
  for (const double x : boundary_inputs<double>(f16))
    ASSERT_EQ(hex(hb(__double2half(x))), hex(ref_round(f16, of_double(x), RN))) << hexf(x);
  for (const double x : boundary_inputs<double>(fb16))
    ASSERT_EQ(hex(hb(__double2bfloat16(x))), hex(ref_round(fb16, of_double(x), RN))) << hexf(x);
  // A float has an ulp of 2^-23 at 1, so going through float would drop the 2^-40, leave an exact
  // tie and give the even 0x3c00. Rounding once sees that the value is past the midpoint and gives
  // 0x3c01. The next line does the same for bfloat16 with its midpoint 2^-8.
  EXPECT_EQ(hb(__double2half(1.0 + 0x1p-11 + 0x1p-40)), 0x3c01);
  EXPECT_EQ(hb(__double2bfloat16(1.0 + 0x1p-8 + 0x1p-40)), 0x3f81);
  EXPECT_EQ(hb(__double2half(1e300)), 0x7c00);
  // The double nearest to zero underflows, and the sign must survive as -0.
  EXPECT_EQ(hb(__double2half(-0x1p-1074)), 0x8000);
  EXPECT_EQ(hb(__double2bfloat16(0x1p-134)), 0x0000);  // half the least subnormal: a tie to +0
  EXPECT_EQ(hb(__double2bfloat16(0x1.0000000000001p-134)), 0x0001);
}

TEST_F(CpuRuntimeHalf, EveryPatternRoundTripsThroughFloat) {
  // 16 bits are few enough to try every pattern, so nothing is sampled here.
  for (uint32_t b = 0; b < 0x10000u; ++b) {
    const uint16_t p = uint16_t(b);
    const float h = __half2float(hx(p)), g = __bfloat162float(bx(p));
    if (is_nan16(p)) {
      ASSERT_TRUE(std::isnan(h)) << hex(p);
      // A NaN only has to remain a NaN; its payload is not required to come back, since the
      // narrowing conversion puts the canonical pattern in its place.
      ASSERT_TRUE(is_nan16(hb(__float2half(h)))) << hex(p);
    } else {
      // Comparing bits and not values makes a lost sign on -0 show.
      ASSERT_EQ(kylcu_test::bits(h), kylcu_test::bits(float(double_of(f16, p)))) << hex(p);
      ASSERT_EQ(hb(__float2half(h)), p);
      // h is exactly representable, so no mode has anything to round, and a directed mode that
      // moves it by an ulp is wrong.
      for (const Mode m : modes) ASSERT_EQ(hb(to_half(h, m)), p) << mode_names[m];
    }
    if (is_nanb16(p)) {
      ASSERT_TRUE(std::isnan(g)) << hex(p);
      ASSERT_TRUE(is_nanb16(hb(__float2bfloat16(g)))) << hex(p);
    } else {
      ASSERT_EQ(kylcu_test::bits(g), kylcu_test::bits(float(double_of(fb16, p)))) << hex(p);
      ASSERT_EQ(hb(__float2bfloat16(g)), p);
      for (const Mode m : modes) ASSERT_EQ(hb(to_bf16(g, m)), p) << mode_names[m];
    }
  }
}

TEST_F(CpuRuntimeHalf, IntegerConversionsRoundByMode) {
  auto i2h = [](long long x, Mode m) {
    // Narrows to int, so the caller must pass only values within int's range; the loop below tests
    // for that before calling.
    const int i = int(x);
    return hb(m == RN ? __int2half_rn(i) : m == RZ ? __int2half_rz(i) : m == RD ? __int2half_rd(i) : __int2half_ru(i));
  };
  auto ll2h = [](long long x, Mode m) {
    return hb(m == RN ? __ll2half_rn(x) : m == RZ ? __ll2half_rz(x) : m == RD ? __ll2half_rd(x) : __ll2half_ru(x));
  };
  auto ull2b = [](unsigned long long x, Mode m) {
    return hb(m == RN   ? __ull2bfloat16_rn(x)
              : m == RZ ? __ull2bfloat16_rz(x)
              : m == RD ? __ull2bfloat16_rd(x)
                        : __ull2bfloat16_ru(x));
  };
  auto ll2b = [](long long x, Mode m) {
    return hb(m == RN   ? __ll2bfloat16_rn(x)
              : m == RZ ? __ll2bfloat16_rz(x)
              : m == RD ? __ll2bfloat16_rd(x)
                        : __ll2bfloat16_ru(x));
  };
  // Against the reference: the ties above 2048, the overflow edge, and
  // 64-bit integers whose low bits decide the rounding.
  std::vector<long long> xs = {0, 1, -1, 2047, 2048, 2049, 2050, 2051, -2049, 65504, 65505, 65519, 65520, 65536,
                               -65520, 1 << 30, -(1ll << 31), 2147483647};
  std::mt19937_64 g(11);
  // A shift of 1 to 63 spreads the magnitudes over all bit lengths, where unshifted draws would
  // nearly all be close to 2^63. It also clears the top bit, so the value fits a long long before
  // the sign is applied, and every second one is made negative.
  for (int i = 0; i < 2000; ++i) xs.push_back(static_cast<long long>(g() >> (1 + g() % 63)) * (i % 2 != 0 ? -1 : 1));
  for (const long long x : xs) {
    for (const Mode m : modes) {
      const unsigned long long u = static_cast<unsigned long long>(x);
      // The magnitude is computed in unsigned arithmetic, where 0 - u is well defined for every
      // input. Negating a long long would overflow for the most negative one.
      const Exact v = of_integer(x < 0, x < 0 ? 0ull - u : u);
      ASSERT_EQ(hex(ll2h(x, m)), hex(ref_round(f16, v, m))) << x << " " << mode_names[m];
      ASSERT_EQ(hex(ll2b(x, m)), hex(ref_round(fb16, v, m))) << x << " " << mode_names[m];
      if (x >= INT32_MIN && x <= INT32_MAX) {
        ASSERT_EQ(hex(i2h(x, m)), hex(ref_round(f16, v, m))) << x;
      }
      // The same bits read as unsigned turn the negative inputs into values from 2^63 up: -1 is
      // tested as 2^64 - 1. That reaches the half of the unsigned range which a long long cannot
      // express.
      ASSERT_EQ(hex(ull2b(u, m)), hex(ref_round(fb16, of_integer(false, u), m))) << u << " " << mode_names[m];
    }
  }
  // Known answers: 65535 lies past the midpoint 65520; 2^64 - 1 and
  // 2^63 + 2^55 (a tie at ulp 2^56) for bfloat16.
  EXPECT_EQ(hb(__ushort2half_rn(65535)), 0x7c00);
  EXPECT_EQ(hb(__ushort2half_rz(65535)), 0x7bff);
  EXPECT_EQ(hb(__short2half_rn(-32767)), 0xf800);  // -32768: the ulp is 16 below 2^15
  // Rounding down on a positive overflow stops at the largest finite value, while __ull2half_ru
  // below it goes on to infinity.
  EXPECT_EQ(hb(__uint2half_rd(4294967295u)), 0x7bff);
  EXPECT_EQ(hb(__ull2half_ru(1ull << 63)), 0x7c00);
  // 0x5f80 has the exponent field 191, and 191 - 127 = 64, so this is 2^64. The pattern before it,
  // 0x5f7f, is the largest bfloat16 value below 2^64, where rz has to stop.
  EXPECT_EQ(hb(__ull2bfloat16_rn(~0ull)), 0x5f80);
  EXPECT_EQ(hb(__ull2bfloat16_rz(~0ull)), 0x5f7f);
  EXPECT_EQ(hb(__ull2bfloat16_rn((1ull << 63) + (1ull << 55))), 0x5f00);
  // The last bit alone breaks the tie. A double at 2^63 has an ulp of 2^11, so a route through
  // double would lose the 1, see the tie and give 0x5f00.
  EXPECT_EQ(hb(__ull2bfloat16_rn((1ull << 63) + (1ull << 55) + 1)), 0x5f01);
  EXPECT_EQ(hb(__int2bfloat16_rn(257)), 0x4380);  // a tie at 256, to even
  EXPECT_EQ(hb(__uint2bfloat16_ru(257)), 0x4381);
  EXPECT_EQ(hb(__ushort2bfloat16_rd(259)), 0x4381);
  EXPECT_EQ(hb(__short2bfloat16_rz(-259)), 0xc381);
}

TEST_F(CpuRuntimeHalf, ToIntegersRoundSaturateAndTakeNaN) {
  const __half nan = hx(0x7e00), inf = hx(0x7c00), ninf = hx(0xfc00);
  const __half h25 = __float2half(2.5f), hm25 = __float2half(-2.5f), hm05 = __float2half(-0.5f);
  const __half big = hx(0x7bff);  // 65504
  struct Row {
    const char* what;
    long long got, want;
  };
  // Values out of range go to the nearest end of the target type: 65504 becomes 32767 as a short
  // and 127 as a char, and negative values become 0 in the unsigned types. A NaN gives 0 in the
  // types of up to 32 bits. The results are widened to long long so that one table serves all the
  // types.
  const Row rows[] = {
      {"int rn 2.5", __half2int_rn(h25), 2},           {"int rn -2.5", __half2int_rn(hm25), -2},
      {"int rz -2.5", __half2int_rz(hm25), -2},        {"int rd -2.5", __half2int_rd(hm25), -3},
      {"int ru 2.5", __half2int_ru(h25), 3},           {"int ru -0.5", __half2int_ru(hm05), 0},
      {"int rd -0.5", __half2int_rd(hm05), -1},        {"int nan", __half2int_rn(nan), 0},
      {"int inf", __half2int_rz(inf), 2147483647},      {"int -inf", __half2int_rz(ninf), -2147483647 - 1},
      {"short 65504", __half2short_rn(big), 32767},     {"short -inf", __half2short_rz(ninf), -32768},
      {"short nan", __half2short_rn(nan), 0},          {"ushort 65504", __half2ushort_rn(big), 65504},
      {"ushort -2.5", __half2ushort_rn(hm25), 0},      {"ushort inf", __half2ushort_rz(inf), 65535},
      {"uint -inf", __half2uint_rd(ninf), 0},           {"uint nan", __half2uint_rn(nan), 0},
      {"uint 65504", __half2uint_ru(big), 65504},      {"char rz 65504", __half2char_rz(big), 127},
      {"uchar rz -2.5", __half2uchar_rz(hm25), 0},      {"ll inf", __half2ll_rn(inf), INT64_MAX},
      {"ll -2.5 rd", __half2ll_rd(hm25), -3},           {"ull -inf", static_cast<long long>(__half2ull_rn(ninf)), 0},
      {"bf16 int rn 2.5", __bfloat162int_rn(__float2bfloat16(2.5f)), 2},
      {"bf16 int 2^100", __bfloat162int_rz(__float2bfloat16(0x1p100f)), 2147483647},
      {"bf16 ll 2^62", __bfloat162ll_rz(__float2bfloat16(0x1p62f)), 1ll << 62},
      {"bf16 ushort -1", __bfloat162ushort_rz(__float2bfloat16(-1.0f)), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // The 64-bit forms give 2^63 for a NaN, as CUDA documents.
  EXPECT_EQ(static_cast<unsigned long long>(__half2ll_rn(nan)), 1ull << 63);
  EXPECT_EQ(__half2ull_rz(nan), 1ull << 63);
  EXPECT_EQ(__bfloat162ull_rn(bx(0x7fc0)), 1ull << 63);
  // A large finite value saturates to 2^64 - 1, which keeps it apart from the 2^63 that a NaN
  // gives.
  EXPECT_EQ(__bfloat162ull_rn(__float2bfloat16(0x1p70f)), ~0ull);
}

TEST_F(CpuRuntimeHalf, PairsAndReinterpretationsMoveLanes) {
  // Four different patterns, 1, -2, 0.5 and a NaN, so a lane taken from the wrong place shows in
  // the table. The NaN is 0x7e00 and not the canonical 0x7fff, so a move that went through a
  // rounding conversion would change it.
  const __half a = hx(0x3c00), b = hx(0xc000), c = hx(0x3800), d = hx(0x7e00);
  const __half2 ab = __halves2half2(a, b), cd = make_half2(c, d);
  struct Row {
    const char* what;
    __half2 got;
    uint16_t x, y;
  };
  const Row rows[] = {
      {"halves2half2", ab, 0x3c00, 0xc000},       {"half2half2", __half2half2(b), 0xc000, 0xc000},
      {"lows2half2", __lows2half2(ab, cd), 0x3c00, 0x3800},
      {"highs2half2", __highs2half2(ab, cd), 0xc000, 0x7e00},
      {"lowhigh2highlow", __lowhigh2highlow(ab), 0xc000, 0x3c00},
      {"low2half2", __low2half2(ab), 0x3c00, 0x3c00},  {"high2half2", __high2half2(ab), 0xc000, 0xc000},
      {"float2half2_rn", __float2half2_rn(0.5f), 0x3800, 0x3800},
      {"floats2half2_rn", __floats2half2_rn(1.0f, -2.0f), 0x3c00, 0xc000},
      {"float22half2_rn", __float22half2_rn(make_float2(0.5f, 65520.0f)), 0x3800, 0x7c00},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hex(hb(r.got.x)), hex(r.x)) << r.what;
    EXPECT_EQ(hex(hb(r.got.y)), hex(r.y)) << r.what;
  }
  EXPECT_EQ(hb(__low2half(ab)), 0x3c00);
  EXPECT_EQ(hb(__high2half(ab)), 0xc000);
  EXPECT_EQ(__low2float(ab), 1.0f);
  EXPECT_EQ(__high2float(ab), -2.0f);
  const float2 f = __half22float2(ab);
  EXPECT_EQ(f.x, 1.0f);
  EXPECT_EQ(f.y, -2.0f);
  EXPECT_EQ(__half_as_short(b), static_cast<short>(0xc000));
  EXPECT_EQ(hb(__short_as_half(static_cast<short>(0x8001))), 0x8001);

  const __nv_bfloat162 p = __floats2bfloat162_rn(1.0f, -2.0f);
  EXPECT_EQ(hb(p.x), 0x3f80);
  EXPECT_EQ(hb(p.y), 0xc000);
  // The swapped pair is (-2, 1), so its high lane is the original low one.
  EXPECT_EQ(hb(__high2bfloat16(__lowhigh2highlow(p))), 0x3f80);
  EXPECT_EQ(hb(__lows2bfloat162(p, __bfloat162bfloat162(bx(0x4040))).y), 0x4040);
  EXPECT_EQ(__high2float(p), -2.0f);
  const float2 g = __bfloat1622float2(__float22bfloat162_rn(make_float2(3.0f, 0.25f)));
  EXPECT_EQ(g.x, 3.0f);
  EXPECT_EQ(g.y, 0.25f);
  EXPECT_EQ(__bfloat16_as_short(bx(0xbf80)), static_cast<short>(0xbf80));
  EXPECT_EQ(hb(__short_as_bfloat16(0x0001)), 0x0001);
}

// --- arithmetic ------------------------------------------------------------------------

// Patterns a test draws from: all of them at random, and the edges.
uint16_t draw(std::mt19937& g) {
  // The count of 15 is repeated in the draw below and must change with this list, or a new entry
  // would never be drawn.
  static const uint16_t edges[] = {0x0000, 0x8000, 0x0001, 0x03ff, 0x0400, 0x3c00, 0x3c01, 0x7bff, 0xfbff, 0x7c00,
                                   0xfc00, 0x7e00, 0x3555, 0x0200, 0x1000};
  // About one draw in eight is an edge, because random patterns would rarely combine zeros,
  // infinities and the ends of the subnormal range in one operation.
  return g() % 8 == 0 ? edges[g() % 15] : uint16_t(g());
}
// A bfloat16 pattern of moderate exponent (|x| in [2^-30, 2^30) or zero),
// so that exact sums and fused products fit the reference's 126 bits.
uint16_t draw_bf16(std::mt19937& g) {
  // The field runs from 97 to 156, that is exponents -30 to 29. A product of two such values has
  // its last bit at 2^-74 or above and an addend lies below 2^30, so a fused sum needs at most 104
  // bits. Widening the range much further would make align fail and check_op stop.
  const uint32_t field = 127 - 30 + uint32_t(g() % 60);
  // One draw in sixteen is a zero of either sign. No infinity or NaN can come from here, so the
  // special values of bfloat16 are left to the tests with fixed patterns.
  return g() % 16 == 0 ? uint16_t(g() % 2 * 0x8000) : uint16_t((g() % 2) << 15 | field << 7 | (g() & 0x7f));
}

// The expected result of an operation on finite operands from the exact
// value; with a NaN or an infinity, from float arithmetic (whose special
// results are IEEE 754's and need no rounding).
template <class Op, class Exactly, class Special>
void check_op(const char* what, Format f, const std::vector<uint16_t>& a, int arity, Op op, Exactly exactly,
              Special special) {
  // The operands are always read in threes, even for two operands, so the size of a must be a
  // multiple of 3. With arity 2 the third one is replaced by 0, which keeps it from making the
  // case count as not finite.
  for (size_t i = 0; i < a.size(); i += 3) {
    const uint16_t x = a[i], y = a[i + 1], z = arity == 3 ? a[i + 2] : 0;
    const uint16_t got = op(x, y, z);
    const uint32_t finite_limit = inf_bits(f);
    const bool finite = (x & 0x7fffu) < finite_limit && (y & 0x7fffu) < finite_limit && (z & 0x7fffu) < finite_limit;
    if (!finite) {
      const float s = special(x, y, z);
      // The library has to return exactly the canonical 0x7fff, whichever NaN came in or whether
      // the operation itself was invalid, like inf - inf.
      if (std::isnan(s)) {
        ASSERT_EQ(hex(got), hex(0x7fff)) << what << " " << hex(x) << " " << hex(y) << " " << hex(z);
      } else {
        // Sums, products and fused products with an infinite operand are infinite unless they are
        // NaN, so only the sign is taken from the float result. Division does not fit this scheme,
        // since 1 / inf is 0, and is not passed to this function.
        ASSERT_EQ(hex(got), hex(std::signbit(s) ? 0x8000u | finite_limit : finite_limit)) << what << " " << hex(x);
      }
      continue;
    }
    bool ok = true;
    const Exact v = exactly(value_of(f, x), value_of(f, y), value_of(f, z), ok);
    // If the exact value does not fit, the test fails here and does not go on to compare with a
    // meaningless reference.
    ASSERT_TRUE(ok) << "the reference cannot hold " << what << " " << hex(x) << " " << hex(y);
    ASSERT_EQ(hex(got), hex(ref_round(f, v, RN))) << what << " " << hex(x) << " " << hex(y) << " " << hex(z);
  }
}

template <class H>
void check_arithmetic(Format f, const std::vector<uint16_t>& a) {
  // The two branches return different types, which works only because if constexpr discards the
  // one not chosen.
  auto mk = [](uint16_t b) {
    if constexpr (std::is_same<H, __half>::value) {
      return hx(b);
    } else {
      return bx(b);
    }
  };
  // Widening to float is exact for both formats, so these values can stand in for the operands in
  // the special cases.
  auto fl = [&](uint16_t b) { return float(mk(b)); };
  // The lambdas take over the names of the reference functions, hence the :: in front of the
  // calls. The unused parameter gives them all the signature that check_op calls.
  auto add = [](const Exact& x, const Exact& y, const Exact&, bool& ok) { return ::add(x, y, ok); };
  // Subtraction is adding y with its sign flipped. y is taken by value so that the flip stays
  // local, and the signs of zero results follow from add's rule.
  auto sub = [](const Exact& x, Exact y, const Exact&, bool& ok) {
    y.neg = !y.neg;
    return ::add(x, y, ok);
  };
  auto mul = [](const Exact& x, const Exact& y, const Exact&, bool&) { return ::mul(x, y); };
  // The product goes into the sum unrounded, and check_op rounds once at the end, which is what
  // sets a fused operation apart from a multiplication followed by an addition.
  auto fma = [](const Exact& x, const Exact& y, const Exact& z, bool& ok) { return ::add(::mul(x, y), z, ok); };
  check_op("__hadd", f, a, 2, [&](uint16_t x, uint16_t y, uint16_t) { return hb(__hadd(mk(x), mk(y))); }, add,
              [&](uint16_t x, uint16_t y, uint16_t) { return fl(x) + fl(y); });
  check_op("__hsub", f, a, 2, [&](uint16_t x, uint16_t y, uint16_t) { return hb(__hsub(mk(x), mk(y))); }, sub,
              [&](uint16_t x, uint16_t y, uint16_t) { return fl(x) - fl(y); });
  check_op("__hmul", f, a, 2, [&](uint16_t x, uint16_t y, uint16_t) { return hb(__hmul(mk(x), mk(y))); }, mul,
              [&](uint16_t x, uint16_t y, uint16_t) { return fl(x) * fl(y); });
  check_op("__hfma", f, a, 3,
              [&](uint16_t x, uint16_t y, uint16_t z) { return hb(__hfma(mk(x), mk(y), mk(z))); }, fma,
              [&](uint16_t x, uint16_t y, uint16_t z) { return fl(x) * fl(y) + fl(z); });
  // The operators are the same operations.
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    const H x = mk(a[i]), y = mk(a[i + 1]);
    ASSERT_EQ(hb(x + y), hb(__hadd(x, y)));
    ASSERT_EQ(hb(x - y), hb(__hsub(x, y)));
    ASSERT_EQ(hb(x * y), hb(__hmul(x, y)));
    ASSERT_EQ(hb(x / y), hb(__hdiv(x, y)));
  }
}

TEST_F(CpuRuntimeHalf, ArithmeticIsTheExactResultRoundedOnce) {
  std::mt19937 g(5);
  // 200000 operand triples for each format. Binary16 can draw from all patterns because its whole
  // range fits the reference, while bfloat16 needs the narrowed draw.
  std::vector<uint16_t> a(3 * 200000), b(3 * 200000);
  for (auto& x : a) x = draw(g);
  for (auto& x : b) x = draw_bf16(g);
  check_arithmetic<__half>(f16, a);
  check_arithmetic<__nv_bfloat16>(fb16, b);
}

TEST_F(CpuRuntimeHalf, ArithmeticKnownAnswers) {
  // Hand-derived: 2^-11 = 0x1000; 683 2^-10 = 0x3956 and 1.5 = 0x3e00, whose
  // product 2049/2048 is the tie between 1 and 1 + 2^-10.
  const __half one = hx(0x3c00), e11 = hx(0x1000), tiny = hx(0x0001), p = hx(0x3956), q = hx(0x3e00);
  struct Row {
    const char* what;
    __half got;
    uint16_t want;
  };
  // The fma rows tell one rounding from two. Rounding the product 2049/2048 first gives 1, and
  // adding 2^-24 to that leaves 1; rounding once sees a value just past the tie and gives 0x3c01.
  // The sat rows clamp to [0, 1] and turn a NaN into +0, while relu clamps only below and lets the
  // NaN through.
  const Row rows[] = {
      {"1 + 2^-11: a tie, to even", __hadd(one, e11), 0x3c00},
      {"(1 + 2^-10) + 2^-11: a tie, to even", __hadd(hx(0x3c01), e11), 0x3c02},
      {"65504 + 16 = 65520 overflows", __hadd(hx(0x7bff), hx(0x4c00)), 0x7c00},
      {"65504 + 8 stays", __hadd(hx(0x7bff), hx(0x4800)), 0x7bff},
      {"x - x is +0", __hsub(p, p), 0x0000},
      {"-0 + -0 is -0", __hadd(hx(0x8000), hx(0x8000)), 0x8000},
      {"2^-14 2^-10 is the least subnormal", __hmul(hx(0x0400), hx(0x1400)), 0x0001},
      {"2^-24 / 2: a tie to +0", __hmul(tiny, hx(0x3800)), 0x0000},
      {"3 2^-24 / 2: a tie to 2", __hmul(hx(0x0003), hx(0x3800)), 0x0002},
      {"1.5 * 683/1024 = 2049/2048: a tie", __hmul(q, p), 0x3c00},
      {"fma: the tie and 2^-24 above it", __hfma(q, p, tiny), 0x3c01},
      {"fma: the tie and 2^-24 below it", __hfma(q, p, hx(0x8001)), 0x3c00},
      {"fma: the tie alone", __hfma(q, p, hx(0x0000)), 0x3c00},
      {"1 / 3", __hdiv(one, hx(0x4200)), 0x3555},
      {"2 / 3", __hdiv(hx(0x4000), hx(0x4200)), 0x3955},
      {"1 / 0 = inf", __hdiv(one, hx(0x0000)), 0x7c00},
      {"1 / -0 = -inf", __hdiv(one, hx(0x8000)), 0xfc00},
      {"0 / 0 = NaN", __hdiv(hx(0x0000), hx(0x0000)), 0x7fff},
      {"inf - inf = NaN", __hsub(hx(0x7c00), hx(0x7c00)), 0x7fff},
      {"0 inf + 1 = NaN", __hfma(hx(0x0000), hx(0x7c00), one), 0x7fff},
      {"NaN payloads become canonical", __hadd(hx(0xfd01), one), 0x7fff},
      {"-x", __hneg(hx(0x3c00)), 0xbc00},
      {"-NaN flips the sign bit only", __hneg(hx(0x7e01)), 0xfe01},
      {"|-0|", __habs(hx(0x8000)), 0x0000},
      {"|-NaN|", __habs(hx(0xfe01)), 0x7e01},
      {"sat: 0.75 + 0.5 = 1", __hadd_sat(hx(0x3a00), hx(0x3800)), 0x3c00},
      {"sat: -1 + 0.5 = +0", __hadd_sat(hx(0xbc00), hx(0x3800)), 0x0000},
      {"sat: NaN = +0", __hmul_sat(hx(0x7e00), one), 0x0000},
      {"sat: 0.5 0.5 + 0.25 = 0.5", __hfma_sat(hx(0x3800), hx(0x3800), hx(0x3400)), 0x3800},
      {"sat: 0.25 - 0.5 = +0", __hsub_sat(hx(0x3400), hx(0x3800)), 0x0000},
      {"relu: -1 1 + 0.5 = +0", __hfma_relu(hx(0xbc00), one, hx(0x3800)), 0x0000},
      {"relu: NaN stays NaN", __hfma_relu(hx(0x7e00), one, one), 0x7fff},
      {"_rn forms are the same", __hmul_rn(q, p), 0x3c00},
  };
  for (const Row& r : rows) EXPECT_EQ(hex(hb(r.got)), hex(r.want)) << r.what;

  // bfloat16: 1 = 0x3f80, ulp 2^-7; 2^-8 = 0x3b80, 2^-100 = 0x0d80. 1.75 =
  // 0x3fe0 times 37/64 = 0x3f14 is 259/256, the tie between 0x3f81 and
  // 0x3f82; 2^-100 more or less decides it, which no double holds.
  const __nv_bfloat16 bone = bx(0x3f80);
  struct BRow {
    const char* what;
    __nv_bfloat16 got;
    uint16_t want;
  };
  // The largest value has an ulp of 2^120. 0x7b00 is 2^119, exactly half of it, so the sum is a
  // tie and goes to infinity; 0x7aff is the next value below and leaves the largest unchanged.
  const BRow brows[] = {
      {"1 + 2^-8: a tie, to even", __hadd(bone, bx(0x3b80)), 0x3f80},
      {"1 + 2^-100 vanishes", __hadd(bone, bx(0x0d80)), 0x3f80},
      {"1 - 2^-100 is just below 1", __hsub(bone, bx(0x0d80)), 0x3f80},
      {"fma: the tie alone, to even", __hfma(bx(0x3fe0), bx(0x3f14), bx(0x0000)), 0x3f82},
      {"fma: the tie and 2^-100 above", __hfma(bx(0x3fe0), bx(0x3f14), bx(0x0d80)), 0x3f82},
      {"fma: the tie and 2^-100 below", __hfma(bx(0x3fe0), bx(0x3f14), bx(0x8d80)), 0x3f81},
      {"fma: (1 + 2^-7)(1 + 2^-7) = 1 + 2^-6 + 2^-14", __hfma(bx(0x3f81), bx(0x3f81), bx(0x0000)), 0x3f82},
      {"the largest + half its ulp overflows", __hadd(bx(0x7f7f), bx(0x7b00)), 0x7f80},
      {"the largest + less than half its ulp", __hadd(bx(0x7f7f), bx(0x7aff)), 0x7f7f},
      {"the least subnormal halved: a tie to 0", __hmul(bx(0x0001), bx(0x3f00)), 0x0000},
      {"1 / 3", __hdiv(bone, bx(0x4040)), 0x3eab},
      {"sat: 2 1 + 0 = 1", __hfma_sat(bx(0x4000), bone, bx(0x0000)), 0x3f80},
  };
  for (const BRow& r : brows) EXPECT_EQ(hex(hb(r.got)), hex(r.want)) << r.what;
}

// Quotients, roots and reciprocals of every pattern (and many pairs):
// nearest by exact comparison with the midpoints around the result.
TEST_F(CpuRuntimeHalf, DivisionAndRootsAreNearest) {
  // Takes the NaN test and the constructor as parameters, since the format alone cannot produce a
  // value of the right C++ type. hb, hsqrt, hrcp and hrsqrt are then picked by overload.
  auto run = [](Format f, bool (*is_nan)(uint16_t), auto mk) {
    std::mt19937 g(7);
    const uint32_t inf = inf_bits(f);
    for (uint32_t i = 0; i < 0x10000u; ++i) {
      const uint16_t a = uint16_t(i);
      const auto x = mk(a);
      const float fx = float(x);
      const uint16_t s = hb(hsqrt(x)), r = hb(hrcp(x)), rs = hb(hrsqrt(x));
      if (is_nan(a) || fx < 0) {
        ASSERT_TRUE(is_nan(s) || (fx == 0 && s == a)) << hex(a);  // sqrt(-0) = -0
      } else if ((a & 0x7fffu) == inf || fx == 0) {
        // The square root of +infinity and of +0 or -0 is the argument itself, sign included.
        // -infinity has already gone to the branch above as a negative value.
        ASSERT_EQ(s, a) << hex(a);
      } else {
        const Exact v = value_of(f, a);
        // The root is above a midpoint m exactly when v is above m m, so squaring the midpoint
        // replaces taking a root. In the same way 1/sqrt(v) is above m when 1 is above m m v. All
        // of this is integer arithmetic without error.
        ASSERT_TRUE(is_nearest(f, s, [&](const Exact& m) { return compare(v, mul(m, m)); })) << "sqrt " << hex(a);
        ASSERT_TRUE(is_nearest(f, rs, [&](const Exact& m) { return compare(Exact{false, 1, 0}, mul(mul(m, m), v)); }))
            << "rsqrt " << hex(a);
      }
      if (!is_nan(a) && (a & 0x7fffu) != inf && fx != 0) {
        const Exact v = value_of(f, a);
        // is_nearest and compare ignore signs, so the sign is tested on its own; the same goes for
        // the quotient below.
        ASSERT_EQ(r & 0x8000u, a & 0x8000u);
        // 1/v is above m when 1 is above m |v|. The reciprocals of the smallest binary16
        // subnormals overflow: 1 / 2^-24 = 2^24, and is_nearest then accepts the infinity because
        // the value lies past the last midpoint.
        ASSERT_TRUE(is_nearest(f, r, [&](const Exact& m) { return compare(Exact{false, 1, 0}, mul(m, v)); }))
            << "rcp " << hex(a);
      }
      // A quotient with a random divisor.
      const uint16_t bb = uint16_t(g());
      // Zeros, infinities and NaNs have no finite quotient to compare midpoints with. Their
      // results for binary16, such as 1 / -0, are in the table of known answers.
      if (is_nan(a) || is_nan(bb) || (a & 0x7fffu) == inf || (bb & 0x7fffu) == inf || float(mk(bb)) == 0 || fx == 0)
        continue;
      const uint16_t qd = hb(__hdiv(x, mk(bb)));
      ASSERT_EQ(qd & 0x8000u, (a ^ bb) & 0x8000u);
      const Exact u = value_of(f, a), w = value_of(f, bb);
      // u / w is compared with m as u with m w, so the reference never divides.
      ASSERT_TRUE(is_nearest(f, qd, [&](const Exact& m) { return compare(u, mul(m, w)); }))
          << hex(a) << " / " << hex(bb);
    }
  };
  run(f16, is_nan16, [](uint16_t b) { return hx(b); });
  run(fb16, is_nanb16, [](uint16_t b) { return bx(b); });
  EXPECT_EQ(hb(hsqrt(hx(0x4000))), 0x3da8);  // sqrt 2 = 1.41421...: 1.4140625 lies nearer than 1.4150390625
  EXPECT_EQ(hb(hrsqrt(hx(0x4400))), 0x3800);  // 1/sqrt 4
}

#endif  // __SIZEOF_INT128__

// --- comparisons, min and max ---------------------------------------------------------------

TEST_F(CpuRuntimeHalf, ComparisonsAndExtremaFollowNaNRules) {
  const __half one = hx(0x3c00), two = hx(0x4000), nan = hx(0x7e00), pz = hx(0x0000), nz = hx(0x8000);
  struct Row {
    const char* what;
    bool got, want;
  };
  // Each comparison has an ordered form, false when an operand is NaN, and a form ending in u,
  // true in that case. The operator != follows the unordered one, so nan != nan holds although
  // __hne(nan, one) is false.
  const Row rows[] = {
      {"1 == 1", __heq(one, one), true},        {"+0 == -0", __heq(pz, nz), true},
      {"NaN == NaN", __heq(nan, nan), false},   {"NaN equ NaN", __hequ(nan, nan), true},
      {"1 != 2", __hne(one, two), true},        {"NaN ne 1", __hne(nan, one), false},
      {"NaN neu 1", __hneu(nan, one), true},    {"1 < 2", __hlt(one, two), true},
      {"NaN < 1", __hlt(nan, one), false},      {"NaN ltu 1", __hltu(nan, one), true},
      {"2 le 1", __hle(two, one), false},       {"NaN leu 1", __hleu(nan, one), true},
      {"2 gt 1", __hgt(two, one), true},        {"1 gtu 2", __hgtu(one, two), false},
      {"+0 ge -0", __hge(pz, nz), true},        {"NaN geu NaN", __hgeu(nan, nan), true},
      {"isnan", __hisnan(nan), true},           {"isnan inf", __hisnan(hx(0x7c00)), false},
      {"operator== NaN", nan == nan, false},    {"operator!= NaN", nan != nan, true},
      {"operator< ", one < two, true},          {"operator>=", one >= two, false},
      {"bf16 NaN ==", __heq(bx(0x7fc0), bx(0x7fc0)), false},
      {"bf16 neu", __hneu(bx(0x7fc0), bx(0x3f80)), true},
      {"bf16 <", bx(0x3f80) < bx(0x4000), true},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // The result carries the sign, 1 or -1, so callers may test it for nonzero but should not
  // compare it with true.
  EXPECT_EQ(__hisinf(hx(0x7c00)), 1);
  EXPECT_EQ(__hisinf(hx(0xfc00)), -1);
  EXPECT_EQ(__hisinf(hx(0x7bff)), 0);
  EXPECT_EQ(__hisinf(bx(0xff80)), -1);

  struct Ext {
    const char* what;
    __half got;
    uint16_t want;
  };
  // A NaN loses against a number in either position, while the _nan forms pass it on as 0x7fff.
  // Two NaNs give the canonical one. +0 counts as larger than -0 whichever comes first, which a
  // plain a < b ? b : a would not give, as the two compare equal.
  const Ext ext[] = {
      {"max(NaN, 1)", __hmax(nan, one), 0x3c00},         {"max(1, NaN)", __hmax(one, nan), 0x3c00},
      {"max(NaN, NaN)", __hmax(nan, hx(0xfe01)), 0x7fff}, {"max(-0, +0)", __hmax(nz, pz), 0x0000},
      {"max(+0, -0)", __hmax(pz, nz), 0x0000},          {"min(+0, -0)", __hmin(pz, nz), 0x8000},
      {"min(-0, +0)", __hmin(nz, pz), 0x8000},          {"min(NaN, 2)", __hmin(nan, two), 0x4000},
      {"max_nan(NaN, 1)", __hmax_nan(nan, one), 0x7fff}, {"min_nan(1, NaN)", __hmin_nan(one, nan), 0x7fff},
      {"max_nan(1, 2)", __hmax_nan(one, two), 0x4000},   {"min(1, 2)", __hmin(one, two), 0x3c00},
  };
  for (const Ext& e : ext) EXPECT_EQ(hex(hb(e.got)), hex(e.want)) << e.what;
  EXPECT_EQ(hb(__hmax(bx(0x7fc0), bx(0x3f80))), 0x3f80);
  EXPECT_EQ(hb(__hmin_nan(bx(0x7fc0), bx(0x3f80))), 0x7fff);

  // The pairs, lane by lane: 1.0 or 0.0, both lanes, or a mask.
  const __half2 a = __halves2half2(one, nan), b = __halves2half2(one, one);
  const __half2 eq = __heq2(a, b), equ = __hequ2(a, b);
  EXPECT_EQ(hb(eq.x), 0x3c00);
  EXPECT_EQ(hb(eq.y), 0x0000);
  EXPECT_EQ(hb(equ.y), 0x3c00);
  // The forms with a b reduce both lanes to one bool and need both to hold. Here the y lane is NaN
  // against 1, so the ordered form fails and the unordered one succeeds.
  EXPECT_FALSE(__hbeq2(a, b));
  EXPECT_TRUE(__hbequ2(a, b));
  EXPECT_TRUE(__hbeq2(b, b));
  // Each lane fills its own 16 bits of the mask, x the low half and y the high half. Below, 1 < 1
  // is false in x and the NaN makes y true, hence 0xffff0000.
  EXPECT_EQ(__heq2_mask(a, b), 0x0000ffffu);
  EXPECT_EQ(__hltu2_mask(a, b), 0xffff0000u);
  EXPECT_EQ(__hble2(b, __halves2half2(two, one)), true);
  EXPECT_EQ(__hblt2(b, __halves2half2(two, one)), false);
  const __half2 isn = __hisnan2(a);
  EXPECT_EQ(hb(isn.x), 0x0000);
  EXPECT_EQ(hb(isn.y), 0x3c00);
  const __half2 mx = __hmax2(a, __halves2half2(two, two));
  EXPECT_EQ(hb(mx.x), 0x4000);
  EXPECT_EQ(hb(mx.y), 0x4000);
  EXPECT_EQ(hb(__hmax2_nan(a, b).y), 0x7fff);
  // A pair's != holds when both lanes differ (or are unordered), as == when both are equal.
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(__halves2half2(two, nan) != b);
  // For this a and b both == and != are false, since one lane is equal and the other is not.
  // Neither operator on pairs may be replaced by the negation of the other.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(b == b);
}

// --- the pairs' arithmetic and the operators -------------------------------------------------

TEST_F(CpuRuntimeHalf, PairsComputeEachLaneAlone) {
  // All 16 bits of each lane are random, so NaNs, infinities and subnormals occur as well. A
  // special case in one lane must not disturb the other.
  std::mt19937 g(9);
  for (int i = 0; i < 20000; ++i) {
    const __half2 a = __half2_raw{uint16_t(g()), uint16_t(g())}, b = __half2_raw{uint16_t(g()), uint16_t(g())},
                  c = __half2_raw{uint16_t(g()), uint16_t(g())};
    struct Lane {
      __half2 pair;
      __half x, y;
    };
    // The scalar functions are the reference here, because other tests check many of them against
    // exact values. The pair form only has to give the same bits in each lane, canonical NaNs
    // included.
    const Lane lanes[] = {
        {__hadd2(a, b), __hadd(a.x, b.x), __hadd(a.y, b.y)},
        {__hsub2(a, b), __hsub(a.x, b.x), __hsub(a.y, b.y)},
        {__hmul2(a, b), __hmul(a.x, b.x), __hmul(a.y, b.y)},
        {__h2div(a, b), __hdiv(a.x, b.x), __hdiv(a.y, b.y)},
        {__hfma2(a, b, c), __hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)},
        {__hfma2_sat(a, b, c), __hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y)},
        {__hfma2_relu(a, b, c), __hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y)},
        {__hmin2(a, b), __hmin(a.x, b.x), __hmin(a.y, b.y)},
        {__hmin2_nan(a, b), __hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)},
        {__habs2(a), __habs(a.x), __habs(a.y)},
        {__hneg2(a), __hneg(a.x), __hneg(a.y)},
        {h2sqrt(a), hsqrt(a.x), hsqrt(a.y)},
        {h2exp(a), hexp(a.x), hexp(a.y)},
        {h2rint(a), hrint(a.x), hrint(a.y)},
        {a * b, __hmul(a.x, b.x), __hmul(a.y, b.y)},
        {a - b, __hsub(a.x, b.x), __hsub(a.y, b.y)},
        {-a, __hneg(a.x), __hneg(a.y)},
    };
    for (const Lane& l : lanes) {
      ASSERT_EQ(hb(l.pair.x), hb(l.x));
      ASSERT_EQ(hb(l.pair.y), hb(l.y));
    }
  }
  // The complex multiply-add: (1 + 2i)(3 + 4i) + (0.5 + 0.5i) = -4.5 + 10.5i.
  const __half2 z = __hcmadd(__floats2half2_rn(1, 2), __floats2half2_rn(3, 4), __floats2half2_rn(0.5f, 0.5f));
  EXPECT_EQ(__low2float(z), -4.5f);
  EXPECT_EQ(__high2float(z), 10.5f);
  const __nv_bfloat162 w = __hcmadd(__floats2bfloat162_rn(1, 2), __floats2bfloat162_rn(3, 4),
                                    __floats2bfloat162_rn(0.5f, 0.5f));
  EXPECT_EQ(__low2float(w), -4.5f);
  EXPECT_EQ(__high2float(w), 10.5f);
}

TEST_F(CpuRuntimeHalf, OperatorsAndImplicitConversionsAreCudas) {
  __half h = 2049;  // an integer rounds to nearest: a tie, to 2048
  EXPECT_EQ(hb(h), 0x6800);
  h = 2.5;
  // Converting to an integer truncates, while building a half from an integer rounds to nearest,
  // so a round trip need not be symmetric.
  EXPECT_EQ(int(h), 2);  // back toward zero
  h = -2.5f;
  EXPECT_EQ(static_cast<long long>(h), -2);
  EXPECT_EQ(static_cast<unsigned>(__half(-1.0f)), 0u);  // saturated
  EXPECT_EQ(float(__half(0.1f)), 0.0999755859375f);
  // The smallest negative subnormal is nonzero and therefore true. -0 has a bit set as well but is
  // false, so the conversion cannot simply test the pattern; a NaN counts as true.
  EXPECT_TRUE(bool(hx(0x8001)));
  EXPECT_FALSE(bool(hx(0x8000)));
  EXPECT_TRUE(bool(hx(0x7e00)));

  __half a = 1.0f;
  a += __half(2.0f);
  EXPECT_EQ(float(a), 3.0f);
  a *= __half(0.5f);
  EXPECT_EQ(float(a), 1.5f);
  a /= __half(3.0f);
  EXPECT_EQ(float(a), 0.5f);
  a -= __half(2.0f);
  EXPECT_EQ(float(a), -1.5f);
  // The postfix form returns the old -1.5 and leaves -0.5, which the next line checks; the prefix
  // decrement then returns the new value.
  EXPECT_EQ(float(a++), -1.5f);
  EXPECT_EQ(float(a), -0.5f);
  EXPECT_EQ(float(--a), -1.5f);
  EXPECT_EQ(float(-a), 1.5f);
  EXPECT_EQ(float(+a), -1.5f);
  __half big = 2048.0f;
  ++big;  // 2049 is a tie: to even, 2048 again
  EXPECT_EQ(float(big), 2048.0f);

  __half2 p(__half(1.0f), __half(2.0f));
  p += __half2(__half(0.5f), __half(0.25f));
  // Adds one to both lanes: (1.5, 2.25) becomes (2.5, 3.25). The division after it goes lane by
  // lane too, 2.5 / 2 and 3.25 / 0.25.
  ++p;
  EXPECT_EQ(__low2float(p), 2.5f);
  EXPECT_EQ(__high2float(p), 3.25f);
  p /= __half2(__half(2.0f), __half(0.25f));
  EXPECT_EQ(__low2float(p), 1.25f);
  EXPECT_EQ(__high2float(p), 13.0f);
  EXPECT_TRUE(p > __half2(__half(1.0f), __half(1.0f)));

  __nv_bfloat16 b = 257;  // a tie at 256
  EXPECT_EQ(hb(b), 0x4380);
  b = 1.0f;
  b = b / __nv_bfloat16(3.0f);
  EXPECT_EQ(hb(b), 0x3eab);
  EXPECT_EQ(int(__nv_bfloat16(-7.9f)), -7);
  __nv_bfloat162 q(__nv_bfloat16(1.0f), __nv_bfloat16(-1.0f));
  q = q * q - __nv_bfloat162(__nv_bfloat16(0.5f), __nv_bfloat16(0.5f));
  EXPECT_EQ(__low2float(q), 0.5f);
  EXPECT_EQ(__high2float(q), 0.5f);
}

// --- math ------------------------------------------------------------------------------------

TEST_F(CpuRuntimeHalf, RoundingFunctionsKnownAnswers) {
  struct Row {
    const char* what;
    __half got;
    uint16_t want;
  };
  const __half h25 = __float2half(2.5f), h35 = __float2half(3.5f), hm05 = __float2half(-0.5f),
               hm15 = __float2half(-1.5f);
  // Halfway cases of rint go to the even integer, 2.5 to 2 and 3.5 to 4. Results that round to
  // zero from below must be -0, as for rint and ceil of -0.5. The exp2 rows walk the ends of the
  // range: 2^-24 is the least subnormal, 2^-25 a tie that goes to 0, and 2^16 overflows.
  const Row rows[] = {
      {"rint 2.5", hrint(h25), 0x4000},     {"rint 3.5", hrint(h35), 0x4400},   {"rint -0.5", hrint(hm05), 0x8000},
      {"ceil -0.5", hceil(hm05), 0x8000},   {"ceil 2.5", hceil(h25), 0x4200},   {"floor -0.5", hfloor(hm05), 0xbc00},
      {"floor 2.5", hfloor(h25), 0x4000},   {"trunc -1.5", htrunc(hm15), 0xbc00}, {"trunc 3.5", htrunc(h35), 0x4200},
      {"ceil inf", hceil(hx(0x7c00)), 0x7c00}, {"floor 2^-24", hfloor(hx(0x0001)), 0x0000},
      {"ceil 2^-24", hceil(hx(0x0001)), 0x3c00}, {"exp2 -25: a tie to 0", hexp2(hx(0xce40)), 0x0000},
      {"exp2 -24", hexp2(hx(0xce00)), 0x0001}, {"exp2 15", hexp2(hx(0x4b80)), 0x7800},
      {"exp2 16", hexp2(hx(0x4c00)), 0x7c00},  {"log2 1024", hlog2(hx(0x6400)), 0x4900},
      {"exp10 4", hexp10(hx(0x4400)), 0x70e2}, {"log10 1000", hlog10(hx(0x63d0)), 0x4200},
      {"log 1", hlog(hx(0x3c00)), 0x0000},     {"log 0", hlog(hx(0x0000)), 0xfc00},
      {"log -1", hlog(hx(0xbc00)), 0x7fff},   {"sin -0", hsin(hx(0x8000)), 0x8000},
      {"cos 0", hcos(hx(0x0000)), 0x3c00},     {"exp 0", hexp(hx(0x8000)), 0x3c00},
  };
  for (const Row& r : rows) EXPECT_EQ(hex(hb(r.got)), hex(r.want)) << r.what;
  EXPECT_EQ(hb(hrint(bx(0x4020))), 0x4000);  // bfloat16 2.5 to even
  EXPECT_EQ(hb(hfloor(bx(0xbf00))), 0xbf80);
}

#if defined(__SIZEOF_INT128__)
// Every pattern of both formats: each math function's result is the
// nearest value to the long double result (of more precision than the
// double the implementation rounds from).
TEST_F(CpuRuntimeHalf, MathFunctionsAreNearestEverywhere) {
  using LF = long double (*)(long double);
  struct Fn {
    const char* name;
    __half (*h)(__half);
    __nv_bfloat16 (*b)(__nv_bfloat16);
    LF ref;
  };
  // Each name is given twice, and the pointer types in Fn select the overload for each format.
  // exp10 goes through pow because the standard library has no such function.
  const Fn fns[] = {
      {"exp", hexp, hexp, [](long double x) { return std::exp(x); }},
      {"exp2", hexp2, hexp2, [](long double x) { return std::exp2(x); }},
      {"exp10", hexp10, hexp10, [](long double x) { return std::pow(10.0L, x); }},
      {"log", hlog, hlog, [](long double x) { return std::log(x); }},
      {"log2", hlog2, hlog2, [](long double x) { return std::log2(x); }},
      {"log10", hlog10, hlog10, [](long double x) { return std::log10(x); }},
      {"sin", hsin, hsin, [](long double x) { return std::sin(x); }},
      {"cos", hcos, hcos, [](long double x) { return std::cos(x); }},
      {"tanh", htanh, htanh, [](long double x) { return std::tanh(x); }},
      {"ceil", hceil, hceil, [](long double x) { return std::ceil(x); }},
      {"floor", hfloor, hfloor, [](long double x) { return std::floor(x); }},
      {"trunc", htrunc, htrunc, [](long double x) { return std::trunc(x); }},
      {"rint", hrint, hrint, [](long double x) { return std::nearbyint(x); }},
  };
  auto check = [](const char* name, Format f, uint16_t a, uint16_t r, long double ref, bool (*is_nan)(uint16_t)) {
    auto wrong = [&] { return ::testing::AssertionFailure() << name << " " << hex(a) << " gave " << hex(r); };
    if (std::isnan(ref)) return is_nan(r) ? ::testing::AssertionSuccess() : wrong();
    // The sign is compared even for zeros, so a -0 where the reference has +0 fails. The rest of
    // the check works on magnitudes only.
    if (is_nan(r) || std::signbit(ref) != ((r & 0x8000u) != 0)) return wrong();
    const long double t = std::fabs(ref);
    const bool near = is_nearest(f, r, [&](const Exact& m) {
      // A midpoint has few significant bits, so the conversion to long double is exact. An
      // infinite reference is above every midpoint, which makes infinity the only result accepted.
      const long double mv = std::ldexp(static_cast<long double>(m.n), m.e);
      return t < mv ? -1 : t > mv ? 1 : 0;
    });
    return near ? ::testing::AssertionSuccess() : wrong();
  };
  for (const Fn& fn : fns) {
    for (uint32_t i = 0; i < 0x10000u; ++i) {
      const uint16_t a = uint16_t(i);
      // The widening to long double adds no error, so library and reference start from the same
      // argument.
      const long double xh = __half2float(hx(a)), xb = __bfloat162float(bx(a));
      ASSERT_TRUE(check(fn.name, f16, a, hb(fn.h(hx(a))), fn.ref(xh), is_nan16));
      ASSERT_TRUE(check(fn.name, fb16, a, hb(fn.b(bx(a))), fn.ref(xb), is_nanb16));
    }
  }
}
#endif

// --- kernels: shuffles and atomicAdd -----------------------------------------------------------

// Each lane reads another's value with every kind of shuffle; the value is
// a bit pattern (NaN payloads, -0) that must arrive unchanged.
template <class T>
__global__ void shuffles_kf(const T* in, T* out) {
  // The output has four sections of n values, one per kind of shuffle, and n counts the threads of
  // the whole grid. lane is the position in the warp of 32, which the test's blocks of 64 fill
  // completely, as the full mask requires.
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x, lane = threadIdx.x % 32, n = gridDim.x * blockDim.x;
  const T v = in[i];
  out[i] = __shfl_sync(0xffffffffu, v, int(31 - lane));
  out[n + i] = __shfl_up_sync(0xffffffffu, v, 3);
  // The width of 16 splits the warp into two halves that do not read across their border.
  out[2 * n + i] = __shfl_down_sync(0xffffffffu, v, 5, 16);
  out[3 * n + i] = __shfl_xor_sync(0xffffffffu, v, 6);
}

template <class T>
void check_shuffles(T (*make)(unsigned), const kylcu_test::Order& o) {
  constexpr unsigned n = 128;
  std::vector<T> in(n);
  // make should give every index a different pattern, because only then does a value from the
  // wrong lane show.
  for (unsigned i = 0; i < n; ++i) in[i] = make(i);
  device_vector<T> din(in), dout(4 * n, make(0));
  kylcu_test::set_order(o);
  // 2 blocks of 64 threads match n = 128; changing one without the other would read past the input
  // or leave outputs unwritten. The order is set before the launch, so that it governs this
  // kernel.
  KYLCU_LAUNCH(shuffles_kf<T>, 2, 64)(din.p, dout.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
  const std::vector<T> out = dout.pull();
  for (unsigned i = 0; i < n; ++i) {
    // w is the first index of this warp, and seg the first lane of its half for the shuffle of
    // width 16.
    const unsigned lane = i % 32, w = i - lane, seg = lane & ~15u;
    // A lane whose source falls outside the range keeps its own value: lane 2 has no lane three
    // below it, and lane 14 would need 19, past its half, while lane 10 reads 15.
    const unsigned from[4] = {w + 31 - lane, w + (lane >= 3 ? lane - 3 : lane),
                              w + (lane + 5 < seg + 16 ? lane + 5 : lane), w + (lane ^ 6)};
    for (int k = 0; k < 4; ++k)
      ASSERT_EQ(kylcu_test::bits(out[k * n + i]), kylcu_test::bits(in[from[k]])) << o.name << " kind " << k << " " << i;
  }
}

TEST_F(CpuRuntimeHalf, ShufflesMoveEveryTypesBits) {
  for (const kylcu_test::Order& o : kylcu_test::orders) {
    // Every third value is a signalling NaN with its own payload; the others are -0 or negative
    // subnormals. A shuffle that passed the value through float arithmetic could quiet,
    // canonicalise or flush these.
    check_shuffles<__half>([](unsigned i) { return hx(uint16_t(i % 3 == 0 ? 0x7c01 + i : 0x8000 | i)); }, o);
    check_shuffles<__nv_bfloat16>([](unsigned i) { return bx(uint16_t(0xff81 + i)); }, o);
    check_shuffles<__half2>([](unsigned i) { return __half2(__half2_raw{uint16_t(0x7e00 | i), uint16_t(0x8000 | i)}); },
                            o);
    check_shuffles<__nv_bfloat162>(
        [](unsigned i) { return __nv_bfloat162(__nv_bfloat162_raw{uint16_t(i), uint16_t(0xffff - i)}); }, o);
  }
}

// Threads of many blocks add into neighbouring halves of one 32-bit word
// (and pairs). No counter takes more adds than its format counts exactly
// (2048 for binary16, 256 for bfloat16), so a lost or torn update shows,
// and the values returned are each earlier total exactly once.
__global__ void atomic_add_kf(__half* h, __half* h_old, __half2* h2, __nv_bfloat16* b, __nv_bfloat16* b_old,
                              __nv_bfloat162* b2) {
  // i numbers the threads over the whole grid, so each has its own slot for the returned value,
  // and i % 2 sends neighbouring threads to the two halves of the same word.
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  h_old[i] = atomicAdd(&h[i % 2], __float2half(1.0f));
  if (i % 2 == 0) atomicAdd(h2, __floats2half2_rn(1.0f, 0.5f));
  // Only the first 512 threads add, which gives each bfloat16 counter 256 additions of 1. Past 256
  // the ulp is 2, and adding 1 would be a tie that leaves the total where it is.
  if (i < 512) b_old[i] = atomicAdd(&b[i % 2], __float2bfloat16(1.0f));
  // 256 additions give 64 and 128. Both lanes take 256 equal steps, so each intermediate total is
  // exact in eight significant bits.
  if (i < 256) atomicAdd(b2, __floats2bfloat162_rn(0.25f, 0.5f));
}

TEST_F(CpuRuntimeHalf, AtomicAddIsExactUnderParallelBlocks) {
  constexpr unsigned blocks = 16, threads = 256, n = blocks * threads;  // 2048 adds into each half
  for (const kylcu_test::Order& o : kylcu_test::orders) {
    // The buffers are made anew for each thread order, so the totals start from 0. The slots for
    // returned values start at -1, which no add can return, so a slot that was never written fails
    // the range test below.
    device_vector<__half> h(2, __float2half(0.0f)), h_old(n, __float2half(-1.0f));
    device_vector<__half2> h2(1, __floats2half2_rn(0.0f, 0.0f));
    device_vector<__nv_bfloat16> b(2, __float2bfloat16(0.0f)), b_old(512, __float2bfloat16(-1.0f));
    device_vector<__nv_bfloat162> b2(1, __floats2bfloat162_rn(0.0f, 0.0f));
    kylcu_test::set_order(o);
    KYLCU_LAUNCH(atomic_add_kf, blocks, threads)(h.p, h_old.p, h2.p, b.p, b_old.p, b2.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << o.name;
    const std::vector<__half> hs = h.pull(), olds = h_old.pull();
    EXPECT_EQ(__half2float(hs[0]), 2048.0f) << o.name;
    EXPECT_EQ(__half2float(hs[1]), 2048.0f) << o.name;
    const __half2 p = h2.pull()[0];
    // 2048 threads have an even index, so the lanes end at 2048 and 2048 / 2 = 1024.
    EXPECT_EQ(__low2float(p), 2048.0f) << o.name;
    EXPECT_EQ(__high2float(p), 1024.0f) << o.name;
    const std::vector<__nv_bfloat16> bs = b.pull(), bolds = b_old.pull();
    EXPECT_EQ(__bfloat162float(bs[0]), 256.0f) << o.name;
    EXPECT_EQ(__bfloat162float(bs[1]), 256.0f) << o.name;
    const __nv_bfloat162 q = b2.pull()[0];
    EXPECT_EQ(__low2float(q), 64.0f) << o.name;
    EXPECT_EQ(__high2float(q), 128.0f) << o.name;
    // Each counter's returned values are 0 ... total - 1, each once.
    std::vector<int> seen(2 * 2048, 0), bseen(2 * 256, 0);
    for (unsigned i = 0; i < n; ++i) {
      const float v = __half2float(olds[i]);
      // Tested before the value is used as an index, and with an assertion that leaves the test,
      // so a wrong or NaN result cannot write outside seen.
      ASSERT_TRUE(v >= 0 && v < 2048 && v == std::floor(v)) << v;
      // Each counter has its own block of 2048 entries, one for each total it can pass through
      // before an add.
      ++seen[(i % 2) * 2048 + unsigned(v)];
    }
    for (unsigned i = 0; i < 512; ++i) {
      const float v = __bfloat162float(bolds[i]);
      ASSERT_TRUE(v >= 0 && v < 256 && v == std::floor(v)) << v;
      ++bseen[(i % 2) * 256 + unsigned(v)];
    }
    // The final totals could be right even if two threads had been given the same old value.
    // Requiring each earlier total exactly once shows that every add returned the value it really
    // replaced.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; })) << o.name;
    EXPECT_TRUE(std::all_of(bseen.begin(), bseen.end(), [](int c) { return c == 1; })) << o.name;
  }
}

}  // namespace
