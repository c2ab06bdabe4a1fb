// Half precision (IEEE 754 binary16) and bfloat16 for kernels run on the CPU
// runtime: the types, conversions, arithmetic, math, shuffles and atomics of
// cuda_fp16.h and cuda_bf16.h, each result rounded once from the exact one.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cpurt/kylcu_cpurt.hpp"

// Implements two 16-bit floating-point types whose objects hold nothing but a bit pattern.
// Arithmetic widens the patterns to double through value, computes there, and hands the result
// together with the sign of its leftover error to from_double, which rounds once into the target
// format. The raw structs carry patterns in and out of the classes without numeric conversion,
// while negation, absolute value and the shuffles work on those bits directly. Templates in
// half_detail hold the logic, and macros expanded once per family turn it into the public
// functions and operators. Order matters: the classes come before traits, and the sign operations
// before the shared functions that call them.
struct __half_raw {
  unsigned short x;
};
// Two binary16 patterns side by side, x first. __half2 converts to and from this struct lane by
// lane, with no rounding.
struct __half2_raw {
  unsigned short x, y;
};
// A struct of its own rather than a reuse of __half_raw, so that the constructors can tell the
// formats apart: the pattern 0x3f80 is 1.0 as bfloat16 but 1.875 as binary16.
struct __nv_bfloat16_raw {
  unsigned short x;
};
// The pair counterpart for bfloat16, with the same lane order as __half2_raw but a distinct type,
// so a binary16 pair cannot be taken for it.
struct __nv_bfloat162_raw {
  unsigned short x, y;
};

