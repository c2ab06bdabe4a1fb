// The threads of a block that wait for each other: the scheduler that runs
// them on the worker's fibers between barriers, warp operations and group
// synchronisations, and the checks that turn a wait that can never end into
// a launch failure. A waiting thread switches straight to the next ready
// one; a barrier's last arrival makes the whole block ready again, so a
// barrier costs each thread one switch and a few stores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"
#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/asan_interface.h>
#endif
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
namespace {

// Small stacks: a thread of a kernel needs little, and a block may hold a
// thousand of them. The sanitizers' frames are larger.
#if defined(KYLCU_CPURT_ASAN) || defined(KYLCU_CPURT_TSAN)
constexpr size_t default_stack_size = 1024 * 1024;
#else
constexpr size_t default_stack_size = 128 * 1024;
#endif

unsigned long long env_shuffle_seed() {
  const char* s = std::getenv("KYLCU_CPURT_SHUFFLE");
  return s == nullptr ? 0 : std::strtoull(s, nullptr, 0);
}

std::atomic<unsigned long long> g_shuffle{env_shuffle_seed()};
std::atomic<unsigned long long> g_launch_ids{0};
std::atomic<long long> g_fiber_threads{0};
std::atomic<bool> g_reverse{false};

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

enum tstate : unsigned char { ts_ready, ts_running, ts_barrier, ts_warp, ts_group, ts_poll, ts_split, ts_done };

constexpr int barrier_grid = 4;  // a wait_site kind beside the four of __syncthreads

const char* const warp_names[] = {"__shfl_sync",   "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync",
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

std::string thread_name(unsigned t) {
  const dim3 d = blockDim;
  char buf[96];
  std::snprintf(buf, sizeof buf, "thread (%u,%u,%u)", t % d.x, (t / d.x) % d.y, t / (d.x * d.y));
  return buf;
}

std::string block_name() {
  char buf[64];
  std::snprintf(buf, sizeof buf, " of block (%u,%u,%u)", blockIdx.x, blockIdx.y, blockIdx.z);
  return buf;
}

unsigned lowest_bit(unsigned m) {
  unsigned l = 0;
  while (l < 31 && (m >> l & 1u) == 0) ++l;
  return l;
}

std::string site_name(const wait_site& s) { return std::string(s.file) + ":" + std::to_string(s.line); }

bool same_file(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

bool same_site(const wait_site& a, const wait_site& b) {
  return a.line == b.line && a.kind == b.kind && same_file(a.file, b.file);
}

// Earlier in the source: where lanes that skipped ahead wait for the others.
bool before(const warp_pending& a, const warp_pending& b) {
  const int c = std::strcmp(a.file, b.file);
  return c != 0 ? c < 0 : a.line < b.line;
}

const char* barrier_label(int kind) { return kind == barrier_grid ? "grid.sync" : "__syncthreads"; }

// Every thread of every block starts here, on the worker's stack or on a
// fiber, so that the kernel is always called from the same place: an
// __activemask tells places apart by return addresses. (The empty asm
// keeps the call from becoming a jump, which would leave the caller's
// return address to the kernel.)
__attribute__((noinline)) void enter_thread(const launch_job& job) {
  job.run_thread(job);
  asm volatile("");
}

// Fixed, not a vector: a shuffled run allocates nothing on the heap.
thread_local unsigned t_perm[1024];
thread_local uint64_t t_rng = 0;  // the running block's shuffle
thread_local uint64_t t_scratch[1024];

// 0, 1, ..., 1023: the ready queue after a barrier in the plain order.
struct identity_order {
  unsigned k[1024];
  identity_order() {
    for (unsigned i = 0; i < 1024; ++i) k[i] = i;
  }
};
const identity_order t_identity;

}  // namespace

class fiber_block {
 public:
  // Takes over the block from the worker's plain loop: the threads before
  // the current one have returned, the rest have not started.
  void take(block_run& b) {
    b_ = &b;
#if defined(KYLCU_CPURT_TSAN)
    // Every thread on a fiber: none keeps the worker's stack.
    const bool on_main = false;
#else
    const bool on_main = true;
#endif
    n_ = b.n;
    done_ = 0;
    at_barrier_ = 0;
    bpred_ = 0;
    bsite_ = wait_site{"", 0, 0, 0};
    bkey_ = nullptr;
    cancelling_ = false;
    head_ = count_ = 0;
    polling_ = remote_ = spinning_ = stall_ = 0;
    groups_.clear();
    split_arrived_ = split_phase_ = split_waiting_ = 0;
    std::memset(split_in_, 0, n_);
    const unsigned nw = (n_ + 31) / 32;
    for (unsigned w = 0; w < nw; ++w) {
      warps_[w].clear();
      wdone_[w] = 0;
      const unsigned lanes = std::min(32u, n_ - 32 * w);
      wexist_[w] = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    }
    const dim3 d = blockDim;
    if (d.x != tidx_dim_.x || d.y != tidx_dim_.y || d.z != tidx_dim_.z) fill_thread_indices(d);
    for (unsigned k = 0; k + 1 < b.next; ++k) mark_done(order_at(k));
    main_ctx_ = main_fiber();
    cur_ = b.cur;
    main_ = on_main ? b.cur : n_;
    if (on_main) {
      state_[main_] = ts_running;
      ctx_[main_] = main_ctx_;
    }
    for (unsigned k = b.next; k < n_; ++k) {
      const unsigned t = order_at(k);
      state_[t] = ts_ready;
      ctx_[t] = nullptr;
      push(t);
    }
    const size_t stack = std::max(b.launch->stack_size, default_stack_size);
    if (stack != stack_) {
      // Another stack size: the slots' fibers are looked up (and remade) again.
      std::fill(slot_, slot_ + 1024, nullptr);
      stack_ = stack;
    }
#if defined(KYLCU_CPURT_TSAN)
    race_take();
#endif
    b.next = n_;
    b.fibers = this;
  }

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
                int line, const void* call = nullptr, const void* context = nullptr) {
    const unsigned t = cur_, lane = t % 32, w = t / 32;
    const unsigned exist = wexist_[w];
    if (kind == warp_active) {
      mask = exist;
    } else if ((mask >> lane & 1u) == 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x does not name the calling lane %u", warp_names[kind], mask,
                    lane);
      fail_here(kylcuErrorWarpMask, buf);
    } else if ((mask & ~exist) != 0) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "%s: the mask 0x%08x names lane %u, which does not exist (the block has %u threads)",
                    warp_names[kind], mask, lowest_bit(mask & ~exist), n_);
      fail_here(kylcuErrorWarpMask, buf);
    } else if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s: width %d is not a power of two from 1 to 32", warp_names[kind], width);
      fail_here(kylcuErrorWarpMask, buf);
    } else if ((mask & wdone_[w]) != 0) {
      fail_here(kylcuErrorWarpMask, returned_lane_text(kind, mask, lowest_bit(mask & wdone_[w])));
    }
    std::vector<warp_pending>& ops = warps_[w];
    size_t i = 0;
    if (kind == warp_active) {
      while (i < ops.size() && !(ops[i].kind == kind && ops[i].call == call && ops[i].context == context)) ++i;
    } else {
      while (i < ops.size() && !(ops[i].kind == kind && ops[i].mask == mask && (ops[i].arrived >> lane & 1u) == 0))
        ++i;
    }
    if (i == ops.size()) {
      ops.emplace_back();
      warp_pending& op = ops.back();
      op.kind = kind;
      op.mask = mask;
      op.arrived = 0;
      op.file = file;
      op.line = line;
      op.call = call;
      op.context = context;
    }
    warp_pending& op = ops[i];
    op.arrived |= 1u << lane;
    op.bits[lane] = bits;
    op.param[lane] = param;
    op.width[lane] = width;
    op.out[lane] = out;
    const bool all_here = kind == warp_active ? (op.arrived | wdone_[w]) == exist : op.arrived == mask;
    if (all_here) {
      complete(w, i, t);
      return result_[t];
    }
