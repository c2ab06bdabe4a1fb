// The one place that knows which backend is active: the real CUDA runtime
// (KYLCU_BACKEND_CUDA) or our CPU runtime (KYLCU_BACKEND_CPU). The build puts
// the choice on the library target as a public definition, so every consumer
// agrees with the library; __CUDACC__ is not used because a host-compiled
// file of the CUDA build has none.
#pragma once

#if defined(KYLCU_BACKEND_CUDA) == defined(KYLCU_BACKEND_CPU)
#error "define exactly one of KYLCU_BACKEND_CUDA and KYLCU_BACKEND_CPU"
#endif

// KYLCU_LAUNCH(kernel, blocks, threads[, shared bytes[, stream]])(args...)
// is kernel<<<blocks, threads, shared bytes, stream>>>(args...), written so
// that it also reads as a plain call on the CPU backend.
#define KYLCU_LAUNCH_EXPAND(x) x
#define KYLCU_LAUNCH_PICK(_1, _2, _3, _4, _5, name, ...) name
#define KYLCU_LAUNCH(...) \
  KYLCU_LAUNCH_EXPAND(KYLCU_LAUNCH_PICK(__VA_ARGS__, KYLCU_LAUNCH_5, KYLCU_LAUNCH_4, KYLCU_LAUNCH_3, , )(__VA_ARGS__))

#if defined(KYLCU_BACKEND_CUDA)
#include <cuda_runtime.h>
#define KYLCU_LAUNCH_3(kernel, nblocks, nthreads) kernel<<<(nblocks), (nthreads)>>>
#define KYLCU_LAUNCH_4(kernel, nblocks, nthreads, shmem) kernel<<<(nblocks), (nthreads), (shmem)>>>
#define KYLCU_LAUNCH_5(kernel, nblocks, nthreads, shmem, stream) kernel<<<(nblocks), (nthreads), (shmem), (stream)>>>
// Dynamic shared memory sized by the launch: KYLCU_DYNAMIC_SHARED(float, buf);
#define KYLCU_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#if defined(__CUDA_ARCH__)
#define KYLCU_DEVICE_PASS 1
#else
#define KYLCU_DEVICE_PASS 0
#endif
#else
#include "cpurt/kylcu_cpurt.hpp"
#define KYLCU_LAUNCH_3(kernel, nblocks, nthreads) ::kylcu_cpurt::make_launcher(kernel, (nblocks), (nthreads), 0, nullptr, #kernel)
#define KYLCU_LAUNCH_4(kernel, nblocks, nthreads, shmem) \
  ::kylcu_cpurt::make_launcher(kernel, (nblocks), (nthreads), (shmem), nullptr, #kernel)
#define KYLCU_LAUNCH_5(kernel, nblocks, nthreads, shmem, stream) \
  ::kylcu_cpurt::make_launcher(kernel, (nblocks), (nthreads), (shmem), (stream), #kernel)
// Plain C++ has no extern array of unknown size per block: a proxy that
// reads as that array.
#define KYLCU_DYNAMIC_SHARED(T, name) \
  [[maybe_unused]] constexpr ::kylcu_cpurt::dynamic_shared<T> name {}
// Kernels run as host code here, so the host branch of a host-and-device
// function is the one that runs.
#define KYLCU_DEVICE_PASS 0
#endif

#include <cstddef>

namespace kylcuda {

// cudaSuccess when the bytes at p lie in one live device block, otherwise
// the invalid-value error. Our CPU runtime knows its blocks and would fill a
// host pointer silently where a GPU faults; the real runtime has no such
// registry, so there the kernel's own fault is the check.
inline cudaError_t kylcu_check_device_range(const void* p, size_t bytes) {
#if defined(KYLCU_BACKEND_CUDA)
  (void)p;
  (void)bytes;
  return cudaSuccess;
#else
  return ::kylcu_cpurt::in_device_block(p, bytes) ? cudaSuccess : cudaErrorInvalidValue;
#endif
}

}  // namespace kylcuda
