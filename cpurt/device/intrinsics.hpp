// The device functions of CUDA C++ beyond <cmath>, for kernels run as host
// code on the CPU runtime: integer and float intrinsics, the rounding-named
// arithmetic and conversions, CUDA's extra math functions, min and max,
// clock64, __ldg and __trap. Each has CUDA's name, signature and documented
// result; the approximate forms (__expf, ...) give the C library's result.
// The exact arithmetic under them is in rounding.hpp, the math functions
// and min and max in math.hpp. Part of kylcu_cpurt.hpp.
#pragma once

#include "cpurt/device/math.hpp"

// --- reinterpretations -----------------------------------------------------------

inline int __float_as_int(float x) { return kylcu_cpurt::intrinsics::bits_as<int>(x); }
// Only the type changes, the 32 bits stay as they are: 0x3f800000 becomes 1.0f, whereas a value
// conversion would give about 1.065e9.
inline float __int_as_float(int x) { return kylcu_cpurt::intrinsics::bits_as<float>(x); }
inline unsigned int __float_as_uint(float x) { return kylcu_cpurt::intrinsics::bits_as<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return kylcu_cpurt::intrinsics::bits_as<float>(x); }
// The 64-bit counterpart of __float_as_int: 1.0 reads as 0x3ff0000000000000, with the sign in the
// top bit, so a negative double gives a negative integer.
inline long long int __double_as_longlong(double x) { return kylcu_cpurt::intrinsics::bits_as<long long int>(x); }
inline double __longlong_as_double(long long int x) { return kylcu_cpurt::intrinsics::bits_as<double>(x); }
inline int __double2hiint(double x) {
  // The high word holds the sign, the exponent and the top 20 fraction bits. For -2.0 the bits are
  // 0xc000000000000000, so the result is 0xc0000000, a negative int.
  return static_cast<int>(kylcu_cpurt::intrinsics::bits_as<unsigned long long>(x) >> 32);
}
inline int __double2loint(double x) {
  // The mask keeps the low 32 fraction bits. They carry no sign of their own, yet the int is
  // negative whenever bit 31 of them is set.
  return static_cast<int>(kylcu_cpurt::intrinsics::bits_as<unsigned long long>(x) & 0xffffffffu);
}
inline double __hiloint2double(int hi, int lo) {
  // Each half passes through unsigned int before it is widened. A negative lo widened directly
  // would be sign-extended, and the OR would then set all 32 bits of the high word. With hi =
  // 0x3ff00000 and lo = 0 the result is 1.0.
  return kylcu_cpurt::intrinsics::bits_as<double>(static_cast<unsigned long long>(static_cast<unsigned int>(hi)) << 32 |
                                                  static_cast<unsigned int>(lo));
}

// --- integer intrinsics --------------------------------------------------------

// The low 32 bits of the product of the low 24 bits of each operand (taken
// as signed 24-bit values by __mul24).
inline int __mul24(int x, int y) {
  // Sign extension from bit 23: the XOR flips that bit and the subtraction takes its weight, 2^23,
  // back out. 0xffffff becomes 0x7fffff, then 8388607 - 8388608 = -1, while 1 becomes 0x800001 and
  // comes back as 1. Bits 24 to 31 of the operand are ignored.
  const long long a = static_cast<long long>((static_cast<unsigned int>(x) & 0xffffffu) ^ 0x800000u) - 0x800000;
  const long long b = static_cast<long long>((static_cast<unsigned int>(y) & 0xffffffu) ^ 0x800000u) - 0x800000;
  // Both factors lie in [-2^23, 2^23 - 1], so the product is at most 2^46 in size and cannot
  // overflow long long. Going through the unsigned types keeps its low 32 bits.
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(a * b)));
}
// The product can need 48 bits, and unsigned arithmetic drops those above 32: 0xffffff times
// itself is 0xfffffe000001, which returns 0xfe000001.
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xffffffu) * (y & 0xffffffu); }

