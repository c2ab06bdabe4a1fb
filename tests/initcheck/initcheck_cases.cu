// Kernels that read device memory nothing wrote, and their twins that write
// it first, as CUDA programmers write them: in the initcheck build each
// faulty read must be reported (at the line marked `initcheck: <case>`, with
// its block and thread) and fail its launch with kylcuErrorUninitializedRead;
// each twin must run silently and give the right answer.
//   initcheck_cases <case>         the faulty one
//   initcheck_cases <case> fixed   its twin
#include <cstdio>
#include <cstring>
#include <vector>

constexpr int kThreads = 64, kBlocks = 4, kN = kThreads * kBlocks;
constexpr int kSkipped = 200;  // block 3, thread 8

__global__ void gather(const int* in, int* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i] + 1;  // initcheck: never copy kernel pool large
}

// Neighbouring bytes belong to neighbouring blocks, which run on different
// workers at once: every byte written must count, however they interleave.
__global__ void fill_bytes(unsigned char* p, int skip) {
  const int i = threadIdx.x * gridDim.x + blockIdx.x;
  if (i != skip) p[i] = static_cast<unsigned char>(i);
}

__global__ void gather_bytes(const unsigned char* in, int* out) {
  const int i = threadIdx.x * gridDim.x + blockIdx.x;
  out[i] = in[i];  // initcheck: bytes
}

// Writes every element but `skip` (none when it is negative).
__global__ void fill(int* p, int skip) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i != skip) p[i] = 3 * i;
}

// A record with three bytes of padding after its tag, which a kernel that
// writes it field by field never writes.
struct record {
  char tag;
  int value;
};

__global__ void fill_records(record* r, int skip) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  r[i].tag = char('a' + i % 26);
  if (i != skip) r[i].value = 3 * i;
}

// Copied whole: the padding is read, as a copy of a record reads it.
__global__ void copy_records(const record* in, record* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i];
}

__global__ void record_values(const record* in, int* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i].value + 1;  // initcheck: record
}

// Each block's first thread copies the block's part with memcpy.
__global__ void copy_parts(const int* src, int* dst) {
  if (threadIdx.x != 0) return;
  const int at = blockIdx.x * blockDim.x;
  std::memcpy(dst + at, src + at, blockDim.x * sizeof(int));  // initcheck: memcpy
}

// Each thread sums a row of a pitched block: `width` elements, and `extra`
// more, in the row's padding, which no copy wrote.
__global__ void row_sums(const int* p, size_t pitch, int width, int extra, int* out) {
  const int row = threadIdx.x;
  const int* r = reinterpret_cast<const int*>(reinterpret_cast<const char*>(p) + row * pitch);
  int s = 0;
  for (int c = 0; c < width + extra; ++c) s += r[c];  // initcheck: pitched
  out[row] = s;
}

namespace {

int fails = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++fails;
  }
}

// A faulty launch fails at the next synchronisation; its twin's succeeds.
bool synced(bool fixed) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (fixed) {
    check(e == cudaSuccess, "the corrected kernel synchronises without an error");
  } else {
    std::printf("cudaDeviceSynchronize: %s: %s\n", cudaGetErrorName(e), cudaGetErrorString(e));
    check(e == kylcuErrorUninitializedRead, "the launch fails with kylcuErrorUninitializedRead");
    check(cudaGetLastError() == kylcuErrorUninitializedRead, "and so does the last error");
  }
  return fixed;
}

std::vector<int> back(const int* d, int n) {
  std::vector<int> h(n);
  cudaMemcpy(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost);
  return h;
}

std::vector<int> values(int n, int (*f)(int)) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = f(i);
  return v;
}

// Never written; the twin sets it first.
void run_never(bool fixed) {
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kN * sizeof(int));
  cudaMalloc(&out, kN * sizeof(int));
  if (fixed) cudaMemset(in, 0, kN * sizeof(int));
  gather<<<kBlocks, kThreads>>>(in, out);
  if (synced(fixed)) check(back(out, kN) == std::vector<int>(kN, 1), "the set elements, plus one");
  cudaFree(in);
  cudaFree(out);
}

