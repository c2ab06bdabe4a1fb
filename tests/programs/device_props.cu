// What the device says about itself, through the properties struct and the
// attribute queries, checked for consistency with each other and with a
// launch sized by the occupancy calculator.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

__global__ void squares(long long* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    out[i] = static_cast<long long>(i) * i;
}

int main() {
  int count = 0;
  CHECK(cudaGetDeviceCount(&count));
  int device = 0;
  CHECK(cudaGetDevice(&device));
  cudaDeviceProp prop;
  CHECK(cudaGetDeviceProperties(&prop, device));

  int clock_khz = 0, warp = 0, max_threads = 0, sms = 0, major = 0, minor = 0, shared = 0,
      max_block_x = 0, max_grid_x = 0;
  CHECK(cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device));
  CHECK(cudaDeviceGetAttribute(&warp, cudaDevAttrWarpSize, device));
  CHECK(cudaDeviceGetAttribute(&max_threads, cudaDevAttrMaxThreadsPerBlock, device));
  CHECK(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device));
  CHECK(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
  CHECK(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device));
  CHECK(cudaDeviceGetAttribute(&shared, cudaDevAttrMaxSharedMemoryPerBlock, device));
  CHECK(cudaDeviceGetAttribute(&max_block_x, cudaDevAttrMaxBlockDimX, device));
  CHECK(cudaDeviceGetAttribute(&max_grid_x, cudaDevAttrMaxGridDimX, device));
  int driver = 0, runtime = 0;
  CHECK(cudaDriverGetVersion(&driver));
  CHECK(cudaRuntimeGetVersion(&runtime));

  std::printf("device %d of %d: %s, compute capability %d.%d, %d multiprocessors, warp size %d, "
              "%d threads per block, %zu bytes of shared memory per block, clock %d kHz\n",
              device, count, prop.name, prop.major, prop.minor, prop.multiProcessorCount,
              prop.warpSize, prop.maxThreadsPerBlock, prop.sharedMemPerBlock, clock_khz);
  std::printf("driver %d, runtime %d, built with CUDART_VERSION %d\n", driver, runtime,
              CUDART_VERSION);

  cudaFuncAttributes attr;
  CHECK(cudaFuncGetAttributes(&attr, squares));
  int min_grid = 0, block = 0;
  CHECK(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, squares, 0, 0));
  std::printf("squares: %d registers, up to %d threads per block; occupancy suggests %d threads, "
              "%d blocks\n",
              attr.numRegs, attr.maxThreadsPerBlock, block, min_grid);

  const int n = 1 << 18;
  long long* d_out;
  CHECK(cudaMalloc(&d_out, n * sizeof(long long)));
  squares<<<min_grid, block>>>(d_out, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::vector<long long> out(n);
  CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(long long), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_out));
  int bad = 0;
  for (int i = 0; i < n; ++i)
    bad += out[i] != static_cast<long long>(i) * i;

  int failures = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      std::printf("inconsistent: %s\n", what);
      ++failures;
    }
  };
  expect(count >= 1 && device >= 0 && device < count, "device count and current device");
  expect(prop.warpSize == 32 && warp == 32, "warp size 32");
  expect(warp == prop.warpSize && max_threads == prop.maxThreadsPerBlock &&
             sms == prop.multiProcessorCount && major == prop.major && minor == prop.minor &&
             static_cast<size_t>(shared) == prop.sharedMemPerBlock &&
             max_block_x == prop.maxThreadsDim[0] && max_grid_x == prop.maxGridSize[0],
         "attributes agree with the properties");
  expect(sms >= 1 && clock_khz > 0 && shared >= 16 * 1024 && major >= 1, "plausible values");
  expect(max_threads >= 1024 && max_block_x >= 1 && max_block_x <= max_threads, "block limits");
  // The runtime in use is of the major version built against; the driver
  // is at least that new.
  expect(runtime / 1000 == CUDART_VERSION / 1000 && driver / 1000 >= runtime / 1000, "versions");
  expect(attr.maxThreadsPerBlock >= 1 && attr.maxThreadsPerBlock <= max_threads && attr.numRegs >= 0,
         "kernel attributes");
  expect(block >= 1 && block <= attr.maxThreadsPerBlock && min_grid >= sms,
         "occupancy block size");
  expect(bad == 0, "squares computed with the suggested block size");

  std::printf("device_props: %s (%d inconsistencies)\n", failures ? "FAIL" : "PASS", failures);
  return failures ? 1 : 0;
}
