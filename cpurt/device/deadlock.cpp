// The checks of a block's waits: an arrival at another barrier than the one
// the others wait at, a thread that returns while others wait for it, a
// warp operation whose lanes can never all come, waits that nothing can
// end. Each fails the launch with a text that names the place and threads.
#include <chrono>
#include <string>
#include <thread>

#include "cpurt/device/scheduler.hpp"

namespace kylcu_cpurt {

// Runs before the caller is counted in at_barrier_, which is why the text below adds one to it.
// The first arrival records its site as the reference, and each later one must match it by value,
// not by the address of its record. A mismatch leaves through fail_here, which throws.
__attribute__((noinline)) void fiber_block::barrier_check(const barrier_site* key, int pred) {
  const wait_site s{key->file, key->line, key->kind, pred};
  const unsigned t = cur_;
  if (s.kind == barrier_grid && !b_->job->cooperative)
    fail_here(cudaErrorLaunchFailure,
              "grid.sync at " + site_name(s) + " in a kernel not launched with cudaLaunchCooperativeKernel");
  // The block's barrier needs all threads, so one that has returned makes it impossible to fill.
  // check_exit covers the opposite order, where the return comes after the arrivals.
  if (done_ > 0) {
    // The scan stops at the last index without testing it. With n_ = 4 and only thread 3 done,
    // gone ends at 3, which must be the one since done_ > 0.
    unsigned gone = 0;
    while (gone + 1 < n_ && state_[gone] != ts_done) ++gone;
    fail_here(kylcuErrorBarrierDeadlock, std::string(barrier_label(s.kind)) + " at " + site_name(s) + ": " +
                                             thread_name(gone) + " returned while " +
                                             std::to_string(at_barrier_ + 1) + " threads wait there");
  }
  // A zero count is what marks bsite_, bkey_ and bfirst_ as left over from an earlier barrier, so
  // they are overwritten here and not compared.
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

// Called for a thread whose wait makes no progress. It returns only while something outside the
// block may still end a wait; otherwise it throws through fail_here. polling_ leaves out the
// caller, so 0 reads as one thread and 3 as four.
__attribute__((noinline, cold)) void fiber_block::stuck(const wait_point& at) {
  launch_state& ls = *b_->launch;
  if (ls.failed()) fail_here(cudaErrorLaunchFailure, "the launch failed elsewhere");
  const std::string where = std::string(at.what) + " at " + at.file + ":" + std::to_string(at.line) + ": ";
  const std::string waiting = polling_ == 0 ? std::string("1 thread waits") : std::to_string(polling_ + 1) + " threads wait";
  // A wait that another block can end is no proof of deadlock, so the checks of this block's own
  // threads are put off.
  if (remote_ + at.remote > 0) {
    const unsigned nblocks = gridDim.x * gridDim.y * gridDim.z;
    // With 8 blocks, 7 exits leave only this one, and nobody outside is left to end the wait.
    if (b_->job->cooperative && ls.grid_exited.load(std::memory_order_acquire) + 1 == nblocks)
      fail_here(kylcuErrorBarrierDeadlock, where + waiting + " while every other block has returned");
    // Backs off by the stalls beyond the number of polling threads: below 64 it yields, from 64 to
    // 1023 it sleeps 10 microseconds, and from 1024 on 200. The difference is unsigned, so stall_
    // must not be less than polling_.
    const unsigned over = stall_ - polling_;
    if (over < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(over < 1024 ? 10 : 200));
    }
    return;
  }
  // A full pass for returned threads comes first: if thread 0 waits at a barrier and thread 5 has
  // returned, the text names thread 5.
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

// Records the failure, cancels the block, then throws to unwind the calling thread, so it never
// returns. It adds cur_ and the block to the text itself.
__attribute__((noinline, cold)) void fiber_block::fail_here(cudaError_t e, const std::string& what) {
  fail_launch(*b_->launch, e, what + ", " + thread_name(cur_) + block_name());
  cancel();
  throw block_cancelled();
}

// Unlike fail_here it does not throw, so callers must return after it, and they put the thread and
// block names in the text themselves.
__attribute__((noinline, cold)) void fiber_block::fail_stuck(cudaError_t e, const std::string& what) {
  fail_launch(*b_->launch, e, what);
  cancel();
}

// lane counts within the warp, from 0 to 31, and is not a thread index. A text longer than the
// buffer is cut off.
std::string fiber_block::returned_lane_text(int kind, unsigned mask, unsigned lane) const {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s: the mask 0x%08x names lane %u, which returned", warp_names[kind], mask, lane);
  return buf;
}

void fiber_block::check_exit(unsigned t) {
  if (at_barrier_ > 0) {
    fail_stuck(kylcuErrorBarrierDeadlock, std::string(barrier_label(bsite_.kind)) + " at " + site_name(bsite_) +
                                              ": " + thread_name(t) + " returned while " +
                                              std::to_string(at_barrier_) + " threads wait there" + block_name());
    return;
  }
  // A thread that has arrived may return without waiting, as its arrival already counts for the
  // others.
  if (split_waiting_ > 0 && !split_in_[t]) {
    fail_stuck(kylcuErrorBarrierDeadlock, "thread_block::barrier_wait: " + thread_name(t) +
                                              " returned before it arrived while " +
                                              std::to_string(split_waiting_) + " threads wait" + block_name());
    return;
  }
  // The range is half open: base 64 and size 64 cover threads 64 to 127.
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
  // An __activemask has no fixed set of lanes to wait for, so it ends once each existing lane has
  // either arrived or returned. With lanes 0xf existing, 0x7 arrived and 0x8 returned, it
  // completes with the three. This needs t's bit to be in wdone_ already.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == warp_active && (ops[i].arrived | wdone_[w]) == wexist_[w]) {
      complete(w, i, n_);
      return;
    }
  }
}

// Takes one step per call: it completes a single pending __activemask, or, if there is none, fails
// the launch with the first cause found among warp operations, groups, the barrier and the split
// barrier.
void fiber_block::settle() {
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
    // With mask 0xf and arrived 0xb, missing is 0x4, so l is 2, and in warp 1 that is thread 34.
    // No __activemask is left at this point, so the mask names lanes that must come.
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
    // As in barrier_check, the last member is not tested, which keeps u inside the group.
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
    // Looks at split_in_ and not at the thread's state, since a thread that has arrived may be
    // waiting somewhere else without holding up this barrier.
    unsigned u = 0;
    while (u + 1 < n_ && split_in_[u]) ++u;
    fail_stuck(kylcuErrorBarrierDeadlock, "thread_block::barrier_wait: " + std::to_string(split_waiting_) +
                                              " threads wait while " + thread_name(u) +
                                              ", which has not arrived, waits elsewhere" + block_name());
    return;
  }
  fail_stuck(kylcuErrorBarrierDeadlock, "threads wait with nothing to wake them" + block_name());
}

}  // namespace kylcu_cpurt
