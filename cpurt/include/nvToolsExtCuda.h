// nvToolsExtCuda.h on the CPU runtime: names for devices, streams and
// events in a profiler, which do nothing without one.
#pragma once

#include "cpurt/kylcu_cpurt.hpp"
#include "nvToolsExt.h"

inline void nvtxNameCuDeviceA(int, const char*) {}
inline void nvtxNameCudaDeviceA(int, const char*) {}
inline void nvtxNameCudaStreamA(cudaStream_t, const char*) {}
inline void nvtxNameCudaEventA(cudaEvent_t, const char*) {}
#define nvtxNameCudaDevice nvtxNameCudaDeviceA
#define nvtxNameCudaStream nvtxNameCudaStreamA
#define nvtxNameCudaEvent nvtxNameCudaEventA
