// Kernels as users write them, with threads that cooperate: a tree
// reduction in dynamic shared memory, a tiled transpose, a warp-shuffle
// reduction, a neighbour read that races without its barrier, and
// cooperative groups' partitions, reductions and scans. Each has a host
// entry point that owns the launch and a host reference to compare with.
// The same source builds for both backends.
#pragma once

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>

#include <cstddef>
#include <vector>

#include "core/kylcu_backend.cuh"

namespace coop {
// Each file that includes these gets kernels of its own.
namespace {

namespace cg = cooperative_groups;

// Sums of each block's blockDim.x inputs (a power of two), by halving in
// dynamic shared memory of blockDim.x floats.
__global__ void block_sum_tree_kf(const float* in, int n, float* sums) {
  KYLCU_DYNAMIC_SHARED(float, part);
  const unsigned t = threadIdx.x;
  const int i = int(blockIdx.x * blockDim.x + t);
  part[t] = i < n ? in[i] : 0.0f;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
    if (t < s) part[t] += part[t + s];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = part[0];
}

constexpr int tile = 32, tile_rows = 8;

// out (cols x rows) = in (rows x cols) transposed, both row-major; blocks of
// tile x tile_rows threads, each moving a tile through shared memory (one
// column of padding keeps the column reads off one bank).
__global__ void transpose_kf(const float* in, int rows, int cols, float* out) {
  __shared__ float t[tile][tile + 1];
  int x = int(blockIdx.x) * tile + int(threadIdx.x);
  int y = int(blockIdx.y) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows)
    if (x < cols && y + j < rows) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * cols + x];
  __syncthreads();
  x = int(blockIdx.y) * tile + int(threadIdx.x);
  y = int(blockIdx.x) * tile + int(threadIdx.y);
  for (int j = 0; j < tile; j += tile_rows)
    if (x < rows && y + j < cols) out[(y + j) * rows + x] = t[threadIdx.x][threadIdx.y + j];
}

__device__ inline int warp_sum(int v) {
  for (int off = warpSize / 2; off > 0; off /= 2) v += __shfl_down_sync(0xffffffffu, v, off);
  return v;
}

// Sums of each block's inputs and counts of the odd ones: shuffles within
// each warp, then warp 0 over the warps' results (blockDim.x a multiple of
// 32).
__global__ void block_sum_shfl_kf(const int* in, int n, int* sums, int* odd) {
  __shared__ int warps[32], odds[32];
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  const int lane = int(threadIdx.x) % warpSize, w = int(threadIdx.x) / warpSize;
  const int x = i < n ? in[i] : 0;
  const int v = warp_sum(x);
  const unsigned votes = __ballot_sync(0xffffffffu, x % 2 != 0);
  if (lane == 0) {
    warps[w] = v;
    odds[w] = __popc(votes);
  }
  __syncthreads();
  if (w == 0) {
    const bool have = lane < int(blockDim.x) / warpSize;
    const int s = warp_sum(have ? warps[lane] : 0), c = warp_sum(have ? odds[lane] : 0);
    if (lane == 0) {
      sums[blockIdx.x] = s;
      odd[blockIdx.x] = c;
    }
  }
}

// Each thread reads its right neighbour's input through shared memory.
// Without the barrier between the write and the read it races: it reads
// whatever the slot holds when it gets there.
__global__ void neighbour_kf(const int* in, int* out, int with_barrier) {
  __shared__ int s[1024];
  const unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
  s[t] = -1;
  __syncthreads();
  s[t] = in[i];
  if (with_barrier) __syncthreads();
  out[i] = s[(t + 1) % blockDim.x];
}

// Device memory for one call, freed on every return path.
template <class T>
struct device_buffer {
  T* p = nullptr;
  explicit device_buffer(size_t n) {
    if (cudaMalloc(&p, n * sizeof(T)) != cudaSuccess) p = nullptr;
  }
  ~device_buffer() { cudaFree(p); }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
};

