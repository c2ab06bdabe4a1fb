// CUDA arrays, texture objects and surface objects on the CPU runtime: the
// types and the runtime API, with CUDA's names and signatures. An array is a
// device block (the copy checks know it); a texture or surface object is a
// handle into a table that the fetch functions (cpurt/device/texture.hpp)
// read. 3-D copies and allocations are here too, as they serve arrays.
// Part of kylcu_cpurt.hpp.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "cpurt/host/types.hpp"

// Gives host code the types and calls for putting data in CUDA arrays and reading it through
// texture and surface objects. A channel description, often from cudaCreateChannelDesc<T>(), fixes
// the element layout when an array is allocated, and the copy calls then move data in or out. A
// cudaResourceDesc names the array or memory, and creation turns it, for textures together with a
// cudaTextureDesc, into an integer handle for kernels. Teardown runs the other way: the objects
// are destroyed before the storage under them is freed. The description and make_ helpers are
// defined inline, while the runtime calls are only declared and report through cudaError_t.
typedef unsigned long long cudaTextureObject_t;
// The same integer type as a texture handle, so the compiler accepts either where the other is
// meant, and no function can be overloaded on the two.
typedef unsigned long long cudaSurfaceObject_t;
// Incomplete in this header: host code can pass pointers to it around but cannot take its size or
// look inside.
struct cudaArray;
struct cudaMipmappedArray;
typedef cudaArray* cudaArray_t;
// For calls that only read an array. A cudaArray_t converts to it implicitly, but not the other
// way.
typedef const cudaArray* cudaArray_const_t;
typedef cudaMipmappedArray* cudaMipmappedArray_t;
typedef const cudaMipmappedArray* cudaMipmappedArray_const_t;

// The cudaCreateChannelDesc helpers that pick the kind themselves yield only Signed, Unsigned,
// Float and None. The other kinds have to be given explicitly.
enum cudaChannelFormatKind {
  cudaChannelFormatKindSigned = 0, cudaChannelFormatKindUnsigned = 1, cudaChannelFormatKindFloat = 2,
  cudaChannelFormatKindNone = 3, cudaChannelFormatKindNV12 = 4, cudaChannelFormatKindUnsignedNormalized8X1 = 5,
  cudaChannelFormatKindUnsignedNormalized8X2 = 6, cudaChannelFormatKindUnsignedNormalized8X4 = 7,
  cudaChannelFormatKindUnsignedNormalized16X1 = 8, cudaChannelFormatKindUnsignedNormalized16X2 = 9,
  cudaChannelFormatKindUnsignedNormalized16X4 = 10, cudaChannelFormatKindSignedNormalized8X1 = 11,
  cudaChannelFormatKindSignedNormalized8X2 = 12, cudaChannelFormatKindSignedNormalized8X4 = 13,
  cudaChannelFormatKindSignedNormalized16X1 = 14, cudaChannelFormatKindSignedNormalized16X2 = 15,
  cudaChannelFormatKindSignedNormalized16X4 = 16, cudaChannelFormatKindUnsignedBlockCompressed1 = 17,
  cudaChannelFormatKindUnsignedBlockCompressed1SRGB = 18, cudaChannelFormatKindUnsignedBlockCompressed2 = 19,
  cudaChannelFormatKindUnsignedBlockCompressed2SRGB = 20, cudaChannelFormatKindUnsignedBlockCompressed3 = 21,
  cudaChannelFormatKindUnsignedBlockCompressed3SRGB = 22, cudaChannelFormatKindUnsignedBlockCompressed4 = 23,
  cudaChannelFormatKindSignedBlockCompressed4 = 24, cudaChannelFormatKindUnsignedBlockCompressed5 = 25,
  cudaChannelFormatKindSignedBlockCompressed5 = 26, cudaChannelFormatKindUnsignedBlockCompressed6H = 27,
  cudaChannelFormatKindSignedBlockCompressed6H = 28, cudaChannelFormatKindUnsignedBlockCompressed7 = 29,
  cudaChannelFormatKindUnsignedBlockCompressed7SRGB = 30, cudaChannelFormatKindUnsignedNormalized1010102 = 31
};

// Each of x, y, z and w is the width of that component in bits, zero when it is absent. A float4
// is {32, 32, 32, 32, Float} and a single unsigned char is {8, 0, 0, 0, Unsigned}.
struct cudaChannelFormatDesc {
  int x, y, z, w;
  enum cudaChannelFormatKind f;
};

enum cudaResourceType {
  cudaResourceTypeArray = 0x00,
  cudaResourceTypeMipmappedArray = 0x01,
  cudaResourceTypeLinear = 0x02,
  cudaResourceTypePitch2D = 0x03
};

