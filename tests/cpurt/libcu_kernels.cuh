// Kernels that use libcu++ as CUDA programmers do: asynchronous barriers
// with split arrivals, dropped threads and completion functions, pipelines
// that stage tiles through shared memory, the cuda_pipeline.h primitives,
// and atomics of each scope; and kernels whose waits can never end.
#pragma once

#include <cooperative_groups.h>
#include <cuda/atomic>
#include <cuda/barrier>
#include <cuda/pipeline>
#include <cuda/std/array>
#include <cuda/std/atomic>
#include <cuda/std/limits>
#include <cuda_awbarrier.h>
#include <cuda_pipeline.h>

#include <utility>

#include "core/kylcu_backend.cuh"

namespace libcu {

namespace cg = cooperative_groups;
using block_barrier = cuda::barrier<cuda::thread_scope_block>;

// Each of `phases` rounds: every thread writes its value, the block meets
// at the barrier (arrive and wait apart when split, with work between), and
// each thread adds its neighbour's value. out[t] = sum of the neighbour's.
__global__ void barrier_phases_kf(int* out, int phases, bool split) {
  __shared__ block_barrier bar;
  __shared__ int vals[1024];
  const unsigned t = threadIdx.x, n = blockDim.x;
  if (t == 0) init(&bar, n);
  __syncthreads();
  int acc = 0;
  for (int p = 0; p < phases; ++p) {
    vals[t] = p * 7 + int(t);
    if (split) {
      block_barrier::arrival_token token = bar.arrive();
      acc += p;  // independent work while the others arrive
      bar.wait(std::move(token));
      acc -= p;
    } else {
      bar.arrive_and_wait();
    }
    acc += vals[(t + 1) % n];
    bar.arrive_and_wait();  // vals free again
  }
  out[blockIdx.x * n + t] = acc;
}

// Runs once per phase, by the phase's last arrival: logs how many threads
// arrived in it and starts the next count.
struct phase_log {
  int* arrivals;  // __shared__ counter the threads bump before arriving
  int* log;       // per block: phases of `phases` entries
  int* phase;
  void operator()() noexcept {
    log[*phase] = *arrivals;
    *arrivals = 0;
    ++*phase;
  }
};

// The first `dropped` threads arrive once with arrive_and_drop and return;
// the rest meet for `phases` phases. log[b * phases + p] = arrivals of p.
__global__ void barrier_drop_kf(int* log, int phases, int dropped) {
  __shared__ cuda::barrier<cuda::thread_scope_block, phase_log> bar;
  __shared__ int arrivals, phase;
  const int t = int(threadIdx.x);
  if (t == 0) {
    arrivals = 0;
    phase = 0;
    init(&bar, blockDim.x, phase_log{&arrivals, log + blockIdx.x * phases, &phase});
  }
  __syncthreads();
  cuda::atomic_ref<int, cuda::thread_scope_block> count(arrivals);
  if (t < dropped) {
    count.fetch_add(1, cuda::memory_order_relaxed);
    bar.arrive_and_drop();
    return;
  }
  for (int p = 0; p < phases; ++p) {
    count.fetch_add(1, cuda::memory_order_relaxed);
    bar.arrive_and_wait();
  }
}

// cuda::memcpy_async into shared memory with a barrier, by the block at once
// (group) or by each thread for its own element; each thread then reads
// another thread's element. out[i] = in[i of the reversed tile].
__global__ void barrier_copy_kf(const int* in, int* out, bool group) {
  __shared__ block_barrier bar;
  __shared__ __align__(16) int tile[256];
  const unsigned t = threadIdx.x, n = blockDim.x;
  const int* src = in + blockIdx.x * n;
  if (t == 0) init(&bar, n);
  __syncthreads();
  if (group)
    cuda::memcpy_async(cg::this_thread_block(), tile, src, cuda::aligned_size_t<16>(n * sizeof(int)), bar);
  else
    cuda::memcpy_async(&tile[t], &src[t], sizeof(int), bar);
  bar.arrive_and_wait();
  out[blockIdx.x * n + t] = tile[n - 1 - t];
}

// cooperative_groups::memcpy_async with an aligned size, then cg::wait.
__global__ void cg_copy_kf(const int* in, int* out) {
  __shared__ __align__(16) int tile[256];
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = threadIdx.x, n = blockDim.x;
  cg::memcpy_async(block, tile, in + blockIdx.x * n, cuda::aligned_size_t<16>(n * sizeof(int)));
  cg::wait(block);
  out[blockIdx.x * n + t] = tile[n - 1 - t];
}

// Each block sums `tiles` tiles of blockDim.x ints, staged through Stages
// shared buffers by a block-scope pipeline, up to Stages tiles in flight.
// Thread t takes element (7 t + k) % n of tile k, weighted by k + 1, so that
// it reads what other threads (or the block's copy) brought in.
template <int Stages>
__global__ void pipeline_sum_kf(const int* in, int tiles, bool group, int* out) {
  __shared__ __align__(16) int buf[Stages][256];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, Stages> state;
  cg::thread_block block = cg::this_thread_block();
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(block, &state);
  const int t = int(threadIdx.x), n = int(blockDim.x);
  const int* base = in + size_t(blockIdx.x) * size_t(tiles) * size_t(n);
  int fetched = 0, acc = 0;
  for (int k = 0; k < tiles; ++k) {
    for (; fetched < tiles && fetched < k + Stages; ++fetched) {
      pipe.producer_acquire();
      int* dst = buf[fetched % Stages];
      const int* src = base + fetched * n;
      if (group)
        cuda::memcpy_async(block, dst, src, cuda::aligned_size_t<16>(size_t(n) * sizeof(int)), pipe);
      else
        cuda::memcpy_async(dst + t, src + t, sizeof(int), pipe);
      pipe.producer_commit();
    }
    pipe.consumer_wait();
    acc += buf[k % Stages][(7 * t + k) % n] * (k + 1);
    pipe.consumer_release();
  }
  out[blockIdx.x * n + t] = acc;
}

// The same sum with roles: the first warp produces (each producer copies
// n / 32 elements of a tile), the other threads consume; out of producers 0.
__global__ void pipeline_roles_kf(const int* in, int tiles, int* out) {
  constexpr int stages = 2;
  __shared__ int buf[stages][256];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, stages> state;
  cg::thread_block block = cg::this_thread_block();
  const int t = int(threadIdx.x), n = int(blockDim.x);
  const bool producer = t < 32;
  cuda::pipeline<cuda::thread_scope_block> pipe =
      cuda::make_pipeline(block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  const int* base = in + size_t(blockIdx.x) * size_t(tiles) * size_t(n);
  int acc = 0;
  for (int k = 0; k < tiles; ++k) {
    if (producer) {
      pipe.producer_acquire();
      for (int i = t; i < n; i += 32) cuda::memcpy_async(&buf[k % stages][i], &base[k * n + i], sizeof(int), pipe);
      pipe.producer_commit();
    } else {
      pipe.consumer_wait();
      acc += buf[k % stages][(7 * t + k) % n] * (k + 1);
      pipe.consumer_release();
    }
  }
  out[blockIdx.x * n + t] = producer ? 0 : acc;
}

// A thread-scope pipeline, each thread staging its own elements.
__global__ void thread_pipeline_kf(const int* in, int tiles, int* out) {
  __shared__ int buf[2][256];
  cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();
  const int t = int(threadIdx.x), n = int(blockDim.x);
  const int* base = in + size_t(blockIdx.x) * size_t(tiles) * size_t(n);
  int acc = 0;
  pipe.producer_acquire();
  cuda::memcpy_async(&buf[0][t], &base[t], sizeof(int), pipe);
  pipe.producer_commit();
  for (int k = 0; k < tiles; ++k) {
    if (k + 1 < tiles) {
      pipe.producer_acquire();
      cuda::memcpy_async(&buf[(k + 1) % 2][t], &base[(k + 1) * n + t], sizeof(int), pipe);
      pipe.producer_commit();
      cuda::pipeline_consumer_wait_prior<1>(pipe);
    } else {
      cuda::pipeline_consumer_wait_prior<0>(pipe);
    }
    acc += buf[k % 2][t] * (k + 1);
    pipe.consumer_release();
  }
  out[blockIdx.x * n + t] = acc;
}

// cuda_pipeline.h: each thread copies its `size` bytes (of which the last
// `zfill` are zeros) of each of two batches, waits for the older, meets the
// block and reads its neighbour's bytes of both.
__global__ void primitives_kf(const unsigned char* in, int size, int zfill, unsigned char* out) {
  __shared__ __align__(16) unsigned char buf[2][256 * 16];
  const int t = int(threadIdx.x), n = int(blockDim.x);
  for (int batch = 0; batch < 2; ++batch) {
    __pipeline_memcpy_async(&buf[batch][t * size], &in[(batch * n + t) * size], size_t(size), size_t(zfill));
    __pipeline_commit();
  }
  __pipeline_wait_prior(1);
  __pipeline_wait_prior(0);
  __syncthreads();
  const int u = (t + 1) % n;
  for (int batch = 0; batch < 2; ++batch)
    for (int i = 0; i < size; ++i) out[(batch * n + t) * size + i] = buf[batch][u * size + i];
}

// cuda_awbarrier.h: each thread copies its element, arrives on the
// barrier through __pipeline_arrive_on and its own arrival, and tests
// until the phase is over; out[2 t] = the next thread's element, out[2 t +
// 1] = the arrivals its token left to come.
__global__ void mbarrier_kf(const int* in, int* out) {
  __shared__ __mbarrier_t bar;
  __shared__ int tile[256];
  const int t = int(threadIdx.x), n = int(blockDim.x);
  if (t == 0) __mbarrier_init(&bar, unsigned(n));
  __syncthreads();
  __pipeline_memcpy_async(&tile[t], &in[blockIdx.x * n + t], sizeof(int));
  __pipeline_arrive_on(&bar);
  const __mbarrier_token_t token = __mbarrier_arrive(&bar);
  while (!__mbarrier_test_wait(&bar, token)) {
  }
  out[2 * (blockIdx.x * n + t)] = tile[(t + 1) % n];
  out[2 * (blockIdx.x * n + t) + 1] = int(__mbarrier_token_pending_count(token));
}

// Counters under many blocks: global ones by atomic_ref of device and
// system scope, a shared one by a block-scope atomic added in at the end.
// counts: [0] fetch_add, [1] fetch_sub from 0, [2] CAS-loop increments,
// [3] exchange-chain (last value seen + 1), [4] fetch_min, [5] fetch_max,
// [6] fetch_or bits, [7] fetch_and bits, [8] fetch_xor parity, [9] block
// counts added, [10] increments through cuda::std::atomic_ref.
__global__ void atomic_counts_kf(int* counts, float* fsum, unsigned long long* wide) {
  __shared__ cuda::atomic<int, cuda::thread_scope_block> in_block;
  const int t = int(threadIdx.x);
  const int g = int(blockIdx.x * blockDim.x) + t;
  if (t == 0) in_block.store(0, cuda::std::memory_order_relaxed);
  __syncthreads();
  using dref = cuda::atomic_ref<int, cuda::thread_scope_device>;
  dref(counts[0]).fetch_add(1, cuda::memory_order_relaxed);
  dref(counts[1]).fetch_sub(2);
  dref c2(counts[2]);
  int seen = c2.load();
  while (!c2.compare_exchange_weak(seen, seen + 1)) {
  }
  dref(counts[3]).exchange(g);
  dref(counts[4]).fetch_min(1000000 - g);
  dref(counts[5]).fetch_max(g * 3);
  dref(counts[6]).fetch_or(1 << (g % 31));
  dref(counts[7]).fetch_and(~(1 << (g % 29)));
  dref(counts[8]).fetch_xor(g);
  ++in_block;
  cuda::std::atomic_ref<int>(counts[10])++;
  cuda::atomic_ref<float, cuda::thread_scope_device>(*fsum).fetch_add(0.5f);
  cuda::atomic_ref<unsigned long long, cuda::thread_scope_device>(*wide) += 1ull << 33;
  __syncthreads();
  if (t == 0) dref(counts[9]).fetch_add(in_block.load());
}

// Thread 0 waits on a block-scope atomic until every other thread has
// bumped it; out[block] = the value it saw.
__global__ void atomic_wait_kf(int* out) {
  __shared__ cuda::atomic<int, cuda::thread_scope_block> arrived;
  const int t = int(threadIdx.x), n = int(blockDim.x);
  if (t == 0) arrived.store(0);
  __syncthreads();
  if (t == 0) {
    int v = arrived.load();
    while (v != n - 1) {
      arrived.wait(v);
      v = arrived.load();
    }
    out[blockIdx.x] = v;
  } else {
    arrived.fetch_add(1);
    arrived.notify_all();
  }
}

// cuda::std::array and numeric_limits in device code: each thread's min,
// max and sum over its four inputs, from the limits as starting values.
__global__ void limits_array_kf(const int* in, int* out) {
  const int t = int(threadIdx.x);
  cuda::std::array<int, 4> v{};
  for (int i = 0; i < 4; ++i) v[size_t(i)] = in[4 * t + i];
  int lo = cuda::std::numeric_limits<int>::max(), hi = cuda::std::numeric_limits<int>::lowest();
  long long sum = 0;
  for (int x : v) {
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
    sum += x;
  }
  out[3 * t] = lo;
  out[3 * t + 1] = hi;
  out[3 * t + 2] = int(sum);
}

// Reads of another thread's element before the wait that orders them:
// after arrive (0) or after producer_commit of a block's copy (1).
__global__ void early_read_kf(int which, const int* in, int* out) {
  __shared__ block_barrier bar;
  __shared__ int vals[64];
  __shared__ __align__(16) int copied[64];  // apart: ThreadSanitizer reports a place once
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 1> state;
  cg::thread_block block = cg::this_thread_block();
  const unsigned t = threadIdx.x, n = blockDim.x;
  if (t == 0) init(&bar, n);
  block.sync();
  int v;
  if (which == 0) {
    vals[t] = int(t);
    block_barrier::arrival_token token = bar.arrive();
    v = vals[(t + 1) % n];
    bar.wait(std::move(token));
  } else {
    cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(block, &state);
    pipe.producer_acquire();
    cuda::memcpy_async(block, copied, in, cuda::aligned_size_t<16>(n * sizeof(int)), pipe);
    pipe.producer_commit();
    v = copied[(t + 1) % n];
    pipe.consumer_wait();
    pipe.consumer_release();
  }
  out[t] = v;
}

// Waits that can never end, and misuses, one per `which`.
__global__ void stuck_kf(int which, const int* in) {
  __shared__ block_barrier bar;
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
  __shared__ cuda::atomic<int, cuda::thread_scope_block> flag;
  __shared__ __mbarrier_t mbar;
  __shared__ __align__(16) int tile[64];
  const unsigned t = threadIdx.x, n = blockDim.x;
  if (t == 0) {
    init(&bar, which == 0 ? n + 1 : n);
    flag.store(0);
    __mbarrier_init(&mbar, n + 1);
  }
  __syncthreads();
  switch (which) {
    case 0:  // one arrival more expected than the block has
      bar.arrive_and_wait();
      break;
    case 1: {  // the last thread returns without arriving
      if (t == n - 1) return;
      block_barrier::arrival_token token = bar.arrive();
      bar.wait(std::move(token));
      break;
    }
    case 2: {  // a consumer waits for a stage nobody commits
      cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(cg::this_thread_block(), &state);
      pipe.consumer_wait();
      break;
    }
    case 3:  // a wait on a value nobody changes
      flag.wait(0);
      break;
    case 4:  // thread 0 at __syncthreads, the others at the barrier
      if (t == 0)
        __syncthreads();
      else
        bar.arrive_and_wait();
      break;
    case 5: {  // tests of a phase that one arrival short never ends
      const __mbarrier_token_t token = __mbarrier_arrive(&mbar);
      while (!__mbarrier_test_wait(&mbar, token)) {
      }
      break;
    }
    case 6:  // more arrivals than the phase expects
      (void)bar.arrive(int(n) + 1);
      break;
    case 7:  // a count over the barrier's most
      if (t == 0) init(&bar, block_barrier::max() + 1);
      break;
    case 8:  // an aligned size that the address does not keep
      cuda::memcpy_async(&tile[1], in, cuda::aligned_size_t<16>(16), bar);
      break;
    case 9:  // a primitive copy of a size the hardware has not
      __pipeline_memcpy_async(tile, in, 12);
      break;
  }
}

}  // namespace libcu
