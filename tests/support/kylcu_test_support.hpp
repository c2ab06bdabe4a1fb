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

#include "cpurt/kylcu_cpurt_hooks.hpp"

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

}  // namespace kylcu_test
