// A 2-D image in pitched device memory: allocated with cudaMallocPitch,
// filled with cudaMemset2D and cudaMemcpy2D, blurred along its rows by a
// kernel that finds each row by the pitch and stages it in dynamic shared
// memory (reached under two names), launched through cudaLaunchKernel, and
// copied back with cudaMemcpy2DAsync and cudaMemcpyDefault.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int kThreads = 256;

// Every extern __shared__ array starts at the block's dynamic shared memory.
__device__ float* shared_floats() {
  extern __shared__ float staged[];
  return staged;
}

// Row y lies pitch bytes after row y - 1.
__device__ const float* row_of(const float* base, size_t pitch, int y) {
  return reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + y * pitch);
}

// out[y][x] = in[y][x-1] + in[y][x] + in[y][x+1], the edges repeated.
// Dynamic shared memory: blockDim.x + 2 floats.
__global__ void blur_rows(const float* in, size_t in_pitch, float* out, size_t out_pitch, int width,
                          int height, int* aliases_agree) {
  extern __shared__ __align__(16) unsigned char buffer[];
  float* row = reinterpret_cast<float*>(buffer);
  const int y = blockIdx.y;
  const int x0 = blockIdx.x * blockDim.x;
  const int t = threadIdx.x;
  const float* src = row_of(in, in_pitch, y);
  auto at = [&](int x) { return src[x < 0 ? 0 : (x >= width ? width - 1 : x)]; };

  // Threads past the right edge still load (clamped) and reach the barrier.
  row[t + 1] = at(x0 + t);
  if (t == 0)
    row[0] = at(x0 - 1);
  const int threads = static_cast<int>(blockDim.x);
  if (t == threads - 1)
    row[threads + 1] = at(x0 + threads);
  __syncthreads();

  const float* staged = shared_floats();
  if (t == 0 && staged != row)
    atomicExch(aliases_agree, 0);
  const int x = x0 + t;
  if (x < width && y < height) {
    float* dst = reinterpret_cast<float*>(reinterpret_cast<char*>(out) + y * out_pitch);
    dst[x] = staged[t] + staged[t + 1] + staged[t + 2];
  }
}

int main() {
  const int width = 1000, height = 600;
  const size_t row_bytes = width * sizeof(float);
  std::vector<float> image(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image[y * width + x] = static_cast<float>((x * 3 + y * 7) % 64) * 0.25f;

  float *d_in, *d_out;
  size_t in_pitch = 0, out_pitch = 0;
  CHECK(cudaMallocPitch(&d_in, &in_pitch, row_bytes, height));
  CHECK(cudaMallocPitch(&d_out, &out_pitch, row_bytes, height));
  int failures = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      std::printf("wrong: %s\n", what);
      ++failures;
    }
  };
  expect(in_pitch >= row_bytes && out_pitch >= row_bytes, "pitch at least a row");

  // cudaMemset2D sets the rows' bytes (not the padding): read them back.
  CHECK(cudaMemset2D(d_out, out_pitch, 0x3f, row_bytes, height));
  std::vector<float> out(image.size());
  CHECK(cudaMemcpy2D(out.data(), row_bytes, d_out, out_pitch, row_bytes, height,
                     cudaMemcpyDeviceToHost));
  {
    unsigned pattern = 0x3f3f3f3fu;
    float want;
    std::memcpy(&want, &pattern, sizeof(want));
    bool good = true;
    for (float v : out) good = good && std::memcmp(&v, &want, sizeof(v)) == 0;
    expect(good, "cudaMemset2D");
  }

  CHECK(cudaMemcpy2D(d_in, in_pitch, image.data(), row_bytes, row_bytes, height,
                     cudaMemcpyHostToDevice));
  int* d_agree;
  const int one = 1;
  CHECK(cudaMalloc(&d_agree, sizeof(int)));
  CHECK(cudaMemcpy(d_agree, &one, sizeof(int), cudaMemcpyDefault));

  cudaStream_t stream;
  CHECK(cudaStreamCreate(&stream));
  const float* in_arg = d_in;
  int w = width, h = height;
  void* args[] = {&in_arg, &in_pitch, &d_out, &out_pitch, &w, &h, &d_agree};
  const dim3 grid((width + kThreads - 1) / kThreads, height);
  CHECK(cudaLaunchKernel(reinterpret_cast<const void*>(blur_rows), grid, dim3(kThreads), args,
                         (kThreads + 2) * sizeof(float), stream));
  CHECK(cudaMemcpy2DAsync(out.data(), row_bytes, d_out, out_pitch, row_bytes, height,
                          cudaMemcpyDefault, stream));
  int agree = 0;
  CHECK(cudaMemcpyAsync(&agree, d_agree, sizeof(int), cudaMemcpyDefault, stream));
  CHECK(cudaStreamSynchronize(stream));

  int bad = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float* r = &image[y * width];
      const float want = r[x > 0 ? x - 1 : 0] + r[x] + r[x < width - 1 ? x + 1 : width - 1];
      bad += out[y * width + x] != want;  // quarters: exact
    }
  expect(bad == 0, "blurred rows");
  expect(agree == 1, "the two names of the dynamic shared memory");

  CHECK(cudaStreamDestroy(stream));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_agree));
  std::printf("pitched_2d: %s (%dx%d floats, pitches %zu and %zu bytes; %d pixels wrong; %d checks "
              "failed)\n",
              failures ? "FAIL" : "PASS", width, height, in_pitch, out_pitch, bad, failures);
  return failures ? 1 : 0;
}
