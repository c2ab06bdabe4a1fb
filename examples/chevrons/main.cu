// A CUDA program as written for nvcc, built unchanged on either backend:
// a vector add, a block reduction in dynamic shared memory and a template
// kernel, each launched with chevrons and checked against the host.
#include <cstdio>
#include <vector>

#define CHECK(call)                                                                      \
  do {                                                                                   \
    const cudaError_t err = (call);                                                      \
    if (err != cudaSuccess) {                                                            \
      std::printf("%s:%d: %s failed: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(err)); \
      return 1;                                                                          \
    }                                                                                    \
  } while (0)

__global__ void vector_add(const float* a, const float* b, float* c, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) c[i] = a[i] + b[i];
}

__global__ void block_sums(const float* x, float* sums, int n) {
  extern __shared__ float partial[];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  partial[t] = i < unsigned(n) ? x[i] : 0.0f;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = partial[0];
}

template <class T, int Factor>
__global__ void scale(T* x, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] *= Factor;
}

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("chevrons: no CUDA device\n");
    return 0;
  }
  const int n = 1 << 16, threads = 256, blocks = (n + threads - 1) / threads;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = float(i % 100);
    b[i] = 1.0f;
  }
  float *da, *db, *dc, *dsums;
  CHECK(cudaMalloc(&da, n * sizeof(float)));
  CHECK(cudaMalloc(&db, n * sizeof(float)));
  CHECK(cudaMalloc(&dc, n * sizeof(float)));
  CHECK(cudaMalloc(&dsums, blocks * sizeof(float)));
  CHECK(cudaMemcpy(da, a.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(db, b.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  vector_add<<<blocks, threads>>>(da, db, dc, n);
  scale<float, 2><<<dim3(blocks), dim3(threads)>>>(dc, n);
  block_sums<<<blocks, threads, threads * sizeof(float)>>>(dc, dsums, n);
  CHECK(cudaGetLastError());

  std::vector<float> sums(blocks);
  CHECK(cudaMemcpy(sums.data(), dsums, blocks * sizeof(float), cudaMemcpyDeviceToHost));
  double total = 0, expected = 0;
  for (float s : sums) total += s;
  for (int i = 0; i < n; ++i) expected += 2.0 * (a[i] + b[i]);
  CHECK(cudaFree(da));
  CHECK(cudaFree(db));
  CHECK(cudaFree(dc));
  CHECK(cudaFree(dsums));
  if (total != expected) {
    std::printf("chevrons: sum %.1f, expected %.1f\n", total, expected);
    return 1;
  }
  std::printf("chevrons: sum %.1f as expected\n", total);
  return 0;
}
