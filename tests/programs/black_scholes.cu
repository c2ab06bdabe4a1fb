// European call and put prices by the Black-Scholes formula for 2^20
// options in single precision, checked against a double-precision host
// version that uses the exact normal distribution (erfc).
#include <cuda_runtime.h>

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

constexpr int kThreads = 128;

// Cumulative normal distribution: the Abramowitz-Stegun polynomial in
// 1 / (1 + p|d|), absolute error below 1e-7.
__device__ inline float cnd(float d) {
  const float p = 0.2316419f;
  const float b1 = 0.319381530f, b2 = -0.356563782f, b3 = 1.781477937f, b4 = -1.821255978f,
              b5 = 1.330274429f;
  const float inv_sqrt_2pi = 0.398942280401432678f;
  const float k = 1.0f / (1.0f + p * fabsf(d));
  const float poly = k * (b1 + k * (b2 + k * (b3 + k * (b4 + k * b5))));
  const float tail = inv_sqrt_2pi * expf(-0.5f * d * d) * poly;
  return d > 0.0f ? 1.0f - tail : tail;
}

__global__ void __launch_bounds__(kThreads)
black_scholes(float* __restrict__ call, float* __restrict__ put, const float* __restrict__ spot,
              const float* __restrict__ strike, const float* __restrict__ years, float rate,
              float volatility, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const float s = spot[i], x = strike[i], t = years[i];
    const float sqrt_t = sqrtf(t);
    const float d1 = (logf(s / x) + (rate + 0.5f * volatility * volatility) * t) /
                     (volatility * sqrt_t);
    const float d2 = d1 - volatility * sqrt_t;
    const float discounted = x * expf(-rate * t);
    const float nd1 = cnd(d1), nd2 = cnd(d2);
    call[i] = s * nd1 - discounted * nd2;
    put[i] = discounted * (1.0f - nd2) - s * (1.0f - nd1);
  }
}

static double normal_cdf(double d) { return 0.5 * std::erfc(-d / std::sqrt(2.0)); }

int main() {
  const int n = 1 << 20;
  const float rate = 0.02f, volatility = 0.30f;
  std::vector<float> spot(n), strike(n), years(n), call(n), put(n);
  unsigned s = 123u;
  auto uniform = [&s](float lo, float hi) {
    s = s * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  };
  for (int i = 0; i < n; ++i) {
    spot[i] = uniform(5.0f, 30.0f);
    strike[i] = uniform(1.0f, 100.0f);
    years[i] = uniform(0.25f, 10.0f);
  }

  float *d_call, *d_put, *d_spot, *d_strike, *d_years;
  CHECK(cudaMalloc(&d_call, n * sizeof(float)));
  CHECK(cudaMalloc(&d_put, n * sizeof(float)));
  CHECK(cudaMalloc(&d_spot, n * sizeof(float)));
  CHECK(cudaMalloc(&d_strike, n * sizeof(float)));
  CHECK(cudaMalloc(&d_years, n * sizeof(float)));
  CHECK(cudaMemcpy(d_spot, spot.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_strike, strike.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_years, years.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  black_scholes<<<480, kThreads>>>(d_call, d_put, d_spot, d_strike, d_years, rate, volatility, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(call.data(), d_call, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(put.data(), d_put, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_call));
  CHECK(cudaFree(d_put));
  CHECK(cudaFree(d_spot));
  CHECK(cudaFree(d_strike));
  CHECK(cudaFree(d_years));

  // Prices here are below 100: single-precision rounding and the polynomial
  // together stay far below the tolerance.
  const double tol = 1e-3;
  double max_err = 0.0;
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    const double S = spot[i], X = strike[i], T = years[i], r = rate, v = volatility;
    const double d1 = (std::log(S / X) + (r + 0.5 * v * v) * T) / (v * std::sqrt(T));
    const double d2 = d1 - v * std::sqrt(T);
    const double c = S * normal_cdf(d1) - X * std::exp(-r * T) * normal_cdf(d2);
    const double p = X * std::exp(-r * T) * normal_cdf(-d2) - S * normal_cdf(-d1);
    const double err = std::fmax(std::fabs(call[i] - c), std::fabs(put[i] - p));
    max_err = std::fmax(max_err, err);
    if (!(err <= tol)) {
      if (bad < 5)
        std::printf("option %d: call %g put %g, expected %g %g\n", i, call[i], put[i], c, p);
      ++bad;
    }
  }
  std::printf("black_scholes: %s (%d options, max abs error %.2e, tolerance %.0e, %d outside)\n",
              bad ? "FAIL" : "PASS", n, max_err, tol, bad);
  return bad ? 1 : 0;
}
