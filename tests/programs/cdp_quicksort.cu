// Quicksort with dynamic parallelism: a one-thread kernel partitions its
// range and launches a kernel for each half, each into a non-blocking
// stream of its own; short ranges, and ranges past the recursion limit, are
// sorted in place by insertion. The host waits once, for the whole tree.
// Built with -rdc=true and -lcudadevrt, as nvcc needs for device launches.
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

constexpr int kMaxDepth = 16;
constexpr int kInsertionLimit = 24;

__device__ int g_launch_failures;
__device__ int g_deepest;

__device__ void insertion_sort(unsigned* a, int lo, int hi) {
  for (int i = lo + 1; i <= hi; ++i) {
    const unsigned v = a[i];
    int j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

// Hoare's partition around the median of three; returns the split point p:
// [lo, p] <= [p + 1, hi].
__device__ int partition(unsigned* a, int lo, int hi) {
  const int mid = lo + (hi - lo) / 2;
  unsigned x = a[lo], y = a[mid], z = a[hi];
  const unsigned pivot = x < y ? (y < z ? y : (x < z ? z : x)) : (x < z ? x : (y < z ? z : y));
  int i = lo - 1, j = hi + 1;
  for (;;) {
    do ++i; while (a[i] < pivot);
    do --j; while (a[j] > pivot);
    if (i >= j) return j;
    const unsigned t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
}

__global__ void quicksort(unsigned* a, int lo, int hi, int depth) {
  atomicMax(&g_deepest, depth);
  if (depth >= kMaxDepth || hi - lo < kInsertionLimit) {
    insertion_sort(a, lo, hi);
    return;
  }
  const int p = partition(a, lo, hi);
  cudaStream_t left, right;
  cudaStreamCreateWithFlags(&left, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&right, cudaStreamNonBlocking);
  if (lo < p) quicksort<<<1, 1, 0, left>>>(a, lo, p, depth + 1);
  if (p + 1 < hi) quicksort<<<1, 1, 0, right>>>(a, p + 1, hi, depth + 1);
  if (cudaGetLastError() != cudaSuccess) atomicAdd(&g_launch_failures, 1);
  cudaStreamDestroy(left);
  cudaStreamDestroy(right);
}

static bool sort_and_check(std::vector<unsigned> data, const char* what) {
  const int n = int(data.size());
  unsigned* d = nullptr;
  CHECK(cudaMalloc(&d, n * sizeof(unsigned)));
  CHECK(cudaMemcpy(d, data.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice));
  const int zero = 0;
  CHECK(cudaMemcpyToSymbol(g_launch_failures, &zero, sizeof zero));
  CHECK(cudaMemcpyToSymbol(g_deepest, &zero, sizeof zero));
  quicksort<<<1, 1>>>(d, 0, n - 1, 0);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<unsigned> got(n);
  CHECK(cudaMemcpy(got.data(), d, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d));
  int failures = -1, deepest = -1;
  CHECK(cudaMemcpyFromSymbol(&failures, g_launch_failures, sizeof failures));
  CHECK(cudaMemcpyFromSymbol(&deepest, g_deepest, sizeof deepest));
  std::sort(data.begin(), data.end());
  const bool ok = got == data && failures == 0;
  std::printf("%-22s n=%6d depth %2d: %s\n", what, n, deepest, ok ? "sorted" : "WRONG");
  if (failures != 0) std::printf("  %d device launches failed\n", failures);
  return ok;
}

int main() {
  CHECK(cudaDeviceSetLimit(cudaLimitDevRuntimeSyncDepth, kMaxDepth));
  std::vector<unsigned> random(50000), sorted(20000), equal(5000, 7u), reversed(30000);
  unsigned s = 12345u;
  for (unsigned& v : random) v = (s = s * 1664525u + 1013904223u) >> 8;
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = unsigned(i * 3);
  for (size_t i = 0; i < reversed.size(); ++i) reversed[i] = unsigned(reversed.size() - i);
  bool ok = true;
  ok &= sort_and_check(random, "random keys");
  ok &= sort_and_check(sorted, "sorted keys");
  ok &= sort_and_check(equal, "equal keys");
  ok &= sort_and_check(reversed, "reversed keys");
  ok &= sort_and_check(std::vector<unsigned>{5u, 1u}, "two keys");
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
