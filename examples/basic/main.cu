// Random directions on the unit sphere, drawn in a kernel with one generator
// state per thread, each turned into a complex phase; the host draws the same
// points to check the device, then writes the results as an ndarray file.
//   kylcu_example [output file]   (default example_points.bin)
#include <cmath>
#include <cstdio>
#include <vector>

#include "kylculib3_all.cuh"

namespace kr = kylcuda::random;
using kylcuda::cuvec3;
using kylcuda::cmp::cucomp128;

// One point: a direction from two uniform draws, and the real part of
// |v| * exp(i * azimuth) (|v| is 1 up to rounding).
__host__ __device__ float point_value(kr::xs64ss_state* s) {
  const double z = 2.0 * kr::randf(s) - 1.0;
  const double phi = 2.0 * kylcuda::pi * kr::randf(s);
  const double r = sqrt(1.0 - z * z);
  const cuvec3 v = kylcuda::cuvec3_normalize(cuvec3(r * cos(phi), r * sin(phi), z));
  const cucomp128 w = kylcuda::cmp::exp(cucomp128(0.0, phi)) * kylcuda::cuvec3_norm(v);
  return static_cast<float>(w.re);
}

// Thread i draws from the base state advanced by i.
__global__ void points_kf(float* out, int n, kr::xs64ss_state base) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  kr::xs64ss_state s = base;
  kr::rand_state_increment(i, &s);
  out[i] = point_value(&s);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example_points.bin";
  const int n = 1000, threads = 128;
  const kr::xs64ss_state base(2024u);

  float* d_out = nullptr;
  if (cudaMalloc(&d_out, n * sizeof(float)) != cudaSuccess) {
    printf("example: no device: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 0;
  }
  KYLCU_LAUNCH(points_kf, (n + threads - 1) / threads, threads)(d_out, n, base);
  cudaDeviceSynchronize();
  kylcuda::cuarray<float> data;
  data.resize(n);
  const cudaError_t err = cudaMemcpy(data.data, d_out, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(d_out);
  if (err != cudaSuccess || cudaGetLastError() != cudaSuccess) {
    printf("example: device run failed: %s\n", cudaGetErrorString(err));
    return 0;
  }

  int mismatches = 0;
  for (int i = 0; i < n; ++i) {
    kr::xs64ss_state s = base;
    kr::rand_state_increment(i, &s);
    // The device's math functions may differ in the last bits.
    if (std::fabs(point_value(&s) - data.data[i]) > 1e-5f) ++mismatches;
  }

  kylcuda::cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = n;
  FILE* fp = fopen(path, "wb");
  const int written = kylcuda::fwrite_ndarray(fp, &shape, &data);
  if (fp != nullptr && fclose(fp) != 0) printf("example: could not close %s\n", path);
  printf("example: %d points, %d host/device mismatches, %s %s\n", n, mismatches,
         written == 1 ? "wrote" : "could not write", path);
  return mismatches == 0 && written == 1 ? 0 : 1;
}