// resType says which member of the union is meant, so set both together and read only the matching
// one. A zero-filled descriptor is not neutral: it says cudaResourceTypeArray with a null array.
struct cudaResourceDesc {
  enum cudaResourceType resType;
  union {
    struct {
      cudaArray_t array;
    } array;
    struct {
      cudaMipmappedArray_t mipmap;
    } mipmap;
    // Plain device memory read as a one-dimensional row. The size is in bytes, so 256 floats need
    // 1024 here, not 256.
    struct {
      void* devPtr;
      struct cudaChannelFormatDesc desc;
      size_t sizeInBytes;
    } linear;
    // Width and height count elements while the pitch counts bytes: a row of 100 floats needs a
    // pitch of at least 400.
    struct {
      void* devPtr;
      struct cudaChannelFormatDesc desc;
      size_t width;
      size_t height;
      size_t pitchInBytes;
    } pitch2D;
  } res;
  unsigned int flags;
};


enum cudaTextureAddressMode {
  cudaAddressModeWrap = 0,
  cudaAddressModeClamp = 1,
  cudaAddressModeMirror = 2,
  cudaAddressModeBorder = 3
};
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
// Normalized reads map an integer's range to floating point, so an unsigned 8-bit 255 is fetched
// as 1.0. Element reads return the stored type.
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
enum cudaSurfaceBoundaryMode { cudaBoundaryModeZero = 0, cudaBoundaryModeClamp = 1, cudaBoundaryModeTrap = 2 };

// Zero-filling it before setting fields selects wrap addressing, point filtering, element-type
// reads and unnormalized coordinates, since those are the zero values.
struct cudaTextureDesc {
  // One mode for each coordinate, in the order x, y, z.
  enum cudaTextureAddressMode addressMode[3];
  enum cudaTextureFilterMode filterMode;
  enum cudaTextureReadMode readMode;
  int sRGB;
  float borderColor[4];
  int normalizedCoords;
  unsigned int maxAnisotropy;
  enum cudaTextureFilterMode mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  int disableTrilinearOptimization;
  int seamlessCubemap;
};

enum cudaResourceViewFormat {
  cudaResViewFormatNone = 0x00, cudaResViewFormatUnsignedChar1 = 0x01, cudaResViewFormatUnsignedChar2 = 0x02,
  cudaResViewFormatUnsignedChar4 = 0x03, cudaResViewFormatSignedChar1 = 0x04, cudaResViewFormatSignedChar2 = 0x05,
  cudaResViewFormatSignedChar4 = 0x06, cudaResViewFormatUnsignedShort1 = 0x07, cudaResViewFormatUnsignedShort2 = 0x08,
  cudaResViewFormatUnsignedShort4 = 0x09, cudaResViewFormatSignedShort1 = 0x0a, cudaResViewFormatSignedShort2 = 0x0b,
  cudaResViewFormatSignedShort4 = 0x0c, cudaResViewFormatUnsignedInt1 = 0x0d, cudaResViewFormatUnsignedInt2 = 0x0e,
  cudaResViewFormatUnsignedInt4 = 0x0f, cudaResViewFormatSignedInt1 = 0x10, cudaResViewFormatSignedInt2 = 0x11,
  cudaResViewFormatSignedInt4 = 0x12, cudaResViewFormatHalf1 = 0x13, cudaResViewFormatHalf2 = 0x14,
  cudaResViewFormatHalf4 = 0x15, cudaResViewFormatFloat1 = 0x16, cudaResViewFormatFloat2 = 0x17,
  cudaResViewFormatFloat4 = 0x18
};
struct cudaResourceViewDesc {
  enum cudaResourceViewFormat format;
  size_t width;
  size_t height;
  size_t depth;
  unsigned int firstMipmapLevel;
  unsigned int lastMipmapLevel;
  unsigned int firstLayer;
  unsigned int lastLayer;
};

// The flags of cudaMallocArray, cudaMalloc3DArray and cudaMallocMipmappedArray.
#define cudaArrayDefault 0x00
// These are separate bits and may be or-ed: a layered array that surfaces can write is 0x01 | 0x02
// = 0x03.
#define cudaArrayLayered 0x01
#define cudaArraySurfaceLoadStore 0x02
#define cudaArrayCubemap 0x04
#define cudaArrayTextureGather 0x08
#define cudaArrayColorAttachment 0x20
#define cudaArraySparse 0x40
#define cudaArrayDeferredMapping 0x80
// Unlike the array flags these are codes, not bits to combine: 0x03 means 3D, not 1D with 2D. A
// layered form is its base code plus 0xF0, as in 0x02 to 0xF2 and 0x0C to 0xFC.
#define cudaTextureType1D 0x01
#define cudaTextureType2D 0x02
#define cudaTextureType3D 0x03
#define cudaTextureTypeCubemap 0x0C
#define cudaTextureType1DLayered 0xF1
#define cudaTextureType2DLayered 0xF2
#define cudaTextureTypeCubemapLayered 0xFC
#define cudaSurfaceType1D 0x01
#define cudaSurfaceType2D 0x02
#define cudaSurfaceType3D 0x03
#define cudaSurfaceTypeCubemap 0x0C
#define cudaSurfaceType1DLayered 0xF1
#define cudaSurfaceType2DLayered 0xF2
#define cudaSurfaceTypeCubemapLayered 0xFC