// The high halves of full products.
inline int __mulhi(int x, int y) {
  // One operand is widened before the multiplication, so the product is formed in 64 bits, where
  // even (-2^31)^2 = 2^62 fits. The high half rounds down rather than toward zero: -1 times 1
  // gives -1, not 0.
  return static_cast<int>(static_cast<unsigned long long>(static_cast<long long>(x) * y) >> 32);
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  // The cast applies to x before the multiplication, and the shift comes last, so no high bits are
  // lost: 0xffffffff times itself is 0xfffffffe00000001, giving 0xfffffffe.
  return static_cast<unsigned int>(static_cast<unsigned long long>(x) * y >> 32);
}
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
  uint64_t hi, lo;
  // Both halves of the 128-bit product come back through hi and lo; only the high one is used
  // here.
  kylcu_cpurt::intrinsics::mul_64x64(x, y, hi, lo);
  return hi;
}
// The signed high half from the unsigned one: each negative operand, read
// as unsigned, added 2^64 times the other.
inline long long int __mul64hi(long long int x, long long int y) {
  const unsigned long long ux = static_cast<unsigned long long>(x), uy = static_cast<unsigned long long>(y);
  // The corrections below rely on unsigned wraparound. For x = -1 and y = 2 the unsigned high half
  // is 1, and 1 - 2 wraps to -1, the high half of -2. For x = y = -1 it is 2^64 - 2, and
  // subtracting 2^64 - 1 twice leaves 0, the high half of 1.
  unsigned long long h = __umul64hi(ux, uy);
  if (x < 0) h -= uy;
  if (y < 0) h -= ux;
  return static_cast<long long int>(h);
}

// Reverses the bit order by swapping ever larger neighbours: single bits, pairs, nibbles, bytes,
// then the two halves. An input of 1 moves through 2, 8, 0x80 and 0x8000 to 0x80000000.
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned long long int __brevll(unsigned long long int x) {
  // Each word is reversed by __brev and the two change places, so bit 0 ends at bit 63. The
  // reversed low word must be widened before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32 |
         __brev(static_cast<unsigned int>(x >> 32));
}

// Counts leading zeros by taking one from 64 for each shift needed to empty the value: 0 gives 64,
// 1 gives 63, and a negative number gives 0.
inline int __clzll(long long int x) {
  // The shift has to be unsigned. An arithmetic right shift of a negative value settles at -1 and
  // the loop would not end.
  unsigned long long u = static_cast<unsigned long long>(x);
  int c = 64;
  while (u != 0) {
    u >>= 1;
    --c;
  }
  return c;
}
// The position of the lowest set bit, counted from 1, with 0 meaning that no bit is set: 8 has bit
// 3 set and gives 4.
inline int __ffsll(long long int x) {
  const unsigned long long u = static_cast<unsigned long long>(x);
  // Zero has to leave here, because the search below stops only at a set bit and would otherwise
  // go on to shift counts of 64 and more, which are undefined.
  if (u == 0) return 0;
  int i = 1;
  while ((u >> (i - 1) & 1u) == 0) ++i;
  return i;
}

// Byte n of the result is byte (s >> 4n) & 7 of the eight bytes y:x.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  // y supplies bytes 4 to 7 and x bytes 0 to 3. The selector 0x3210 therefore returns x unchanged,
  // and 0x0123 returns x with its bytes reversed.
  const unsigned long long v = static_cast<unsigned long long>(y) << 32 | x;
  unsigned int r = 0;
  for (int n = 0; n < 4; ++n) {
    // One nibble of s is read for each result byte. The mask ignores the nibble's top bit, so 8
    // selects the same byte as 0, and bits 16 and up of s are not read at all.
    const unsigned sel = (s >> (4 * n)) & 7u;
    r |= static_cast<unsigned int>((v >> (8 * sel)) & 0xffu) << (8 * n);
  }
  return r;
}

// |x - y| + z, modulo 2^32.
inline unsigned int __sad(int x, int y, unsigned int z) {
  // The comparison is signed but the subtraction is unsigned, because the distance between two
  // ints may not fit in an int: 2147483647 and -2147483648 are 4294967295 apart, and an int
  // subtraction would overflow.
  const unsigned int d = x > y ? static_cast<unsigned int>(x) - static_cast<unsigned int>(y)
                               : static_cast<unsigned int>(y) - static_cast<unsigned int>(x);
  return d + z;
}
// Taking the smaller from the larger keeps the difference from wrapping; only adding z can wrap.
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return (x > y ? x - y : y - x) + z; }

