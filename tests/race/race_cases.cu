// Kernels with a race and their corrected twins, as CUDA programmers write
// them: in the racecheck build each faulty one must be reported (both lines
// marked `race: <case>` below, and the kind of memory) and fail its launch
// with kylcuErrorRace; each twin must run silently and give the right answer.
//   race_cases <case>         the faulty kernel
//   race_cases <case> fixed   its twin
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

constexpr int kBlock = 256;

// A tree reduction in shared memory whose levels are not separated by a barrier.
__global__ void tree_sum(const float* in, float* out, bool fixed) {
  __shared__ float s[kBlock];
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * kBlock + t];
  __syncthreads();
  for (unsigned stride = kBlock / 2; stride > 0; stride /= 2) {
    if (t < stride) s[t] += s[t + stride];  // race: tree
    if (fixed) __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}

// Two smoothing steps per round, a into b and b back into a: the barrier
// between the rounds is missing, so a thread of the next round overwrites b
// while its neighbour still reads it.
constexpr int kCells = 128;
__global__ void smooth(const float* in, float* out, int rounds, bool fixed) {
  __shared__ float a[kCells], b[kCells];
  const unsigned t = threadIdx.x, l = (t + kCells - 1) % kCells, r = (t + 1) % kCells;
  a[t] = in[t];
  __syncthreads();
  for (int k = 0; k < rounds; ++k) {
    b[t] = (a[l] + a[t] + a[r]) / 3;  // race: double
    __syncthreads();
    a[t] = (b[l] + b[t] + b[r]) / 3;  // race: double
    if (fixed) __syncthreads();
  }
  out[t] = a[t];
}

// The last warp's reduction written for lockstep warps, without __syncwarp.
__global__ void warp_sum(const int* in, int* out, bool fixed) {
  __shared__ volatile int s[64];
  const unsigned t = threadIdx.x;
  s[t] = in[t];
  __syncthreads();
  if (t < 32) {
    if (!fixed) {
      s[t] += s[t + 32];  // race: warp
      s[t] += s[t + 16];  // race: warp
      s[t] += s[t + 8];   // race: warp
      s[t] += s[t + 4];   // race: warp
      s[t] += s[t + 2];   // race: warp
      s[t] += s[t + 1];   // race: warp
    } else {
      int v = s[t] + s[t + 32];
      for (int d = 16; d > 0; d /= 2) {
        __syncwarp();
        s[t] = v;
        __syncwarp();
        v += s[t + d];
      }
      __syncwarp();
      s[t] = v;
    }
  }
  if (t == 0) *out = s[0];
}

// A butterfly over a warp's sums in shared memory, each lane adding its
// partner's, written for lanes in lockstep: without __syncwarp a lane may
// read a partner that has already added.
__global__ void butterfly(const int* in, int* out, bool fixed) {
  __shared__ int s[32];
  const unsigned t = threadIdx.x;
  s[t] = in[t];
  __syncwarp();
  for (unsigned d = 16; d > 0; d /= 2) {
    if (!fixed) {
      s[t] += s[t ^ d];  // race: butterfly
    } else {
      const int v = s[t] + s[t ^ d];
      __syncwarp();
      s[t] = v;
      __syncwarp();
    }
  }
  out[t] = s[t];
}

// Every block's first thread adds to one global counter.
__global__ void count_blocks(int* total, bool fixed) {
  if (threadIdx.x != 0) return;
  if (fixed)
    atomicAdd(total, 1);
  else
    *total += 1;  // race: global
}

// One stream fills a buffer and another doubles it: without an event
// between them the two streams' kernels may run at once.
__global__ void fill_ones(int* p) { p[threadIdx.x] = 1; }  // race: streams
__global__ void double_into(const int* p, int* out) { out[threadIdx.x] = 2 * p[threadIdx.x]; }  // race: streams
__global__ void idle() {}

