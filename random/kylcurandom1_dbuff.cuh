// Device buffer fills: one kernel launch fills a buffer in device memory with
// draws, each kernel thread walking it with its own state (interleaved: element
// i comes from thread i mod S).
#pragma once

#include <climits>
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

// The pieces of the one kernel behind every fill above, declared here for
// tests that run a kernel thread by hand.

constexpr int dbuff_nthreads = 128;
// S = nblocks * 128 must fit an int (the state advance takes an int): N up
// to about 2^41 elements, beyond any device's memory.
constexpr int dbuff_max_nblocks = INT_MAX / dbuff_nthreads;
// Block indices below that have 24 bits, 12 pairs of them.
constexpr int dbuff_block_pairs = 12;
static_assert(((dbuff_max_nblocks - 1) >> (2 * dbuff_block_pairs)) == 0, "a block index bit without a matrix");

// The draws as function objects, so that one kernel serves all five fills.
struct draw_randf {
  static constexpr int k = 1;  // draws per element
  __host__ __device__ float operator()(xs64ss_state* s) const { return randf(s); }
};
struct draw_rand {
  static constexpr int k = 1;
  __host__ __device__ double operator()(xs64ss_state* s) const { return random::rand(s); }
};
struct draw_randnf {
  static constexpr int k = 2;
  __host__ __device__ float operator()(xs64ss_state* s) const { return randnf(s); }
};
struct draw_randn {
  static constexpr int k = 2;
  __host__ __device__ double operator()(xs64ss_state* s) const { return randn(s); }
};
// randint with the remainder taken by a reciprocal prepared once per launch
// rather than a division per element; the same values.
struct draw_randint {
  static constexpr int k = 1;
  randint_divisor d;
  __host__ __device__ int operator()(xs64ss_state* s) const { return randint_apply(d, xoroshiro::xs64ss_next(s)); }
};

// Increment split: thread t starts from the caller's state incremented by t.
struct increment_streams {
  xs64ss_state base;
  __host__ __device__ xs64ss_state thread_state(unsigned b, unsigned i) const {
    xs64ss_state s = base;
    rand_state_increment(int(int64_t(b) * dbuff_nthreads + i), &s);
    return s;
  }
};

// Jump split: thread t = 128 b + i starts at the caller's state jumped by
// t * D, D the draws of one thread. The host makes block 0's 128 states and,
// for each pair j of bits of a block index, the matrices of the jumps by
// 128 * D * v * 4^j, v = 1..3; a thread applies one matrix per nonzero pair
// of b: at most seven below 2^31 elements (16,384 blocks), twelve in the
// largest launches. b is one value for the whole block, so no warp diverges
// and its lanes read each column together. The whole of it travels by value
// with the launch (19 KiB of kernel parameters), so a fill allocates and
// copies nothing.
struct jump_streams {
  xs64ss_state first[dbuff_nthreads];
  jump_matrix block_jump[dbuff_block_pairs][3];

  __host__ __device__ xs64ss_state thread_state(unsigned b, unsigned i) const {
    uint64_t v = jump_pack(first[i]);
#if KYLCU_DEVICE_PASS
#pragma unroll
#endif
    for (int j = 0; j < dbuff_block_pairs; ++j) {
      const unsigned pair = (b >> (2 * j)) & 3u;
      if (pair == 1)
        v = jump_apply(block_jump[j][0], v);
      else if (pair == 2)
        v = jump_apply(block_jump[j][1], v);
      else if (pair == 3)
        v = jump_apply(block_jump[j][2], v);
    }
    return jump_unpack(v);
  }
};

// The jump split's streams for a launch of nblocks blocks (at most
// dbuff_max_nblocks) whose threads take D draws each, as the fills build them.
void make_jump_streams(xs64ss_state base, uint64_t D, int nblocks, jump_streams* js);

// Kernel thread t's first state under the jump split, for a fill of N
// elements of k draws each (N a length the fills take, 0 <= t < S), derived
// on the host exactly as the kernel derives it.
xs64ss_state dbuff_jump_thread_start(xs64ss_state base, size_t N, int k, int64_t t);

// The kernel of every fill: thread t takes streams.thread_state(t / 128,
// t % 128) and writes the elements t, t + S, ... below N, the index in 64
// bits. Instantiated for the five draws under both splits.
template <class T, class Draw, class Streams>
__global__ void fill_kf(T* buffer, int64_t N, Draw draw, Streams streams);

}  // namespace detail

}  // namespace kylcuda::random