namespace kylcu_cpurt::half_detail {

using intrinsics::rounding;
using intrinsics::rd;
using intrinsics::rn;
using intrinsics::ru;
using intrinsics::rz;

// The two formats: significand digits (with the hidden bit) and the normal
// exponents' range.
struct binary16 {
  // from_double reads these to find the result's last place. For a normal value with top exponent
  // t the last place is 2^(t-10), and below 2^-14 it stays at 2^-24.
  static constexpr int digits = 11, emin = -14, emax = 15;
  // Patterns without the sign bit. inf is largest + 1, so rounding up from the largest finite
  // value, 65504, carries exactly into inf, and from_double detects overflow by comparing with it.
  static constexpr uint32_t inf = 0x7c00u, largest = 0x7bffu;
};
// The exponent range is that of a float and only the precision is shorter, which is why widening
// needs just a shift of 16 bits.
struct bfloat16 {
  // The smallest subnormal is 2^(emin - digits + 1) = 2^-133, still far inside the normal range of
  // a double, so widening loses nothing.
  static constexpr int digits = 8, emin = -126, emax = 127;
  // As in binary16, inf follows largest directly. Code that rounds by adding to the pattern relies
  // on this.
  static constexpr uint32_t inf = 0x7f80u, largest = 0x7f7fu;
};
// What the device's conversions and arithmetic give for every NaN.
constexpr unsigned short canonical_nan = 0x7fff;

// Exact: every binary16 value is a float. NaNs keep their sign and payload
// and come back quiet.
inline float to_float(binary16, unsigned short h) {
  // The sign moves from bit 15 to bit 31, where both branches can combine it with a float's bits.
  // field is the 5-bit biased exponent and mant the 10 stored significand bits.
  const uint32_t sign = uint32_t(h & 0x8000u) << 16, field = uint32_t(h >> 10) & 0x1fu, mant = h & 0x3ffu;
  // Zeros and subnormals have no hidden bit, so their value is mant times 2^-24. mant is at most
  // 1023 and a float's normal range goes far below 2^-24, so the product is exact. Negating v
  // afterwards also gives 0x8000 its proper -0.
  if (field == 0) {
    const float v = static_cast<float>(mant) * 0x1p-24f;
    return sign != 0 ? -v : v;
  }
  // The bias changes from 15 to 127, hence + 112, and the significand widens from 10 to 23 bits,
  // hence << 13. For 0x3c00 the field is 15, 15 + 112 = 127, and the float is 1.0. Infinity and
  // NaN cannot use the rebias, since 31 + 112 = 143 would be an ordinary exponent; they take the
  // full exponent field, and a NaN also gets the quiet bit.
  const uint32_t b = field == 0x1f ? sign | 0x7f800000u | mant << 13 | (mant != 0 ? 0x400000u : 0u)
                                   : sign | (field + 112u) << 23 | mant << 13;
  return intrinsics::bits_as<float>(b);
}
// bfloat16 is the top half of a float.
inline float to_float(bfloat16, unsigned short h) { return intrinsics::bits_as<float>(uint32_t(h) << 16); }

// Widening a float to double is exact, so computations in double start from the true value of the
// pattern. F only selects the to_float overload.
template <class F>
inline double to_double(unsigned short h) {
  return static_cast<double>(to_float(F{}, h));
}

// Result for a magnitude beyond the format. Nearest goes to infinity; a directed mode does so only
// when it points away from zero for this sign, and otherwise stops at the largest finite value.
// For 70000 in binary16, rn and ru give infinity while rz and rd give 65504; for -70000 it is rn
// and rd that give -infinity.
template <class F>
inline unsigned short overflow(bool neg, rounding m) {
  const bool to_inf = m == rn || (m == ru && !neg) || (m == rd && neg);
  return static_cast<unsigned short>((neg ? 0x8000u : 0u) | (to_inf ? F::inf : F::largest));
}

// The exact value x + d rounded to F in mode m, where sticky is the sign of
// d and |d| lies below half an ulp of the double x. Two more bits below x's
// last one hold d's sign: no value or midpoint of F, whose grid is far
// coarser than the double's, falls between x and x + d, so rounding
// 4x + sign(d) is rounding x + d.
template <class F>
inline unsigned short from_double(double x, int sticky = 0, rounding m = rn) {
  // Working on the bits keeps the rounding in integer arithmetic, so mode m alone decides it and
  // the processor's current rounding mode plays no part.
  const uint64_t b = intrinsics::bits_as<uint64_t>(x);
  const bool neg = (b >> 63) != 0;
  const uint32_t sign = neg ? 0x8000u : 0u;
  const int field = static_cast<int>(b >> 52 & 0x7ff);
  uint64_t mag = b & ((1ull << 52) - 1);
  // Infinities keep their sign and are not treated as overflow, so no mode turns them into the
  // largest finite value. Every NaN collapses to the one canonical pattern, without its sign or
  // payload. sticky is ignored in both cases.
  if (field == 0x7ff) return mag != 0 ? canonical_nan : static_cast<unsigned short>(sign | F::inf);
  // Returning here keeps -0 as -0. It also protects the length search further down, which would
  // not end on a magnitude of zero.
  if (field == 0 && mag == 0) return static_cast<unsigned short>(sign);  // an exact zero has no d
  // Makes |x| = mag * 2^e with mag an integer: 1075 is the bias 1023 plus the 52 fraction bits.
  // Subnormal doubles share the fixed exponent -1074 and get no hidden bit.
  int e = field != 0 ? field - 1075 : -1074;
  if (field != 0) mag |= 1ull << 52;
  // Makes room for the two extra low bits. Lowering e by 2 at the same time leaves mag * 2^e
  // unchanged.
  mag <<= 2;
  e -= 2;
  // sticky describes the signed value, but mag is a magnitude. For x = -1 with a positive d the
  // exact value is closer to zero, so the magnitude has to shrink.
  const int toward = neg ? -sticky : sticky;  // d's sign on the magnitude
  if (toward > 0) ++mag;
  // mag is a nonzero multiple of 4 here, so the decrement leaves at least 3 and cannot reach zero
  // or wrap.
  if (toward < 0) --mag;
  // Measured after the adjustment on purpose: for x = 1 with sticky -1, mag drops from 2^54 to
  // 2^54 - 1, which is one digit shorter, and the value then belongs to the binade below 1.
  int len = 55;  // a normal double's 53 digits and the two below
  while ((mag >> (len - 1)) == 0) --len;
  const int top = e + len - 1;  // floor(log2 |x + d|)
  // From 2^(emax+1) on, no mode can give a finite neighbour other than the largest value, so
  // overflow decides. Magnitudes between the largest value and that power, such as 65520 in
  // binary16, go on and are caught after rounding.
  if (top > F::emax) return overflow<F>(neg, m);
  // Clamping at emin produces gradual underflow: below the normal range the spacing stops
  // shrinking and stays at 2^-24 for binary16 or 2^-133 for bfloat16, so results lose digits
  // instead of dropping straight to zero.
  const int q = (top > F::emin ? top : F::emin) - (F::digits - 1);  // the result's ulp is 2^q
  // The number of low bits of mag to drop. It is positive for both formats, because mag has at
  // least 54 digits for a normal double and the result keeps at most 11; a subnormal double lies
  // far below either grid. The halfway computation can therefore subtract 1 from it.
  const int shift = q - e;
  // These initial values serve tiny inputs, where a shift by 64 or more would be undefined. mag is
  // below 2^55 and so below halfway: nearest gives zero, while ru still moves a positive input up
  // to the smallest subnormal because rest is not zero.
  uint64_t n = 0, rest = mag, halfway = 1ull << 63;  // past 63 bits every bit drops, below half
  // Splits mag into the kept digits n and the dropped part rest; halfway is the value of rest that
  // marks a midpoint.
  if (shift < 64) {
    n = mag >> shift;
    rest = mag & ((1ull << shift) - 1);
    halfway = 1ull << (shift - 1);
  }
  bool up = false;
  // Ties go to the even n. In binary16, 1 + 2^-11 has n = 1024 with rest on halfway and stays 1,
  // while 1 + 3 * 2^-11 has n = 1025 and goes up to 1026. The adjusted low bits matter here, since
  // a nonzero sticky keeps rest off halfway. Mode rz matches none of the three tests and
  // truncates.
  if (m == rn) up = rest > halfway || (rest == halfway && (n & 1u) != 0);
  // The two directed modes need only know that something was dropped, however little, so a nonzero
  // sticky alone is enough to move the result to the next value.
  if (m == ru) up = rest != 0 && !neg;
  if (m == rd) up = rest != 0 && neg;
  n += up ? 1u : 0u;
  // n below 2^(digits-1) is a subnormal (q at its least); a carry to
  // 2^digits moves into the exponent field by itself.
  const uint64_t bits = (static_cast<uint64_t>(q + F::digits - 1 - F::emin) << (F::digits - 1)) + n;
  // Catches values that reached infinity only by rounding. For 65520 in binary16, n = 2047 with
  // rest exactly halfway, so it becomes 2048 and bits becomes 0x7c00. The mode is consulted again
  // through overflow, which returns infinity for nearest.
  if (bits >= F::inf) return overflow<F>(neg, m);
  return static_cast<unsigned short>(sign | static_cast<uint32_t>(bits));
}

// An integer's value in mode m. Above 2^53 the low 11 bits become d: F's
// grid there is coarser than 2^11, so none of its values or midpoints lies
// between the kept multiple of 2^11 and the integer.
template <class F, class I>
inline unsigned short from_integer(I v, rounding m = rn) {
  // For a signed type the conversion to unsigned long long wraps a negative v modulo 2^64, and
  // subtracting from zero undoes the wrap. This also works for the most negative 64-bit value,
  // whose magnitude 2^63 has no signed representation.
  bool neg = false;
  unsigned long long mag = static_cast<unsigned long long>(v);
  if constexpr (std::is_signed<I>::value) {
    neg = v < 0;
    if (neg) mag = 0ull - mag;
  }
  // Exact for magnitudes below 2^53. Larger ones may be rounded here, which would make a second
  // rounding, so the branch below replaces d.
  double d = static_cast<double>(mag);
  int sticky = 0;
  // mag >> 11 has at most 53 digits, so it and its product with 2048 are exact. For 2^53 + 2^45 +
  // 1 in bfloat16, d is the midpoint 2^53 + 2^45 and sticky is 1, so the result goes up to 2^53 +
  // 2^46. A plain conversion to double would lose the final 1, and the tie would fall back to
  // 2^53.
  if (mag >= 1ull << 53) {
    d = static_cast<double>(mag >> 11) * 2048.0;
    sticky = (mag & 0x7ffu) != 0 ? 1 : 0;
  }
  // The remainder belongs to the magnitude, so it changes sign together with d; from_double
  // expects the sign of the error on the signed value.
  return from_double<F>(neg ? -d : d, neg ? -sticky : sticky, m);
}

// x rounded to an integer in mode m, saturated to I's range; a NaN gives 0,
// or 2^63 for the 64-bit types, as CUDA documents.
template <class I>
inline I integer_of(double x, rounding m) {
  // Must come first: a NaN fails both range comparisons below and would reach the final cast,
  // which is undefined for it.
  if (x != x) return sizeof(I) == 8 ? static_cast<I>(1ull << 63) : I(0);
  // std::nearbyint follows the current floating-point rounding mode, so rn means nearest with ties
  // to even (2.5 gives 2) as long as that mode is the default. The other three functions do not
  // depend on it.
  const double v = m == rn ? std::nearbyint(x) : m == rz ? std::trunc(x) : m == ru ? std::ceil(x) : std::floor(x);
  constexpr I lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
  // Comparing with hi itself would be wrong for 64-bit types, where hi is not representable in
  // double and converts to 2^digits. For int the bound is 2^31, so anything from there up,
  // infinity included, gives 2147483647.
  if (v >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return hi;  // 2^digits is hi + 1, exactly
  // lo is zero or a negative power of two, so its conversion to double is exact. With an unsigned
  // I, -3 becomes 0 here, whereas -0.5 truncated to -0 is not below 0 and reaches the cast, which
  // gives 0 as well.
  if (v < static_cast<double>(lo)) return lo;
  return static_cast<I>(v);
}
// Backs the classes' integer conversion operators. Out-of-range values saturate instead of
// wrapping: 300 to unsigned char gives 255.
template <class I, class F>
inline I truncated(unsigned short h) {
  return integer_of<I>(to_double<F>(h), rz);
}

}  // namespace kylcu_cpurt::half_detail

// The implicit conversions to and from float, double and the integers, as
// CUDA C++ has them (__CUDA_NO_HALF_CONVERSIONS__ and
// __CUDA_NO_BFLOAT16_CONVERSIONS__ take them away, as in CUDA); integers
// convert to nearest, back toward zero.
#define KYLCU_CPURT_HALF_CONVERSIONS(H, F)                                                                         \
  H(float v) : __x(kylcu_cpurt::half_detail::from_double<F>(v)) {}                                                 \
  H(double v) : __x(kylcu_cpurt::half_detail::from_double<F>(v)) {}                                                \
  H(short v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                                \
  H(unsigned short v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                       \
  H(int v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                                  \
  H(unsigned int v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                         \
  H(long v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                                 \
  H(unsigned long v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                        \
  H(long long v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                            \
  H(unsigned long long v) : __x(kylcu_cpurt::half_detail::from_integer<F>(v)) {}                                   \
  operator float() const { return kylcu_cpurt::half_detail::to_float(F{}, __x); }                                  \
  operator signed char() const { return kylcu_cpurt::half_detail::truncated<signed char, F>(__x); }               \
  operator unsigned char() const { return kylcu_cpurt::half_detail::truncated<unsigned char, F>(__x); }           \
  operator char() const { return kylcu_cpurt::half_detail::truncated<char, F>(__x); }                             \
  operator short() const { return kylcu_cpurt::half_detail::truncated<short, F>(__x); }                           \
  operator unsigned short() const { return kylcu_cpurt::half_detail::truncated<unsigned short, F>(__x); }         \
  operator int() const { return kylcu_cpurt::half_detail::truncated<int, F>(__x); }                               \
  operator unsigned int() const { return kylcu_cpurt::half_detail::truncated<unsigned int, F>(__x); }             \
  operator long() const { return kylcu_cpurt::half_detail::truncated<long, F>(__x); }                             \
  operator unsigned long() const { return kylcu_cpurt::half_detail::truncated<unsigned long, F>(__x); }           \
  operator long long() const { return kylcu_cpurt::half_detail::truncated<long long, F>(__x); }                   \
  operator unsigned long long() const { return kylcu_cpurt::half_detail::truncated<unsigned long long, F>(__x); } \
  /* Any nonzero pattern, NaN too, is true. */                                                                     \
  operator bool() const { return (__x & 0x7fffu) != 0; }

struct alignas(2) __half {
 protected:
  // The pattern is the whole state of the object. It is protected, so code outside the class
  // reaches it through __half_raw instead.
  unsigned short __x;

 public:
  // Defaulted, which keeps default construction trivial and leaves the value indeterminate. A
  // local __half must be assigned before it is read.
  __half() = default;
  // Copies the pattern without rounding. The separate argument type is essential: the constructor
  // from unsigned short converts numerically, so passing it 0x3c00 gives 15360.0, while
  // __half_raw{0x3c00} gives 1.0.
  __half(const __half_raw& r) : __x(r.x) {}
  // The inverse of the constructor above and likewise exact, NaN payloads included. It stays
  // available when the numeric conversions are switched off, and the helper functions rely on
  // that.
  operator __half_raw() const { return __half_raw{__x}; }
#if !defined(__CUDA_NO_HALF_CONVERSIONS__)
  // Floating and wide integer inputs go through from_double or from_integer and are rounded once
  // to nearest. The double constructor matters for this, since narrowing to float first could
  // round twice. The arithmetic in half_detail uses only the raw conversions, so it works with or
  // without this line.
  KYLCU_CPURT_HALF_CONVERSIONS(__half, kylcu_cpurt::half_detail::binary16)
#endif
};

// The 4-byte alignment lets both lanes be handled as a single aligned 32-bit word, which the pair
// form of atomicAdd depends on.
struct alignas(4) __half2 {
  __half x, y;
  // Leaves both lanes indeterminate, as the scalar's default constructor does.
  __half2() = default;
  __half2(const __half& a, const __half& b) : x(a), y(b) {}
  // Each lane is wrapped in __half_raw again so that its pattern is copied. Passing r.x directly
  // would select the numeric constructor from unsigned short.
  __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
  // Goes through each lane's raw conversion, because converting a lane to unsigned short would
  // give its truncated value and not its bits.
  operator __half2_raw() const { return __half2_raw{__half_raw(x).x, __half_raw(y).x}; }
};

// Same structure as __half with the other format. The two classes are unrelated, which lets
// functions such as __hadd be overloaded on them.
struct alignas(2) __nv_bfloat16 {
 protected:
  // Holds the upper 16 bits of the equivalent float: 1.0f is 0x3f800000 and is stored here as
  // 0x3f80.
  unsigned short __x;

 public:
  __nv_bfloat16() = default;
  // Takes the pattern as it is. A plain unsigned short would be read as an integer value instead,
  // so patterns have to arrive in the raw struct.
  __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
  operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
#if !defined(__CUDA_NO_BFLOAT16_CONVERSIONS__)
  // Controlled by its own macro, so the implicit conversions of one format can be disabled while
  // the other keeps them.
  KYLCU_CPURT_HALF_CONVERSIONS(__nv_bfloat16, kylcu_cpurt::half_detail::bfloat16)
#endif
};

// Aligned to 4 bytes for the same reason as __half2: both lanes have to fit one 32-bit exchange.
struct alignas(4) __nv_bfloat162 {
  __nv_bfloat16 x, y;
  __nv_bfloat162() = default;
  __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
  // The raw wrapper on each lane selects the pattern constructor and avoids a numeric conversion.
  __nv_bfloat162(const __nv_bfloat162_raw& r) : x(__nv_bfloat16_raw{r.x}), y(__nv_bfloat16_raw{r.y}) {}
  operator __nv_bfloat162_raw() const {
    // Reads each lane's bits through the raw struct, so the round trip through __nv_bfloat162_raw
    // preserves every pattern.
    return __nv_bfloat162_raw{__nv_bfloat16_raw(x).x, __nv_bfloat16_raw(y).x};
  }
};

#undef KYLCU_CPURT_HALF_CONVERSIONS

// These names are aliases, not new types, so an overload written for __half serves half, __nv_half
// and nv_half too, and a second overload for one of those would be a redefinition.
typedef __half half;
typedef __half2 half2;
typedef __half __nv_half;
typedef __half2 __nv_half2;
typedef __half_raw __nv_half_raw;
typedef __half2_raw __nv_half2_raw;
typedef __half nv_half;
typedef __half2 nv_half2;
typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

namespace kylcu_cpurt::half_detail {

// Connects a public class to its format and raw struct, so that the templates below need only the
// class as a parameter. The primary template has no definition, so using the helpers with another
// type fails to compile.
template <class H>
struct traits;
template <>
struct traits<__half> {
  using format = binary16;
  using raw = __half_raw;
};
template <>
struct traits<__nv_bfloat16> {
  using format = bfloat16;
  using raw = __nv_bfloat16_raw;
};

// Reads the pattern through the raw struct. A direct cast to unsigned short would call the numeric
// conversion: for 1.0 in binary16 this function gives 0x3c00, and the cast would give 1.
template <class H>
inline unsigned short bits(H h) {
  return static_cast<typename traits<H>::raw>(h).x;
}
// The inverse of bits. Filling a raw struct makes H's pattern constructor the one chosen, so any
// 16-bit value passes through unchanged.
template <class H>
inline H of_bits(unsigned short b) {
  typename traits<H>::raw r;
  r.x = b;
  return H(r);
}
// The entry to double arithmetic. It is exact, so operations built on it have only one rounding to
// account for, the one in rounded.
template <class H>
inline double value(H h) {
  return to_double<typename traits<H>::format>(bits(h));
}
// Exact as well, since a float can hold every value of both formats. It serves the conversions to
// float and skips the step through double.
template <class H>
inline float value_f(H h) {
  return to_float(typename traits<H>::format{}, bits(h));
}
// The way back from double to the format. Callers whose x is itself rounded pass the sign of exact
// minus x as sticky; leaving it at 0 states that x can be rounded as it stands.
template <class H>
inline H rounded(double x, int sticky = 0, rounding m = rn) {
  return of_bits<H>(from_double<typename traits<H>::format>(x, sticky, m));
}
// A NaN is the only value that differs from itself, so no format-specific mask is needed.
template <class H>
inline bool is_nan(H h) {
  return value(h) != value(h);
}

// Reduces an error term to the -1, 0 or 1 that from_double takes. A NaN fails both comparisons and
// gives 0, so an error term spoiled by an infinite operand adds no adjustment.
template <class T>
inline int sign(T v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// Sums and products of two values of either format are exact in double
// (products have at most 16 or 22 digits); a sum of a product and a third
// value need not be, and two_sum then gives its exact error for the one
// rounding.
template <class H>
inline H add(H a, H b) {
  // s is the sum as a double and e what that sum lost. In bfloat16 the operands can be far apart:
  // 1 + 2^-100 gives s = 1 and e = 2^-100, so only the sign of e goes on to the rounding.
  double s, e;
  intrinsics::two_sum(value(a), value(b), s, e);
  return rounded<H>(s, sign(e));
}
// No error term is needed. Two 11-digit significands multiply to at most 22 digits, and the
// smallest nonzero product, 2^-266 from two bfloat16 subnormals, is well inside the range of a
// double.
template <class H>
inline H mul(H a, H b) {
  return rounded<H>(value(a) * value(b));
}
// The product is exact in double, so the only loss before the final rounding is in adding c, and
// two_sum captures that. Rounding the product to the format first would turn this into a separate
// multiply and add.
template <class H>
inline H fma(H a, H b, H c) {
  double s, e;
  // In bfloat16, take a = 7, b = 37/256 and c = -2^-100. The product 259/256 is the midpoint of
  // 258/256 and 260/256, and adding c leaves s there with e negative. The sticky of -1 gives the
  // correct 258/256; without it the tie would go to the even neighbour, 260/256.
  intrinsics::two_sum(value(a) * value(b), value(c), s, e);
  return rounded<H>(s, sign(e));
}
// x / y = q + d, d with the sign of (x - q y) y; q y = h + l exactly, and
// x - h is exact, h lying within an ulp of x.
inline double quotient(double x, double y, int& sticky) {
  const double q = x / y;
  // Set before the test, so the caller receives a defined value for the special cases too.
  sticky = 0;
  // Zero, infinite and NaN quotients, and an infinite divisor, are already final. Computing a
  // residual for them would bring in infinity times zero or infinity minus infinity.
  if (q != 0 && std::isfinite(q) && std::isfinite(y)) {
    double h, l;
    intrinsics::two_product(q, y, h, l);
    // The subtraction order is essential: h + l would round back to h and hide the error. For 1 /
    // 3 the double q lies just below the true quotient, so the residual is positive and sticky is
    // 1. For 1 / -3 the residual is still positive, but the true quotient lies below q, and the
    // factor sign(y) turns sticky into -1.
    sticky = sign((x - h) - l) * sign(y);
  }
  return q;
}
// A nonzero value divided by zero gives a signed infinity and 0 / 0 the canonical NaN, both by way
// of the double quotient. hrcp is this function with 1 as the dividend.
template <class H>
inline H div(H a, H b) {
  int sticky;
  const double q = quotient(value(a), value(b), sticky);
  return rounded<H>(q, sticky);
}
// sqrt(x) = r + d, d with the sign of x - r^2.
template <class H>
inline H sqrt(H a) {
  // std::sqrt gives the correctly rounded double, so a second rounding to the format needs to know
  // on which side of r the true root lies. A negative input makes r a NaN, which becomes the
  // canonical one.
  const double x = value(a), r = std::sqrt(x);
  int sticky = 0;
  // Zeros, infinity and NaN skip the residual: their r is final, and infinity minus infinity would
  // be a NaN. sqrt(-0) stays -0.
  if (x > 0 && std::isfinite(x)) {
    double h, l;
    intrinsics::two_product(r, r, h, l);
    // For x = 2 the double r lies slightly above the true root, so r * r exceeds 2, the residual
    // is negative and sticky becomes -1.
    sticky = sign((x - h) - l);
  }
  return rounded<H>(r, sticky);
}
// 1 / sqrt(x), twice rounded in double (a relative error below 2^-51):
// for x = n 2^k with n of at most 11 digits and a midpoint M of at most 12,
// M^2 x is 1 or differs from 1 by at least 2^-36, so the exact value is
// never within that error of a midpoint.
template <class H>
inline H rsqrt(H a) {
  // The special cases follow from the double operations: +0 gives +infinity, -0 gives -infinity,
  // +infinity gives +0, and a negative input gives the canonical NaN.
  return rounded<H>(1.0 / std::sqrt(value(a)));
}

// Clamped to [+0, 1]; NaN gives +0 (as __saturatef).
template <class H>
inline H saturated(H r) {
  const double v = value(r);
  // The comparison order does the work: a NaN fails both tests and falls through to +0, together
  // with -0 and the negative values. The clamp acts on a value already rounded to the format.
  return v >= 1.0 ? rounded<H>(1.0) : v > 0 ? r : of_bits<H>(0);
}
// Negative results and -0 become +0, NaN the canonical NaN.
template <class H>
inline H relu(H r) {
  // The NaN test has to precede the sign test, or a NaN with its sign bit set would come out as
  // +0.
  if (is_nan(r)) return of_bits<H>(canonical_nan);
  // Testing the sign bit instead of comparing with zero also catches -0, which is not less than
  // zero.
  return (bits(r) & 0x8000u) != 0 ? of_bits<H>(0) : r;
}

// A NaN loses to a number; two NaNs give the canonical NaN; +0 is above -0.
template <class H>
inline H max(H a, H b, bool nan_wins) {
  const bool na = is_nan(a), nb = is_nan(b);
  // With a single NaN and nan_wins false, the operand that is a number is returned unchanged. When
  // a NaN is the result it is the canonical one, not the operand's own pattern.
  if (na || nb) return (na && nb) || nan_wins ? of_bits<H>(canonical_nan) : na ? b : a;
  const double x = value(a), y = value(b);
  if (x != y) return x > y ? a : b;
  // Equal values can differ in pattern only as +0 and -0. If a has the sign bit set, b is +0 or
  // the same value as a, so returning b is right in either argument order.
  return (bits(a) & 0x8000u) != 0 ? b : a;
}
// The mirror of max with the same treatment of NaN. The two must change together if that rule
// changes.
template <class H>
inline H min(H a, H b, bool nan_wins) {
  const bool na = is_nan(a), nb = is_nan(b);
  if (na || nb) return (na && nb) || nan_wins ? of_bits<H>(canonical_nan) : na ? b : a;
  const double x = value(a), y = value(b);
  if (x != y) return x < y ? a : b;
  // The opposite choice to max: with equal values the operand carrying the sign bit is returned,
  // so min(+0, -0) is -0 whichever comes first.
  return (bits(a) & 0x8000u) != 0 ? a : b;
}

// The warp shuffles of the runtime, on the value's bits (a pair's lanes
// travel together, x in the low half).
template <class H>
inline H shfl(int kind, unsigned mask, H var, int param, int width) {
  // Passing the bits avoids a numeric conversion of var, which would truncate 1.5 to 1. The low 16
  // bits of the result are the shuffled pattern.
  return of_bits<H>(static_cast<unsigned short>(warp_op(kind, mask, bits(var), param, width)));
}
// Works for both pair types: H is taken from the type of the x lane, and from it of_bits picks the
// raw struct.
template <class H2>
inline H2 shfl_pair(int kind, unsigned mask, H2 var, int param, int width) {
  using H = decltype(var.x);
  // Both lanes go into one word, so a single warp_op call moves them together. The pair (1.0, 2.0)
  // in binary16 becomes 0x40003c00. Widening before the shift matters: an unsigned short promotes
  // to int, and shifting a set top bit by 16 would run into the int's sign.
  const uint64_t b = warp_op(kind, mask, uint64_t(bits(var.x)) | uint64_t(bits(var.y)) << 16, param, width);
  // Unpacks in the same order as the packing, low half to x. Swapping only one of the two would
  // exchange the lanes.
  return H2(of_bits<H>(static_cast<unsigned short>(b & 0xffffu)), of_bits<H>(static_cast<unsigned short>(b >> 16)));
}

}  // namespace kylcu_cpurt::half_detail

// --- functions both families share by name -------------------------------------------
// H is the scalar type, H2 the pair. The lanes of a pair are independent:
// each is the scalar function of its own lanes.

#define KYLCU_CPURT_HALF_SHARED(H, H2)                                                                              \
  inline H __hadd(const H a, const H b) { return kylcu_cpurt::half_detail::add(a, b); }                             \
  inline H __hsub(const H a, const H b) { return kylcu_cpurt::half_detail::add(a, __hneg(b)); }                     \
  inline H __hmul(const H a, const H b) { return kylcu_cpurt::half_detail::mul(a, b); }                             \
  inline H __hdiv(const H a, const H b) { return kylcu_cpurt::half_detail::div(a, b); }                             \
  inline H __hfma(const H a, const H b, const H c) { return kylcu_cpurt::half_detail::fma(a, b, c); }               \
  /* The _rn forms are never contracted into a fused operation: here none is. */                                  \
  inline H __hadd_rn(const H a, const H b) { return __hadd(a, b); }                                                 \
  inline H __hsub_rn(const H a, const H b) { return __hsub(a, b); }                                                 \
  inline H __hmul_rn(const H a, const H b) { return __hmul(a, b); }                                                 \
  inline H __hadd_sat(const H a, const H b) { return kylcu_cpurt::half_detail::saturated(__hadd(a, b)); }           \
  inline H __hsub_sat(const H a, const H b) { return kylcu_cpurt::half_detail::saturated(__hsub(a, b)); }           \
  inline H __hmul_sat(const H a, const H b) { return kylcu_cpurt::half_detail::saturated(__hmul(a, b)); }           \
  inline H __hfma_sat(const H a, const H b, const H c) {                                                            \
    return kylcu_cpurt::half_detail::saturated(__hfma(a, b, c));                                                    \
  }                                                                                                                 \
  inline H __hfma_relu(const H a, const H b, const H c) { return kylcu_cpurt::half_detail::relu(__hfma(a, b, c)); } \
  inline H __hmax(const H a, const H b) { return kylcu_cpurt::half_detail::max(a, b, false); }                      \
  inline H __hmin(const H a, const H b) { return kylcu_cpurt::half_detail::min(a, b, false); }                      \
  inline H __hmax_nan(const H a, const H b) { return kylcu_cpurt::half_detail::max(a, b, true); }                   \
  inline H __hmin_nan(const H a, const H b) { return kylcu_cpurt::half_detail::min(a, b, true); }                   \
  inline bool __hisnan(const H a) { return kylcu_cpurt::half_detail::is_nan(a); }                                   \
  inline int __hisinf(const H a) {                                                                                  \
    const double v = kylcu_cpurt::half_detail::value(a);                                                            \
    return std::isinf(v) ? (v > 0 ? 1 : -1) : 0;                                                                    \
  }                                                                                                                 \
  inline bool __heq(const H a, const H b) {                                                                         \
    return kylcu_cpurt::half_detail::value(a) == kylcu_cpurt::half_detail::value(b);                                \
  }                                                                                                                 \
  inline bool __hne(const H a, const H b) {                                                                         \
    const double x = kylcu_cpurt::half_detail::value(a), y = kylcu_cpurt::half_detail::value(b);                    \
    return x < y || x > y;                                                                                          \
  }                                                                                                                 \
  inline bool __hlt(const H a, const H b) {                                                                         \
    return kylcu_cpurt::half_detail::value(a) < kylcu_cpurt::half_detail::value(b);                                 \
  }                                                                                                                 \
  inline bool __hle(const H a, const H b) {                                                                         \
    return kylcu_cpurt::half_detail::value(a) <= kylcu_cpurt::half_detail::value(b);                                \
  }                                                                                                                 \
  inline bool __hgt(const H a, const H b) {                                                                         \
    return kylcu_cpurt::half_detail::value(a) > kylcu_cpurt::half_detail::value(b);                                 \
  }                                                                                                                 \
  inline bool __hge(const H a, const H b) {                                                                         \
    return kylcu_cpurt::half_detail::value(a) >= kylcu_cpurt::half_detail::value(b);                                \
  }                                                                                                                 \
  /* The unordered forms are also true when either is NaN. */                                                      \
  inline bool __hequ(const H a, const H b) { return !__hne(a, b); }                                                 \
  inline bool __hneu(const H a, const H b) { return !__heq(a, b); }                                                 \
  inline bool __hltu(const H a, const H b) { return !__hge(a, b); }                                                 \
  inline bool __hleu(const H a, const H b) { return !__hgt(a, b); }                                                 \
  inline bool __hgtu(const H a, const H b) { return !__hle(a, b); }                                                 \
  inline bool __hgeu(const H a, const H b) { return !__hlt(a, b); }                                                 \
  inline H2 __hadd2(const H2 a, const H2 b) { return H2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }                       \
  inline H2 __hsub2(const H2 a, const H2 b) { return H2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }                       \
  inline H2 __hmul2(const H2 a, const H2 b) { return H2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }                       \
  inline H2 __h2div(const H2 a, const H2 b) { return H2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }                       \
  inline H2 __hfma2(const H2 a, const H2 b, const H2 c) {                                                           \
    return H2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));                                                        \
  }                                                                                                                 \
  inline H2 __hadd2_rn(const H2 a, const H2 b) { return __hadd2(a, b); }                                            \
  inline H2 __hsub2_rn(const H2 a, const H2 b) { return __hsub2(a, b); }                                            \
  inline H2 __hmul2_rn(const H2 a, const H2 b) { return __hmul2(a, b); }                                            \
  inline H2 __hadd2_sat(const H2 a, const H2 b) { return H2(__hadd_sat(a.x, b.x), __hadd_sat(a.y, b.y)); }           \
  inline H2 __hsub2_sat(const H2 a, const H2 b) { return H2(__hsub_sat(a.x, b.x), __hsub_sat(a.y, b.y)); }           \
  inline H2 __hmul2_sat(const H2 a, const H2 b) { return H2(__hmul_sat(a.x, b.x), __hmul_sat(a.y, b.y)); }           \
  inline H2 __hfma2_sat(const H2 a, const H2 b, const H2 c) {                                                       \
    return H2(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y));                                                \
  }                                                                                                                 \
  inline H2 __hfma2_relu(const H2 a, const H2 b, const H2 c) {                                                      \
    return H2(__hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y));                                              \
  }                                                                                                                 \
  /* (a.x + i a.y)(b.x + i b.y) + (c.x + i c.y), each step rounded in the format. */                               \
  inline H2 __hcmadd(const H2 a, const H2 b, const H2 c) {                                                          \
    return H2(__hfma(__hneg(a.y), b.y, __hfma(a.x, b.x, c.x)), __hfma(a.y, b.x, __hfma(a.x, b.y, c.y)));            \
  }                                                                                                                 \
  inline H2 __hneg2(const H2 a) { return H2(__hneg(a.x), __hneg(a.y)); }                                             \
  inline H2 __habs2(const H2 a) { return H2(__habs(a.x), __habs(a.y)); }                                             \
  inline H2 __hmax2(const H2 a, const H2 b) { return H2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }                       \
  inline H2 __hmin2(const H2 a, const H2 b) { return H2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }                       \
  inline H2 __hmax2_nan(const H2 a, const H2 b) { return H2(__hmax_nan(a.x, b.x), __hmax_nan(a.y, b.y)); }           \
  inline H2 __hmin2_nan(const H2 a, const H2 b) { return H2(__hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)); }           \
  inline H2 __hisnan2(const H2 a) {                                                                                 \
    return H2(kylcu_cpurt::half_detail::rounded<H>(__hisnan(a.x) ? 1.0 : 0.0),                                      \
              kylcu_cpurt::half_detail::rounded<H>(__hisnan(a.y) ? 1.0 : 0.0));                                     \
  }                                                                                                                 \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, eq)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, ne)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, lt)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, le)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, gt)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, ge)                                                                              \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, equ)                                                                             \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, neu)                                                                             \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, ltu)                                                                             \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, leu)                                                                             \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, gtu)                                                                             \
  KYLCU_CPURT_HALF_COMPARE2(H, H2, geu)                                                                             \
  /* Correctly rounded (the device's are within their documented error). */                                        \
  inline H hsqrt(const H a) { return kylcu_cpurt::half_detail::sqrt(a); }                                           \
  inline H hrsqrt(const H a) { return kylcu_cpurt::half_detail::rsqrt(a); }                                         \
  inline H hrcp(const H a) { return kylcu_cpurt::half_detail::div(kylcu_cpurt::half_detail::rounded<H>(1.0), a); }  \
  KYLCU_CPURT_HALF_MATH(H, H2, exp, std::exp)                                                                       \
  KYLCU_CPURT_HALF_MATH(H, H2, exp2, std::exp2)                                                                     \
  KYLCU_CPURT_HALF_MATH(H, H2, exp10, [](double v) { return std::pow(10.0, v); })                                   \
  KYLCU_CPURT_HALF_MATH(H, H2, log, std::log)                                                                       \
  KYLCU_CPURT_HALF_MATH(H, H2, log2, std::log2)                                                                     \
  KYLCU_CPURT_HALF_MATH(H, H2, log10, std::log10)                                                                   \
  KYLCU_CPURT_HALF_MATH(H, H2, sin, std::sin)                                                                       \
  KYLCU_CPURT_HALF_MATH(H, H2, cos, std::cos)                                                                       \
  KYLCU_CPURT_HALF_MATH(H, H2, tanh, std::tanh)                                                                     \
  KYLCU_CPURT_HALF_MATH(H, H2, ceil, std::ceil)                                                                     \
  KYLCU_CPURT_HALF_MATH(H, H2, floor, std::floor)                                                                   \
  KYLCU_CPURT_HALF_MATH(H, H2, trunc, std::trunc)                                                                   \
  KYLCU_CPURT_HALF_MATH(H, H2, rint, std::nearbyint)                                                                \
  inline H2 h2sqrt(const H2 a) { return H2(hsqrt(a.x), hsqrt(a.y)); }                                               \
  inline H2 h2rsqrt(const H2 a) { return H2(hrsqrt(a.x), hrsqrt(a.y)); }                                            \
  inline H2 h2rcp(const H2 a) { return H2(hrcp(a.x), hrcp(a.y)); }                                                  \
  inline H __shfl_sync(unsigned mask, H var, int srcLane, int width = warpSize) {                                   \
    return kylcu_cpurt::half_detail::shfl(kylcu_cpurt::warp_shfl, mask, var, srcLane, width);                       \
  }                                                                                                                 \
  inline H2 __shfl_sync(unsigned mask, H2 var, int srcLane, int width = warpSize) {                                 \
    return kylcu_cpurt::half_detail::shfl_pair(kylcu_cpurt::warp_shfl, mask, var, srcLane, width);                     \
  }                                                                                                                 \
  inline H __shfl_up_sync(unsigned mask, H var, unsigned int delta, int width = warpSize) {                         \
    return kylcu_cpurt::half_detail::shfl(kylcu_cpurt::warp_shfl_up, mask, var, int(delta), width);                 \
  }                                                                                                                 \
  inline H2 __shfl_up_sync(unsigned mask, H2 var, unsigned int delta, int width = warpSize) {                       \
    return kylcu_cpurt::half_detail::shfl_pair(kylcu_cpurt::warp_shfl_up, mask, var, int(delta), width);               \
  }                                                                                                                 \
  inline H __shfl_down_sync(unsigned mask, H var, unsigned int delta, int width = warpSize) {                       \
    return kylcu_cpurt::half_detail::shfl(kylcu_cpurt::warp_shfl_down, mask, var, int(delta), width);               \
  }                                                                                                                 \
  inline H2 __shfl_down_sync(unsigned mask, H2 var, unsigned int delta, int width = warpSize) {                     \
    return kylcu_cpurt::half_detail::shfl_pair(kylcu_cpurt::warp_shfl_down, mask, var, int(delta), width);             \
  }                                                                                                                 \
  inline H __shfl_xor_sync(unsigned mask, H var, int laneMask, int width = warpSize) {                              \
    return kylcu_cpurt::half_detail::shfl(kylcu_cpurt::warp_shfl_xor, mask, var, laneMask, width);                  \
  }                                                                                                                 \
  inline H2 __shfl_xor_sync(unsigned mask, H2 var, int laneMask, int width = warpSize) {                            \
    return kylcu_cpurt::half_detail::shfl_pair(kylcu_cpurt::warp_shfl_xor, mask, var, laneMask, width);                \
  }                                                                                                                 \
  /* One compare-and-swap loop on the value's own bits: the scalar's 16, the */                                    \
  /* pair's aligned 32 (both lanes in one exchange). */                                                             \
  inline H atomicAdd(H* address, const H val) {                                                                     \
    return kylcu_cpurt::atomic_detail::update(address, [val](H o) { return __hadd(o, val); });                      \
  }                                                                                                                 \
  inline H2 atomicAdd(H2* address, const H2 val) {                                                                  \
    return kylcu_cpurt::atomic_detail::update(address, [val](H2 o) { return __hadd2(o, val); });                    \
  }                                                                                                                 \
  inline H __ldg(const H* ptr) { return *ptr; }                                                                     \
  inline H2 __ldg(const H2* ptr) { return *ptr; }