// Runs the launch that `launch` makes with the device copies of `in` and
// an output of out.size() elements; returns the first error.
template <class T, class U, class L>
cudaError_t run_on_device(const std::vector<T>& in, std::vector<U>& out, L launch) {
  device_buffer<T> d_in(in.size());
  device_buffer<U> d_out(out.size());
  if (d_in.p == nullptr || d_out.p == nullptr) return cudaErrorMemoryAllocation;
  cudaError_t e = cudaMemcpy(d_in.p, in.data(), in.size() * sizeof(T), cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return e;
  launch(d_in.p, d_out.p);
  e = cudaGetLastError();
  if (e == cudaSuccess) e = cudaDeviceSynchronize();
  if (e != cudaSuccess) return e;
  return cudaMemcpy(out.data(), d_out.p, out.size() * sizeof(U), cudaMemcpyDeviceToHost);
}

inline cudaError_t block_sums_tree(const std::vector<float>& in, int threads, std::vector<float>& sums) {
  const int n = int(in.size()), blocks = (n + threads - 1) / threads;
  sums.assign(size_t(blocks), 0.0f);
  return run_on_device(in, sums, [&](const float* d_in, float* d_sums) {
    KYLCU_LAUNCH(block_sum_tree_kf, blocks, threads, threads * sizeof(float))(d_in, n, d_sums);
  });
}

inline cudaError_t transpose(const std::vector<float>& in, int rows, int cols, std::vector<float>& out) {
  out.assign(in.size(), 0.0f);
  const dim3 grid((cols + tile - 1) / tile, (rows + tile - 1) / tile), block(tile, tile_rows);
  return run_on_device(in, out, [&](const float* d_in, float* d_out) {
    KYLCU_LAUNCH(transpose_kf, grid, block)(d_in, rows, cols, d_out);
  });
}

// sums and counts of odd inputs per block, in one output: sums first.
inline cudaError_t block_sums_shfl(const std::vector<int>& in, int threads, std::vector<int>& sums,
                                   std::vector<int>& odd) {
  const int n = int(in.size()), blocks = (n + threads - 1) / threads;
  std::vector<int> both(2 * size_t(blocks));
  const cudaError_t e = run_on_device(in, both, [&](const int* d_in, int* d_out) {
    KYLCU_LAUNCH(block_sum_shfl_kf, blocks, threads)(d_in, n, d_out, d_out + blocks);
  });
  sums.assign(both.begin(), both.begin() + blocks);
  odd.assign(both.begin() + blocks, both.end());
  return e;
}

// in.size() must be a multiple of threads.
inline cudaError_t neighbours(const std::vector<int>& in, int threads, bool with_barrier, std::vector<int>& out) {
  out.assign(in.size(), 0);
  const int blocks = int(in.size()) / threads;
  return run_on_device(in, out, [&](const int* d_in, int* d_out) {
    KYLCU_LAUNCH(neighbour_kf, blocks, threads)(d_in, d_out, with_barrier ? 1 : 0);
  });
}

// --- cooperative groups' partitions, reductions and scans ----------------------

// How a thread's partition is made: a binary partition by v % 3 == 0 of a
// 32- or 8-thread tile or of a coalesced group (the tile's threads with
// v % 5 != 0, or the others), or a partition labelled v % 4 of the same.
enum partition_kind {
  binary_of_tile32,
  binary_of_tile8,
  binary_of_coalesced,
  labeled_of_tile32,
  labeled_of_tile16,
  labeled_of_coalesced,
  partition_kinds
};
constexpr int partition_outputs = 5;

__host__ __device__ inline bool coalesced_arm(int v) { return v % 5 != 0; }

// What each thread sees of its partition: rank, size, the ballot of odd
// values, the sum, and rank 0's value.
__device__ inline void record_partition(const cg::coalesced_group& g, int v, int* o) {
  o[0] = int(g.thread_rank());
  o[1] = int(g.num_threads());
  o[2] = int(g.ballot(v % 2 != 0));
  o[3] = cg::reduce(g, v, cg::plus<int>());
  o[4] = g.shfl(v, 0);
}

// in holds non-negative values; blockDim.x is a multiple of 32.
__global__ void partitions_kf(const int* in, int kind, int* out) {
  cg::thread_block block = cg::this_thread_block();
  const int i = int(blockIdx.x * blockDim.x + block.thread_rank());
  const int v = in[i];
  int* o = out + partition_outputs * i;
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  switch (kind) {
    case binary_of_tile32: record_partition(cg::binary_partition(warp, v % 3 == 0), v, o); break;
    case binary_of_tile8:
      record_partition(cg::binary_partition(cg::tiled_partition<8>(block), v % 3 == 0), v, o);
      break;
    case binary_of_coalesced: {
      const cg::coalesced_group arm = cg::binary_partition(warp, coalesced_arm(v));
      record_partition(cg::binary_partition(arm, v % 3 == 0), v, o);
      break;
    }
    case labeled_of_tile32: record_partition(cg::labeled_partition(warp, v % 4), v, o); break;
    case labeled_of_tile16:
      record_partition(cg::labeled_partition(cg::tiled_partition<16>(block), v % 4), v, o);
      break;
    default: {
      const cg::coalesced_group arm = cg::binary_partition(warp, coalesced_arm(v));
      record_partition(cg::labeled_partition(arm, v % 4), v, o);
      break;
    }
  }
}

// The operators of the reductions and scans, by number; the last is a
// user's: of two values, the larger in magnitude (the larger on a tie).
constexpr int scan_ops = 7;
__host__ __device__ inline int larger_magnitude(int a, int b) {
  const int ma = a < 0 ? -a : a, mb = b < 0 ? -b : b;
  return ma > mb || (ma == mb && a > b) ? a : b;
}
__host__ __device__ inline int apply_op(int op, int a, int b) {
  switch (op) {
    case 0: return a + b;
    case 1: return b < a ? b : a;
    case 2: return a < b ? b : a;
    case 3: return a & b;
    case 4: return a | b;
    case 5: return a ^ b;
    default: return larger_magnitude(a, b);
  }
}

// Per thread, for each operator: the tile's reduction, the inclusive and
// the exclusive scan; then the scans without an operator (sums).
constexpr int scan_outputs = 3 * scan_ops + 2;

template <unsigned N, class Op>
__device__ void tile_op(const cg::thread_block_tile<N>& tile, int v, Op op, int* o) {
  o[0] = cg::reduce(tile, v, op);
  o[1] = cg::inclusive_scan(tile, v, op);
  o[2] = cg::exclusive_scan(tile, v, op);
}

template <unsigned N>
__global__ void tile_scans_kf(const int* in, int* out) {
  __shared__ cg::block_tile_memory<256> room;  // tiles over a warp on older GPUs
  cg::thread_block block = cg::this_thread_block(room);
  const cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
  const int i = int(blockIdx.x * blockDim.x + block.thread_rank());
  const int v = in[i];
  int* o = out + scan_outputs * i;
  tile_op(tile, v, cg::plus<int>(), o);
  tile_op(tile, v, cg::less<int>(), o + 3);
  tile_op(tile, v, cg::greater<int>(), o + 6);
  tile_op(tile, v, cg::bit_and<int>(), o + 9);
  tile_op(tile, v, cg::bit_or<int>(), o + 12);
  tile_op(tile, v, cg::bit_xor<int>(), o + 15);
  tile_op(tile, v, [](int a, int b) { return larger_magnitude(a, b); }, o + 18);
  o[21] = cg::inclusive_scan(tile, v);
  o[22] = cg::exclusive_scan(tile, v);
}

// in.size() a multiple of threads (itself a multiple of 32).
inline cudaError_t partitions(const std::vector<int>& in, int threads, int kind, std::vector<int>& out) {
  out.assign(in.size() * partition_outputs, 0);
  const int blocks = int(in.size()) / threads;
  return run_on_device(in, out, [&](const int* d_in, int* d_out) {
    KYLCU_LAUNCH(partitions_kf, blocks, threads)(d_in, kind, d_out);
  });
}

// Tiles of tile_size (2, 4, 16, 32, 64 or 256) in blocks of 256 threads;
// in.size() a multiple of 256.
constexpr int scan_block = 256;
constexpr unsigned scan_tile_sizes[] = {2, 4, 16, 32, 64, 256};
inline cudaError_t tile_scans(const std::vector<int>& in, unsigned tile_size, std::vector<int>& out) {
  out.assign(in.size() * scan_outputs, 0);
  const int blocks = int(in.size()) / scan_block;
  return run_on_device(in, out, [&](const int* d_in, int* d_out) {
    switch (tile_size) {
      case 2: KYLCU_LAUNCH(tile_scans_kf<2>, blocks, scan_block)(d_in, d_out); break;
      case 4: KYLCU_LAUNCH(tile_scans_kf<4>, blocks, scan_block)(d_in, d_out); break;
      case 16: KYLCU_LAUNCH(tile_scans_kf<16>, blocks, scan_block)(d_in, d_out); break;
      case 32: KYLCU_LAUNCH(tile_scans_kf<32>, blocks, scan_block)(d_in, d_out); break;
      case 64: KYLCU_LAUNCH(tile_scans_kf<64>, blocks, scan_block)(d_in, d_out); break;
      default: KYLCU_LAUNCH(tile_scans_kf<256>, blocks, scan_block)(d_in, d_out); break;
    }
  });
}

// Host references.

// Each thread's partition: the threads of its parent (its tile, or its
// tile's threads on its side of coalesced_arm) with its predicate or label.
inline std::vector<int> partitions_host(const std::vector<int>& in, int kind) {
  const size_t tile = kind == binary_of_tile8 ? 8 : kind == labeled_of_tile16 ? 16 : 32;
  const bool binary = kind < labeled_of_tile32;
  const bool coalesced = kind == binary_of_coalesced || kind == labeled_of_coalesced;
  auto key = [&](int v) { return binary ? int(v % 3 == 0) : v % 4; };
  std::vector<int> out(in.size() * partition_outputs);
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t first = i - i % tile;
    int rank = 0, size = 0, ballot = 0, sum = 0, leader = -1;
    for (size_t j = first; j < first + tile; ++j) {
      if (coalesced && coalesced_arm(in[j]) != coalesced_arm(in[i])) continue;
      if (key(in[j]) != key(in[i])) continue;
      if (leader < 0) leader = in[j];
      if (in[j] % 2 != 0) ballot |= 1 << size;
      if (j < i) ++rank;
      ++size;
      sum += in[j];
    }
    const int row[partition_outputs] = {rank, size, ballot, sum, leader};
    for (int k = 0; k < partition_outputs; ++k) out[i * partition_outputs + k] = row[k];
  }
  return out;
}

