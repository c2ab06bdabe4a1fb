// Exclusive prefix sum of 2^20 ints: each 256-thread block scans 512
// elements with the work-efficient up-sweep/down-sweep in shared memory and
// reports its total; the totals are scanned the same way and added back.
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

constexpr int kThreads = 256;
constexpr int kTile = 2 * kThreads;

// in and out may be the same array: a block reads its tile before writing it.
__global__ void scan_tiles(const int* in, int* out, int* tile_sums, int n) {
  __shared__ int s[kTile];
  const int tid = threadIdx.x;
  const int base = blockIdx.x * kTile;
  const int i0 = base + tid, i1 = base + tid + kThreads;
  s[tid] = i0 < n ? in[i0] : 0;
  s[tid + kThreads] = i1 < n ? in[i1] : 0;

  // Up-sweep: partial sums up a balanced tree.
  int offset = 1;
  for (int d = kTile >> 1; d > 0; d >>= 1) {
    __syncthreads();
    if (tid < d) {
      const int ai = offset * (2 * tid + 1) - 1;
      const int bi = offset * (2 * tid + 2) - 1;
      s[bi] += s[ai];
    }
    offset <<= 1;
  }
  __syncthreads();
  if (tid == 0) {
    if (tile_sums)
      tile_sums[blockIdx.x] = s[kTile - 1];
    s[kTile - 1] = 0;
  }
  // Down-sweep: push the prefixes back down.
  for (int d = 1; d < kTile; d <<= 1) {
    offset >>= 1;
    __syncthreads();
    if (tid < d) {
      const int ai = offset * (2 * tid + 1) - 1;
      const int bi = offset * (2 * tid + 2) - 1;
      const int t = s[ai];
      s[ai] = s[bi];
      s[bi] += t;
    }
  }
  __syncthreads();
  if (i0 < n) out[i0] = s[tid];
  if (i1 < n) out[i1] = s[tid + kThreads];
}

__global__ void add_tile_offsets(int* data, const int* offsets, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += offsets[i / kTile];
}

// Scans n ints on the device in place; recursion handles the tile totals.
static void exclusive_scan(int* d_data, int n) {
  const int tiles = (n + kTile - 1) / kTile;
  if (tiles == 1) {
    scan_tiles<<<1, kThreads>>>(d_data, d_data, nullptr, n);
    CHECK(cudaGetLastError());
    return;
  }
  int* d_sums;
  CHECK(cudaMalloc(&d_sums, tiles * sizeof(int)));
  scan_tiles<<<tiles, kThreads>>>(d_data, d_data, d_sums, n);
  CHECK(cudaGetLastError());
  exclusive_scan(d_sums, tiles);
  add_tile_offsets<<<(n + kThreads - 1) / kThreads, kThreads>>>(d_data, d_sums, n);
  CHECK(cudaGetLastError());
  CHECK(cudaFree(d_sums));
}

int main() {
  const int n = 1 << 20;
  std::vector<int> in(n), out(n);
  unsigned s = 2024u;
  for (auto& x : in) {
    s = s * 1103515245u + 12345u;
    x = static_cast<int>((s >> 16) % 17) - 3;  // negatives too
  }

  int* d_data;
  CHECK(cudaMalloc(&d_data, n * sizeof(int)));
  CHECK(cudaMemcpy(d_data, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  exclusive_scan(d_data, n);
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(out.data(), d_data, n * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_data));

  int bad = 0;
  long long running = 0;
  for (int i = 0; i < n; ++i) {
    if (out[i] != running) {
      if (bad < 5)
        std::printf("out[%d] = %d, expected %lld\n", i, out[i], running);
      ++bad;
    }
    running += in[i];
  }
  std::printf("block_scan: %s (exclusive scan of %d ints, %d-element tiles, %d mismatches)\n",
              bad ? "FAIL" : "PASS", n, kTile, bad);
  return bad ? 1 : 0;
}
