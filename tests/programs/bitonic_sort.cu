// Bitonic sort of 2^18 keys. Every compare-exchange whose partner lies in the
// same tile runs in shared memory (sized at launch); the longer strides of
// the later merges run as one global pass each.
#include <cuda_runtime.h>

#include <algorithm>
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

// One compare-exchange of the network: pair t of the step (k, j). The
// direction depends on the global index, so tiles sort alternately up and down.
__device__ void compare_exchange(unsigned* s, unsigned global_base, unsigned t, unsigned k,
                                 unsigned j) {
  const unsigned i = 2 * j * (t / j) + (t % j);
  const unsigned p = i + j;
  const bool ascending = ((global_base + i) & k) == 0;
  const unsigned a = s[i], b = s[p];
  if ((a > b) == ascending) {
    s[i] = b;
    s[p] = a;
  }
}

// Each block sorts a tile of 2 * blockDim.x keys (the whole network up to k = tile).
__global__ void sort_tiles(unsigned* keys) {
  extern __shared__ unsigned tile[];
  const unsigned n = 2 * blockDim.x;
  const unsigned base = blockIdx.x * n;
  tile[threadIdx.x] = keys[base + threadIdx.x];
  tile[threadIdx.x + blockDim.x] = keys[base + threadIdx.x + blockDim.x];
  for (unsigned k = 2; k <= n; k <<= 1)
    for (unsigned j = k >> 1; j > 0; j >>= 1) {
      __syncthreads();
      compare_exchange(tile, base, threadIdx.x, k, j);
    }
  __syncthreads();
  keys[base + threadIdx.x] = tile[threadIdx.x];
  keys[base + threadIdx.x + blockDim.x] = tile[threadIdx.x + blockDim.x];
}

// The steps j < tile of merge stage k, once the global passes are done.
__global__ void merge_tiles(unsigned* keys, unsigned k) {
  extern __shared__ unsigned tile[];
  const unsigned n = 2 * blockDim.x;
  const unsigned base = blockIdx.x * n;
  tile[threadIdx.x] = keys[base + threadIdx.x];
  tile[threadIdx.x + blockDim.x] = keys[base + threadIdx.x + blockDim.x];
  for (unsigned j = n >> 1; j > 0; j >>= 1) {
    __syncthreads();
    compare_exchange(tile, base, threadIdx.x, k, j);
  }
  __syncthreads();
  keys[base + threadIdx.x] = tile[threadIdx.x];
  keys[base + threadIdx.x + blockDim.x] = tile[threadIdx.x + blockDim.x];
}

// One step with a stride j of at least a tile: one thread per pair.
__global__ void merge_global(unsigned* keys, unsigned pairs, unsigned k, unsigned j) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t < pairs)
    compare_exchange(keys, 0, t, k, j);
}

int main() {
  const unsigned n = 1u << 18;  // a power of two, as the network needs
  const unsigned threads = 512;
  const unsigned tile = 2 * threads;
  const size_t shared_bytes = tile * sizeof(unsigned);

  std::vector<unsigned> keys(n);
  unsigned long long s = 0x9e3779b97f4a7c15ull;
  for (unsigned i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Every eighth key from a small range, so there are many equal keys.
    keys[i] = (i % 8 == 0) ? static_cast<unsigned>(s >> 61) : static_cast<unsigned>(s >> 32);
  }

  unsigned* d_keys;
  CHECK(cudaMalloc(&d_keys, n * sizeof(unsigned)));
  CHECK(cudaMemcpy(d_keys, keys.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice));

  const unsigned blocks = n / tile;
  int launches = 0;
  sort_tiles<<<blocks, threads, shared_bytes>>>(d_keys);
  CHECK(cudaGetLastError());
  ++launches;
  for (unsigned k = 2 * tile; k <= n; k <<= 1) {
    for (unsigned j = k >> 1; j >= tile; j >>= 1) {
      merge_global<<<(n / 2 + 255) / 256, 256>>>(d_keys, n / 2, k, j);
      CHECK(cudaGetLastError());
      ++launches;
    }
    merge_tiles<<<blocks, threads, shared_bytes>>>(d_keys, k);
    CHECK(cudaGetLastError());
    ++launches;
  }
  CHECK(cudaDeviceSynchronize());

  std::vector<unsigned> sorted(n);
  CHECK(cudaMemcpy(sorted.data(), d_keys, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_keys));

  std::sort(keys.begin(), keys.end());
  unsigned bad = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (sorted[i] != keys[i]) {
      if (bad < 5)
        std::printf("sorted[%u] = %u, expected %u\n", i, sorted[i], keys[i]);
      ++bad;
    }
  }
  std::printf("bitonic_sort: %s (%u keys, %u-key tiles, %d launches, %u mismatches)\n",
              bad ? "FAIL" : "PASS", n, tile, launches, bad);
  return bad ? 1 : 0;
}
