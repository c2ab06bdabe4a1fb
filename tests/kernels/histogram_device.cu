// Histogram kernels as users write them: atomics into the block's counters
// in shared memory, then those added into the global histogram; atomics into
// a private slice of global memory per block, merged by a second kernel; and
// straight into the global histogram. Each is compared with a histogram
// counted on the host. Exits 0 when all agree, 1 when one differs, 2 when the
// device cannot run the kernels.
#include <cstdio>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"
#include "random/kylcurandom1.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "support/kylcu_cases.cuh"

namespace kr = kylcuda::random;
using kylcu_cases::device_block;

namespace {

constexpr int nblocks = 64, nthreads = 256;

// The block's counters live in dynamic shared memory (nbins of them): zeroed,
// counted into with shared atomics, then added to the global histogram once
// per bin, so that global memory sees nblocks * nbins atomics instead of n.
__global__ void histogram_shared_kf(const int* data, int n, int nbins, unsigned int* bins) {
  KYLCU_DYNAMIC_SHARED(unsigned int, counts);
  for (int b = static_cast<int>(threadIdx.x); b < nbins; b += static_cast<int>(blockDim.x)) counts[b] = 0;
  __syncthreads();
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
    const int v = data[i];
    if (v >= 0 && v < nbins) atomicAdd(&counts[v], 1u);
  }
  __syncthreads();
  for (int b = static_cast<int>(threadIdx.x); b < nbins; b += static_cast<int>(blockDim.x))
    if (counts[b] != 0) atomicAdd(&bins[b], counts[b]);
}

// Each block counts into its own slice of global memory, so that blocks
// contend only within themselves; the slice is what a shared-memory version
// keeps on chip, merged with the same kernel below. Values outside
// [0, nbins) are not counted, on the host either.
__global__ void histogram_slices_kf(const int* data, int n, int nbins, unsigned int* slices) {
  unsigned int* mine = slices + static_cast<size_t>(blockIdx.x) * nbins;
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
    const int v = data[i];
    if (v >= 0 && v < nbins) atomicAdd(&mine[v], 1u);
  }
}

// One thread per (slice, bin); empty counters add nothing.
__global__ void histogram_merge_kf(const unsigned int* slices, int nslices, int nbins, unsigned int* bins) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= nslices * nbins) return;
  const unsigned int c = slices[i];
  if (c != 0) atomicAdd(&bins[i % nbins], c);
}

__global__ void histogram_global_kf(const int* data, int n, int nbins, unsigned int* bins) {
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
    const int v = data[i];
    if (v >= 0 && v < nbins) atomicAdd(&bins[v], 1u);
  }
}

struct outcome {
  cudaError_t err = cudaSuccess;
  int mismatches = 0;
};

void keep_first(cudaError_t* err, cudaError_t e) {
  if (*err == cudaSuccess) *err = e;
}

int compare(const char* what, const char* kernel, int nbins, const std::vector<unsigned int>& got,
            const std::vector<unsigned int>& want) {
  int bad = 0;
  for (int b = 0; b < nbins; ++b) {
    if (got[b] != want[b]) {
      if (bad < 5) printf("histogram: %s, %s, bin %d: %u, host %u\n", what, kernel, b, got[b], want[b]);
      ++bad;
    }
  }
  return bad;
}

