// Threads of a block that cooperate: __syncthreads, __shared__ and dynamic
// shared memory. A block's threads run one after the other on the stack of
// the worker that took the block; only when a thread has to wait for the
// others (a barrier or a warp operation) do the rest get fibers of their
// own, so kernels that never wait run as fast as plain loops.
// Part of kylcu_cpurt.hpp, which includes it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "cpurt/host/launch.hpp"
#include "cpurt/check/sanitizer.hpp"

// Per block, as on a GPU: each worker runs one block at a time, so a
// thread-local is exactly one variable per running block. Its contents at
// the start of a block are undefined, as on a GPU. (Translated files get
// the same from the translation step.)
#if !defined(KYLCU_CPURT_TRANSLATED)
#define __shared__ static thread_local
#elif defined(KYLCU_CPURT_ASAN)
// Tells the translation step that this file is built under AddressSanitizer:
// it then gives each __shared__ variable a heap block of its own (see
// shared_variable below).
#pragma kylcu_cpurt shared_on_heap
#endif

// The barrier names its place in the source, so that threads waiting at two
// different barriers are told apart: one constant record per place, whose
// address the runtime compares.
#define KYLCU_CPURT_BARRIER_SITE(kind)                                                \
  ([]() -> const ::kylcu_cpurt::barrier_site* {                                       \
    static constexpr ::kylcu_cpurt::barrier_site kylcu_site{__FILE__, __LINE__, kind}; \
    return &kylcu_site;                                                               \
  }())
#define __syncthreads() ::kylcu_cpurt::syncthreads(KYLCU_CPURT_BARRIER_SITE(0))
#define __syncthreads_count(pred) ::kylcu_cpurt::syncthreads_at(KYLCU_CPURT_BARRIER_SITE(1), (pred))
#define __syncthreads_and(pred) ::kylcu_cpurt::syncthreads_at(KYLCU_CPURT_BARRIER_SITE(2), (pred))
#define __syncthreads_or(pred) ::kylcu_cpurt::syncthreads_at(KYLCU_CPURT_BARRIER_SITE(3), (pred))

