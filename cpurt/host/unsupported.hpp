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

// Delays each refusal until a program really uses the name. The value is false whatever types are
// given, but because it depends on template parameters, the static_assert can only be judged once
// a template is instantiated; a plain static_assert(false) could reject the header itself. The
// macros below wrap that check in functions taking any arguments, and texture and surface wrap it
// in class templates. The plain records carry no check, so a program can declare and fill them
// until a refused call receives them. A specialisation that made the value true would let the
// matching call compile and fail at run time instead.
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
  // The check depends on T, so it fires when the class is instantiated, as a variable such as
  // texture<float, 2> tex requires; merely naming a pointer to it does not instantiate it and
  // passes. dim and mode play no part in the check. They are parameters with defaults so that
  // texture<float>, texture<float, 2> and the form with a read mode all reach this message instead
  // of an error about the number of template arguments.
  static_assert(::kylcu_cpurt::unsupported<T>::value,
                "texture<T, dim>: the CPU runtime has no texture references (removed in CUDA 12); "
                "use a cudaTextureObject_t");
};
template <class T, int dim = 1>
struct surface {
  // T is handed to the check and used nowhere else, so surface<void, 2>, a common spelling,
  // reaches the message too. A member of type T would add an error of its own for void.
  static_assert(::kylcu_cpurt::unsupported<T>::value,
                "surface<T, dim>: the CPU runtime has no surface references (removed in CUDA 12); "
                "use a cudaSurfaceObject_t");
};
// Left incomplete on purpose: code may name it and hold pointers to it, as the reference calls
// need, but cannot create one or take its size.
struct textureReference;
struct surfaceReference;

// Each line defines a whole function template, so it needs no semicolon. The last argument must be
// a string literal that finishes the sentence: this one gives "cudaBindTexture: the CPU runtime
// has no texture references (removed in CUDA 12); use cudaCreateTextureObject". The return type is
// spelled out, so an unevaluated use such as decltype of a call does not instantiate the body and
// does not trigger the message.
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

// --- graphs: the nodes not offered --------------------------------------------

// The rest of the graph API is in cpurt/host/graph.hpp. Memory nodes would
// need device memory that exists only while a launch runs between them.
struct cudaMemAllocNodeParams {
  // Held by value, so cudaMemPoolProps must already be a complete type here; this header has to
  // come after the one that defines it.
  struct cudaMemPoolProps poolProps;
  // Only a pointer, with its element count in the next field, so the description type need not be
  // complete at this point.
  const struct cudaMemAccessDesc* accessDescs;
  size_t accessDescCount;
  size_t bytesize;
  // No address is delivered here, since the graph calls that take this record stop the build.
  void* dptr;
};

// When one of these functions becomes available, its line has to go. The template takes any
// arguments exactly, so it would stay a rival overload: a real function with a size_t parameter,
// called with the int 4, needs a conversion, the template needs none, and overload resolution
// would pick the template and its error. An ordinary function wins only when its match is equally
// good.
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
  // A fixed 64 bytes with no meaning attached, so programs that copy a handle into a message or
  // take its sizeof compile as far as the refused call.
  char reserved[CUDA_IPC_HANDLE_SIZE];
};
// A type of its own although its layout equals the memory handle's, so code that overloads on the
// two, or mixes them up, is treated as two distinct types require.
struct cudaIpcEventHandle_st {
  char reserved[CUDA_IPC_HANDLE_SIZE];
};
typedef cudaIpcMemHandle_st cudaIpcMemHandle_t;
typedef cudaIpcEventHandle_st cudaIpcEventHandle_t;

// These calls refuse at build time, so no handle is ever filled in by them; a program that only
// declares handles still builds.
KYLCU_CPURT_UNSUPPORTED(cudaIpcGetMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcOpenMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcCloseMemHandle, "interprocess memory; share the data through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcGetEventHandle, "interprocess events; synchronise through the host")
KYLCU_CPURT_UNSUPPORTED(cudaIpcOpenEventHandle, "interprocess events; synchronise through the host")

// --- graphics interop ----------------------------------------------------------------

// The API-specific registrations are in the interop headers, which refuse
// to be included; these are the calls every interop program makes.
struct cudaGraphicsResource;
// The handle is a pointer to a type left incomplete here, so it can be declared, set to null and
// passed by value or by address without the definition.
typedef cudaGraphicsResource* cudaGraphicsResource_t;

// Each call is refused separately, so a program that maps a resource, fetches its pointer and
// unmaps it can get one message per step, each naming its own function.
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
  // Written out because the macro's functions return cudaError_t. Callers store this result in a
  // pointer, and an error code there would add a conversion error that hides the real message.
  static_assert(::kylcu_cpurt::unsupported<A...>::value,
                "cudaGetParameterBuffer: the CPU runtime has no parameter buffers for device launches; launch "
                "with <<<>>>");
  // Gives the body a value of its declared type; no built program reaches it, because
  // instantiating the function fails first.
  return nullptr;
}
// Returns an error code like the other calls, so the macro fits again.
KYLCU_CPURT_UNSUPPORTED(cudaLaunchDevice, "parameter buffers for device launches; launch with <<<>>>")
