#include "random/kylcurandom1_dbuff.cuh"

#include <climits>
#include <cstdio>

#include "core/kylculib3.cuh"

namespace kylcuda::random {

namespace {

constexpr int dbuff_nthreads = 128;
// (N + 131072) / 131072 blocks, written so that it cannot overflow.
uint64_t dbuff_nblocks(size_t N) { return uint64_t(N / 131072) + 1; }
// S = nblocks * 128 must fit an int (the state advance takes an int): N up
// to about 2^41 elements, beyond any device's memory.
constexpr uint64_t dbuff_max_nblocks = uint64_t(INT_MAX / dbuff_nthreads);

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

// How a fill ends: the forms without a stream launch on the default stream
// and wait for the whole device; the stream forms return once the kernel is
// queued, with what the launch itself reported.
struct fill_queue {
  cudaStream_t stream;
  bool wait_for_device;
};
constexpr fill_queue device_wide{nullptr, true};

// The steps all fills share; launch(nblocks, base) queues the kernel on
// q.stream, whose threads derive their own states from base. Deriving them on
// the device saves a host loop over S states and a copy of them per call, so
// a fill allocates and copies nothing. The caller's state is advanced here,
// before the launch, so the next fill may follow at once.
template <class T, class L>
int dbuff_fill(const char* name, T* buffer, size_t N, xs64ss_state* state, stream_split split, fill_queue q,
               L launch) {
  const uint64_t nblocks = dbuff_nblocks(N);
  if (nblocks > dbuff_max_nblocks) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(cudaErrorInvalidValue));
    return kylcu_failure;
  }
  if (!dbuff_buffer_ok(name, buffer, N)) return kylcu_failure;
  const int S = int(nblocks) * dbuff_nthreads;
  if (state == nullptr) state = &global_randstate;

  const xs64ss_state base = *state;
  if (split == stream_split::jump)
    rand_state_jump(state, uint64_t(S) << 32);
  else
    rand_state_increment(S, state);

  // A kernel given a null buffer would fault.
  const bool can_launch = buffer != nullptr || N == 0;
  if (can_launch) launch(int(nblocks), base);
  if (q.wait_for_device) cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("%s: cuda error %s\n", name, cudaGetErrorString(err));
    return kylcu_failure;
  }
  return can_launch ? kylcu_success : kylcu_failure;
}

// The draws as function objects, so that one loop serves all five kernels.
struct draw_randf {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randf(s); }
};
struct draw_rand {
  __host__ __device__ double operator()(xs64ss_state* s) const { return random::rand(s); }
};
struct draw_randnf {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randnf(s); }
};
struct draw_randn {
  __host__ __device__ double operator()(xs64ss_state* s) const { return randn(s); }
};
// randint with the remainder taken by a reciprocal prepared once per launch
// rather than a division per element; the same values.
struct draw_randint {
  detail::randint_divisor d;
  __host__ __device__ int operator()(xs64ss_state* s) const {
    return detail::randint_apply(d, xoroshiro::xs64ss_next(s));
  }
};

// Element i is draw number i / S + 1 of thread i mod S. The index runs in 64
// bits so that i + stride cannot overflow near INT_MAX, and so does N for
// the stream forms' buffers of 2^31 elements and more.
template <class T, class D>
__host__ __device__ inline void fill_interleaved(T* buffer, int64_t N, xs64ss_state st, D draw) {
  const int64_t i0 = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = i0; i < N; i += stride) buffer[i] = draw(&st);
}

// Thread t's state: the caller's state under the split.
__host__ __device__ inline xs64ss_state thread_state(xs64ss_state base, stream_split split) {
  const int64_t t = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (split == stream_split::jump)
    rand_state_jump(&base, uint64_t(t) << 32);
  else
    rand_state_increment(int(t), &base);
  return base;
}

}  // namespace