// --- channel descriptions -----------------------------------------------------

inline cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  // Stores the values as given, with no check that the widths suit the kind.
  return cudaChannelFormatDesc{x, y, z, w, f};
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf() {
  // Half needs its own helpers because a 16-bit integer type standing in for it would be described
  // as an integer: cudaCreateChannelDesc<unsigned short>() gives {16, 0, 0, 0, Unsigned}.
  return cudaChannelFormatDesc{16, 0, 0, 0, cudaChannelFormatKindFloat};
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf1() { return cudaCreateChannelDescHalf(); }
inline cudaChannelFormatDesc cudaCreateChannelDescHalf2() {
  return cudaChannelFormatDesc{16, 16, 0, 0, cudaChannelFormatKindFloat};
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf4() {
  return cudaChannelFormatDesc{16, 16, 16, 16, cudaChannelFormatKindFloat};
}

namespace kylcu_cpurt {

// The defaulted bool picks the version: arithmetic types land here and count as one component, and
// other types go to the specialization below.
template <class T, bool = std::is_arithmetic<T>::value>
struct channel_of {
  using type = T;
  static constexpr int count = 1;
};
// A vector type: its component type, as many times as fit.
template <class T>
struct channel_of<T, false> {
  using type = decltype(std::declval<T>().x);
  // Counts by size, so a float4 gives 16 / 4 = 4, and any padding in T would count as components
  // too. T must have a member x, or this fails to compile.
  static constexpr int count = int(sizeof(T) / sizeof(type));
};

}  // namespace kylcu_cpurt

template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc() {
  // Handled apart because void has neither a size nor a member x. With if constexpr the other
  // branch is not instantiated for it.
  if constexpr (std::is_void<T>::value) {
    return cudaChannelFormatDesc{0, 0, 0, 0, cudaChannelFormatKindNone};
  } else {
    using C = typename kylcu_cpurt::channel_of<T>::type;
    constexpr int n = kylcu_cpurt::channel_of<T>::count;
    constexpr int bits = int(8 * sizeof(C));
    // Floating point has to be tested first, since std::is_signed is also true for float and
    // double and would label them as signed integers. Plain char follows the platform's
    // signedness.
    const cudaChannelFormatKind f = std::is_floating_point<C>::value ? cudaChannelFormatKindFloat
                                    : std::is_signed<C>::value     ? cudaChannelFormatKindSigned
                                                                   : cudaChannelFormatKindUnsigned;
    // Fills components from the front and leaves the rest zero. For short2, bits is 16 and n is 2,
    // giving {16, 16, 0, 0, Signed}.
    return cudaChannelFormatDesc{bits, n > 1 ? bits : 0, n > 2 ? bits : 0, n > 3 ? bits : 0, f};
  }
}

// --- 3-D memory ---------------------------------------------------------------

struct cudaPos {
  size_t x, y, z;
};
struct cudaExtent {
  size_t width, height, depth;
};
// The pitch is the byte distance between rows and ysize the rows in a slice, so slices lie pitch *
// ysize bytes apart. With pitch 512 and ysize 10, row 3 of slice 2 starts at 512 * (2 * 10 + 3) =
// 11776.
struct cudaPitchedPtr {
  void* ptr;
  size_t pitch;
  size_t xsize;
  size_t ysize;
};
// Each side is given either as an array or as a pitched pointer, never both. Zero-fill the struct
// first, so that the unused one is null and the positions start at the origin.
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  struct cudaPos srcPos;
  struct cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  struct cudaPos dstPos;
  struct cudaPitchedPtr dstPtr;
  // The unit of the width depends on the two sides. With a float4 array involved, 64 means 64
  // elements, or 1024 bytes; between two pitched blocks it means 64 bytes. Starting at element 4
  // of the pitched side takes an x of 64 in either case.
  struct cudaExtent extent;
  enum cudaMemcpyKind kind;
};

inline cudaPos make_cudaPos(size_t x, size_t y, size_t z) { return cudaPos{x, y, z}; }
inline cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) { return cudaExtent{w, h, d}; }
inline cudaPitchedPtr make_cudaPitchedPtr(void* d, size_t p, size_t xsz, size_t ysz) {
  // Filled by position, as in the other make_ helpers, so reordering the struct's size_t members
  // would swap values without a compile error.
  return cudaPitchedPtr{d, p, xsz, ysz};
}