// The tiles' reductions and scans in rank order. Rank 0's exclusive scans
// are the type's default, 0.
inline std::vector<int> tile_scans_host(const std::vector<int>& in, unsigned tile_size) {
  std::vector<int> out(in.size() * scan_outputs);
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t first = i - i % tile_size;
    int* o = &out[i * scan_outputs];
    for (int op = 0; op < scan_ops; ++op) {
      int all = in[first], upto = in[first], below = 0;
      for (size_t j = first + 1; j < first + tile_size; ++j) all = apply_op(op, all, in[j]);
      for (size_t j = first + 1; j <= i; ++j) upto = apply_op(op, upto, in[j]);
      for (size_t j = first; j < i; ++j) below = j == first ? in[j] : apply_op(op, below, in[j]);
      o[3 * op] = all;
      o[3 * op + 1] = upto;
      o[3 * op + 2] = below;
    }
    o[21] = o[1];
    o[22] = o[2];
  }
  return out;
}

inline std::vector<float> block_sums_host(const std::vector<float>& in, int threads) {
  std::vector<float> s((in.size() + size_t(threads) - 1) / size_t(threads), 0.0f);
  for (size_t i = 0; i < in.size(); ++i) s[i / size_t(threads)] += in[i];
  return s;
}

inline std::vector<float> transpose_host(const std::vector<float>& in, int rows, int cols) {
  std::vector<float> out(in.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out[size_t(c) * size_t(rows) + size_t(r)] = in[size_t(r) * size_t(cols) + size_t(c)];
  return out;
}

inline std::vector<int> neighbours_host(const std::vector<int>& in, int threads) {
  std::vector<int> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t base = i - i % size_t(threads);
    out[i] = in[base + (i - base + 1) % size_t(threads)];
  }
  return out;
}

}  // namespace
}  // namespace coop
