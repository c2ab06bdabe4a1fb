// Kernel launches on the CPU runtime: the launch a job describes, the three
// ways in (KYLCU_LAUNCH, the chevrons of nvcc's dialect as the translation
// step writes them, cudaLaunchKernel with an argument array), kernels known
// by address, their attributes and the occupancy queries. Part of
// kylcu_cpurt.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpurt/check/sanitizer.hpp"
#include "cpurt/host/types.hpp"

namespace kylcu_cpurt {

struct block_run;
struct grid_children;

#if defined(KYLCU_CPURT_TSAN)
// The runtime's own work in a GPU thread's or a block's context, which
// ThreadSanitizer must not take for the kernel's (the racecheck build): its
// accesses are not recorded, its synchronisations are.
struct race_quiet {
  race_quiet();
  ~race_quiet();
  race_quiet(const race_quiet&) = delete;
  race_quiet& operator=(const race_quiet&) = delete;
};
#endif

// One launch: its geometry and how to run a thread of it. The typed job
// below holds the kernel and its arguments; a queued launch owns its job.
struct launch_job {
  virtual ~launch_job() = default;
  dim3 grid, block;
  size_t shmem = 0;
  cudaStream_t stream = nullptr;
  const char* name = "kernel";   // as written at the launch, for messages
  const void* kernel = nullptr;  // the kernel's address when known: the key of its attributes
  bool cooperative = false;      // all blocks at once (cudaLaunchCooperativeKernel)
  // Runs the current thread (threadIdx set) to its end.
  void (*run_thread)(const launch_job&) = nullptr;
  // Where the launch keeps each argument, for a graph's kernel node.
  virtual std::vector<void*> arg_addresses() { return {}; }
};

// What the blocks of one running launch share: the first failure, which
// stops the blocks that have not started yet.
struct launch_state {
  const launch_job* job = nullptr;
  std::atomic<int> error{0};
  unsigned long long id = 0;  // launch number, for the thread-order shuffle
  size_t shmem = 0;
  size_t stack_size = 0;  // bytes of each fiber's stack
  std::string detail;     // written by the failing block only
  // grid.sync of a cooperative launch: blocks waiting, rounds completed,
  // blocks returned.
  std::atomic<unsigned> grid_arrived{0}, grid_generation{0}, grid_exited{0};
  // The racecheck build's happens-before edges: the places where the
  // stream's thread releases at the start and the GPU threads at their end,
  // and the phases of grid.sync (addresses only, never read).
  char race_start = 0, race_end = 0;
  char race_grid[2] = {0, 0};
  // Device-side launches: the grids its threads launched (made with the
  // first), its nesting depth (0: launched by the host) and its device.
  std::shared_ptr<grid_children> children;
  int depth = 0;
  int device = 0;
  bool failed() const { return error.load(std::memory_order_relaxed) != 0; }
};

// Checks the launch as CUDA does and queues it on its stream (its blocks run
// on the workers while the caller goes on); a refused launch sets the
// calling thread's error. Returns the launch's status; a failure while the
// kernel runs is the next synchronisation's.
cudaError_t submit(std::unique_ptr<launch_job> job);

template <class F, class Args>
struct kernel_job : launch_job {
  F fn;
  Args args;

  kernel_job(F f, Args a) : fn(std::move(f)), args(std::move(a)) { run_thread = &thread; }

  std::vector<void*> arg_addresses() override {
    return std::apply([](auto&... a) { return std::vector<void*>{static_cast<void*>(std::addressof(a))...}; }, args);
  }