// (x + y) >> 1 and (x + y + 1) >> 1 without overflow, the signed forms
// rounding toward negative infinity.
inline int __hadd(int x, int y) {
  // The sum is formed in 64 bits, as two large ints of the same sign would overflow 32.
  const long long s = static_cast<long long>(x) + y;
  // Integer division truncates toward zero, so a negative sum is negated, rounded up and negated
  // back to get the floor. For s = -3 that is -((3 + 1) / 2) = -2, and for s = -4 it is -(5 / 2) =
  // -2.
  return static_cast<int>(s >= 0 ? s / 2 : -((-s + 1) / 2));
}
inline int __rhadd(int x, int y) {
  // The added 1 turns the floor below into a ceiling of the average: x = 1 and y = 2 give s = 4
  // and 2, while x = -3 and y = 0 give s = -2 and -1.
  const long long s = static_cast<long long>(x) + y + 1;
  return static_cast<int>(s >= 0 ? s / 2 : -((-s + 1) / 2));
}
inline unsigned int __uhadd(unsigned int x, unsigned int y) {
  // The carry out of bit 31 survives in the wide sum: 0xffffffff twice makes 0x1fffffffe, which
  // halves to 0xffffffff.
  return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y) {
  // Halves round up here: 1 and 2 give 4 >> 1 = 2, where __uhadd gives 1. The extra 1 still fits
  // in the 64-bit sum.
  return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}

