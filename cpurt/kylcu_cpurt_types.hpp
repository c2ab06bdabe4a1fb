// The CUDA runtime's vocabulary as the CPU runtime gives it: the keywords of
// CUDA C++, the error codes, copy kinds and handles. Part of kylcu_cpurt.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpurt/include/vector_types.h"

// Kernels and device functions are host code here. A file translated from
// nvcc's dialect (KYLCU_CPURT_TRANSLATED, set while it is preprocessed)
// keeps the other keywords for the translation step, which registers
// kernels and device variables and rewrites shared declarations;
// __noinline__ is left to it too, as GCC's own headers spell an attribute
// that way.
#define __host__
#if !defined(KYLCU_CPURT_TRANSLATED)
#define __device__
#define __constant__
#define __managed__
#define __global__
#endif
#define __forceinline__ inline
#define __restrict__ __restrict
#define __launch_bounds__(...)
#if defined(_MSC_VER) && !defined(__clang__)
// Clang on Windows defines _MSC_VER as well, hence the second half of the test: it sends Clang to
// the GNU attribute below and leaves this form to MSVC itself.
#define __align__(n) __declspec(align(n))
#else
// The argument must be a constant power of two. __align__(16) becomes
// __attribute__((aligned(16))), which can stand where CUDA code puts the macro, for instance
// between struct and its name.
#define __align__(n) __attribute__((aligned(n)))
#endif

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorAssert = 710,
  cudaErrorLaunchFailure = 719,
  cudaErrorCooperativeLaunchTooLarge = 720,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
  // Ours: checks a GPU does not make (there the kernel hangs or reads garbage).
  kylcuErrorBarrierDeadlock = 1001,
  kylcuErrorWarpMask = 1002
};
// Both spellings name one type, so a function declared with enum cudaError and one declared with
// cudaError_t have the same signature.
typedef enum cudaError cudaError_t;

// The first four values can be read as two bits: bit 0 is set when the destination is on the
// device, bit 1 when the source is. Host to device is thus 1, device to host 2, and device to
// device 3. cudaMemcpyDefault, 4, is outside this scheme and leaves the direction to be worked out
// from the pointers.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

// The handle types stay incomplete here, so code that sees just this header can pass, compare and
// store handles but cannot dereference them or take the size of what they point to.
struct CUstream_st;
struct CUevent_st;
// A null handle is meaningful: it stands for the default stream, and the stream functions take it
// as their default argument. A null test is therefore no test for a missing stream.
typedef CUstream_st* cudaStream_t;
// A pointer to a different struct from the stream's, so passing an event where a stream is
// expected is a compile error. Events have no reserved handle values like those of the streams.
typedef CUevent_st* cudaEvent_t;

// The built-in index variables; each worker thread sets its own before it
// runs a kernel thread. Defined inline with constant initialisers so that
// every use is a plain thread-local access, without an init wrapper call.
inline thread_local uint3 threadIdx{0, 0, 0};
// Indices count from 0 and stay below the matching dimension: blockIdx.x below gridDim.x,
// threadIdx.x below blockDim.x. Being inline, there is one variable per thread for the whole
// program, not one for each source file that includes this header.
inline thread_local uint3 blockIdx{0, 0, 0};
// Dimensions start at 1, so code run outside a kernel sees a grid of one block with one thread.
// The usual global index is blockIdx.x * blockDim.x + threadIdx.x: block 2 of size 64 and thread 3
// give 131. The constant initialiser requires that dim3 can be built at compile time.
inline thread_local dim3 blockDim{1, 1, 1};
// The four variables describe one position together and are not const. A worker that moved on to
// another launch without setting the dimensions anew would pair its indices with the old sizes.
inline thread_local dim3 gridDim{1, 1, 1};
