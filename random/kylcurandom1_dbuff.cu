#include "random/kylcurandom1_dbuff.cuh"

#include <cstdio>

#include "core/kylculib3.cuh"

namespace kylcuda::random {

using detail::dbuff_block_pairs;
using detail::dbuff_max_nblocks;
using detail::dbuff_nthreads;

namespace {

// (N + 131072) / 131072 blocks, written so that it cannot overflow.
uint64_t dbuff_nblocks(size_t N) { return uint64_t(N / 131072) + 1; }

// A buffer that is not N elements of one device block is refused before
// anything is drawn: nothing is written and the state stays as it was. A
// null buffer keeps its own handling in dbuff_fill.
template <class T>
bool dbuff_buffer_ok(const char* name, const T* buffer, size_t N) {
  if (buffer == nullptr || N == 0) return true;
  const cudaError_t err = kylcu_check_device_range(buffer, sizeof(T) * N);
  if (err == cudaSuccess) return true;
  printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
  return false;
}

// Element i is draw number i / S + 1 of thread i mod S. The index runs in 64
// bits so that i + stride cannot overflow near INT_MAX, and so does N for
// the stream forms' buffers of 2^31 elements and more.
template <class T, class D>
__host__ __device__ inline void fill_interleaved(T* buffer, int64_t N, xs64ss_state st, D draw) {
  const int64_t i0 = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = i0; i < N; i += stride) buffer[i] = draw(&st);
}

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

// Draws per thread: ceil(N / S) elements of k draws.
uint64_t jump_run_length(size_t N, int S, int k) { return uint64_t((N + size_t(S) - 1) / size_t(S)) * uint64_t(k); }

}  // namespace

namespace detail {

template <class T, class Draw, class Streams>
__global__ void fill_kf(T* buffer, int64_t N, Draw draw, Streams streams) {
  fill_interleaved(buffer, N, streams.thread_state(blockIdx.x, threadIdx.x), draw);
}

// The kernels the fills launch, for the five draws under both splits.
#define KYLCU_DBUFF_FILL_KF(T, Draw)                                                                  \
  template __global__ void fill_kf<T, Draw, increment_streams>(T*, int64_t, Draw, increment_streams); \
  template __global__ void fill_kf<T, Draw, jump_streams>(T*, int64_t, Draw, jump_streams);
KYLCU_DBUFF_FILL_KF(float, draw_randf)
KYLCU_DBUFF_FILL_KF(double, draw_rand)
KYLCU_DBUFF_FILL_KF(float, draw_randnf)
KYLCU_DBUFF_FILL_KF(double, draw_randn)
KYLCU_DBUFF_FILL_KF(int, draw_randint)
#undef KYLCU_DBUFF_FILL_KF

void make_jump_streams(xs64ss_state base, uint64_t D, int nblocks, jump_streams* js) {
  thread_local jump_layout layout;
  if (layout.D != D || layout.nblocks != nblocks) build_jump_layout(D, nblocks, &layout);
  uint64_t v = jump_pack(base);
  for (int i = 0; i < dbuff_nthreads; ++i) {
    js->first[i] = jump_unpack(v);
    if (i + 1 < dbuff_nthreads) v = layout.step.apply(v);
  }
  for (int j = 0; j < dbuff_block_pairs; ++j)
    for (int v3 = 0; v3 < 3; ++v3) js->block_jump[j][v3] = layout.block_jump[j][v3];
}

xs64ss_state dbuff_jump_thread_start(xs64ss_state base, size_t N, int k, int64_t t) {
  const int nblocks = int(dbuff_nblocks(N));
  jump_streams js;
  make_jump_streams(base, jump_run_length(N, nblocks * dbuff_nthreads, k), nblocks, &js);
  return js.thread_state(unsigned(t / dbuff_nthreads), unsigned(t % dbuff_nthreads));
}

}  // namespace detail

