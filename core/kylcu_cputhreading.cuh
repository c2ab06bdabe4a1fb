// How many CPU threads a host buffer fill uses, and the pool that runs them.
#pragma once

namespace kylcuda::util {

// One thread per full 1024 elements, at most hardware threads - 2, at least 1,
// at most kylcu_defcputhreads.
int kylcpu_cputhreading_threadplan(int N);

// The same rule for a given hardware-thread count H (0 when unknown).
int kylcpu_cputhreading_threadplan(int N, int H);

// Test-only: the hardware-thread count that kylcpu_cputhreading_threadplan(N)
// assumes instead of the platform's, until set again; below 0 restores the
// platform's. Two builds that count differently (Linux counts every online
// CPU, Windows only those a CPU mask allows) can then be compared at one
// count. The library and the program never set it.
void kylcpu_cputhreading_set_hardware_threads(int H);

// Runs task(ctx, j) once for every j in [0, n) and returns when all have run:
// on the calling thread and on up to n - 1 threads of a process-wide pool,
// which is started on first use, kept for later calls and joined at process
// exit. Several host threads may call it at once; a task that the pool cannot
// take (a thread the platform refuses, the pool busy or already stopped) runs
// on the calling thread, so every task always runs. Tasks must not call it.
void kylcpu_pool_run(int n, void (*task)(void* ctx, int j), void* ctx);

// The same for a callable f(j).
template <typename F>
void kylcpu_pool_for(int n, F& f) {
  kylcpu_pool_run(n, [](void* c, int j) { (*static_cast<F*>(c))(j); }, &f);
}

// The pool's threads started so far (for tests).
int kylcpu_pool_threads();

}  // namespace kylcuda::util
