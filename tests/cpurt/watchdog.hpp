// Ends the process when a case that could hang has not finished in time,
// so that the hang fails the test instead of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kylcu_test {

class hang_guard {
 public:
  explicit hang_guard(const char* what, int seconds = 60) : what_(what) {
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
  ~hang_guard() {
    done_ = true;
    thread_.join();
  }
  hang_guard(const hang_guard&) = delete;
  hang_guard& operator=(const hang_guard&) = delete;

 private:
  const char* what_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kylcu_test