// hi:lo shifted by shift & 31 (or, for the clamped forms, min(shift, 32)):
// the high word of a left shift, the low word of a right shift.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  // Shifting the joined 64-bit value needs no special case for a count of 0, which simply returns
  // hi. With hi = 0x12345678, lo = 0x9abcdef0 and shift = 8 the result is 0x3456789a. A count of
  // 32 is masked to 0 and also returns hi.
  return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  // Counts of 32 and above return lo, the point where this differs from the masked form. The clamp
  // also keeps the count below 64, beyond which the shift would be undefined.
  return static_cast<unsigned int>((v << (shift < 32u ? shift : 32u)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  // The cast keeps the low word. With hi = 0x12345678, lo = 0x9abcdef0 and shift = 8 the result is
  // 0x789abcde; counts of 0 and 32 both return lo.
  return static_cast<unsigned int>(v >> (shift & 31u));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
  // Here a count of 32 or more returns hi, as the whole low word has been shifted out.
  return static_cast<unsigned int>(v >> (shift < 32u ? shift : 32u));
}

// --- float intrinsics ------------------------------------------------------------

// Clamped to [+0, 1]; NaN gives +0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }

inline float __fdividef(float x, float y) { return x / y; }
// The argument is a float, so std::exp and its neighbours below pick their float overloads and the
// result is not computed as a double and narrowed.
inline float __expf(float x) { return std::exp(x); }
// Standard C++ has no exp10, so this one goes through the helper from the runtime's own namespace
// and has its result narrowed to float.
inline float __exp10f(float x) { return kylcu_cpurt::intrinsics::narrow(kylcu_cpurt::intrinsics::exp10(x)); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline float __tanhf(float x) { return std::tanh(x); }
// Both results are written unconditionally, so both pointers must be valid. x is a copy, so
// storing the sine cannot disturb the cosine even if sptr points at the caller's x.
inline void __sincosf(float x, float* sptr, float* cptr) {
  *sptr = std::sin(x);
  *cptr = std::cos(x);
}
inline float __powf(float x, float y) { return std::pow(x, y); }

// The rounding-named arithmetic: _rn to nearest even, _rz toward zero, _ru
// up, _rd down; each exact as IEEE 754 rounds, never fused with its
// neighbours.
#define KYLCU_CPURT_ROUNDED(suffix, mode)                                                                              \
  inline float __fadd_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::add(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __fsub_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::add(x, -y, kylcu_cpurt::intrinsics::mode);                                         \
  }                                                                                                                    \
  inline float __fmul_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::mul(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __fdiv_##suffix(float x, float y) {                                                                     \
    return kylcu_cpurt::intrinsics::div(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline float __frcp_##suffix(float x) {                                                                              \
    return kylcu_cpurt::intrinsics::div(1.0f, x, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline float __fsqrt_##suffix(float x) { return kylcu_cpurt::intrinsics::sqrt(x, kylcu_cpurt::intrinsics::mode); }   \
  inline float __fmaf_##suffix(float x, float y, float z) {                                                            \
    return kylcu_cpurt::intrinsics::fma(x, y, z, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline double __dadd_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::add(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __dsub_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::add(x, -y, kylcu_cpurt::intrinsics::mode);                                         \
  }                                                                                                                    \
  inline double __dmul_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::mul(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __ddiv_##suffix(double x, double y) {                                                                  \
    return kylcu_cpurt::intrinsics::div(x, y, kylcu_cpurt::intrinsics::mode);                                          \
  }                                                                                                                    \
  inline double __drcp_##suffix(double x) {                                                                            \
    return kylcu_cpurt::intrinsics::div(1.0, x, kylcu_cpurt::intrinsics::mode);                                        \
  }                                                                                                                    \
  inline double __dsqrt_##suffix(double x) { return kylcu_cpurt::intrinsics::sqrt(x, kylcu_cpurt::intrinsics::mode); } \
  inline double __fma_##suffix(double x, double y, double z) {                                                         \
    return kylcu_cpurt::intrinsics::fma(x, y, z, kylcu_cpurt::intrinsics::mode);                                       \
  }                                                                                                                    \
  inline float __double2float_##suffix(double x) {                                                                     \
    if (!std::isfinite(x)) return static_cast<float>(x);                                                               \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of(x),                     \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline int __float2int_##suffix(float x) {                                                                           \
    return kylcu_cpurt::intrinsics::to_integer<int>(x, kylcu_cpurt::intrinsics::mode);                                 \
  }                                                                                                                    \
  inline unsigned int __float2uint_##suffix(float x) {                                                                 \
    return kylcu_cpurt::intrinsics::to_integer<unsigned int>(x, kylcu_cpurt::intrinsics::mode);                        \
  }                                                                                                                    \
  inline long long int __float2ll_##suffix(float x) {                                                                  \
    return kylcu_cpurt::intrinsics::to_integer<long long int>(x, kylcu_cpurt::intrinsics::mode);                       \
  }                                                                                                                    \
  inline unsigned long long int __float2ull_##suffix(float x) {                                                        \
    return kylcu_cpurt::intrinsics::to_integer<unsigned long long int>(x, kylcu_cpurt::intrinsics::mode);              \
  }                                                                                                                    \
  inline int __double2int_##suffix(double x) {                                                                         \
    return kylcu_cpurt::intrinsics::to_integer<int>(x, kylcu_cpurt::intrinsics::mode);                                 \
  }                                                                                                                    \
  inline unsigned int __double2uint_##suffix(double x) {                                                               \
    return kylcu_cpurt::intrinsics::to_integer<unsigned int>(x, kylcu_cpurt::intrinsics::mode);                        \
  }                                                                                                                    \
  inline long long int __double2ll_##suffix(double x) {                                                                \
    return kylcu_cpurt::intrinsics::to_integer<long long int>(x, kylcu_cpurt::intrinsics::mode);                       \
  }                                                                                                                    \
  inline unsigned long long int __double2ull_##suffix(double x) {                                                      \
    return kylcu_cpurt::intrinsics::to_integer<unsigned long long int>(x, kylcu_cpurt::intrinsics::mode);              \
  }                                                                                                                    \
  inline float __int2float_##suffix(int x) {                                                                           \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x),                                                     \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __uint2float_##suffix(unsigned int x) {                                                                 \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of_integer(false, x),      \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __ll2float_##suffix(long long int x) {                                                                  \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x),                                                     \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline float __ull2float_##suffix(unsigned long long int x) {                                                        \
    return kylcu_cpurt::intrinsics::convert(static_cast<float>(x), kylcu_cpurt::intrinsics::of_integer(false, x),      \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline double __ll2double_##suffix(long long int x) {                                                                \
    return kylcu_cpurt::intrinsics::convert(static_cast<double>(x),                                                    \
                                            kylcu_cpurt::intrinsics::of_integer(static_cast<long long>(x)),            \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }                                                                                                                    \
  inline double __ull2double_##suffix(unsigned long long int x) {                                                      \
    return kylcu_cpurt::intrinsics::convert(static_cast<double>(x), kylcu_cpurt::intrinsics::of_integer(false, x),     \
                                            kylcu_cpurt::intrinsics::mode);                                            \
  }