namespace detail {

__global__ void randf_derived_kf(float* buffer, int64_t N, xs64ss_state base, stream_split split) {
  fill_interleaved(buffer, N, thread_state(base, split), draw_randf{});
}
__global__ void rand_derived_kf(double* buffer, int64_t N, xs64ss_state base, stream_split split) {
  fill_interleaved(buffer, N, thread_state(base, split), draw_rand{});
}
__global__ void randnf_derived_kf(float* buffer, int64_t N, xs64ss_state base, stream_split split) {
  fill_interleaved(buffer, N, thread_state(base, split), draw_randnf{});
}
__global__ void randn_derived_kf(double* buffer, int64_t N, xs64ss_state base, stream_split split) {
  fill_interleaved(buffer, N, thread_state(base, split), draw_randn{});
}
__global__ void randint_derived_kf(int* buffer, int64_t N, detail::randint_divisor d, xs64ss_state base,
                                   stream_split split) {
  fill_interleaved(buffer, N, thread_state(base, split), draw_randint{d});
}

}  // namespace detail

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

namespace {
// The float and double fills differ only in their kernel.
template <class T>
int dbuff_fill_with(const char* name, void (*kernel)(T*, int64_t, xs64ss_state, stream_split), T* buffer, size_t N,
                    xs64ss_state* state, stream_split split, fill_queue q) {
  return dbuff_fill(name, buffer, N, state, split, q, [&](int nblocks, xs64ss_state base) {
    KYLCU_LAUNCH(kernel, nblocks, dbuff_nthreads, 0, q.stream)(buffer, int64_t(N), base, split);
  });
}
int dbuff_randint_on(int* buffer, size_t N, int a, int b, xs64ss_state* state, stream_split split, fill_queue q) {
  return dbuff_fill("dbuff_randint", buffer, N, state, split, q, [&](int nblocks, xs64ss_state base) {
    KYLCU_LAUNCH(detail::randint_derived_kf, nblocks, dbuff_nthreads, 0, q.stream)
    (buffer, int64_t(N), detail::randint_prepare(a, b), base, split);
  });
}
}  // namespace

int dbuff_randf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill_with("dbuff_randf", &detail::randf_derived_kf, buffer, N, state, split, {stream, false});
}
int dbuff_rand(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill_with("dbuff_rand", &detail::rand_derived_kf, buffer, N, state, split, {stream, false});
}
int dbuff_randnf(float* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill_with("dbuff_randnf", &detail::randnf_derived_kf, buffer, N, state, split, {stream, false});
}
int dbuff_randn(double* buffer, size_t N, xs64ss_state* state, stream_split split, cudaStream_t stream) {
  return dbuff_fill_with("dbuff_randn", &detail::randn_derived_kf, buffer, N, state, split, {stream, false});
}
int dbuff_randint(int* buffer, size_t N, int a, int b, xs64ss_state* state, stream_split split,
                  cudaStream_t stream) {
  return dbuff_randint_on(buffer, N, a, b, state, split, {stream, false});
}

// A negative N is refused before anything is drawn.
int dbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  if (N < 0) return kylcu_failure;
  return dbuff_fill_with("dbuff_randf", &detail::randf_derived_kf, buffer, size_t(N), state, split, device_wide);
}
int dbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split) {
  if (N < 0) return kylcu_failure;
  return dbuff_fill_with("dbuff_rand", &detail::rand_derived_kf, buffer, size_t(N), state, split, device_wide);
}
int dbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  if (N < 0) return kylcu_failure;
  return dbuff_fill_with("dbuff_randnf", &detail::randnf_derived_kf, buffer, size_t(N), state, split, device_wide);
}
int dbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split) {
  if (N < 0) return kylcu_failure;
  return dbuff_fill_with("dbuff_randn", &detail::randn_derived_kf, buffer, size_t(N), state, split, device_wide);
}
int dbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split) {
  if (N < 0) return kylcu_failure;
  return dbuff_randint_on(buffer, size_t(N), a, b, state, split, device_wide);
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
