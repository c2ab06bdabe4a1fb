// Memory that both sides address: managed memory written by the host and by
// kernels in turn (with prefetches and advice where the device takes them),
// mapped pinned memory a kernel writes straight into, and a malloc'd buffer
// registered with CUDA so that a kernel can read it in place.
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

// CUDA 13 names a location by a struct; earlier versions by a device number.
static cudaError_t prefetch(const void* p, size_t bytes, int device, bool to_host,
                            cudaStream_t stream) {
#if CUDART_VERSION >= 13000
  cudaMemLocation where = {};
  where.type = to_host ? cudaMemLocationTypeHost : cudaMemLocationTypeDevice;
  where.id = to_host ? 0 : device;
  return cudaMemPrefetchAsync(p, bytes, where, 0, stream);
#else
  return cudaMemPrefetchAsync(p, bytes, to_host ? cudaCpuDeviceId : device, stream);
#endif
}

static cudaError_t advise_preferred_device(const void* p, size_t bytes, int device) {
#if CUDART_VERSION >= 13000
  cudaMemLocation where = {};
  where.type = cudaMemLocationTypeDevice;
  where.id = device;
  return cudaMemAdvise(p, bytes, cudaMemAdviseSetPreferredLocation, where);
#else
  return cudaMemAdvise(p, bytes, cudaMemAdviseSetPreferredLocation, device);
#endif
}

__global__ void twice_plus_one(int* data, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    data[i] = 2 * data[i] + 1;
}

__global__ void write_squares(int* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    out[i] = (i % 30000) * (i % 30000);
}

__global__ void add_mapped(const int* mapped, const int* copied, int* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    out[i] = mapped[i] + copied[i];
}

int main() {
  // Before anything creates the context: host allocations may be mapped.
  CHECK(cudaSetDeviceFlags(cudaDeviceMapHost));
  int device = 0;
  CHECK(cudaGetDevice(&device));
  int managed = 0, concurrent = 0, can_map = 0;
  CHECK(cudaDeviceGetAttribute(&managed, cudaDevAttrManagedMemory, device));
  CHECK(cudaDeviceGetAttribute(&concurrent, cudaDevAttrConcurrentManagedAccess, device));
  CHECK(cudaDeviceGetAttribute(&can_map, cudaDevAttrCanMapHostMemory, device));
  if (!managed || !can_map) {
    std::printf("unified_memory: FAIL (device %d: managed memory %d, mapped host memory %d)\n",
                device, managed, can_map);
    return 1;
  }

  const int n = 1 << 20;
  const size_t bytes = n * sizeof(int);
  int failures = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      std::printf("wrong: %s\n", what);
      ++failures;
    }
  };
  cudaStream_t stream;
  CHECK(cudaStreamCreate(&stream));

  // Managed memory: host, device, host, device.
  int* m;
  CHECK(cudaMallocManaged(&m, bytes));
  for (int i = 0; i < n; ++i)
    m[i] = i - n / 2;
  if (concurrent) {
    // Hints only: where the device can migrate pages on demand.
    CHECK(advise_preferred_device(m, bytes, device));
    CHECK(prefetch(m, bytes, device, false, stream));
  }
  twice_plus_one<<<256, 256, 0, stream>>>(m, n);
  CHECK(cudaGetLastError());
  if (concurrent)
    CHECK(prefetch(m, bytes, device, true, stream));
  CHECK(cudaStreamSynchronize(stream));
  bool good = true;
  for (int i = 0; i < n; ++i)
    good = good && m[i] == 2 * (i - n / 2) + 1;
  expect(good, "managed memory after the first kernel");
  for (int i = 0; i < n; ++i)
    m[i] += 5;
  twice_plus_one<<<256, 256, 0, stream>>>(m, n);
  CHECK(cudaGetLastError());
  CHECK(cudaStreamSynchronize(stream));
  good = true;
  for (int i = 0; i < n; ++i)
    good = good && m[i] == 2 * (2 * (i - n / 2) + 1 + 5) + 1;
  expect(good, "managed memory after the host wrote and a second kernel ran");
  CHECK(cudaFree(m));

  // Zero-copy: the kernel writes pinned host memory through its device address.
  int *h_mapped, *d_mapped;
  CHECK(cudaHostAlloc(&h_mapped, bytes, cudaHostAllocMapped));
  CHECK(cudaHostGetDevicePointer(&d_mapped, h_mapped, 0));
  write_squares<<<256, 256, 0, stream>>>(d_mapped, n);
  CHECK(cudaGetLastError());
  CHECK(cudaStreamSynchronize(stream));
  good = true;
  for (int i = 0; i < n; ++i)
    good = good && h_mapped[i] == (i % 30000) * (i % 30000);
  expect(good, "mapped pinned memory written by a kernel");

  // A plain malloc'd buffer, registered: copied from asynchronously and
  // read in place by the kernel.
  int* plain = static_cast<int*>(std::malloc(bytes));
  if (!plain) {
    std::printf("unified_memory: FAIL (out of host memory)\n");
    return 1;
  }
  for (int i = 0; i < n; ++i)
    plain[i] = 7 * i;
  CHECK(cudaHostRegister(plain, bytes, cudaHostRegisterMapped));
  int *d_plain, *d_copy, *d_sum;
  CHECK(cudaHostGetDevicePointer(&d_plain, plain, 0));
  CHECK(cudaMalloc(&d_copy, bytes));
  CHECK(cudaMalloc(&d_sum, bytes));
  CHECK(cudaMemcpyAsync(d_copy, plain, bytes, cudaMemcpyHostToDevice, stream));
  add_mapped<<<256, 256, 0, stream>>>(d_plain, d_copy, d_sum, n);
  CHECK(cudaGetLastError());
  std::vector<int> sum(n);
  CHECK(cudaMemcpyAsync(sum.data(), d_sum, bytes, cudaMemcpyDeviceToHost, stream));
  CHECK(cudaStreamSynchronize(stream));
  good = true;
  for (int i = 0; i < n; ++i)
    good = good && sum[i] == 14 * i;
  expect(good, "registered host memory read in place and copied");
  CHECK(cudaHostUnregister(plain));
  std::free(plain);

  CHECK(cudaFree(d_copy));
  CHECK(cudaFree(d_sum));
  CHECK(cudaFreeHost(h_mapped));
  CHECK(cudaStreamDestroy(stream));
  std::printf("unified_memory: %s (%d ints; concurrent managed access %s; %d checks failed)\n",
              failures ? "FAIL" : "PASS", n, concurrent ? "yes" : "no", failures);
  return failures ? 1 : 0;
}
