// European call prices on a 512-step binomial tree, one block per option:
// the leaf values sit in shared memory and the block walks back to the
// root one level per step, with a barrier between levels.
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

constexpr int kSteps = 512;
constexpr int kThreads = 128;

struct Option {
  float spot, strike, years;
};

__global__ void binomial_call(const Option* options, float rate, float volatility, float* prices) {
  __shared__ float level[2][kSteps + 1];  // two levels: read one, write the other
  const Option o = options[blockIdx.x];
  const float dt = o.years / kSteps;
  const float vdt = volatility * sqrtf(dt);
  // pu = (growth - d) / (u - d) with u = e^vdt, d = 1 / u. Written with
  // expm1f: the plain differences cancel, and a bias in pu adds up over
  // every level of the tree.
  const float down_move = expm1f(-vdt);
  const float pu = (expm1f(rate * dt) - down_move) / (expm1f(vdt) - down_move);
  const float discount = expf(-rate * dt);
  const float up = pu * discount, down = (1.0f - pu) * discount;

  // Leaf j has j up moves out of kSteps.
  for (int j = threadIdx.x; j <= kSteps; j += blockDim.x) {
    const float price = o.spot * expf(vdt * static_cast<float>(2 * j - kSteps));
    level[0][j] = fmaxf(price - o.strike, 0.0f);
  }
  int cur = 0;
  for (int i = kSteps - 1; i >= 0; --i) {
    __syncthreads();  // level cur is complete
    for (int j = threadIdx.x; j <= i; j += blockDim.x)
      level[1 - cur][j] = up * level[cur][j + 1] + down * level[cur][j];
    cur = 1 - cur;
  }
  if (threadIdx.x == 0)
    prices[blockIdx.x] = level[cur][0];  // thread 0 wrote it itself
}

int main() {
  const int n = 256;
  const float rate = 0.03f, volatility = 0.25f;
  std::vector<Option> options(n);
  unsigned s = 9u;
  auto uniform = [&s](float lo, float hi) {
    s = s * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  };
  for (auto& o : options)
    o = Option{uniform(10.0f, 50.0f), uniform(10.0f, 50.0f), uniform(0.25f, 5.0f)};

  Option* d_options;
  float* d_prices;
  CHECK(cudaMalloc(&d_options, n * sizeof(Option)));
  CHECK(cudaMalloc(&d_prices, n * sizeof(float)));
  CHECK(cudaMemcpy(d_options, options.data(), n * sizeof(Option), cudaMemcpyHostToDevice));
  binomial_call<<<n, kThreads>>>(d_options, rate, volatility, d_prices);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<float> prices(n);
  CHECK(cudaMemcpy(prices.data(), d_prices, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_options));
  CHECK(cudaFree(d_prices));

  // The same tree in double precision, as one array rolled back in place.
  // The float tree's rounding grows with the number of levels; a relative
  // 4e-4 of the price (of 1 for cheap options) covers it with a margin.
  double max_rel = 0.0;
  int bad = 0;
  std::vector<double> v(kSteps + 1);
  for (int k = 0; k < n; ++k) {
    const Option& o = options[k];
    const double dt = o.years / kSteps;
    const double u = std::exp(volatility * std::sqrt(dt)), d = 1.0 / u;
    const double pu = (std::exp(rate * dt) - d) / (u - d);
    const double disc = std::exp(-rate * dt);
    for (int j = 0; j <= kSteps; ++j)
      v[j] = std::fmax(o.spot * std::pow(u, j) * std::pow(d, kSteps - j) - o.strike, 0.0);
    for (int i = kSteps - 1; i >= 0; --i)
      for (int j = 0; j <= i; ++j)
        v[j] = disc * (pu * v[j + 1] + (1.0 - pu) * v[j]);
    const double err = std::fabs(prices[k] - v[0]);
    const double rel = err / std::fmax(v[0], 1.0);
    max_rel = std::fmax(max_rel, rel);
    if (!(rel <= 4e-4)) {
      if (bad < 5)
        std::printf("option %d: %g, expected %g\n", k, prices[k], v[0]);
      ++bad;
    }
  }
  std::printf("binomial: %s (%d options, %d steps, max relative error %.2e, %d outside 4e-4)\n",
              bad ? "FAIL" : "PASS", n, kSteps, max_rel, bad);
  return bad ? 1 : 0;
}
