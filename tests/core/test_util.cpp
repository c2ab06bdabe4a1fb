/*
 * Tests how many CPU threads a work size N gets and what the millisecond clock measures. The
 * thread plan has a form that takes the hardware count and a form that looks it up, and the two
 * must agree. A setter can override the looked-up count and has to be set back to a negative value
 * before other tests run. The clock tests depend on the platform: wall time on Windows, CPU time
 * of the whole process elsewhere.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylcu_util.cuh"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

using kylcuda::util::kylcpu_cputhreading_threadplan;

TEST(ThreadPlan, TableOfCases) {
  struct Case {
    int N, H, expected;
  };
  // The rows fit the smallest of N / 1024, H - 2 and 8, raised to at least 1: N = 5000 with H = 16
  // gives min(4, 14, 8) = 4, and N = 9 * 1024 with H = 9 gives min(9, 7, 8) = 7.
  const Case cases[] = {
      {1024, 16, 1},      {1025, 16, 1},      {1024, 0, 1},       {1025, 1000, 1},
      {16777216, 0, 1},   {16777216, 1, 1},   {16777216, 2, 1},   {16777216, 3, 1},
      {5000, 3, 1},       {2048, 4, 2},       {16777216, 4, 2},   {5000, 16, 4},
      {16777216, 16, 8},  {9 * 1024, 10, 8},  {9 * 1024, 9, 7},   {0, 16, 1},
      {-5, 16, 1},        {-2147483647 - 1, 16, 1}, {2147483647, 10, 8}, {3 * 1024, 5, 3},
      {4 * 1024, 5, 3},   {2047, 64, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kylcpu_cputhreading_threadplan(c.N, c.H), c.expected) << "N=" << c.N << " H=" << c.H;
  }
}

TEST(ThreadPlan, PublicFormUsesTheHardwareCount) {
  // hardware_concurrency may return 0 when the count is unknown; the plan must still be at least
  // 1.
  const int H = static_cast<int>(std::thread::hardware_concurrency());
  for (int N : {1, 1024, 1025, 5000, 100000, 16777216}) {
    const int got = kylcpu_cputhreading_threadplan(N);
    EXPECT_EQ(got, kylcpu_cputhreading_threadplan(N, H)) << N;
    EXPECT_GE(got, 1);
    EXPECT_LE(got, 8);
  }
}

// The test-only count replaces the platform's in the public form until it
// is set below 0 again.
TEST(ThreadPlan, ASetHardwareCountStandsInForThePlatforms) {
  const int H = static_cast<int>(std::thread::hardware_concurrency());
  const struct {
    int H, N, expected;
  } cases[] = {{4, 16777216, 2}, {0, 16777216, 1}, {16, 16777216, 8}, {16, 5000, 4}, {10, 9 * 1024, 8}, {9, 9 * 1024, 7}};
  for (const auto& c : cases) {
    kylcuda::util::kylcpu_cputhreading_set_hardware_threads(c.H);
    EXPECT_EQ(kylcpu_cputhreading_threadplan(c.N), c.expected) << "H=" << c.H << " N=" << c.N;
  }
  // EXPECT does not leave the test on a failure, so this line is reached even after a bad case.
  kylcuda::util::kylcpu_cputhreading_set_hardware_threads(-1);
  for (int N : {5000, 16777216}) EXPECT_EQ(kylcpu_cputhreading_threadplan(N), kylcpu_cputhreading_threadplan(N, H));
}

TEST(TimeMsec, SleepingShowsWhichClockItIs) {
  const double a = kylcuda::util::time_msec();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double b = kylcuda::util::time_msec();
#if defined(_WIN32)
  // Elapsed wall time in whole milliseconds.
  EXPECT_EQ(a, static_cast<double>(static_cast<long long>(a)));
  EXPECT_EQ(b, static_cast<double>(static_cast<long long>(b)));
  EXPECT_GE(b - a, 250.0);
  EXPECT_LT(b - a, 5000.0);
#else
  // Processor time: a sleeping process uses next to none.
  EXPECT_LT(b - a, 50.0);
#endif
}

#if !defined(_WIN32)
double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time together: 1 s and 250000 us give 1000 + 250 = 1250 ms.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

TEST(TimeMsec, BackToBackReadingsDifferByAtMostATick) {
  const double a = kylcuda::util::time_msec();
  const double b = kylcuda::util::time_msec();
  EXPECT_GE(b - a, 0.0);
  EXPECT_LT(b - a, 5.0);
}

TEST(TimeMsec, FollowsTheProcessCpuTimeOfAllThreads) {
  // Two busy threads for about 300 ms of wall time: whatever the core count,
  // the clock must advance as the OS-reported CPU time does.
  const double os0 = process_cpu_ms();
  // Read inside the OS readings at both ends, so os spans slightly more than ours.
  const double t0 = kylcuda::util::time_msec();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      volatile unsigned long x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : ts) t.join();
  // Both threads are joined first, so neither adds CPU time between t1 and os1.
  const double t1 = kylcuda::util::time_msec();
  const double os1 = process_cpu_ms();
  const double ours = t1 - t0, os = os1 - os0;
  EXPECT_GT(os, 100.0);  // the threads really ran
  // For 600 ms of CPU time the two may differ by 0.1 * 600 + 20 = 80 ms.
  EXPECT_NEAR(ours, os, 0.1 * os + 20.0);
}
#endif

}  // namespace
