// Running blocks: a block's threads in turn on the worker's stack until one
// waits (then the scheduler of scheduler.hpp runs the rest on fibers), the
// per-block shared memory, and the entry points of the device side's waits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cpurt/device/scheduler.hpp"
#include "cpurt/host/hooks.hpp"

#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kylcu_cpurt {
namespace {

unsigned long long env_shuffle_seed() {
  const char* s = std::getenv("KYLCU_CPURT_SHUFFLE");
  return s == nullptr ? 0 : std::strtoull(s, nullptr, 0);
}

std::atomic<unsigned long long> g_shuffle{env_shuffle_seed()};
std::atomic<unsigned long long> g_launch_ids{0};
std::atomic<bool> g_reverse{false};

}  // namespace

// (Not inline: one function, at one address, for every thread.)
__attribute__((noinline)) void sched::enter_thread(const launch_job& job, block_run* b) {
  job.run_thread(job, b);
  asm volatile("");
}

namespace {

// The worker's scheduler, made on its first block that waits. A pointer,
// so that the fibers' hot paths read a plain thread-local (a thread-local
// object with a constructor is reached through an initialisation check on
// every use); kept for the life of the process, as the shared buffers are.
thread_local fiber_block* t_fb = nullptr;

fiber_block& make_scheduler() {
  t_fb = new fiber_block;
#if defined(KYLCU_CPURT_TSAN)
  return *t_fb;  // a block's thread of its own, which frees it at its end
#endif
  static std::mutex mu;
  static std::vector<fiber_block*>* kept = new std::vector<fiber_block*>;
  std::lock_guard<std::mutex> l(mu);
  kept->push_back(t_fb);
  return *t_fb;
}

// The worker's dynamic shared memory: allocated once at the most a kernel
// may opt in to, so that its address stays the same for every block. Kept
// for the life of the process in a list of its own: a thread-local with a
// destructor is not safe at thread exit everywhere (MinGW frees the
// thread's storage first).
struct shared_buffer {
  void* p = nullptr;
  void* get() {
    if (p == nullptr) {
      p = ::operator new(max_shared_per_block_optin, std::align_val_t(64));
#if !defined(KYLCU_CPURT_TSAN)  // (the racecheck build frees it at the end of the block's thread)
      {
        static std::mutex mu;
        static std::vector<void*>* kept = new std::vector<void*>;
        std::lock_guard<std::mutex> l(mu);
        kept->push_back(p);
      }
#endif
      dynamic_shared_allocated(p, max_shared_per_block_optin);
    }
    return p;
  }
};
thread_local shared_buffer t_shared;
// The extern __shared__ array the running block last took the buffer as.
thread_local const shared_name* t_dynamic_name = nullptr;

// What each fiber runs, over and over: the block's current thread.
void fiber_body() {
  t_fb->run_current();
  t_fb->thread_exit();
}

void fiber_fault(const void* addr) {
  if (t_fb != nullptr) t_fb->fault(addr);
}

__attribute__((noinline)) void take_block(block_run& b) {
  static const bool registered = (set_fiber_body(&fiber_body, &fiber_fault), true);
  (void)registered;
  (t_fb != nullptr ? *t_fb : make_scheduler()).take(b);
}

inline fiber_block& fibers_of(block_run& b) {
  if (__builtin_expect(b.fibers == nullptr, 0)) take_block(b);
  return *b.fibers;
}

void block_open(block_run& b) {
  const dim3 d = blockDim;
  b.n = d.x * d.y * d.z;
  const unsigned long long seed = g_shuffle.load(std::memory_order_relaxed);
  // The reverse hook, when on, wins over the shuffle.
  if (reverse_thread_order()) {
    b.order = 1;
  } else if (seed != 0) {
    uint64_t s = seed ^ (b.launch->id * 0xD1B54A32D192ED03ull);
    s ^= splitmix(s) + ((uint64_t(blockIdx.z) << 42) ^ (uint64_t(blockIdx.y) << 21) ^ blockIdx.x);
    for (unsigned i = 0; i < b.n; ++i) t_perm[i] = i;
    for (unsigned i = b.n; i > 1; --i) std::swap(t_perm[i - 1], t_perm[splitmix(s) % i]);
    t_rng = s;
    b.order = 2;
    b.perm = t_perm;
  } else {
    b.order = 0;
  }
  // The buffer comes on first use, so that kernels without dynamic shared
  // memory allocate nothing.
  const size_t shmem = b.launch->shmem;
  char* p = static_cast<char*>(shmem > 0 ? t_shared.get() : t_shared.p);
  if (p != nullptr) {
#if defined(KYLCU_CPURT_ASAN)
    // Only the launch's bytes are addressable, so that an access past them
    // is reported (one before them falls in the heap block's redzone).
    __asan_unpoison_memory_region(p, shmem);
    __asan_poison_memory_region(p + shmem, max_shared_per_block_optin - shmem);
#endif
    // Filled with ones, so that a read before any write gives NaNs and -1s.
    std::memset(p, 0xff, shmem);
  }
  t_dynamic_shared = p;
  t_dynamic_name = nullptr;
  t_block = &b;
#if defined(KYLCU_CPURT_TSAN)
  race_shared_buffer(p, shmem);
#endif
}

void block_close(block_run& b) {
  KYLCU_CPURT_QUIET;
  if (b.fibers != nullptr) b.fibers->close();
  if (b.runtime != nullptr) close_block_runtime(b);
  t_block = nullptr;
}

void run_block_here(const launch_job& job, launch_state& ls) {
  block_run b{&job, &ls};
  block_open(b);
#if defined(KYLCU_CPURT_TSAN)
  take_block(b);
#else
  try {
    // In turn on the worker's stack, until one waits and the rest go on fibers.
    if (b.order == 0) {
      b.next = 1;
      b.cur = 0;
      b.looping = true;
      threadIdx = uint3{0, 0, 0};
      enter_thread(job, &b);
    } else {
      while (b.next < b.n && b.fibers == nullptr) {
        block_enter(b, b.next++);
        block_run alone{&job, &ls};
        alone.n = 1;
        enter_thread(job, &alone);
      }
    }
  } catch (const block_cancelled&) {
  }
#endif
  block_close(b);
}

}  // namespace

