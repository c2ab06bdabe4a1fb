// Orthonormal Haar wavelet decomposition of 2^20 floats down to one
// coefficient: each block takes a 1024-sample tile through ten levels in
// shared memory; a second launch takes the 1024 tile averages through the
// last ten. The output is the usual pyramid: out[0] the final average,
// out[n >> l .. n >> (l - 1)) the details of level l.
// No include of cuda_runtime.h: nvcc provides it to every .cu file.
#include <cmath>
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
constexpr int kTile = 2 * kThreads;

// in has m samples (a multiple of kTile); writes the details of levels
// 1..log2(kTile) of the m-sample pyramid into out and one average per tile.
__global__ void haar_tiles(const float* in, int m, float* out, float* averages) {
  __shared__ float s[kTile];
  const int t = threadIdx.x;
  s[t] = in[blockIdx.x * kTile + t];
  s[t + kThreads] = in[blockIdx.x * kTile + t + kThreads];
  int level = 1;
  for (int half = kTile / 2; half >= 1; half /= 2, ++level) {
    __syncthreads();
    float a = 0.0f, d = 0.0f;
    if (t < half) {
      const float x0 = s[2 * t], x1 = s[2 * t + 1];
      a = (x0 + x1) * 0.70710678118654752f;
      d = (x0 - x1) * 0.70710678118654752f;
    }
    __syncthreads();  // every pair is read before any is overwritten
    if (t < half) {
      s[t] = a;
      out[(m >> level) + blockIdx.x * half + t] = d;
    }
  }
  __syncthreads();
  if (t == 0)
    averages[blockIdx.x] = s[0];
}

int main() {
  const int log_n = 20;
  const int n = 1 << log_n;
  std::vector<float> x(n);
  unsigned s = 1618u;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;  // in [-1, 1)
  }

  float *d_in, *d_out, *d_averages;
  CHECK(cudaMalloc(&d_in, n * sizeof(float)));
  CHECK(cudaMalloc(&d_out, n * sizeof(float)));
  CHECK(cudaMalloc(&d_averages, (n / kTile) * sizeof(float)));
  CHECK(cudaMemcpy(d_in, x.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_out, 0, n * sizeof(float)));
  haar_tiles<<<n / kTile, kThreads>>>(d_in, n, d_out, d_averages);
  CHECK(cudaGetLastError());
  // The tile averages are a 1024-sample signal whose pyramid is the top of ours.
  haar_tiles<<<1, kThreads>>>(d_averages, n / kTile, d_out, d_out);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<float> out(n);
  CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_averages));

  // The same pyramid in double. At level l each coefficient is a sum of 2^l
  // samples times 2^(-l/2), each level rounding twice in float: the error is
  // at most about l * 2^-23 * 2^(l/2); the tolerance is four times that.
  std::vector<double> cur(x.begin(), x.end()), expected(n);
  const double r = std::sqrt(0.5);
  for (int level = 1, len = n; level <= log_n; ++level, len /= 2) {
    const int half = len / 2;
    std::vector<double> next(half);
    for (int j = 0; j < half; ++j) {
      next[j] = (cur[2 * j] + cur[2 * j + 1]) * r;
      expected[half + j] = (cur[2 * j] - cur[2 * j + 1]) * r;
    }
    cur.swap(next);
  }
  expected[0] = cur[0];

  int bad = 0;
  double worst = 0.0;  // largest error as a fraction of its level's tolerance
  for (int i = 0; i < n; ++i) {
    int level = log_n;  // out[0] and out[1] belong to the last level
    for (int v = i; v > 1; v >>= 1)
      --level;
    const double tol = 4.0 * level * std::ldexp(1.0, -23) * std::ldexp(1.0, level / 2 + 1);
    const double err = std::fabs(out[i] - expected[i]);
    worst = std::fmax(worst, err / tol);
    if (!(err <= tol)) {
      if (bad < 5)
        std::printf("out[%d] (level %d) = %.9g, expected %.9g\n", i, level, out[i], expected[i]);
      ++bad;
    }
  }
  std::printf("haar: %s (%d samples, %d levels, worst error %.3f of its tolerance, %d outside)\n",
              bad ? "FAIL" : "PASS", n, log_n, worst, bad);
  return bad ? 1 : 0;
}