// One block writes the table that the other block reads through a texture,
// with nothing to order them; the twin reads it in the next launch.
__global__ void write_table(float* table, cudaTextureObject_t t, float* out, bool fixed) {
  if (blockIdx.x == 0)
    table[threadIdx.x] = float(threadIdx.x + 1);  // race: texture
  else if (!fixed)
    out[threadIdx.x] = tex1Dfetch<float>(t, int(threadIdx.x));
}
__global__ void fetch_table(cudaTextureObject_t t, float* out) { out[threadIdx.x] = tex1Dfetch<float>(t, int(threadIdx.x)); }

// The last block to finish sums the blocks' partial sums: each block's
// first thread writes its sum, fences, and takes a ticket; relaxed atomics
// with a fence, which must give no report. Without the fence the ticket
// orders nothing: the last block's read of a partial sum races with the
// write of the block that made it, and the report names both.
__device__ unsigned int retired = 0;
__global__ void sum_last_block(const float* in, float* partial, float* result, bool fixed) {
  __shared__ float s[kBlock];
  __shared__ bool am_last;
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * kBlock + t];
  __syncthreads();
  for (unsigned stride = kBlock / 2; stride > 0; stride /= 2) {
    if (t < stride) s[t] += s[t + stride];
    __syncthreads();
  }
  if (t == 0) {
    partial[blockIdx.x] = s[0];  // last_block: write
    if (fixed) __threadfence();
    const unsigned ticket = atomicInc(&retired, gridDim.x);
    am_last = ticket == gridDim.x - 1;
  }
  __syncthreads();
  if (am_last && t == 0) {
    float total = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) total += partial[b];  // last_block: read
    *result = total;
    retired = 0;
  }
}

// Each neighbour's value through shared memory declared in each of the
// places CUDA allows: without the barrier a thread reads its neighbour's
// element before the neighbour wrote it.
constexpr int kRing = 64;
extern __shared__ float ring_file[];
__shared__ float ring_namespace[kRing];

__global__ void ring_extern_file(const float* in, float* out, bool fixed) {
  const unsigned t = threadIdx.x;
  ring_file[t] = in[t];  // race: ring_extern_file
  if (fixed) __syncthreads();
  out[blockIdx.x * kRing + t] = ring_file[(t + 1) % kRing];  // race: ring_extern_file
}

__global__ void ring_extern_kernel(const float* in, float* out, bool fixed) {
  extern __shared__ float ring[];
  const unsigned t = threadIdx.x;
  ring[t] = in[t];  // race: ring_extern_kernel
  if (fixed) __syncthreads();
  out[blockIdx.x * kRing + t] = ring[(t + 1) % kRing];  // race: ring_extern_kernel
}

__global__ void ring_namespace_scope(const float* in, float* out, bool fixed) {
  const unsigned t = threadIdx.x;
  ring_namespace[t] = in[t];  // race: ring_namespace_scope
  if (fixed) __syncthreads();
  out[blockIdx.x * kRing + t] = ring_namespace[(t + 1) % kRing];  // race: ring_namespace_scope
}

__global__ void ring_static(const float* in, float* out, bool fixed) {
  static __shared__ float ring[kRing];
  const unsigned t = threadIdx.x;
  ring[t] = in[t];  // race: ring_static
  if (fixed) __syncthreads();
  out[blockIdx.x * kRing + t] = ring[(t + 1) % kRing];  // race: ring_static
}

template <class T>
__global__ void ring_template(const T* in, T* out, bool fixed) {
  __shared__ T ring[kRing];
  const unsigned t = threadIdx.x;
  ring[t] = in[t];  // race: ring_template
  if (fixed) __syncthreads();
  out[blockIdx.x * kRing + t] = ring[(t + 1) % kRing];  // race: ring_template
}

__device__ float ring_pass(float v, bool fixed) {
  __shared__ float ring[kRing];
  const unsigned t = threadIdx.x;
  ring[t] = v;  // race: ring_device_function
  if (fixed) __syncthreads();
  return ring[(t + 1) % kRing];  // race: ring_device_function
}
__global__ void ring_device_function(const float* in, float* out, bool fixed) {
  out[blockIdx.x * kRing + threadIdx.x] = ring_pass(in[threadIdx.x], fixed);
}