// Each use defines the whole family for one mode: the first argument is pasted into the function
// names, the second names the rounding constant. Subtraction is an addition of -y, which loses
// nothing since negation is exact. Conversions to a floating type give convert both the host's
// cast and the source value, so the mode can be applied to the latter. It matters once the source
// has too many bits: 16777217 lies halfway between two floats, so __int2float_rn gives 16777216
// and __int2float_ru 16777218.
KYLCU_CPURT_ROUNDED(rn, rn)
KYLCU_CPURT_ROUNDED(rz, rz)
KYLCU_CPURT_ROUNDED(ru, ru)
KYLCU_CPURT_ROUNDED(rd, rd)
#undef KYLCU_CPURT_ROUNDED

// Every int and unsigned int is a double: one conversion, exact.
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline double __uint2double_rn(unsigned int x) { return static_cast<double>(x); }

// 1 / sqrt(x) rounded to nearest: the double result is within 2^-52 of the
// exact value, which can still lie nearer a float midpoint; the midpoints m
// around it are decided exactly by the sign of x m^2 - 1 (m^2 is exact, and
// x m^2 = h + l exactly, with h - 1 exact as h lies near 1).
inline float __frsqrt_rn(float x) {
  // A first candidate, rounded twice: once to double and once to float. The second rounding can
  // land on the wrong neighbour, which the tests below put right.
  const float r = static_cast<float>(kylcu_cpurt::intrinsics::rsqrt(x));
  // Written as !(x > 0) so that NaN leaves here too, along with zeros and negatives. These and
  // infinity have no finite positive root whose neighbours could be compared.
  if (!(x > 0) || std::isinf(x)) return r;
  // m is halfway between adjacent floats, so it has at most 25 significant bits and its square at
  // most 50, within a double's 53. The product with x can need 74, hence the pair h and l.
  auto side = [x](double m) {  // the sign of x m^2 - 1
    double h, l;
    kylcu_cpurt::intrinsics::two_product(double(x), m * m, h, l);
    // The order matters: h - 1.0 cancels the large part first, and l then decides the sign when
    // that difference is 0. Adding l to h first could round it away.
    return kylcu_cpurt::intrinsics::sign((h - 1.0) + l);
  };
  // For a positive finite float x, r lies between about 5e-20 and 3e22, so 2 * r cannot overflow
  // and both neighbours are normal floats. 2 * r serves only as a direction, upward.
  const float above = std::nextafter(r, 2 * r), below = std::nextafter(r, 0.0f);
  // A negative sign means that the midpoint is below 1 / sqrt(x), so the exact value is closer to
  // the upper neighbour. For x = 4, r is 0.5 and the midpoint above it gives a positive sign, so r
  // stands.
  if (side((double(r) + double(above)) / 2) < 0) return above;
  // The mirror case: a positive sign puts the exact value under the lower midpoint. For x = 4 this
  // midpoint gives a negative sign, and 0.5 is returned.
  if (side((double(r) + double(below)) / 2) > 0) return below;
  return r;
}

// --- time, loads, traps ---------------------------------------------------------------

// A steady count of nanoseconds. The runtime reports a clock rate of 1 GHz
// (clockRate 1,000,000 kHz), so that clock64() differences divided by the
// clock rate give the elapsed time, as on a GPU.
inline long long int clock64() {
  // steady_clock does not go backwards, but its epoch is unspecified, so a single reading means
  // nothing and only differences are useful.
  return static_cast<long long int>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A kernel thread waits here without a fiber switch (the other threads of
// its block cannot run meanwhile, as none can run until it waits at a
// barrier): short waits yield the worker, longer ones sleep, at most the
// millisecond CUDA promises.
inline void __nanosleep(unsigned int ns) {
  // Under 20 microseconds the thread only offers its time slice and returns, possibly sooner than
  // ns has passed. Code must not count on a minimum wait here.
  if (ns < 20000u) {
    std::this_thread::yield();
    return;
  }
  // The request is capped at 1,000,000 ns, so 5,000,000 asks for 1 ms. sleep_for may still take
  // longer, as the system's scheduler decides when the thread resumes.
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns < 1000000u ? ns : 1000000u));
}

