// The host works while the device does: copies and a kernel are queued on
// one stream, the host computes its reference and polls an event until the
// device is done. A second stream waits on an event of the first before it
// consumes the first's output. Events time the work; an event made without
// timing must refuse to be timed.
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

// A xorshift step per round, so that every output depends on its input.
__host__ __device__ inline unsigned mix(unsigned v, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
  }
  return v;
}

__global__ void mix_kernel(const unsigned* in, unsigned* out, int n, int rounds) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    out[i] = mix(in[i], rounds);
}

// Consumes the first stream's output.
__global__ void fold_kernel(const unsigned* mixed, unsigned* folded, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    folded[i] = mixed[i] ^ mixed[n - 1 - i];
}

int main() {
  const int n = 1 << 21;
  const int rounds = 16;
  const size_t bytes = n * sizeof(unsigned);

  unsigned *h_in, *h_mixed, *h_folded;
  CHECK(cudaMallocHost(&h_in, bytes));
  CHECK(cudaMallocHost(&h_mixed, bytes));
  CHECK(cudaMallocHost(&h_folded, bytes));
  for (int i = 0; i < n; ++i)
    h_in[i] = static_cast<unsigned>(i) * 2654435761u + 1u;

  unsigned *d_in, *d_mixed, *d_folded;
  CHECK(cudaMalloc(&d_in, bytes));
  CHECK(cudaMalloc(&d_mixed, bytes));
  CHECK(cudaMalloc(&d_folded, bytes));

  cudaStream_t producer, consumer;
  CHECK(cudaStreamCreate(&producer));
  CHECK(cudaStreamCreate(&consumer));
  cudaEvent_t start, mixed_ready, stop, untimed;
  CHECK(cudaEventCreate(&start));
  CHECK(cudaEventCreate(&mixed_ready));
  CHECK(cudaEventCreate(&stop));
  CHECK(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));

  CHECK(cudaEventRecord(start, producer));
  CHECK(cudaMemcpyAsync(d_in, h_in, bytes, cudaMemcpyHostToDevice, producer));
  mix_kernel<<<256, 256, 0, producer>>>(d_in, d_mixed, n, rounds);
  CHECK(cudaGetLastError());
  CHECK(cudaEventRecord(mixed_ready, producer));
  CHECK(cudaMemcpyAsync(h_mixed, d_mixed, bytes, cudaMemcpyDeviceToHost, producer));
  CHECK(cudaEventRecord(stop, producer));
  CHECK(cudaEventRecord(untimed, producer));

  // The consumer may start only once the producer's kernel is done.
  CHECK(cudaStreamWaitEvent(consumer, mixed_ready, 0));
  fold_kernel<<<256, 256, 0, consumer>>>(d_mixed, d_folded, n);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpyAsync(h_folded, d_folded, bytes, cudaMemcpyDeviceToHost, consumer));

  // The host's share: the reference, a slice per poll, until the device is done.
  std::vector<unsigned> expected(n);
  int computed = 0, polls = 0, not_ready = 0;
  const int slice = 1 << 14;
  for (;;) {
    const cudaError_t q = cudaEventQuery(stop);
    ++polls;
    if (q == cudaSuccess)
      break;
    if (q != cudaErrorNotReady) {
      std::printf("async_api: FAIL (cudaEventQuery returned %s)\n", cudaGetErrorString(q));
      return 1;
    }
    ++not_ready;
    for (int end = computed + slice; computed < end && computed < n; ++computed)
      expected[computed] = mix(h_in[computed], rounds);
  }
  const int computed_while_waiting = computed;
  for (; computed < n; ++computed)
    expected[computed] = mix(h_in[computed], rounds);

  float ms = -1.0f;
  CHECK(cudaEventElapsedTime(&ms, start, stop));
  float ignored = 0.0f;
  const cudaError_t untimed_status = cudaEventElapsedTime(&ignored, start, untimed);
  (void)cudaGetLastError();  // that failure is expected; do not leave it behind
  CHECK(cudaStreamSynchronize(consumer));

  int bad_mixed = 0, bad_folded = 0;
  for (int i = 0; i < n; ++i) {
    bad_mixed += h_mixed[i] != expected[i];
    bad_folded += h_folded[i] != (expected[i] ^ expected[n - 1 - i]);
  }

  CHECK(cudaEventDestroy(start));
  CHECK(cudaEventDestroy(mixed_ready));
  CHECK(cudaEventDestroy(stop));
  CHECK(cudaEventDestroy(untimed));
  CHECK(cudaStreamDestroy(producer));
  CHECK(cudaStreamDestroy(consumer));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_mixed));
  CHECK(cudaFree(d_folded));
  CHECK(cudaFreeHost(h_in));
  CHECK(cudaFreeHost(h_mixed));
  CHECK(cudaFreeHost(h_folded));

  const bool ok = bad_mixed == 0 && bad_folded == 0 && ms >= 0.0f && untimed_status != cudaSuccess;
  std::printf("async_api: %s (%d polls, %d not ready, %d of %d reference values computed while "
              "waiting; %.3f ms; untimed event: %s; %d + %d wrong)\n",
              ok ? "PASS" : "FAIL", polls, not_ready, computed_while_waiting, n, ms,
              cudaGetErrorName(untimed_status), bad_mixed, bad_folded);
  return ok ? 0 : 1;
}
