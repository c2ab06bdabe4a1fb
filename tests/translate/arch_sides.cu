// __CUDA_ARCH__ as nvcc defines it: in kernels and device functions, never
// in host code; a __host__ __device__ function takes the branch of the side
// that calls it. Two files, both compiled for each side, share a header.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch_sides.cuh"

#ifdef __CUDA_ARCH__
#define ARCH_IN_PREPROCESSOR __CUDA_ARCH__
#else
#define ARCH_IN_PREPROCESSOR 0
#endif

static int failures = 0, checks = 0;
static void check(const char* what, long got, long want) {
  ++checks;
  if (got != want) {
    ++failures;
    std::printf("FAILED: %s: got %ld, want %ld\n", what, got, want);
  }
}
#define CHECK_EQ(what, got, want) check(what, long(got), long(want))

__device__ int device_value = 7;
static __device__ int static_device_value = 3;
__constant__ int table[4];
__managed__ int managed_value = 11;

// Only for the device: a branch the host must never see.
__device__ int device_only() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 700
  return 700;
#else
  return 1;
#endif
}

__global__ void sides(int* out) {
  const int t = threadIdx.x;
  out[t] = arch_side() * 10000 + device_only() * 10 + side_tag().arch / 750;
#if __CUDA_ARCH__ >= 700
  out[t] += device_value + static_device_value + table[t] + managed_value;
#endif
}

template <class T>
__global__ void templated(T* out) {
  out[0] = T(arch_side());
}

static __global__ void file_local(int* out) { out[0] = ARCH_IN_PREPROCESSOR; }

__global__ void across_files(int* out) { out[0] = other_device_arch() + scaled{3}.apply(10); }

// The host's objects are built once: the device side runs no constructors.
static int constructed = 0;
struct counted {
  counted() { ++constructed; }
};
static counted host_object;
std::vector<std::string> host_names(2, "host");

int main() {
  // Host code never sees __CUDA_ARCH__; the toolkit's macros are there.
  CHECK_EQ("arch_side() on the host", arch_side(), -1);
  CHECK_EQ("side_tag on the host", side_tag().arch, -1);
  CHECK_EQ("__CUDA_ARCH__ in host code", ARCH_IN_PREPROCESSOR, 0);
  CHECK_EQ("other file's host function", other_host_side(), -1);
  CHECK_EQ("static constructors run once", constructed, 1);
  CHECK_EQ("host global", host_names.size(), 2u);
  static const struct {
    const char* name;
    bool defined;
  } macros[] = {
#define KNOWN(m) {#m, true}
#ifdef __CUDA_RUNTIME_H__
    KNOWN(__CUDA_RUNTIME_H__),
#endif
#ifdef __CUDA_RUNTIME_API_H__
    KNOWN(__CUDA_RUNTIME_API_H__),
#endif
#ifdef __DRIVER_TYPES_H__
    KNOWN(__DRIVER_TYPES_H__),
#endif
#ifdef __VECTOR_TYPES_H__
    KNOWN(__VECTOR_TYPES_H__),
#endif
#ifdef __HOST_DEFINES_H__
    KNOWN(__HOST_DEFINES_H__),
#endif
#ifdef __CUDACC__
    KNOWN(__CUDACC__),
#endif
#ifdef __NVCC__
    KNOWN(__NVCC__),
#endif
#undef KNOWN
  };
  CHECK_EQ("toolkit guards and macros defined", sizeof macros / sizeof macros[0], 7u);
  CHECK_EQ("CUDART_VERSION", CUDART_VERSION, 13000);
  CHECK_EQ("__CUDACC_VER_MAJOR__", __CUDACC_VER_MAJOR__ * 1000 + __CUDACC_VER_MINOR__ * 10, CUDART_VERSION);
  CHECK_EQ("__CUDA_ARCH_LIST__", __CUDA_ARCH_LIST__, 750);
  int version = 0;
  cudaRuntimeGetVersion(&version);
  CHECK_EQ("cudaRuntimeGetVersion", version, CUDART_VERSION);
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  CHECK_EQ("__CUDA_ARCH__ is the device's compute capability", prop.major * 100 + prop.minor * 10, 750);

  int* d = nullptr;
  cudaMalloc(&d, 4 * sizeof(int));
  const int values[4] = {100, 200, 300, 400};
  cudaMemcpyToSymbol(table, values, sizeof values);
  const int sv = 30;
  cudaMemcpyToSymbol(static_device_value, &sv, sizeof sv);
  managed_value = 5000;
  sides<<<1, 4>>>(d);
  int h[4] = {0, 0, 0, 0};
  cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost);
  for (int t = 0; t < 4; ++t)
    CHECK_EQ("kernel: device branches, one copy of each device variable", h[t],
             750 * 10000 + 700 * 10 + 1 + 7 + 30 + values[t] + 5000);

  templated<float><<<1, 1>>>(reinterpret_cast<float*>(d));
  float f = 0;
  cudaMemcpy(&f, d, sizeof f, cudaMemcpyDeviceToHost);
  CHECK_EQ("template kernel", int(f), 750);
  file_local<<<1, 1>>>(d);
  cudaMemcpy(h, d, sizeof(int), cudaMemcpyDeviceToHost);
  CHECK_EQ("static kernel", h[0], 750);

  across_files<<<1, 1>>>(d);
  cudaMemcpy(h, d, sizeof(int), cudaMemcpyDeviceToHost);
  CHECK_EQ("the other file's device function", h[0], 750 + 2 + 30);
  CHECK_EQ("other file's kernel", other_device_side(), 1500);
  other_kernel<<<1, 3>>>(d);
  cudaMemcpy(h, d, 3 * sizeof(int), cudaMemcpyDeviceToHost);
  CHECK_EQ("other file's kernel launched here", h[2], 1500);
  int counter = 0;
  cudaMemcpyFromSymbol(&counter, other_counter, sizeof counter);
  CHECK_EQ("other file's device variable", counter, 4);
  int dv = 0;
  cudaMemcpyFromSymbol(&dv, device_value, sizeof dv);
  CHECK_EQ("device variable read back", dv, 7);
  CHECK_EQ("errors", cudaGetLastError(), cudaSuccess);
  cudaFree(d);
  if (failures != 0) {
    std::printf("arch_sides: %d of %d checks failed\n", failures, checks);
    return 1;
  }
  std::printf("arch_sides: all %d checks passed\n", checks);
  return 0;
}