// Loads through the read-only cache and the other cache hints (__ldcg
// cache globally, __ldca all levels, __ldcs streaming, __ldlu last use,
// __ldcv volatile): plain loads here; the stores with hints, plain stores.
#define KYLCU_CPURT_LDG(T)                                   \
  inline T __ldg(const T* ptr) { return *ptr; }              \
  inline T __ldcg(const T* ptr) { return *ptr; }             \
  inline T __ldca(const T* ptr) { return *ptr; }             \
  inline T __ldcs(const T* ptr) { return *ptr; }             \
  inline T __ldlu(const T* ptr) { return *ptr; }             \
  inline T __ldcv(const T* ptr) { return *ptr; }             \
  inline void __stwb(T* ptr, T value) { *ptr = value; }      \
  inline void __stcg(T* ptr, T value) { *ptr = value; }      \
  inline void __stcs(T* ptr, T value) { *ptr = value; }      \
  inline void __stwt(T* ptr, T value) { *ptr = value; }
// Each line adds one overload of all ten functions for its type. Pointers to different types do
// not convert to each other, so a type has to be listed here before a kernel can load it with
// __ldg. The pointer alone picks the store overload, and the value converts to match: an int
// stored through a float pointer is stored as a float.
KYLCU_CPURT_LDG(char)
KYLCU_CPURT_LDG(signed char)
KYLCU_CPURT_LDG(short)
KYLCU_CPURT_LDG(int)
KYLCU_CPURT_LDG(long)
KYLCU_CPURT_LDG(long long)
KYLCU_CPURT_LDG(unsigned char)
KYLCU_CPURT_LDG(unsigned short)
KYLCU_CPURT_LDG(unsigned int)
KYLCU_CPURT_LDG(unsigned long)
KYLCU_CPURT_LDG(unsigned long long)
KYLCU_CPURT_LDG(float)
KYLCU_CPURT_LDG(double)
KYLCU_CPURT_LDG(char2)
KYLCU_CPURT_LDG(char4)
KYLCU_CPURT_LDG(short2)
KYLCU_CPURT_LDG(short4)
KYLCU_CPURT_LDG(int2)
KYLCU_CPURT_LDG(int4)
KYLCU_CPURT_LDG(longlong2)
KYLCU_CPURT_LDG(uchar2)
KYLCU_CPURT_LDG(uchar4)
KYLCU_CPURT_LDG(ushort2)
KYLCU_CPURT_LDG(ushort4)
KYLCU_CPURT_LDG(uint2)
KYLCU_CPURT_LDG(uint4)
KYLCU_CPURT_LDG(ulonglong2)
KYLCU_CPURT_LDG(float2)
KYLCU_CPURT_LDG(float4)
KYLCU_CPURT_LDG(double2)
#undef KYLCU_CPURT_LDG

// Dot products of packed bytes and halves, added to c (sm_61): each
// pair's products summed with c in 32 bits, wrapping as the device does.
namespace kylcu_cpurt::intrinsics {
// Lane i of word as E, extended to 32 bits: the shift brings the lane down, the cast to E cuts it
// out, and the step through int extends it by sign or by zero. Lane 1 of 0x0000ff00 is 0xffffffff
// for signed char and 255 for unsigned char. i must stay below 4 / sizeof(E), or the shift count
// reaches 32.
template <class E>
inline unsigned int lane(unsigned int word, int i) {
  return unsigned(int(E(word >> (8 * sizeof(E) * unsigned(i)))));
}
template <class A, class B, class R>
inline R dot_bytes(unsigned int a, unsigned int b, R c) {
  // The sum is unsigned because signed overflow is undefined, while modulo 2^32 both signs give
  // the same bits: -1 times 2 is 0xffffffff * 2 = 0xfffffffe, which is -2 once converted to int.
  unsigned int sum = unsigned(c);
  for (int i = 0; i < 4; ++i) sum += lane<A>(a, i) * lane<B>(b, i);
  return R(sum);
}
// a's two 16-bit lanes times b's low (hi = false) or high two bytes.
template <class A, class B, class R>
inline R dot_halves(unsigned int a, unsigned int b, bool hi, R c) {
  unsigned int sum = unsigned(c);
  // The offset of 2 moves b's lanes to bytes 2 and 3, while a's lanes stay 0 and 1. With a =
  // 0x00030002, b = 0x00000504, hi = false and c = 0 the sum is 2 * 4 + 3 * 5 = 23.
  for (int i = 0; i < 2; ++i) sum += lane<A>(a, i) * lane<B>(b, i + (hi ? 2 : 0));
  return R(sum);
}
}  // namespace kylcu_cpurt::intrinsics

