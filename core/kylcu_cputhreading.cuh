// How many CPU threads a host buffer fill uses.
#pragma once

namespace kylcuda::util {

// One thread per full 1024 elements, at most hardware threads - 2, at least 1,
// at most kylcu_defcputhreads.
int kylcpu_cputhreading_threadplan(int N);

// The same rule for a given hardware-thread count H (0 when unknown).
int kylcpu_cputhreading_threadplan(int N, int H);

}  // namespace kylcuda::util
