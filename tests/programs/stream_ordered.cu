// Stream-ordered allocation: scratch buffers taken with cudaMallocAsync and
// given back with cudaFreeAsync on two streams, round after round, from the
// default pool with a release threshold; an L2 access-policy window on one
// stream, set and read back; and a kernel whose coefficients come in a
// 16 KiB __grid_constant__ parameter.
#include <cuda_runtime.h>

#include <cstdint>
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

constexpr int kTaps = 4096;  // 16 KiB of floats
constexpr int kThreads = 256;

struct Filter {
  float taps[kTaps];
};

// out[i] = taps[i % kTaps] * in[i] + round.
__global__ void apply_filter(const __grid_constant__ Filter filter, const float* in, float* out, int n,
                             float round) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = filter.taps[i % kTaps] * in[i] + round;
}

__global__ void fill(float* v, int n, float base) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = base + float(i % 100);
}

static int failures = 0;
static void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("stream_ordered: FAILED: %s\n", what);
    ++failures;
  }
}

int main() {
  int device = 0, pools = 0;
  CHECK(cudaGetDevice(&device));
  CHECK(cudaDeviceGetAttribute(&pools, cudaDevAttrMemoryPoolsSupported, device));
  expect(pools == 1, "memory pools supported");

  // Keep up to 4 MiB between rounds instead of giving it back at each
  // synchronisation.
  cudaMemPool_t pool;
  CHECK(cudaDeviceGetDefaultMemPool(&pool, device));
  uint64_t threshold = 4u << 20;
  CHECK(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold));

  cudaStream_t streams[2];
  for (cudaStream_t& s : streams) CHECK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));

  const int n = 1 << 18;
  std::vector<float> in_host(n);
  for (int i = 0; i < n; ++i) in_host[i] = float(i % 37);
  float* in = nullptr;
  CHECK(cudaMalloc(&in, n * sizeof(float)));
  CHECK(cudaMemcpy(in, in_host.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  // The window over the input on the first stream.
  cudaDeviceProp prop;
  CHECK(cudaGetDeviceProperties(&prop, device));
  size_t window_bytes = n * sizeof(float);
  if (window_bytes > size_t(prop.accessPolicyMaxWindowSize)) window_bytes = prop.accessPolicyMaxWindowSize;
  cudaStreamAttrValue attr = {};
  attr.accessPolicyWindow.base_ptr = in;
  attr.accessPolicyWindow.num_bytes = window_bytes;
  attr.accessPolicyWindow.hitRatio = 0.6f;
  attr.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
  attr.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
  CHECK(cudaStreamSetAttribute(streams[0], cudaStreamAttributeAccessPolicyWindow, &attr));
  cudaStreamAttrValue back = {};
  CHECK(cudaStreamGetAttribute(streams[0], cudaStreamAttributeAccessPolicyWindow, &back));
  expect(back.accessPolicyWindow.base_ptr == in && back.accessPolicyWindow.num_bytes == window_bytes &&
             back.accessPolicyWindow.hitRatio == 0.6f &&
             back.accessPolicyWindow.hitProp == cudaAccessPropertyPersisting &&
             back.accessPolicyWindow.missProp == cudaAccessPropertyStreaming,
         "the access-policy window read back");
  attr.accessPolicyWindow.hitRatio = 2.0f;
  expect(cudaStreamSetAttribute(streams[1], cudaStreamAttributeAccessPolicyWindow, &attr) == cudaErrorInvalidValue,
         "a hit ratio above 1 refused");
  cudaGetLastError();

  Filter filter;
  for (int k = 0; k < kTaps; ++k) filter.taps[k] = float(k % 5) - 2.0f;

  const int rounds = 6;
  std::vector<std::vector<float>> results(rounds, std::vector<float>(n));
  const int blocks = (n + kThreads - 1) / kThreads;
  for (int r = 0; r < rounds; ++r) {
    cudaStream_t s = streams[r % 2];
    float *scratch = nullptr, *out = nullptr;
    CHECK(cudaMallocAsync(&scratch, n * sizeof(float), s));
    CHECK(cudaMallocAsync(&out, n * sizeof(float), s));
    fill<<<blocks, kThreads, 0, s>>>(scratch, n, float(r));
    CHECK(cudaGetLastError());
    apply_filter<<<64, kThreads, 0, s>>>(filter, r % 2 == 0 ? in : scratch, out, n, float(r));
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpyAsync(results[r].data(), out, n * sizeof(float), cudaMemcpyDeviceToHost, s));
    CHECK(cudaFreeAsync(scratch, s));
    CHECK(cudaFreeAsync(out, s));
  }
  for (cudaStream_t s : streams) CHECK(cudaStreamSynchronize(s));

  int bad = 0;
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < n; ++i) {
      const float x = r % 2 == 0 ? in_host[i] : float(r) + float(i % 100);
      if (results[r][i] != filter.taps[i % kTaps] * x + float(r)) ++bad;
    }
  expect(bad == 0, "every round's filtered values");

  uint64_t used = 1, reserved = 0;
  CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used));
  CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved));
  expect(used == 0, "no block in use after the frees");
  expect(reserved <= threshold, "the pool keeps at most its release threshold");
  CHECK(cudaMemPoolTrimTo(pool, 0));
  CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved));
  expect(reserved == 0, "trimmed to nothing");

  const char* name = nullptr;
  CHECK(cudaFuncGetName(&name, apply_filter));
  expect(name != nullptr, "the kernel's name");

  for (cudaStream_t s : streams) CHECK(cudaStreamDestroy(s));
  CHECK(cudaFree(in));
  std::printf("stream_ordered: %s (%d rounds of %d floats on 2 streams, %zu-byte parameter; %d values wrong; "
              "%d checks failed)\n",
              failures ? "FAIL" : "PASS", rounds, n, sizeof(Filter), bad, failures);
  return failures ? 1 : 0;
}
