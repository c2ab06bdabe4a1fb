// The cooperative kernels of cooperative_kernels.cuh against their host
// references: exits 0 when all agree, 1 when one does not, 2 when the device
// cannot run them.
#include <cstdio>
#include <vector>

#include "cpurt/cooperative_kernels.cuh"

namespace {

int failures = 0;

template <class T>
void check(const char* what, cudaError_t e, const std::vector<T>& got, const std::vector<T>& want) {
  if (e != cudaSuccess) {
    printf("%s: %s\n", what, cudaGetErrorString(e));
    ++failures;
    return;
  }
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) bad += !(got[i] == want[i]);
  if (bad != 0 || got.size() != want.size()) {
    printf("%s: %zu of %zu values differ\n", what, bad, want.size());
    ++failures;
  }
}

}  // namespace

int main() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
    printf("cooperative kernels: no device\n");
    return 2;
  }
  std::vector<float> f(100000);
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(int(i * 7919 % 201) - 100);
  std::vector<float> sums;
  for (int threads : {32, 256, 1024}) {
    const cudaError_t e = coop::block_sums_tree(f, threads, sums);
    check("tree reduction", e, sums, coop::block_sums_host(f, threads));
  }

  const int rows = 70, cols = 45;
  std::vector<float> m(size_t(rows) * cols), t;
  for (size_t i = 0; i < m.size(); ++i) m[i] = float(i);
  check("transpose", coop::transpose(m, rows, cols, t), t, coop::transpose_host(m, rows, cols));

  std::vector<int> v(50000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int(i * 2654435761u % 1000) - 500;
  std::vector<int> s, odd;
  const cudaError_t e = coop::block_sums_shfl(v, 256, s, odd);
  std::vector<int> want_s(s.size()), want_odd(s.size());
  for (size_t i = 0; i < v.size(); ++i) {
    want_s[i / 256] += v[i];
    want_odd[i / 256] += v[i] % 2 != 0;
  }
  check("warp-shuffle reduction", e, s, want_s);
  check("ballot counts", e, odd, want_odd);

  std::vector<int> in(4096), out;
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i) * 3 + 1;
  check("neighbour read behind a barrier", coop::neighbours(in, 512, true, out), out, coop::neighbours_host(in, 512));

  // Partitions and the tiles' reductions and scans, on non-negative values.
  std::vector<int> u(2048), got;
  for (size_t i = 0; i < u.size(); ++i) u[i] = int(i * 2654435761u % 1009);
  const char* const kinds[coop::partition_kinds] = {"binary partition of a 32-tile", "binary partition of an 8-tile",
                                                    "binary partition of a coalesced group",
                                                    "labeled partition of a 32-tile", "labeled partition of a 16-tile",
                                                    "labeled partition of a coalesced group"};
  for (int kind = 0; kind < coop::partition_kinds; ++kind)
    check(kinds[kind], coop::partitions(u, 128, kind, got), got, coop::partitions_host(u, kind));
  for (size_t i = 0; i < u.size(); ++i) u[i] = int(i * 2246822519u % 2001) - 1000;
  for (unsigned n : coop::scan_tile_sizes) {
    const cudaError_t e = coop::tile_scans(u, n, got);
    std::vector<int> want = coop::tile_scans_host(u, n);
    // What rank 0's exclusive scans hold is left open on a GPU.
    for (size_t i = 0; i < u.size() && got.size() == want.size(); i += n)
      for (int k = 2; k < coop::scan_outputs; k += k < 20 ? 3 : 2)
        got[i * coop::scan_outputs + k] = want[i * coop::scan_outputs + k];
    char what[64];
    snprintf(what, sizeof what, "reductions and scans over %u-thread tiles", n);
    check(what, e, got, want);
  }

  printf("cooperative kernels: %s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
