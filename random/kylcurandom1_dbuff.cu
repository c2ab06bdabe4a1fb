#include "random/kylcurandom1_dbuff.cuh"

#include <cstdio>

#include "core/kylculib3.cuh"

namespace kylcuda::random {

namespace {

constexpr int dbuff_nthreads = 128;
// 64-bit sum: N + 131072 overflows int near INT_MAX.
int dbuff_nblocks(int N) { return int((int64_t(N) + 131072) / 131072); }

// A buffer that is not N elements of one device block is refused before
// anything is drawn: nothing is written and the state stays as it was. A
// null buffer keeps its own handling in dbuff_fill.
template <class T>
bool dbuff_buffer_ok(const char* name, const T* buffer, int N) {
  if (buffer == nullptr || N <= 0) return true;
  const cudaError_t err = kylcu_check_device_range(buffer, sizeof(T) * size_t(N));
  if (err == cudaSuccess) return true;
  printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
  return false;
}

// The draws as function objects, so that one loop serves all five kernels.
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
  detail::randint_divisor d;
  __host__ __device__ int operator()(xs64ss_state* s) const {
    return detail::randint_apply(d, xoroshiro::xs64ss_next(s));
  }
};

// Element i is draw number i / S + 1 of thread i mod S. The index runs in 64
// bits so that i + stride cannot overflow near INT_MAX.
template <class T, class D>
__host__ __device__ inline void fill_interleaved(T* buffer, int N, xs64ss_state st, D draw) {
  const int64_t i0 = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = i0; i < N; i += stride) buffer[i] = draw(&st);
}

// At most (INT_MAX + 131072) / 131072 = 16384 blocks: block indices have 14
// bits, 7 pairs of them.
constexpr int dbuff_block_pairs = 7;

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
// of b, at most seven. b is one value for the whole block, so no warp
// diverges and its lanes read each column together. The whole of it travels
// by value with the launch (11.5 KiB of kernel parameters), so a fill
// allocates and copies nothing.
struct jump_streams {
  xs64ss_state first[dbuff_nthreads];
  detail::jump_matrix block_jump[dbuff_block_pairs][3];

  __host__ __device__ xs64ss_state thread_state(unsigned b, unsigned i) const {
    uint64_t v = detail::jump_pack(first[i]);
#if KYLCU_DEVICE_PASS
#pragma unroll
#endif
    for (int j = 0; j < dbuff_block_pairs; ++j) {
      const unsigned pair = (b >> (2 * j)) & 3u;
      if (pair == 1)
        v = detail::jump_apply(block_jump[j][0], v);
      else if (pair == 2)
        v = detail::jump_apply(block_jump[j][1], v);
      else if (pair == 3)
        v = detail::jump_apply(block_jump[j][2], v);
    }
    return detail::jump_unpack(v);
  }
};

// What the jump split's launches share for one N and kind of draw: the
// matrix of D by nibbles and the block matrices, none of which depends on the
// caller's state. Kept per host thread, so that a loop of fills of one size
// builds them once (about 10 microseconds at 2^24 elements); each call then
// adds 127 steps of block 0's states and a copy.
struct jump_layout {
  uint64_t D = ~uint64_t(0);
  int nblocks = -1;
  detail::jump_nibbles step;
  detail::jump_matrix block_jump[dbuff_block_pairs][3];
};

void build_jump_layout(uint64_t D, int nblocks, jump_layout* l) {
  l->D = D;
  l->nblocks = nblocks;
  detail::jump_matrix by_d;
  detail::jump_matrix_of_poly(detail::jump_poly(D), &by_d);
  l->step = detail::jump_nibbles(by_d);
  for (int j = 0; j < dbuff_block_pairs; ++j) {
    detail::jump_matrix* m = l->block_jump[j];
    // Pairs no block index reaches are never read.
    if ((nblocks - 1) >> (2 * j) == 0) {
      m[0] = m[1] = m[2] = detail::jump_matrix{};
      continue;
    }
    // The jumps by 128 * D * 4^j times 1, 2 and 3.
    if (j == 0)
      detail::jump_matrix_of_poly(detail::jump_poly(uint64_t(dbuff_nthreads) * D), &m[0]);
    else
      detail::jump_nibbles(l->block_jump[j - 1][1]).multiply(l->block_jump[j - 1][1], &m[0]);
    const detail::jump_nibbles one(m[0]);
    one.multiply(m[0], &m[1]);
    one.multiply(m[1], &m[2]);
  }
}

