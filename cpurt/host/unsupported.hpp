// The parts of CUDA the CPU runtime does not offer, each failing to
// compile with a message that names it. Their types are defined, so that a
// program's first error is that message, not an unknown name. Part of
// kylcu_cpurt.hpp.
#pragma once

#include <type_traits>
#include <utility>

#include "cpurt/host/texture.hpp"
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

// --- texture and surface references ------------------------------------------

// CUDA 12 removed them: texture and surface objects (cpurt/host/texture.hpp)
// take their place. Declaring one stops the build with this message.
template <class T, int dim = 1, enum cudaTextureReadMode mode = cudaReadModeElementType>
struct texture {
  static_assert(::kylcu_cpurt::unsupported<T>::value,
                "texture<T, dim>: the CPU runtime has no texture references (removed in CUDA 12); "
                "use a cudaTextureObject_t");
};
template <class T, int dim = 1>
struct surface {
  static_assert(::kylcu_cpurt::unsupported<T>::value,
                "surface<T, dim>: the CPU runtime has no surface references (removed in CUDA 12); "
                "use a cudaSurfaceObject_t");
};
struct textureReference;
struct surfaceReference;

KYLCU_CPURT_UNSUPPORTED(cudaBindTexture, "texture references (removed in CUDA 12); use cudaCreateTextureObject")
KYLCU_CPURT_UNSUPPORTED(cudaBindTexture2D, "texture references (removed in CUDA 12); use cudaCreateTextureObject")
KYLCU_CPURT_UNSUPPORTED(cudaBindTextureToArray, "texture references (removed in CUDA 12); use cudaCreateTextureObject")
KYLCU_CPURT_UNSUPPORTED(cudaBindTextureToMipmappedArray,
                        "texture references (removed in CUDA 12); use cudaCreateTextureObject")
KYLCU_CPURT_UNSUPPORTED(cudaUnbindTexture, "texture references (removed in CUDA 12); use cudaDestroyTextureObject")
KYLCU_CPURT_UNSUPPORTED(cudaGetTextureReference, "texture references (removed in CUDA 12); use cudaTextureObject_t")
KYLCU_CPURT_UNSUPPORTED(cudaGetTextureAlignmentOffset, "texture references (removed in CUDA 12); use cudaTextureObject_t")
KYLCU_CPURT_UNSUPPORTED(cudaBindSurfaceToArray, "surface references (removed in CUDA 12); use cudaCreateSurfaceObject")
KYLCU_CPURT_UNSUPPORTED(cudaGetSurfaceReference, "surface references (removed in CUDA 12); use cudaSurfaceObject_t")

// --- graphs and stream capture -----------------------------------------------

struct CUgraph_st;
struct CUgraphNode_st;
struct CUgraphExec_st;
typedef CUgraph_st* cudaGraph_t;
typedef CUgraphNode_st* cudaGraphNode_t;
typedef CUgraphExec_st* cudaGraphExec_t;

enum cudaStreamCaptureMode {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2
};
enum cudaStreamCaptureStatus {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  cudaStreamCaptureStatusInvalidated = 2
};

struct cudaKernelNodeParams {
  void* func;
  dim3 gridDim;
  dim3 blockDim;
  unsigned int sharedMemBytes;
  void** kernelParams;
  void** extra;
};
struct cudaMemsetParams {
  void* dst;
  size_t pitch;
  unsigned int value;
  unsigned int elementSize;
  size_t width;
  size_t height;
};
struct cudaHostNodeParams {
  cudaHostFn_t fn;
  void* userData;
};

KYLCU_CPURT_UNSUPPORTED(cudaGraphCreate, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphDestroy, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphClone, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddKernelNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemcpyNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemcpyNode1D, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddMemsetNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddHostNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddEmptyNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddChildGraphNode, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphAddDependencies, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphGetNodes, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphKernelNodeSetParams, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphInstantiate, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphInstantiateWithFlags, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphLaunch, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphUpload, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecDestroy, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecUpdate, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphExecKernelNodeSetParams, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphDebugDotPrint, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamBeginCapture, "graph capture; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamEndCapture, "graph capture; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamIsCapturing, "graph capture; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamGetCaptureInfo, "graph capture; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaThreadExchangeStreamCaptureMode, "graph capture; launch the work on a stream")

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
