// The scheduler of a block whose threads wait for each other, shared by the
// files of the device side that make it up: scheduler.cpp (taking a block
// over, running its threads on fibers, cancelling), meeting.cpp (barriers,
// warp operations, group and split barriers, libcu++'s waits) and
// deadlock.cpp (the checks that turn a wait that can never end into a
// launch failure); block.cpp runs blocks and holds the entry points. The
// hot paths of a barrier are inline here.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpurt/check/sanitizer.hpp"
#include "cpurt/host/internal.hpp"

#if defined(KYLCU_CPURT_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// In the racecheck build the scheduler's own accesses (it runs in each GPU
// thread's context) are kept from ThreadSanitizer; its edges are given.
#if defined(KYLCU_CPURT_TSAN)
#define KYLCU_CPURT_QUIET const ::kylcu_cpurt::race_quiet kylcu_quiet_
#else
#define KYLCU_CPURT_QUIET (void)0
#endif

namespace kylcu_cpurt {
namespace sched {
// Small stacks: a thread of a kernel needs little, and a block may hold a
// thousand of them. The sanitizers' frames are larger.
#if defined(KYLCU_CPURT_ASAN) || defined(KYLCU_CPURT_TSAN)
constexpr size_t default_stack_size = 1024 * 1024;
#else
constexpr size_t default_stack_size = 128 * 1024;
#endif

inline std::atomic<long long> g_fiber_threads{0};

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

enum tstate : unsigned char { ts_ready, ts_running, ts_barrier, ts_warp, ts_group, ts_poll, ts_split, ts_done };

constexpr int barrier_grid = 4;  // a wait_site kind beside the four of __syncthreads

inline const char* const warp_names[] = {"__shfl_sync",   "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync",
                                  "__ballot_sync", "__syncwarp",     "__activemask",     "a warp match or reduction"};

struct warp_pending {
  int kind;
  unsigned mask;
  unsigned arrived;
  const char* file;  // __activemask: the call's place; only calls from one place meet
  int line;
  const void* call;     // the call's address
  const void* context;  // the return address of the function it is in
  uint64_t bits[32];
  int param[32];
  int width[32];
  uint64_t* out[32];  // warp_gather: where each lane wants every lane's value
};

struct wait_site {
  const char* file;
  int line;
  int kind;
  int pred;
};

struct group_pending {
  unsigned base, size, arrived;
};

inline std::string thread_name(unsigned t) {
  const dim3 d = blockDim;
  char buf[96];
  std::snprintf(buf, sizeof buf, "thread (%u,%u,%u)", t % d.x, (t / d.x) % d.y, t / (d.x * d.y));
  return buf;
}

inline std::string block_name() {
  char buf[64];
  std::snprintf(buf, sizeof buf, " of block (%u,%u,%u)", blockIdx.x, blockIdx.y, blockIdx.z);
  return buf;
}

inline unsigned lowest_bit(unsigned m) {
  unsigned l = 0;
  while (l < 31 && (m >> l & 1u) == 0) ++l;
  return l;
}

inline std::string site_name(const wait_site& s) { return std::string(s.file) + ":" + std::to_string(s.line); }

inline bool same_file(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

inline bool same_site(const wait_site& a, const wait_site& b) {
  return a.line == b.line && a.kind == b.kind && same_file(a.file, b.file);
}

// Earlier in the source: where lanes that skipped ahead wait for the others.
inline bool before(const warp_pending& a, const warp_pending& b) {
  const int c = std::strcmp(a.file, b.file);
  return c != 0 ? c < 0 : a.line < b.line;
}

inline const char* barrier_label(int kind) { return kind == barrier_grid ? "grid.sync" : "__syncthreads"; }

// Every thread of every block starts here, on the worker's stack or on a
// fiber, so that the kernel is always called from the same place: an
// __activemask tells places apart by return addresses. (The empty asm
// keeps the call from becoming a jump, which would leave the caller's
// return address to the kernel.)
void enter_thread(const launch_job& job, block_run* b);

// Fixed, not a vector: a shuffled run allocates nothing on the heap.
inline thread_local unsigned t_perm[1024];
inline thread_local uint64_t t_rng = 0;  // the running block's shuffle
inline thread_local uint64_t t_scratch[1024];

// 0, 1, ..., 1023: the ready queue after a barrier in the plain order.
struct identity_order {
  unsigned k[1024];
  identity_order() {
    for (unsigned i = 0; i < 1024; ++i) k[i] = i;
  }
};
inline const identity_order t_identity;

// The scheduler of the block the worker runs, once a thread has waited
// (block_run::fibers, one load nearer to a barrier).
inline thread_local fiber_block* t_running = nullptr;

}  // namespace sched
using namespace sched;

class fiber_block {
 public:
  // Takes over the block from the worker's plain loop: the threads before
  // the current one have returned, the rest have not started.
  void take(block_run& b);

