// Sobol points in 8 dimensions, 2^17 per dimension, in gray-code order: each
// thread computes its first point directly and then steps by one XOR per
// point. The direction numbers live in constant memory.
#include <cuda_runtime.h>

#include <algorithm>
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

constexpr int kDims = 8;
constexpr int kBits = 32;

__constant__ unsigned int c_directions[kDims][kBits];

// Point i of dimension blockIdx.y for i in [first, first + count) of each
// thread's run; out is kDims rows of n points.
__global__ void sobol(unsigned int* out_bits, float* out_unit, int n, int per_thread) {
  const int dim = blockIdx.y;
  const int first = (blockIdx.x * blockDim.x + threadIdx.x) * per_thread;
  if (first >= n)
    return;
  const unsigned int* v = c_directions[dim];

  // The gray code of first names the direction numbers in its point.
  unsigned int x = 0;
  const unsigned int gray = static_cast<unsigned int>(first ^ (first >> 1));
  for (int b = 0; b < kBits; ++b)
    if (gray & (1u << b))
      x ^= v[b];

  const int last = min(first + per_thread, n);
  for (int i = first; i < last; ++i) {
    out_bits[dim * n + i] = x;
    out_unit[dim * n + i] = static_cast<float>(x) * 0x1p-32f;
    // The next gray code differs in the lowest zero bit of i.
    x ^= v[__ffs(~i) - 1];
  }
}

// Direction numbers from primitive polynomials of degree s (coefficients a
// without the leading and trailing ones) and initial odd m_k < 2^k.
static void direction_numbers(unsigned int (*v)[kBits]) {
  struct Poly {
    int s;
    unsigned a;
    unsigned m[5];
  };
  const Poly polys[kDims - 1] = {{1, 0, {1}},          {2, 1, {1, 3}},        {3, 1, {1, 3, 1}},
                                 {3, 2, {1, 1, 1}},    {4, 1, {1, 1, 3, 3}},  {4, 4, {1, 3, 5, 13}},
                                 {5, 2, {1, 1, 5, 5, 17}}};
  for (int k = 0; k < kBits; ++k)
    v[0][k] = 1u << (kBits - 1 - k);  // the first dimension is van der Corput's
  for (int d = 1; d < kDims; ++d) {
    const Poly& p = polys[d - 1];
    for (int k = 0; k < p.s; ++k)
      v[d][k] = p.m[k] << (kBits - 1 - k);
    for (int k = p.s; k < kBits; ++k) {
      unsigned int x = v[d][k - p.s] ^ (v[d][k - p.s] >> p.s);
      for (int j = 1; j < p.s; ++j)
        if ((p.a >> (p.s - 1 - j)) & 1u)
          x ^= v[d][k - j];
      v[d][k] = x;
    }
  }
}

int main() {
  const int n = 1 << 17;
  const int per_thread = 32;
  const int threads = 128;
  unsigned int directions[kDims][kBits];
  direction_numbers(directions);
  CHECK(cudaMemcpyToSymbol(c_directions, directions, sizeof(directions)));

  unsigned int* d_bits;
  float* d_unit;
  CHECK(cudaMalloc(&d_bits, kDims * n * sizeof(unsigned int)));
  CHECK(cudaMalloc(&d_unit, kDims * n * sizeof(float)));
  const dim3 grid((n / per_thread + threads - 1) / threads, kDims);
  sobol<<<grid, threads>>>(d_bits, d_unit, n, per_thread);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  std::vector<unsigned int> bits(kDims * n);
  std::vector<float> unit(kDims * n);
  CHECK(cudaMemcpy(bits.data(), d_bits, bits.size() * sizeof(unsigned int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(unit.data(), d_unit, unit.size() * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_bits));
  CHECK(cudaFree(d_unit));

  // The host generator: point i is the XOR of the direction numbers that
  // the bits of its gray code name, computed from scratch for every i.
  int bad = 0;
  for (int d = 0; d < kDims; ++d)
    for (int i = 0; i < n; ++i) {
      const unsigned int g = static_cast<unsigned int>(i) ^ (static_cast<unsigned int>(i) >> 1);
      unsigned int x = 0;
      for (int b = 0; b < kBits; ++b)
        if ((g >> b) & 1u)
          x ^= directions[d][b];
      const float u = static_cast<float>(x) * 0x1p-32f;
      if (bits[d * n + i] != x || std::memcmp(&unit[d * n + i], &u, sizeof(float)) != 0) {
        if (bad < 5)
          std::printf("dim %d point %d: %08x, expected %08x\n", d, i, bits[d * n + i], x);
        ++bad;
      }
    }

  // Each dimension is a (0,1)-sequence: the first 2^17 points fall one in
  // each interval of width 2^-17, which a wrong direction number breaks.
  int not_stratified = 0;
  std::vector<unsigned char> seen(n);
  for (int d = 0; d < kDims; ++d) {
    std::fill(seen.begin(), seen.end(), 0);
    for (int i = 0; i < n; ++i)
      seen[bits[d * n + i] >> (kBits - 17)] = 1;
    for (int c = 0; c < n; ++c)
      if (!seen[c]) {
        ++not_stratified;
        break;
      }
  }

  const bool ok = bad == 0 && not_stratified == 0;
  std::printf("sobol: %s (%d dimensions x %d points, %d differ from the host, %d dimensions not "
              "stratified)\n",
              ok ? "PASS" : "FAIL", kDims, n, bad, not_stratified);
  return ok ? 0 : 1;
}
