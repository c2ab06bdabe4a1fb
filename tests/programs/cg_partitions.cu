// Cooperative groups through the type-erased cg::thread_group, and
// per-partition sums: a __device__ helper that takes any group runs on the
// block and on 32-thread tiles; each warp tile splits by a predicate with
// cg::binary_partition and each side sums its values with cg::reduce.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cg = cooperative_groups;

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

constexpr int kThreads = 256;

// The sum of the group's values, by halving in the group's slice of shared
// memory: works for any group whose threads hold consecutive slots.
__device__ int group_sum(cg::thread_group g, int* slots, int v) {
  const unsigned r = g.thread_rank();
  slots[r] = v;
  g.sync();
  for (unsigned half = g.size() / 2; half > 0; half /= 2) {
    if (r < half)
      slots[r] += slots[r + half];
    g.sync();
  }
  const int total = slots[0];
  g.sync();
  return total;
}

__device__ bool is_even(int v) { return v % 2 == 0; }

// Per block: the block's sum, each warp tile's sum, and per warp tile the
// sums of its even and of its odd values with their counts.
__global__ void partition_sums(const int* in, int* block_sums, int* tile_sums, int* side_sums,
                               int* side_counts) {
  __shared__ int slots[kThreads];
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  const int i = blockIdx.x * blockDim.x + block.thread_rank();
  const int v = in[i];

  const int total = group_sum(block, slots, v);
  if (block.thread_rank() == 0)
    block_sums[blockIdx.x] = total;
  block.sync();

  const int w = blockIdx.x * (kThreads / 32) + tile.meta_group_rank();
  const int tile_total = group_sum(tile, slots + 32 * tile.meta_group_rank(), v);
  if (tile.thread_rank() == 0)
    tile_sums[w] = tile_total;

  cg::coalesced_group side = cg::binary_partition(tile, is_even(v));
  const int side_total = cg::reduce(side, v, cg::plus<int>());
  if (side.thread_rank() == 0) {
    side_sums[2 * w + (is_even(v) ? 0 : 1)] = side_total;
    side_counts[2 * w + (is_even(v) ? 0 : 1)] = side.size();
  }
}

int main() {
  const int blocks = 40, n = blocks * kThreads, tiles = n / 32;
  std::vector<int> in(n);
  unsigned s = 2024u;
  for (auto& x : in) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<int>(s >> 24) - 128;
  }

  int *d_in, *d_block, *d_tile, *d_side, *d_count;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_block, blocks * sizeof(int)));
  CHECK(cudaMalloc(&d_tile, tiles * sizeof(int)));
  CHECK(cudaMalloc(&d_side, 2 * tiles * sizeof(int)));
  CHECK(cudaMalloc(&d_count, 2 * tiles * sizeof(int)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  // A side with no threads writes nothing: its sum and count stay 0.
  CHECK(cudaMemset(d_side, 0, 2 * tiles * sizeof(int)));
  CHECK(cudaMemset(d_count, 0, 2 * tiles * sizeof(int)));
  partition_sums<<<blocks, kThreads>>>(d_in, d_block, d_tile, d_side, d_count);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<int> block_sums(blocks), tile_sums(tiles), side_sums(2 * tiles), side_counts(2 * tiles);
  CHECK(cudaMemcpy(block_sums.data(), d_block, blocks * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(tile_sums.data(), d_tile, tiles * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(side_sums.data(), d_side, 2 * tiles * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(side_counts.data(), d_count, 2 * tiles * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_block));
  CHECK(cudaFree(d_tile));
  CHECK(cudaFree(d_side));
  CHECK(cudaFree(d_count));

  int bad = 0;
  for (int b = 0; b < blocks; ++b) {
    int want = 0;
    for (int k = 0; k < kThreads; ++k)
      want += in[b * kThreads + k];
    if (block_sums[b] != want && bad++ < 3)
      std::printf("block %d: sum %d, expected %d\n", b, block_sums[b], want);
  }
  for (int w = 0; w < tiles; ++w) {
    int want = 0, even = 0, odd = 0, evens = 0;
    for (int k = 0; k < 32; ++k) {
      const int v = in[w * 32 + k];
      want += v;
      if (v % 2 == 0) {
        even += v;
        ++evens;
      } else {
        odd += v;
      }
    }
    if ((tile_sums[w] != want || side_sums[2 * w] != even || side_sums[2 * w + 1] != odd ||
         side_counts[2 * w] != evens || side_counts[2 * w + 1] != 32 - evens) &&
        bad++ < 3)
      std::printf("tile %d: sum %d even %d (%d) odd %d (%d), expected %d, %d (%d), %d (%d)\n", w,
                  tile_sums[w], side_sums[2 * w], side_counts[2 * w], side_sums[2 * w + 1],
                  side_counts[2 * w + 1], want, even, evens, odd, 32 - evens);
  }
  std::printf("cg_partitions: %s (%d blocks of %d, %d warp tiles; %d wrong)\n", bad == 0 ? "PASS" : "FAIL",
              blocks, kThreads, tiles, bad);
  return bad == 0 ? 0 : 1;
}