// A kernel given a block the host has freed.
__global__ void copy_block(const int* p, int* out) { out[threadIdx.x] = p[threadIdx.x]; }

__global__ void write_index(int* p) { p[threadIdx.x] = int(threadIdx.x); }  // race: host

namespace {

int fails = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++fails;
  }
}

// A faulty kernel's launch fails at the next synchronisation; its twin's
// succeeds.
void check_sync(bool fixed) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (fixed) {
    check(e == cudaSuccess, "the corrected kernel synchronises without an error");
  } else {
    std::printf("cudaDeviceSynchronize: %s: %s\n", cudaGetErrorName(e), cudaGetErrorString(e));
    check(e == kylcuErrorRace, "the racy launch fails with kylcuErrorRace");
    check(cudaGetLastError() == kylcuErrorRace, "and so does the last error");
  }
}

void run_tree(bool fixed) {
  std::vector<float> h(kBlock, 1.0f);
  float *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kBlock * sizeof(float));
  cudaMalloc(&out, sizeof(float));
  cudaMemcpy(in, h.data(), kBlock * sizeof(float), cudaMemcpyHostToDevice);
  tree_sum<<<1, kBlock>>>(in, out, fixed);
  check_sync(fixed);
  float sum = 0;
  cudaMemcpy(&sum, out, sizeof sum, cudaMemcpyDeviceToHost);
  if (fixed) check(sum == float(kBlock), "the tree reduction's sum");
  cudaFree(in);
  cudaFree(out);
}

void run_double(bool fixed) {
  std::vector<float> h(kCells), want(kCells);
  for (int i = 0; i < kCells; ++i) h[i] = float(i % 7);
  std::vector<float> a = h, b(kCells);
  const int rounds = 4;
  for (int k = 0; k < rounds; ++k) {
    for (int i = 0; i < kCells; ++i) b[i] = (a[(i + kCells - 1) % kCells] + a[i] + a[(i + 1) % kCells]) / 3;
    for (int i = 0; i < kCells; ++i) a[i] = (b[(i + kCells - 1) % kCells] + b[i] + b[(i + 1) % kCells]) / 3;
  }
  float *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kCells * sizeof(float));
  cudaMalloc(&out, kCells * sizeof(float));
  cudaMemcpy(in, h.data(), kCells * sizeof(float), cudaMemcpyHostToDevice);
  smooth<<<1, kCells>>>(in, out, rounds, fixed);
  check_sync(fixed);
  std::vector<float> got(kCells);
  cudaMemcpy(got.data(), out, kCells * sizeof(float), cudaMemcpyDeviceToHost);
  if (fixed) check(got == a, "the smoothed cells");
  cudaFree(in);
  cudaFree(out);
}

void run_warp(bool fixed) {
  std::vector<int> h(64);
  int want = 0;
  for (int i = 0; i < 64; ++i) want += h[i] = i * 3 + 1;
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, 64 * sizeof(int));
  cudaMalloc(&out, sizeof(int));
  cudaMemcpy(in, h.data(), 64 * sizeof(int), cudaMemcpyHostToDevice);
  warp_sum<<<1, 64>>>(in, out, fixed);
  check_sync(fixed);
  int sum = 0;
  cudaMemcpy(&sum, out, sizeof sum, cudaMemcpyDeviceToHost);
  if (fixed) check(sum == want, "the warp's sum");
  cudaFree(in);
  cudaFree(out);
}

void run_butterfly(bool fixed) {
  std::vector<int> h(32);
  int want = 0;
  for (int i = 0; i < 32; ++i) want += h[i] = i * i + 5;
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, 32 * sizeof(int));
  cudaMalloc(&out, 32 * sizeof(int));
  cudaMemcpy(in, h.data(), 32 * sizeof(int), cudaMemcpyHostToDevice);
  butterfly<<<1, 32>>>(in, out, fixed);
  check_sync(fixed);
  cudaMemcpy(h.data(), out, 32 * sizeof(int), cudaMemcpyDeviceToHost);
  if (fixed) check(std::all_of(h.begin(), h.end(), [&](int v) { return v == want; }), "every lane's sum");
  cudaFree(in);
  cudaFree(out);
}

