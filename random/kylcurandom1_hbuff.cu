#include "random/kylcurandom1_hbuff.cuh"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <type_traits>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylculib3.cuh"
#include "random/kylcurandom1_hbuff_lanes.hpp"

namespace kylcuda::random {

namespace {

namespace lanes = detail::lanes;
using lanes::kind_rand;
using lanes::kind_randf;
using lanes::kind_randint;
using lanes::kind_randn;
using lanes::kind_randnf;

struct block_range {
  int64_t start, end;
};

block_range worker_block(int threadnum, int nthreads, int64_t N) {
  int64_t B = N / nthreads;
  if (B < 1) B = 1;
  const int64_t start = threadnum * B;
  int64_t end = std::min(N, start + B);
  if (threadnum == nthreads - 1) end = N;
  return {start, end};
}

// Below this much work (elements, times draw_weight for the normals) the
// workers' blocks are filled one after the other on the calling thread: waking
// the pool costs more than the threads save. From bench/bench_small_fills.
constexpr int64_t calling_thread_below = int64_t(1) << 17;
// A normal element costs about this many uniform ones (logf, cosf, sqrtf).
constexpr int64_t draw_weight_normal = 8;

// Shared by both executors: run_one(state) fills the whole buffer on the
// calling thread; body(j, W, &state j) fills worker j's block. k is the
// number of draws per element (2 for the normals), which the jump split needs.
// The blocks and their states are the plan's whichever thread fills them.
template <typename RunOne, typename Body>
int threaded_exec(int64_t N, xs64ss_state* state, stream_split split, int k, int W, RunOne run_one, Body body) {
  state = rand_state_or_default(state);
  if (W <= 1) {
    run_one(state);
    return 1;
  }

  constexpr int on_stack = 16;
  xs64ss_state local[on_stack];
  std::unique_ptr<xs64ss_state[]> heap;
  xs64ss_state* states = local;
  if (W > on_stack) {
    heap.reset(new (std::nothrow) xs64ss_state[W]);
    if (!heap) return -1;
    states = heap.get();
  }

  if (split == stream_split::jump) {
    const int64_t n = N > 0 ? N : 0;
    for (int j = 0; j < W; ++j) {
      states[j] = *state;
      rand_state_jump(&states[j], uint64_t(std::min(worker_block(j, W, n).start, n)) * uint64_t(k));
    }
    rand_state_jump(state, uint64_t(n) * uint64_t(k));
  } else {
    for (int j = 0; j < W; ++j) {
      states[j] = *state;
      rand_state_increment(j, &states[j]);
    }
    rand_state_increment(W, state);
  }

  auto task = [&](int j) { body(j, W, &states[j]); };
  if (N * (k == 2 ? draw_weight_normal : 1) < calling_thread_below) {
    for (int j = 0; j < W; ++j) task(j);
  } else {
    kylcuda::util::kylcpu_pool_for(W, task);
  }
  return 1;
}

int planned_workers(int64_t N) {
  return kylcuda::util::kylcpu_cputhreading_threadplan(static_cast<int>(std::clamp<int64_t>(N, INT_MIN, INT_MAX)));
}

// The library's own draws are called directly rather than through the
// pointer: inlined, the state stays in registers instead of making a round
// trip through memory on every element, which roughly halves the time per
// element. Same draws, same results.
template <typename T, T (*Draw)(xs64ss_state*)>
void draw_inlined(T* buffer, block_range r, xs64ss_state s, xs64ss_state* state) {
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = Draw(&s);
  *state = s;
}
// ---- Path choice ----

std::atomic<detail::hbuff_path> chosen_path{detail::hbuff_path::automatic};

// A forced vector path the CPU or build lacks falls back to the best one
// below it.
detail::hbuff_path resolved_path() {
  static const bool avx512 = lanes::avx512_available();
  static const bool avx2 = lanes::avx2_available();
  const detail::hbuff_path p = chosen_path.load(std::memory_order_relaxed);
  if ((p == detail::hbuff_path::automatic || p == detail::hbuff_path::avx512) && avx512)
    return detail::hbuff_path::avx512;
  if (p == detail::hbuff_path::automatic || p == detail::hbuff_path::avx512 || p == detail::hbuff_path::avx2)
    return avx2 ? detail::hbuff_path::avx2 : detail::hbuff_path::portable;
  return p;
}

// ---- Lanes ----
//
// A worker's block [start, end) is cut into a head, L lanes of c
// elements each and a tail. Lane l starts at the state the head leaves,
// jumped by l * c elements' draws, so that lane l's draws are exactly the
// ones the serial loop makes for its stretch; the tail continues from the
// last lane's state, which ends where the serial loop would. c is a multiple
// of the path's unit (whole cache lines) and, when the stores stream, the
// head puts the lanes on a line, so that they write whole lines that no other
// worker touches. Every path thus gives the same buffer.

// Below this many elements per lane the jumps cost more than they save.
constexpr int64_t min_lane_elements = 64;
// Streaming stores bypass the caches: worth it only for buffers that would
// not stay in them anyway.
constexpr int64_t streaming_bytes = int64_t(8) << 20;

// Worker's block of n elements at p, from *state, which ends advanced by the
// block's draws; head elements come before the first line.
// L and Unit: the path's lane count and unit; run(out, c, s0, s1) steps the
// lanes.
template <class K, int L, int64_t Unit, class Lanes>
void fill_block_lanes(const K& kind, typename K::T* p, int64_t n, int64_t head, xs64ss_state* state, Lanes run) {
  xs64ss_state s = *state;
  const int64_t c = n > head ? (n - head) / L / Unit * Unit : 0;
  if (c < min_lane_elements) {
    for (int64_t i = 0; i < n; ++i) p[i] = kind.one(&s);
    *state = s;
    return;
  }
  for (int64_t i = 0; i < head; ++i) p[i] = kind.one(&s);
  // The lanes start c elements apart: one matrix for that jump, built from
  // 34 KiB of tables, where L - 1 jumps through the 1 MiB ones would miss the
  // cache at every step when a fill starts cold.
  // Kept per thread by distance: building it took half of a small fill.
  const detail::jump_nibbles& by_c = detail::jump_nibbles_of_steps(uint64_t(K::k) * uint64_t(c));
  uint32_t s0[L], s1[L];
  uint64_t v = detail::jump_pack(s);
  for (int l = 0; l < L; ++l) {
    s0[l] = uint32_t(v);
    s1[l] = uint32_t(v >> 32);
    if (l + 1 < L) v = by_c.apply(v);
  }
  run(p + head, c, s0, s1);
  s = xoroshiro::xs64ss_state(s0[L - 1], s1[L - 1]);
  for (int64_t i = head + L * c; i < n; ++i) p[i] = kind.one(&s);
  *state = s;
}

// Worker's block r of a buffer of N elements, from *state, which ends
// advanced by the block's draws.
template <class K>
void fill_block(const K& kind, typename K::T* buffer, block_range r, int64_t N, xs64ss_state* state,
                detail::hbuff_path path) {
  using T = typename K::T;
  T* p = buffer + r.start;
  const int64_t n = r.end - r.start;
  if (n <= 0) return;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  const bool aligned = addr % sizeof(T) == 0;
  const bool streaming = aligned && N * int64_t(sizeof(T)) >= streaming_bytes;
  // Only streaming stores need the lanes on whole lines; ordinary ones leave
  // less to the scalar tail without a head (none at all for a block of a
  // multiple of L * Unit elements).
  const int64_t head = streaming ? std::min<int64_t>(n, int64_t((64 - addr % 64) % 64 / sizeof(T))) : 0;
  if (path == detail::hbuff_path::avx512)
    return fill_block_lanes<K, lanes::avx512_lanes, lanes::unit_elements<K, 16>()>(
        kind, p, n, head, state,
        [&](T* out, int64_t c, auto& s0, auto& s1) { lanes::lanes_avx512(kind, out, c, s0, s1, streaming); });
  if (path == detail::hbuff_path::avx2)
    return fill_block_lanes<K, lanes::avx2_lanes, lanes::unit_elements<K, 8>()>(
        kind, p, n, head, state,
        [&](T* out, int64_t c, auto& s0, auto& s1) { lanes::lanes_avx2(kind, out, c, s0, s1, streaming); });
  fill_block_lanes<K, lanes::portable_lanes, lanes::line_elements<K>()>(
      kind, p, n, head, state,
      [&](T* out, int64_t c, auto& s0, auto& s1) { lanes::lanes_portable(kind, out, c, s0, s1); });
}

}  // namespace

namespace detail {
hbuff_path hbuff_select_path(hbuff_path path) { return chosen_path.exchange(path); }
int64_t hbuff_pool_from(int k) {
  const int64_t w = k == 2 ? draw_weight_normal : 1;
  return (calling_thread_below + w - 1) / w;
}
hbuff_path hbuff_active_path() { return resolved_path(); }
}  // namespace detail

template <typename T>
void rand_threadfunc1(int threadnum, int nthreads, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                      xs64ss_state* state) {
  const block_range r = worker_block(threadnum, nthreads, N);
  const detail::hbuff_path path = resolved_path();
  if (path != detail::hbuff_path::serial) {
    if constexpr (std::is_same_v<T, float>) {
      if (draw == &randf) return fill_block(kind_randf{}, buffer, r, N, state, path);
      if (draw == &randnf) return fill_block(kind_randnf{}, buffer, r, N, state, path);
    } else if constexpr (std::is_same_v<T, double>) {
      if (draw == &rand) return fill_block(kind_rand{}, buffer, r, N, state, path);
      if (draw == &randn) return fill_block(kind_randn{}, buffer, r, N, state, path);
    }
  }
  // A local copy keeps neighbouring workers' states, which share a cache
  // line, out of the loop.
  xs64ss_state s = *state;
  if constexpr (std::is_same_v<T, float>) {
    if (draw == &randf) return draw_inlined<float, &randf>(buffer, r, s, state);
    if (draw == &randnf) return draw_inlined<float, &randnf>(buffer, r, s, state);
  } else if constexpr (std::is_same_v<T, double>) {
    if (draw == &rand) return draw_inlined<double, &rand>(buffer, r, s, state);
    if (draw == &randn) return draw_inlined<double, &randn>(buffer, r, s, state);
  }
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = draw(&s);
  *state = s;
}

template <typename T, typename P>
void rand_threadfunc2(int threadnum, int nthreads, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N, P a, P b,
                      xs64ss_state* state) {
  const block_range r = worker_block(threadnum, nthreads, N);
  xs64ss_state s = *state;
  if constexpr (std::is_same_v<T, int> && std::is_same_v<P, int>) {
    const detail::hbuff_path path = resolved_path();
    if (draw == &randint && path != detail::hbuff_path::serial) {
      const detail::randint_divisor d = detail::randint_prepare(a, b);
      if (d.keep != 0) return fill_block(kind_randint{d}, buffer, r, N, state, path);
      // Spans of 0 and 1: every draw is a; the state still moves one step
      // per element.
      if (r.end <= r.start) return;
      std::fill(buffer + r.start, buffer + r.end, a);
      rand_state_jump(state, uint64_t(r.end - r.start));
      return;
    }
    if (draw == &randint) {
      for (int64_t i = r.start; i < r.end; ++i) buffer[i] = randint(a, b, &s);
      *state = s;
      return;
    }
  }
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = draw(a, b, &s);
  *state = s;
}

template <typename T>
int hbuff_rand_threadedexec(rand_threadbody1<T> body, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                            xs64ss_state* state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state* s) { body(0, 1, draw, buffer, N, s); },
      [&](int j, int W, xs64ss_state* s) { body(j, W, draw, buffer, N, s); });
}

