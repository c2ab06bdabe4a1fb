#include "array/kylcuarray.cuh"

#include <cstdio>

namespace kylcuda {

template struct cuarray<int>;
template struct cuarray<float>;
template struct cuarray<double>;

__global__ void test_cuarray_sum_kf(cuarray<float>* q, float* out) {
  *out = 0.0f;
  for (int i = 0; i < q->length; ++i) *out = *out + q->data[i];
}

namespace {

struct device_float {
  float* p = nullptr;
  ~device_float() { cudaFree(p); }
};

}  // namespace

float test_cuarray_sum(cuarray<float>* q) {
  float sum = 0.0f;
  cuarray<float>* handle = nullptr;
  device_float out;
  if (cudaMalloc(&out.p, sizeof(float)) != cudaSuccess) out.p = nullptr;
  const int res = q->device_send(&handle);
  printf("error: res=%d\n", res);
  // The kernel dereferences both pointers: without either there is nothing
  // to launch, and an unwritten result is not read back.
  const bool launch = handle != nullptr && out.p != nullptr;
  if (launch) {
    KYLCU_LAUNCH(test_cuarray_sum_kf, 1, 1)(handle, out.p);
    cudaDeviceSynchronize();
  }
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));
  if (launch && err == cudaSuccess) cudaMemcpy(&sum, out.p, sizeof(float), cudaMemcpyDeviceToHost);
  q->device_free(&handle);
  return sum;
}

void test_cuarray() {
  cuarray<float> q1;
  q1.resize(100);
  for (int i = 0; i < q1.length; ++i) q1.data[i] = float(i);
  printf("q1.length=%d\n", q1.length);
  printf("sum of array: %1.6g\n", double(test_cuarray_sum(&q1)));
}

}  // namespace kylcuda