  // The kernel's by-value parameters are each thread's own copy of the
  // launch's arguments, as a GPU thread's are; the launch's copy is only read.
  static void thread(const launch_job& j) {
    const kernel_job& k = static_cast<const kernel_job&>(j);
#if defined(KYLCU_CPURT_TSAN)
    // The launch's copy, which its host may reuse once the launch has
    // ended, is read as the launch reads it, out of the kernel's sight.
    const std::tuple<F, Args> mine = copy_quietly(k);
    std::apply(std::get<0>(mine), std::get<1>(mine));
#else
    std::apply(k.fn, k.args);
#endif
  }

#if defined(KYLCU_CPURT_TSAN)
  static std::tuple<F, Args> copy_quietly(const kernel_job& k) {
    const race_quiet quiet;
    return std::tuple<F, Args>(k.fn, k.args);
  }
#endif
};

// A kernel's parameters, laid out one after the other at their alignments
// as a GPU lays them out, must fit in the 32,764 bytes CUDA 12.1 gives a
// kernel on Volta and newer; nvcc refuses a longer list, and so does this.
constexpr size_t max_param_bytes = 32764;

template <class... P>
constexpr size_t param_bytes() {
  size_t end = 0;
  ((end = (end + alignof(std::decay_t<P>) - 1) / alignof(std::decay_t<P>) * alignof(std::decay_t<P>) +
          sizeof(std::decay_t<P>)),
   ...);
  return end;
}

template <class... P>
constexpr bool params_fit = param_bytes<P...>() <= max_param_bytes;

#define KYLCU_CPURT_PARAMS_FIT(...)                                                                  \
  static_assert(::kylcu_cpurt::params_fit<__VA_ARGS__>,                                             \
                "kernel parameters over 32764 bytes: CUDA's limit for a kernel's parameter list; " \
                "pass the rest through device memory")

template <class... P>
const void* kernel_key(void (*kernel)(P...)) {
  return reinterpret_cast<const void*>(kernel);
}

template <class F, class... A>
cudaError_t launch_with(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, const char* name,
                        const void* key, bool cooperative, F fn, std::tuple<A...> args) {
  auto j = std::make_unique<kernel_job<F, std::tuple<A...>>>(std::move(fn), std::move(args));
  j->grid = grid;
  j->block = block;
  j->shmem = shmem;
  j->stream = stream;
  j->name = name;
  j->kernel = key;
  j->cooperative = cooperative;
  return submit(std::move(j));
}

// KYLCU_LAUNCH(kernel, grid, block[, shmem[, stream]])(args...).
template <class... P>
class launcher {
 public:
  launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, const char* name)
      : kernel_(kernel), grid_(grid), block_(block), shmem_(shmem), stream_(stream), name_(name) {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "kernel called with the wrong number of arguments");
    KYLCU_CPURT_PARAMS_FIT(P...);
    // Converted to the kernel's parameter types once, as the real runtime
    // copies them into the launch.
    launch_with(grid_, block_, shmem_, stream_, name_, kernel_key(kernel_), false, kernel_,
                std::tuple<std::decay_t<P>...>(std::forward<A>(args)...));
  }

 private:
  void (*kernel_)(P...);
  dim3 grid_, block_;
  size_t shmem_;
  cudaStream_t stream_;
  const char* name_;
};

template <class... P>
launcher<P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem = 0,
                             cudaStream_t stream = nullptr, const char* name = "kernel") {
  return launcher<P...>(kernel, grid, block, shmem, stream, name);
}

// kernel<<<grid, block, shmem, stream>>>(args...) as the translation step
// writes it:
//   ::kylcu_cpurt::chevron_kernel(::kylcu_cpurt::chevron(grid, block, shmem, stream),
//       "kernel", address or nullptr, [=](auto&... a) { kernel(a...); })(args...)
// The call in the lambda is an ordinary call of the kernel, so default
// arguments, overloads and template argument deduction work as in CUDA.
struct chevron_config {
  dim3 grid, block;
  size_t shmem;
  cudaStream_t stream;
};

inline chevron_config chevron(dim3 grid, dim3 block, size_t shmem = 0, cudaStream_t stream = nullptr) {
  return chevron_config{grid, block, shmem, stream};
}

template <class F>
struct chevron_launch {
  chevron_config config;
  const char* name;
  const void* key;
  F fn;

  template <class... A>
  void operator()(A&&... args) const {
    KYLCU_CPURT_PARAMS_FIT(A...);
    launch_with(config.grid, config.block, config.shmem, config.stream, name, key, false, fn,
                std::tuple<std::decay_t<A>...>(std::forward<A>(args)...));
  }
};

template <class F>
chevron_launch<F> chevron_kernel(const chevron_config& config, const char* name, const void* key, F fn) {
  return chevron_launch<F>{config, name, key, std::move(fn)};
}

// A launch as a call. The translation gives each kernel a binder with the
// kernel's own parameter list, so that a launch's arguments are converted
// once, at the launch, as a call converts them, and kept as the kernel's
// parameter types:
//   (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(grid, block), "kernel"}
//        << kylcu_bind_kernel(args...))
// A launch through any other expression whose value is a kernel (a pointer,
// an array element, a member, a call) evaluates it once:
//   ::kylcu_cpurt::chevron_call((expr), ::kylcu_cpurt::chevron(grid, block), "expr")(args...)
template <class T>
using type_t = T;
// A parameter type that waits for the binder's instantiation (the kernel's
// parameter types may still be incomplete where it is declared).
template <class T, int...>
struct param_of {
  using type = T;
};

