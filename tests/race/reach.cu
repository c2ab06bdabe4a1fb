// A race between two blocks far apart: the last thread of block 0 writes a
// word that one thread of block `distance` reads, in a kernel whose blocks
// all wait at a barrier (before or after the two accesses) and use shared
// memory. In the racecheck build it must be found in every run, whatever
// the distance and the block size, and the report must name both blocks
// and threads; the twin writes in one launch and reads in the next, which
// is ordered, and must run silently.
//   reach <threads per block> <blocks> <distance> before|after [fixed]
#include <cstdio>
#include <cstdlib>
#include <cstring>

__global__ void publish_and_read(int* word, int* out, int reader, int mode, bool barrier_after) {
  __shared__ int s[1024];
  const unsigned t = threadIdx.x, last = blockDim.x - 1;
  const bool writer = blockIdx.x == 0 && t == last && mode != 2;
  const bool reading = int(blockIdx.x) == reader && t == 5 % blockDim.x && mode != 1;
  s[t] = int(t);
  if (!barrier_after && writer) *word = 42;         // reach: write
  if (!barrier_after && reading) out[0] = *word;    // reach: read
  __syncthreads();
  if (barrier_after && writer) *word = 42;          // reach: write
  if (barrier_after && reading) out[0] = *word;     // reach: read
  __syncthreads();
  if (t == 0) out[1 + blockIdx.x] = s[last];
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::printf("usage: %s <threads per block> <blocks> <distance> before|after [fixed]\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]), blocks = std::atoi(argv[2]), distance = std::atoi(argv[3]);
  const bool after = std::strcmp(argv[4], "after") == 0;
  const bool fixed = argc > 5 && std::strcmp(argv[5], "fixed") == 0;
  int *word = nullptr, *out = nullptr;
  cudaMalloc(&word, sizeof(int));
  cudaMalloc(&out, (blocks + 1) * sizeof(int));
  cudaMemset(word, 0, sizeof(int));
  if (fixed) {
    publish_and_read<<<blocks, threads>>>(word, out, distance, 1, after);
    publish_and_read<<<blocks, threads>>>(word, out, distance, 2, after);
  } else {
    publish_and_read<<<blocks, threads>>>(word, out, distance, 0, after);
  }
  const cudaError_t e = cudaDeviceSynchronize();
  std::printf("cudaDeviceSynchronize: %s\n", cudaGetErrorName(e));
  int fails = 0;
  if (fixed) {
    int got[2] = {0, 0};
    cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost);
    if (e != cudaSuccess || got[0] != 42 || got[1] != threads - 1) {
      std::printf("FAIL: the ordered twin gives %d and %d\n", got[0], got[1]);
      ++fails;
    }
  } else if (e != kylcuErrorRace) {
    std::printf("FAIL: the racy launch does not fail with kylcuErrorRace\n");
    ++fails;
  }
  cudaGetLastError();
  cudaFree(word);
  cudaFree(out);
  std::printf(fails == 0 ? "PASS\n" : "FAILED\n");
  return fails == 0 ? 0 : 1;
}