  // The whole of a barrier for all but its first and last arrivals, kept
  // in one frame: the wait is then a few stores and a switch.
  // A plain __syncthreads: nothing of the caller's frame is needed once the
  // thread resumes, so the frame stays small.
  __attribute__((always_inline)) void barrier_plain(const barrier_site* site) {
    const unsigned t = cur_;
    if (__builtin_expect(site != bkey_, 0)) barrier_check(site, 0);
    arrive_and_wait(t, site);
  }

  __attribute__((always_inline)) int barrier(const barrier_site* site, int pred) {
    const unsigned t = cur_;
    // Anything but one more thread at the place the first arrival named
    // (none while nobody waits) takes the long way.
    if (__builtin_expect(site != bkey_, 0)) barrier_check(site, pred);
    bpred_ += pred != 0;
    arrive_and_wait(t, site);
    return site->kind == 0 ? 0 : int(result_[t]);
  }

  // Thread t at the barrier: the last to arrive releases it, the rest wait.
  __attribute__((always_inline)) void arrive_and_wait(unsigned t, const barrier_site* site) {
#if defined(KYLCU_CPURT_TSAN)
    void* phase = race_phase(site->kind);
    race_barrier_arrive(phase);
#else
    (void)site;
#endif
    state_[t] = ts_barrier;
    if (++at_barrier_ == n_) release_barrier();
    wait_here(t);
#if defined(KYLCU_CPURT_TSAN)
    race_barrier_leave(phase);
#endif
  }

  uint64_t warp(int kind, unsigned mask, uint64_t bits, int param, int width, uint64_t* out, const char* file,
                int line, const void* call = nullptr, const void* context = nullptr);

  // The threads [base, base + size) of the block meet: the synchronisation
  // of a tile larger than a warp.
  void group_sync(unsigned base, unsigned size);

  // A libcu++ wait: thread t tries again each time its turn comes round.
  void wait_until(bool (*ready)(const void*), const void* arg, const wait_point& at);

  void yield_once(const wait_point& at) { pause(cur_, at, true); }

  [[noreturn]] void fail_at(cudaError_t e, const std::string& what) { fail_here(e, what); }

  // thread_block::barrier_arrive: the phase the caller arrived in; the
  // block's last arrival opens it.
  unsigned split_arrive();

  // thread_block::barrier_wait: returns once the phase is open.
  void split_wait(unsigned phase);

  // The thread on a fiber has returned from the kernel (or unwound).
  void thread_exit();

  // The worker's own thread has returned (or was cancelled): run the rest.
  void close();

  // A fault in the guard page of the running thread's stack: the thread is
  // gone, and its frames cannot unwind; the rest of the block is cancelled.
  // Any other fault is not the runtime's.
  void fault(const void* addr);

  [[noreturn]] void overflow(fiber* f);

  void run_current();

  uint64_t* scratch() { return t_scratch; }

 private:
  // The checks of an arrival at a barrier that is not one more thread at
  // the same place: fails the launch when the barrier can never open.
  __attribute__((noinline)) void barrier_check(const barrier_site* key, int pred);