template <class... P>
struct bound_kernel {
  void (*fn)(P...);
  std::tuple<std::decay_t<P>...> args;
};

template <class... P, class... A>
bound_kernel<P...> bind_kernel(void (*fn)(P...), A&&... args) {
  KYLCU_CPURT_PARAMS_FIT(P...);
  return bound_kernel<P...>{fn, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
}

struct chevron_named {
  chevron_config config;
  const char* name;

  template <class... P>
  void operator<<(bound_kernel<P...>&& k) const {
    launch_with(config.grid, config.block, config.shmem, config.stream, name, kernel_key(k.fn), false, k.fn,
                std::move(k.args));
  }
};

cudaError_t launch_registered(const void* key, dim3 grid, dim3 block, void** args, size_t shmem,
                             cudaStream_t stream, bool cooperative);

template <class... P>
struct chevron_pointer {
  void (*fn)(P...);
  chevron_config config;
  const char* name;

  void operator()(P... args) const {
    KYLCU_CPURT_PARAMS_FIT(P...);
    if (fn == nullptr) {  // no kernel: refused as a launch by a null address is
      launch_registered(nullptr, config.grid, config.block, nullptr, config.shmem, config.stream, false);
      return;
    }
    launch_with(config.grid, config.block, config.shmem, config.stream, name, kernel_key(fn), false, fn,
                std::tuple<std::decay_t<P>...>(static_cast<P&&>(args)...));
  }
};

template <class... P>
chevron_pointer<P...> chevron_call(void (*fn)(P...), const chevron_config& config, const char* name) {
  return chevron_pointer<P...>{fn, config, name};
}

// Kernels known by address, for cudaLaunchKernel with an argument array:
// the translation step registers each kernel it sees defined.
using args_launch = cudaError_t (*)(const void* key, const launch_job& config, void** args);

// A null name keeps the name registered before, if any.
void register_kernel(const void* key, const char* name, args_launch launch);

template <class T>
std::decay_t<T> arg_from(void* p) {
  return *static_cast<std::decay_t<T>*>(p);
}

template <class... P, size_t... I>
cudaError_t launch_from_args(void (*kernel)(P...), const launch_job& c, void** args, std::index_sequence<I...>) {
  KYLCU_CPURT_PARAMS_FIT(P...);
  if (sizeof...(P) > 0 && args == nullptr) return cudaErrorInvalidValue;
  return launch_with(c.grid, c.block, c.shmem, c.stream, c.name, kernel_key(kernel), c.cooperative, kernel,
                     std::tuple<std::decay_t<P>...>(arg_from<P>(args[I])...));
}

template <class... P>
cudaError_t launch_by_address(const void* key, const launch_job& c, void** args) {
  auto kernel = reinterpret_cast<void (*)(P...)>(const_cast<void*>(key));
  return launch_from_args(kernel, c, args, std::index_sequence_for<P...>{});
}

struct kernel_entry {
  template <class... P>
  kernel_entry(void (*kernel)(P...), const char* name) {
    KYLCU_CPURT_PARAMS_FIT(P...);
    register_kernel(kernel_key(kernel), name, &launch_by_address<P...>);
  }
};

// The same for a kernel named where its address is taken (a template
// kernel in a cast to an address, the typed attribute queries): registered
// on the way, so that a later launch by that address finds it.
template <class... P>
const void* kernel_address(void (*kernel)(P...)) {
  register_kernel(kernel_key(kernel), nullptr, &launch_by_address<P...>);
  return kernel_key(kernel);
}
inline const void* kernel_address(const void* key) { return key; }

// Launches a kernel known by address (cudaLaunchKernel and its cooperative form).
cudaError_t launch_registered(const void* key, dim3 grid, dim3 block, void** args, size_t shmem,
                             cudaStream_t stream, bool cooperative);

template <class... P>
cudaError_t launch_typed(void (*kernel)(P...), dim3 grid, dim3 block, void** args, size_t shmem,
                         cudaStream_t stream, bool cooperative) {
  launch_job c;
  c.grid = grid;
  c.block = block;
  c.shmem = shmem;
  c.stream = stream;
  c.cooperative = cooperative;
  const cudaError_t e = launch_from_args(kernel, c, args, std::index_sequence_for<P...>{});
  return e;
}

}  // namespace kylcu_cpurt