// __heq2 ... give 1.0 or 0.0 in each lane, __hbeq2 ... whether both lanes
// hold, __heq2_mask ... 0xffff in each lane that holds.
#define KYLCU_CPURT_HALF_COMPARE2(H, H2, op)                                                                  \
  inline H2 __h##op##2(const H2 a, const H2 b) {                                                              \
    return H2(kylcu_cpurt::half_detail::rounded<H>(__h##op(a.x, b.x) ? 1.0 : 0.0),                            \
              kylcu_cpurt::half_detail::rounded<H>(__h##op(a.y, b.y) ? 1.0 : 0.0));                           \
  }                                                                                                           \
  inline bool __hb##op##2(const H2 a, const H2 b) { return __h##op(a.x, b.x) && __h##op(a.y, b.y); }           \
  inline unsigned __h##op##2_mask(const H2 a, const H2 b) {                                                   \
    return (__h##op(a.x, b.x) ? 0xffffu : 0u) | (__h##op(a.y, b.y) ? 0xffff0000u : 0u);                       \
  }

// The exact value of the double function at the input, as the C library
// gives it, rounded once: it is off by about an ulp of the double, and the
// exact values at these inputs are either representable (exp2 of an
// integer, log2 of a power of two, ...), where that error cannot move the
// rounding, or transcendental and far from every midpoint of the format.
#define KYLCU_CPURT_HALF_MATH(H, H2, name, f)                                                    \
  inline H h##name(const H a) {                                                                  \
    return kylcu_cpurt::half_detail::rounded<H>((f)(kylcu_cpurt::half_detail::value(a)));        \
  }                                                                                              \
  inline H2 h2##name(const H2 a) { return H2(h##name(a.x), h##name(a.y)); }

// Sign-bit operations, exact for every pattern, NaNs included.
inline __half __hneg(const __half a) {
  // Flips bit 15, so 0x3c00 becomes 0xbc00 and +0 becomes -0. A NaN stays a NaN but is not made
  // canonical, unlike in the arithmetic functions. __hsub uses this to subtract by adding the
  // negated operand.
  return kylcu_cpurt::half_detail::of_bits<__half>(
      static_cast<unsigned short>(kylcu_cpurt::half_detail::bits(a) ^ 0x8000u));
}
// Clears only the sign bit, so -0 gives +0 and -infinity gives infinity, while a NaN keeps its
// payload.
inline __half __habs(const __half a) {
  return kylcu_cpurt::half_detail::of_bits<__half>(
      static_cast<unsigned short>(kylcu_cpurt::half_detail::bits(a) & 0x7fffu));
}
// The same bit position serves here, as bit 15 is the sign in both formats: 0x3f80 becomes 0xbf80.
// A separate overload is needed because the classes are unrelated types.
inline __nv_bfloat16 __hneg(const __nv_bfloat16 a) {
  return kylcu_cpurt::half_detail::of_bits<__nv_bfloat16>(
      static_cast<unsigned short>(kylcu_cpurt::half_detail::bits(a) ^ 0x8000u));
}
// Masks the pattern without going through double, so no rounding or change to a NaN's payload can
// occur.
inline __nv_bfloat16 __habs(const __nv_bfloat16 a) {
  return kylcu_cpurt::half_detail::of_bits<__nv_bfloat16>(
      static_cast<unsigned short>(kylcu_cpurt::half_detail::bits(a) & 0x7fffu));
}

// The compare and math macros are defined after the shared one that uses them, which works because
// they are looked up only at this expansion. __hneg and __habs must already be declared, though,
// since the generated bodies are ordinary functions. __hne is built from < and > so that a NaN
// makes it false, and each unordered comparison negates the opposite ordered one: __hltu is
// !__hge, true as soon as either side is NaN.
KYLCU_CPURT_HALF_SHARED(__half, __half2)
KYLCU_CPURT_HALF_SHARED(__nv_bfloat16, __nv_bfloat162)

#undef KYLCU_CPURT_HALF_SHARED
#undef KYLCU_CPURT_HALF_COMPARE2
#undef KYLCU_CPURT_HALF_MATH

// --- conversions ---------------------------------------------------------------------
// name is the type's part of the conversions' names (half, bfloat16).

#define KYLCU_CPURT_HALF_INTEGER(H, name, I, iname, m)                                                            \
  inline I __##name##2##iname##_##m(const H h) {                                                                  \
    return kylcu_cpurt::half_detail::integer_of<I>(kylcu_cpurt::half_detail::value(h), kylcu_cpurt::half_detail::m); \
  }                                                                                                               \
  inline H __##iname##2##name##_##m(const I i) {                                                                  \
    return kylcu_cpurt::half_detail::of_bits<H>(                                                                  \
        kylcu_cpurt::half_detail::from_integer<kylcu_cpurt::half_detail::traits<H>::format>(                      \
            i, kylcu_cpurt::half_detail::m));                                                                     \
  }
