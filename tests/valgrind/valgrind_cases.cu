// Kernels that wait at barriers, for valgrind: every thread that waits runs
// on a fiber stack of its own. The correct kernel must give valgrind no
// error; its faulty twin reads one element past the end of its input, once,
// at the line marked `valgrind: faulty`, and valgrind must report that read.
//   valgrind_cases          the correct kernel
//   valgrind_cases faulty   its twin
#include <cstdio>
#include <cstring>
#include <vector>

constexpr int kBlock = 128;

// Each block sums its tile by halving, a barrier per level; in the faulty
// one the grid's last thread also reads the element after the input.
__global__ void tile_sums(const int* in, int* out, bool faulty) {
  __shared__ int tile[kBlock];
  const unsigned t = threadIdx.x;
  tile[t] = in[blockIdx.x * kBlock + t];
  __syncthreads();
  int extra = 0;
  if (faulty && blockIdx.x == gridDim.x - 1 && t == kBlock - 1)
    extra = in[gridDim.x * kBlock];  // valgrind: faulty
  __syncthreads();
  for (unsigned stride = kBlock / 2; stride > 0; stride /= 2) {
    if (t < stride) tile[t] += tile[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = tile[0];
  if (extra == 12345) out[blockIdx.x] = -1;
}

int main(int argc, char** argv) {
  const bool faulty = argc > 1 && std::strcmp(argv[1], "faulty") == 0;
  const int blocks = 16;
  std::vector<int> h(blocks * kBlock);
  for (size_t i = 0; i < h.size(); ++i) h[i] = int(i % 11);
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, h.size() * sizeof(int));
  cudaMalloc(&out, blocks * sizeof(int));
  cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
  tile_sums<<<blocks, kBlock>>>(in, out, faulty);
  const cudaError_t e = cudaDeviceSynchronize();
  std::vector<int> got(blocks);
  cudaMemcpy(got.data(), out, blocks * sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(in);
  cudaFree(out);
  int fails = e == cudaSuccess ? 0 : 1;
  for (int b = 0; b < blocks; ++b) {
    int want = 0;
    for (int i = 0; i < kBlock; ++i) want += h[b * kBlock + i];
    if (got[b] != want) ++fails;
  }
  std::printf(fails == 0 ? "PASS\n" : "FAILED\n");
  return fails == 0 ? 0 : 1;
}