template <typename T, typename P>
int hbuff_rand_threadedexec2(rand_threadbody2<T, P> body, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N, P a,
                             P b, xs64ss_state* state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state* s) { body(0, 1, draw, buffer, N, a, b, s); },
      [&](int j, int W, xs64ss_state* s) { body(j, W, draw, buffer, N, a, b, s); });
}

template void rand_threadfunc1<float>(int, int, float (*)(xs64ss_state*), float*, int64_t, xs64ss_state*);
template void rand_threadfunc1<double>(int, int, double (*)(xs64ss_state*), double*, int64_t, xs64ss_state*);
template void rand_threadfunc2<int, int>(int, int, int (*)(int, int, xs64ss_state*), int*, int64_t, int, int,
                                         xs64ss_state*);
template int hbuff_rand_threadedexec<float>(rand_threadbody1<float>, float (*)(xs64ss_state*), float*, int64_t,
                                            xs64ss_state*);
template int hbuff_rand_threadedexec<double>(rand_threadbody1<double>, double (*)(xs64ss_state*), double*, int64_t,
                                             xs64ss_state*);
template int hbuff_rand_threadedexec2<int, int>(rand_threadbody2<int, int>, int (*)(int, int, xs64ss_state*), int*,
                                                int64_t, int, int, xs64ss_state*);

