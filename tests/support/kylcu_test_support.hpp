// Shared test helpers: a fixture for device code that resets the CPU
// runtime and checks that no device block leaks, and stdout capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cpurt/host/hooks.hpp"

namespace kylcu_test {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kylcu_cpurt::hooks::reset();
    blocks0_ = kylcu_cpurt::hooks::live_blocks();
    bytes0_ = kylcu_cpurt::hooks::live_bytes();
  }
  void TearDown() override {
    EXPECT_EQ(kylcu_cpurt::hooks::live_blocks(), blocks0_) << "device blocks leaked";
    EXPECT_EQ(kylcu_cpurt::hooks::live_bytes(), bytes0_) << "device bytes leaked";
    kylcu_cpurt::hooks::reset();
  }
  size_t blocks0_ = 0, bytes0_ = 0;
};

// One thread of a launch run by hand: sets the calling thread's built-ins as
// a worker does for thread t of block b in a grid of nblocks x nthreads, and
// restores them on scope exit; the test then calls the kernel as a plain
// function. Shows what a single thread of a grid far too large to run does.
class one_kernel_thread {
 public:
  one_kernel_thread(unsigned nblocks, unsigned nthreads, unsigned b, unsigned t)
      : grid_(gridDim), block_(blockDim), bidx_(blockIdx), tidx_(threadIdx) {
    gridDim = dim3(nblocks);
    blockDim = dim3(nthreads);
    blockIdx = uint3{b, 0, 0};
    threadIdx = uint3{t, 0, 0};
  }
  ~one_kernel_thread() {
    gridDim = grid_;
    blockDim = block_;
    blockIdx = bidx_;
    threadIdx = tidx_;
  }
  one_kernel_thread(const one_kernel_thread&) = delete;
  one_kernel_thread& operator=(const one_kernel_thread&) = delete;

 private:
  dim3 grid_, block_;
  uint3 bidx_, tidx_;
};

// A pointer p with &p[i] == cell: a kernel thread that touches element i
// alone then needs one element of memory, however large i is.
template <class T>
T* as_element(T* cell, int64_t i) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(cell) - static_cast<uintptr_t>(i) * sizeof(T));
}

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string capture_stdout(F&& f) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// A fresh, empty folder under the temporary directory, removed with all it
// holds when the object goes; works on every platform.
class scratch_dir {
 public:
  explicit scratch_dir(const char* prefix = "kylcu_test_") {
    std::random_device rd;
    do {
      path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
auto bits(T v) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// A device copy of a host vector (or of n copies of one value), freed on
// scope exit; pull() reads it back.
template <class T>
struct device_vector {
  explicit device_vector(const std::vector<T>& h) : n(h.size()) {
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  explicit device_vector(size_t count, const T& fill = T()) : device_vector(std::vector<T>(count, fill)) {}
  ~device_vector() { cudaFree(p); }
  device_vector(const device_vector&) = delete;
  device_vector& operator=(const device_vector&) = delete;
  std::vector<T> pull() const {
    std::vector<T> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
  T* p = nullptr;
  size_t n;
};

}  // namespace kylcu_test