// cudaMallocPitch's rows, height * depth of them.
cudaError_t cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent);
// Sets bytes, not elements, and the extent's width is in bytes: a value of 1 leaves each int as
// 0x01010101.
cudaError_t cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent);
cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent,
                              cudaStream_t stream = nullptr);
// Between pitched memory and arrays in any combination; the extent and an
// array's position count elements when an array takes part, bytes otherwise
// (a pitched side's x always counts bytes).
cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p);
cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream = nullptr);

// --- arrays -------------------------------------------------------------------

// An array's elements lie row after row, slice after slice (depth, layers,
// cube faces), with no padding: a row is width * element bytes.
cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height = 0,
                            unsigned int flags = 0);
// With layers or cube faces, depth counts them. Given the packed layout, element (3, 2, 1) of an 8
// by 4 float array lies ((1 * 4 + 2) * 8 + 3) * 4 = 204 bytes in.
cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                              unsigned int flags = 0);
// Level 0 has the full extent and each further level halves it, so 64 by 32 is followed by 32 by
// 16.
cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmappedArray, const cudaChannelFormatDesc* desc,
                                     cudaExtent extent, unsigned int numLevels, unsigned int flags = 0);
// The level still belongs to the mipmapped array: do not pass it to cudaFreeArray, and do not use
// it after cudaFreeMipmappedArray.
cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* levelArray, cudaMipmappedArray_const_t mipmappedArray,
                                       unsigned int level);
// Destroy the texture and surface objects over the array first, as they do not keep it alive.
cudaError_t cudaFreeArray(cudaArray_t array);
cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray);
cudaError_t cudaArrayGetInfo(cudaChannelFormatDesc* desc, cudaExtent* extent, unsigned int* flags,
                             cudaArray_t array);
cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, cudaArray_const_t array);

// Offsets and widths in bytes, heights in rows, as CUDA counts them; the
// rows are those of the array's first slice.
cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind);
// Only the plain memory side takes a pitch, as the array's rows are packed. To read 20 floats a
// row from column 10, pass a wOffset of 40 and a width of 80.
cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                                  size_t width, size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DArrayToArray(cudaArray_t dst, size_t wOffsetDst, size_t hOffsetDst, cudaArray_const_t src,
                                     size_t wOffsetSrc, size_t hOffsetSrc, size_t width, size_t height,
                                     cudaMemcpyKind kind = cudaMemcpyDeviceToDevice);
// Host memory given to an asynchronous copy must stay valid, and a source unchanged, until the
// stream has passed the copy.
cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream = nullptr);
cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                       size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream = nullptr);
// The older forms: count bytes from (wOffset, hOffset) on, row after row.
cudaError_t cudaMemcpyToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t count,
                              cudaMemcpyKind kind);
// The run carries on into the next row: with 32-byte rows, a wOffset of 24 and a count of 40 take
// 8 bytes from the first row and 32 from the second.
cudaError_t cudaMemcpyFromArray(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset, size_t count,
                                cudaMemcpyKind kind);
cudaError_t cudaMemcpyToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t count,
                                   cudaMemcpyKind kind, cudaStream_t stream = nullptr);
cudaError_t cudaMemcpyFromArrayAsync(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                                     size_t count, cudaMemcpyKind kind, cudaStream_t stream = nullptr);

// --- texture and surface objects -----------------------------------------------

// Resource views are not offered: a non-null pResViewDesc fails with
// cudaErrorNotSupported, naming them.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const cudaResourceViewDesc* pResViewDesc);
// Ends the handle only. The array or memory under it stays allocated and is still the caller's to
// free.
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);
cudaError_t cudaGetTextureObjectResourceDesc(cudaResourceDesc* pResDesc, cudaTextureObject_t texObject);
cudaError_t cudaGetTextureObjectTextureDesc(cudaTextureDesc* pTexDesc, cudaTextureObject_t texObject);
// Creation refuses a resource view, so no texture object has one to report here.
cudaError_t cudaGetTextureObjectResourceViewDesc(cudaResourceViewDesc* pResViewDesc, cudaTextureObject_t texObject);
// Over an array made with cudaArraySurfaceLoadStore.
cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* pSurfObject, const cudaResourceDesc* pResDesc);
// As with textures, the array outlives the handle and must be freed separately.
cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surfObject);
cudaError_t cudaGetSurfaceObjectResourceDesc(cudaResourceDesc* pResDesc, cudaSurfaceObject_t surfObject);