inline int __dp4a(int a, int b, int c) {
  // The bytes are named signed char because plain char is unsigned on some hosts. R is deduced
  // from c, so c also sets the return type.
  return kylcu_cpurt::intrinsics::dot_bytes<signed char, signed char>(unsigned(a), unsigned(b), c);
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  return kylcu_cpurt::intrinsics::dot_bytes<unsigned char, unsigned char>(a, b, c);
}
// The vector form repacks its operands and calls the integer form. Both are packed in the same
// byte order, so matching components still meet and the host's endianness does not change the sum.
inline int __dp4a(char4 a, char4 b, int c) {
  unsigned int x, y;
  // A copy of the bytes rather than a pointer cast, which would break the aliasing rules.
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  // The casts to int are needed: two unsigned words with an int c would match neither integer
  // overload better than the other, and the call would be ambiguous.
  return __dp4a(int(x), int(y), c);
}
inline unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
  unsigned int x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  // x, y and c are all unsigned int, so this selects the unsigned overload and the bytes are
  // zero-extended.
  return __dp4a(x, y, c);
}
inline int __dp2a_lo(int a, int b, int c) {
  // Lanes of a are read as short and bytes of b as signed char, so both keep their signs: a =
  // 0x0000ffff and b = 2 add -1 * 2 = -2 to c.
  return kylcu_cpurt::intrinsics::dot_halves<short, signed char>(unsigned(a), unsigned(b), false, c);
}
inline unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c) {
  // The same bits without signs: a = 0x0000ffff and b = 2 add 65535 * 2 = 131070 to c.
  return kylcu_cpurt::intrinsics::dot_halves<unsigned short, unsigned char>(a, b, false, c);
}
inline int __dp2a_hi(int a, int b, int c) {
  // Only b's bytes 2 and 3 take part, its low half is ignored. A full four-element product
  // therefore needs __dp2a_lo and this with a second a, the first result passed on as c.
  return kylcu_cpurt::intrinsics::dot_halves<short, signed char>(unsigned(a), unsigned(b), true, c);
}
inline unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c) {
  return kylcu_cpurt::intrinsics::dot_halves<unsigned short, unsigned char>(a, b, true, c);
}

namespace kylcu_cpurt::intrinsics {
// Ends the running kernel's launch with cudaErrorLaunchFailure (the rest of
// its block unwinds), or the process in host code.
[[noreturn]] inline void trap(const char* what) {
  // t_block is null when no block is running on this thread. There is then no launch to fail, and
  // abort ends the process.
  block_run* b = t_block;
  if (b == nullptr) std::abort();
  const uint3 t = threadIdx, k = blockIdx;
  char where[160];
  // Six indices of at most ten digits make 87 characters with the fixed text, so 160 bytes hold it
  // all, and snprintf would cut the text rather than overrun.
  std::snprintf(where, sizeof where, " in block [%u,%u,%u], thread [%u,%u,%u]", k.x, k.y, k.z, t.x, t.y, t.z);
  // The failure has to be recorded before the throw, which leaves this function and carries no
  // message of its own. The text names the intrinsic and the position, such as "__trap() in block
  // [0,0,0], thread [3,0,0]".
  fail_launch(*b->launch, cudaErrorLaunchFailure, std::string(what) + where);
  throw block_cancelled{};
}
}  // namespace kylcu_cpurt::intrinsics

// The string becomes the start of the launch's error message, which is how a trap is told from a
// breakpoint.
[[noreturn]] inline void __trap() { kylcu_cpurt::intrinsics::trap("__trap()"); }
// No debugger stops here: a breakpoint ends the launch as __trap does.
[[noreturn]] inline void __brkpt() { kylcu_cpurt::intrinsics::trap("__brkpt()"); }

#undef KYLCU_CPURT_LIBC_SINCOS
#undef KYLCU_CPURT_LIBC_SINPI
#undef KYLCU_CPURT_LIBC_RSQRT
