// Halton points in 8 dimensions (radical inverses in the first 8 prime
// bases), turned into standard normal deviates by Acklam's rational
// approximation of the inverse normal distribution. Bases, digit counts and
// coefficients are constant-memory tables; the first index is a __device__
// variable written through its address.
#include <cuda_runtime.h>

#include <cmath>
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

struct Radix {
  unsigned int base;
  unsigned int digits;          // digits reversed: base^digits <= 2^53
  unsigned long long scale;     // base^digits
};

// Acklam's coefficients: central region a/b, tails c/d.
struct InverseNormal {
  double a[6], b[5], c[6], d[4];
  double p_low;
};

__constant__ Radix c_radix[kDims];
__constant__ InverseNormal c_inverse;
__device__ unsigned long long d_first_index;

// The radical inverse as an exact fraction of integers below 2^53: one
// correctly rounded division, the same on every IEEE machine.
__device__ double radical_inverse(unsigned long long i, const Radix& r) {
  unsigned long long reversed = 0;
  for (unsigned int k = 0; k < r.digits; ++k) {
    reversed = reversed * r.base + i % r.base;
    i /= r.base;
  }
  return static_cast<double>(reversed) / static_cast<double>(r.scale);
}

__device__ double inverse_normal(double p) {
  const InverseNormal& t = c_inverse;
  if (p < t.p_low || p > 1.0 - t.p_low) {
    const double q = sqrt(-2.0 * log(p < 0.5 ? p : 1.0 - p));
    const double x = (((((t.c[0] * q + t.c[1]) * q + t.c[2]) * q + t.c[3]) * q + t.c[4]) * q + t.c[5]) /
                     ((((t.d[0] * q + t.d[1]) * q + t.d[2]) * q + t.d[3]) * q + 1.0);
    return p < 0.5 ? x : -x;
  }
  const double q = p - 0.5, r = q * q;
  return (((((t.a[0] * r + t.a[1]) * r + t.a[2]) * r + t.a[3]) * r + t.a[4]) * r + t.a[5]) * q /
         (((((t.b[0] * r + t.b[1]) * r + t.b[2]) * r + t.b[3]) * r + t.b[4]) * r + 1.0);
}

__global__ void halton_normal(double* uniform, double* normal, int n) {
  const int dim = blockIdx.y;
  const Radix r = c_radix[dim];
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n; k += blockDim.x * gridDim.x) {
    const double u = radical_inverse(d_first_index + k, r);
    uniform[dim * n + k] = u;
    normal[dim * n + k] = inverse_normal(u);
  }
}

int main() {
  const int n = 1 << 16;
  const unsigned long long first_index = 1;  // index 0 is the point 0, whose deviate is -inf

  Radix radix[kDims];
  const unsigned int primes[kDims] = {2, 3, 5, 7, 11, 13, 17, 19};
  for (int d = 0; d < kDims; ++d) {
    radix[d] = Radix{primes[d], 0, 1};
    while (radix[d].scale <= (1ull << 53) / primes[d]) {
      radix[d].scale *= primes[d];
      ++radix[d].digits;
    }
  }
  const InverseNormal inverse = {
      {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
       1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00},
      {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
       6.680131188771972e+01, -1.328068155288572e+01},
      {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
       -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00},
      {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
       3.754408661907416e+00},
      0.02425};

  CHECK(cudaMemcpyToSymbol(c_radix, radix, sizeof(radix)));
  CHECK(cudaMemcpyToSymbol(c_inverse, &inverse, sizeof(inverse)));
  void* first_address = nullptr;
  CHECK(cudaGetSymbolAddress(&first_address, d_first_index));
  CHECK(cudaMemcpy(first_address, &first_index, sizeof(first_index), cudaMemcpyHostToDevice));

  // The tables read back as they were written.
  Radix radix_back[kDims];
  InverseNormal inverse_back;
  CHECK(cudaMemcpyFromSymbol(radix_back, c_radix, sizeof(radix_back)));
  CHECK(cudaMemcpyFromSymbol(&inverse_back, c_inverse, sizeof(inverse_back)));
  const bool tables_ok = std::memcmp(radix_back, radix, sizeof(radix)) == 0 &&
                         std::memcmp(&inverse_back, &inverse, sizeof(inverse)) == 0;

  double *d_uniform, *d_normal;
  CHECK(cudaMalloc(&d_uniform, kDims * n * sizeof(double)));
  CHECK(cudaMalloc(&d_normal, kDims * n * sizeof(double)));
  halton_normal<<<dim3(64, kDims), 256>>>(d_uniform, d_normal, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<double> uniform(kDims * n), normal(kDims * n);
  CHECK(cudaMemcpy(uniform.data(), d_uniform, uniform.size() * sizeof(double), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(normal.data(), d_normal, normal.size() * sizeof(double), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_uniform));
  CHECK(cudaFree(d_normal));

  // Uniforms: the digit expansion summed in long double on the host; the
  // device's division is correctly rounded, so within an ulp of it.
  // Deviates: the normal distribution of each must give back its uniform;
  // Acklam's relative error of 1.15e-9 keeps that within 1e-9.
  int bad_uniform = 0, bad_normal = 0;
  double max_cdf_err = 0.0;
  for (int d = 0; d < kDims; ++d)
    for (int k = 0; k < n; ++k) {
      unsigned long long i = first_index + k;
      long double u = 0.0L, w = 1.0L / primes[d];
      for (; i > 0; i /= primes[d], w /= primes[d])
        u += w * static_cast<long double>(i % primes[d]);
      const double got = uniform[d * n + k];
      if (std::fabs(static_cast<long double>(got) - u) > 3e-16L * u || got <= 0.0 || got >= 1.0) {
        if (bad_uniform < 5)
          std::printf("dim %d index %d: uniform %.17g, expected %.17Lg\n", d, k, got, u);
        ++bad_uniform;
      }
      const double z = normal[d * n + k];
      const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
      const double err = std::fabs(cdf - got);
      max_cdf_err = std::fmax(max_cdf_err, err);
      if (!(err <= 1e-9)) {
        if (bad_normal < 5)
          std::printf("dim %d index %d: deviate %.17g has cdf %.17g, expected %.17g\n", d, k, z,
                      cdf, got);
        ++bad_normal;
      }
    }

  const bool ok = tables_ok && bad_uniform == 0 && bad_normal == 0;
  std::printf("halton: %s (%d dims x %d points; tables %s; %d uniforms and %d deviates wrong, max "
              "cdf error %.1e)\n",
              ok ? "PASS" : "FAIL", kDims, n, tables_ok ? "read back" : "differ", bad_uniform,
              bad_normal, max_cdf_err);
  return ok ? 0 : 1;
}