#if defined(KYLCU_CPURT_TSAN)
    if (kind != warp_active) __tsan_release(&race_arrive_[t]);
#endif
    state_[t] = ts_warp;
    wait_here(t);
#if defined(KYLCU_CPURT_TSAN)
    if (kind != warp_active) __tsan_acquire(&race_inbox_[t]);
#endif
    return result_[t];
  }

  // The threads [base, base + size) of the block meet: the synchronisation
  // of a tile larger than a warp.
  void group_sync(unsigned base, unsigned size) {
    const unsigned t = cur_;
    if (size == 0 || base + size > n_ || t < base || t >= base + size) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "a group of %u threads from thread %u that does not hold the caller", size, base);
      fail_here(kylcuErrorWarpMask, buf);
    }
    for (unsigned u = base; u < base + size; ++u)
      if (state_[u] == ts_done)
        fail_here(kylcuErrorBarrierDeadlock, "the sync of a group of " + std::to_string(size) + " threads: " +
                                                 thread_name(u) + ", one of them, returned");
    size_t i = 0;
    while (i < groups_.size() && groups_[i].base != base) ++i;
    if (i == groups_.size()) groups_.push_back(group_pending{base, size, 0});
    if (groups_[i].size != size)
      fail_here(kylcuErrorWarpMask, "groups of " + std::to_string(groups_[i].size) + " and " + std::to_string(size) +
                                        " threads from thread " + std::to_string(base) + " sync at once");
    state_[t] = ts_group;
