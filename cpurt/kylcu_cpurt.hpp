// A small CPU stand-in for the CUDA Runtime API, so that the same kernels
// and host code run on a machine without a GPU. It is strict on purpose:
// copies are bounds-checked against live device blocks, launch
// configurations are checked as the real runtime does, and a barrier or
// warp operation that cannot complete fails the launch.
//
// This header gives all of it; the CUDA-named headers of cpurt/include
// (cuda_runtime.h, cooperative_groups.h, ...) map onto it for programs
// written for nvcc.
#pragma once

// nvcc's switch to the old dynamic parallelism model, for the translation
// step, which refuses what only that model has.
#if defined(CUDA_FORCE_CDP1_IF_SUPPORTED) && defined(KYLCU_CPURT_TRANSLATED)
#pragma kylcu_cpurt cdp1
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cpurt/host/types.hpp"
#include "cpurt/host/api.hpp"
#include "cpurt/host/texture.hpp"
#include "cpurt/host/launch.hpp"
#include "cpurt/device/block.hpp"
#include "cpurt/device/warp.hpp"
#include "cpurt/device/atomic.hpp"
#include "cpurt/device/intrinsics.hpp"
#include "cpurt/device/texture.hpp"
#include "cpurt/host/unsupported.hpp"
#include "cpurt/host/graph.hpp"
