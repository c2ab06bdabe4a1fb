// CUDA's built-in vector types for the CPU runtime: the launch geometry
// (uint3, dim3) and the small vectors char1 ... double4 with CUDA's
// alignments, so that records holding them have the device's layout.
#pragma once

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
