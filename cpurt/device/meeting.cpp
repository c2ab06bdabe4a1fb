// Where a block's threads meet: __syncthreads and its votes, grid.sync, the
// warp operations (shuffles, votes, matches, __activemask), the syncs of
// groups larger than a warp, thread_block's split barrier and libcu++'s
// waits. A barrier's last arrival makes the whole block ready again, so a
// barrier costs each thread one switch and a few stores.
#include <chrono>
#include <string>
#include <thread>

#include "cpurt/device/scheduler.hpp"

namespace kylcu_cpurt {

// Lets the threads of a block, run as fibers that switch by hand, meet each other. An early caller
// records its arrival in the block's shared state, marks what it waits for and gives up control in
// wait_here. The last arrival settles the meeting, then queues the waiters as ready; where a
// meeting yields a value, each thread finds it in its slot of result_. Polling waits requeue
// themselves instead, and a grid barrier also meets the other blocks through the launch's atomics.
// Meetings that cannot complete end in a failure rather than a hang.
uint64_t fiber_block::warp(int kind, unsigned mask, uint64_t bits, int param, int width, uint64_t* out, const char* file,
              int line, const void* call, const void* context) {
  // Thread 70 is lane 6 of warp 2.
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
    // A returned lane can never arrive, so waiting for it would not end.
    fail_here(kylcuErrorWarpMask, returned_lane_text(kind, mask, lowest_bit(mask & wdone_[w])));
  }
  std::vector<warp_pending>& ops = warps_[w];
  size_t i = 0;
  // Callers of warp_active give no mask to agree on, so they are grouped by call site and context
  // instead.
  if (kind == warp_active) {
    while (i < ops.size() && !(ops[i].kind == kind && ops[i].call == call && ops[i].context == context)) ++i;
  } else {
    // An operation that already holds this lane's arrival is passed over, so its stored operands
    // are not overwritten.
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
  // Taken by index only now, because emplace_back may have moved the elements.
  warp_pending& op = ops[i];
  op.arrived |= 1u << lane;
  op.bits[lane] = bits;
  op.param[lane] = param;
  op.width[lane] = width;
  op.out[lane] = out;
  // For warp_active returned lanes count as accounted for: with lanes 0xf existing and 0x8
  // returned, arrivals 0x7 complete it. Other operations need exactly the lanes of their mask.
  const bool all_here = kind == warp_active ? (op.arrived | wdone_[w]) == exist : op.arrived == mask;
  if (all_here) {
    // complete erases the entry, so op must not be used after this call.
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

void fiber_block::group_sync(unsigned base, unsigned size) {
  const unsigned t = cur_;
  if (size == 0 || base + size > n_ || t < base || t >= base + size) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "a group of %u threads from thread %u that does not hold the caller", size, base);
    fail_here(kylcuErrorWarpMask, buf);
  }
  // Checked on each arrival, before this one is counted: a member that has returned would leave
  // the group one short for good.
  for (unsigned u = base; u < base + size; ++u)
    if (state_[u] == ts_done)
      fail_here(kylcuErrorBarrierDeadlock, "the sync of a group of " + std::to_string(size) + " threads: " +
                                               thread_name(u) + ", one of them, returned");
  // Pending groups are found by their first thread alone, so a second size from the same base
  // shows up as a mismatch below.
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
    // The last arrival queues itself too and then switches like the others, so the members are
    // queued in thread order.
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

void fiber_block::wait_until(bool (*ready)(const void*), const void* arg, const wait_point& at) {
  const unsigned t = cur_;
  stall_ = 0;  // what the thread did before (an arrival) may be what the others wait for
  // The thread yields once before the first test, even if the condition already holds.
  do {
    pause(t, at, false);
  } while (!ready(arg));
  stall_ = 0;
}

// Counts the caller in without blocking and returns the phase that split_wait needs later.
unsigned fiber_block::split_arrive() {
  const unsigned t = cur_, phase = split_phase_;
  if (split_in_[t]) fail_here(kylcuErrorBarrierDeadlock, "thread_block::barrier_arrive twice in one phase");
#if defined(KYLCU_CPURT_TSAN)
  race_barrier_arrive(&race_split_[phase & 1]);
#endif
  split_in_[t] = 1;
  // The last arrival opens the next phase and clears the flags, so a thread may arrive again even
  // before others have called split_wait for the old phase.
  if (++split_arrived_ == n_) {
    split_arrived_ = 0;
    ++split_phase_;
    std::memset(split_in_, 0, n_);
    unsigned woken[1024];
    size_t k = 0;
    // Only threads already blocked in split_wait need waking; the rest will see that the phase has
    // moved on.
    for (unsigned u = 0; u < n_; ++u)
      if (state_[u] == ts_split) woken[k++] = u;
    split_waiting_ = 0;
    wake(woken, k);
  }
  return phase;
}

void fiber_block::split_wait(unsigned phase) {
  const unsigned t = cur_;
  // If split_phase_ has moved past the caller's phase, all have arrived and there is nothing to
  // wait for.
  if (phase == split_phase_) {
    // A thread that returned after arriving does no harm, since its arrival is counted. The done_
    // test skips the scan while no thread has returned.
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

void fiber_block::pause(unsigned t, const wait_point& at, bool spin) {
  // When the queue holds only polling threads, nobody else can make progress, so such pauses are
  // counted; any other runnable thread resets the count.
  if (count_ == polling_)
    ++stall_;
  else
    stall_ = 0;
  const unsigned waiting = polling_ + 1;
  // Every poller gets at least a full round to see a change. With three waiting, stuck is called
  // at the fifth stalled pause, or at the 194th if one of them spins.
  if (stall_ > (spinning_ > 0 || spin ? 64 * waiting : waiting) + 1) stuck(at);
  ++polling_;
  remote_ += at.remote;
  spinning_ += spin;
  state_[t] = ts_poll;
  push(t);
  // A destructor takes the counts back, so they stay right even when wait_here is left by an
  // exception.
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

__attribute__((noinline)) void fiber_block::release_barrier() {
  const wait_site site = bsite_;
  int r = 0;
  // With 4 threads and bpred_ at 3, kind 1 gives 3, kind 2 gives 0 and kind 3 gives 1.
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
    // A Fisher-Yates shuffle, so each release in this mode draws a new running order.
    for (unsigned i = n_; i > 1; --i) std::swap(t_perm[i - 1], t_perm[splitmix(t_rng) % i]);
  }
  // Every thread of the block is released, so the queue is rebuilt whole from slot 0 instead of by
  // single pushes.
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

bool fiber_block::grid_wait() {
  launch_state& ls = *b_->launch;
  const unsigned nblocks = gridDim.x * gridDim.y * gridDim.z;
  // Read before the arrival is counted: read later, it could already be the new generation, and
  // this block would wait for a release that has passed.
  const unsigned gen = ls.grid_generation.load(std::memory_order_acquire);
  if (ls.grid_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == nblocks) {
    // Reset before the generation advances, as a released block may arrive at the next grid
    // barrier at once and its count would be lost.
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
    // Backs off in steps: 64 yields, then sleeps of 10 microseconds, and of 200 from the 1024th
    // spin on.
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(spins < 1024 ? 10 : 200));
    }
  }
  return true;
}

// self is the thread completing the operation; a value of n_ or more means none of the block's
// threads is, so a failure is returned instead of thrown.
bool fiber_block::complete(unsigned w, size_t i, unsigned self) {
  // A copy, because the erase below destroys or overwrites the element.
  const warp_pending op = warps_[w][i];
  warps_[w].erase(warps_[w].begin() + long(i));
#if defined(KYLCU_CPURT_TSAN)
  // __activemask is no synchronisation; the other operations meet.
  if (op.kind != warp_active && self < n_) race_meet(32 * w, 32, op.arrived, self);
#endif
  uint64_t vote = 0;
  // A ballot sets the bits of arrived lanes with a nonzero operand, warp_active those of all
  // arrived lanes.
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
    // Relies on the shuffles coming first in the enumeration, with warp_shfl_xor the last of them.
    if (op.kind <= warp_shfl_xor) {
      // The lane's group of width lanes starts at base: lane 13 with width 8 has base 8.
      const unsigned width = unsigned(op.width[l]), base = l & ~(width - 1);
      const unsigned p = unsigned(op.param[l]);
      unsigned src = l;
      if (op.kind == warp_shfl) src = base | (p & (width - 1));
      // Lane 13, base 8: p of 3 reads lane 10, while p of 6 would leave the group, so the lane
      // keeps its own value.
      if (op.kind == warp_shfl_up) src = (l - base) >= p ? l - p : l;
      // Testing p against width first keeps a negative parameter, huge as unsigned, from wrapping
      // the sum.
      if (op.kind == warp_shfl_down) src = p < width && (l - base) + p < width ? l + p : l;
      // Earlier groups may be read but later ones not: lane 13 with width 8 reads lane 5 for p of
      // 8, and itself for p of 16.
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
    // The other lanes' out arrays can be written here because their owners are still suspended in
    // warp.
    if (op.kind == warp_match)
      for (unsigned m = 0; m < 32; ++m) op.out[l][m] = (op.arrived >> m & 1u) ? op.bits[m] : 0;
    result_[t] = r;
    // The completing thread is still running and returns straight from warp, so it must not be
    // queued again.
    if (t != self) woken[nwoken++] = t;
  }
  wake(woken, nwoken);
  return true;
}

}  // namespace kylcu_cpurt