// Copied in two parts that leave out one element; the twin copies it all.
void run_copy(bool fixed) {
  const std::vector<int> h = values(kN, [](int i) { return 7 * i; });
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kN * sizeof(int));
  cudaMalloc(&out, kN * sizeof(int));
  const int first = fixed ? kN : kSkipped;
  cudaMemcpy(in, h.data(), first * sizeof(int), cudaMemcpyHostToDevice);
  if (!fixed) cudaMemcpy(in + kSkipped + 1, h.data() + kSkipped + 1, (kN - kSkipped - 1) * sizeof(int), cudaMemcpyHostToDevice);
  gather<<<kBlocks, kThreads>>>(in, out);
  if (synced(fixed)) check(back(out, kN) == values(kN, [](int i) { return 7 * i + 1; }), "the copied elements, plus one");
  cudaFree(in);
  cudaFree(out);
}

// One kernel writes, the next reads; the faulty writer skips an element.
void run_kernel(bool fixed) {
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kN * sizeof(int));
  cudaMalloc(&out, kN * sizeof(int));
  fill<<<kBlocks, kThreads>>>(in, fixed ? -1 : kSkipped);
  gather<<<kBlocks, kThreads>>>(in, out);
  if (synced(fixed)) check(back(out, kN) == values(kN, [](int i) { return 3 * i + 1; }), "the written elements, plus one");
  cudaFree(in);
  cudaFree(out);
}

void run_bytes(bool fixed) {
  const int blocks = 64, n = blocks * kThreads;
  for (int round = 0; round < 16; ++round) {
    unsigned char* in = nullptr;
    int* out = nullptr;
    cudaMalloc(&in, n);
    cudaMalloc(&out, n * sizeof(int));
    fill_bytes<<<blocks, kThreads>>>(in, fixed ? -1 : kSkipped);
    gather_bytes<<<blocks, kThreads>>>(in, out);
    const bool ok = synced(fixed);
    if (ok) check(back(out, n) == values(n, [](int i) { return i % 256; }), "the bytes written");
    cudaFree(in);
    cudaFree(out);
    if (!ok) break;
  }
}

// A block of megabytes (a mapping of its own), copied but for one element.
void run_large(bool fixed) {
  const int n = 1 << 20, hole = 700000;
  const std::vector<int> h = values(n, [](int i) { return i % 1000; });
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, n * sizeof(int));
  cudaMalloc(&out, n * sizeof(int));
  const int first = fixed ? n : hole;
  cudaMemcpy(in, h.data(), first * sizeof(int), cudaMemcpyHostToDevice);
  if (!fixed) cudaMemcpy(in + hole + 1, h.data() + hole + 1, (n - hole - 1) * sizeof(int), cudaMemcpyHostToDevice);
  gather<<<n / kThreads, kThreads>>>(in, out);
  if (synced(fixed)) check(back(out, n) == values(n, [](int i) { return i % 1000 + 1; }), "the copied elements, plus one");
  cudaFree(in);
  cudaFree(out);
}

// Records written field by field are copied whole (their padding never
// written: no report) and their values read; the faulty writer skips one
// value.
void run_record(bool fixed) {
  record *in = nullptr, *copy = nullptr;
  int* out = nullptr;
  cudaMalloc(&in, kN * sizeof(record));
  cudaMalloc(&copy, kN * sizeof(record));
  cudaMalloc(&out, kN * sizeof(int));
  fill_records<<<kBlocks, kThreads>>>(in, fixed ? -1 : kSkipped);
  copy_records<<<kBlocks, kThreads>>>(in, copy);
  record_values<<<kBlocks, kThreads>>>(in, out);
  if (synced(fixed)) {
    check(back(out, kN) == values(kN, [](int i) { return 3 * i + 1; }), "the copied records' values, plus one");
    std::vector<record> h(kN);
    cudaMemcpy(h.data(), copy, kN * sizeof(record), cudaMemcpyDeviceToHost);
    bool tags = true;
    for (int i = 0; i < kN; ++i) tags = tags && h[i].tag == char('a' + i % 26);
    check(tags, "the copied records' tags");
  }
  cudaFree(in);
  cudaFree(copy);
  cudaFree(out);
}

