// Device buffer fills: one kernel launch fills a buffer in device memory with
// draws, each kernel thread walking it with its own state (interleaved: element
// i comes from thread i mod S).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The same fills with the split chosen: increment is the form above; under
// jump kernel thread t starts from *state jumped by t * 2^32 draws, and
// *state ends jumped by S * 2^32, so that no two threads' streams overlap
// while each draws fewer than 2^32 numbers. Launch size, layout, statuses and
// messages are those of the form above.
int dbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split);
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split);

// The same fills queued on a stream, for buffers of any length: each returns
// once its kernel is queued, without waiting for the device, and allocates
// and copies nothing. *state is advanced on the host before the launch, as
// above, so the next call may follow at once; the buffer is written when the
// stream's work up to here has finished. Under either split the buffer and
// the state are those of the form above. Returns kylcu_success, or
// kylcu_failure with one line: the runtime's text when the launch was
// refused (read with cudaGetLastError at once), invalid argument for a
// buffer that is not N elements of one device block (CPU runtime) or for N
// of about 2^41 and more, where the thread count would pass INT_MAX. A null
// buffer with N > 0 fails without a line, as in the forms above. A fault
// during the kernel shows at the caller's next synchronisation, as with any
// CUDA call.
int dbuff_randf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream);
int dbuff_rand(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream);
int dbuff_randnf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream);
int dbuff_randn(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream);
int dbuff_randint(int* buffer, size_t N, int a, int b, xs64ss_state* state, stream_split split,
                  cudaStream_t stream);

__global__ void dbuff_randf_kf(float* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_rand_kf(double* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randnf_kf(float* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randn_kf(double* buffer, int N, xs64ss_state* dstates);
__global__ void dbuff_randint_kf(int* buffer, int N, int a, int b, xs64ss_state* dstates);

namespace detail {

// The kernels behind every fill above: kernel thread t derives its own state
// from base under the split. Declared for tests that run one thread by hand.
__global__ void randf_derived_kf(float* buffer, int64_t N, xs64ss_state base, stream_split split);
__global__ void rand_derived_kf(double* buffer, int64_t N, xs64ss_state base, stream_split split);
__global__ void randnf_derived_kf(float* buffer, int64_t N, xs64ss_state base, stream_split split);
__global__ void randn_derived_kf(double* buffer, int64_t N, xs64ss_state base, stream_split split);
__global__ void randint_derived_kf(int* buffer, int64_t N, randint_divisor d, xs64ss_state base, stream_split split);

}  // namespace detail

}  // namespace kylcuda::random