#define KYLCU_CPURT_HALF_INTEGERS(H, name, I, iname) \
  KYLCU_CPURT_HALF_INTEGER(H, name, I, iname, rn)    \
  KYLCU_CPURT_HALF_INTEGER(H, name, I, iname, rz)    \
  KYLCU_CPURT_HALF_INTEGER(H, name, I, iname, rd)    \
  KYLCU_CPURT_HALF_INTEGER(H, name, I, iname, ru)
#define KYLCU_CPURT_HALF_FLOAT(H, name, m)                                                        \
  inline H __float2##name##_##m(const float a) {                                                  \
    return kylcu_cpurt::half_detail::rounded<H>(a, 0, kylcu_cpurt::half_detail::m);               \
  }
#define KYLCU_CPURT_HALF_CONVERT(H, H2, name, name2)                                                             \
  KYLCU_CPURT_HALF_FLOAT(H, name, rn)                                                                            \
  KYLCU_CPURT_HALF_FLOAT(H, name, rz)                                                                            \
  KYLCU_CPURT_HALF_FLOAT(H, name, rd)                                                                            \
  KYLCU_CPURT_HALF_FLOAT(H, name, ru)                                                                            \
  inline H __float2##name(const float a) { return kylcu_cpurt::half_detail::rounded<H>(a); }                     \
  /* Once from the double, never through a float. */                                                            \
  inline H __double2##name(const double a) { return kylcu_cpurt::half_detail::rounded<H>(a); }                   \
  inline float __##name##2float(const H a) { return kylcu_cpurt::half_detail::value_f(a); }                      \
  inline H2 __float2##name2##_rn(const float a) { return H2(__float2##name(a), __float2##name(a)); }             \
  inline H2 __floats2##name2##_rn(const float a, const float b) { return H2(__float2##name(a), __float2##name(b)); } \
  inline H2 __float22##name2##_rn(const float2 a) { return H2(__float2##name(a.x), __float2##name(a.y)); }       \
  inline float2 __##name2##2float2(const H2 a) { return float2{__##name##2float(a.x), __##name##2float(a.y)}; }  \
  inline float __low2float(const H2 a) { return __##name##2float(a.x); }                                         \
  inline float __high2float(const H2 a) { return __##name##2float(a.y); }                                        \
  inline H2 __lowhigh2highlow(const H2 a) { return H2(a.y, a.x); }                                               \
  inline H2 __lows2##name2(const H2 a, const H2 b) { return H2(a.x, b.x); }                                      \
  inline H2 __highs2##name2(const H2 a, const H2 b) { return H2(a.y, b.y); }                                     \
  inline H2 __low2##name2(const H2 a) { return H2(a.x, a.x); }                                                   \
  inline H2 __high2##name2(const H2 a) { return H2(a.y, a.y); }                                                  \
  inline H __low2##name(const H2 a) { return a.x; }                                                              \
  inline H __high2##name(const H2 a) { return a.y; }                                                             \
  inline H2 __halves2##name2(const H a, const H b) { return H2(a, b); }                                          \
  inline H2 __##name##2##name2(const H a) { return H2(a, a); }                                                   \
  inline short int __##name##_as_short(const H h) {                                                              \
    return static_cast<short int>(kylcu_cpurt::half_detail::bits(h));                                            \
  }                                                                                                              \
  inline unsigned short int __##name##_as_ushort(const H h) { return kylcu_cpurt::half_detail::bits(h); }        \
  inline H __short_as_##name(const short int i) {                                                                \
    return kylcu_cpurt::half_detail::of_bits<H>(static_cast<unsigned short>(i));                                 \
  }                                                                                                              \
  inline H __ushort_as_##name(const unsigned short int i) { return kylcu_cpurt::half_detail::of_bits<H>(i); }    \
  inline signed char __##name##2char_rz(const H h) {                                                             \
    return kylcu_cpurt::half_detail::integer_of<signed char>(kylcu_cpurt::half_detail::value(h),                 \
                                                             kylcu_cpurt::half_detail::rz);                      \
  }                                                                                                              \
  inline unsigned char __##name##2uchar_rz(const H h) {                                                          \
    return kylcu_cpurt::half_detail::integer_of<unsigned char>(kylcu_cpurt::half_detail::value(h),               \
                                                               kylcu_cpurt::half_detail::rz);                    \
  }                                                                                                              \
  KYLCU_CPURT_HALF_INTEGERS(H, name, short int, short)                                                           \
  KYLCU_CPURT_HALF_INTEGERS(H, name, unsigned short int, ushort)                                                 \
  KYLCU_CPURT_HALF_INTEGERS(H, name, int, int)                                                                   \
  KYLCU_CPURT_HALF_INTEGERS(H, name, unsigned int, uint)                                                         \
  KYLCU_CPURT_HALF_INTEGERS(H, name, long long int, ll)                                                          \
  KYLCU_CPURT_HALF_INTEGERS(H, name, unsigned long long int, ull)

