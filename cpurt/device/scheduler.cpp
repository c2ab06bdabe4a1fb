// The scheduler of a block whose threads wait: it takes the block over from
// the worker's loop, starts the rest of its threads on the worker's fibers,
// picks the next ready one, and cancels the block when the launch fails.
// A waiting thread switches straight to the next ready one.
#include <cstdlib>
#include <string>

#include "cpurt/device/scheduler.hpp"

namespace kylcu_cpurt {

// Runs the threads of one block as contexts that hand control to each other on one worker. After
// take, ready threads sit in a ring; resume switches to one, which runs until it waits or ends in
// thread_exit, where the next is chosen. close runs on the worker's own context, drives what
// remains and lets go of the block. They share state_, ctx_ and done_: pick sends control back to
// the worker once done_ equals n_. After a failure, cancel queues the started threads again so
// that each can unwind.
void fiber_block::take(block_run& b) {
  cursor(b);
  b.looping = false;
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
    // A shift by 32 would be undefined, so a full warp gets its mask outright; with n_ 40 the
    // second warp has 8 lanes and gets 0xff.
    wexist_[w] = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
  }
  const dim3 d = blockDim;
  if (d.x != tidx_dim_.x || d.y != tidx_dim_.y || d.z != tidx_dim_.z) fill_thread_indices(d);
  // With b.next 3, order_at(0) and order_at(1) are marked done and order_at(2) is left as the
  // current thread. This needs b_, n_ and the zeroed done_ and wdone_ from above.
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
  // All 1024 slots are cleared, not just n_, or a later, larger block would find fibers of the old
  // size.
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
  t_running = this;
}