#if defined(KYLCU_CPURT_TSAN)
    __tsan_release(&race_arrive_[t]);
#endif
    if (++groups_[i].arrived == size) {
      groups_.erase(groups_.begin() + long(i));
#if defined(KYLCU_CPURT_TSAN)
      race_meet(base, size, ~0u, t);
#endif
      for (unsigned u = base; u < base + size; ++u) {
        state_[u] = ts_ready;
        push(u);
      }
    }
    wait_here(t);
#if defined(KYLCU_CPURT_TSAN)
    __tsan_acquire(&race_inbox_[t]);
#endif
  }

  // A libcu++ wait: thread t tries again each time its turn comes round.
  void wait_until(bool (*ready)(const void*), const void* arg, const wait_point& at) {
    const unsigned t = cur_;
    stall_ = 0;  // what the thread did before (an arrival) may be what the others wait for
    do {
      pause(t, at, false);
    } while (!ready(arg));
    stall_ = 0;
  }

  void yield_once(const wait_point& at) { pause(cur_, at, true); }

  [[noreturn]] void fail_at(cudaError_t e, const std::string& what) { fail_here(e, what); }

  // thread_block::barrier_arrive: the phase the caller arrived in; the
  // block's last arrival opens it.
  unsigned split_arrive() {
    const unsigned t = cur_, phase = split_phase_;
    if (split_in_[t]) fail_here(kylcuErrorBarrierDeadlock, "thread_block::barrier_arrive twice in one phase");
#if defined(KYLCU_CPURT_TSAN)
    race_barrier_arrive(&race_split_[phase & 1]);
#endif
    split_in_[t] = 1;
    if (++split_arrived_ == n_) {
      split_arrived_ = 0;
      ++split_phase_;
      std::memset(split_in_, 0, n_);
      unsigned woken[1024];
      size_t k = 0;
      for (unsigned u = 0; u < n_; ++u)
        if (state_[u] == ts_split) woken[k++] = u;
      split_waiting_ = 0;
      wake(woken, k);
    }
    return phase;
  }

  // thread_block::barrier_wait: returns once the phase is open.
  void split_wait(unsigned phase) {
    const unsigned t = cur_;
    if (phase == split_phase_) {
      for (unsigned u = 0; done_ > 0 && u < n_; ++u)
        if (state_[u] == ts_done && !split_in_[u])
          fail_here(kylcuErrorBarrierDeadlock, "thread_block::barrier_wait: " + thread_name(u) +
                                                   " returned before it arrived");
      state_[t] = ts_split;
      ++split_waiting_;
      wait_here(t);
    }
#if defined(KYLCU_CPURT_TSAN)
    __tsan_acquire(&race_split_[phase & 1]);
#endif
  }

  // The thread on a fiber has returned from the kernel (or unwound).
  void thread_exit() {
    const unsigned t = cur_;
#if defined(KYLCU_CPURT_TSAN)
    race_thread_end(*b_->launch);
#endif
    fiber* f = ctx_[t];
    unsigned next;
    {
      // (Over before the switch: the thread's fiber ends there.)
      KYLCU_CPURT_QUIET;
      ctx_[t] = nullptr;
      mark_done(t);
      if (!cancelling_ && (at_barrier_ > 0 || split_waiting_ > 0 || !groups_.empty() || !warps_[t / 32].empty()))
        check_exit(t);
      if (__builtin_expect(count_ > 0 && !cancelling_, 1)) {
        next = ring_[head_];
        head_ = (head_ + 1) & 1023u;
        --count_;
      } else {
        next = pick(n_);
      }
    }
    resume(next, f);
  }

  // The worker's own thread has returned (or was cancelled): run the rest.
  void close() {
    if (main_ < n_) {
      if (state_[main_] != ts_done) {
        mark_done(main_);
        if (!cancelling_) check_exit(main_);
      }
      ctx_[main_] = nullptr;
    }
    if (done_ < n_) {
      const unsigned next = pick(n_);
      if (next != n_) resume(next, main_ctx_);
    }
#if defined(KYLCU_CPURT_TSAN)
    for (unsigned t = 0; t < n_; ++t)
      if (slot_[t] != nullptr) pooled_fiber_done(slot_[t]);
    std::fill(slot_, slot_ + n_, nullptr);
    t_race_thread = nullptr;
    race_block_close();
#endif
    g_fiber_threads.fetch_add(fiber_threads_, std::memory_order_relaxed);
    fiber_threads_ = 0;
    b_->fibers = nullptr;
  }

  // A fault in the guard page of the running thread's stack: the thread is
  // gone, and its frames cannot unwind; the rest of the block is cancelled.
  // Any other fault is not the runtime's.
  void fault(const void* addr) {
    if (b_ == nullptr || b_->fibers != this || t_block != b_) return;
    fiber* f = ctx_[cur_];
    if (f != nullptr && fiber_guard_holds(f, addr)) overflow(f);
  }

  [[noreturn]] void overflow(fiber* f) {
    const unsigned t = cur_;
    char buf[96];
    std::snprintf(buf, sizeof buf, " overflowed its stack of %zu KiB", fiber_stack_size(f) / 1024);
    fail_launch(*b_->launch, cudaErrorLaunchFailure,
                std::string("kernel ") + b_->job->name + ": " + thread_name(t) + block_name() + buf +
                    " (cudaDeviceSetLimit(cudaLimitStackSize, ...) sets it)");
    ctx_[t] = nullptr;
    mark_done(t);
    fiber_restart(f);
    cancel();
    resume(pick(n_), abandoned_fiber());
    std::abort();  // not reached: nothing resumes the abandoned context
  }

  void run_current() {
#if defined(KYLCU_CPURT_TSAN)
    __tsan_acquire(&race_begin_);
    race_thread_start(*b_->launch);
#endif
    try {
      enter_thread(*b_->job);
    } catch (const block_cancelled&) {
    }
  }

  uint64_t* scratch() { return t_scratch; }

 private:
  // The checks of an arrival at a barrier that is not one more thread at
  // the same place: fails the launch when the barrier can never open.
  __attribute__((noinline)) void barrier_check(const barrier_site* key, int pred) {
    const wait_site s{key->file, key->line, key->kind, pred};
    const unsigned t = cur_;
    if (s.kind == barrier_grid && !b_->job->cooperative)
      fail_here(cudaErrorLaunchFailure,
                "grid.sync at " + site_name(s) + " in a kernel not launched with cudaLaunchCooperativeKernel");
    if (done_ > 0) {
      unsigned gone = 0;
      while (gone + 1 < n_ && state_[gone] != ts_done) ++gone;
      fail_here(kylcuErrorBarrierDeadlock, std::string(barrier_label(s.kind)) + " at " + site_name(s) + ": " +
                                               thread_name(gone) + " returned while " +
                                               std::to_string(at_barrier_ + 1) + " threads wait there");
    }
    if (at_barrier_ == 0) {
      bsite_ = s;
      bkey_ = key;
      bfirst_ = t;
      bpred_ = 0;
    } else if (same_site(s, bsite_)) {
      // The same place, seen through another translation unit's record.
    } else {
      fail_here(kylcuErrorBarrierDeadlock, "threads wait at different barriers: " + site_name(bsite_) + " (" +
                                               thread_name(bfirst_) + ") and " + site_name(s) + " (" +
                                               thread_name(t) + ")");
    }
  }

  __attribute__((noinline)) void fill_thread_indices(dim3 d) {
    tidx_dim_ = d;
    for (unsigned t = 0, x = 0, y = 0, z = 0; t < d.x * d.y * d.z; ++t) {
      tidx_[t] = uint3{x, y, z};
      if (++x == d.x) {
        x = 0;
        if (++y == d.y) {
          y = 0;
          ++z;
        }
      }
    }
  }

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
  void wake(unsigned* ts, size_t n) {
    if (b_->order == 1) std::reverse(ts, ts + n);
    if (b_->order == 2) {
      for (size_t i = n; i > 1; --i) std::swap(ts[i - 1], ts[splitmix(t_rng) % i]);
    }
    for (size_t i = 0; i < n; ++i) {
      state_[ts[i]] = ts_ready;
      push(ts[i]);
    }
  }

  // The next thread to run, n_ when the block is done (back to the worker's
  // own stack), or cancel_self when the caller (thread self) must unwind.
  static constexpr unsigned cancel_self = ~0u;
  unsigned pick(unsigned self) {
    for (;;) {
      if (!cancelling_ && b_->launch->failed()) {
        cancel();
        if (self != n_) return cancel_self;
      }
      if (count_ > 0) {
        const unsigned t = ring_[head_];
        head_ = (head_ + 1) & 1023u;
        --count_;
        if (state_[t] != ts_done) return t;
        continue;
      }
      if (done_ == n_) return n_;
      const bool was = cancelling_;
      settle();
      if (cancelling_ && !was && self != n_) return cancel_self;
    }
  }

  // Switches from the context `from` to thread t (n_: the worker's own
  // context), starting t on a fiber if it has none yet.
  void resume(unsigned t, fiber* from) {
    fiber* to;
    if (t == n_) {
      to = main_ctx_;
    } else {
      cur_ = t;
      state_[t] = ts_running;
      threadIdx = tidx_[t];
      to = fiber_of(t);
      if (to == nullptr) {
        resume(pick(n_), from);
        return;
      }
    }
    if (to != from) {
#if defined(KYLCU_CPURT_TSAN)
      race_switch(t);
#endif
      fiber_switch(from, to);
    }
  }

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

  __attribute__((noinline)) fiber* start_fiber(unsigned t) {
    ++fiber_threads_;
#if defined(KYLCU_CPURT_TSAN)
    fiber* f = nullptr;  // the pool had none for it (race_take)
#else
    fiber* f = slot_fiber(t, stack_);
#endif
    if (f == nullptr) {
      fail_launch(*b_->launch, cudaErrorLaunchOutOfResources, "no memory for the stack of " + thread_name(t));
      mark_done(t);
      cancel();
      return nullptr;
    }
    ctx_[t] = f;
    slot_[t] = f;
    return f;
  }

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
  void pause(unsigned t, const wait_point& at, bool spin) {
    if (count_ == polling_)
      ++stall_;
    else
      stall_ = 0;
    const unsigned waiting = polling_ + 1;
    if (stall_ > (spinning_ > 0 || spin ? 64 * waiting : waiting) + 1) stuck(at);
    ++polling_;
    remote_ += at.remote;
    spinning_ += spin;
    state_[t] = ts_poll;
    push(t);
    struct leave {
      fiber_block& f;
      bool remote, spin;
      ~leave() {
        --f.polling_;
        f.remote_ -= remote;
        f.spinning_ -= spin;
      }
    } l{*this, at.remote, spin};
    wait_here(t);
  }

  // Every paused thread has tried in vain since anything else ran.
  __attribute__((noinline, cold)) void stuck(const wait_point& at) {
    launch_state& ls = *b_->launch;
    if (ls.failed()) fail_here(cudaErrorLaunchFailure, "the launch failed elsewhere");
    const std::string where = std::string(at.what) + " at " + at.file + ":" + std::to_string(at.line) + ": ";
    const std::string waiting = polling_ == 0 ? std::string("1 thread waits") : std::to_string(polling_ + 1) + " threads wait";
    if (remote_ + at.remote > 0) {
      const unsigned nblocks = gridDim.x * gridDim.y * gridDim.z;
      if (b_->job->cooperative && ls.grid_exited.load(std::memory_order_acquire) + 1 == nblocks)
        fail_here(kylcuErrorBarrierDeadlock, where + waiting + " while every other block has returned");
      const unsigned over = stall_ - polling_;
      if (over < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(over < 1024 ? 10 : 200));
      }
      return;
    }
    for (unsigned u = 0; u < n_; ++u) {
      if (state_[u] == ts_done)
        fail_here(kylcuErrorBarrierDeadlock, where + thread_name(u) + " returned while " + waiting);
    }
    for (unsigned u = 0; u < n_; ++u) {
      if (state_[u] == ts_barrier)
        fail_here(kylcuErrorBarrierDeadlock, where + waiting + " while " + thread_name(u) + " waits at " +
                                                 barrier_label(bsite_.kind) + " at " + site_name(bsite_));
      if (state_[u] == ts_warp || state_[u] == ts_group)
        fail_here(kylcuErrorBarrierDeadlock, where + waiting + " while " + thread_name(u) + " waits at " +
                                                 (state_[u] == ts_warp ? "a warp operation" : "the sync of a group"));
    }
    fail_here(kylcuErrorBarrierDeadlock, where + waiting + " and no thread is left to end the wait");
  }

  // Fails the launch at the current thread, which unwinds at once.
  [[noreturn]] __attribute__((noinline, cold)) void fail_here(cudaError_t e, const std::string& what) {
    fail_launch(*b_->launch, e, what + ", " + thread_name(cur_) + block_name());
    cancel();
    throw block_cancelled();
  }

  __attribute__((noinline, cold)) void fail_stuck(cudaError_t e, const std::string& what) {
    fail_launch(*b_->launch, e, what);
    cancel();
  }

  std::string returned_lane_text(int kind, unsigned mask, unsigned lane) const {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x names lane %u, which returned", warp_names[kind], mask, lane);
    return buf;
  }

  __attribute__((noinline)) void release_barrier() {
    const wait_site site = bsite_;
    int r = 0;
    if (site.kind == 1) r = int(bpred_);
    if (site.kind == 2) r = bpred_ == n_;
    if (site.kind == 3) r = bpred_ > 0;
    at_barrier_ = 0;
    // A failure elsewhere in the launch stops the block here.
    if (b_->launch->failed()) {
      cancel();
      return;
    }
    if (site.kind == barrier_grid && !grid_wait()) return;
#if defined(KYLCU_CPURT_TSAN)
    ++(site.kind == barrier_grid ? race_grid_phase_ : race_block_phase_);
#endif
    bkey_ = nullptr;
    if (b_->order == 2) {
      for (unsigned i = n_; i > 1; --i) std::swap(t_perm[i - 1], t_perm[splitmix(t_rng) % i]);
    }
    head_ = 0;
    count_ = n_;
    std::memset(state_, ts_ready, n_);
    if (b_->order == 0) {
      std::memcpy(ring_, t_identity.k, n_ * sizeof(unsigned));
    } else {
      for (unsigned k = 0; k < n_; ++k) ring_[k] = order_at(k);
    }
    if (site.kind != 0)
      for (unsigned k = 0; k < n_; ++k) result_[k] = uint64_t(r);
  }

  // The blocks of a cooperative launch meet; false when the launch failed
  // meanwhile (then the block is cancelled).
  bool grid_wait() {
    launch_state& ls = *b_->launch;
    const unsigned nblocks = gridDim.x * gridDim.y * gridDim.z;
    const unsigned gen = ls.grid_generation.load(std::memory_order_acquire);
    if (ls.grid_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == nblocks) {
      ls.grid_arrived.store(0, std::memory_order_relaxed);
      ls.grid_generation.fetch_add(1, std::memory_order_acq_rel);
      return true;
    }
    for (int spins = 0; ls.grid_generation.load(std::memory_order_acquire) == gen; ++spins) {
      if (ls.failed()) {
        cancel();
        return false;
      }
      if (ls.grid_exited.load(std::memory_order_acquire) > 0) {
        fail_stuck(kylcuErrorBarrierDeadlock, "grid.sync at " + site_name(bsite_) + ": a block returned while " +
                                                  std::to_string(ls.grid_arrived.load()) + " blocks wait there" +
                                                  block_name());
        return false;
      }
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(spins < 1024 ? 10 : 200));
      }
    }
    return true;
  }

  bool complete(unsigned w, size_t i, unsigned self) {
    const warp_pending op = warps_[w][i];
    warps_[w].erase(warps_[w].begin() + long(i));
#if defined(KYLCU_CPURT_TSAN)
    // __activemask is no synchronisation; the other operations meet.
    if (op.kind != warp_active && self < n_) race_meet(32 * w, 32, op.arrived, self);
#endif
    uint64_t vote = 0;
    if (op.kind == warp_ballot || op.kind == warp_active) {
      for (unsigned l = 0; l < 32; ++l)
        if ((op.arrived >> l & 1u) && (op.kind == warp_active || op.bits[l] != 0)) vote |= 1ull << l;
    }
    unsigned woken[32];
    size_t nwoken = 0;
    for (unsigned l = 0; l < 32; ++l) {
      if ((op.arrived >> l & 1u) == 0) continue;
      const unsigned t = 32 * w + l;
      uint64_t r = vote;
      if (op.kind <= warp_shfl_xor) {
        const unsigned width = unsigned(op.width[l]), base = l & ~(width - 1);
        const unsigned p = unsigned(op.param[l]);
        unsigned src = l;
        if (op.kind == warp_shfl) src = base | (p & (width - 1));
        if (op.kind == warp_shfl_up) src = (l - base) >= p ? l - p : l;
        if (op.kind == warp_shfl_down) src = p < width && (l - base) + p < width ? l + p : l;
        if (op.kind == warp_shfl_xor) src = (l ^ p) < base + width ? (l ^ p) : l;
        if ((op.mask >> src & 1u) == 0) {
          char buf[200];
          std::snprintf(buf, sizeof buf, "%s: lane %u reads lane %u, which the mask 0x%08x does not name",
                        warp_names[op.kind], l, src, op.mask);
          fail_stuck(kylcuErrorWarpMask, buf + std::string(", ") + thread_name(t) + block_name());
          if (self < n_) throw block_cancelled();
          return false;
        }
        r = op.bits[src];
      }
      if (op.kind == warp_match)
        for (unsigned m = 0; m < 32; ++m) op.out[l][m] = (op.arrived >> m & 1u) ? op.bits[m] : 0;
      result_[t] = r;
      if (t != self) woken[nwoken++] = t;
    }
    wake(woken, nwoken);
    return true;
  }

  // A thread has returned: a barrier it leaves behind can never open, and an
  // __activemask of its warp may now have every lane that will come.
  void check_exit(unsigned t) {
    if (at_barrier_ > 0) {
      fail_stuck(kylcuErrorBarrierDeadlock, std::string(barrier_label(bsite_.kind)) + " at " + site_name(bsite_) +
                                                ": " + thread_name(t) + " returned while " +
                                                std::to_string(at_barrier_) + " threads wait there" + block_name());
      return;
    }
    if (split_waiting_ > 0 && !split_in_[t]) {
      fail_stuck(kylcuErrorBarrierDeadlock, "thread_block::barrier_wait: " + thread_name(t) +
                                                " returned before it arrived while " +
                                                std::to_string(split_waiting_) + " threads wait" + block_name());
      return;
    }
    for (const group_pending& g : groups_) {
      if (t >= g.base && t < g.base + g.size) {
        fail_stuck(kylcuErrorBarrierDeadlock, "the sync of a group of " + std::to_string(g.size) + " threads: " +
                                                  thread_name(t) + " returned while " + std::to_string(g.arrived) +
                                                  " of them wait" + block_name());
        return;
      }
    }
    // A warp operation that names it fails once nothing else can run, as
    // other lanes may fail it first in a way that says more.
    const unsigned w = t / 32;
    std::vector<warp_pending>& ops = warps_[w];
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].kind == warp_active && (ops[i].arrived | wdone_[w]) == wexist_[w]) {
        complete(w, i, n_);
        return;
      }
    }
  }

  // Nothing can run: an __activemask completes with the lanes it has, or
  // the block is stuck.
  void settle() {
    // The earliest __activemask in the source first: its lanes may go on to
    // the later one, where the lanes that skipped ahead wait.
    for (unsigned w = 0; w < (n_ + 31) / 32; ++w) {
      const std::vector<warp_pending>& ops = warps_[w];
      size_t best = ops.size();
      for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == warp_active && (best == ops.size() || before(ops[i], ops[best]))) best = i;
      if (best < ops.size()) {
        complete(w, best, n_);
        return;
      }
    }
    for (unsigned w = 0; w < (n_ + 31) / 32; ++w) {
      if (warps_[w].empty()) continue;
      const warp_pending& op = warps_[w][0];
      const unsigned missing = op.mask & ~op.arrived;
      const unsigned l = lowest_bit(missing), t = 32 * w + l;
      const std::string why = state_[t] == ts_done      ? std::string("returned")
                              : state_[t] == ts_barrier ? "waits at " + std::string(barrier_label(bsite_.kind)) +
                                                              " at " + site_name(bsite_)
                              : state_[t] == ts_group   ? std::string("waits at the sync of a group")
                                                        : std::string("waits at another warp operation");
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x names lane %u, which ", warp_names[op.kind], op.mask, l);
      fail_stuck(kylcuErrorWarpMask, buf + why + " (" + thread_name(t) + block_name() + ")");
      return;
    }
    if (!groups_.empty()) {
      const group_pending& g = groups_[0];
      unsigned u = g.base;
      while (u + 1 < g.base + g.size && state_[u] == ts_group) ++u;
      fail_stuck(kylcuErrorBarrierDeadlock, "the sync of a group of " + std::to_string(g.size) + " threads: " +
                                                std::to_string(g.arrived) + " wait while " + thread_name(u) +
                                                " waits elsewhere" + block_name());
      return;
    }
    if (at_barrier_ > 0) {
      unsigned u = 0;
      while (u + 1 < n_ && state_[u] == ts_barrier) ++u;
      fail_stuck(kylcuErrorBarrierDeadlock, std::string(barrier_label(bsite_.kind)) + " at " + site_name(bsite_) +
                                                ": " + std::to_string(at_barrier_) + " threads wait while " +
                                                thread_name(u) + " waits elsewhere" + block_name());
      return;
    }
    if (split_waiting_ > 0) {
      unsigned u = 0;
      while (u + 1 < n_ && split_in_[u]) ++u;
      fail_stuck(kylcuErrorBarrierDeadlock, "thread_block::barrier_wait: " + std::to_string(split_waiting_) +
                                                " threads wait while " + thread_name(u) +
                                                ", which has not arrived, waits elsewhere" + block_name());
      return;
    }
    fail_stuck(kylcuErrorBarrierDeadlock, "threads wait with nothing to wake them" + block_name());
  }

  // Every thread with a stack unwinds; threads that never started are
  // dropped. The caller (the current thread) unwinds by itself.
  void cancel() {
    if (cancelling_) return;
    cancelling_ = true;
    head_ = count_ = 0;
    const unsigned self = cur_;
    for (unsigned t = 0; t < n_; ++t) {
      if (state_[t] == ts_done) continue;
      if (ctx_[t] == nullptr) {
        mark_done(t);
        continue;
      }
      if (t == self && state_[t] == ts_running) continue;
      state_[t] = ts_ready;
      push(t);
    }
  }

