// Four-component int vectors: element-wise arithmetic only; division
// truncates toward zero and is not checked.
#pragma once

#include "linalg/cuvec_impl.cuh"

namespace kylcuda {

using cuvec4i = detail::basic_cuvec4<int>;

}  // namespace kylcuda