// A kernel's memcpy writes what it copies to; from a block nothing wrote it
// is a read of it.
void run_memcpy(bool fixed) {
  const std::vector<int> h = values(kN, [](int i) { return i * i; });
  int *src = nullptr, *dst = nullptr, *out = nullptr;
  cudaMalloc(&src, kN * sizeof(int));
  cudaMalloc(&dst, kN * sizeof(int));
  cudaMalloc(&out, kN * sizeof(int));
  if (fixed) cudaMemcpy(src, h.data(), kN * sizeof(int), cudaMemcpyHostToDevice);
  copy_parts<<<kBlocks, kThreads>>>(src, dst);
  gather<<<kBlocks, kThreads>>>(dst, out);
  if (synced(fixed)) check(back(out, kN) == values(kN, [](int i) { return i * i + 1; }), "the copied elements, plus one");
  cudaFree(src);
  cudaFree(dst);
  cudaFree(out);
}

// Stream-ordered memory from the device's pool starts unwritten too.
void run_pool(bool fixed) {
  cudaStream_t s = nullptr;
  cudaStreamCreate(&s);
  int *in = nullptr, *out = nullptr;
  cudaMallocAsync(&in, kN * sizeof(int), s);
  cudaMallocAsync(&out, kN * sizeof(int), s);
  if (fixed) cudaMemsetAsync(in, 0, kN * sizeof(int), s);
  gather<<<kBlocks, kThreads, 0, s>>>(in, out);
  if (synced(fixed)) check(back(out, kN) == std::vector<int>(kN, 1), "the set elements, plus one");
  cudaFreeAsync(in, s);
  cudaFreeAsync(out, s);
  cudaStreamSynchronize(s);
  cudaStreamDestroy(s);
}

// A pitched block copied row by row: its padding is never written.
void run_pitched(bool fixed) {
  const int width = 100, height = 8;
  const std::vector<int> h = values(width * height, [](int i) { return i % 9; });
  int *p = nullptr, *out = nullptr;
  size_t pitch = 0;
  cudaMallocPitch(&p, &pitch, width * sizeof(int), height);
  cudaMalloc(&out, height * sizeof(int));
  cudaMemcpy2D(p, pitch, h.data(), width * sizeof(int), width * sizeof(int), height, cudaMemcpyHostToDevice);
  row_sums<<<1, height>>>(p, pitch, width, fixed ? 0 : 1, out);
  if (synced(fixed)) {
    std::vector<int> want(height, 0);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) want[r] += h[r * width + c];
    check(back(out, height) == want, "the rows' sums");
  }
  cudaFree(p);
  cudaFree(out);
}

}  // namespace

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(bool);
  } cases[] = {{"never", run_never},   {"copy", run_copy},     {"kernel", run_kernel}, {"bytes", run_bytes},
               {"large", run_large},   {"record", run_record}, {"memcpy", run_memcpy}, {"pool", run_pool},
               {"pitched", run_pitched}};
  const char* which = argc > 1 ? argv[1] : "";
  for (const auto& c : cases) {
    if (std::strcmp(c.name, which) != 0) continue;
    const bool fixed = argc > 2 && std::strcmp(argv[2], "fixed") == 0;
    size_t free_before = 0, free_after = 0, total = 0;
    cudaMemGetInfo(&free_before, &total);
    c.run(fixed);
    cudaMemGetInfo(&free_after, &total);
    check(free_after == free_before, "every device block freed");
    check(cudaGetLastError() == cudaSuccess, "no error left behind");
    std::printf(fails == 0 ? "PASS\n" : "FAILED\n");
    return fails == 0 ? 0 : 1;
  }
  std::printf("usage: %s never|copy|kernel|bytes|large|record|memcpy|pool|pitched [fixed]\n", argv[0]);
  return 2;
}
