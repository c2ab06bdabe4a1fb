// Four non-blocking streams each copy a chunk of pinned memory in, run a
// kernel on it and copy it back; callbacks queued behind the copies check
// each chunk as soon as its stream is done. A fifth stream, at the highest
// priority, runs a kernel of its own.
#include <cuda_runtime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

constexpr int kStreams = 4;

// y = 3x + 1 (wrapping), several times over, so that the kernel is more
// than a copy.
__global__ void affine_rounds(const unsigned* in, unsigned* out, int n, int rounds) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    unsigned v = in[i];
    for (int r = 0; r < rounds; ++r)
      v = 3u * v + 1u;
    out[i] = v;
  }
}

static unsigned expected_value(unsigned v, int rounds) {
  for (int r = 0; r < rounds; ++r)
    v = 3u * v + 1u;
  return v;
}

struct Chunk {
  const unsigned* in;   // pinned input
  const unsigned* out;  // pinned output, complete when the callback runs
  int n;
  int rounds;
  std::atomic<int> callback_errors{-1};  // -1: the callback has not run
  std::atomic<int> host_func_runs{0};
  std::atomic<int> status{-1};
};

// Runs after everything queued before it on the stream: the output chunk is
// already copied back. Callbacks may not call CUDA, and do not.
static void CUDART_CB check_chunk(cudaStream_t, cudaError_t status, void* user) {
  Chunk* c = static_cast<Chunk*>(user);
  int errors = 0;
  for (int i = 0; i < c->n; ++i)
    errors += c->out[i] != expected_value(c->in[i], c->rounds);
  c->status.store(static_cast<int>(status));
  c->callback_errors.store(errors);
}

static void CUDART_CB count_host_func(void* user) {
  static_cast<Chunk*>(user)->host_func_runs.fetch_add(1);
}

int main() {
  const int n = 1 << 20;
  const int chunk = n / kStreams;
  const int rounds = 8;
  const size_t bytes = n * sizeof(unsigned);

  unsigned *h_in, *h_out;
  CHECK(cudaMallocHost(&h_in, bytes));
  CHECK(cudaHostAlloc(&h_out, bytes, cudaHostAllocDefault));
  for (int i = 0; i < n; ++i) {
    h_in[i] = static_cast<unsigned>(i) * 7u;
    h_out[i] = 0;
  }
  unsigned *d_in, *d_out;
  CHECK(cudaMalloc(&d_in, bytes));
  CHECK(cudaMalloc(&d_out, bytes));

  cudaStream_t streams[kStreams];
  for (auto& st : streams)
    CHECK(cudaStreamCreateWithFlags(&st, cudaStreamNonBlocking));

  Chunk chunks[kStreams];
  for (int k = 0; k < kStreams; ++k) {
    const int off = k * chunk;
    Chunk& c = chunks[k];
    c.in = h_in + off;
    c.out = h_out + off;
    c.n = chunk;
    c.rounds = rounds;
    CHECK(cudaMemcpyAsync(d_in + off, h_in + off, chunk * sizeof(unsigned), cudaMemcpyHostToDevice,
                          streams[k]));
    affine_rounds<<<64, 256, 0, streams[k]>>>(d_in + off, d_out + off, chunk, rounds);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpyAsync(h_out + off, d_out + off, chunk * sizeof(unsigned), cudaMemcpyDeviceToHost,
                          streams[k]));
    CHECK(cudaStreamAddCallback(streams[k], check_chunk, &c, 0));
    CHECK(cudaLaunchHostFunc(streams[k], count_host_func, &c));
  }

  // Meanwhile, a high-priority stream with work of its own.
  int least = 0, greatest = 0;
  CHECK(cudaDeviceGetStreamPriorityRange(&least, &greatest));
  cudaStream_t urgent;
  CHECK(cudaStreamCreateWithPriority(&urgent, cudaStreamNonBlocking, greatest));
  int priority = least;
  CHECK(cudaStreamGetPriority(urgent, &priority));
  unsigned small_in[256], small_out[256];
  for (int i = 0; i < 256; ++i)
    small_in[i] = static_cast<unsigned>(i);
  unsigned* d_small;
  CHECK(cudaMalloc(&d_small, 2 * sizeof(small_in)));
  CHECK(cudaMemcpyAsync(d_small, small_in, sizeof(small_in), cudaMemcpyHostToDevice, urgent));
  affine_rounds<<<2, 128, 0, urgent>>>(d_small, d_small + 256, 256, 1);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpyAsync(small_out, d_small + 256, sizeof(small_out), cudaMemcpyDeviceToHost, urgent));

  for (auto& st : streams)
    CHECK(cudaStreamSynchronize(st));
  CHECK(cudaStreamSynchronize(urgent));

  int chunk_errors = 0, callbacks_missing = 0, host_funcs_missing = 0;
  for (const Chunk& c : chunks) {
    if (c.callback_errors.load() < 0 || c.status.load() != cudaSuccess)
      ++callbacks_missing;
    else
      chunk_errors += c.callback_errors.load();
    if (c.host_func_runs.load() != 1)
      ++host_funcs_missing;
  }
  int final_errors = 0;
  for (int i = 0; i < n; ++i)
    final_errors += h_out[i] != expected_value(h_in[i], rounds);
  int small_errors = 0;
  for (int i = 0; i < 256; ++i)
    small_errors += small_out[i] != 3u * small_in[i] + 1u;
  const bool priority_ok = priority == greatest && greatest <= least;

  for (auto& st : streams)
    CHECK(cudaStreamDestroy(st));
  CHECK(cudaStreamDestroy(urgent));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_small));
  CHECK(cudaFreeHost(h_in));
  CHECK(cudaFreeHost(h_out));

  const bool ok = chunk_errors == 0 && callbacks_missing == 0 && host_funcs_missing == 0 &&
                  final_errors == 0 && small_errors == 0 && priority_ok;
  std::printf("streams: %s (%d streams x %d ints; callbacks missing %d, saw %d wrong; host funcs "
              "missing %d; %d wrong at the end; priority %d in [%d, %d], %d wrong)\n",
              ok ? "PASS" : "FAIL", kStreams, chunk, callbacks_missing, chunk_errors,
              host_funcs_missing, final_errors, priority, greatest, least, small_errors);
  return ok ? 0 : 1;
}