KYLCU_CPURT_HALF_CONVERT(__half, __half2, half, half2)
KYLCU_CPURT_HALF_CONVERT(__nv_bfloat16, __nv_bfloat162, bfloat16, bfloat162)

#undef KYLCU_CPURT_HALF_INTEGER
#undef KYLCU_CPURT_HALF_INTEGERS
#undef KYLCU_CPURT_HALF_FLOAT
#undef KYLCU_CPURT_HALF_CONVERT

// The constants of cuda_fp16.h and cuda_bf16.h.
#define CUDART_INF_FP16 __ushort_as_half((unsigned short)0x7c00u)
#define CUDART_NAN_FP16 __ushort_as_half((unsigned short)0x7fffu)
#define CUDART_MIN_DENORM_FP16 __ushort_as_half((unsigned short)0x0001u)
#define CUDART_MAX_NORMAL_FP16 __ushort_as_half((unsigned short)0x7bffu)
#define CUDART_NEG_ZERO_FP16 __ushort_as_half((unsigned short)0x8000u)
#define CUDART_ZERO_FP16 __ushort_as_half((unsigned short)0x0000u)
#define CUDART_ONE_FP16 __ushort_as_half((unsigned short)0x3c00u)
#define CUDART_INF_BF16 __ushort_as_bfloat16((unsigned short)0x7f80u)
#define CUDART_NAN_BF16 __ushort_as_bfloat16((unsigned short)0x7fffu)
#define CUDART_MIN_DENORM_BF16 __ushort_as_bfloat16((unsigned short)0x0001u)
#define CUDART_MAX_NORMAL_BF16 __ushort_as_bfloat16((unsigned short)0x7f7fu)
#define CUDART_NEG_ZERO_BF16 __ushort_as_bfloat16((unsigned short)0x8000u)
#define CUDART_ZERO_BF16 __ushort_as_bfloat16((unsigned short)0x0000u)
#define CUDART_ONE_BF16 __ushort_as_bfloat16((unsigned short)0x3f80u)

