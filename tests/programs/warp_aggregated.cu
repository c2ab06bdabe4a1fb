// Stream compaction with warp-aggregated atomics: the threads of a warp that
// reach the counter together take one atomicAdd for all of them and share
// out the slots. Both arms of a divergent branch do it on their own
// counter, once with cooperative groups and once with plain intrinsics.
#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cg = cooperative_groups;

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

// A slot in the output for the calling thread.
__device__ int claim_slot_cg(int* counter) {
  cg::coalesced_group active = cg::coalesced_threads();
  int first = 0;
  if (active.thread_rank() == 0)
    first = atomicAdd(counter, static_cast<int>(active.size()));
  first = active.shfl(first, 0);
  return first + static_cast<int>(active.thread_rank());
}

// The same with intrinsics. blockDim.x is a multiple of 32, so the lane is
// threadIdx.x % 32.
__device__ int claim_slot_intrinsics(int* counter) {
  const unsigned mask = __activemask();
  const int lane = threadIdx.x & 31;
  const int leader = __ffs(static_cast<int>(mask)) - 1;
  int first = 0;
  if (lane == leader)
    first = atomicAdd(counter, __popc(mask));
  first = __shfl_sync(mask, first, leader);
  return first + __popc(mask & ((1u << lane) - 1u));
}

// Splits in into the multiples of three and the rest;
// counters[0] and counters[1] count them.
__global__ void split_cg(const int* in, int n, int* counters, int* multiples, int* others) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;  // the last warp is partial
  const int x = in[i];
  if (x % 3 == 0) {
    multiples[claim_slot_cg(&counters[0])] = x;
  } else {
    others[claim_slot_cg(&counters[1])] = x;
  }
}

__global__ void split_intrinsics(const int* in, int n, int* counters, int* multiples,
                                 int* others) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  const int x = in[i];
  if (x % 3 == 0) {
    multiples[claim_slot_intrinsics(&counters[0])] = x;
  } else {
    others[claim_slot_intrinsics(&counters[1])] = x;
  }
}

int main() {
  const int n = (1 << 20) - 37;
  std::vector<int> in(n);
  unsigned s = 77u;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    in[i] = i * 4 + static_cast<int>(s >> 30);  // distinct values, so slots can be traced
  }
  std::vector<int> want_multiples, want_others;
  for (int x : in)
    (x % 3 == 0 ? want_multiples : want_others).push_back(x);

  int *d_in, *d_counters, *d_multiples, *d_others;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_counters, 2 * sizeof(int)));
  CHECK(cudaMalloc(&d_multiples, n * sizeof(int)));
  CHECK(cudaMalloc(&d_others, n * sizeof(int)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));

  const int threads = 256;
  const int blocks = (n + threads - 1) / threads;
  const char* names[2] = {"coalesced_threads", "__activemask"};
  bool ok = true;
  char summary[2][96];
  for (int variant = 0; variant < 2; ++variant) {
    CHECK(cudaMemset(d_counters, 0, 2 * sizeof(int)));
    CHECK(cudaMemset(d_multiples, 0xff, n * sizeof(int)));
    CHECK(cudaMemset(d_others, 0xff, n * sizeof(int)));
    if (variant == 0)
      split_cg<<<blocks, threads>>>(d_in, n, d_counters, d_multiples, d_others);
    else
      split_intrinsics<<<blocks, threads>>>(d_in, n, d_counters, d_multiples, d_others);
    CHECK(cudaGetLastError());
    CHECK(cudaDeviceSynchronize());

    int counters[2];
    CHECK(cudaMemcpy(counters, d_counters, sizeof(counters), cudaMemcpyDeviceToHost));
    std::vector<int> multiples(n), others(n);
    CHECK(cudaMemcpy(multiples.data(), d_multiples, n * sizeof(int), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(others.data(), d_others, n * sizeof(int), cudaMemcpyDeviceToHost));

    // The slots come out in any order, but each value must be in exactly one.
    bool same = counters[0] == static_cast<int>(want_multiples.size()) &&
                counters[1] == static_cast<int>(want_others.size());
    if (same) {
      multiples.resize(counters[0]);
      others.resize(counters[1]);
      std::sort(multiples.begin(), multiples.end());
      std::sort(others.begin(), others.end());
      same = multiples == want_multiples && others == want_others;
    }
    std::snprintf(summary[variant], sizeof(summary[variant]), "%s %d+%d %s", names[variant],
                  counters[0], counters[1], same ? "ok" : "wrong");
    ok = ok && same;
  }

  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_counters));
  CHECK(cudaFree(d_multiples));
  CHECK(cudaFree(d_others));
  std::printf("warp_aggregated: %s (%d values, expected %zu+%zu; %s; %s)\n", ok ? "PASS" : "FAIL", n,
              want_multiples.size(), want_others.size(), summary[0], summary[1]);
  return ok ? 0 : 1;
}
