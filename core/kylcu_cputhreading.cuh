// How many CPU threads a host buffer fill uses.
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

}  // namespace kylcuda::util
