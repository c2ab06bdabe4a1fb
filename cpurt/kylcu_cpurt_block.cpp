// The threads of a block that wait for each other: fibers, the scheduler
// that runs them between barriers and warp operations, and the checks that
// turn a wait that can never end into a launch failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"

// How a fiber switches: Windows fibers; on x86-64 a few instructions of
// our own (swapcontext makes a system call per switch, for the signal mask,
// which kernel threads never change); ucontext elsewhere, or when
// KYLCU_CPURT_UCONTEXT is defined.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define KYLCU_CPURT_FIBERS_WIN 1
#else
#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KYLCU_CPURT_UCONTEXT)
#define KYLCU_CPURT_FIBERS_X64 1
#else
#include <ucontext.h>
#define KYLCU_CPURT_FIBERS_UCONTEXT 1
#endif
#endif

#if defined(KYLCU_CPURT_FIBERS_X64)
// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores its pointer in *from, and resumes the stack at
// to the same way. A new stack starts in kylcu_cpurt_fiber_start, which
// calls the function left in rbx.
extern "C" void kylcu_cpurt_switch(void** from, void* to);
extern "C" void kylcu_cpurt_fiber_start();
asm(R"(
  .text
  .p2align 4
  .globl kylcu_cpurt_switch
  .hidden kylcu_cpurt_switch
  .type kylcu_cpurt_switch, @function
kylcu_cpurt_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kylcu_cpurt_switch, .-kylcu_cpurt_switch

  .p2align 4
  .globl kylcu_cpurt_fiber_start
  .hidden kylcu_cpurt_fiber_start
  .type kylcu_cpurt_fiber_start, @function
kylcu_cpurt_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  xorl %ebp, %ebp
  call *%rbx
  ud2
  .cfi_endproc
  .size kylcu_cpurt_fiber_start, .-kylcu_cpurt_fiber_start
)");
#endif

#include "cpurt/kylcu_cpurt_sanitizer.hpp"
#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace kylcu_cpurt {
namespace {

// Small stacks: a thread of a kernel needs little, and a block may hold a
// thousand of them. The sanitizers' frames are larger.
#if defined(KYLCU_CPURT_ASAN)
constexpr size_t fiber_stack_size = 1024 * 1024;
#else
constexpr size_t fiber_stack_size = 128 * 1024;
#endif

unsigned long long env_shuffle_seed() {
  const char* s = std::getenv("KYLCU_CPURT_SHUFFLE");
  return s == nullptr ? 0 : std::strtoull(s, nullptr, 0);
}

std::atomic<unsigned long long> g_shuffle{env_shuffle_seed()};
std::atomic<unsigned long long> g_launch_ids{0};
std::atomic<long long> g_fiber_threads{0};
std::atomic<bool> g_reverse{false};

thread_local uint64_t t_rng = 0;  // the running block's shuffle

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// --- fibers -----------------------------------------------------------------

void fiber_main();

struct fiber {
#if defined(KYLCU_CPURT_FIBERS_WIN)
  void* handle = nullptr;
#else
#if defined(KYLCU_CPURT_FIBERS_X64)
  void* sp = nullptr;
#else
  ucontext_t uc;
#endif
  void* map = nullptr;
  size_t map_size = 0;
#endif
  void* stack_bottom = nullptr;
  size_t stack_size = 0;
  void* fake_stack = nullptr;
};

struct worker {
  std::vector<std::unique_ptr<fiber>> all;
  std::vector<fiber*> idle;
#if defined(KYLCU_CPURT_FIBERS_WIN)
  void* main = nullptr;
#elif defined(KYLCU_CPURT_FIBERS_X64)
  void* main = nullptr;
#else
  ucontext_t main;
#endif
  const void* main_bottom = nullptr;
  size_t main_size = 0;
  void* main_fake = nullptr;

