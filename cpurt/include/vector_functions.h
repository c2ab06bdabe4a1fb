// CUDA's make_* functions for the vector types of vector_types.h: each
// builds the aggregate from its components, in the order x, y, z, w.
#pragma once

#define __VECTOR_FUNCTIONS_H__

#include "vector_types.h"

// Builds small vector values from scalars, usable in constant expressions as long as the types
// stay literal aggregates. The braces fill members by position, so reordering the members of a
// type would silently swap components. They also forbid narrowing: were a member made narrower
// than its parameter, the build would stop here. Conversion of what the caller passes happens
// earlier, at the call, and is silent: make_char1(300) receives 300 - 256 = 44.
inline constexpr char1 make_char1(signed char x) { return char1{x}; }
inline constexpr char2 make_char2(signed char x, signed char y) { return char2{x, y}; }
inline constexpr char3 make_char3(signed char x, signed char y, signed char z) { return char3{x, y, z}; }
// The parameters are signed char, not char, whose sign depends on the platform; -1 therefore stays
// -1 everywhere.
inline constexpr char4 make_char4(signed char x, signed char y, signed char z, signed char w) {
  return char4{x, y, z, w};
}
inline constexpr uchar1 make_uchar1(unsigned char x) { return uchar1{x}; }
inline constexpr uchar2 make_uchar2(unsigned char x, unsigned char y) { return uchar2{x, y}; }
inline constexpr uchar3 make_uchar3(unsigned char x, unsigned char y, unsigned char z) { return uchar3{x, y, z}; }
// Components wrap modulo 256 at the call, so 255 is kept but 256 arrives as 0; clamp colour values
// before calling.
inline constexpr uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
  return uchar4{x, y, z, w};
}
inline constexpr short1 make_short1(short x) { return short1{x}; }
inline constexpr short2 make_short2(short x, short y) { return short2{x, y}; }
inline constexpr short3 make_short3(short x, short y, short z) { return short3{x, y, z}; }
inline constexpr short4 make_short4(short x, short y, short z, short w) { return short4{x, y, z, w}; }
inline constexpr ushort1 make_ushort1(unsigned short x) { return ushort1{x}; }
inline constexpr ushort2 make_ushort2(unsigned short x, unsigned short y) { return ushort2{x, y}; }
inline constexpr ushort3 make_ushort3(unsigned short x, unsigned short y, unsigned short z) { return ushort3{x, y, z}; }
// With 16-bit shorts, -1 arrives as 65535 and 65536 as 0.
inline constexpr ushort4 make_ushort4(unsigned short x, unsigned short y, unsigned short z, unsigned short w) {
  return ushort4{x, y, z, w};
}
inline constexpr int1 make_int1(int x) { return int1{x}; }
inline constexpr int2 make_int2(int x, int y) { return int2{x, y}; }
inline constexpr int3 make_int3(int x, int y, int z) { return int3{x, y, z}; }
inline constexpr int4 make_int4(int x, int y, int z, int w) { return int4{x, y, z, w}; }
inline constexpr uint1 make_uint1(unsigned int x) { return uint1{x}; }
inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return uint2{x, y}; }
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
// A negative argument wraps as well: with 32-bit ints, -1 becomes 4294967295.
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
  return uint4{x, y, z, w};
}
// The width of long follows the platform, 8 bytes on 64-bit Linux and 4 on 64-bit Windows, so a
// value above 2147483647 survives only on the first. The longlong forms hold it on both.
inline constexpr long1 make_long1(long x) { return long1{x}; }
inline constexpr long2 make_long2(long x, long y) { return long2{x, y}; }
inline constexpr long3 make_long3(long x, long y, long z) { return long3{x, y, z}; }
inline constexpr long4 make_long4(long x, long y, long z, long w) { return long4{x, y, z, w}; }
// The parameters equal those of make_long4, so overloading could not choose between the result
// types; the function's name has to.
inline constexpr long4_16a make_long4_16a(long x, long y, long z, long w) { return long4_16a{x, y, z, w}; }
inline constexpr long4_32a make_long4_32a(long x, long y, long z, long w) { return long4_32a{x, y, z, w}; }
inline constexpr ulong1 make_ulong1(unsigned long x) { return ulong1{x}; }
inline constexpr ulong2 make_ulong2(unsigned long x, unsigned long y) { return ulong2{x, y}; }
inline constexpr ulong3 make_ulong3(unsigned long x, unsigned long y, unsigned long z) { return ulong3{x, y, z}; }
inline constexpr ulong4 make_ulong4(unsigned long x, unsigned long y, unsigned long z, unsigned long w) {
  return ulong4{x, y, z, w};
}
// As with the signed forms, only the result type differs from make_ulong4, and the caller picks it
// by name.
inline constexpr ulong4_16a make_ulong4_16a(unsigned long x, unsigned long y, unsigned long z, unsigned long w) {
  return ulong4_16a{x, y, z, w};
}
inline constexpr ulong4_32a make_ulong4_32a(unsigned long x, unsigned long y, unsigned long z, unsigned long w) {
  return ulong4_32a{x, y, z, w};
}
inline constexpr longlong1 make_longlong1(long long x) { return longlong1{x}; }
inline constexpr longlong2 make_longlong2(long long x, long long y) { return longlong2{x, y}; }
inline constexpr longlong3 make_longlong3(long long x, long long y, long long z) { return longlong3{x, y, z}; }
inline constexpr longlong4 make_longlong4(long long x, long long y, long long z, long long w) {
  return longlong4{x, y, z, w};
}
inline constexpr ulonglong1 make_ulonglong1(unsigned long long x) { return ulonglong1{x}; }
inline constexpr ulonglong2 make_ulonglong2(unsigned long long x, unsigned long long y) { return ulonglong2{x, y}; }
inline constexpr ulonglong3 make_ulonglong3(unsigned long long x, unsigned long long y, unsigned long long z) {
  return ulonglong3{x, y, z};
}
// With 64-bit components, -1 arrives as 18446744073709551615, the largest value.
inline constexpr ulonglong4 make_ulonglong4(unsigned long long x, unsigned long long y, unsigned long long z,
                                            unsigned long long w) {
  return ulonglong4{x, y, z, w};
}
// Double and integer arguments are rounded to float at the call: 16777217 becomes 16777216, since
// a float carries 24 significant bits.
inline constexpr float1 make_float1(float x) { return float1{x}; }
inline constexpr float2 make_float2(float x, float y) { return float2{x, y}; }
inline constexpr float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
// Doubles carry 53 significant bits, so 16777217 is kept exactly here.
inline constexpr double1 make_double1(double x) { return double1{x}; }
inline constexpr double2 make_double2(double x, double y) { return double2{x, y}; }
inline constexpr double3 make_double3(double x, double y, double z) { return double3{x, y, z}; }
inline constexpr double4 make_double4(double x, double y, double z, double w) { return double4{x, y, z, w}; }
// Same four components as make_double4 in a separate type; code that expects one type cannot rely
// on an implicit conversion from the other unless vector_types.h defines it.
inline constexpr double4_16a make_double4_16a(double x, double y, double z, double w) {
  return double4_16a{x, y, z, w};
}
inline constexpr double4_32a make_double4_32a(double x, double y, double z, double w) {
  return double4_32a{x, y, z, w};
}
