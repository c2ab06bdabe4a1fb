// Kernels as users write them, with threads that cooperate: a tree
// reduction in dynamic shared memory, a tiled transpose, a warp-shuffle
// reduction, and a neighbour read that races without its barrier. Each has
// a host entry point that owns the launch and a host reference to compare
// with. The same source builds for both backends.
#pragma once

#include <cstddef>
#include <vector>

#include "core/kylcu_backend.cuh"

namespace coop {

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

// Host references.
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

}  // namespace coop