  ~worker() {
    for (auto& f : all) {
#if defined(KYLCU_CPURT_FIBERS_WIN)
      if (f->handle != nullptr) DeleteFiber(f->handle);
#else
      if (f->map != nullptr) munmap(f->map, f->map_size);
#endif
    }
  }
};

thread_local worker t_worker;

#if defined(KYLCU_CPURT_FIBERS_WIN)
void WINAPI fiber_start(void*) { fiber_main(); }
#endif

fiber* new_fiber() {
  worker& w = t_worker;
  if (!w.idle.empty()) {
    fiber* f = w.idle.back();
    w.idle.pop_back();
    return f;
  }
  auto f = std::make_unique<fiber>();
#if defined(KYLCU_CPURT_FIBERS_WIN)
  if (w.main == nullptr) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"  // MinGW's GetCurrentFiber reads the thread block
#endif
    w.main = IsThreadAFiber() ? GetCurrentFiber() : ConvertThreadToFiber(nullptr);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (w.main == nullptr) return nullptr;
  }
  f->handle = CreateFiberEx(0, fiber_stack_size, 0, fiber_start, nullptr);
  if (f->handle == nullptr) return nullptr;
#else
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  f->map_size = fiber_stack_size + page;
  void* m = mmap(nullptr, f->map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  f->map = m;
  // A guard page below the stack: an overflow faults instead of writing
  // over the next fiber. Each guard splits the mapping in two, and Linux
  // allows some 65000 mappings per process: past a few thousand fibers the
  // stacks go without, so that a machine with many workers still runs
  // 1024-thread blocks.
  static std::atomic<int> guarded{0};
  if (guarded.fetch_add(1) < 8192) mprotect(m, page, PROT_NONE);
  f->stack_bottom = static_cast<char*>(m) + page;
  f->stack_size = fiber_stack_size;
#if defined(KYLCU_CPURT_FIBERS_X64)
  // The frame kylcu_cpurt_switch pops: control words, r15-r12, rbx (the
  // function to call), rbp, and the return address; aligned so that the
  // call in kylcu_cpurt_fiber_start sees a 16-byte aligned stack.
  uintptr_t top = reinterpret_cast<uintptr_t>(f->stack_bottom) + f->stack_size;
  uint64_t* frame = reinterpret_cast<uint64_t*>((top - 128) & ~uintptr_t(15));
  frame[0] = 0x1F80u | (uint64_t(0x037Fu) << 32);
  for (int i = 1; i <= 4; ++i) frame[i] = 0;
  frame[5] = reinterpret_cast<uint64_t>(&fiber_main);
  frame[6] = 0;
  frame[7] = reinterpret_cast<uint64_t>(&kylcu_cpurt_fiber_start);
  f->sp = frame;
#else
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->stack_bottom;
  f->uc.uc_stack.ss_size = f->stack_size;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, fiber_main, 0);
#endif
#endif
  w.all.push_back(std::move(f));
  return w.all.back().get();
}

void switch_to(fiber* f) {
  worker& w = t_worker;
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_start_switch_fiber(&w.main_fake, f->stack_bottom, f->stack_size);
#endif
#if defined(KYLCU_CPURT_FIBERS_WIN)
  SwitchToFiber(f->handle);
#elif defined(KYLCU_CPURT_FIBERS_X64)
  kylcu_cpurt_switch(&w.main, f->sp);
#else
  swapcontext(&w.main, &f->uc);
#endif
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_finish_switch_fiber(w.main_fake, nullptr, nullptr);
#endif
  (void)w;
}

void switch_back(fiber* f) {
  worker& w = t_worker;
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_start_switch_fiber(&f->fake_stack, w.main_bottom, w.main_size);
#endif
#if defined(KYLCU_CPURT_FIBERS_WIN)
  SwitchToFiber(w.main);
#elif defined(KYLCU_CPURT_FIBERS_X64)
  kylcu_cpurt_switch(&f->sp, w.main);
#else
  swapcontext(&f->uc, &w.main);
#endif
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_finish_switch_fiber(f->fake_stack, &w.main_bottom, &w.main_size);
#endif
  (void)f;
  (void)w;
}

// --- the scheduler ------------------------------------------------------------

enum tstate : unsigned char { ts_new, ts_ready, ts_running, ts_barrier, ts_warp, ts_done };

const char* const warp_names[] = {"__shfl_sync",   "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync",
                                  "__ballot_sync", "__syncwarp",     "__activemask",     "a warp match or reduction"};

struct warp_pending {
  int kind;
  unsigned mask;
  unsigned arrived;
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

bool same_site(const wait_site& a, const wait_site& b) {
  return a.line == b.line && a.kind == b.kind && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

}  // namespace

class fiber_block {
 public:
  // Takes over the block from the worker's plain loop: the threads before
  // the current one have returned, the rest have not started.
  void take(block_run& b) {
    b_ = &b;
    n_ = b.n;
    state_.assign(n_, ts_new);
    fib_.assign(n_, nullptr);
    result_.assign(n_, 0);
    site_.assign(n_, wait_site{"", 0, 0, 0});
    warps_.assign((n_ + 31) / 32, {});
    ready_.clear();
    head_ = 0;
    for (unsigned k = 0; k + 1 < b.next; ++k) state_[order_at(k)] = ts_done;
    done_ = b.next - 1;
    main_ = b.cur;
    state_[main_] = ts_running;
    for (unsigned k = b.next; k < n_; ++k) {
      state_[order_at(k)] = ts_ready;
      ready_.push_back(order_at(k));
    }
    at_barrier_ = 0;
    cancelling_ = false;
    b.next = n_;
    b.fibers = this;
  }