inline __half2 make_half2(const __half x, const __half y) { return __half2(x, y); }
// The argument order is the lane order: x ends up in the low half when the pair is packed for a
// shuffle.
inline __nv_bfloat162 make_bfloat162(const __nv_bfloat16 x, const __nv_bfloat16 y) { return __nv_bfloat162(x, y); }

// --- C++ operators -----------------------------------------------------------------------
// == and the orderings are ordered (false with a NaN), != unordered, as in
// CUDA; the pairs' comparisons hold when both lanes do.

#define KYLCU_CPURT_HALF_OPERATORS(H)                                                          \
  inline H operator+(const H& a, const H& b) { return __hadd(a, b); }                          \
  inline H operator-(const H& a, const H& b) { return __hsub(a, b); }                          \
  inline H operator*(const H& a, const H& b) { return __hmul(a, b); }                          \
  inline H operator/(const H& a, const H& b) { return __hdiv(a, b); }                          \
  inline H& operator+=(H& a, const H& b) { return a = __hadd(a, b); }                          \
  inline H& operator-=(H& a, const H& b) { return a = __hsub(a, b); }                          \
  inline H& operator*=(H& a, const H& b) { return a = __hmul(a, b); }                          \
  inline H& operator/=(H& a, const H& b) { return a = __hdiv(a, b); }                          \
  inline H operator+(const H& a) { return a; }                                                 \
  inline H operator-(const H& a) { return __hneg(a); }                                         \
  inline H& operator++(H& a) { return a = __hadd(a, kylcu_cpurt::half_detail::rounded<H>(1.0)); } \
  inline H& operator--(H& a) { return a = __hsub(a, kylcu_cpurt::half_detail::rounded<H>(1.0)); } \
  inline H operator++(H& a, int) {                                                             \
    const H old = a;                                                                           \
    ++a;                                                                                       \
    return old;                                                                                \
  }                                                                                            \
  inline H operator--(H& a, int) {                                                             \
    const H old = a;                                                                           \
    --a;                                                                                       \
    return old;                                                                                \
  }                                                                                            \
  inline bool operator==(const H& a, const H& b) { return __heq(a, b); }                       \
  inline bool operator!=(const H& a, const H& b) { return __hneu(a, b); }                      \
  inline bool operator<(const H& a, const H& b) { return __hlt(a, b); }                        \
  inline bool operator<=(const H& a, const H& b) { return __hle(a, b); }                       \
  inline bool operator>(const H& a, const H& b) { return __hgt(a, b); }                        \
  inline bool operator>=(const H& a, const H& b) { return __hge(a, b); }