namespace {

int status(int r) { return r == 1 ? kylcu_success : kylcu_failure; }

template <typename T>
int fill1(T (*draw)(xs64ss_state*), int k, T* buffer, int N, xs64ss_state* state, stream_split split, int W) {
  // Nowhere to write: refused before any state moves.
  if (buffer == nullptr && N > 0) return kylcu_failure;
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody1<T> body = &rand_threadfunc1<T>;
  return status(threaded_exec(
      n, state, split, k, W, [&](xs64ss_state* s) { body(0, 1, draw, buffer, n, s); },
      [&](int j, int nw, xs64ss_state* s) { body(j, nw, draw, buffer, n, s); }));
}

int fillint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split, int W) {
  if (buffer == nullptr && N > 0) return kylcu_failure;
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody2<int, int> body = &rand_threadfunc2<int, int>;
  return status(threaded_exec(
      n, state, split, 1, W, [&](xs64ss_state* s) { body(0, 1, &randint, buffer, n, a, b, s); },
      [&](int j, int nw, xs64ss_state* s) { body(j, nw, &randint, buffer, n, a, b, s); }));
}

}  // namespace

int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state) {
  return hbuff_randint(buffer, N, a, b, state, stream_split::increment);
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state) {
  return hbuff_randf(buffer, N, state, stream_split::increment);
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state) {
  return hbuff_randnf(buffer, N, state, stream_split::increment);
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state) {
  return hbuff_rand(buffer, N, state, stream_split::increment);
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state) {
  return hbuff_randn(buffer, N, state, stream_split::increment);
}

int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randint(buffer, N, a, b, state, split, planned_workers(N));
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randf(buffer, N, state, split, planned_workers(N));
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randnf(buffer, N, state, split, planned_workers(N));
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_rand(buffer, N, state, split, planned_workers(N));
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randn(buffer, N, state, split, planned_workers(N));
}

namespace detail {
int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split, int workers) {
  return fillint(buffer, N, a, b, state, split, workers);
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<float>(&randf, 1, buffer, N, state, split, workers);
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<float>(&randnf, 2, buffer, N, state, split, workers);
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<double>(&rand, 1, buffer, N, state, split, workers);
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<double>(&randn, 2, buffer, N, state, split, workers);
}
}  // namespace detail

}  // namespace kylcuda::random