namespace {

// How a fill ends: the forms without a stream launch on the default stream
// and wait for the whole device; the stream forms return once the kernel is
// queued, with what the launch itself reported.
struct fill_queue {
  cudaStream_t stream;
  bool wait_for_device;
};
constexpr fill_queue device_wide{nullptr, true};

// The one launch of every fill.
template <class T, class Draw, class Streams>
void launch_fill(int nblocks, T* buffer, size_t N, Draw draw, const Streams& streams, cudaStream_t stream) {
  void (*const kernel)(T*, int64_t, Draw, Streams) = &detail::fill_kf<T, Draw, Streams>;
  KYLCU_LAUNCH(kernel, nblocks, dbuff_nthreads, 0, stream)(buffer, int64_t(N), draw, streams);
}

// The steps all fills share. The caller's state is advanced here, before the
// launch, so the next fill may follow at once: under the jump split the fill
// takes the caller's next S * D draws, cut into S consecutive runs of D; the
// increment split moves the caller's state by S increments. The threads
// derive their own states in the kernel from what the launch passes by value,
// so a fill allocates and copies nothing.
template <class T, class Draw>
int dbuff_fill(const char* name, T* buffer, size_t N, xs64ss_state* state, stream_split split, Draw draw,
               fill_queue q) {
  const uint64_t nblocks = dbuff_nblocks(N);
  if (nblocks > uint64_t(dbuff_max_nblocks)) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(cudaErrorInvalidValue));
    return kylcu_failure;
  }
  if (!dbuff_buffer_ok(name, buffer, N)) return kylcu_failure;
  const int S = int(nblocks) * dbuff_nthreads;
  if (state == nullptr) state = &global_randstate;

  // A kernel given a null buffer would fault.
  const bool can_launch = buffer != nullptr || N == 0;
  if (split == stream_split::jump) {
    const uint64_t D = jump_run_length(N, S, Draw::k);
    const xs64ss_state base = *state;
    rand_state_jump(state, uint64_t(S) * D);
    if (can_launch) {
      detail::jump_streams js;
      detail::make_jump_streams(base, D, int(nblocks), &js);
      launch_fill(int(nblocks), buffer, N, draw, js, q.stream);
    }
  } else {
    const detail::increment_streams inc{*state};
    rand_state_increment(S, state);
    if (can_launch) launch_fill(int(nblocks), buffer, N, draw, inc, q.stream);
  }
  if (q.wait_for_device) cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
    return kylcu_failure;
  }
  return can_launch ? kylcu_success : kylcu_failure;
}

// The forms without a stream refuse a negative N before anything is drawn.
template <class T, class Draw>
int dbuff_fill_waiting(const char* name, T* buffer, int N, xs64ss_state* state, stream_split split, Draw draw) {
  if (N < 0) return kylcu_failure;
  return dbuff_fill(name, buffer, size_t(N), state, split, draw, device_wide);
}

}  // namespace

// The kernels of the header take one state per thread, derived by the caller.
__global__ void dbuff_randf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], detail::draw_randf{});
}
__global__ void dbuff_rand_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], detail::draw_rand{});
}
__global__ void dbuff_randnf_kf(float* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], detail::draw_randnf{});
}
__global__ void dbuff_randn_kf(double* buffer, int N, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x], detail::draw_randn{});
}
__global__ void dbuff_randint_kf(int* buffer, int N, int a, int b, xs64ss_state* dstates) {
  fill_interleaved(buffer, N, dstates[int64_t(blockIdx.x) * blockDim.x + threadIdx.x],
                   detail::draw_randint{detail::randint_prepare(a, b)});
}

int dbuff_randf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill("dbuff_randf", buffer, N, state, split, detail::draw_randf{}, {stream, false});
}
int dbuff_rand(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill("dbuff_rand", buffer, N, state, split, detail::draw_rand{}, {stream, false});
}
int dbuff_randnf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill("dbuff_randnf", buffer, N, state, split, detail::draw_randnf{}, {stream, false});
}
int dbuff_randn(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill("dbuff_randn", buffer, N, state, split, detail::draw_randn{}, {stream, false});
}
int dbuff_randint(int* buffer, size_t N, int a, int b, xs64ss_state* state, stream_split split,
                  cudaStream_t stream) {
  return dbuff_fill("dbuff_randint", buffer, N, state, split, detail::draw_randint{detail::randint_prepare(a, b)},
                    {stream, false});
}

int dbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill_waiting("dbuff_randf", buffer, N, state, split, detail::draw_randf{});
}
int dbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill_waiting("dbuff_rand", buffer, N, state, split, detail::draw_rand{});
}
int dbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill_waiting("dbuff_randnf", buffer, N, state, split, detail::draw_randnf{});
}
int dbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return dbuff_fill_waiting("dbuff_randn", buffer, N, state, split, detail::draw_randn{});
}
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split) {
  return dbuff_fill_waiting("dbuff_randint", buffer, N, state, split,
                            detail::draw_randint{detail::randint_prepare(a, b)});
}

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
