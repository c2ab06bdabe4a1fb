#include "random/kylcurandom1_hbuff.cuh"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda::random {

namespace {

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

// Owns the worker threads; joins every started one, in index order, however
// the executor returns.
class worker_slots {
 public:
  explicit worker_slots(int n) : n_(n), t_(new (std::nothrow) std::unique_ptr<std::thread>[n]) {}
  worker_slots(const worker_slots &) = delete;
  worker_slots &operator=(const worker_slots &) = delete;
  ~worker_slots() {
    if (!t_) return;
    for (int j = 0; j < n_; ++j) {
      if (t_[j] && t_[j]->joinable()) t_[j]->join();
      t_[j].reset();
    }
  }
  bool ok() const { return t_ != nullptr; }

  // A thread object that cannot be allocated, or a thread the platform
  // refuses to start, leaves the slot empty.
  template <typename... Args>
  bool start(int j, Args... args) {
    try {
      t_[j].reset(new (std::nothrow) std::thread(args...));
    } catch (...) {
      t_[j].reset();
    }
    return t_[j] != nullptr;
  }

 private:
  int n_;
  std::unique_ptr<std::unique_ptr<std::thread>[]> t_;
};

// Shared by both executors: run_one(state) fills the whole buffer on the
// calling thread; start(workers, j, W, &state j) starts worker j. k is the
// number of draws per element (2 for the normals), which the jump split needs.
template <typename RunOne, typename Start>
int threaded_exec(int64_t N, xs64ss_state *state, stream_split split, int k, int W, RunOne run_one, Start start) {
  state = rand_state_or_default(state);
  if (W <= 1) {
    run_one(state);
    return 1;
  }

  std::unique_ptr<xs64ss_state[]> states(new (std::nothrow) xs64ss_state[W]);
  if (!states) return -1;
  worker_slots workers(W);
  if (!workers.ok()) return -1;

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

  int result = 1;
  for (int j = 0; j < W; ++j) {
    if (!start(workers, j, W, &states[j])) result = -1;
  }
  return result;  // workers is destroyed, so joined, before states
}

int planned_workers(int64_t N) {
  return kylcuda::util::kylcpu_cputhreading_threadplan(static_cast<int>(std::clamp<int64_t>(N, INT_MIN, INT_MAX)));
}

// The library's own draws are called directly rather than through the
// pointer: inlined, the state stays in registers instead of making a round
// trip through memory on every element, which roughly halves the time per
// element. Same draws, same results.
template <typename T, T (*Draw)(xs64ss_state *)>
void draw_inlined(T *buffer, block_range r, xs64ss_state s, xs64ss_state *state) {
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = Draw(&s);
  *state = s;
}

}  // namespace

template <typename T>
void rand_threadfunc1(int threadnum, int nthreads, T (*draw)(xs64ss_state *), T *buffer, int64_t N,
                      xs64ss_state *state) {
  const block_range r = worker_block(threadnum, nthreads, N);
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
void rand_threadfunc2(int threadnum, int nthreads, T (*draw)(P, P, xs64ss_state *), T *buffer, int64_t N, P a, P b,
                      xs64ss_state *state) {
  const block_range r = worker_block(threadnum, nthreads, N);
  xs64ss_state s = *state;
  if constexpr (std::is_same_v<T, int> && std::is_same_v<P, int>) {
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
int hbuff_rand_threadedexec(rand_threadbody1<T> body, T (*draw)(xs64ss_state *), T *buffer, int64_t N,
                            xs64ss_state *state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state *s) { body(0, 1, draw, buffer, N, s); },
      [&](worker_slots &w, int j, int W, xs64ss_state *s) { return w.start(j, body, j, W, draw, buffer, N, s); });
}

template <typename T, typename P>
int hbuff_rand_threadedexec2(rand_threadbody2<T, P> body, T (*draw)(P, P, xs64ss_state *), T *buffer, int64_t N, P a,
                             P b, xs64ss_state *state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state *s) { body(0, 1, draw, buffer, N, a, b, s); },
      [&](worker_slots &w, int j, int W, xs64ss_state *s) { return w.start(j, body, j, W, draw, buffer, N, a, b, s); });
}

template void rand_threadfunc1<float>(int, int, float (*)(xs64ss_state *), float *, int64_t, xs64ss_state *);
template void rand_threadfunc1<double>(int, int, double (*)(xs64ss_state *), double *, int64_t, xs64ss_state *);
template void rand_threadfunc2<int, int>(int, int, int (*)(int, int, xs64ss_state *), int *, int64_t, int, int,
                                         xs64ss_state *);
