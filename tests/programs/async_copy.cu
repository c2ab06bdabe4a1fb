// A weighted moving-window sum that stages its input through shared memory
// with asynchronous copies: the weights come in through a cuda::barrier in
// shared memory, and a two-stage cuda::pipeline double-buffers the tiles,
// the block copying the next tile while it sums the current one.
#include <cooperative_groups.h>
#include <cuda/barrier>
#include <cuda/pipeline>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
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

constexpr int kTile = 256;  // outputs per tile, one per thread
constexpr int kRadius = 4;  // window half-width
constexpr int kWidth = 2 * kRadius + 1;
constexpr int kStages = 2;

// out[i] = sum over j of w[j] * in[i + j]; each block handles tilesPerBlock
// consecutive tiles, each needing kTile + 2 * kRadius inputs.
__global__ void window_sum(const float* in, const float* weights, float* out, int tilesPerBlock) {
  __shared__ __align__(16) float tiles[kStages][kTile + 2 * kRadius];
  __shared__ float w[kWidth];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, kStages> state;
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;

  cg::thread_block block = cg::this_thread_block();
  const int t = threadIdx.x;
  const int first = blockIdx.x * tilesPerBlock;

  if (block.thread_rank() == 0)
    init(&bar, block.size());
  block.sync();
  if (t < kWidth)
    cuda::memcpy_async(&w[t], &weights[t], sizeof(float), bar);
  bar.arrive_and_wait();

  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(block, &state);
  auto fetch = [&](int k) {
    pipe.producer_acquire();
    cuda::memcpy_async(block, tiles[k % kStages], &in[(first + k) * kTile],
                       cuda::aligned_size_t<16>(sizeof(float) * (kTile + 2 * kRadius)), pipe);
    pipe.producer_commit();
  };

  fetch(0);
  for (int k = 0; k < tilesPerBlock; ++k) {
    if (k + 1 < tilesPerBlock)
      fetch(k + 1);  // into the other stage, once every thread has released it
    pipe.consumer_wait();
    const float* s = tiles[k % kStages];
    float sum = 0.0f;
    for (int j = 0; j < kWidth; ++j)
      sum += w[j] * s[t + j];
    out[(first + k) * kTile + t] = sum;
    pipe.consumer_release();
  }
}

int main() {
  const int tilesPerBlock = 6, blocks = 20;
  const int n = blocks * tilesPerBlock * kTile;
  std::vector<float> in(n + 2 * kRadius);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>((i * 37) % 101) - 50.0f;

  const float weights[kWidth] = {1, -2, 3, 4, 5, 4, 3, -2, 1};

  float *dIn = nullptr, *dWeights = nullptr, *dOut = nullptr;
  CHECK(cudaMalloc(&dIn, in.size() * sizeof(float)));
  CHECK(cudaMalloc(&dWeights, sizeof weights));
  CHECK(cudaMalloc(&dOut, n * sizeof(float)));
  CHECK(cudaMemcpy(dIn, in.data(), in.size() * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(dWeights, weights, sizeof weights, cudaMemcpyHostToDevice));
  window_sum<<<blocks, kTile>>>(dIn, dWeights, dOut, tilesPerBlock);
  CHECK(cudaGetLastError());
  std::vector<float> out(n);
  CHECK(cudaMemcpy(out.data(), dOut, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(dIn));
  CHECK(cudaFree(dWeights));
  CHECK(cudaFree(dOut));

  int bad = 0;
  for (int i = 0; i < n; ++i) {
    float want = 0.0f;
    for (int j = 0; j < kWidth; ++j)
      want += weights[j] * in[i + j];
    if (out[i] != want && ++bad <= 5)
      std::printf("out[%d] = %g, expected %g\n", i, out[i], want);
  }
  std::printf("async_copy: %s\n", bad == 0 ? "PASS" : "FAIL");
  return bad == 0 ? 0 : 1;
}
