// A 256-bin histogram of 2^22 bytes: each block counts into shared-memory
// bins with atomicAdd, then adds its bins to the global ones.
// No include of cuda_runtime.h: nvcc provides it to every .cu file.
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

constexpr int kBins = 256;

// The bytes are read four at a time; words counts the 32-bit words.
__global__ void histogram256(const unsigned int* data, int words, unsigned int* bins) {
  __shared__ unsigned int local[kBins];
  for (int b = threadIdx.x; b < kBins; b += blockDim.x)
    local[b] = 0;
  __syncthreads();

  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < words; i += blockDim.x * gridDim.x) {
    const unsigned int w = data[i];
    atomicAdd(&local[w & 0xffu], 1u);
    atomicAdd(&local[(w >> 8) & 0xffu], 1u);
    atomicAdd(&local[(w >> 16) & 0xffu], 1u);
    atomicAdd(&local[w >> 24], 1u);
  }
  __syncthreads();

  for (int b = threadIdx.x; b < kBins; b += blockDim.x)
    if (local[b])
      atomicAdd(&bins[b], local[b]);
}

int main() {
  const int n = 1 << 22;  // bytes
  std::vector<unsigned char> bytes(n);
  // Skewed: a few bins get most of the hits, so the atomics really collide.
  unsigned s = 99u;
  for (auto& b : bytes) {
    s = s * 1664525u + 1013904223u;
    const unsigned r = s >> 8;
    b = static_cast<unsigned char>((r & 3) ? (r >> 4) % 8 : (r >> 4) & 0xff);
  }

  unsigned int *d_data, *d_bins;
  CHECK(cudaMalloc(&d_data, n));
  CHECK(cudaMalloc(&d_bins, kBins * sizeof(unsigned int)));
  CHECK(cudaMemcpy(d_data, bytes.data(), n, cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_bins, 0, kBins * sizeof(unsigned int)));

  histogram256<<<120, 256>>>(d_data, n / 4, d_bins);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<unsigned int> bins(kBins);
  CHECK(cudaMemcpy(bins.data(), d_bins, kBins * sizeof(unsigned int), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_data));
  CHECK(cudaFree(d_bins));

  std::vector<unsigned int> expected(kBins, 0);
  for (unsigned char b : bytes)
    ++expected[b];
  int bad = 0;
  unsigned long long total = 0;
  for (int b = 0; b < kBins; ++b) {
    total += bins[b];
    if (bins[b] != expected[b]) {
      if (bad < 5)
        std::printf("bin %d: %u, expected %u\n", b, bins[b], expected[b]);
      ++bad;
    }
  }
  std::printf("histogram: %s (%d bytes into %d bins, %llu counted, %d bins wrong)\n",
              bad ? "FAIL" : "PASS", n, kBins, total, bad);
  return bad ? 1 : 0;
}
