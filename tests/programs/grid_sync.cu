// A reduction and its use in one cooperative launch: blocks write partial
// sums, the grid synchronises, block 0 adds them, the grid synchronises
// again, and every thread uses the total. The grid is as large as can be
// resident at once, which a cooperative launch requires.
#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include <algorithm>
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

// Sum over the block; valid in thread 0. Ends with the block in step again.
__device__ long long block_sum(cg::thread_block block, long long v) {
  __shared__ long long s[kThreads];
  const unsigned t = block.thread_rank();
  s[t] = v;
  block.sync();
  for (unsigned half = kThreads / 2; half > 0; half /= 2) {
    if (t < half)
      s[t] += s[t + half];
    block.sync();
  }
  const long long total = s[0];
  block.sync();  // s is free again for the next call
  return total;
}

// out[i] = n * in[i] - sum(in): each element's deviation from the mean, times n.
__global__ void center(const int* in, int n, long long* partials, long long* total,
                       long long* out) {
  cg::grid_group grid = cg::this_grid();
  cg::thread_block block = cg::this_thread_block();

  long long v = 0;
  for (unsigned long long i = grid.thread_rank(); i < static_cast<unsigned long long>(n);
       i += grid.size())
    v += in[i];
  v = block_sum(block, v);
  if (block.thread_rank() == 0)
    partials[blockIdx.x] = v;

  grid.sync();
  if (blockIdx.x == 0) {
    long long w = 0;
    for (unsigned i = block.thread_rank(); i < gridDim.x; i += block.size())
      w += partials[i];
    w = block_sum(block, w);
    if (block.thread_rank() == 0)
      *total = w;
  }

  grid.sync();
  const long long sum = *total;
  for (unsigned long long i = grid.thread_rank(); i < static_cast<unsigned long long>(n);
       i += grid.size())
    out[i] = static_cast<long long>(n) * in[i] - sum;
}

int main() {
  int device = 0;
  CHECK(cudaGetDevice(&device));
  int cooperative = 0;
  CHECK(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, device));
  if (!cooperative) {
    std::printf("grid_sync: FAIL (device %d does not support cooperative launches)\n", device);
    return 1;
  }
  int sms = 0, per_sm = 0;
  CHECK(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device));
  CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, center, kThreads, 0));

  int n = 1 << 20;
  // Every block must be resident; more blocks than the data needs would idle.
  const int blocks = std::min(per_sm * sms, (n + kThreads - 1) / kThreads);
  if (blocks < 1) {
    std::printf("grid_sync: FAIL (no block of %d threads fits on a multiprocessor)\n", kThreads);
    return 1;
  }

  std::vector<int> in(n);
  unsigned s = 5u;
  for (auto& x : in) {
    s = s * 1103515245u + 12345u;
    x = static_cast<int>((s >> 12) % 20001) - 10000;
  }
  int* d_in;
  long long *d_partials, *d_total, *d_out;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_partials, blocks * sizeof(long long)));
  CHECK(cudaMalloc(&d_total, sizeof(long long)));
  CHECK(cudaMalloc(&d_out, n * sizeof(long long)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));

  void* args[] = {&d_in, &n, &d_partials, &d_total, &d_out};
  CHECK(cudaLaunchCooperativeKernel(reinterpret_cast<void*>(center), dim3(blocks), dim3(kThreads),
                                    args, 0, nullptr));
  CHECK(cudaDeviceSynchronize());

  long long total = 0;
  std::vector<long long> out(n);
  CHECK(cudaMemcpy(&total, d_total, sizeof(long long), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(long long), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_partials));
  CHECK(cudaFree(d_total));
  CHECK(cudaFree(d_out));

  long long expected = 0;
  for (int x : in)
    expected += x;
  int bad = 0;
  for (int i = 0; i < n; ++i)
    if (out[i] != static_cast<long long>(n) * in[i] - expected) {
      if (bad < 5)
        std::printf("out[%d] = %lld, expected %lld\n", i, out[i],
                    static_cast<long long>(n) * in[i] - expected);
      ++bad;
    }
  const bool ok = total == expected && bad == 0;
  std::printf("grid_sync: %s (%d blocks = %d per SM x %d SMs at most; sum %lld, expected %lld; "
              "%d wrong)\n",
              ok ? "PASS" : "FAIL", blocks, per_sm, sms, total, expected, bad);
  return ok ? 0 : 1;
}