void make_jump_streams(xs64ss_state base, uint64_t D, int nblocks, jump_streams* js) {
  thread_local jump_layout layout;
  if (layout.D != D || layout.nblocks != nblocks) build_jump_layout(D, nblocks, &layout);
  uint64_t v = detail::jump_pack(base);
  for (int i = 0; i < dbuff_nthreads; ++i) {
    js->first[i] = detail::jump_unpack(v);
    if (i + 1 < dbuff_nthreads) v = layout.step.apply(v);
  }
  for (int j = 0; j < dbuff_block_pairs; ++j)
    for (int v3 = 0; v3 < 3; ++v3) js->block_jump[j][v3] = layout.block_jump[j][v3];
}

// Draws per thread: ceil(N / S) elements of k draws.
uint64_t jump_run_length(int N, int S, int k) { return uint64_t((int64_t(N) + S - 1) / S) * uint64_t(k); }

template <class T, class Draw, class Streams>
__global__ void fill_kf(T* buffer, int N, Draw draw, Streams streams) {
  fill_interleaved(buffer, N, streams.thread_state(blockIdx.x, threadIdx.x), draw);
}

// The one launch of every fill.
template <class T, class Draw, class Streams>
void launch_fill(int nblocks, T* buffer, int N, Draw draw, const Streams& streams) {
  void (*const kernel)(T*, int, Draw, Streams) = &fill_kf<T, Draw, Streams>;
  KYLCU_LAUNCH(kernel, nblocks, dbuff_nthreads)(buffer, N, draw, streams);
}

// The steps all five fills share. Under the jump split
// the fill takes the caller's next S * D draws, cut into S consecutive runs
// of D; the increment split moves the caller's state by S increments.
template <class T, class Draw>
int dbuff_fill(const char* name, T* buffer, int N, xs64ss_state* state, stream_split split, Draw draw) {
  if (N < 0) return kylcu_failure;
  if (!dbuff_buffer_ok(name, buffer, N)) return kylcu_failure;
  const int nblocks = dbuff_nblocks(N);
  const int S = nblocks * dbuff_nthreads;
  if (state == nullptr) state = &global_randstate;

  // A kernel given a null buffer would fault.
  const bool can_launch = buffer != nullptr || N == 0;
  if (split == stream_split::jump) {
    const uint64_t D = jump_run_length(N, S, Draw::k);
    const xs64ss_state base = *state;
    rand_state_jump(state, uint64_t(S) * D);
    if (can_launch) {
      jump_streams js;
      make_jump_streams(base, D, nblocks, &js);
      launch_fill(nblocks, buffer, N, draw, js);
    }
  } else {
    const increment_streams inc{*state};
    rand_state_increment(S, state);
    if (can_launch) launch_fill(nblocks, buffer, N, draw, inc);
  }
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
    return kylcu_failure;
  }
  return can_launch ? kylcu_success : kylcu_failure;
}

}  // namespace

// The kernels of the header take one state per thread, derived by the caller.
__global__ void dbuff_randf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], draw_randf{});
}
__global__ void dbuff_rand_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], draw_rand{});
}
__global__ void dbuff_randnf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], draw_randnf{});
}
__global__ void dbuff_randn_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], draw_randn{});
}
__global__ void dbuff_randint_kf(int* buffer, int N, int a, int b, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x],
                   draw_randint{detail::randint_prepare(a, b)});
}

int dbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill("dbuff_randf", buffer, N, state, split, draw_randf{});
}
int dbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill("dbuff_rand", buffer, N, state, split, draw_rand{});
}
int dbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill("dbuff_randnf", buffer, N, state, split, draw_randnf{});
}
int dbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill("dbuff_randn", buffer, N, state, split, draw_randn{});
}
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split) {
  return dbuff_fill("dbuff_randint", buffer, N, state, split, draw_randint{detail::randint_prepare(a, b)});
}

namespace detail {
xs64ss_state dbuff_jump_thread_start(xs64ss_state base, int N, int k, int64_t t) {
  const int nblocks = dbuff_nblocks(N);
  jump_streams js;
  make_jump_streams(base, jump_run_length(N, nblocks * dbuff_nthreads, k), nblocks, &js);
  return js.thread_state(unsigned(t / dbuff_nthreads), unsigned(t % dbuff_nthreads));
}
}  // namespace detail

int dbuff_randf(float* buffer, int N, xs64ss_state* state) {
  return dbuff_randf(buffer, N, state, stream_split::increment);
}
int dbuff_rand(double* buffer, int N, xs64ss_state* state) {
  return dbuff_rand(buffer, N, state, stream_split::increment);
}
int dbuff_randnf(float* buffer, int N, xs64ss_state* state) {
  return dbuff_randnf(buffer, N, state, stream_split::increment);
}
int dbuff_randn(double* buffer, int N, xs64ss_state* state) {
  return dbuff_randn(buffer, N, state, stream_split::increment);
}
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state) {
  return dbuff_randint(buffer, N, a, b, state, stream_split::increment);
}

}  // namespace kylcuda::random