// Since a comparison must hold in both lanes, these operators are not complements of each other.
// (1, 2) == (1, 3) is false because of y, and (1, 2) != (1, 3) is false because of x. Likewise (1,
// 3) is neither < nor >= (2, 2). Negating one operator to get another is therefore wrong for
// pairs.
#define KYLCU_CPURT_HALF2_OPERATORS(H, H2)                                                     \
  inline H2 operator+(const H2& a, const H2& b) { return __hadd2(a, b); }                      \
  inline H2 operator-(const H2& a, const H2& b) { return __hsub2(a, b); }                      \
  inline H2 operator*(const H2& a, const H2& b) { return __hmul2(a, b); }                      \
  inline H2 operator/(const H2& a, const H2& b) { return __h2div(a, b); }                      \
  inline H2& operator+=(H2& a, const H2& b) { return a = __hadd2(a, b); }                      \
  inline H2& operator-=(H2& a, const H2& b) { return a = __hsub2(a, b); }                      \
  inline H2& operator*=(H2& a, const H2& b) { return a = __hmul2(a, b); }                      \
  inline H2& operator/=(H2& a, const H2& b) { return a = __h2div(a, b); }                      \
  inline H2 operator+(const H2& a) { return a; }                                               \
  inline H2 operator-(const H2& a) { return __hneg2(a); }                                      \
  inline H2& operator++(H2& a) {                                                               \
    const H one = kylcu_cpurt::half_detail::rounded<H>(1.0);                                   \
    return a = __hadd2(a, H2(one, one));                                                       \
  }                                                                                            \
  inline H2& operator--(H2& a) {                                                               \
    const H one = kylcu_cpurt::half_detail::rounded<H>(1.0);                                   \
    return a = __hsub2(a, H2(one, one));                                                       \
  }                                                                                            \
  inline H2 operator++(H2& a, int) {                                                           \
    const H2 old = a;                                                                          \
    ++a;                                                                                       \
    return old;                                                                                \
  }                                                                                            \
  inline H2 operator--(H2& a, int) {                                                           \
    const H2 old = a;                                                                          \
    --a;                                                                                       \
    return old;                                                                                \
  }                                                                                            \
  inline bool operator==(const H2& a, const H2& b) { return __hbeq2(a, b); }                   \
  inline bool operator!=(const H2& a, const H2& b) { return __hbneu2(a, b); }                  \
  inline bool operator<(const H2& a, const H2& b) { return __hblt2(a, b); }                    \
  inline bool operator<=(const H2& a, const H2& b) { return __hble2(a, b); }                   \
  inline bool operator>(const H2& a, const H2& b) { return __hbgt2(a, b); }                    \
  inline bool operator>=(const H2& a, const H2& b) { return __hbge2(a, b); }

#if !defined(__CUDA_NO_HALF_OPERATORS__)
// Each operator rounds its own result, so a * b + c rounds twice where __hfma rounds once: in
// binary16, with a = b = 1 + 2^-10 and c = -(1 + 2^-9), the operators give 0 and __hfma gives
// 2^-20. Increment rounds too: 2048 + 1 is a tie that goes back to 2048, so a loop counting with
// ++ in binary16 stops advancing there. The guards drop only the operators; the named functions
// remain.
KYLCU_CPURT_HALF_OPERATORS(__half)
#endif
#if !defined(__CUDA_NO_HALF2_OPERATORS__)
KYLCU_CPURT_HALF2_OPERATORS(__half, __half2)
#endif
#if !defined(__CUDA_NO_BFLOAT16_OPERATORS__)
KYLCU_CPURT_HALF_OPERATORS(__nv_bfloat16)
#endif
#if !defined(__CUDA_NO_BFLOAT162_OPERATORS__)
KYLCU_CPURT_HALF2_OPERATORS(__nv_bfloat16, __nv_bfloat162)
#endif

#undef KYLCU_CPURT_HALF_OPERATORS
#undef KYLCU_CPURT_HALF2_OPERATORS
