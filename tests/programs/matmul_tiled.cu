// C = A * B with square shared-memory tiles, one template kernel instantiated
// for 16x16 and 32x32 tiles, on matrices whose sizes are not tile multiples.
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

// A is M x K, B is K x N, C is M x N, all row-major.
template <int TILE>
__global__ void matmul(const float* A, const float* B, float* C, int M, int N, int K) {
  __shared__ float As[TILE][TILE];
  __shared__ float Bs[TILE][TILE];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int row = blockIdx.y * TILE + ty;
  const int col = blockIdx.x * TILE + tx;

  float acc = 0.0f;
  for (int t = 0; t < K; t += TILE) {
    // Out-of-range elements load as zero so the inner loop needs no test.
    As[ty][tx] = (row < M && t + tx < K) ? A[row * K + t + tx] : 0.0f;
    Bs[ty][tx] = (t + ty < K && col < N) ? B[(t + ty) * N + col] : 0.0f;
    __syncthreads();
#pragma unroll
    for (int k = 0; k < TILE; ++k)
      acc += As[ty][k] * Bs[k][tx];
    __syncthreads();  // before the next step overwrites the tiles
  }
  if (row < M && col < N)
    C[row * N + col] = acc;
}

template <int TILE>
static int run(const float* d_a, const float* d_b, float* d_c, int M, int N, int K,
               const std::vector<float>& expected) {
  CHECK(cudaMemset(d_c, 0, sizeof(float) * M * N));
  dim3 block(TILE, TILE);
  dim3 grid((N + TILE - 1) / TILE, (M + TILE - 1) / TILE);
  matmul<TILE><<<grid, block>>>(d_a, d_b, d_c, M, N, K);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  std::vector<float> c(static_cast<size_t>(M) * N);
  CHECK(cudaMemcpy(c.data(), d_c, sizeof(float) * c.size(), cudaMemcpyDeviceToHost));
  int bad = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] != expected[i]) {
      if (bad < 5)
        std::printf("tile %d: C[%zu] = %g, expected %g\n", TILE, i, c[i], expected[i]);
      ++bad;
    }
  }
  return bad;
}

int main() {
  const int M = 200, N = 168, K = 136;
  std::vector<float> a(static_cast<size_t>(M) * K), b(static_cast<size_t>(K) * N);
  // Small integers: every product and partial sum is exact in float, so the
  // result does not depend on the order of the additions.
  unsigned s = 12345u;
  auto next = [&s]() { s = s * 1664525u + 1013904223u; return static_cast<int>(s >> 28) - 8; };
  for (auto& x : a) x = static_cast<float>(next());
  for (auto& x : b) x = static_cast<float>(next());

  std::vector<float> expected(static_cast<size_t>(M) * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      long long sum = 0;
      for (int k = 0; k < K; ++k)
        sum += static_cast<long long>(a[i * K + k]) * static_cast<long long>(b[k * N + j]);
      expected[i * N + j] = static_cast<float>(sum);
    }

  float *d_a, *d_b, *d_c;
  CHECK(cudaMalloc(&d_a, sizeof(float) * a.size()));
  CHECK(cudaMalloc(&d_b, sizeof(float) * b.size()));
  CHECK(cudaMalloc(&d_c, sizeof(float) * M * N));
  CHECK(cudaMemcpy(d_a, a.data(), sizeof(float) * a.size(), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_b, b.data(), sizeof(float) * b.size(), cudaMemcpyHostToDevice));

  const int bad16 = run<16>(d_a, d_b, d_c, M, N, K, expected);
  const int bad32 = run<32>(d_a, d_b, d_c, M, N, K, expected);

  CHECK(cudaFree(d_a));
  CHECK(cudaFree(d_b));
  CHECK(cudaFree(d_c));
  const bool ok = bad16 == 0 && bad32 == 0;
  std::printf("matmul_tiled: %s (%dx%d * %dx%d, mismatches: tile16 %d, tile32 %d)\n",
              ok ? "PASS" : "FAIL", M, K, K, N, bad16, bad32);
  return ok ? 0 : 1;
}
