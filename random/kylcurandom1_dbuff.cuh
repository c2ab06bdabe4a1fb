// Device buffer fills: one kernel launch fills a buffer in device memory with
// draws, each kernel thread walking it with its own state (interleaved: element
// i comes from thread i mod S).
#pragma once

#include "core/kylcu_backend.cuh"
#include "random/kylcurandjump.cuh"
#include "random/kylcurandom1.cuh"

namespace kylcuda::random {

// Launch size: (N + 131072) / 131072 blocks of 128 threads, so that each of
// the S kernel threads fills about 1024 elements. Each fill derives state t
// of kernel thread t from *state (global_randstate when null) by
// rand_state_increment(t, ·), then advances *state by
// rand_state_increment(S, ·). Returns kylcu_success, or kylcu_failure for a
// negative N (nothing done) or when a CUDA error was pending after the
// kernel (reported by one line).
int dbuff_randf(float* buffer, int N, xs64ss_state* state);
int dbuff_rand(double* buffer, int N, xs64ss_state* state);
int dbuff_randnf(float* buffer, int N, xs64ss_state* state);
int dbuff_randn(double* buffer, int N, xs64ss_state* state);
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state);

// The same fills with the split chosen: increment is the form above. Under
// jump, with D = ceil(N / S) * k the draws of one kernel thread (k = 2 for
// randnf and randn, else 1), thread t starts from *state jumped by t * D and
// *state ends jumped by S * D: the fill takes the caller's next S * D draws,
// cut into S consecutive runs, so that no two fills or threads share a draw
// until the period (2^64 - 1) is used up. Launch size, layout, statuses and
// messages are those of the form above.
int dbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split);

namespace detail {
// Kernel thread t's first state under the jump split, for a fill of N
// elements of k draws each (N >= 0, 0 <= t < S), derived on the host exactly
// as the kernel derives it; for tests.
xs64ss_state dbuff_jump_thread_start(xs64ss_state base, int N, int k, int64_t t);
}  // namespace detail

__global__ void dbuff_randf_kf(float* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_rand_kf(double* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randnf_kf(float* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randn_kf(double* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randint_kf(int* buffer, int N, int a, int b, xs64ss_state* dstates);

}  // namespace kylcuda::random
