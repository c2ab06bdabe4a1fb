// Stable merge sort of 2^19 (key, value) pairs: each block sorts a tile in
// shared memory, then every merge pass is one kernel in which each element
// finds its place by a binary search for its rank in the other run.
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

constexpr int kThreads = 256;
constexpr int kTile = 1024;
constexpr int kPerThread = kTile / kThreads;

// Number of elements of run[0, len) that go before key: those less than it,
// or, when the element comes from the right run, also those equal to it
// (equal keys keep their order: the left run's come first).
__device__ int rank_in(const int* run, int len, int key, bool inclusive) {
  int lo = 0, hi = len;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const bool before = inclusive ? run[mid] <= key : run[mid] < key;
    if (before)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Where element i of a run pair [start, start + 2 * width) lands, for a
// source laid out in pairs of sorted runs of width elements.
__device__ int merged_position(const int* keys, int n, int width, int i) {
  const int start = (i / (2 * width)) * (2 * width);
  const int mid = min(start + width, n);
  const int end = min(start + 2 * width, n);
  const int key = keys[i];
  if (i < mid)
    return i + rank_in(keys + mid, end - mid, key, false);
  return (i - mid) + start + rank_in(keys + start, mid - start, key, true);
}

__global__ void sort_tiles(int* keys, int* values, int n) {
  __shared__ int k[2][kTile];
  __shared__ int v[2][kTile];
  const int base = blockIdx.x * kTile;
  const int len = min(kTile, n - base);
  for (int j = 0; j < kPerThread; ++j) {
    const int i = j * kThreads + threadIdx.x;
    if (i < len) {
      k[0][i] = keys[base + i];
      v[0][i] = values[base + i];
    }
  }
  int src = 0;
  for (int width = 1; width < len; width *= 2) {
    __syncthreads();  // the previous pass (or the load) is complete
    for (int j = 0; j < kPerThread; ++j) {
      const int i = j * kThreads + threadIdx.x;
      if (i < len) {
        const int to = merged_position(k[src], len, width, i);
        k[1 - src][to] = k[src][i];
        v[1 - src][to] = v[src][i];
      }
    }
    src = 1 - src;
  }
  __syncthreads();
  for (int j = 0; j < kPerThread; ++j) {
    const int i = j * kThreads + threadIdx.x;
    if (i < len) {
      keys[base + i] = k[src][i];
      values[base + i] = v[src][i];
    }
  }
}

__global__ void merge_pass(const int* keys, const int* values, int* keys_out, int* values_out,
                           int n, int width) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  const int to = merged_position(keys, n, width, i);
  keys_out[to] = keys[i];
  values_out[to] = values[i];
}

int main() {
  const int n = (1 << 19) - 300;  // the last tile and the last runs are short
  std::vector<int> keys(n), values(n);
  unsigned s = 31337u;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    keys[i] = static_cast<int>(s >> 20) - 2048;  // 4096 distinct keys: many ties
    values[i] = i;
  }

  int *d_keys[2], *d_values[2];
  for (int b = 0; b < 2; ++b) {
    CHECK(cudaMalloc(&d_keys[b], n * sizeof(int)));
    CHECK(cudaMalloc(&d_values[b], n * sizeof(int)));
  }
  CHECK(cudaMemcpy(d_keys[0], keys.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_values[0], values.data(), n * sizeof(int), cudaMemcpyHostToDevice));

  sort_tiles<<<(n + kTile - 1) / kTile, kThreads>>>(d_keys[0], d_values[0], n);
  CHECK(cudaGetLastError());
  int cur = 0, passes = 0;
  for (int width = kTile; width < n; width *= 2, ++passes) {
    merge_pass<<<(n + 255) / 256, 256>>>(d_keys[cur], d_values[cur], d_keys[1 - cur],
                                         d_values[1 - cur], n, width);
    CHECK(cudaGetLastError());
    cur = 1 - cur;
  }
  CHECK(cudaDeviceSynchronize());

  std::vector<int> out_keys(n), out_values(n);
  CHECK(cudaMemcpy(out_keys.data(), d_keys[cur], n * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(out_values.data(), d_values[cur], n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int b = 0; b < 2; ++b) {
    CHECK(cudaFree(d_keys[b]));
    CHECK(cudaFree(d_values[b]));
  }

  // The values are the original positions: a stable sort orders ties by them.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    if (out_keys[i] != keys[order[i]] || out_values[i] != order[i]) {
      if (bad < 5)
        std::printf("position %d: (%d, %d), expected (%d, %d)\n", i, out_keys[i], out_values[i],
                    keys[order[i]], order[i]);
      ++bad;
    }
  }
  std::printf("merge_sort: %s (%d pairs, %d-element tiles, %d merge passes, %d mismatches)\n",
              bad ? "FAIL" : "PASS", n, kTile, passes, bad);
  return bad ? 1 : 0;
}
