// The parts of CUDA the CPU runtime does not offer, each failing to
// compile with a message that names it. Part of kylcu_cpurt.hpp.
#pragma once

#include <type_traits>

#include "cpurt/kylcu_cpurt_types.hpp"

namespace kylcu_cpurt {

// Turns calls to CUDA functions that the CPU runtime lacks into compile errors that name the
// function and, for many, a replacement. Each stub is a template whose static_assert reads a false
// value that depends on the argument types, so it fires when a call instantiates the stub, not
// when the header is included. A plain false could stop every build that includes it. The macro
// makes the stubs that return cudaError_t; the texture fetches are written out because they return
// the caller's T.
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

// The adjacent literals join into one message, here "cudaMallocManaged: the CPU runtime has no
// unified memory; use cudaMalloc and copies".
KYLCU_CPURT_UNSUPPORTED(cudaMallocManaged, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaMemPrefetchAsync, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaMemAdvise, "unified memory; use cudaMalloc and copies")
KYLCU_CPURT_UNSUPPORTED(cudaCreateTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaDestroyTextureObject, "texture memory; read the array with plain loads")
KYLCU_CPURT_UNSUPPORTED(cudaCreateSurfaceObject, "surface memory; write the array with plain stores")
KYLCU_CPURT_UNSUPPORTED(cudaMallocArray, "CUDA arrays (texture memory); use cudaMalloc")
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
// T appears only in the return type, so the caller must name it: tex2D<float>(t, x, y) sets T to
// float and deduces A from the three arguments.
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