  __attribute__((noinline)) void fill_thread_indices(dim3 d);

  unsigned order_at(unsigned k) const { return b_->order == 0 ? k : b_->order == 1 ? n_ - 1 - k : b_->perm[k]; }

  void push(unsigned t) {
    ring_[(head_ + count_) & 1023u] = t;
    ++count_;
  }

  void mark_done(unsigned t) {
    state_[t] = ts_done;
    ++done_;
    wdone_[t / 32] |= 1u << (t % 32);
  }

  // Pushes threads as ready in this block's order for the phase.
  void wake(unsigned* ts, size_t n);

  // The next thread to run, n_ when the block is done (back to the worker's
  // own stack), or cancel_self when the caller (thread self) must unwind.
  static constexpr unsigned cancel_self = ~0u;
  unsigned pick(unsigned self);

  // Switches from the context `from` to thread t (n_: the worker's own
  // context), starting t on a fiber if it has none yet.
  void resume(unsigned t, fiber* from);

  // The context thread t runs on; one not started yet gets the worker's
  // fiber of its slot, kept from an earlier block when there was one (null
  // when no stack can be had: the launch then fails).
  __attribute__((always_inline)) fiber* fiber_of(unsigned t) {
    fiber* f = ctx_[t];
    if (__builtin_expect(f != nullptr, 1)) return f;
    f = slot_[t];
    if (__builtin_expect(f != nullptr, 1)) {
      ctx_[t] = f;
      ++fiber_threads_;
      return f;
    }
    return start_fiber(t);
  }

  __attribute__((noinline)) fiber* start_fiber(unsigned t);

  // The current thread t waits until it is ready again; throws when the
  // block is cancelled meanwhile.
  __attribute__((always_inline)) void wait_here(unsigned t) {
    unsigned next;
    if (__builtin_expect(count_ > 0 && !cancelling_, 1)) {
      next = ring_[head_];
      head_ = (head_ + 1) & 1023u;
      --count_;
      if (count_ > 0) prefetch_stack(ring_[head_]);
    } else {
      next = pick(t);
    }
    if (__builtin_expect(next < n_ && next != t, 1)) {
      cur_ = next;
      state_[next] = ts_running;
      threadIdx = tidx_[next];
      fiber* to = fiber_of(next);
      if (to != nullptr) {
#if defined(KYLCU_CPURT_TSAN)
        race_switch(next);
#endif
        fiber_switch(ctx_[t], to);
      } else {
        cur_ = t;  // no stack for it: the launch failed, and this thread unwinds
        threadIdx = tidx_[t];
      }
    } else if (next == t) {
      state_[t] = ts_running;
    }
    if (__builtin_expect(cancelling_, 0)) throw block_cancelled();
  }

  // The top of a waiting thread's stack, where it resumes, on its way into
  // the cache while the thread before it runs: a thousand stacks do not
  // stay in the first-level cache between their turns.
  __attribute__((always_inline)) void prefetch_stack(unsigned t) const {
    const fiber* f = ctx_[t] != nullptr ? ctx_[t] : slot_[t];
    if (f == nullptr) return;
    const char* sp = *reinterpret_cast<char* const*>(f);
    __builtin_prefetch(sp, 0, 3);
    __builtin_prefetch(sp + 64, 0, 3);
    __builtin_prefetch(sp + 128, 0, 3);
  }

  // Thread t goes to the back of the ready queue. stall_ counts the pauses
  // in a row made while only paused threads were queued: once each of them
  // has tried again since anything else ran (64 times each when some spin
  // on tests), nothing can change what they wait for but another block or
  // the host.
  void pause(unsigned t, const wait_point& at, bool spin);

  // Every paused thread has tried in vain since anything else ran.
  __attribute__((noinline, cold)) void stuck(const wait_point& at);

  // Fails the launch at the current thread, which unwinds at once.
  [[noreturn]] __attribute__((noinline, cold)) void fail_here(cudaError_t e, const std::string& what);

