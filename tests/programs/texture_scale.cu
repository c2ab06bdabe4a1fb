// Bilinear image scaling through a texture: the image goes into a CUDA
// array with cudaMemcpy2DToArray, a kernel reads it with tex2D at
// normalised coordinates (clamped at the edges, linearly filtered) and
// writes the scaled image; the host checks every pixel against its own
// bilinear interpolation, with the hardware's 8-bit filter weights. A
// second texture over the same array with point sampling and wrapped
// coordinates tiles the image, and a uchar4 copy read as normalised floats
// checks the read mode's conversion.
#include <cuda_runtime.h>

#include <cmath>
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

__global__ void scale_image(cudaTextureObject_t tex, float* out, int out_w, int out_h) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out_w || y >= out_h) return;
  // The centre of the output pixel, in the input's normalised coordinates.
  const float u = (x + 0.5f) / out_w;
  const float v = (y + 0.5f) / out_h;
  out[y * out_w + x] = tex2D<float>(tex, u, v);
}

__global__ void tile_image(cudaTextureObject_t tex, float* out, int out_w, int out_h, float repeats) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out_w || y >= out_h) return;
  out[y * out_w + x] = tex2D<float>(tex, repeats * (x + 0.5f) / out_w, repeats * (y + 0.5f) / out_h);
}

__global__ void read_colours(cudaTextureObject_t tex, float4* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = tex1Dfetch<float4>(tex, i);
}

static float weight(float f) { return std::floor(f * 256.0f + 0.5f) / 256.0f; }

static float host_bilinear(const std::vector<float>& img, int w, int h, float u, float v) {
  const float xb = u * w - 0.5f, yb = v * h - 0.5f;
  const int i = (int)std::floor(xb), j = (int)std::floor(yb);
  const float a = weight(xb - std::floor(xb)), b = weight(yb - std::floor(yb));
  auto at = [&](int x, int y) {
    x = x < 0 ? 0 : x >= w ? w - 1 : x;
    y = y < 0 ? 0 : y >= h ? h - 1 : y;
    return img[y * w + x];
  };
  return (1 - a) * (1 - b) * at(i, j) + a * (1 - b) * at(i + 1, j) + (1 - a) * b * at(i, j + 1) +
         a * b * at(i + 1, j + 1);
}

int main() {
  const int w = 37, h = 23, out_w = 101, out_h = 64;
  std::vector<float> img(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y * w + x] = std::sin(0.3f * x) * std::cos(0.2f * y) + 0.01f * x * y;

  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  CHECK(cudaMallocArray(&array, &channel, w, h));
  CHECK(cudaMemcpy2DToArray(array, 0, 0, img.data(), w * sizeof(float), w * sizeof(float), h,
                            cudaMemcpyHostToDevice));

  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = array;
  cudaTextureDesc desc = {};
  desc.addressMode[0] = cudaAddressModeClamp;
  desc.addressMode[1] = cudaAddressModeClamp;
  desc.filterMode = cudaFilterModeLinear;
  desc.readMode = cudaReadModeElementType;
  desc.normalizedCoords = 1;
  cudaTextureObject_t tex = 0;
  CHECK(cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  desc.addressMode[0] = cudaAddressModeWrap;
  desc.addressMode[1] = cudaAddressModeWrap;
  desc.filterMode = cudaFilterModePoint;
  cudaTextureObject_t tiles = 0;
  CHECK(cudaCreateTextureObject(&tiles, &res, &desc, nullptr));

  float* d_out = nullptr;
  CHECK(cudaMalloc(&d_out, out_w * out_h * sizeof(float)));
  dim3 block(16, 16), grid((out_w + 15) / 16, (out_h + 15) / 16);
  scale_image<<<grid, block>>>(tex, d_out, out_w, out_h);
  CHECK(cudaGetLastError());
  std::vector<float> scaled(out_w * out_h), tiled(out_w * out_h);
  CHECK(cudaMemcpy(scaled.data(), d_out, scaled.size() * sizeof(float), cudaMemcpyDeviceToHost));
  tile_image<<<grid, block>>>(tiles, d_out, out_w, out_h, 3.0f);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(tiled.data(), d_out, tiled.size() * sizeof(float), cudaMemcpyDeviceToHost));

  int bad = 0;
  double worst = 0;
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x) {
      const float want = host_bilinear(img, w, h, (x + 0.5f) / out_w, (y + 0.5f) / out_h);
      const double err = std::fabs(double(scaled[y * out_w + x]) - want);
      worst = err > worst ? err : worst;
      if (err > 1e-5) ++bad;
      float u = 3.0f * (x + 0.5f) / out_w, v = 3.0f * (y + 0.5f) / out_h;
      u -= std::floor(u);
      v -= std::floor(v);
      int i = (int)std::floor(u * w), j = (int)std::floor(v * h);
      i = i >= w ? w - 1 : i;
      j = j >= h ? h - 1 : j;
      if (tiled[y * out_w + x] != img[j * w + i]) ++bad;
    }

  // Eight-bit colours read as floats in [0, 1].
  const int n = 256;
  std::vector<uchar4> colours(n);
  for (int i = 0; i < n; ++i) colours[i] = make_uchar4(i, 255 - i, i / 2, 255);
  uchar4* d_colours = nullptr;
  float4* d_read = nullptr;
  CHECK(cudaMalloc(&d_colours, n * sizeof(uchar4)));
  CHECK(cudaMalloc(&d_read, n * sizeof(float4)));
  CHECK(cudaMemcpy(d_colours, colours.data(), n * sizeof(uchar4), cudaMemcpyHostToDevice));
  cudaResourceDesc lin = {};
  lin.resType = cudaResourceTypeLinear;
  lin.res.linear.devPtr = d_colours;
  lin.res.linear.desc = cudaCreateChannelDesc<uchar4>();
  lin.res.linear.sizeInBytes = n * sizeof(uchar4);
  cudaTextureDesc ldesc = {};
  ldesc.readMode = cudaReadModeNormalizedFloat;
  cudaTextureObject_t ctex = 0;
  CHECK(cudaCreateTextureObject(&ctex, &lin, &ldesc, nullptr));
  read_colours<<<(n + 127) / 128, 128>>>(ctex, d_read, n);
  CHECK(cudaDeviceSynchronize());
  std::vector<float4> read(n);
  CHECK(cudaMemcpy(read.data(), d_read, n * sizeof(float4), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (read[i].x != i / 255.0f || read[i].y != (255 - i) / 255.0f || read[i].z != (i / 2) / 255.0f ||
        read[i].w != 1.0f)
      ++bad;

  CHECK(cudaDestroyTextureObject(ctex));
  CHECK(cudaDestroyTextureObject(tiles));
  CHECK(cudaDestroyTextureObject(tex));
  CHECK(cudaFreeArray(array));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_colours));
  CHECK(cudaFree(d_read));
  std::printf("scaled %dx%d to %dx%d, largest error %.3g\n", w, h, out_w, out_h, worst);
  if (bad != 0) {
    std::printf("FAILED: %d pixels differ\n", bad);
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
