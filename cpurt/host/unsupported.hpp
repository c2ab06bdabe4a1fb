// The parts of CUDA the CPU runtime does not offer, each failing to
// compile with a message that names it. Their types are defined, so that a
// program's first error is that message, not an unknown name. Part of
// kylcu_cpurt.hpp.
#pragma once

#include <type_traits>
#include <utility>

#include "cpurt/host/types.hpp"

namespace kylcu_cpurt {

template <class...>
struct unsupported : std::false_type {};

}  // namespace kylcu_cpurt

// Not offered: a call compiles only as far as this message.
#define KYLCU_CPURT_UNSUPPORTED(name, what)                                                         \
  template <class... A>                                                                             \
  inline cudaError_t name(A&&...) {                                                                 \
    static_assert(::kylcu_cpurt::unsupported<A...>::value, #name ": the CPU runtime has no " what); \
    return cudaErrorUnknown;                                                                        \
  }

// A device function not offered; T is the value it reads, or void for the
// forms that return through a pointer.
#define KYLCU_CPURT_UNSUPPORTED_READ(name, what)                                                    \
  template <class T = void, class... A>                                                             \
  inline T name(A&&...) {                                                                           \
    static_assert(::kylcu_cpurt::unsupported<A...>::value, #name ": the CPU runtime has no " what); \
    return T();                                                                                     \
  }

// --- textures and surfaces ---------------------------------------------------

typedef unsigned long long cudaTextureObject_t;
typedef unsigned long long cudaSurfaceObject_t;
struct cudaArray;
struct cudaMipmappedArray;
typedef cudaArray* cudaArray_t;
typedef const cudaArray* cudaArray_const_t;
typedef cudaMipmappedArray* cudaMipmappedArray_t;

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

struct cudaResourceDesc {
  enum cudaResourceType resType;
  union {
    struct {
      cudaArray_t array;
    } array;
    struct {
      cudaMipmappedArray_t mipmap;
    } mipmap;
    struct {
      void* devPtr;
      struct cudaChannelFormatDesc desc;
      size_t sizeInBytes;
    } linear;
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

struct cudaResourceViewDesc;

enum cudaTextureAddressMode {
  cudaAddressModeWrap = 0,
  cudaAddressModeClamp = 1,
  cudaAddressModeMirror = 2,
  cudaAddressModeBorder = 3
};
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
enum cudaSurfaceBoundaryMode { cudaBoundaryModeZero = 0, cudaBoundaryModeClamp = 1, cudaBoundaryModeTrap = 2 };

struct cudaTextureDesc {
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

// A channel description is plain data and is given as CUDA gives it; only
// what would read through it is refused.
inline cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  return cudaChannelFormatDesc{x, y, z, w, f};
}

namespace kylcu_cpurt {

template <class T, bool = std::is_arithmetic<T>::value>
struct channel_of {
  using type = T;
  static constexpr int count = 1;
};
// A vector type: its component type, as many times as fit.
template <class T>
struct channel_of<T, false> {
  using type = decltype(std::declval<T>().x);
  static constexpr int count = int(sizeof(T) / sizeof(type));
};

}  // namespace kylcu_cpurt

template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc() {
  if constexpr (std::is_void<T>::value) {
    return cudaChannelFormatDesc{0, 0, 0, 0, cudaChannelFormatKindNone};
  } else {
    using C = typename kylcu_cpurt::channel_of<T>::type;
    constexpr int n = kylcu_cpurt::channel_of<T>::count;
    constexpr int bits = int(8 * sizeof(C));
    const cudaChannelFormatKind f = std::is_floating_point<C>::value ? cudaChannelFormatKindFloat
                                    : std::is_signed<C>::value     ? cudaChannelFormatKindSigned
                                                                   : cudaChannelFormatKindUnsigned;
    return cudaChannelFormatDesc{bits, n > 1 ? bits : 0, n > 2 ? bits : 0, n > 3 ? bits : 0, f};
  }
}

KYLCU_CPURT_UNSUPPORTED(cudaCreateTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaDestroyTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaGetTextureObjectResourceDesc, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaGetTextureObjectTextureDesc, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaCreateSurfaceObject, "surface memory; write the array with plain stores")
KYLCU_CPURT_UNSUPPORTED(cudaDestroySurfaceObject, "surface memory; write the array with plain stores")
KYLCU_CPURT_UNSUPPORTED(cudaMallocArray, "CUDA arrays (texture memory); use cudaMalloc")
KYLCU_CPURT_UNSUPPORTED(cudaMalloc3DArray, "CUDA arrays (texture memory); use cudaMalloc")
KYLCU_CPURT_UNSUPPORTED(cudaMallocMipmappedArray, "CUDA arrays (texture memory); use cudaMalloc")
KYLCU_CPURT_UNSUPPORTED(cudaFreeArray, "CUDA arrays (texture memory); use cudaMalloc")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpyToArray, "CUDA arrays (texture memory); use cudaMemcpy")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy2DToArray, "CUDA arrays (texture memory); use cudaMemcpy2D")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpyFromArray, "CUDA arrays (texture memory); use cudaMemcpy")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy2DFromArray, "CUDA arrays (texture memory); use cudaMemcpy2D")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy2DToArrayAsync, "CUDA arrays (texture memory); use cudaMemcpy2DAsync")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy2DFromArrayAsync, "CUDA arrays (texture memory); use cudaMemcpy2DAsync")

