// Per-block sums of 2^20 ints with cooperative groups, four ways that must
// agree: shfl_down within 32-thread tiles, cg::reduce within 32-thread
// tiles, cg::reduce within 16-thread tiles, and a shared-memory tree within
// dynamic 8-thread groups.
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
constexpr int kItems = 4;  // inputs per thread
constexpr int kMethods = 4;

// The sum lands in the tile's thread 0.
__device__ int tile_sum_shfl(cg::thread_block_tile<32> tile, int v) {
  for (unsigned offset = tile.size() / 2; offset > 0; offset /= 2)
    v += tile.shfl_down(v, offset);
  return v;
}

// out holds kMethods rows of one sum per block.
__global__ void block_sums(const int* in, int n, int* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  __shared__ int warp_shfl[kThreads / 32];
  __shared__ int warp_reduce[kThreads / 32];
  __shared__ int scratch[kThreads];

  const int base = blockIdx.x * kThreads * kItems;
  int v = 0;
  for (int k = 0; k < kItems; ++k) {
    const int i = base + k * kThreads + static_cast<int>(block.thread_rank());
    if (i < n)
      v += in[i];
  }

  // 32-thread tiles, then the first tile adds the tiles' sums.
  const int by_shfl = tile_sum_shfl(warp, v);
  const int by_reduce = cg::reduce(warp, v, cg::plus<int>());
  if (warp.thread_rank() == 0) {
    warp_shfl[warp.meta_group_rank()] = by_shfl;
    warp_reduce[warp.meta_group_rank()] = by_reduce;
  }
  block.sync();
  if (warp.meta_group_rank() == 0) {
    const bool has = warp.thread_rank() < warp.meta_group_size();
    int a = has ? warp_shfl[warp.thread_rank()] : 0;
    int b = has ? warp_reduce[warp.thread_rank()] : 0;
    a = tile_sum_shfl(warp, a);
    b = cg::reduce(warp, b, cg::plus<int>());
    if (warp.thread_rank() == 0) {
      out[0 * gridDim.x + blockIdx.x] = a;
      out[1 * gridDim.x + blockIdx.x] = b;
    }
  }

  // 16-thread tiles each add their sum in.
  cg::thread_block_tile<16> half = cg::tiled_partition<16>(block);
  const int by_half = cg::reduce(half, v, cg::plus<int>());
  if (half.thread_rank() == 0)
    atomicAdd(&out[2 * gridDim.x + blockIdx.x], by_half);

  // Groups of 8 whose size is known only at run time: no shuffles, so each
  // group halves its own slice of shared memory.
  cg::thread_group group = cg::tiled_partition(block, 8);
  const unsigned me = block.thread_rank();
  scratch[me] = v;
  group.sync();
  for (unsigned offset = group.size() / 2; offset > 0; offset /= 2) {
    if (group.thread_rank() < offset)
      scratch[me] += scratch[me + offset];
    group.sync();
  }
  if (group.thread_rank() == 0)
    atomicAdd(&out[3 * gridDim.x + blockIdx.x], scratch[me]);
}

int main() {
  const int n = 1 << 20;
  const int blocks = (n + kThreads * kItems - 1) / (kThreads * kItems);
  std::vector<int> in(n);
  unsigned s = 4242u;
  for (auto& x : in) {
    s = s * 22695477u + 1u;
    x = static_cast<int>(s >> 22) - 512;
  }

  int *d_in, *d_out;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_out, kMethods * blocks * sizeof(int)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_out, 0, kMethods * blocks * sizeof(int)));
  block_sums<<<blocks, kThreads>>>(d_in, n, d_out);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<int> out(kMethods * blocks);
  CHECK(cudaMemcpy(out.data(), d_out, out.size() * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));

  const char* names[kMethods] = {"tile32 shfl_down", "tile32 cg::reduce", "tile16 cg::reduce",
                                 "dynamic tile8 shared"};
  int bad[kMethods] = {0, 0, 0, 0};
  for (int b = 0; b < blocks; ++b) {
    int expected = 0;
    for (int i = b * kThreads * kItems; i < (b + 1) * kThreads * kItems && i < n; ++i)
      expected += in[i];
    for (int m = 0; m < kMethods; ++m)
      if (out[m * blocks + b] != expected) {
        if (bad[m] < 3)
          std::printf("%s: block %d sum %d, expected %d\n", names[m], b, out[m * blocks + b],
                      expected);
        ++bad[m];
      }
  }
  const bool ok = bad[0] + bad[1] + bad[2] + bad[3] == 0;
  std::printf("cg_reduce: %s (%d blocks of %d; blocks wrong: %d %d %d %d)\n", ok ? "PASS" : "FAIL",
              blocks, kThreads, bad[0], bad[1], bad[2], bad[3]);
  return ok ? 0 : 1;
}
