// Fast Walsh-Hadamard transform of 2^20 ints: the butterflies of strides
// below a tile run in shared memory, the longer strides as one global pass
// each (the stages commute, so their order is free).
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

constexpr int kThreads = 512;
constexpr int kTile = 2 * kThreads;  // one butterfly per thread per stage

__global__ void fwht_tiles(int* data) {
  __shared__ int s[kTile];
  int* tile = data + blockIdx.x * kTile;
  const int t = threadIdx.x;
  s[t] = tile[t];
  s[t + kThreads] = tile[t + kThreads];
  for (int h = 1; h < kTile; h *= 2) {
    __syncthreads();
    const int i = (t / h) * 2 * h + (t % h);
    const int a = s[i], b = s[i + h];
    s[i] = a + b;
    s[i + h] = a - b;
  }
  __syncthreads();
  tile[t] = s[t];
  tile[t + kThreads] = s[t + kThreads];
}

__global__ void fwht_stage(int* data, int half_n, int h) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= half_n)
    return;
  const int i = (t / h) * 2 * h + (t % h);
  const int a = data[i], b = data[i + h];
  data[i] = a + b;
  data[i + h] = a - b;
}

static int parity(unsigned v) {
  int p = 0;
  for (; v != 0; v &= v - 1)
    p ^= 1;
  return p;
}

static void fwht(int* d_data, int n) {
  fwht_tiles<<<n / kTile, kThreads>>>(d_data);
  CHECK(cudaGetLastError());
  for (int h = kTile; h < n; h *= 2) {
    fwht_stage<<<(n / 2 + 255) / 256, 256>>>(d_data, n / 2, h);
    CHECK(cudaGetLastError());
  }
}

int main() {
  const int log_n = 20;
  const int n = 1 << log_n;
  std::vector<int> x(n), y(n), back(n);
  unsigned s = 2718u;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<int>(s >> 28) - 8;  // |x| <= 8: every value stays below 2^23
  }

  int* d_data;
  CHECK(cudaMalloc(&d_data, n * sizeof(int)));
  CHECK(cudaMemcpy(d_data, x.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  fwht(d_data, n);
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(y.data(), d_data, n * sizeof(int), cudaMemcpyDeviceToHost));
  // The transform is its own inverse up to a factor n.
  fwht(d_data, n);
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(back.data(), d_data, n * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_data));

  // Rows of the transform from the definition, y[k] = sum x[i] (-1)^popcount(i & k),
  // for both ends and a sample of k between.
  std::vector<unsigned> rows = {0u, 1u, static_cast<unsigned>(n - 1), static_cast<unsigned>(n / 2)};
  for (int r = 0; r < 28; ++r) {
    s = s * 1664525u + 1013904223u;
    rows.push_back(s >> (32 - log_n));
  }
  int bad_rows = 0;
  for (unsigned k : rows) {
    long long sum = 0;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i)
      sum += parity(i & k) ? -x[i] : x[i];
    if (y[k] != sum) {
      if (bad_rows < 5)
        std::printf("y[%u] = %d, expected %lld\n", k, y[k], sum);
      ++bad_rows;
    }
  }

  int bad_inverse = 0;
  for (int i = 0; i < n; ++i)
    if (back[i] != x[i] * n) ++bad_inverse;

  const bool ok = bad_rows == 0 && bad_inverse == 0;
  std::printf("fwht: %s (%d points; %d rows checked from the definition, %d wrong; %d wrong after "
              "the second transform)\n",
              ok ? "PASS" : "FAIL", n, static_cast<int>(rows.size()), bad_rows, bad_inverse);
  return ok ? 0 : 1;
}
