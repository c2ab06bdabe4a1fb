// assert in a kernel: a launch over clean data passes, a launch over data
// with one bad element stops with cudaErrorAssert, and that error stays:
// every later call reports it. The program passes when that is what it saw.
#undef NDEBUG  // the Release build defines it, which would compile the assert away
#include <cassert>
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

__global__ void check_non_negative(const int* data, int n, int* sum) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    assert(data[i] >= 0);
    atomicAdd(sum, data[i] & 1);
  }
}

int main() {
  const int n = 1 << 16;
  const int bad_index = 12345;
  std::vector<int> data(n);
  for (int i = 0; i < n; ++i)
    data[i] = i % 1000;

  int *d_data, *d_sum;
  CHECK(cudaMalloc(&d_data, n * sizeof(int)));
  CHECK(cudaMalloc(&d_sum, sizeof(int)));
  CHECK(cudaMemcpy(d_data, data.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_sum, 0, sizeof(int)));

  // Clean data: the assert holds everywhere.
  check_non_negative<<<n / 256, 256>>>(d_data, n, d_sum);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  int odd = 0;
  CHECK(cudaMemcpy(&odd, d_sum, sizeof(int), cudaMemcpyDeviceToHost));
  int expected_odd = 0;
  for (int v : data)
    expected_odd += v & 1;

  // One bad element.
  data[bad_index] = -1;
  CHECK(cudaMemcpy(d_data + bad_index, &data[bad_index], sizeof(int), cudaMemcpyHostToDevice));
  std::fflush(stdout);
  check_non_negative<<<n / 256, 256>>>(d_data, n, d_sum);
  // The launch itself is good; the kernel may have failed already, and an
  // asynchronous failure is any later call's to report.
  const cudaError_t at_launch = cudaGetLastError();
  const cudaError_t at_sync = cudaDeviceSynchronize();

  // The error is sticky: it comes back from every call after it.
  const cudaError_t again_sync = cudaDeviceSynchronize();
  const cudaError_t last = cudaGetLastError();
  const cudaError_t still_last = cudaGetLastError();
  void* more = nullptr;
  const cudaError_t at_malloc = cudaMalloc(&more, 16);
  int scratch = 0;
  const cudaError_t at_memcpy = cudaMemcpy(&scratch, d_sum, sizeof(int), cudaMemcpyDeviceToHost);

  std::printf("launch: %s; synchronize: %s; then synchronize: %s, last error: %s, %s, malloc: %s, "
              "memcpy: %s\n",
              cudaGetErrorName(at_launch), cudaGetErrorName(at_sync), cudaGetErrorName(again_sync),
              cudaGetErrorName(last), cudaGetErrorName(still_last), cudaGetErrorName(at_malloc),
              cudaGetErrorName(at_memcpy));
  const bool ok = odd == expected_odd && (at_launch == cudaSuccess || at_launch == cudaErrorAssert) &&
                  at_sync == cudaErrorAssert &&
                  again_sync == cudaErrorAssert && last == cudaErrorAssert &&
                  still_last == cudaErrorAssert && at_malloc == cudaErrorAssert &&
                  at_memcpy == cudaErrorAssert;
  // No cleanup: after a device assert the context is unusable until the process ends.
  std::printf("device_assert: %s (clean run counted %d odd values of %d; the bad run %s)\n",
              ok ? "PASS" : "FAIL", odd, expected_odd,
              ok ? "stopped with a sticky cudaErrorAssert" : "did not behave as CUDA documents");
  return ok ? 0 : 1;
}