  __attribute__((noinline, cold)) void fail_stuck(cudaError_t e, const std::string& what);

  std::string returned_lane_text(int kind, unsigned mask, unsigned lane) const;

  __attribute__((noinline)) void release_barrier();

  // The blocks of a cooperative launch meet; false when the launch failed
  // meanwhile (then the block is cancelled).
  bool grid_wait();

  bool complete(unsigned w, size_t i, unsigned self);

  // A thread has returned: a barrier it leaves behind can never open, and an
  // __activemask of its warp may now have every lane that will come.
  void check_exit(unsigned t);

  // Nothing can run: an __activemask completes with the lanes it has, or
  // the block is stuck.
  void settle();

  // Every thread with a stack unwinds; threads that never started are
  // dropped. The caller (the current thread) unwinds by itself.
  void cancel();

#if defined(KYLCU_CPURT_TSAN)
  // Each thread's fiber from the pool, named for it (a null one fails the
  // launch when the thread would start).
  void race_take();

  // ThreadSanitizer's side of a switch to thread t (n_: the block's own
  // context), without an edge: only what CUDA synchronises orders threads.
  __attribute__((always_inline)) void race_switch(unsigned t) {
    t_race_thread = t < n_ ? &race_[t] : nullptr;
    __tsan_switch_to_fiber(t < n_ ? race_fibers_[t] : race_main_, __tsan_switch_to_fiber_no_sync);
  }

  // Where the threads at a barrier release, by phase: the block's two
  // alternate (a thread reaches the phase after next only once every thread
  // has left this one), and grid.sync's are the launch's.
  void* race_phase(int kind);

  // Threads that meet (a warp operation's lanes of the 32 from first, or a
  // group's size threads from first): the last to arrive, self, acquires
  // each one's arrival and releases to each one's inbox, which it acquires
  // as it goes on.
  void race_meet(unsigned first, unsigned size, unsigned lanes, unsigned self);

  void* race_main_ = nullptr;
  void* race_fibers_[1024];
  race_thread race_[1024];
  char race_block_[2], race_begin_;
  char race_arrive_[1024], race_inbox_[1024], race_split_[2];
  unsigned race_block_phase_ = 0, race_grid_phase_ = 0;
#endif

  block_run* b_ = nullptr;
  unsigned cur_ = 0;  // the running thread (block_run::cur only while threads run in turn)
  fiber* main_ctx_ = nullptr;  // the worker's own context
  unsigned n_ = 0, done_ = 0, main_ = 0, at_barrier_ = 0, bfirst_ = 0, bpred_ = 0;
  unsigned head_ = 0, count_ = 0;
  // Queued threads paused in libcu++'s waits (of them, remote and spinning
  // ones), and the pauses in a row while only they were queued.
  unsigned polling_ = 0, remote_ = 0, spinning_ = 0, stall_ = 0;
  bool cancelling_ = false;
  size_t stack_ = default_stack_size;
  wait_site bsite_{"", 0, 0, 0};
  const barrier_site* bkey_ = nullptr;  // the record of the place the waiting threads named
  long long fiber_threads_ = 0;  // threads started on a fiber, added to the hook's count per block
  tstate state_[1024];
  fiber* ctx_[1024];
  fiber* slot_[1024] = {};  // the worker's fiber of each thread slot, once made
  uint3 tidx_[1024];  // each thread's threadIdx, for the block shape tidx_dim_
  dim3 tidx_dim_{0, 0, 0};
  uint64_t result_[1024];
  unsigned ring_[1024];  // ready threads, a queue taken from head_
  std::vector<warp_pending> warps_[32];
  unsigned wdone_[32], wexist_[32];
  std::vector<group_pending> groups_;
  unsigned split_arrived_ = 0, split_phase_ = 0, split_waiting_ = 0;  // thread_block's split barrier
  unsigned char split_in_[1024];  // arrived in the open phase
};

}  // namespace kylcu_cpurt
