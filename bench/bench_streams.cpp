// The same work on one stream and spread over four: launches of grids too
// small to fill the workers, each followed by a copy back, as a program
// that overlaps independent pieces of work would give them. On four
// streams the pieces run at once; the ratio is one stream's time over
// four's. Minima of interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/bench_machine.hpp"
#include "core/kylcu_backend.cuh"

namespace {

constexpr int streams = 4, pieces = 16, blocks = 2, threads = 128, steps = 4000;

// A few microseconds of arithmetic per thread.
__global__ void work_kf(float* out, int n) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  float x = float(i) * 1e-3f;
  for (int k = 0; k < n; ++k) x = x * 0.999f + 0.5f;
  out[i] = x;
}

// Every piece on the streams given (one or four), then the device waits.
double run(const std::vector<cudaStream_t>& on, float* dev, float* host) {
  const auto t0 = std::chrono::steady_clock::now();
  const int per = blocks * threads;
  for (int p = 0; p < streams * pieces; ++p) {
    cudaStream_t s = on[size_t(p) % on.size()];
    float* d = dev + size_t(p) * per;
    KYLCU_LAUNCH(work_kf, blocks, threads, 0, s)(d, steps);
    cudaMemcpyAsync(host + size_t(p) * per, d, per * sizeof(float), cudaMemcpyDeviceToHost, s);
  }
  cudaDeviceSynchronize();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const size_t n = size_t(streams) * pieces * blocks * threads;
  float *dev = nullptr, *host = nullptr;
  if (cudaMalloc(&dev, n * sizeof(float)) != cudaSuccess || cudaMallocHost(&host, n * sizeof(float)) != cudaSuccess) {
    std::printf("bench_streams: no memory\n");
    return 0;
  }
  std::vector<cudaStream_t> four(streams);
  for (auto& s : four) cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  const std::vector<cudaStream_t> one{four[0]};
  cudaDeviceProp p{};
  cudaGetDeviceProperties(&p, 0);
  std::printf("bench_streams: %s, %u hardware threads, %d multiprocessors; minima of %d interleaved rounds\n",
              kylcu_bench::cpu_model().c_str(), std::thread::hardware_concurrency(), p.multiProcessorCount, rounds);
  std::printf("%d pieces of %d blocks x %d threads, each a launch and a copy back\n", streams * pieces, blocks,
              threads);
  run(four, dev, host);  // warm: the streams' threads and the workers are there
  double t1 = 1e300, t4 = 1e300;
  for (int r = 0; r < rounds; ++r) {
    t1 = std::min(t1, run(one, dev, host));
    t4 = std::min(t4, run(four, dev, host));
  }
  std::vector<float> want(n);
  cudaMemcpy(want.data(), dev, n * sizeof(float), cudaMemcpyDeviceToHost);
  const bool same = std::equal(want.begin(), want.end(), host);
  std::printf("%-28s %10s\n", "streams", "time (ms)");
  std::printf("%-28s %10.3f\n", "one", t1);
  std::printf("%-28s %10.3f\n", "four", t4);
  std::printf("one / four: %.2f (four streams take less wall time: %s); copies %s\n", t1 / t4, t4 < t1 ? "yes" : "no",
              same ? "match" : "DIFFER");
  for (auto& s : four) cudaStreamDestroy(s);
  cudaFree(dev);
  cudaFreeHost(host);
  return 0;
}
