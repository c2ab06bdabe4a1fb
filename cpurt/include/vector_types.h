// CUDA's built-in vector types for the CPU runtime: the launch geometry
// (uint3, dim3) and the small vectors char1 ... double4 with CUDA's
// alignments, so that records holding them have the device's layout.
#pragma once

#define __VECTOR_TYPES_H__

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Plain aggregates, as on the device: the two- and four-element forms are
// aligned to their whole size (up to 16 bytes), the one- and three-element
// forms to their element. long follows the platform (8 bytes on Linux, 4 on
// Windows), as it does for nvcc.
#define KYLCU_VECTOR_TYPES(name, T, align2, align4) \
  struct name##1 {                                  \
    T x;                                            \
  };                                                \
  struct alignas(align2) name##2 {                  \
    T x, y;                                         \
  };                                                \
  struct name##3 {                                  \
    T x, y, z;                                      \
  };                                                \
  struct alignas(align4) name##4 {                  \
    T x, y, z, w;                                   \
  };

KYLCU_VECTOR_TYPES(char, signed char, 2, 4)
KYLCU_VECTOR_TYPES(uchar, unsigned char, 2, 4)
KYLCU_VECTOR_TYPES(short, short, 4, 8)
KYLCU_VECTOR_TYPES(ushort, unsigned short, 4, 8)
KYLCU_VECTOR_TYPES(int, int, 8, 16)
KYLCU_VECTOR_TYPES(float, float, 8, 16)
KYLCU_VECTOR_TYPES(long, long, 2 * sizeof(long), 16)
KYLCU_VECTOR_TYPES(ulong, unsigned long, 2 * sizeof(unsigned long), 16)
KYLCU_VECTOR_TYPES(longlong, long long, 16, 16)
KYLCU_VECTOR_TYPES(ulonglong, unsigned long long, 16, 16)
KYLCU_VECTOR_TYPES(double, double, 16, 16)
#undef KYLCU_VECTOR_TYPES

// uint3 is the launch geometry's, above.
struct uint1 {
  unsigned int x;
};
struct alignas(8) uint2 {
  unsigned int x, y;
};
struct alignas(16) uint4 {
  unsigned int x, y, z, w;
};

// CUDA 13's four-element forms of the 8-byte types with an explicit
// alignment: 16 bytes (as the plain forms above) or their whole 32 bytes.
#define KYLCU_VECTOR_TYPES_4A(name, T) \
  struct alignas(16) name##4_16a {     \
    T x, y, z, w;                      \
  };                                   \
  struct alignas(32) name##4_32a {     \
    T x, y, z, w;                      \
  };

KYLCU_VECTOR_TYPES_4A(long, long)
KYLCU_VECTOR_TYPES_4A(ulong, unsigned long)
KYLCU_VECTOR_TYPES_4A(longlong, long long)
KYLCU_VECTOR_TYPES_4A(ulonglong, unsigned long long)
KYLCU_VECTOR_TYPES_4A(double, double)
#undef KYLCU_VECTOR_TYPES_4A