// Draws n values in [lo, hi) on the device and histograms them both ways.
outcome run(const char* what, int n, int nbins, int lo, int hi, uint32_t seed) {
  outcome o;
  device_block<int> data(static_cast<size_t>(n));
  device_block<unsigned int> slices(static_cast<size_t>(nblocks) * nbins), bins(nbins), direct(nbins), shared(nbins);
  for (cudaError_t e : {data.err, slices.err, bins.err, direct.err, shared.err}) keep_first(&o.err, e);
  if (o.err != cudaSuccess) return o;

  kr::xs64ss_state state(seed);
  if (kr::dbuff_randint(data.p, n, lo, hi, &state) != kylcuda::kylcu_success) {
    o.err = cudaErrorUnknown;
    return o;
  }
  keep_first(&o.err, cudaMemset(slices.p, 0, sizeof(unsigned int) * nblocks * nbins));
  keep_first(&o.err, cudaMemset(bins.p, 0, sizeof(unsigned int) * nbins));
  keep_first(&o.err, cudaMemset(direct.p, 0, sizeof(unsigned int) * nbins));
  keep_first(&o.err, cudaMemset(shared.p, 0, sizeof(unsigned int) * nbins));
  if (o.err != cudaSuccess) return o;

  KYLCU_LAUNCH(histogram_shared_kf, nblocks, nthreads, sizeof(unsigned int) * nbins)(data.p, n, nbins, shared.p);
  keep_first(&o.err, cudaGetLastError());

  KYLCU_LAUNCH(histogram_slices_kf, nblocks, nthreads)(data.p, n, nbins, slices.p);
  keep_first(&o.err, cudaGetLastError());
  const int cells = nblocks * nbins;
  KYLCU_LAUNCH(histogram_merge_kf, (cells + nthreads - 1) / nthreads, nthreads)(slices.p, nblocks, nbins, bins.p);
  keep_first(&o.err, cudaGetLastError());
  KYLCU_LAUNCH(histogram_global_kf, nblocks, nthreads)(data.p, n, nbins, direct.p);
  keep_first(&o.err, cudaGetLastError());
  keep_first(&o.err, cudaDeviceSynchronize());

  std::vector<int> h(static_cast<size_t>(n));
  std::vector<unsigned int> got(nbins), got_direct(nbins), got_shared(nbins), want(nbins, 0u);
  keep_first(&o.err, cudaMemcpy(h.data(), data.p, sizeof(int) * h.size(), cudaMemcpyDeviceToHost));
  keep_first(&o.err, cudaMemcpy(got.data(), bins.p, sizeof(unsigned int) * nbins, cudaMemcpyDeviceToHost));
  keep_first(&o.err, cudaMemcpy(got_direct.data(), direct.p, sizeof(unsigned int) * nbins, cudaMemcpyDeviceToHost));
  keep_first(&o.err, cudaMemcpy(got_shared.data(), shared.p, sizeof(unsigned int) * nbins, cudaMemcpyDeviceToHost));
  if (o.err != cudaSuccess) return o;

  for (int v : h)
    if (v >= 0 && v < nbins) ++want[v];
  unsigned long long total = 0;
  for (unsigned int c : want) total += c;
  if (total != static_cast<unsigned long long>(n)) {
    printf("histogram: %s: the host counted %llu of %d values\n", what, total, n);
    ++o.mismatches;
  }
  o.mismatches += compare(what, "global slices", nbins, got, want);
  o.mismatches += compare(what, "straight to global", nbins, got_direct, want);
  o.mismatches += compare(what, "shared then global", nbins, got_shared, want);
  return o;
}

}  // namespace

int main() {
  struct dataset {
    const char* what;
    int n, nbins, lo, hi;
  };
  // Spread over every bin; crowded into four bins, so that the same
  // counters are hit from every block at once.
  const dataset sets[] = {
      {"256 bins", (1 << 20) + 12345, 256, 0, 256},
      {"4 crowded bins of 64", (1 << 20) + 777, 64, 0, 4},
  };
  int failed = 0;
  for (const dataset& d : sets) {
    const outcome o = run(d.what, d.n, d.nbins, d.lo, d.hi, 0x9E3779B9u);
    if (o.err != cudaSuccess) {
      printf("histogram: %s: %s\n", d.what, cudaGetErrorString(o.err));
      return 2;
    }
    if (o.mismatches != 0) ++failed;
    printf("histogram: %s: %s\n", d.what, o.mismatches == 0 ? "equal to the host" : "DIFFERS");
  }
  return failed == 0 ? 0 : 1;
}