void fiber_block::thread_exit() {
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
    // Tested after check_exit, which may have cancelled the block; pick then takes over, as it
    // skips queued threads that are already done.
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

void fiber_block::close() {
  if (main_ < n_) {
    if (state_[main_] != ts_done) {
      mark_done(main_);
      if (!cancelling_) check_exit(main_);
    }
    ctx_[main_] = nullptr;
  }
  if (done_ < n_) {
    const unsigned next = pick(n_);
    // Returns here only when some thread's resume switches back to main_ctx_, which happens once
    // pick yields n_.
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
  t_running = nullptr;
}

void fiber_block::fault(const void* addr) {
  if (b_ == nullptr || b_->fibers != this || t_block != b_) return;
  fiber* f = ctx_[cur_];
  if (f != nullptr && fiber_guard_holds(f, addr)) overflow(f);
}

// Marks the thread done before cancel, so that cancel does not queue a stack that cannot unwind.
// The switch leaves from the abandoned context, not from f, which has just been restarted and
// stays in slot_ for later use.
void fiber_block::overflow(fiber* f) {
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

void fiber_block::run_current() {
#if defined(KYLCU_CPURT_TSAN)
  __tsan_acquire(&race_begin_);
  race_thread_start(*b_->launch);
#endif
  try {
    // The loop of block_threads, for this one thread.
    block_run alone{b_->job, b_->launch};
    alone.n = 1;
    // With n at 1 this runs a single thread. The block_cancelled that wait_here throws ends at the
    // handler below, once the kernel's frames have unwound.
    enter_thread(*b_->job, &alone);
  } catch (const block_cancelled&) {
  }
}

// Numbers threads with x running fastest, the inverse of thread_name: for a 4x2x1 block, thread 5
// is (1,1,0). take calls it only when the shape differs from tidx_dim_.
__attribute__((noinline)) void fiber_block::fill_thread_indices(dim3 d) {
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

void fiber_block::wake(unsigned* ts, size_t n) {
  if (b_->order == 1) std::reverse(ts, ts + n);
  if (b_->order == 2) {
    // A Fisher-Yates shuffle in place: each step swaps the last open position with one drawn from
    // 0 to i - 1.
    for (size_t i = n; i > 1; --i) std::swap(ts[i - 1], ts[splitmix(t_rng) % i]);
  }
  for (size_t i = 0; i < n; ++i) {
    state_[ts[i]] = ts_ready;
    push(ts[i]);
  }
}

unsigned fiber_block::pick(unsigned self) {
  for (;;) {
    if (!cancelling_ && b_->launch->failed()) {
      cancel();
      // The caller was waiting, so cancel has queued it too; it unwinds now, and its entry in the
      // ring is dropped below once it is done.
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
    // Either threads become ready or the block is cancelled, so the loop looks at the queue again.
    settle();
    if (cancelling_ && !was && self != n_) return cancel_self;
  }
}

void fiber_block::resume(unsigned t, fiber* from) {
  fiber* to;
  if (t == n_) {
    to = main_ctx_;
  } else {
    cur_ = t;
    state_[t] = ts_running;
    threadIdx = tidx_[t];
    to = fiber_of(t);
    if (to == nullptr) {
      // start_fiber has already marked t done and cancelled the block. What is queued now has a
      // context, so this does not recurse again.
      resume(pick(n_), from);
      return;
    }
  }
  // They are equal when close finds nothing left to run after a failed start: pick gives n_, and
  // control simply returns.
  if (to != from) {
#if defined(KYLCU_CPURT_TSAN)
    race_switch(t);
#endif
    fiber_switch(from, to);
  }
}

__attribute__((noinline)) fiber* fiber_block::start_fiber(unsigned t) {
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
  // Kept beyond this block, so that fiber_of finds it next time without coming here.
  slot_[t] = f;
  return f;
}

// Rebuilds the queue from scratch, with each started, unfinished thread in it at most once; a
// second call does nothing. Queued threads wake in wait_here, see cancelling_ and throw.
void fiber_block::cancel() {
  if (cancelling_) return;
  cancelling_ = true;
  head_ = count_ = 0;
  const unsigned self = cur_;
  for (unsigned t = 0; t < n_; ++t) {
    if (state_[t] == ts_done) continue;
    // No context means the thread never started, so there are no frames to unwind.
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
void fiber_block::race_take() {
  race_main_ = __tsan_get_current_fiber();
  // What the block's own thread did before (its start, which the
  // launch's reached) comes before each of its GPU threads, as it would
  // had it made their fibers.
  __tsan_release(&race_begin_);
  race_block_open(*b_->launch);
  for (unsigned t = 0; t < n_; ++t) {
    // A null slot is left as it is; start_fiber fails the launch when that thread's turn comes.
    slot_[t] = pooled_fiber(stack_, &race_fibers_[t]);
    race_[t] = race_thread{};
    if (slot_[t] != nullptr) {
      race_name_fiber(race_fibers_[t], b_->job->name, blockIdx, tidx_[t]);
      fiber_stack_range(slot_[t], &race_[t].stack_lo, &race_[t].stack_hi);
    }
  }
  race_block_phase_ = race_grid_phase_ = 0;
}
#endif

#if defined(KYLCU_CPURT_TSAN)
void* fiber_block::race_phase(int kind) {
  if (kind == barrier_grid) return &b_->launch->race_grid[race_grid_phase_ & 1];
  return &race_block_[race_block_phase_ & 1];
}
#endif

#if defined(KYLCU_CPURT_TSAN)
void fiber_block::race_meet(unsigned first, unsigned size, unsigned lanes, unsigned self) {
  // All arrivals are acquired before any inbox is released, so each thread gets the edges from all
  // the others. Testing k >= 32 first avoids an undefined shift. With first 32, lanes 0b1011 and
  // self 35, threads 32 and 33 are handled.
  for (unsigned k = 0; k < size; ++k)
    if ((k >= 32 || (lanes >> k & 1u)) && first + k != self) __tsan_acquire(&race_arrive_[first + k]);
  for (unsigned k = 0; k < size; ++k)
    if ((k >= 32 || (lanes >> k & 1u)) && first + k != self) __tsan_release(&race_inbox_[first + k]);
}
#endif

}  // namespace kylcu_cpurt
