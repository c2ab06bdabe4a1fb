// The known-answer tables of the vector and matrix families run on a GPU:
// exits 0 when every check passes, 1 when one fails, 2 when the device fails.
#include <cstdio>

#include "core/kylcu_backend.cuh"
#include "linalg/cuvec_cases.cuh"

using cuvec_cases::kat_log;

__global__ void cuvec_cases_kf(kat_log *log) {
  if (blockIdx.x == 0 && threadIdx.x == 0) cuvec_cases::run_all(*log);
}

int main() {
  kat_log *d_log = nullptr;
  kat_log h_log{};
  h_log.count = -1;
  if (cudaMalloc(&d_log, sizeof(kat_log)) != cudaSuccess) {
    printf("cuvec cases: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 2;
  }
  cudaMemcpy(d_log, &h_log, sizeof h_log, cudaMemcpyHostToDevice);
  KYLCU_LAUNCH(cuvec_cases_kf, 1, 32)(d_log);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  cudaMemcpy(&h_log, d_log, sizeof h_log, cudaMemcpyDeviceToHost);
  cudaFree(d_log);
  if (err != cudaSuccess) {
    printf("cuvec cases: %s\n", cudaGetErrorString(err));
    return 2;
  }
  for (int k = 0; k < h_log.count && k < kat_log::cap; ++k)
    printf("cuvec cases: check at line %d failed for case %d\n", h_log.f[k].line, h_log.f[k].index);
  printf("cuvec cases: %d failed checks\n", h_log.count);
  return h_log.count == 0 ? 0 : 1;
}
