// All eigenvalues of a symmetric tridiagonal matrix of order 512 by
// bisection, in one block: the matrix sits in shared memory and each thread
// narrows the interval of one eigenvalue with Sturm counts (the number of
// eigenvalues below x is the number of negative pivots of T - xI).
#include <cuda_runtime.h>

#include <algorithm>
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

constexpr int kOrder = 512;
constexpr int kIterations = 64;  // halves the Gershgorin interval down to rounding

// Eigenvalues of the matrix with diagonal d[0..n) and off-diagonal
// e[0..n-1), in ascending order. One thread per eigenvalue.
__global__ void bisect_eigenvalues(const double* d, const double* e, int n, double* eigenvalues) {
  __shared__ double diag[kOrder];
  __shared__ double off_sq[kOrder];  // e[i-1]^2 at i, 0 at 0
  __shared__ double bounds[2];
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    diag[i] = d[i];
    off_sq[i] = i > 0 ? e[i - 1] * e[i - 1] : 0.0;
  }
  if (threadIdx.x == 0) {
    // Gershgorin: every eigenvalue lies in [lo, hi].
    double lo = d[0], hi = d[0];
    for (int i = 0; i < n; ++i) {
      const double r = (i > 0 ? fabs(e[i - 1]) : 0.0) + (i < n - 1 ? fabs(e[i]) : 0.0);
      lo = fmin(lo, d[i] - r);
      hi = fmax(hi, d[i] + r);
    }
    const double pad = 1e-12 * fmax(fabs(lo), fabs(hi)) + 1e-300;
    bounds[0] = lo - pad;
    bounds[1] = hi + pad;
  }
  __syncthreads();

  const double tiny = 1e-300;
  for (int k = threadIdx.x; k < n; k += blockDim.x) {
    // Invariant: count(lo) <= k < count(hi).
    double lo = bounds[0], hi = bounds[1];
    for (int it = 0; it < kIterations; ++it) {
      const double x = 0.5 * (lo + hi);
      int below = 0;
      double q = 1.0;
      for (int i = 0; i < n; ++i) {
        q = diag[i] - x - (i > 0 ? off_sq[i] / q : 0.0);
        if (q == 0.0)
          q = -tiny;  // a zero pivot counts as negative and is nudged off zero
        below += q < 0.0;
      }
      if (below > k)
        hi = x;
      else
        lo = x;
    }
    eigenvalues[k] = 0.5 * (lo + hi);
  }
}

struct Case {
  const char* name;
  std::vector<double> d, e, known;  // known: the eigenvalues in closed form, if any
};

int main() {
  const int n = kOrder;
  std::vector<Case> cases(3);
  // Tridiagonal Toeplitz: a + 2b cos(k pi / (n + 1)).
  cases[0].name = "toeplitz";
  cases[0].d.assign(n, 2.5);
  cases[0].e.assign(n - 1, -1.25);
  for (int k = 1; k <= n; ++k)
    cases[0].known.push_back(2.5 - 2.5 * std::cos(k * 3.14159265358979323846 / (n + 1)));
  // Clement's matrix: zero diagonal, off-diagonal sqrt(i (n - i)), eigenvalues
  // -(n-1), -(n-3), ..., n-1, shifted here by 3.
  cases[1].name = "clement";
  cases[1].d.assign(n, 3.0);
  for (int i = 1; i < n; ++i)
    cases[1].e.push_back(std::sqrt(static_cast<double>(i) * (n - i)));
  for (int k = 0; k < n; ++k)
    cases[1].known.push_back(3.0 - (n - 1) + 2.0 * k);
  // Random entries: checked by the trace invariants.
  cases[2].name = "random";
  unsigned s = 11u;
  auto uniform = [&s]() {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s) / 4294967296.0 * 2.0 - 1.0;
  };
  for (int i = 0; i < n; ++i) cases[2].d.push_back(4.0 * uniform());
  for (int i = 0; i < n - 1; ++i) cases[2].e.push_back(uniform());

  double *d_d, *d_e, *d_lambda;
  CHECK(cudaMalloc(&d_d, n * sizeof(double)));
  CHECK(cudaMalloc(&d_e, n * sizeof(double)));
  CHECK(cudaMalloc(&d_lambda, n * sizeof(double)));

  bool ok = true;
  char summary[3][80];
  for (int c = 0; c < 3; ++c) {
    const Case& m = cases[c];
    CHECK(cudaMemcpy(d_d, m.d.data(), n * sizeof(double), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(d_e, m.e.data(), (n - 1) * sizeof(double), cudaMemcpyHostToDevice));
    bisect_eigenvalues<<<1, 256>>>(d_d, d_e, n, d_lambda);
    CHECK(cudaGetLastError());
    std::vector<double> lambda(n);
    CHECK(cudaMemcpy(lambda.data(), d_lambda, n * sizeof(double), cudaMemcpyDeviceToHost));

    double norm = 0.0;
    for (int i = 0; i < n; ++i)
      norm = std::max(norm, std::fabs(m.d[i]) + (i > 0 ? std::fabs(m.e[i - 1]) : 0.0) +
                                (i < n - 1 ? std::fabs(m.e[i]) : 0.0));
    const double tol = 1e-10 * norm;  // bisection's error is a few ulps of the norm
    double err = 0.0;
    bool sorted = std::is_sorted(lambda.begin(), lambda.end());
    if (!m.known.empty()) {
      for (int k = 0; k < n; ++k)
        err = std::max(err, std::fabs(lambda[k] - m.known[k]));
    } else {
      // The eigenvalues' sum is the trace; their squares' sum is the
      // squared Frobenius norm.
      double trace = 0, frob = 0, sum = 0, sum_sq = 0;
      for (int i = 0; i < n; ++i) {
        trace += m.d[i];
        frob += m.d[i] * m.d[i] + (i < n - 1 ? 2.0 * m.e[i] * m.e[i] : 0.0);
        sum += lambda[i];
        sum_sq += lambda[i] * lambda[i];
      }
      err = std::max(std::fabs(sum - trace) / n, std::fabs(sum_sq - frob) / (n * norm));
    }
    const bool good = sorted && err <= tol;
    std::snprintf(summary[c], sizeof(summary[c]), "%s %s (error %.1e)", m.name,
                  good ? "ok" : "wrong", err);
    ok = ok && good;
  }
  CHECK(cudaFree(d_d));
  CHECK(cudaFree(d_e));
  CHECK(cudaFree(d_lambda));
  std::printf("tridiag_bisection: %s (order %d; %s; %s; %s)\n", ok ? "PASS" : "FAIL", n,
              summary[0], summary[1], summary[2]);
  return ok ? 0 : 1;
}
