// Known-answer tables written once for both backends: a case is a plain
// struct of inputs and expected outputs with a host-and-device check() and a
// label. The tests run each table on the host and in a kernel; the *_device
// programs run the same tables in a kernel on a GPU.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/kylcu_backend.cuh"

namespace kylcu_cases {

inline __host__ __device__ unsigned long long bits_of(double v) {
  unsigned long long u;
  memcpy(&u, &v, sizeof u);
  return u;
}
inline __host__ __device__ unsigned int bits_of(float v) {
  unsigned int u;
  memcpy(&u, &v, sizeof u);
  return u;
}

// Equal including the sign of zero; any NaN matches any NaN.
template <class R>
inline __host__ __device__ bool same(R got, R want) {
  if (want != want) return got != got;
  return bits_of(got) == bits_of(want);
}

// tol == 0 asks for same(); otherwise |got - want| <= tol, and an infinite
// or NaN expectation must be met exactly.
template <class R>
inline __host__ __device__ bool near(R got, R want, R tol) {
  if (tol == R(0) || want != want || want - want != R(0)) return same(got, want);
  const R d = got > want ? got - want : want - got;
  return d <= tol;
}

template <class Case>
__global__ void check_cases_kf(const Case *cases, int n, int *failed) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) failed[i] = cases[i].check() ? 0 : 1;
}

template <class T>
struct device_block {
  T *p = nullptr;
  cudaError_t err;
  explicit device_block(size_t n) : err(cudaMalloc(&p, n * sizeof(T))) {
    if (err != cudaSuccess) p = nullptr;
  }
  ~device_block() { cudaFree(p); }
  device_block(const device_block &) = delete;
  device_block &operator=(const device_block &) = delete;
};

// Runs a table in a kernel, one case per thread, and leaves 0 (passed) or 1
// (failed) per case in failed[] on the host; a case the kernel never reached
// reads -1. Returns the first runtime error, already cleared.
template <class Case>
cudaError_t check_in_kernel(const Case *cases, int n, int *failed) {
  for (int i = 0; i < n; ++i) failed[i] = -1;
  const size_t count = static_cast<size_t>(n);
  device_block<Case> dcases(count);
  device_block<int> dfailed(count);
  cudaError_t err = dcases.err != cudaSuccess ? dcases.err : dfailed.err;
  if (err == cudaSuccess) err = cudaMemcpy(dcases.p, cases, count * sizeof(Case), cudaMemcpyHostToDevice);
  if (err == cudaSuccess) err = cudaMemcpy(dfailed.p, failed, count * sizeof(int), cudaMemcpyHostToDevice);
  if (err == cudaSuccess) {
    const int nthreads = 64;
    KYLCU_LAUNCH(check_cases_kf<Case>, static_cast<unsigned>((n + nthreads - 1) / nthreads), nthreads)(dcases.p, n,
                                                                                                      dfailed.p);
    err = cudaGetLastError();
  }
  if (err == cudaSuccess) err = cudaDeviceSynchronize();
  if (err == cudaSuccess) err = cudaMemcpy(failed, dfailed.p, count * sizeof(int), cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) cudaGetLastError();
  return err;
}

// Visitor of a folder's table listing for its *_device program: exit status
// 0 when every case passes, 1 when one fails, 2 when the device cannot run
// the kernels (after which no further table is tried).
class device_run {
 public:
  explicit device_run(const char *program) : program_(program) {}

  template <class Case, size_t N>
  void operator()(const char *table, const Case (&cases)[N]) {
    if (device_failed_) return;
    int failed[N];
    const cudaError_t err = check_in_kernel(cases, static_cast<int>(N), failed);
    if (err != cudaSuccess) {
      printf("%s: %s: %s\n", program_, table, cudaGetErrorString(err));
      device_failed_ = true;
      return;
    }
    ++tables_;
    for (size_t i = 0; i < N; ++i) {
      ++cases_;
      if (failed[i] != 0) {
        printf("%s: %s, case %d failed: %s\n", program_, table, static_cast<int>(i), cases[i].what);
        ++failures_;
      }
    }
  }

  int status() const {
    printf("%s: %d tables, %d cases, %d failed%s\n", program_, tables_, cases_, failures_,
           device_failed_ ? ", device unusable" : "");
    if (device_failed_) return 2;
    return failures_ == 0 ? 0 : 1;
  }

 private:
  const char *program_;
  bool device_failed_ = false;
  int tables_ = 0, cases_ = 0, failures_ = 0;
};

}  // namespace kylcu_cases
