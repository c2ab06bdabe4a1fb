// The toolkit's header names, include guards and version macros, as public
// CUDA code includes and tests them, and a little of what each brings:
// packed dot products, the library element types, NVTX ranges.
#include <builtin_types.h>
#include <cuda.h>
#include <cuda_runtime.h>
#include <device_functions.h>
#include <device_launch_parameters.h>
#include <driver_types.h>
#include <host_defines.h>
#include <library_types.h>
#include <math_functions.h>
#include <nvtx3/nvToolsExt.h>
#include <sm_20_atomic_functions.h>
#include <sm_30_intrinsics.h>
#include <sm_32_intrinsics.h>
#include <sm_35_intrinsics.h>
#include <sm_60_atomic_functions.h>
#include <sm_61_intrinsics.h>
#include <vector_functions.h>
#include <vector_types.h>

#include <cstdio>

static int failures = 0;
static void check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what);
  }
}

// The guards helper headers test before they declare their error checks.
static const struct {
  const char* name;
  bool defined;
} guards[] = {
#ifdef __CUDA_RUNTIME_H__
    {"__CUDA_RUNTIME_H__", true},
#else
    {"__CUDA_RUNTIME_H__", false},
#endif
#ifdef __CUDA_RUNTIME_API_H__
    {"__CUDA_RUNTIME_API_H__", true},
#else
    {"__CUDA_RUNTIME_API_H__", false},
#endif
#ifdef __DRIVER_TYPES_H__
    {"__DRIVER_TYPES_H__", true},
#else
    {"__DRIVER_TYPES_H__", false},
#endif
#ifdef __VECTOR_TYPES_H__
    {"__VECTOR_TYPES_H__", true},
#else
    {"__VECTOR_TYPES_H__", false},
#endif
#ifdef __CUDACC__
    {"__CUDACC__", true},
#else
    {"__CUDACC__", false},
#endif
};

// A packed 8-bit dot product per thread, its sm_61 form against plain
// arithmetic on the same bytes.
__global__ void dots(const int* a, const int* b, int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = __dp4a(__ldg(a + i), __ldg(b + i), i);
}

int main() {
  for (const auto& g : guards) check(g.defined, g.name);
  check(CUDART_VERSION >= 12000 && CUDA_VERSION == CUDART_VERSION, "CUDART_VERSION and CUDA_VERSION");
  check(__CUDACC_VER_MAJOR__ * 1000 + __CUDACC_VER_MINOR__ * 10 == CUDART_VERSION, "__CUDACC_VER_MAJOR__/MINOR__");
  check(CUDA_R_32F == 0 && CUDA_R_64F == 1 && CUDA_R_16F == 2 && CUDA_C_32F == 4, "cudaDataType values");
  check(cudaRoundNearest == 0 && cudaRoundMinInf == 3, "cudaRoundMode values");

  const int n = 1000;
  int ha[n], hb[n], want[n], got[n];
  for (int i = 0; i < n; ++i) {
    ha[i] = int(0x9e3779b9u * unsigned(i + 1));
    hb[i] = int(0x85ebca6bu * unsigned(i + 7));
    int s = i;
    for (int k = 0; k < 4; ++k)
      s += static_cast<signed char>(ha[i] >> (8 * k)) * static_cast<signed char>(hb[i] >> (8 * k));
    want[i] = s;
  }
  int *a = nullptr, *b = nullptr, *out = nullptr;
  cudaMalloc(&a, sizeof ha);
  cudaMalloc(&b, sizeof hb);
  cudaMalloc(&out, sizeof got);
  cudaMemcpy(a, ha, sizeof ha, cudaMemcpyHostToDevice);
  cudaMemcpy(b, hb, sizeof hb, cudaMemcpyHostToDevice);
  nvtxRangePushA("dots");
  dots<<<(n + 127) / 128, 128>>>(a, b, out, n);
  nvtxRangePop();
  check(cudaDeviceSynchronize() == cudaSuccess, "the launch");
  cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost);
  int bad = 0;
  for (int i = 0; i < n; ++i) bad += got[i] != want[i];
  check(bad == 0, "__dp4a against the bytes' products");
  cudaFree(a);
  cudaFree(b);
  cudaFree(out);
  if (failures != 0) {
    std::printf("toolkit_headers: %d checks failed\n", failures);
    return 1;
  }
  std::printf("toolkit_headers: PASS\n");
  return 0;
}