template int hbuff_rand_threadedexec<float>(rand_threadbody1<float>, float (*)(xs64ss_state *), float *, int64_t,
                                            xs64ss_state *);
template int hbuff_rand_threadedexec<double>(rand_threadbody1<double>, double (*)(xs64ss_state *), double *, int64_t,
                                             xs64ss_state *);
template int hbuff_rand_threadedexec2<int, int>(rand_threadbody2<int, int>, int (*)(int, int, xs64ss_state *), int *,
                                                int64_t, int, int, xs64ss_state *);

namespace {

int status(int r) { return r == 1 ? kylcu_success : kylcu_failure; }

template <typename T>
int fill1(T (*draw)(xs64ss_state *), int k, T *buffer, int N, xs64ss_state *state, stream_split split, int W) {
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody1<T> body = &rand_threadfunc1<T>;
  return status(threaded_exec(
      n, state, split, k, W, [&](xs64ss_state *s) { body(0, 1, draw, buffer, n, s); },
      [&](worker_slots &w, int j, int nw, xs64ss_state *s) { return w.start(j, body, j, nw, draw, buffer, n, s); }));
}

int fillint(int *buffer, int N, int a, int b, xs64ss_state *state, stream_split split, int W) {
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody2<int, int> body = &rand_threadfunc2<int, int>;
  return status(threaded_exec(
      n, state, split, 1, W, [&](xs64ss_state *s) { body(0, 1, &randint, buffer, n, a, b, s); },
      [&](worker_slots &w, int j, int nw, xs64ss_state *s) {
        return w.start(j, body, j, nw, &randint, buffer, n, a, b, s);
      }));
}

}  // namespace

int hbuff_randint(int *buffer, int N, int a, int b, xs64ss_state *state) {
  return fillint(buffer, N, a, b, state, stream_split::increment, planned_workers(N));
}
int hbuff_randf(float *buffer, int N, xs64ss_state *state) {
  return fill1<float>(&randf, 1, buffer, N, state, stream_split::increment, planned_workers(N));
}
int hbuff_randnf(float *buffer, int N, xs64ss_state *state) {
  return fill1<float>(&randnf, 2, buffer, N, state, stream_split::increment, planned_workers(N));
}
int hbuff_rand(double *buffer, int N, xs64ss_state *state) {
  return fill1<double>(&rand, 1, buffer, N, state, stream_split::increment, planned_workers(N));
}
int hbuff_randn(double *buffer, int N, xs64ss_state *state) {
  return fill1<double>(&randn, 2, buffer, N, state, stream_split::increment, planned_workers(N));
}

int hbuff_randint(int *buffer, int N, int a, int b, xs64ss_state *state, stream_split split) {
  return fillint(buffer, N, a, b, state, split, planned_workers(N));
}
int hbuff_randf(float *buffer, int N, xs64ss_state *state, stream_split split) {
  return fill1<float>(&randf, 1, buffer, N, state, split, planned_workers(N));
}
int hbuff_randnf(float *buffer, int N, xs64ss_state *state, stream_split split) {
  return fill1<float>(&randnf, 2, buffer, N, state, split, planned_workers(N));
}
int hbuff_rand(double *buffer, int N, xs64ss_state *state, stream_split split) {
  return fill1<double>(&rand, 1, buffer, N, state, split, planned_workers(N));
}
int hbuff_randn(double *buffer, int N, xs64ss_state *state, stream_split split) {
  return fill1<double>(&randn, 2, buffer, N, state, split, planned_workers(N));
}

namespace detail {
int hbuff_randint(int *buffer, int N, int a, int b, xs64ss_state *state, stream_split split, int workers) {
  return fillint(buffer, N, a, b, state, split, workers);
}
int hbuff_randf(float *buffer, int N, xs64ss_state *state, stream_split split, int workers) {
  return fill1<float>(&randf, 1, buffer, N, state, split, workers);
}
int hbuff_randnf(float *buffer, int N, xs64ss_state *state, stream_split split, int workers) {
  return fill1<float>(&randnf, 2, buffer, N, state, split, workers);
}
int hbuff_rand(double *buffer, int N, xs64ss_state *state, stream_split split, int workers) {
  return fill1<double>(&rand, 1, buffer, N, state, split, workers);
}
int hbuff_randn(double *buffer, int N, xs64ss_state *state, stream_split split, int workers) {
  return fill1<double>(&randn, 2, buffer, N, state, split, workers);
}
}  // namespace detail

}  // namespace kylcuda::random