void run_block(const launch_job& job, launch_state& ls) {
  if (ls.failed()) return;
#if defined(KYLCU_CPURT_TSAN)
  // Each block on a thread of its own: its __shared__ variables (the
  // thread's thread-locals), its threads' stacks and its dynamic buffer are
  // then new memory to ThreadSanitizer, so that two blocks that ran one
  // after the other on a worker are not taken for each other.
  const dim3 grid = gridDim, block = blockDim;
  const uint3 index = blockIdx;
  std::thread([&] {
    gridDim = grid;
    blockDim = block;
    blockIdx = index;
    run_block_here(job, ls);
    KYLCU_CPURT_QUIET;
    race_shared_buffer(nullptr, 0);
    delete t_fb;
    t_fb = nullptr;
    ::operator delete(t_shared.p, std::align_val_t(64));
    t_shared.p = nullptr;
  }).join();
#else
  run_block_here(job, ls);
#endif
  if (job.cooperative) ls.grid_exited.fetch_add(1, std::memory_order_acq_rel);
}

void* dynamic_shared_memory() { return t_shared.get(); }

void* dynamic_shared_memory(const char* name, const char* file, int line) {
  // One record per worker: the running block's last naming wins.
  static thread_local shared_name named;
  named = shared_name{name, file, line};
  t_dynamic_name = &named;
  return t_shared.get();
}

const void* worker_dynamic_shared() { return t_shared.p; }

const shared_name* dynamic_shared_name() { return t_dynamic_name; }

bool reverse_thread_order() { return g_reverse.load(std::memory_order_relaxed); }

void syncthreads(const barrier_site* site) {
  KYLCU_CPURT_QUIET;
  fiber_block* f = t_running;
  if (__builtin_expect(f == nullptr, 0)) {
    block_run* b = t_block;
    if (b == nullptr) return;  // host code: a block of one
    f = &fibers_of(*b);
  }
  f->barrier_plain(site);
}

int syncthreads_at(const barrier_site* site, int pred) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return site->kind == 0 ? 0 : pred != 0;  // host code: a block of one
  return fibers_of(*b).barrier(site, pred);
}

void grid_sync_at(const char* file, int line) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return;
  const barrier_site site{file, line, barrier_grid};
  fibers_of(*b).barrier(&site, 0);
}

void group_sync(unsigned base, unsigned size) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return;
  fibers_of(*b).group_sync(base, size);
}

