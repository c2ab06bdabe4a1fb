// The fixture of the runtime API tests: the device test's checks that no
// device block leaks, and the same for page-locked host memory.
#pragma once

#include <gtest/gtest.h>

#include "cpurt/host/hooks.hpp"
#include "cpurt/watchdog.hpp"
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

// Ends the process when a case that could hang has not finished in time.
using watchdog = hang_guard;

}  // namespace kylcu_test
