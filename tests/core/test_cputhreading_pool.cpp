/*
 * Checks that the CPU pool runs each task exactly once, keeps its threads between calls, serves
 * several callers at a time and still finishes when no thread can be created. On Linux a
 * replacement pthread_create, switched by refuse_threads, forces that last case. The pool's
 * threads outlive a call, so the refusal test needs a process where none has started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylculib3.cuh"

#if defined(__linux__)
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#endif

namespace {
// Atomic because any thread that creates another one reads it.
std::atomic<bool> refuse_threads{false};
// Counts only the refused requests.
std::atomic<int> thread_requests{0};
}  // namespace

#if defined(__linux__)
// Lets a test refuse every thread the pool asks for.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // Finds the definition after this one, the real function; static, so the lookup happens once.
  static const create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) {
    ++thread_requests;
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}
#endif

namespace {

using kylcuda::util::kylcpu_pool_for;
using kylcuda::util::kylcpu_pool_threads;

// Runs n tasks and returns how often each ran.
std::vector<int> run_counts(int n) {
  // Sized up front because atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> ran(size_t(n > 0 ? n : 0));
  auto task = [&](int j) { ran[size_t(j)].fetch_add(1); };
  kylcpu_pool_for(n, task);
  std::vector<int> out;
  for (auto& r : ran) out.push_back(r.load());
  return out;
}

TEST(CpuPool, EveryTaskRunsOnceForAnyCount) {
  for (int n : {0, 1, 2, 7, 8, 9, 31}) {
    const std::vector<int> ran = run_counts(n);
    for (int j = 0; j < n; ++j) EXPECT_EQ(ran[size_t(j)], 1) << "n=" << n << " task " << j;
  }
}

TEST(CpuPool, ThreadsAreStartedOnceAndKept) {
  run_counts(kylcuda::kylcu_defcputhreads);
  const int threads = kylcpu_pool_threads();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, kylcuda::kylcu_defcputhreads - 1);
  for (int r = 0; r < 50; ++r) run_counts(kylcuda::kylcu_defcputhreads);
  EXPECT_EQ(kylcpu_pool_threads(), threads);
}

// Each task's writes are seen by the caller once the call returns.
TEST(CpuPool, ConcurrentCallersEachSeeTheirOwnTasksDone) {
  constexpr int callers = 8, calls = 200, n = 8;
  std::vector<int> bad(callers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < calls; ++c) {
        // Lives on the caller's stack, so every task must be done when the call returns.
        int slot[n] = {};
        // c + j stays at or below 206, so values of different callers never coincide.
        auto task = [&](int j) { slot[j] += 1000 * t + c + j; };
        kylcpu_pool_for(n, task);
        for (int j = 0; j < n; ++j) bad[size_t(t)] += slot[j] != 1000 * t + c + j;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < callers; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "caller " << t;
}

TEST(CpuPool, RefusedThreadsLeaveTheTasksToTheCaller) {
#if defined(__linux__)
  if (kylcpu_pool_threads() > 0) GTEST_SKIP() << "the pool was started earlier in this process";
  refuse_threads = true;
  const std::vector<int> ran = run_counts(8);
  // Switched back before the checks, so that later thread creation works again.
  refuse_threads = false;
  EXPECT_GT(thread_requests.load(), 0) << "thread creation was not intercepted";
  EXPECT_EQ(kylcpu_pool_threads(), 0);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(ran[size_t(j)], 1) << "task " << j;
  // A later call tries again.
  run_counts(8);
  EXPECT_GE(kylcpu_pool_threads(), 1);
#else
  GTEST_SKIP() << "thread refusal is injected through pthread_create";
#endif
}

}  // namespace
