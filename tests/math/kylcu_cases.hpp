// Known-answer tables that run twice: directly on the host and through a
// kernel, one case per kernel thread. A case is a plain struct of inputs and
// expected outputs with a host-and-device check() and a label for messages.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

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
  explicit device_block(size_t n) {
    if (cudaMalloc(&p, n * sizeof(T)) != cudaSuccess) p = nullptr;
  }
  ~device_block() { cudaFree(p); }
  device_block(const device_block &) = delete;
  device_block &operator=(const device_block &) = delete;
};

template <class Case, size_t N>
void expect_on_host(const Case (&cases)[N]) {
  for (size_t i = 0; i < N; ++i) EXPECT_TRUE(cases[i].check()) << "host, case " << i << ": " << cases[i].what;
}

template <class Case, size_t N>
void expect_in_kernel(const Case (&cases)[N]) {
  device_block<Case> dcases(N);
  device_block<int> dfailed(N);
  ASSERT_NE(dcases.p, nullptr);
  ASSERT_NE(dfailed.p, nullptr);
  ASSERT_EQ(cudaMemcpy(dcases.p, cases, N * sizeof(Case), cudaMemcpyHostToDevice), cudaSuccess);
  const int nthreads = 64;
  KYLCU_LAUNCH(check_cases_kf<Case>, static_cast<unsigned>((N + nthreads - 1) / nthreads),
               nthreads)(dcases.p, static_cast<int>(N), dfailed.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> failed(N, -1);
  ASSERT_EQ(cudaMemcpy(failed.data(), dfailed.p, N * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(failed[i], 0) << "kernel, case " << i << ": " << cases[i].what;
}

template <class Case, size_t N>
void expect_cases(const Case (&cases)[N]) {
  expect_on_host(cases);
  expect_in_kernel(cases);
}

}  // namespace kylcu_cases