void run_global(bool fixed) {
  int* total = nullptr;
  cudaMalloc(&total, sizeof(int));
  cudaMemset(total, 0, sizeof(int));
  count_blocks<<<8, 32>>>(total, fixed);
  check_sync(fixed);
  int got = 0;
  cudaMemcpy(&got, total, sizeof got, cudaMemcpyDeviceToHost);
  if (fixed) check(got == 8, "the blocks counted");
  cudaFree(total);
}

void run_streams(bool fixed) {
  const int n = 64;
  int *p = nullptr, *out = nullptr;
  cudaMalloc(&p, n * sizeof(int));
  cudaMalloc(&out, n * sizeof(int));
  cudaMemset(p, 0, n * sizeof(int));
  cudaStream_t a = nullptr, b = nullptr;
  cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
  cudaEvent_t filled = nullptr;
  cudaEventCreateWithFlags(&filled, cudaEventDisableTiming);
  fill_ones<<<1, n, 0, a>>>(p);
  cudaEventRecord(filled, a);
  // More work on the first stream, which has likely all run before the
  // second stream's kernel starts: still no ordering between the two.
  idle<<<4, 32, 0, a>>>();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (fixed) cudaStreamWaitEvent(b, filled, 0);
  double_into<<<1, n, 0, b>>>(p, out);
  check_sync(fixed);
  std::vector<int> got(n);
  cudaMemcpy(got.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost);
  if (fixed) check(got == std::vector<int>(n, 2), "the second stream doubles what the first filled");
  cudaEventDestroy(filled);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaFree(p);
  cudaFree(out);
}

void run_texture(bool fixed) {
  const int n = 64;
  float *table = nullptr, *out = nullptr;
  cudaMalloc(&table, n * sizeof(float));
  cudaMalloc(&out, n * sizeof(float));
  cudaMemset(table, 0, n * sizeof(float));
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = table;
  res.res.linear.desc = cudaCreateChannelDesc<float>();
  res.res.linear.sizeInBytes = n * sizeof(float);
  cudaTextureDesc desc = {};
  cudaTextureObject_t t = 0;
  check(cudaCreateTextureObject(&t, &res, &desc, nullptr) == cudaSuccess, "the texture object");
  write_table<<<2, n>>>(table, t, out, fixed);
  if (fixed) fetch_table<<<1, n>>>(t, out);
  check_sync(fixed);
  std::vector<float> got(n);
  cudaMemcpy(got.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost);
  if (fixed) check(got[0] == 1 && got[n - 1] == float(n), "the texture reads what the first launch wrote");
  cudaDestroyTextureObject(t);
  cudaFree(table);
  cudaFree(out);
}

// The host refills a page-locked buffer while an asynchronous copy from it
// may still be reading it.
void run_copy(bool fixed) {
  const int n = 1024;
  int *h = nullptr, *d = nullptr;
  cudaMallocHost(&h, n * sizeof(int));
  cudaMalloc(&d, n * sizeof(int));
  for (int i = 0; i < n; ++i) h[i] = i;
  cudaStream_t s = nullptr;
  cudaStreamCreate(&s);
  cudaMemcpyAsync(d, h, n * sizeof(int), cudaMemcpyHostToDevice, s);
  if (fixed) cudaStreamSynchronize(s);
  for (int i = 0; i < n; ++i) h[i] = -1;  // race: copy
  check_sync(fixed);
  std::vector<int> got(n);
  cudaMemcpy(got.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost);
  if (fixed) check(got[0] == 0 && got[n - 1] == n - 1, "the copy took the buffer as it was");
  cudaStreamDestroy(s);
  cudaFreeHost(h);
  cudaFree(d);
}

