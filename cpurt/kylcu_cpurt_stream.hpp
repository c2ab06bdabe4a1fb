// Streams and events. Work on a stream runs at once on the host, so each
// stream keeps its order trivially; the handles are still checked, so that
// a destroyed or made-up stream or event fails as on a GPU. Also the parts
// of CUDA this runtime does not offer, each failing to compile with a
// message that says so. Part of kylcu_cpurt.hpp, which includes it.
#pragma once

#include <cstddef>
#include <type_traits>

struct CUstream_st;
struct CUevent_st;
typedef CUstream_st* cudaStream_t;
typedef CUevent_st* cudaEvent_t;

#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream = nullptr);

namespace kylcu_cpurt {

// True for the default streams and for streams created and not destroyed.
bool valid_stream(cudaStream_t stream);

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

KYLCU_CPURT_UNSUPPORTED(cudaMallocManaged, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaMemPrefetchAsync, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaMemAdvise, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaCreateTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaDestroyTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaCreateSurfaceObject, "surface memory; write the array with plain stores")
KYLCU_CPURT_UNSUPPORTED(cudaMallocArray, "CUDA arrays (texture memory); use cudaMalloc")
KYLCU_CPURT_UNSUPPORTED(cudaLaunchCooperativeKernel, "cooperative launches (grid-wide synchronisation)")
KYLCU_CPURT_UNSUPPORTED(cudaLaunchKernel, "launch by address; use KYLCU_LAUNCH")
KYLCU_CPURT_UNSUPPORTED(cudaGraphCreate, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphInstantiate, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaGraphLaunch, "graphs; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamBeginCapture, "graph capture; launch the work on a stream")
KYLCU_CPURT_UNSUPPORTED(cudaStreamEndCapture, "graph capture; launch the work on a stream")

template <class T, class... A>
inline T tex1Dfetch(A&&...) {
  static_assert(::kylcu_cpurt::unsupported<A...>::value, "tex1Dfetch: the CPU runtime has no texture memory");
  return T();
}
template <class T, class... A>
inline T tex2D(A&&...) {
  static_assert(::kylcu_cpurt::unsupported<A...>::value, "tex2D: the CPU runtime has no texture memory");
  return T();
}
template <class T, class... A>
inline T tex3D(A&&...) {
  static_assert(::kylcu_cpurt::unsupported<A...>::value, "tex3D: the CPU runtime has no texture memory");
  return T();
}

// Cooperative groups: the names a kernel would use, each stopping the build
// with the message.
namespace cooperative_groups {
class thread_block;
class grid_group;
class coalesced_group;
template <unsigned Size, class Parent = void>
class thread_block_tile;
#define KYLCU_CPURT_NO_GROUPS(name)                                                              \
  template <class... A>                                                                          \
  inline void name(A&&...) {                                                                     \
    static_assert(::kylcu_cpurt::unsupported<A...>::value,                                       \
                  "cooperative_groups::" #name ": the CPU runtime has no cooperative groups; use " \
                  "__syncthreads and the warp operations");                                      \
  }
KYLCU_CPURT_NO_GROUPS(this_thread_block)
KYLCU_CPURT_NO_GROUPS(this_grid)
KYLCU_CPURT_NO_GROUPS(coalesced_threads)
KYLCU_CPURT_NO_GROUPS(tiled_partition)
KYLCU_CPURT_NO_GROUPS(sync)
KYLCU_CPURT_NO_GROUPS(reduce)
#undef KYLCU_CPURT_NO_GROUPS
}  // namespace cooperative_groups