  unsigned cur() const { return b_->cur; }

  int barrier(const wait_site& s) {
    const unsigned t = cur();
    state_[t] = ts_barrier;
    site_[t] = s;
    ++at_barrier_;
    wait();
    return int(result_[t]);
  }

  uint64_t warp(int kind, unsigned mask, uint64_t bits, int param, int width, uint64_t* out = nullptr) {
    const unsigned t = cur(), lane = t % 32, w = t / 32;
    const unsigned lanes = std::min(32u, n_ - 32 * w);
    const unsigned exist = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    if (kind == warp_active) {
      mask = exist;
    } else if ((mask >> lane & 1u) == 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x does not name the calling lane %u", warp_names[kind], mask,
                    lane);
      return fail_here(kylcuErrorWarpMask, buf);
    } else if ((mask & ~exist) != 0) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "%s: the mask 0x%08x names lane %u, which does not exist (the block has %u threads)",
                    warp_names[kind], mask, lowest_bit(mask & ~exist), n_);
      return fail_here(kylcuErrorWarpMask, buf);
    } else if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s: width %d is not a power of two from 1 to 32", warp_names[kind], width);
      return fail_here(kylcuErrorWarpMask, buf);
    }
    std::vector<warp_pending>& ops = warps_[w];
    size_t i = 0;
    while (i < ops.size() && !(ops[i].kind == kind && ops[i].mask == mask && (ops[i].arrived >> lane & 1u) == 0)) ++i;
    if (i == ops.size()) {
      ops.push_back(warp_pending{});
      ops[i].kind = kind;
      ops[i].mask = mask;
      ops[i].arrived = 0;
    }
    ops[i].arrived |= 1u << lane;
    ops[i].bits[lane] = bits;
    ops[i].param[lane] = param;
    ops[i].width[lane] = width;
    ops[i].out[lane] = out;
    const bool all_here = kind == warp_active ? (ops[i].arrived | done_lanes(w)) == exist : ops[i].arrived == mask;
    if (all_here) {
      if (!complete(w, i, t)) return fail_wait();
      return result_[t];
    }
    state_[t] = ts_warp;
    wait();
    return result_[t];
  }

  // The thread on a fiber has returned from the kernel.
  void fiber_done() {
    const unsigned t = cur();
    state_[t] = ts_done;
    ++done_;
    t_worker.idle.push_back(fib_[t]);
    fiber* f = fib_[t];
    fib_[t] = nullptr;
    switch_back(f);
  }

  // The worker's own thread has returned (or was cancelled): run the rest.
  void close() {
    if (!cancelling_) {
      state_[main_] = ts_done;
      ++done_;
      schedule(false);
    }
    b_->fibers = nullptr;
  }

  void run_thread() { b_->job->run_thread(*b_->job); }

 private:
  unsigned order_at(unsigned k) const { return b_->order == 0 ? k : b_->order == 1 ? n_ - 1 - k : b_->perm[k]; }

  void enter(unsigned t) {
    b_->cur = t;
    const dim3 d = blockDim;
    threadIdx = uint3{t % d.x, (t / d.x) % d.y, t / (d.x * d.y)};
  }

  unsigned done_lanes(unsigned w) const {
    unsigned m = 0;
    for (unsigned l = 0; l < 32 && 32 * w + l < n_; ++l)
      if (state_[32 * w + l] == ts_done) m |= 1u << l;
    return m;
  }

  // The current thread waits until it is ready again; throws when the block
  // is cancelled meanwhile.
  void wait() {
    const unsigned t = cur();
    if (t == main_) {
      schedule(true);
      return;
    }
    switch_back(fib_[t]);
    if (cancelling_) throw block_cancelled();
  }

  uint64_t fail_here(cudaError_t e, const std::string& what) {
    fail_launch(*b_->launch, e, what + ", " + thread_name(cur()) + block_name());
    return fail_wait();
  }

  uint64_t fail_wait() {
    state_[cur()] = ts_warp;
    wait();
    return 0;
  }

  // Pushes threads as ready in this block's order for the phase.
  void wake(unsigned* ts, size_t n) {
    if (b_->order == 1) std::reverse(ts, ts + n);
    if (b_->order == 2) {
      for (size_t i = n; i > 1; --i) std::swap(ts[i - 1], ts[splitmix(t_rng) % i]);
    }
    for (size_t i = 0; i < n; ++i) {
      state_[ts[i]] = ts_ready;
      ready_.push_back(ts[i]);
    }
  }

  bool complete(unsigned w, size_t i, unsigned self) {
    const warp_pending op = warps_[w][i];
    warps_[w].erase(warps_[w].begin() + long(i));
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
          fail_launch(*b_->launch, kylcuErrorWarpMask, buf + std::string(", ") + thread_name(t) + block_name());
          for (unsigned m = 0; m < 32; ++m)
            if ((op.arrived >> m & 1u) && 32 * w + m != self) state_[32 * w + m] = ts_warp;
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

  // __activemask calls that nobody else can join any more.
  bool complete_active() {
    for (unsigned w = 0; w < warps_.size(); ++w) {
      for (size_t i = 0; i < warps_[w].size(); ++i) {
        if (warps_[w][i].kind == warp_active) {
          complete(w, i, n_);
          return true;
        }
      }
    }
    return false;
  }

  void release_barrier() {
    const wait_site& s = site_[0];
    int r = 0;
    if (s.kind == 1)
      for (unsigned t = 0; t < n_; ++t) r += site_[t].pred != 0;
    if (s.kind == 2) {
      r = 1;
      for (unsigned t = 0; t < n_; ++t) r &= site_[t].pred != 0;
    }
    if (s.kind == 3)
      for (unsigned t = 0; t < n_; ++t) r |= site_[t].pred != 0;
    all_.resize(n_);
    for (unsigned t = 0; t < n_; ++t) {
      all_[t] = t;
      result_[t] = uint64_t(r);
    }
    at_barrier_ = 0;
    wake(all_.data(), n_);
  }

  // Nothing can run: either the barrier opens or the block is stuck.
  void settle() {
    if (complete_active()) return;
    unsigned first = n_;
    for (unsigned t = 0; t < n_ && first == n_; ++t)
      if (state_[t] == ts_barrier) first = t;
    bool same = first < n_;
    unsigned other = n_;
    for (unsigned t = 0; t < n_ && same; ++t)
      if (state_[t] == ts_barrier && !same_site(site_[t], site_[first])) {
        same = false;
        other = t;
      }
    if (at_barrier_ == n_ && same) {
      release_barrier();
      return;
    }
    for (unsigned w = 0; w < warps_.size(); ++w) {
      if (warps_[w].empty()) continue;
      const warp_pending& op = warps_[w][0];
      const unsigned missing = op.mask & ~op.arrived;
      const unsigned l = lowest_bit(missing), t = 32 * w + l;
      std::string why = state_[t] == ts_done      ? std::string("returned")
                        : state_[t] == ts_barrier ? "waits at __syncthreads at " + site_name(site_[t])
                                                  : std::string("waits at another warp operation");
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x names lane %u, which ", warp_names[op.kind], op.mask, l);
      fail_launch(*b_->launch, kylcuErrorWarpMask, buf + why + " (" + thread_name(t) + block_name() + ")");
      return;
    }
    std::string what;
    if (first == n_) {
      what = "threads wait with nothing to wake them";  // not reached: every wait is a barrier or a warp call
    } else if (!same) {
      what = "threads wait at different barriers: " + site_name(site_[first]) + " (" + thread_name(first) + ") and " +
             site_name(site_[other]) + " (" + thread_name(other) + ")";
    } else {
      unsigned gone = 0;
      while (gone + 1 < n_ && state_[gone] != ts_done) ++gone;
      what = "__syncthreads at " + site_name(site_[first]) + ": " + thread_name(gone) + " returned while " +
             std::to_string(at_barrier_) + " threads wait there";
    }
    fail_launch(*b_->launch, kylcuErrorBarrierDeadlock, what + block_name());
  }

  // Every waiting thread unwinds; threads that never started are dropped.
  void cancel_all() {
    cancelling_ = true;
    ready_.clear();
    head_ = 0;
    for (unsigned t = 0; t < n_; ++t) {
      if (t == main_ || state_[t] == ts_done) continue;
      if (fib_[t] == nullptr) {
        state_[t] = ts_done;
        ++done_;
        continue;
      }
      enter(t);
      switch_to(fib_[t]);
    }
  }

  // Runs ready threads until the main thread may go on (main_waiting) or
  // all threads are done.
  void schedule(bool main_waiting) {
    for (;;) {
      if (!cancelling_ && b_->launch->failed()) cancel_all();
      if (cancelling_) {
        if (main_waiting) throw block_cancelled();
        return;
      }
      if (head_ < ready_.size()) {
        const unsigned t = ready_[head_++];
        if (head_ == ready_.size() || (head_ >= 1024 && 2 * head_ >= ready_.size())) {
          ready_.erase(ready_.begin(), ready_.begin() + long(head_));
          head_ = 0;
        }
        state_[t] = ts_running;
        enter(t);
        if (t == main_) return;
        if (fib_[t] == nullptr) {
          ++g_fiber_threads;
          fib_[t] = new_fiber();
          if (fib_[t] == nullptr) {
            fail_launch(*b_->launch, cudaErrorLaunchOutOfResources, "no memory for the stack of " + thread_name(t));
            state_[t] = ts_done;
            ++done_;
            continue;
          }
        }
        switch_to(fib_[t]);
        continue;
      }
      if (done_ == n_) return;
      settle();
    }
  }

  block_run* b_ = nullptr;
  unsigned n_ = 0, done_ = 0, main_ = 0, at_barrier_ = 0;
  bool cancelling_ = false;
  std::vector<tstate> state_;
  std::vector<fiber*> fib_;
  std::vector<uint64_t> result_;
  std::vector<wait_site> site_;
  std::vector<std::vector<warp_pending>> warps_;
  std::vector<unsigned> all_;
  std::vector<unsigned> ready_;  // a queue: taken from head_ on
  size_t head_ = 0;
};