inline cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem = 0, cudaStream_t stream = nullptr) {
  return kylcu_cpurt::launch_registered(func, gridDim, blockDim, args, sharedMem, stream, false);
}
template <class... P>
inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem = 0, cudaStream_t stream = nullptr) {
  return kylcu_cpurt::launch_typed(func, gridDim, blockDim, args, sharedMem, stream, false);
}
inline cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                               size_t sharedMem = 0, cudaStream_t stream = nullptr) {
  return kylcu_cpurt::launch_registered(func, gridDim, blockDim, args, sharedMem, stream, true);
}
template <class... P>
inline cudaError_t cudaLaunchCooperativeKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim, void** args,
                                               size_t sharedMem = 0, cudaStream_t stream = nullptr) {
  return kylcu_cpurt::launch_typed(func, gridDim, blockDim, args, sharedMem, stream, true);
}

// Kernel attributes. The CPU runtime compiles no device code, so the
// resource figures a GPU build reports (registers, local memory, static
// shared memory) are zero; the limits are the runtime's.
struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  int clusterDimMustBeSet;
  int requiredClusterWidth;
  int requiredClusterHeight;
  int requiredClusterDepth;
  int clusterSchedulingPolicyPreference;
  int nonPortableClusterSizeAllowed;
  int reserved[16];
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
  cudaFuncAttributeClusterDimMustBeSet = 10,
  cudaFuncAttributeRequiredClusterWidth = 11,
  cudaFuncAttributeRequiredClusterHeight = 12,
  cudaFuncAttributeRequiredClusterDepth = 13,
  cudaFuncAttributeNonPortableClusterSizeAllowed = 14,
  cudaFuncAttributeClusterSchedulingPolicyPreference = 15,
  cudaFuncAttributeMax
};

enum cudaFuncCache {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3
};

#define cudaOccupancyDefault 0x00
#define cudaOccupancyDisableCachingOverride 0x01

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
// The kernel's name as its definition gives it (no device code, no mangled name).
cudaError_t cudaFuncGetName(const char** name, const void* func);
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig);
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize);
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                   int blockSize, size_t dynamicSMemSize,
                                                                   unsigned int flags);
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, const void* func, int numBlocks,
                                                      int blockSize);

namespace kylcu_cpurt {
// The largest block the runtime runs for this kernel and its shared memory
// per block as a function of the block size (0 when none fits), and the
// blocks each multiprocessor then holds.
cudaError_t potential_block_size(int* minGridSize, int* blockSize, const void* func, size_t (*smem)(int, const void*),
                                 const void* smem_ctx, int blockSizeLimit);
}  // namespace kylcu_cpurt

template <class... P>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*func)(P...)) {
  return cudaFuncGetAttributes(attr, kylcu_cpurt::kernel_address(func));
}
template <class... P>
inline cudaError_t cudaFuncGetName(const char** name, void (*func)(P...)) {
  return cudaFuncGetName(name, kylcu_cpurt::kernel_address(func));
}
template <class... P>
inline cudaError_t cudaFuncSetAttribute(void (*func)(P...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(kylcu_cpurt::kernel_address(func), attr, value);
}
template <class... P>
inline cudaError_t cudaFuncSetCacheConfig(void (*func)(P...), cudaFuncCache cacheConfig) {
  return cudaFuncSetCacheConfig(kylcu_cpurt::kernel_address(func), cacheConfig);
}
template <class... P>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, void (*func)(P...), int blockSize,
                                                                 size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, kylcu_cpurt::kernel_address(func), blockSize,
                                                       dynamicSMemSize);
}
template <class... P>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, void (*func)(P...),
                                                                          int blockSize, size_t dynamicSMemSize,
                                                                          unsigned int flags) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, kylcu_cpurt::kernel_address(func),
                                                                blockSize, dynamicSMemSize, flags);
}
template <class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, T func,
                                                      size_t dynamicSMemSize = 0, int blockSizeLimit = 0) {
  return kylcu_cpurt::potential_block_size(
      minGridSize, blockSize, kylcu_cpurt::kernel_address(func),
      [](int, const void* ctx) { return *static_cast<const size_t*>(ctx); }, &dynamicSMemSize, blockSizeLimit);
}
template <class UnaryFunction, class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMem(int* minGridSize, int* blockSize, T func,
                                                                  UnaryFunction blockSizeToDynamicSMemSize,
                                                                  int blockSizeLimit = 0) {
  return kylcu_cpurt::potential_block_size(
      minGridSize, blockSize, kylcu_cpurt::kernel_address(func),
      [](int b, const void* ctx) { return size_t((*static_cast<const UnaryFunction*>(ctx))(b)); },
      &blockSizeToDynamicSMemSize, blockSizeLimit);
}
