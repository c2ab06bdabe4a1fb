// The fixture of the runtime API tests: the device test's checks that no
// device block leaks, and the same for page-locked host memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cpurt/host/hooks.hpp"
#include "support/kylcu_test_support.hpp"

namespace kylcu_test {

class ApiTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    host0_ = kylcu_cpurt::hooks::live_host_allocations();
    registered0_ = kylcu_cpurt::hooks::live_host_registrations();
  }
  void TearDown() override {
    EXPECT_EQ(kylcu_cpurt::hooks::live_host_allocations(), host0_) << "page-locked allocations leaked";
    EXPECT_EQ(kylcu_cpurt::hooks::live_host_registrations(), registered0_) << "host registrations leaked";
    DeviceTest::TearDown();
  }
  size_t host0_ = 0, registered0_ = 0;
};

// Ends the process when a case that could hang has not finished in time,
// so that the hang fails the test instead of the run.
class watchdog {
 public:
  explicit watchdog(const char* what, int seconds = 60) : what_(what) {
    thread_ = std::thread([this, seconds] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!done_.load()) {
        if (std::chrono::steady_clock::now() > end) {
          std::fprintf(stderr, "hung: %s\n", what_);
          std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  const char* what_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kylcu_test