namespace {

thread_local fiber_block t_fb;
// Fixed, not a vector: a shuffled run allocates nothing on the heap.
thread_local unsigned t_perm[1024];

// The worker's dynamic shared memory: allocated once at the most a kernel
// may opt in to, so that its address stays the same for every block.
struct shared_buffer {
  void* p = nullptr;
  ~shared_buffer() { ::operator delete(p, std::align_val_t(64)); }
  void* get() {
    if (p == nullptr) p = ::operator new(max_shared_per_block_optin, std::align_val_t(64));
    return p;
  }
};
thread_local shared_buffer t_shared;

void fiber_main() {
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &t_worker.main_bottom, &t_worker.main_size);
#endif
  for (;;) {
    try {
      t_fb.run_thread();
    } catch (const block_cancelled&) {
    }
    t_fb.fiber_done();
  }
}

fiber_block& fibers_of(block_run& b) {
  if (b.fibers == nullptr) t_fb.take(b);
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
    // Only the launch's bytes are addressable, so that a read past them is reported.
    __asan_unpoison_memory_region(p, shmem);
    __asan_poison_memory_region(p + shmem, max_shared_per_block_optin - shmem);
#endif
    // Filled with ones, so that a read before any write gives NaNs and -1s.
    std::memset(p, 0xff, shmem);
  }
  t_dynamic_shared = p;
  t_block = &b;
}