namespace kylcu_cpurt {

// Dynamic shared memory per block, as CUDA gives it without opting in, and
// the most a kernel can opt in to (cudaFuncAttributeMaxDynamicSharedMemorySize).
constexpr size_t max_shared_per_block = 48 * 1024;
constexpr size_t max_shared_per_block_optin = 64 * 1024;

// Thrown at the waits of a block that failed, so that its threads' stacks
// unwind; the runtime catches it (a kernel's catch (...) would swallow it).
struct block_cancelled {};

class fiber_block;

// One running block, on the stack of the worker that runs it.
struct block_run {
  const launch_job* job;
  launch_state* launch;
  unsigned n = 0;     // threads in the block
  unsigned next = 0;  // position in the order of the next thread to start
  unsigned cur = 0;   // linear index of the running thread
  int order = 0;      // 0 forward, 1 reverse, 2 shuffled (perm)
  const unsigned* perm = nullptr;
  fiber_block* fibers = nullptr;  // set once a thread has waited: the scheduler owns the rest
  struct block_runtime* runtime = nullptr;  // its device streams, launches and errors, made at the first
};

inline thread_local block_run* t_block = nullptr;
inline thread_local void* t_dynamic_shared = nullptr;

// Sets threadIdx for the k-th thread of the block's order.
inline void block_enter(block_run& b, unsigned k) {
  const unsigned t = b.order == 0 ? k : b.order == 1 ? b.n - 1 - k : b.perm[k];
  b.cur = t;
  const dim3 d = blockDim;
  threadIdx = uint3{t % d.x, (t / d.x) % d.y, t / (d.x * d.y)};
}

// Runs the current block of a launch on this worker (the pool sets blockIdx).
void run_block(const launch_job& job, launch_state& ls);

// True when the threads of a block, and the blocks of a grid, run in
// reverse order (a test hook).
bool reverse_thread_order();

// Where a barrier is. Kinds: 0 plain, 1 count, 2 and, 3 or.
struct barrier_site {
  const char* file;
  int line;
  int kind;
};
void syncthreads(const barrier_site* site);
int syncthreads_at(const barrier_site* site, int pred);

// The waits of libcu++'s barriers, pipelines and atomics: where one is, for
// the message of a wait that can never end, and whether only the block's own
// threads can end it (thread or block scope) or other blocks and the host too.
struct wait_point {
  const char* what;
  const char* file;
  int line;
  bool remote;
};
// The running GPU thread waits until ready(arg) holds, yielding its fiber to
// the block's other threads between tries. When only such waits are left and
// each has failed since anything else ran, a local wait fails the launch
// (kylcuErrorBarrierDeadlock); a remote one keeps trying, sleeping between
// rounds, as a GPU spins.
void wait_until(bool (*ready)(const void*), const void* arg, const wait_point& at);
// The running GPU thread lets the others run once (a test or try_wait that
// found its phase open); tests that keep failing while nothing else runs
// fail the launch as a wait does.
void yield_once(const wait_point& at);
// Fails the launch at the running GPU thread (the text gets its thread and
// block), which unwinds; in host code prints the text and aborts.
[[noreturn]] void fail_thread(cudaError_t e, const std::string& what);

// All threads of all blocks of a cooperative launch meet (grid.sync).
void grid_sync_at(const char* file, int line);
inline bool in_cooperative_launch() { return t_block != nullptr && t_block->job->cooperative; }

// The threads [base, base + size) of the block meet (the sync of a tile
// larger than a warp), and a per-block array of 1024 words for the values
// such a tile exchanges.
void group_sync(unsigned base, unsigned size);
uint64_t* group_scratch();

// Records a launch's failure (the first one wins) with a text for
// cudaGetErrorString; safe from any worker.
void fail_launch(launch_state& ls, cudaError_t e, const std::string& detail);

// A failed assert (the translation step routes assert here): in host code
// the C library's; in a kernel it prints what a GPU prints, fails the launch
// with cudaErrorAssert (an error every later call reports) and ends the
// block instead of the process.
[[noreturn]] void assert_fail(const char* expr, const char* file, unsigned line, const char* function);

// The running block's dynamic shared memory: the same address for every
// block a worker runs, so that a translated `extern __shared__` array may
// keep it. Under AddressSanitizer the translation step names the array, for
// the line the runtime adds to the sanitizer's report of a bad access.
void* dynamic_shared_memory();
void* dynamic_shared_memory(const char* name, const char* file, int line);

// A __shared__ variable of a file translated under AddressSanitizer: each
// worker's copy is a heap block of exactly the variable's size, so that an
// access past either end falls in the sanitizer's redzones (a thread-local
// has none), and the runtime knows the block's name and place for the
// report. The translation step binds a reference of the declared type:
//   __shared__ float tile[32][33];
// becomes
//   struct kylcu_shared_tile_12_ { float tile[32][33]; };
//   static thread_local decltype(kylcu_shared_tile_12_::tile)& tile =
//       ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_tile_12_::tile), alignof(kylcu_shared_tile_12_)>(
//           "tile", "f.cu", 12);
// The block lives as long as the worker's thread.
void* shared_allocate(size_t bytes, size_t align, const char* name, const char* file, int line);

template <class T, size_t Align>
T& shared_variable(const char* name, const char* file, int line) {
  void* p = shared_allocate(sizeof(T), Align, name, file, line);
  // Constructed once per worker, as the thread-local it stands for.
  if constexpr (!std::is_trivially_default_constructible_v<T>) {
    struct holder {
      T v;
    };
    ::new (p) holder;
  }
  return *static_cast<T*>(p);
}

// The proxy behind KYLCU_DYNAMIC_SHARED: reads as an array of T (or, cast,
// of any type) that is the current block's dynamic shared memory.
template <class T>
struct dynamic_shared {
  operator T*() const { return static_cast<T*>(t_dynamic_shared); }
  template <class U>
  explicit operator U*() const {
    return static_cast<U*>(t_dynamic_shared);
  }
};

}  // namespace kylcu_cpurt
