// The CUDA error trap: report and clear the pending runtime error.
#pragma once

#include "core/kylcu_backend.cuh"

namespace kylcuda {

// Reads and clears the pending CUDA error. Prints "label :error text" and
// returns 1 when there was one, returns 0 silently otherwise.
int cuda_errortrap(const char* label);

}  // namespace kylcuda