uint64_t* group_scratch() { return t_scratch; }

unsigned block_arrive() {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return 0;  // host code: a block of one
  return fibers_of(*b).split_arrive();
}

void block_wait(unsigned phase) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return;
  fibers_of(*b).split_wait(phase);
}

void wait_until(bool (*ready)(const void*), const void* arg, const wait_point& at) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
    // Host code (cuda::std::barrier between host threads, say).
    while (!ready(arg)) std::this_thread::yield();
    return;
  }
  fibers_of(*b).wait_until(ready, arg, at);
}

void yield_once(const wait_point& at) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
    std::this_thread::yield();
    return;
  }
  fibers_of(*b).yield_once(at);
}

void fail_thread(cudaError_t e, const std::string& what) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
  }
  if (b->fibers != nullptr) b->fibers->fail_at(e, what);
  // Threads in turn on the worker's stack: the rest of the block never starts.
  cursor(*b);
  fail_launch(*b->launch, e, what + ", " + thread_name(b->cur) + block_name());
  throw block_cancelled();
}

uint64_t warp_op(int kind, unsigned mask, uint64_t bits, int param, int width) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
    // Host code: lane 0 of a warp of one.
    if (kind == warp_ballot) return (mask & 1u) && bits != 0;
    if (kind == warp_active) return 1;
    return bits;
  }
  return fibers_of(*b).warp(kind, mask, bits, param, width, nullptr, "", 0);
}

unsigned activemask_at(const char* file, int line, const void* context) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) return 1;
  const void* call = __builtin_return_address(0);
  return unsigned(fibers_of(*b).warp(warp_active, 0, 0, 0, warpSize, nullptr, file, line, call, context));
}

void warp_gather(unsigned mask, uint64_t bits, uint64_t* out) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
    for (unsigned m = 0; m < 32; ++m) out[m] = m == 0 ? bits : 0;
    return;
  }
  fibers_of(*b).warp(warp_match, mask, bits, 0, warpSize, out, "", 0);
}

}  // namespace kylcu_cpurt

#if defined(__GLIBC__)
// The C library's report of a failed assert (<assert.h> declares it only
// without NDEBUG).
extern "C" void __assert_fail(const char* expr, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((__noreturn__));
#endif

namespace kylcu_cpurt {

void assert_fail(const char* expr, const char* file, unsigned line, const char* function) {
  KYLCU_CPURT_QUIET;
  block_run* b = t_block;
  if (b == nullptr) {
#if defined(__GLIBC__)
    __assert_fail(expr, file, line, function);
#else
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
#endif
  }
  const uint3 t = threadIdx, k = blockIdx;
  char where[160];
  std::snprintf(where, sizeof where, "block: [%u,%u,%u], thread: [%u,%u,%u]", k.x, k.y, k.z, t.x, t.y, t.z);
  std::fprintf(stderr, "%s:%u: %s: %s Assertion `%s` failed.\n", file, line, function, where, expr);
  fail_launch(*b->launch, cudaErrorAssert,
              std::string("assert `") + expr + "` at " + file + ":" + std::to_string(line) + ", " + where);
  throw block_cancelled();
}

void fail_launch(launch_state& ls, cudaError_t e, const std::string& detail) {
  KYLCU_CPURT_QUIET;
  int expected = 0;
  if (ls.error.compare_exchange_strong(expected, int(e))) ls.detail = detail;
}

unsigned long long next_launch_id() { return ++g_launch_ids; }

void launch_started(launch_state& ls, unsigned long long id) {
  ls.id = id;
  ls.stack_size = default_stack_size;
  racecheck_launch_start(ls);
}

namespace hooks {
// Launches are counted from here, so that a seed gives the same orders
// to the same sequence of launches after it is set.
void set_thread_shuffle(unsigned long long seed) {
  g_shuffle = seed;
  g_launch_ids = 0;
}
unsigned long long thread_shuffle() { return g_shuffle.load(); }
long long fiber_threads() { return g_fiber_threads.load(); }
void set_reverse_thread_order(bool on) { g_reverse = on; }
}  // namespace hooks

void reset_blocks() {
  g_shuffle = env_shuffle_seed();
  g_fiber_threads = 0;
  g_launch_ids = 0;
  g_reverse = false;
}

}  // namespace kylcu_cpurt