void run_last_block(bool fixed) {
  // Enough blocks that the writer is seldom the last block's neighbour.
  const unsigned blocks = fixed ? 8 : 96;
  std::vector<float> h(blocks * kBlock);
  for (size_t i = 0; i < h.size(); ++i) h[i] = float(i % 5);
  float want = 0;
  for (float v : h) want += v;
  float *in = nullptr, *partial = nullptr, *result = nullptr;
  cudaMalloc(&in, h.size() * sizeof(float));
  cudaMalloc(&partial, blocks * sizeof(float));
  cudaMalloc(&result, sizeof(float));
  cudaMemcpy(in, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
  for (int round = 0; round < (fixed ? 3 : 1); ++round) {
    sum_last_block<<<blocks, kBlock>>>(in, partial, result, fixed);
    check_sync(fixed);
    float got = 0;
    cudaMemcpy(&got, result, sizeof got, cudaMemcpyDeviceToHost);
    if (fixed) check(got == want, "the last block's total");
  }
  if (!fixed) {
    // The failed launch may have left the ticket counter anywhere.
    const unsigned zero = 0;
    cudaMemcpyToSymbol(retired, &zero, sizeof zero);
  }
  cudaFree(in);
  cudaFree(partial);
  cudaFree(result);
}

// The host reads a kernel's output in managed memory; without waiting for
// the kernel first, that is a race (on a GPU the kernel may not have run).
void run_host(bool fixed) {
  int* m = nullptr;
  cudaMallocManaged(&m, 64 * sizeof(int));
  write_index<<<1, 64>>>(m);
  if (fixed) {
    check_sync(true);
    check(m[5] == 5, "the host reads the kernel's output");
  } else {
    // Launches are asynchronous: what this read sees is unknown, and either
    // side may be the one that finds the race.
    const volatile int seen = m[5];  // race: host
    (void)seen;
    check_sync(false);
  }
  cudaFree(m);
}

// Under racecheck the read of freed memory fails the launch, as an
// illegal address does on a GPU.
void run_freed(bool fixed) {
  int *p = nullptr, *out = nullptr;
  cudaMalloc(&p, 64 * sizeof(int));
  cudaMalloc(&out, 64 * sizeof(int));
  cudaMemset(p, 0, 64 * sizeof(int));
  if (!fixed) cudaFree(p);
  copy_block<<<1, 64>>>(p, out);
  const cudaError_t e = cudaDeviceSynchronize();
  std::printf("cudaDeviceSynchronize: %s\n", cudaGetErrorName(e));
  if (fixed) {
    check(e == cudaSuccess, "the kernel on a live block synchronises without an error");
    cudaFree(p);
  } else {
    check(e == cudaErrorIllegalAddress, "the kernel on a freed block fails with cudaErrorIllegalAddress");
    check(cudaGetLastError() == cudaErrorIllegalAddress, "and so does the last error");
  }
  cudaFree(out);
}

// Two racy kernels one after the other: with KYLCU_RACECHECK_CONTINUE set
// both races are reported, both launches succeed and the program's own
// output is whole.
void run_continue(bool fixed) {
  std::vector<float> h(kBlock, 1.0f);
  float *in = nullptr, *out = nullptr;
  int* total = nullptr;
  cudaMalloc(&in, kBlock * sizeof(float));
  cudaMalloc(&out, sizeof(float));
  cudaMalloc(&total, sizeof(int));
  cudaMemcpy(in, h.data(), kBlock * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemset(total, 0, sizeof(int));
  tree_sum<<<1, kBlock>>>(in, out, fixed);
  const cudaError_t first = cudaDeviceSynchronize();
  count_blocks<<<8, 32>>>(total, fixed);
  const cudaError_t second = cudaDeviceSynchronize();
  check(first == cudaSuccess && second == cudaSuccess, "both launches go on");
  float sum = 0;
  int got = 0;
  cudaMemcpy(&sum, out, sizeof sum, cudaMemcpyDeviceToHost);
  cudaMemcpy(&got, total, sizeof got, cudaMemcpyDeviceToHost);
  std::printf("the sum: %g, the blocks: %d\n", sum, got);
  if (fixed) check(sum == float(kBlock) && got == 8, "the corrected kernels' answers");
  cudaFree(in);
  cudaFree(out);
  cudaFree(total);
}

void run_ring(const char* form, bool fixed) {
  // Two blocks, each with its own half of out.
  std::vector<float> h(kRing), got(2 * kRing);
  for (int i = 0; i < kRing; ++i) h[i] = float(i * i % 17);
  float *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kRing * sizeof(float));
  cudaMalloc(&out, 2 * kRing * sizeof(float));
  cudaMemcpy(in, h.data(), kRing * sizeof(float), cudaMemcpyHostToDevice);
  const size_t dynamic = kRing * sizeof(float);
  if (std::strcmp(form, "extern_file") == 0) ring_extern_file<<<2, kRing, dynamic>>>(in, out, fixed);
  if (std::strcmp(form, "extern_kernel") == 0) ring_extern_kernel<<<2, kRing, dynamic>>>(in, out, fixed);
  if (std::strcmp(form, "namespace_scope") == 0) ring_namespace_scope<<<2, kRing>>>(in, out, fixed);
  if (std::strcmp(form, "static") == 0) ring_static<<<2, kRing>>>(in, out, fixed);
  if (std::strcmp(form, "template") == 0) ring_template<float><<<2, kRing>>>(in, out, fixed);
  if (std::strcmp(form, "device_function") == 0) ring_device_function<<<2, kRing>>>(in, out, fixed);
  check_sync(fixed);
  cudaMemcpy(got.data(), out, 2 * kRing * sizeof(float), cudaMemcpyDeviceToHost);
  bool same = true;
  for (int i = 0; i < 2 * kRing; ++i) same = same && got[i] == h[(i + 1) % kRing];
  if (fixed) check(same, "each thread reads its neighbour's value");
  cudaFree(in);
  cudaFree(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s tree|double|warp|butterfly|global|streams|copy|last_block|host|texture|freed|continue|ring_<form> [fixed]\n", argv[0]);
    return 2;
  }
  const bool fixed = argc > 2 && std::strcmp(argv[2], "fixed") == 0;
  size_t free_before = 0, free_after = 0, total = 0;
  cudaMemGetInfo(&free_before, &total);
  const char* c = argv[1];
  if (std::strcmp(c, "tree") == 0) {
    run_tree(fixed);
  } else if (std::strcmp(c, "double") == 0) {
    run_double(fixed);
  } else if (std::strcmp(c, "warp") == 0) {
    run_warp(fixed);
  } else if (std::strcmp(c, "butterfly") == 0) {
    run_butterfly(fixed);
  } else if (std::strcmp(c, "global") == 0) {
    run_global(fixed);
  } else if (std::strcmp(c, "streams") == 0) {
    run_streams(fixed);
  } else if (std::strcmp(c, "copy") == 0) {
    run_copy(fixed);
  } else if (std::strcmp(c, "last_block") == 0) {
    run_last_block(fixed);
  } else if (std::strcmp(c, "host") == 0) {
    run_host(fixed);
  } else if (std::strcmp(c, "texture") == 0) {
    run_texture(fixed);
  } else if (std::strcmp(c, "continue") == 0) {
    run_continue(fixed);
  } else if (std::strcmp(c, "freed") == 0) {
    run_freed(fixed);
  } else if (std::strncmp(c, "ring_", 5) == 0) {
    run_ring(c + 5, fixed);
  } else {
    std::printf("no case %s\n", c);
    return 2;
  }
  cudaMemGetInfo(&free_after, &total);
  check(free_after == free_before, "every device block freed");
  check(cudaGetLastError() == cudaSuccess, "no error left behind");
  std::printf(fails == 0 ? "PASS\n" : "FAILED\n");
  return fails == 0 ? 0 : 1;
}
