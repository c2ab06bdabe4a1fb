// Launches written the many ways C++ lets people write them: template
// kernels with type and non-type parameters, a functor parameter, a default
// argument, a launch over several lines, one inside a macro, qualified names,
// dim3 temporaries, and the launch syntax inside a comment and a string.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A 1-D launch with enough 256-thread blocks for n threads.
#define LAUNCH_1D(kernel, n, ...) kernel<<<((n) + 255) / 256, 256>>>(__VA_ARGS__)

// Each thread scales PER consecutive elements.
template <typename T, int PER>
__global__ void scale(T* data, int n, T factor) {
  const int first = (blockIdx.x * blockDim.x + threadIdx.x) * PER;
#pragma unroll
  for (int k = 0; k < PER; ++k)
    if (first + k < n)
      data[first + k] *= factor;
}

struct Square {
  __device__ float operator()(float x) const { return x * x; }
};

struct Affine {
  float a, b;
  __device__ float operator()(float x) const { return a * x + b; }
};

template <class Op>
__global__ void transform(const float* in, float* out, int n, Op op) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = op(in[i]);
}

// Called with and without its last argument.
__global__ void fill(int* out, int n, int value = 7) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = value;
}

template <typename T = int>
__global__ void iota(T* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = static_cast<T>(i);
}

namespace ns {
__global__ void add_one(int* data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += 1;
}
namespace inner {
template <typename T>
__global__ void negate(T* data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] = -data[i];
}
}  // namespace inner
}  // namespace ns

// 2-D: out[y][x] = x + 1000 y.
__global__ void coordinates(int* out, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height)
    out[y * width + x] = x + 1000 * y;
}

template <typename T>
static std::vector<T> download(const T* d, int n) {
  std::vector<T> h(n);
  CHECK(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost));
  return h;
}

int main() {
  const int n = 100000;  // not a multiple of any block size used
  int failures = 0, launches = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      std::printf("wrong: %s\n", what);
      ++failures;
    }
  };

  float *d_f, *d_g;
  double* d_d;
  int* d_i;
  CHECK(cudaMalloc(&d_f, n * sizeof(float)));
  CHECK(cudaMalloc(&d_g, n * sizeof(float)));
  CHECK(cudaMalloc(&d_d, n * sizeof(double)));
  CHECK(cudaMalloc(&d_i, n * sizeof(int)));
  std::vector<float> f(n);
  std::vector<double> d(n);
  for (int i = 0; i < n; ++i) {
    f[i] = static_cast<float>(i % 100) * 0.5f;
    d[i] = static_cast<double>(i) * 0.25;
  }
  CHECK(cudaMemcpy(d_f, f.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_d, d.data(), n * sizeof(double), cudaMemcpyHostToDevice));

  // Type and non-type template arguments.
  scale<float, 4><<<((n + 3) / 4 + 255) / 256, 256>>>(d_f, n, 2.0f);
  scale<double, 2><<<dim3(((n + 1) / 2 + 127) / 128), dim3(128)>>>(d_d, n, -3.0);
  launches += 2;
  CHECK(cudaGetLastError());
  {
    const std::vector<float> hf = download(d_f, n);
    const std::vector<double> hd = download(d_d, n);
    bool good_f = true, good_d = true;
    for (int i = 0; i < n; ++i) {
      good_f = good_f && hf[i] == f[i] * 2.0f;
      good_d = good_d && hd[i] == d[i] * -3.0;
    }
    expect(good_f, "scale<float, 4>");
    expect(good_d, "scale<double, 2>");
  }

  // Functors as template arguments, deduced and explicit.
  transform<<<(n + 255) / 256, 256>>>(d_f, d_g, n, Square{});
  CHECK(cudaGetLastError());
  {
    const std::vector<float> hf = download(d_f, n), hg = download(d_g, n);
    bool good = true;
    for (int i = 0; i < n; ++i)
      good = good && hg[i] == hf[i] * hf[i];
    expect(good, "transform<Square>");
  }
  transform<Affine><<<(n + 255) / 256, 256>>>(d_f, d_g, n, Affine{0.5f, 1.0f});
  launches += 2;
  CHECK(cudaGetLastError());
  {
    const std::vector<float> hf = download(d_f, n), hg = download(d_g, n);
    bool good = true;
    for (int i = 0; i < n; ++i)
      good = good && hg[i] == 0.5f * hf[i] + 1.0f;
    expect(good, "transform<Affine>");
  }

  // A default argument, then the same kernel with it given, over several lines.
  fill<<<(n + 255) / 256, 256>>>(d_i, n);
  CHECK(cudaGetLastError());
  {
    const std::vector<int> h = download(d_i, n);
    bool good = true;
    for (int v : h) good = good && v == 7;
    expect(good, "fill with its default argument");
  }
  fill<<<
      dim3((n + 127) / 128, 1, 1),
      dim3(128, 1, 1)
  >>>(d_i,
      n,
      -5);
  launches += 2;
  CHECK(cudaGetLastError());
  {
    const std::vector<int> h = download(d_i, n);
    bool good = true;
    for (int v : h) good = good && v == -5;
    expect(good, "fill over several lines");
  }

  // Default template argument, a macro, and qualified names.
  iota<><<<(n + 255) / 256, 256>>>(d_i, n);
  LAUNCH_1D(ns::add_one, n, d_i, n);
  ns::inner::negate<int><<<dim3((n + 511) / 512), 512>>>(d_i, n);
  ::ns::add_one<<<(n + 63) / 64, 64, 0, 0>>>(d_i, n);  // also: shared bytes and the default stream
  launches += 4;
  CHECK(cudaGetLastError());
  {
    const std::vector<int> h = download(d_i, n);
    bool good = true;
    for (int i = 0; i < n; ++i) good = good && h[i] == -(i + 1) + 1;
    expect(good, "iota<>, LAUNCH_1D(ns::add_one), ns::inner::negate<int>, ::ns::add_one");
  }

  // 2-D with dim3 temporaries built in the launch.
  const int width = 250, height = 400;
  coordinates<<<dim3((width + 15) / 16, (height + 15) / 16), dim3(16, 16)>>>(d_i, width, height);
  ++launches;
  CHECK(cudaGetLastError());
  {
    const std::vector<int> h = download(d_i, width * height);
    bool good = true;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) good = good && h[y * width + x] == x + 1000 * y;
    expect(good, "coordinates<<<dim3(...), dim3(...)>>>");
  }
  CHECK(cudaDeviceSynchronize());

  // Not launches: "k<<<1, 1>>>()" in a string, and kernel<<<grid, block>>> in this comment.
  const char* syntax = "kernel<<<grid, block, shared, stream>>>(args)";
  expect(std::strlen(syntax) == 45, "the string with the launch syntax");

  CHECK(cudaFree(d_f));
  CHECK(cudaFree(d_g));
  CHECK(cudaFree(d_d));
  CHECK(cudaFree(d_i));
  std::printf("templates: %s (%d launches, written as %s; %d checks failed)\n",
              failures ? "FAIL" : "PASS", launches, syntax, failures);
  return failures ? 1 : 0;
}
