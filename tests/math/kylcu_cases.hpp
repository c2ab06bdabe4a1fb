// The GoogleTest side of the known-answer tables of support/kylcu_cases.cuh:
// every case runs directly on the host and through a kernel.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "support/kylcu_cases.cuh"

namespace kylcu_cases {

template <class Case, size_t N>
void expect_on_host(const Case (&cases)[N], const char *table = "") {
  for (size_t i = 0; i < N; ++i)
    EXPECT_TRUE(cases[i].check()) << table << " on the host, case " << i << ": " << cases[i].what;
}

template <class Case, size_t N>
void expect_in_kernel(const Case (&cases)[N], const char *table = "") {
  int failed[N];
  const cudaError_t err = check_in_kernel(cases, static_cast<int>(N), failed);
  ASSERT_EQ(err, cudaSuccess) << table << ": " << cudaGetErrorString(err);
  for (size_t i = 0; i < N; ++i)
    EXPECT_EQ(failed[i], 0) << table << " in a kernel, case " << i << ": " << cases[i].what;
}

template <class Case, size_t N>
void expect_cases(const Case (&cases)[N], const char *table = "") {
  expect_on_host(cases, table);
  expect_in_kernel(cases, table);
}

// Visitor of a table listing: every table on the host and in a kernel.
struct expect_tables {
  template <class Case, size_t N>
  void operator()(const char *table, const Case (&cases)[N]) const {
    expect_cases(cases, table);
  }
};

}  // namespace kylcu_cases
