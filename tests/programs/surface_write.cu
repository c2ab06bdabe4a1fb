// A surface write kernel: a 3-D volume in a CUDA array made with
// cudaArraySurfaceLoadStore, filled by one kernel through surf3Dwrite (x in
// bytes), smoothed along x by a second that reads with surf3Dread and clamps
// at the edges, copied out with cudaMemcpy3D into pitched memory and back to
// the host; a layered surface gets one layer per block, and the host
// checks it all.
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

__device__ float value_at(int x, int y, int z) { return float(x + 10 * y + 100 * z); }

__global__ void fill_volume(cudaSurfaceObject_t vol, int w, int h, int d) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= w || y >= h) return;
  for (int z = 0; z < d; ++z) surf3Dwrite(value_at(x, y, z), vol, x * sizeof(float), y, z);
}

__global__ void smooth_x(cudaSurfaceObject_t in, cudaSurfaceObject_t out, int w, int h, int d) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= w || y >= h) return;
  for (int z = 0; z < d; ++z) {
    // The neighbours past either end are the edge texels (clamp).
    const float l = surf3Dread<float>(in, (x - 1) * (int)sizeof(float), y, z, cudaBoundaryModeClamp);
    const float c = surf3Dread<float>(in, x * (int)sizeof(float), y, z);
    const float r = surf3Dread<float>(in, (x + 1) * (int)sizeof(float), y, z, cudaBoundaryModeClamp);
    surf3Dwrite((l + c + r) / 3.0f, out, x * sizeof(float), y, z);
  }
}

__global__ void stamp_layers(cudaSurfaceObject_t layers, int w) {
  const int x = threadIdx.x;
  if (x < w) surf2DLayeredwrite(make_int2(x, blockIdx.x), layers, x * sizeof(int2), 0, blockIdx.x);
}

int main() {
  const int w = 19, h = 7, d = 5;
  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr, b = nullptr;
  CHECK(cudaMalloc3DArray(&a, &channel, make_cudaExtent(w, h, d), cudaArraySurfaceLoadStore));
  CHECK(cudaMalloc3DArray(&b, &channel, make_cudaExtent(w, h, d), cudaArraySurfaceLoadStore));
  cudaSurfaceObject_t sa = 0, sb = 0;
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = a;
  CHECK(cudaCreateSurfaceObject(&sa, &res));
  res.res.array.array = b;
  CHECK(cudaCreateSurfaceObject(&sb, &res));

  dim3 block(8, 8), grid((w + 7) / 8, (h + 7) / 8);
  fill_volume<<<grid, block>>>(sa, w, h, d);
  smooth_x<<<grid, block>>>(sa, sb, w, h, d);
  CHECK(cudaGetLastError());

  cudaPitchedPtr dev = {};
  CHECK(cudaMalloc3D(&dev, make_cudaExtent(w * sizeof(float), h, d)));
  cudaMemcpy3DParms p = {};
  p.srcArray = b;
  p.dstPtr = dev;
  p.extent = make_cudaExtent(w, h, d);
  p.kind = cudaMemcpyDeviceToDevice;
  CHECK(cudaMemcpy3D(&p));
  std::vector<float> host(w * h * d);
  cudaMemcpy3DParms q = {};
  q.srcPtr = dev;
  q.dstPtr = make_cudaPitchedPtr(host.data(), w * sizeof(float), w, h);
  q.extent = make_cudaExtent(w * sizeof(float), h, d);
  q.kind = cudaMemcpyDeviceToHost;
  CHECK(cudaMemcpy3D(&q));

  int bad = 0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto v = [&](int i) { return float((i < 0 ? 0 : i >= w ? w - 1 : i) + 10 * y + 100 * z); };
        const float want = (v(x - 1) + v(x) + v(x + 1)) / 3.0f;
        if (host[(z * h + y) * w + x] != want) ++bad;
      }

  const int layers = 4;
  cudaChannelFormatDesc pair = cudaCreateChannelDesc<int2>();
  cudaArray_t l = nullptr;
  CHECK(cudaMalloc3DArray(&l, &pair, make_cudaExtent(w, 1, layers), cudaArraySurfaceLoadStore | cudaArrayLayered));
  res.res.array.array = l;
  cudaSurfaceObject_t sl = 0;
  CHECK(cudaCreateSurfaceObject(&sl, &res));
  stamp_layers<<<layers, 32>>>(sl, w);
  CHECK(cudaDeviceSynchronize());
  std::vector<int2> stamps(w * layers);
  cudaMemcpy3DParms r = {};
  r.srcArray = l;
  r.dstPtr = make_cudaPitchedPtr(stamps.data(), w * sizeof(int2), w, 1);
  r.extent = make_cudaExtent(w, 1, layers);
  r.kind = cudaMemcpyDeviceToHost;
  CHECK(cudaMemcpy3D(&r));
  for (int k = 0; k < layers; ++k)
    for (int x = 0; x < w; ++x)
      if (stamps[k * w + x].x != x || stamps[k * w + x].y != k) ++bad;

  CHECK(cudaDestroySurfaceObject(sa));
  CHECK(cudaDestroySurfaceObject(sb));
  CHECK(cudaDestroySurfaceObject(sl));
  CHECK(cudaFreeArray(a));
  CHECK(cudaFreeArray(b));
  CHECK(cudaFreeArray(l));
  CHECK(cudaFree(dev.ptr));
  if (bad != 0) {
    std::printf("FAILED: %d values differ\n", bad);
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