#if defined(KYLCU_CPURT_TSAN)
  // Each thread's fiber from the pool, named for it (a null one fails the
  // launch when the thread would start).
  void race_take() {
    race_main_ = __tsan_get_current_fiber();
    // What the block's own thread did before (its start, which the
    // launch's reached) comes before each of its GPU threads, as it would
    // had it made their fibers.
    __tsan_release(&race_begin_);
    race_block_open(*b_->launch);
    for (unsigned t = 0; t < n_; ++t) {
      slot_[t] = pooled_fiber(stack_, &race_fibers_[t]);
      race_[t] = race_thread{};
      if (slot_[t] != nullptr) {
        race_name_fiber(race_fibers_[t], b_->job->name, blockIdx, tidx_[t]);
        fiber_stack_range(slot_[t], &race_[t].stack_lo, &race_[t].stack_hi);
      }
    }
    race_block_phase_ = race_grid_phase_ = 0;
  }

  // ThreadSanitizer's side of a switch to thread t (n_: the block's own
  // context), without an edge: only what CUDA synchronises orders threads.
  __attribute__((always_inline)) void race_switch(unsigned t) {
    t_race_thread = t < n_ ? &race_[t] : nullptr;
    __tsan_switch_to_fiber(t < n_ ? race_fibers_[t] : race_main_, __tsan_switch_to_fiber_no_sync);
  }

  // Where the threads at a barrier release, by phase: the block's two
  // alternate (a thread reaches the phase after next only once every thread
  // has left this one), and grid.sync's are the launch's.
  void* race_phase(int kind) {
    if (kind == barrier_grid) return &b_->launch->race_grid[race_grid_phase_ & 1];
    return &race_block_[race_block_phase_ & 1];
  }

  // Threads that meet (a warp operation's lanes of the 32 from first, or a
  // group's size threads from first): the last to arrive, self, acquires
  // each one's arrival and releases to each one's inbox, which it acquires
  // as it goes on.
  void race_meet(unsigned first, unsigned size, unsigned lanes, unsigned self) {
    for (unsigned k = 0; k < size; ++k)
      if ((k >= 32 || (lanes >> k & 1u)) && first + k != self) __tsan_acquire(&race_arrive_[first + k]);
    for (unsigned k = 0; k < size; ++k)
      if ((k >= 32 || (lanes >> k & 1u)) && first + k != self) __tsan_release(&race_inbox_[first + k]);
  }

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
    while (b.next < b.n && b.fibers == nullptr) {
      block_enter(b, b.next++);
      enter_thread(job);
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
  block_run* b = t_block;
  if (b == nullptr) return;  // host code: a block of one
  fibers_of(*b).barrier_plain(site);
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
