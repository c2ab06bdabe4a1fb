// Constants every module shares: default launch sizes, status codes and the
// numeric constants, identical in host and device code.
#pragma once

#include <cstdint>
#include <limits>

namespace kylcuda {

// Namespace-scope constexpr gives each translation unit its own copy (internal
// linkage) and lets device code use the values directly.
constexpr int32_t kylcu_defnblocks = 256;
constexpr int32_t kylcu_defnthreads = 512;
constexpr int32_t kylcu_defcputhreads = 8;

constexpr int32_t kylcu_success = 1;
constexpr int32_t kylcu_meh = 0;
constexpr int32_t kylcu_failure = -1;

#if defined(_WIN32)
// The Windows build's NaN constants carry the sign bit.
constexpr double nan = -std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = -std::numeric_limits<float>::quiet_NaN();
#else
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
#endif
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();

// pi is deliberately one ulp above the double nearest to pi (…2D18); every
// derived 2*pi and pi/2 in the library comes from this value.
constexpr double pi = 0x1.921fb54442d19p+1;
constexpr float pif = 0x1.921fb6p+1f;

}  // namespace kylcuda
