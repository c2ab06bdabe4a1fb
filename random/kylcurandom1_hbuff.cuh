// Threaded fills of host buffers with random draws: one contiguous block per
// CPU thread, each drawing from a private state derived from the caller's, so
// a given state, length and thread count always give the same buffer.
#pragma once

#include <cstdint>

#include "random/kylcurandjump.cuh"
#include "random/kylcurandom1.cuh"

namespace kylcuda::random {

// Worker threadnum of nthreads fills its block of buffer[0, N) from *state;
// the last worker also takes the remainder. The state is advanced by the
// draws made.
template <typename T>
void rand_threadfunc1(int threadnum, int nthreads, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                      xs64ss_state* state);

template <typename T, typename P>
void rand_threadfunc2(int threadnum, int nthreads, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N, P a,
                      P b, xs64ss_state* state);

template <typename T>
using rand_threadbody1 = void (*)(int, int, T (*)(xs64ss_state*), T*, int64_t, xs64ss_state*);

template <typename T, typename P>
using rand_threadbody2 = void (*)(int, int, T (*)(P, P, xs64ss_state*), T*, int64_t, P, P, xs64ss_state*);

// Run body over W = threadplan(N) workers (on the process's thread pool, or
// in turn on the calling thread for small N: the same blocks and states).
// With one worker the caller's state advances by the draws; otherwise worker
// j draws from the caller's state incremented by j, and the caller's state is
// only incremented by W.
// Returns 1 (a worker the pool cannot start leaves its block to the caller).
template <typename T>
int hbuff_rand_threadedexec(rand_threadbody1<T> body, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                            xs64ss_state* state);

template <typename T, typename P>
int hbuff_rand_threadedexec2(rand_threadbody2<T, P> body, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N,
                             P a, P b, xs64ss_state* state);

extern template void rand_threadfunc1<float>(int, int, float (*)(xs64ss_state*), float*, int64_t, xs64ss_state*);
extern template void rand_threadfunc1<double>(int, int, double (*)(xs64ss_state*), double*, int64_t,
                                              xs64ss_state*);
extern template void rand_threadfunc2<int, int>(int, int, int (*)(int, int, xs64ss_state*), int*, int64_t, int,
                                                int, xs64ss_state*);
extern template int hbuff_rand_threadedexec<float>(rand_threadbody1<float>, float (*)(xs64ss_state*), float*,
                                                   int64_t, xs64ss_state*);
extern template int hbuff_rand_threadedexec<double>(rand_threadbody1<double>, double (*)(xs64ss_state*), double*,
                                                    int64_t, xs64ss_state*);
extern template int hbuff_rand_threadedexec2<int, int>(rand_threadbody2<int, int>, int (*)(int, int, xs64ss_state*),
                                                       int*, int64_t, int, int, xs64ss_state*);

// Each returns kylcu_success, or kylcu_failure when a worker could not be
// started or when the buffer is null with N > 0 (then nothing is drawn and
// the state is left as it was). A null state means global_randstate.
int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state);
int hbuff_randf(float* buffer, int N, xs64ss_state* state);
int hbuff_randnf(float* buffer, int N, xs64ss_state* state);
int hbuff_rand(double* buffer, int N, xs64ss_state* state);
int hbuff_randn(double* buffer, int N, xs64ss_state* state);

// The same fills with the split chosen: increment is the form above; jump
// makes element i draw i + 1 of the caller's state (draws 2i + 1 and 2i + 2
// for randnf and randn) whatever the thread count, each worker jumping to its
// block's first draw, and leaves the caller's state where that many draws
// would. A negative N changes nothing.
int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split);
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split);
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split);
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split);
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split);

namespace detail {

// How the thread bodies step the generator; every path gives the same buffer
// and leaves the same worker state. avx512: sixteen lanes in vector registers
// (AVX-512F/BW/DQ/VL), each starting at its offset in the worker's block by
// jump-ahead, with streaming stores for large buffers. avx2: eight such
// lanes. portable: four such lanes in plain C++. serial: one state stepped
// element by element. automatic: the first of avx512, avx2 and portable that
// the CPU has.
enum class hbuff_path { automatic, avx512, avx2, portable, serial };

// Makes the thread bodies take `path` from now on, for the whole process (not
// while fills run); returns the previous choice.
hbuff_path hbuff_select_path(hbuff_path path);

// The path the thread bodies take now: automatic resolved, and a vector path
// the CPU or build lacks taken as the best one below it (avx512 as avx2 or
// portable, avx2 as portable).
hbuff_path hbuff_active_path();

// The least N at which a fill with k draws per element (2 for the normals)
// runs the plan's workers on the thread pool; below it the calling thread
// fills their blocks in turn. Either way the buffer and states are the same.
int64_t hbuff_pool_from(int k);

// The fills on exactly `workers` threads (at least 1) instead of the plan's
// count, so that both splits can be checked for any machine's count.
int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split, int workers);
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers);
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers);
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split, int workers);
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split, int workers);
}  // namespace detail

}  // namespace kylcuda::random
