// Cycle counts inside a kernel: thread 0 of each block reads clock64() and
// clock() before and after a stretch of work fenced by barriers; the host
// checks that no counter ran backwards and prints the average.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

struct BlockTimes {
  long long start64, end64;
  unsigned int cycles32;  // clock() difference, modulo 2^32
};

__global__ void timed_work(const float* in, float* out, int per_thread, BlockTimes* times) {
  __shared__ long long start64;
  __shared__ clock_t start32;
  if (threadIdx.x == 0) {
    start64 = clock64();
    start32 = clock();
  }
  __syncthreads();

  const int base = (blockIdx.x * blockDim.x + threadIdx.x) * per_thread;
  float acc = 0.0f;
  for (int k = 0; k < per_thread; ++k)
    acc = acc * 0.5f + in[base + k];
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;

  __syncthreads();  // the block's work is done before the clocks are read again
  if (threadIdx.x == 0) {
    const clock_t end32 = clock();
    times[blockIdx.x].end64 = clock64();
    times[blockIdx.x].start64 = start64;
    times[blockIdx.x].cycles32 = static_cast<unsigned int>(end32) - static_cast<unsigned int>(start32);
  }
}

int main() {
  const int blocks = 64, threads = 256, per_thread = 16;
  const int n = blocks * threads * per_thread;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<float>(i % 97) * 0.125f;

  float *d_in, *d_out;
  BlockTimes* d_times;
  CHECK(cudaMalloc(&d_in, n * sizeof(float)));
  CHECK(cudaMalloc(&d_out, blocks * threads * sizeof(float)));
  CHECK(cudaMalloc(&d_times, blocks * sizeof(BlockTimes)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  timed_work<<<blocks, threads>>>(d_in, d_out, per_thread, d_times);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  std::vector<BlockTimes> times(blocks);
  std::vector<float> out(blocks * threads);
  CHECK(cudaMemcpy(times.data(), d_times, blocks * sizeof(BlockTimes), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(out.data(), d_out, out.size() * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_times));

  int backwards = 0;
  double total64 = 0.0, total32 = 0.0;
  for (const BlockTimes& t : times) {
    if (t.end64 < t.start64)
      ++backwards;
    total64 += static_cast<double>(t.end64 - t.start64);
    total32 += t.cycles32;
  }
  // The work itself, so that it is not optimised away: exact (multiples of 1/8, halved).
  int bad = 0;
  for (int t = 0; t < blocks * threads; ++t) {
    float acc = 0.0f;
    for (int k = 0; k < per_thread; ++k)
      acc = acc * 0.5f + in[t * per_thread + k];
    bad += out[t] != acc;
  }
  const bool ok = backwards == 0 && bad == 0;
  std::printf("clock_timing: %s (%d blocks; average %.0f cycles by clock64, %.0f by clock; %d ran "
              "backwards; %d results wrong)\n",
              ok ? "PASS" : "FAIL", blocks, total64 / blocks, total32 / blocks, backwards, bad);
  return ok ? 0 : 1;
}
