// A small CPU stand-in for the part of the CUDA Runtime API the library uses,
// so that the same kernels and host code run on a machine without a GPU.
// It is strict on purpose: copies are bounds-checked against live device
// blocks and launch configurations are checked as the real runtime does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpurt/kylcu_cpurt_atomic.hpp"

#define __host__
#define __device__
#define __global__
#define __forceinline__ inline
#define __restrict__ __restrict

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
  // Ours: checks a GPU does not make (there the kernel hangs or reads garbage).
  kylcuErrorBarrierDeadlock = 1001,
  kylcuErrorWarpMask = 1002
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// The built-in index variables; each worker thread sets its own before it
// runs a kernel thread. Defined inline with constant initialisers so that
// every use is a plain thread-local access, without an init wrapper call.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}

#include "cpurt/kylcu_cpurt_stream.hpp"
#include "cpurt/kylcu_cpurt_fiber.hpp"
#include "cpurt/kylcu_cpurt_warp.hpp"

namespace kylcu_cpurt {

// True when [p, p + bytes) lies wholly inside one live device block (and
// bytes > 0): lets device routines refuse a host pointer that a GPU would
// fault on instead of filling it silently.
bool in_device_block(const void* p, size_t bytes);

// Checks a launch configuration, records it, applies injected failures and
// sets the calling thread's error. Returns true when the kernel must run.
bool launch_begin(dim3 grid, dim3 block, size_t shmem = 0, cudaStream_t stream = nullptr);

// Runs block_fn for every block of the grid on the worker pool; the
// built-ins blockIdx, gridDim and blockDim are set for each call.
void launch_run(dim3 grid, dim3 block, void (*block_fn)(void* ctx), void* ctx);

// True when the threads of a block run in reverse order (a test hook).
bool reverse_thread_order();

template <class... P>
class launcher {
 public:
  launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem, cudaStream_t stream)
      : kernel_(kernel), grid_(grid), block_(block), shmem_(shmem), stream_(stream) {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "kernel called with the wrong number of arguments");
    if (!launch_begin(grid_, block_, shmem_, stream_)) return;
    // Arguments are converted to the kernel's parameter types once, as the
    // real runtime copies them into the launch; each thread gets its own copy.
    ctx c{kernel_, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...), {}};
    launch_start(c.launch, shmem_);
    launch_run(grid_, block_, &run_block, &c);
    launch_end(c.launch);
  }

 private:
  struct ctx {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> args;
    launch_state launch;
  };

  static void run_thread(void* p) {
    const ctx& c = *static_cast<const ctx*>(p);
    std::tuple<std::decay_t<P>...> a = c.args;
    std::apply(c.kernel, a);
  }

  // Threads run in turn on the worker's stack; once one waits at a barrier
  // or a warp operation, the rest get fibers (see kylcu_cpurt_fiber.hpp).
  static void run_block(void* p) {
    ctx& c = *static_cast<ctx*>(p);
    if (c.launch.failed()) return;
    block_run b{&run_thread, p, &c.launch};
    block_open(b);
    try {
      while (b.next < b.n && b.fibers == nullptr) {
        block_enter(b, b.next++);
        run_thread(p);
      }
    } catch (const block_cancelled&) {
    }
    block_close(b);
  }

  void (*kernel_)(P...);
  dim3 grid_, block_;
  size_t shmem_;
  cudaStream_t stream_;
};

template <class... P>
launcher<P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem = 0,
                             cudaStream_t stream = nullptr) {
  return launcher<P...>(kernel, grid, block, shmem, stream);
}

}  // namespace kylcu_cpurt