void block_close(block_run& b) {
  if (b.fibers != nullptr) b.fibers->close();
  t_block = nullptr;
}

}  // namespace

void run_block(const launch_job& job, launch_state& ls) {
  if (ls.failed()) return;
  block_run b{&job, &ls};
  block_open(b);
  try {
    job.run_block(job, b);
  } catch (const block_cancelled&) {
  }
  block_close(b);
}

void* dynamic_shared_memory() { return t_shared.get(); }

bool reverse_thread_order() { return g_reverse.load(std::memory_order_relaxed); }

int syncthreads_at(const char* file, int line, int kind, int pred) {
  block_run* b = t_block;
  if (b == nullptr) return kind == 0 ? 0 : pred != 0;  // host code: a block of one
  return fibers_of(*b).barrier(wait_site{file, line, kind, pred});
}

uint64_t warp_op(int kind, unsigned mask, uint64_t bits, int param, int width) {
  block_run* b = t_block;
  if (b == nullptr) {
    // Host code: lane 0 of a warp of one.
    if (kind == warp_ballot) return (mask & 1u) && bits != 0;
    if (kind == warp_active) return 1;
    return bits;
  }
  return fibers_of(*b).warp(kind, mask, bits, param, width);
}

void warp_gather(unsigned mask, uint64_t bits, uint64_t* out) {
  block_run* b = t_block;
  if (b == nullptr) {
    for (unsigned m = 0; m < 32; ++m) out[m] = m == 0 ? bits : 0;
    return;
  }
  fibers_of(*b).warp(warp_match, mask, bits, 0, warpSize, out);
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
  int expected = 0;
  if (ls.error.compare_exchange_strong(expected, int(e))) ls.detail = detail;
}

void launch_started(launch_state& ls) { ls.id = ++g_launch_ids; }

namespace hooks {
void set_thread_shuffle(unsigned long long seed) { g_shuffle = seed; }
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
