// The two kernels whose cost under racecheck bench_racecheck measures: a
// tiled matrix multiply and a 512-thread tree reduction over 2^22 floats,
// as CUDA programmers write them. Prints the kernel's wall and CPU seconds
// (launch to synchronisation) and a checksum.
//   racecheck_kernels matmul|reduce
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

constexpr int kTile = 16;

__global__ void matmul_tiled(const float* a, const float* b, float* c, int n) {
  __shared__ float ta[kTile][kTile], tb[kTile][kTile];
  const int row = blockIdx.y * kTile + threadIdx.y, col = blockIdx.x * kTile + threadIdx.x;
  float sum = 0;
  for (int k = 0; k < n; k += kTile) {
    ta[threadIdx.y][threadIdx.x] = a[row * n + k + threadIdx.x];
    tb[threadIdx.y][threadIdx.x] = b[(k + threadIdx.y) * n + col];
    __syncthreads();
    for (int j = 0; j < kTile; ++j) sum += ta[threadIdx.y][j] * tb[j][threadIdx.x];
    __syncthreads();
  }
  c[row * n + col] = sum;
}

constexpr int kReduce = 512;

__global__ void reduce_sum(const float* in, float* out, int n) {
  __shared__ float s[kReduce];
  const unsigned t = threadIdx.x, i = blockIdx.x * kReduce + t;
  s[t] = i < unsigned(n) ? in[i] : 0.0f;
  __syncthreads();
  for (unsigned stride = kReduce / 2; stride > 0; stride /= 2) {
    if (t < stride) s[t] += s[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class F>
void timed(const char* name, F run, double checksum_of()) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  run();
  const cudaError_t e = cudaDeviceSynchronize();
  const double cpu = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("%s: %s wall %.4f cpu %.4f checksum %.6g\n", name, cudaGetErrorName(e), wall, cpu, checksum_of());
}

float *g_a, *g_b, *g_c;
int g_n;

double matmul_checksum() {
  std::vector<float> h(size_t(g_n) * g_n);
  cudaMemcpy(h.data(), g_c, h.size() * sizeof(float), cudaMemcpyDeviceToHost);
  double s = 0;
  for (float v : h) s += v;
  return s;
}

double reduce_checksum() {
  std::vector<float> h(static_cast<size_t>(g_n));
  cudaMemcpy(h.data(), g_c, h.size() * sizeof(float), cudaMemcpyDeviceToHost);
  double s = 0;
  for (float v : h) s += v;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s matmul|reduce\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "matmul") == 0) {
    g_n = 256;
    std::vector<float> h(size_t(g_n) * g_n);
    for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 13) * 0.25f;
    cudaMalloc(&g_a, h.size() * sizeof(float));
    cudaMalloc(&g_b, h.size() * sizeof(float));
    cudaMalloc(&g_c, h.size() * sizeof(float));
    cudaMemcpy(g_a, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(g_b, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
    timed("matmul", [] { matmul_tiled<<<dim3(g_n / kTile, g_n / kTile), dim3(kTile, kTile)>>>(g_a, g_b, g_c, g_n); },
          matmul_checksum);
  } else {
    const int n = 1 << 22;
    std::vector<float> h(n);
    for (int i = 0; i < n; ++i) h[i] = float(i % 7);
    g_n = n / kReduce;
    cudaMalloc(&g_a, n * sizeof(float));
    cudaMalloc(&g_c, g_n * sizeof(float));
    cudaMemcpy(g_a, h.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    timed("reduce", [n] { reduce_sum<<<n / kReduce, kReduce>>>(g_a, g_c, n); }, reduce_checksum);
  }
  return 0;
}
