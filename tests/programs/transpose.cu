// Matrix transpose two ways, timed with events: the naive kernel (coalesced
// reads, strided writes) and the one that goes through a padded shared tile
// so that both reads and writes are coalesced.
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

constexpr int kTileDim = 32;
constexpr int kBlockRows = 8;  // 32 x 8 threads, each moves 4 elements of a tile

// in is rows x cols, out is cols x rows, both row-major.
__global__ void transpose_naive(const float* in, float* out, int rows, int cols) {
  const int x = blockIdx.x * kTileDim + threadIdx.x;
  const int y0 = blockIdx.y * kTileDim + threadIdx.y;
  for (int j = 0; j < kTileDim; j += kBlockRows) {
    const int y = y0 + j;
    if (x < cols && y < rows)
      out[x * rows + y] = in[y * cols + x];
  }
}

__global__ void transpose_tiled(const float* in, float* out, int rows, int cols) {
  __shared__ float tile[kTileDim][kTileDim + 1];  // the extra column avoids bank conflicts
  int x = blockIdx.x * kTileDim + threadIdx.x;
  int y = blockIdx.y * kTileDim + threadIdx.y;
  for (int j = 0; j < kTileDim; j += kBlockRows)
    if (x < cols && y + j < rows)
      tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * cols + x];
  __syncthreads();
  // The block writes the transposed tile: swap the block coordinates.
  x = blockIdx.y * kTileDim + threadIdx.x;
  y = blockIdx.x * kTileDim + threadIdx.y;
  for (int j = 0; j < kTileDim; j += kBlockRows)
    if (x < rows && y + j < cols)
      out[(y + j) * rows + x] = tile[threadIdx.x][threadIdx.y + j];
}

int main() {
  const int rows = 1000, cols = 1500;  // not multiples of the tile
  const size_t count = static_cast<size_t>(rows) * cols;
  std::vector<float> in(count), out(count);
  for (size_t i = 0; i < count; ++i)
    in[i] = static_cast<float>(i) * 0.25f;

  float *d_in, *d_out;
  CHECK(cudaMalloc(&d_in, count * sizeof(float)));
  CHECK(cudaMalloc(&d_out, count * sizeof(float)));
  CHECK(cudaMemcpy(d_in, in.data(), count * sizeof(float), cudaMemcpyHostToDevice));

  cudaEvent_t start, stop;
  CHECK(cudaEventCreate(&start));
  CHECK(cudaEventCreate(&stop));
  const dim3 block(kTileDim, kBlockRows);
  const dim3 grid((cols + kTileDim - 1) / kTileDim, (rows + kTileDim - 1) / kTileDim);

  const char* names[2] = {"naive", "tiled"};
  float ms[2] = {0.0f, 0.0f};
  int bad[2] = {0, 0};
  for (int variant = 0; variant < 2; ++variant) {
    CHECK(cudaMemset(d_out, 0, count * sizeof(float)));
    CHECK(cudaEventRecord(start));
    if (variant == 0)
      transpose_naive<<<grid, block>>>(d_in, d_out, rows, cols);
    else
      transpose_tiled<<<grid, block>>>(d_in, d_out, rows, cols);
    CHECK(cudaGetLastError());
    CHECK(cudaEventRecord(stop));
    CHECK(cudaEventSynchronize(stop));
    CHECK(cudaEventElapsedTime(&ms[variant], start, stop));
    CHECK(cudaMemcpy(out.data(), d_out, count * sizeof(float), cudaMemcpyDeviceToHost));
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        if (out[static_cast<size_t>(c) * rows + r] != in[static_cast<size_t>(r) * cols + c]) {
          if (bad[variant] < 5)
            std::printf("%s: out[%d][%d] wrong\n", names[variant], c, r);
          ++bad[variant];
        }
  }

  CHECK(cudaEventDestroy(start));
  CHECK(cudaEventDestroy(stop));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  const bool ok = bad[0] == 0 && bad[1] == 0 && ms[0] >= 0.0f && ms[1] >= 0.0f;
  std::printf("transpose: %s (%dx%d floats; naive %.3f ms, %d wrong; tiled %.3f ms, %d wrong)\n",
              ok ? "PASS" : "FAIL", rows, cols, ms[0], bad[0], ms[1], bad[1]);
  return ok ? 0 : 1;
}