KYLCU_CPURT_UNSUPPORTED_READ(tex1Dfetch, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex1D, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex2D, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex3D, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex1DLayered, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex2DLayered, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(texCubemap, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex1DLod, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex2DLod, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex3DLod, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(tex2Dgather, "texture memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf1Dread, "surface memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf2Dread, "surface memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf3Dread, "surface memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf1Dwrite, "surface memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf2Dwrite, "surface memory")
KYLCU_CPURT_UNSUPPORTED_READ(surf3Dwrite, "surface memory")

// --- 3-D memory --------------------------------------------------------------

struct cudaPos {
  size_t x, y, z;
};
struct cudaExtent {
  size_t width, height, depth;
};
struct cudaPitchedPtr {
  void* ptr;
  size_t pitch;
  size_t xsize;
  size_t ysize;
};
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  struct cudaPos srcPos;
  struct cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  struct cudaPos dstPos;
  struct cudaPitchedPtr dstPtr;
  struct cudaExtent extent;
  enum cudaMemcpyKind kind;
};

inline cudaPos make_cudaPos(size_t x, size_t y, size_t z) { return cudaPos{x, y, z}; }
inline cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) { return cudaExtent{w, h, d}; }
inline cudaPitchedPtr make_cudaPitchedPtr(void* d, size_t p, size_t xsz, size_t ysz) {
  return cudaPitchedPtr{d, p, xsz, ysz};
}

KYLCU_CPURT_UNSUPPORTED(cudaMalloc3D, "3-D memory; use cudaMallocPitch with height * depth rows")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy3D, "3-D copies; use cudaMemcpy2D on height * depth rows")
KYLCU_CPURT_UNSUPPORTED(cudaMemcpy3DAsync, "3-D copies; use cudaMemcpy2DAsync on height * depth rows")
KYLCU_CPURT_UNSUPPORTED(cudaMemset3D, "3-D memory; use cudaMemset2D on height * depth rows")
KYLCU_CPURT_UNSUPPORTED(cudaMemset3DAsync, "3-D memory; use cudaMemset2DAsync on height * depth rows")

// --- graphs: the nodes not offered --------------------------------------------

// The rest of the graph API is in cpurt/host/graph.hpp. Memory nodes would
// need device memory that exists only while a launch runs between them.
struct cudaMemAllocNodeParams {
  struct cudaMemPoolProps poolProps;
  const struct cudaMemAccessDesc* accessDescs;
  size_t accessDescCount;
  size_t bytesize;
  void* dptr;
};

KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemAllocNode, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaGraphMemAllocNodeGetParams, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemFreeNode, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaGraphMemFreeNodeGetParams, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaDeviceGraphMemTrim, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaDeviceGetGraphMemAttribute, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaDeviceSetGraphMemAttribute, "graph memory nodes; cudaMalloc before the graph, cudaFree after it")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemcpyNodeToSymbol, "copy nodes to device variables; add a cudaGraphAddMemcpyNode1D to the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemcpyNodeFromSymbol, "copy nodes from device variables; add a cudaGraphAddMemcpyNode1D from the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphMemcpyNodeSetParamsToSymbol, "copy nodes to device variables; set a 1-D copy to the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphMemcpyNodeSetParamsFromSymbol, "copy nodes from device variables; set a 1-D copy from the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecMemcpyNodeSetParamsToSymbol, "copy nodes to device variables; set a 1-D copy to the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecMemcpyNodeSetParamsFromSymbol, "copy nodes from device variables; set a 1-D copy from the cudaGetSymbolAddress")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddExternalSemaphoresSignalNode, "external semaphores; signal from a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddExternalSemaphoresWaitNode, "external semaphores; wait in a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExternalSemaphoresSignalNodeGetParams, "external semaphores; signal from a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExternalSemaphoresSignalNodeSetParams, "external semaphores; signal from a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExternalSemaphoresWaitNodeGetParams, "external semaphores; wait in a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExternalSemaphoresWaitNodeSetParams, "external semaphores; wait in a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecExternalSemaphoresSignalNodeSetParams, "external semaphores; signal from a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecExternalSemaphoresWaitNodeSetParams, "external semaphores; wait in a host node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphConditionalHandleCreate, "conditional graph nodes; decide on the host between launches")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddNode, "generic graph nodes (cudaGraphNodeParams); add each node with its own cudaGraphAdd...Node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphNodeSetParams, "generic graph nodes (cudaGraphNodeParams); set each node with its own ...SetParams")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecNodeSetParams, "generic graph nodes (cudaGraphNodeParams); set each node with its own cudaGraphExec...SetParams")
KYLCU_CPURT_UNSUPPORTED(cudaGraphKernelNodeCopyAttributes, "kernel node attributes; launch with the stream's attributes")
KYLCU_CPURT_UNSUPPORTED(cudaStreamBeginCaptureToGraph, "capture into an existing graph; capture a graph and add it as a child graph node")
KYLCU_CPURT_UNSUPPORTED(cudaGraphKernelNodeSetAttribute, "kernel node attributes; launch with the stream's attributes")
KYLCU_CPURT_UNSUPPORTED(cudaGraphKernelNodeGetAttribute, "kernel node attributes; launch with the stream's attributes")

// --- memory pools shared between processes ---------------------------------------

// cudaDevAttrMemoryPoolSupportedHandleTypes is 0: a pool is the process's own.
KYLCU_CPURT_UNSUPPORTED(cudaMemPoolExportToShareableHandle, "memory pools shared between processes; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaMemPoolImportFromShareableHandle, "memory pools shared between processes; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaMemPoolExportPointer, "memory pools shared between processes; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaMemPoolImportPointer, "memory pools shared between processes; share the data through the host")

// --- interprocess sharing --------------------------------------------------------

#define CUDA_IPC_HANDLE_SIZE 64
#define cudaIpcMemLazyEnablePeerAccess 0x01
struct cudaIpcMemHandle_st {
  char reserved[CUDA_IPC_HANDLE_SIZE];
};
struct cudaIpcEventHandle_st {
  char reserved[CUDA_IPC_HANDLE_SIZE];
};
typedef cudaIpcMemHandle_st cudaIpcMemHandle_t;
typedef cudaIpcEventHandle_st cudaIpcEventHandle_t;

KYLCU_CPURT_UNSUPPORTED(cudaIpcGetMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcOpenMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcCloseMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcGetEventHandle, "interprocess events; synchronise through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcOpenEventHandle, "interprocess events; synchronise through the host")

// --- graphics interop ----------------------------------------------------------------

// The API-specific registrations are in the interop headers, which refuse
// to be included; these are the calls every interop program makes.
struct cudaGraphicsResource;
typedef cudaGraphicsResource* cudaGraphicsResource_t;

KYLCU_CPURT_UNSUPPORTED(cudaGraphicsMapResources, "graphics interop; copy the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaGraphicsUnmapResources, "graphics interop; copy the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaGraphicsResourceGetMappedPointer, "graphics interop; copy the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaGraphicsSubResourceGetMappedArray, "graphics interop; copy the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaGraphicsResourceSetMapFlags, "graphics interop; copy the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaGraphicsUnregisterResource, "graphics interop; copy the data through the host")

// --- the driver's entry points ----------------------------------------------------

// There is no driver underneath whose functions a program could call.
KYLCU_CPURT_UNSUPPORTED(cudaGetDriverEntryPoint, "driver API; call the runtime API")
KYLCU_CPURT_UNSUPPORTED(cudaGetDriverEntryPointByVersion, "driver API; call the runtime API")

// --- device launches' low-level form ------------------------------------------

template <class... A>
inline void* cudaGetParameterBuffer(A&&...) {
  static_assert(::kylcu_cpurt::unsupported<A...>::value,
                "cudaGetParameterBuffer: the CPU runtime has no parameter buffers for device launches; launch "
                "with <<<>>>");
  return nullptr;
}
KYLCU_CPURT_UNSUPPORTED(cudaLaunchDevice, "parameter buffers for device launches; launch with <<<>>>")
