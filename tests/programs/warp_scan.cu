// Inclusive prefix sum of 2^19 ints with warp shuffles: each warp scans its
// 32 values with __shfl_up_sync, the warp totals go through shared memory and
// are scanned by the first warp, then a second launch scans the block totals.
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

constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kThreads = 1024;  // 32 warps: one warp scans all warp totals

__device__ int warp_inclusive_scan(int v) {
  const int lane = threadIdx.x & 31;
#pragma unroll
  for (int d = 1; d < 32; d <<= 1) {
    const int y = __shfl_up_sync(kFullMask, v, d);
    if (lane >= d)
      v += y;
  }
  return v;
}

// Every thread of the block must call this (it holds barriers); blockDim.x
// is a multiple of 32.
__device__ int block_inclusive_scan(int v) {
  __shared__ int warp_totals[32];
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  v = warp_inclusive_scan(v);
  if (lane == 31)
    warp_totals[warp] = v;
  __syncthreads();
  if (warp == 0) {
    const int warps = blockDim.x >> 5;
    int t = lane < warps ? warp_totals[lane] : 0;
    t = warp_inclusive_scan(t);
    warp_totals[lane] = t;
  }
  __syncthreads();
  if (warp > 0)
    v += warp_totals[warp - 1];
  return v;
}

__global__ void scan_blocks(const int* in, int* out, int* block_totals, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int v = block_inclusive_scan(i < n ? in[i] : 0);
  if (i < n)
    out[i] = v;
  if (block_totals && threadIdx.x == blockDim.x - 1)
    block_totals[blockIdx.x] = v;
}

__global__ void add_block_prefix(int* data, const int* scanned_totals, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (blockIdx.x > 0 && i < n)
    data[i] += scanned_totals[blockIdx.x - 1];
}

int main() {
  const int n = 1 << 19;
  const int blocks = (n + kThreads - 1) / kThreads;  // 512: one block scans the totals
  std::vector<int> in(n), out(n);
  unsigned s = 7u;
  for (auto& x : in) {
    s ^= s << 13; s ^= s >> 17; s ^= s << 5;
    x = static_cast<int>(s % 201) - 100;
  }

  int *d_in, *d_out, *d_totals;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_out, n * sizeof(int)));
  CHECK(cudaMalloc(&d_totals, blocks * sizeof(int)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));

  scan_blocks<<<blocks, kThreads>>>(d_in, d_out, d_totals, n);
  CHECK(cudaGetLastError());
  scan_blocks<<<1, kThreads>>>(d_totals, d_totals, nullptr, blocks);
  CHECK(cudaGetLastError());
  add_block_prefix<<<blocks, kThreads>>>(d_out, d_totals, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(int), cudaMemcpyDeviceToHost));

  int bad = 0;
  long long running = 0;
  for (int i = 0; i < n; ++i) {
    running += in[i];
    if (out[i] != running) {
      if (bad < 5)
        std::printf("out[%d] = %d, expected %lld\n", i, out[i], running);
      ++bad;
    }
  }
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_totals));
  std::printf("warp_scan: %s (inclusive scan of %d ints, %d blocks of %d, %d mismatches)\n",
              bad ? "FAIL" : "PASS", n, blocks, kThreads, bad);
  return bad ? 1 : 0;
}
