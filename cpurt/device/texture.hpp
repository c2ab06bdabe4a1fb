// What kernels read textures and surfaces with: the fetch functions
// (tex1Dfetch, tex1D, tex2D, tex3D, the layered, cubemap, Lod, Grad and
// gather forms) and the surface reads and writes, as the CUDA programming
// guide's texture-fetching appendix defines them: address modes on
// normalised or texel coordinates, point sampling, linear filtering with
// weights in 9-bit fixed point (8 fractional bits), normalised reads and
// sRGB, mipmap levels chosen by level of detail with the texture's bias and
// clamps. Texels are plain loads of the memory they lie in, so the
// sanitizer and the race checker see every read. Part of kylcu_cpurt.hpp.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "cpurt/device/block.hpp"
#include "cpurt/host/texture.hpp"

namespace kylcu_cpurt::tex {

enum class channel : unsigned char { s8, u8, s16, u16, s32, u32, f16, f32 };

struct format {
  channel type = channel::f32;
  int channels = 1;
  unsigned elem = 4;  // bytes of one element
};

// One level of an array, or the linear or pitched memory of a texture:
// elements row after row, slice after slice (the depth of a 3-D array, or
// its layers and cube faces).
struct image {
  char* data = nullptr;
  size_t width = 0, height = 1, depth = 1;
  size_t pitch = 0, slice = 0;  // bytes between rows, between slices
};

enum class shape : unsigned char { linear, d1, d2, d3, layered1, layered2, cube, cube_layered };
constexpr int max_levels = 16;

// A texture or surface object. The table keeps each one for good (a
// destroyed slot is used again), so that a stale handle is caught by its
// serial instead of reading freed memory.
struct object {
  std::atomic<unsigned> serial{0};  // the live handle's high bits; 0 when free
  bool surface = false;
  bool mipmapped = false;
  shape form = shape::linear;
  format fmt{};
  unsigned flags = 0;  // the array's
  int levels = 1;
  image level[max_levels];
  cudaResourceDesc res{};
  cudaTextureDesc desc{};
};

// A handle is serial << slot_bits | slot, never 0.
constexpr unsigned slot_bits = 20;
constexpr size_t max_objects = size_t(1) << 16;
extern std::atomic<object*> g_objects[max_objects];

// Fails the launch naming the call and the handle (or, in host code, aborts).
[[noreturn]] void bad_object(unsigned long long handle, bool surface, const char* call);
[[noreturn]] void bad_use(const char* call, const std::string& what);

// The handle's object; relaxed loads, as the launch that passed the handle
// orders its creation before the kernel.
inline const object& find(unsigned long long handle, bool surface, const char* call) {
  const size_t slot = size_t(handle & ((1u << slot_bits) - 1));
  const unsigned serial = unsigned(handle >> slot_bits);
  if (slot < max_objects && serial != 0) {
    const object* o = g_objects[slot].load(std::memory_order_relaxed);
    if (o != nullptr && o->serial.load(std::memory_order_relaxed) == serial && o->surface == surface) return *o;
  }
  bad_object(handle, surface, call);
}

inline const char* shape_name(shape s) {
  switch (s) {
    case shape::linear: return "linear memory";
    case shape::d1: return "a 1-D array";
    case shape::d2: return "a 2-D array or pitched memory";
    case shape::d3: return "a 3-D array";
    case shape::layered1: return "a 1-D layered array";
    case shape::layered2: return "a 2-D layered array";
    case shape::cube: return "a cubemap array";
    case shape::cube_layered: return "a layered cubemap array";
  }
  return "an array";
}

inline const object& find_shaped(unsigned long long handle, bool surface, shape want, const char* call) {
  const object& o = find(handle, surface, call);
  if (o.form != want)
    bad_use(call, std::string("reads ") + shape_name(want) + " but the object is over " + shape_name(o.form));
  return o;
}

inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h >> 15) << 31;
  const int e = (h >> 10) & 0x1f;
  uint32_t m = h & 0x3ffu;
  uint32_t bits;
  if (e == 0x1f) {
    bits = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | (uint32_t(e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    int s = 0;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      ++s;
    }
    bits = sign | (uint32_t(113 - s) << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Channel k of the element at p, as stored.
inline double raw_channel(const format& f, const char* p, int k) {
  switch (f.type) {
    case channel::s8: return reinterpret_cast<const int8_t*>(p)[k];
    case channel::u8: return reinterpret_cast<const uint8_t*>(p)[k];
    case channel::s16: return reinterpret_cast<const int16_t*>(p)[k];
    case channel::u16: return reinterpret_cast<const uint16_t*>(p)[k];
    case channel::s32: return reinterpret_cast<const int32_t*>(p)[k];
    case channel::u32: return reinterpret_cast<const uint32_t*>(p)[k];
    case channel::f16: return half_to_float(reinterpret_cast<const uint16_t*>(p)[k]);
    case channel::f32: return reinterpret_cast<const float*>(p)[k];
  }
  return 0;
}

// The appendix's conversions of cudaReadModeNormalizedFloat: unsigned
// integers to [0, 1], signed ones to [-1, 1].
inline float normalised(channel c, double v) {
  switch (c) {
    case channel::u8: return float(v) / 255.0f;
    case channel::u16: return float(v) / 65535.0f;
    case channel::s8: return std::fmax(float(v) / 127.0f, -1.0f);
    case channel::s16: return std::fmax(float(v) / 32767.0f, -1.0f);
    default: return float(v);
  }
}

inline float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// One fetch's result: each channel exact, integers included.
struct texel {
  double v[4] = {0, 0, 0, 0};
};

struct sampler {
  const object* o;
  const image* im;
  cudaTextureAddressMode mode[3];
  bool normalized_coords;
  bool normalize_read;  // cudaReadModeNormalizedFloat on an integer format
  bool srgb;
};

inline sampler make_sampler(const object& o, int level) {
  sampler s{&o, &o.level[level], {}, o.desc.normalizedCoords != 0, false, false};
  for (int a = 0; a < 3; ++a) {
    cudaTextureAddressMode m = o.desc.addressMode[a];
    // Wrap and mirror need normalised coordinates; without them a GPU clamps.
    if (!s.normalized_coords && (m == cudaAddressModeWrap || m == cudaAddressModeMirror)) m = cudaAddressModeClamp;
    s.mode[a] = m;
  }
  const channel c = o.fmt.type;
  s.normalize_read = o.desc.readMode == cudaReadModeNormalizedFloat && c != channel::f16 && c != channel::f32;
  s.srgb = s.normalize_read && o.desc.sRGB != 0 && c == channel::u8;
  return s;
}

// A texel index after the address mode; false when it lies in the border.
inline bool address(long long& i, long long n, cudaTextureAddressMode m) {
  if (i >= 0 && i < n) return true;
  switch (m) {
    case cudaAddressModeWrap:
      i %= n;
      if (i < 0) i += n;
      return true;
    case cudaAddressModeMirror: {
      long long r = i % (2 * n);
      if (r < 0) r += 2 * n;
      i = r < n ? r : 2 * n - 1 - r;
      return true;
    }
    case cudaAddressModeBorder: return false;
    default: i = i < 0 ? 0 : n - 1; return true;
  }
}

// The texel (i, j) of slice k, converted as the read mode says, or the
// border colour.
inline texel texel_at(const sampler& s, long long i, long long j, long long k, int dims) {
  const image& im = *s.im;
  bool inside = address(i, (long long)im.width, s.mode[0]);
  if (dims >= 2) inside = address(j, (long long)im.height, s.mode[1]) && inside;
  if (dims >= 3) inside = address(k, (long long)im.depth, s.mode[2]) && inside;
  texel t;
  const object& o = *s.o;
  if (!inside) {
    for (int c = 0; c < 4; ++c) t.v[c] = o.desc.borderColor[c];
    return t;
  }
  const char* p = im.data + size_t(k) * im.slice + size_t(j) * im.pitch + size_t(i) * o.fmt.elem;
  for (int c = 0; c < o.fmt.channels; ++c) {
    const double r = raw_channel(o.fmt, p, c);
    if (s.normalize_read) {
      float f = normalised(o.fmt.type, r);
      if (s.srgb && c < 3) f = srgb_to_linear(f);
      t.v[c] = f;
    } else {
      t.v[c] = r;
    }
  }
  return t;
}

// A coordinate in texels: a normalised one wrapped or mirrored as the
// appendix says (frac(x); 1 - frac(x) where floor(x) is odd), then scaled.
inline float to_texels(float c, size_t n, bool normalized, cudaTextureAddressMode m) {
  if (!normalized) return c;
  if (m == cudaAddressModeWrap) {
    c -= std::floor(c);
  } else if (m == cudaAddressModeMirror) {
    const float f = std::floor(c);
    c -= f;
    if (std::fmod(f, 2.0f) != 0.0f) c = 1.0f - c;
  }
  return c * float(n);
}

inline long long index_of(float f) {
  if (!(f == f)) return 0;
  if (f < -1e9f) return -1000000000LL;
  if (f > 1e9f) return 1000000000LL;
  return (long long)f;
}

// A filter weight in 1.8 fixed point: frac(x) rounded to 1/256.
inline float weight(float frac) { return std::floor(frac * 256.0f + 0.5f) / 256.0f; }

// Point sampling or linear filtering at texel coordinates (u, v, w) of a
// level; `slice` is the layer or face for layered and cube textures.
inline texel filter(const sampler& s, int dims, float u, float v, float w, long long slice) {
  const bool linear = s.o->desc.filterMode == cudaFilterModeLinear;
  if (!linear) {
    const long long i = index_of(std::floor(u));
    const long long j = dims >= 2 ? index_of(std::floor(v)) : 0;
    const long long k = dims >= 3 ? index_of(std::floor(w)) : slice;
    return texel_at(s, i, j, k, dims);
  }
  float a[3] = {0, 0, 0};
  long long base[3] = {0, 0, slice};
  const float c[3] = {u, v, w};
  for (int d = 0; d < dims; ++d) {
    const float b = c[d] - 0.5f;
    const float f = std::floor(b);
    base[d] = index_of(f);
    a[d] = weight(b - f);
  }
  texel r;
  const int nk = dims >= 3 ? 2 : 1, nj = dims >= 2 ? 2 : 1;
  for (int dk = 0; dk < nk; ++dk)
    for (int dj = 0; dj < nj; ++dj)
      for (int di = 0; di < 2; ++di) {
        float wgt = di ? a[0] : 1.0f - a[0];
        if (dims >= 2) wgt *= dj ? a[1] : 1.0f - a[1];
        if (dims >= 3) wgt *= dk ? a[2] : 1.0f - a[2];
        const texel t = texel_at(s, base[0] + di, base[1] + dj, base[2] + dk, dims);
        for (int ch = 0; ch < 4; ++ch) r.v[ch] = double(float(r.v[ch]) + wgt * float(t.v[ch]));
      }
  return r;
}

// A fetch at coordinates given as the texture takes them, on level l.
inline texel sample_level(const object& o, int l, int dims, float x, float y, float z, long long slice,
                          bool cube_face) {
  const sampler s = make_sampler(o, l);
  const image& im = *s.im;
  float u, v = 0, w = 0;
  if (cube_face) {
    // Face coordinates are normalised; each face is clamped at its edges.
    u = std::fmin(std::fmax(x, 0.0f), 1.0f) * float(im.width);
    v = std::fmin(std::fmax(y, 0.0f), 1.0f) * float(im.height);
    sampler c = s;
    c.mode[0] = c.mode[1] = cudaAddressModeClamp;
    return filter(c, 2, u, v, 0, slice);
  }
  // Unnormalised coordinates count level 0's texels.
  const image& l0 = o.level[0];
  const float sx = s.normalized_coords || l == 0 ? 1.0f : float(im.width) / float(l0.width);
  const float sy = s.normalized_coords || l == 0 ? 1.0f : float(im.height) / float(l0.height);
  const float sz = s.normalized_coords || l == 0 ? 1.0f : float(im.depth) / float(l0.depth);
  u = to_texels(x * sx, im.width, s.normalized_coords, s.mode[0]);
  if (dims >= 2) v = to_texels(y * sy, im.height, s.normalized_coords, s.mode[1]);
  if (dims >= 3) w = to_texels(z * sz, im.depth, s.normalized_coords, s.mode[2]);
  return filter(s, dims, u, v, w, slice);
}

// The level of detail after the texture's bias and clamps, and the levels
// there are; with a point mipmap filter the nearest level, with a linear one
// the two around it weighted in 1.8 fixed point.
inline texel sample(const object& o, int dims, float x, float y, float z, long long slice, float lod,
                    bool cube_face = false) {
  if (!o.mipmapped) return sample_level(o, 0, dims, x, y, z, slice, cube_face);
  float l = lod + o.desc.mipmapLevelBias;
  l = std::fmin(std::fmax(l, o.desc.minMipmapLevelClamp), o.desc.maxMipmapLevelClamp);
  l = std::fmin(std::fmax(l, 0.0f), float(o.levels - 1));
  if (!(l == l)) l = 0;
  if (o.desc.mipmapFilterMode == cudaFilterModePoint) {
    const int n = int(std::floor(l + 0.5f));
    return sample_level(o, n < o.levels ? n : o.levels - 1, dims, x, y, z, slice, cube_face);
  }
  const int l0 = int(std::floor(l));
  const float f = weight(l - float(l0));
  const texel a = sample_level(o, l0, dims, x, y, z, slice, cube_face);
  if (f == 0.0f || l0 + 1 >= o.levels) return a;
  const texel b = sample_level(o, l0 + 1, dims, x, y, z, slice, cube_face);
  texel r;
  for (int c = 0; c < 4; ++c) r.v[c] = double((1.0f - f) * float(a.v[c]) + f * float(b.v[c]));
  return r;
}

// The level of detail of gradients (in the coordinates' units), without
// anisotropy: log2 of the longer one in texels of level 0.
inline float lod_of(const object& o, int dims, const float* dx, const float* dy) {
  const image& im = o.level[0];
  // A cube's directions span a face's width on every axis.
  const bool cube = o.form == shape::cube || o.form == shape::cube_layered;
  const float n[3] = {float(im.width), cube ? float(im.width) : float(im.height), cube ? float(im.width) : float(im.depth)};
  float lx = 0, ly = 0;
  for (int d = 0; d < dims; ++d) {
    const float s = o.desc.normalizedCoords || cube ? n[d] : 1.0f;
    lx += dx[d] * s * dx[d] * s;
    ly += dy[d] * s * dy[d] * s;
  }
  return 0.5f * std::log2(std::fmax(std::fmax(lx, ly), 1e-30f));
}

// A cube direction's face and its coordinates in [0, 1], by the appendix's
// table of major axes.
inline int cube_face(float x, float y, float z, float* u, float* v) {
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  float m, s, t;
  int face;
  if (ax >= ay && ax >= az) {
    m = ax;
    face = x >= 0 ? 0 : 1;
    s = x >= 0 ? -z : z;
    t = -y;
  } else if (ay >= az) {
    m = ay;
    face = y >= 0 ? 2 : 3;
    s = x;
    t = y >= 0 ? z : -z;
  } else {
    m = az;
    face = z >= 0 ? 4 : 5;
    s = z >= 0 ? x : -x;
    t = -y;
  }
  if (m == 0) m = 1;
  *u = (s / m + 1.0f) * 0.5f;
  *v = (t / m + 1.0f) * 0.5f;
  return face;
}

template <class C>
constexpr bool texel_component =
    std::is_same<C, char>::value || std::is_same<C, signed char>::value || std::is_same<C, unsigned char>::value ||
    std::is_same<C, short>::value || std::is_same<C, unsigned short>::value || std::is_same<C, int>::value ||
    std::is_same<C, unsigned int>::value || std::is_same<C, float>::value;

template <class T>
inline T result(const texel& t) {
  using C = typename channel_of<T>::type;
  constexpr int n = channel_of<T>::count;
  static_assert(texel_component<C> && (n == 1 || n == 2 || n == 4) && sizeof(T) == n * sizeof(C),
                "a texture fetch returns char, short, int, their unsigned forms or float, with 1, 2 or 4 components");
  C c[4] = {};
  for (int k = 0; k < n; ++k) {
    if constexpr (std::is_floating_point<C>::value)
      c[k] = C(t.v[k]);
    else
      c[k] = C((long long)t.v[k]);
  }
  T r;
  std::memcpy(static_cast<void*>(&r), c, sizeof(T));
  return r;
}

inline texel fetch_linear(unsigned long long h, int x) {
  const object& o = find_shaped(h, false, shape::linear, "tex1Dfetch");
  const sampler s = make_sampler(o, 0);
  texel t;
  // Past the end a fetch from linear memory reads zeros.
  if (x < 0 || size_t(x) >= o.level[0].width) return t;
  sampler c = s;
  c.mode[0] = cudaAddressModeClamp;
  return texel_at(c, x, 0, 0, 1);
}

inline texel fetch_gather(unsigned long long h, float x, float y, int comp) {
  const object& o = find_shaped(h, false, shape::d2, "tex2Dgather");
  if (o.res.resType == cudaResourceTypeArray && (o.flags & cudaArrayTextureGather) == 0)
    bad_use("tex2Dgather", "reads an array made without cudaArrayTextureGather");
  if (comp < 0 || comp > 3) comp = 0;
  const sampler s = make_sampler(o, 0);
  const float u = to_texels(x, s.im->width, s.normalized_coords, s.mode[0]) - 0.5f;
  const float v = to_texels(y, s.im->height, s.normalized_coords, s.mode[1]) - 0.5f;
  const long long i = index_of(std::floor(u)), j = index_of(std::floor(v));
  // The four texels of the bilinear footprint: (i, j+1), (i+1, j+1), (i+1, j), (i, j).
  const long long di[4] = {0, 1, 1, 0}, dj[4] = {1, 1, 0, 0};
  texel r;
  for (int k = 0; k < 4; ++k) r.v[k] = texel_at(s, i + di[k], j + dj[k], 0, 2).v[comp];
  return r;
}

inline long long layer_of(const object& o, int layer) {
  const long long n = (long long)o.level[0].depth;
  return layer < 0 ? 0 : layer >= n ? n - 1 : layer;
}

inline texel fetch_cube(const object& o, float x, float y, float z, long long layer, float lod) {
  float u, v;
  const int face = cube_face(x, y, z, &u, &v);
  return sample(o, 2, u, v, 0, layer * 6 + face, lod, true);
}

inline long long cube_layer(const object& o, int layer) {
  const long long n = (long long)o.level[0].depth / 6;
  return layer < 0 ? 0 : layer >= n ? n - 1 : layer;
}

// --- surfaces ----------------------------------------------------------------

[[noreturn]] void surface_out_of_bounds(const char* call, const object& o, long long x, long long y, long long z,
                                        int dims, size_t bytes);

// The place of a surface access of `bytes` at byte x, row y, slice z, after
// the boundary mode; null when a zero-mode access lies outside.
inline char* surface_at(const char* call, unsigned long long h, shape form, long long x, long long y, long long z,
                        int dims, size_t bytes, cudaSurfaceBoundaryMode mode) {
  const object& o = find_shaped(h, true, form, call);
  const image& im = o.level[0];
  const long long row = (long long)(im.width * o.fmt.elem);
  const long long lim[3] = {row - (long long)bytes, (long long)im.height - 1, (long long)im.depth - 1};
  long long at[3] = {x, dims >= 2 ? y : 0, z};
  bool inside = true;
  for (int a = 0; a < 3; ++a) inside = inside && at[a] >= 0 && at[a] <= lim[a];
  if (!inside) {
    if (mode != cudaBoundaryModeZero && mode != cudaBoundaryModeClamp)
      surface_out_of_bounds(call, o, x, y, z, dims, bytes);
    // An access wider than a row has nowhere to clamp to.
    if (mode == cudaBoundaryModeZero || lim[0] < 0) return nullptr;
    for (int a = 0; a < 3; ++a) at[a] = at[a] < 0 ? 0 : at[a] > lim[a] ? lim[a] : at[a];
  }
  return im.data + size_t(at[2]) * im.slice + size_t(at[1]) * im.pitch + size_t(at[0]);
}

template <class T>
inline T surface_read(const char* call, unsigned long long h, shape form, long long x, long long y, long long z,
                      int dims, cudaSurfaceBoundaryMode mode) {
  T r;
  std::memset(static_cast<void*>(&r), 0, sizeof(T));
  if (const char* p = surface_at(call, h, form, x, y, z, dims, sizeof(T), mode))
    std::memcpy(static_cast<void*>(&r), p, sizeof(T));
  return r;
}

template <class T>
inline void surface_write(const char* call, const T& value, unsigned long long h, shape form, long long x,
                          long long y, long long z, int dims, cudaSurfaceBoundaryMode mode) {
  if (char* p = surface_at(call, h, form, x, y, z, dims, sizeof(T), mode))
    std::memcpy(p, static_cast<const void*>(&value), sizeof(T));
}

}  // namespace kylcu_cpurt::tex

// --- texture fetches -----------------------------------------------------------

#define KYLCU_CPURT_TEX(name, params, ...)                                  \
  template <class T>                                                        \
  inline T name(cudaTextureObject_t t KYLCU_CPURT_UNPAREN params) {         \
    namespace tx = ::kylcu_cpurt::tex;                                      \
    return tx::result<T>(__VA_ARGS__);                                      \
  }
#define KYLCU_CPURT_UNPAREN(...) , __VA_ARGS__

namespace kylcu_cpurt::tex {
inline texel fetch(unsigned long long h, shape form, const char* call, int dims, float x, float y, float z,
                   int layer, float lod) {
  const object& o = find_shaped(h, false, form, call);
  long long slice = 0;
  if (form == shape::layered1 || form == shape::layered2) slice = layer_of(o, layer);
  return sample(o, dims, x, y, z, slice, lod);
}
inline texel fetch_cube_at(unsigned long long h, shape form, const char* call, float x, float y, float z, int layer,
                           float lod) {
  const object& o = find_shaped(h, false, form, call);
  return fetch_cube(o, x, y, z, form == shape::cube_layered ? cube_layer(o, layer) : 0, lod);
}
inline float lod1(unsigned long long h, shape form, const char* call, float dx, float dy) {
  return lod_of(find_shaped(h, false, form, call), 1, &dx, &dy);
}
inline float lod2(unsigned long long h, shape form, const char* call, float2 dx, float2 dy) {
  const float a[2] = {dx.x, dx.y}, b[2] = {dy.x, dy.y};
  return lod_of(find_shaped(h, false, form, call), 2, a, b);
}
inline float lod3(unsigned long long h, shape form, const char* call, float4 dx, float4 dy) {
  const float a[3] = {dx.x, dx.y, dx.z}, b[3] = {dy.x, dy.y, dy.z};
  return lod_of(find_shaped(h, false, form, call), 3, a, b);
}
}  // namespace kylcu_cpurt::tex

KYLCU_CPURT_TEX(tex1Dfetch, (int x), tx::fetch_linear(t, x))
KYLCU_CPURT_TEX(tex1D, (float x), tx::fetch(t, tx::shape::d1, "tex1D", 1, x, 0, 0, 0, 0))
KYLCU_CPURT_TEX(tex1DLod, (float x, float level), tx::fetch(t, tx::shape::d1, "tex1DLod", 1, x, 0, 0, 0, level))
KYLCU_CPURT_TEX(tex1DGrad, (float x, float dPdx, float dPdy),
                tx::fetch(t, tx::shape::d1, "tex1DGrad", 1, x, 0, 0, 0,
                          tx::lod1(t, tx::shape::d1, "tex1DGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(tex2D, (float x, float y), tx::fetch(t, tx::shape::d2, "tex2D", 2, x, y, 0, 0, 0))
KYLCU_CPURT_TEX(tex2DLod, (float x, float y, float level),
                tx::fetch(t, tx::shape::d2, "tex2DLod", 2, x, y, 0, 0, level))
KYLCU_CPURT_TEX(tex2DGrad, (float x, float y, float2 dPdx, float2 dPdy),
                tx::fetch(t, tx::shape::d2, "tex2DGrad", 2, x, y, 0, 0,
                          tx::lod2(t, tx::shape::d2, "tex2DGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(tex2Dgather, (float x, float y, int comp = 0), tx::fetch_gather(t, x, y, comp))
KYLCU_CPURT_TEX(tex3D, (float x, float y, float z), tx::fetch(t, tx::shape::d3, "tex3D", 3, x, y, z, 0, 0))
KYLCU_CPURT_TEX(tex3DLod, (float x, float y, float z, float level),
                tx::fetch(t, tx::shape::d3, "tex3DLod", 3, x, y, z, 0, level))
KYLCU_CPURT_TEX(tex3DGrad, (float x, float y, float z, float4 dPdx, float4 dPdy),
                tx::fetch(t, tx::shape::d3, "tex3DGrad", 3, x, y, z, 0,
                          tx::lod3(t, tx::shape::d3, "tex3DGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(tex1DLayered, (float x, int layer),
                tx::fetch(t, tx::shape::layered1, "tex1DLayered", 1, x, 0, 0, layer, 0))
KYLCU_CPURT_TEX(tex1DLayeredLod, (float x, int layer, float level),
                tx::fetch(t, tx::shape::layered1, "tex1DLayeredLod", 1, x, 0, 0, layer, level))
KYLCU_CPURT_TEX(tex1DLayeredGrad, (float x, int layer, float dPdx, float dPdy),
                tx::fetch(t, tx::shape::layered1, "tex1DLayeredGrad", 1, x, 0, 0, layer,
                          tx::lod1(t, tx::shape::layered1, "tex1DLayeredGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(tex2DLayered, (float x, float y, int layer),
                tx::fetch(t, tx::shape::layered2, "tex2DLayered", 2, x, y, 0, layer, 0))
KYLCU_CPURT_TEX(tex2DLayeredLod, (float x, float y, int layer, float level),
                tx::fetch(t, tx::shape::layered2, "tex2DLayeredLod", 2, x, y, 0, layer, level))
KYLCU_CPURT_TEX(tex2DLayeredGrad, (float x, float y, int layer, float2 dPdx, float2 dPdy),
                tx::fetch(t, tx::shape::layered2, "tex2DLayeredGrad", 2, x, y, 0, layer,
                          tx::lod2(t, tx::shape::layered2, "tex2DLayeredGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(texCubemap, (float x, float y, float z),
                tx::fetch_cube_at(t, tx::shape::cube, "texCubemap", x, y, z, 0, 0))
KYLCU_CPURT_TEX(texCubemapLod, (float x, float y, float z, float level),
                tx::fetch_cube_at(t, tx::shape::cube, "texCubemapLod", x, y, z, 0, level))
KYLCU_CPURT_TEX(texCubemapGrad, (float x, float y, float z, float4 dPdx, float4 dPdy),
                tx::fetch_cube_at(t, tx::shape::cube, "texCubemapGrad", x, y, z, 0,
                                  tx::lod3(t, tx::shape::cube, "texCubemapGrad", dPdx, dPdy)))
KYLCU_CPURT_TEX(texCubemapLayered, (float x, float y, float z, int layer),
                tx::fetch_cube_at(t, tx::shape::cube_layered, "texCubemapLayered", x, y, z, layer, 0))
KYLCU_CPURT_TEX(texCubemapLayeredLod, (float x, float y, float z, int layer, float level),
                tx::fetch_cube_at(t, tx::shape::cube_layered, "texCubemapLayeredLod", x, y, z, layer, level))

#undef KYLCU_CPURT_TEX

// The forms that return through a pointer.
#define KYLCU_CPURT_TEX_OUT(name, params, args)                                              \
  template <class T>                                                                         \
  inline void name(T* ret, cudaTextureObject_t t KYLCU_CPURT_UNPAREN params) {               \
    *ret = name<T>(t KYLCU_CPURT_UNPAREN args);                                              \
  }
KYLCU_CPURT_TEX_OUT(tex1Dfetch, (int x), (x))
KYLCU_CPURT_TEX_OUT(tex1D, (float x), (x))
KYLCU_CPURT_TEX_OUT(tex1DLod, (float x, float level), (x, level))
KYLCU_CPURT_TEX_OUT(tex1DGrad, (float x, float dPdx, float dPdy), (x, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(tex2D, (float x, float y), (x, y))
KYLCU_CPURT_TEX_OUT(tex2DLod, (float x, float y, float level), (x, y, level))
KYLCU_CPURT_TEX_OUT(tex2DGrad, (float x, float y, float2 dPdx, float2 dPdy), (x, y, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(tex2Dgather, (float x, float y, int comp = 0), (x, y, comp))
KYLCU_CPURT_TEX_OUT(tex3D, (float x, float y, float z), (x, y, z))
KYLCU_CPURT_TEX_OUT(tex3DLod, (float x, float y, float z, float level), (x, y, z, level))
KYLCU_CPURT_TEX_OUT(tex3DGrad, (float x, float y, float z, float4 dPdx, float4 dPdy), (x, y, z, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(tex1DLayered, (float x, int layer), (x, layer))
KYLCU_CPURT_TEX_OUT(tex1DLayeredLod, (float x, int layer, float level), (x, layer, level))
KYLCU_CPURT_TEX_OUT(tex1DLayeredGrad, (float x, int layer, float dPdx, float dPdy), (x, layer, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(tex2DLayered, (float x, float y, int layer), (x, y, layer))
KYLCU_CPURT_TEX_OUT(tex2DLayeredLod, (float x, float y, int layer, float level), (x, y, layer, level))
KYLCU_CPURT_TEX_OUT(tex2DLayeredGrad, (float x, float y, int layer, float2 dPdx, float2 dPdy),
                    (x, y, layer, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(texCubemap, (float x, float y, float z), (x, y, z))
KYLCU_CPURT_TEX_OUT(texCubemapLod, (float x, float y, float z, float level), (x, y, z, level))
KYLCU_CPURT_TEX_OUT(texCubemapGrad, (float x, float y, float z, float4 dPdx, float4 dPdy), (x, y, z, dPdx, dPdy))
KYLCU_CPURT_TEX_OUT(texCubemapLayered, (float x, float y, float z, int layer), (x, y, z, layer))
KYLCU_CPURT_TEX_OUT(texCubemapLayeredLod, (float x, float y, float z, int layer, float level),
                    (x, y, z, layer, level))
#undef KYLCU_CPURT_TEX_OUT
#undef KYLCU_CPURT_UNPAREN

// --- surface reads and writes ---------------------------------------------------

// x counts bytes, as in CUDA; y rows; the last coordinate a slice, layer or face.
#define KYLCU_CPURT_SURF(name, form, dims, params, Y, Z)                                                          \
  template <class T>                                                                                              \
  inline T name##read(cudaSurfaceObject_t s, int x KYLCU_CPURT_SURF_P params,                                     \
                      cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {                                      \
    return ::kylcu_cpurt::tex::surface_read<T>(#name "read", s, ::kylcu_cpurt::tex::shape::form, x, Y, Z, dims,   \
                                               mode);                                                             \
  }                                                                                                               \
  template <class T>                                                                                              \
  inline void name##read(T* ret, cudaSurfaceObject_t s, int x KYLCU_CPURT_SURF_P params,                          \
                         cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {                                   \
    *ret = ::kylcu_cpurt::tex::surface_read<T>(#name "read", s, ::kylcu_cpurt::tex::shape::form, x, Y, Z, dims,   \
                                               mode);                                                             \
  }                                                                                                               \
  template <class T>                                                                                              \
  inline void name##write(T data, cudaSurfaceObject_t s, int x KYLCU_CPURT_SURF_P params,                         \
                          cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {                                  \
    ::kylcu_cpurt::tex::surface_write<T>(#name "write", data, s, ::kylcu_cpurt::tex::shape::form, x, Y, Z, dims,  \
                                         mode);                                                                   \
  }
#define KYLCU_CPURT_SURF_P(...) __VA_ARGS__

KYLCU_CPURT_SURF(surf1D, d1, 1, (), 0, 0)
KYLCU_CPURT_SURF(surf2D, d2, 2, (, int y), y, 0)
KYLCU_CPURT_SURF(surf3D, d3, 3, (, int y, int z), y, z)
KYLCU_CPURT_SURF(surf1DLayered, layered1, 1, (, int layer), 0, layer)
KYLCU_CPURT_SURF(surf2DLayered, layered2, 2, (, int y, int layer), y, layer)
KYLCU_CPURT_SURF(surfCubemap, cube, 2, (, int y, int face), y, face)
KYLCU_CPURT_SURF(surfCubemapLayered, cube_layered, 2, (, int y, int layerFace), y, layerFace)

#undef KYLCU_CPURT_SURF
#undef KYLCU_CPURT_SURF_P
