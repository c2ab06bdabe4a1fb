// Adaptive tessellation of quadratic Bezier curves as a tree of device
// launches: one thread per curve copies its curve to the device heap and
// launches a two-thread grid; each thread of it takes one half of its
// segment and either ends there (flat enough, or deep enough) or launches
// the next level for that half. A tail launch of each block checks and
// frees the block's heap copies once every tree below the block is done.
// Coordinates are integers scaled so that every split is exact, so the
// tree's shape is known on the host to the leaf.
#include <cuda_runtime.h>

#include <cmath>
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

constexpr int kMaxDepth = 8;
constexpr long long kUnit = 1ll << (2 * kMaxDepth);  // a split divides by at most 4
constexpr long long kTolerance = kUnit / 8;          // flat: the middle point this close to the chord

struct Point {
  long long x, y;
};
struct Curve {
  Point a, b, c;
};
struct Totals {
  unsigned long long leaves;
  double length;
  int deepest;
  int failures;
  int released;
};

__host__ __device__ inline long long magnitude(long long v) { return v < 0 ? -v : v; }

// The middle control point's distance from the chord, against the
// tolerance, in integers: |cross| <= tol * (|dx| + |dy|).
__host__ __device__ inline bool flat(const Curve& k) {
  const long long dx = k.c.x - k.a.x, dy = k.c.y - k.a.y;
  const long long cross = dx * (k.b.y - k.a.y) - dy * (k.b.x - k.a.x);
  return magnitude(cross) <= kTolerance * (magnitude(dx) + magnitude(dy));
}

// de Casteljau at t = 1/2: half 0 or half 1.
__host__ __device__ inline Curve half(const Curve& k, int which) {
  const Point ab{(k.a.x + k.b.x) / 2, (k.a.y + k.b.y) / 2};
  const Point bc{(k.b.x + k.c.x) / 2, (k.b.y + k.c.y) / 2};
  const Point m{(k.a.x + 2 * k.b.x + k.c.x) / 4, (k.a.y + 2 * k.b.y + k.c.y) / 4};
  return which == 0 ? Curve{k.a, ab, m} : Curve{m, bc, k.c};
}

__host__ __device__ inline double chord(const Curve& k) {
  const double dx = double(k.c.x - k.a.x) / kUnit, dy = double(k.c.y - k.a.y) / kUnit;
  return sqrt(dx * dx + dy * dy);
}

__global__ void subdivide(Curve k, int curve, int depth, Totals* totals, unsigned long long* leaves) {
  const Curve h = half(k, threadIdx.x);
  if (depth == kMaxDepth || flat(h)) {
    atomicAdd(&leaves[curve], 1ull);
    atomicAdd(&totals->leaves, 1ull);
    atomicAdd(&totals->length, chord(h));
    atomicMax(&totals->deepest, depth);
    return;
  }
  subdivide<<<1, 2>>>(h, curve, depth + 1, totals, leaves);
  if (cudaGetLastError() != cudaSuccess) atomicAdd(&totals->failures, 1);
}

__global__ void release(const Curve* curves, Curve** copies, int first, int n, Totals* totals) {
  const int i = first + int(threadIdx.x);
  if (i >= n || copies[i] == nullptr) return;
  const Curve& k = *copies[i];
  const Curve& want = curves[i];
  if (k.a.x != want.a.x || k.b.y != want.b.y || k.c.x != want.c.x) atomicAdd(&totals->failures, 1);
  if (cudaFree(copies[i]) != cudaSuccess) atomicAdd(&totals->failures, 1);
  copies[i] = nullptr;
  atomicAdd(&totals->released, 1);
}

__global__ void tessellate(const Curve* curves, int n, Curve** copies, Totals* totals, unsigned long long* leaves) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) {
    Curve* copy = nullptr;
    if (cudaMalloc(reinterpret_cast<void**>(&copy), sizeof(Curve)) != cudaSuccess) {
      atomicAdd(&totals->failures, 1);
    } else {
      *copy = curves[i];
      copies[i] = copy;
      subdivide<<<1, 2>>>(*copy, i, 1, totals, leaves);
      if (cudaGetLastError() != cudaSuccess) atomicAdd(&totals->failures, 1);
    }
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    release<<<1, blockDim.x, 0, cudaStreamTailLaunch>>>(curves, copies, int(blockIdx.x * blockDim.x), n, totals);
    if (cudaGetLastError() != cudaSuccess) atomicAdd(&totals->failures, 1);
  }
}

// The same tree on the host.
static void walk(const Curve& k, int depth, unsigned long long* leaves, double* length) {
  for (int w = 0; w < 2; ++w) {
    const Curve h = half(k, w);
    if (depth == kMaxDepth || flat(h)) {
      ++*leaves;
      *length += chord(h);
    } else {
      walk(h, depth + 1, leaves, length);
    }
  }
}

int main() {
  const int n = 300;
  std::vector<Curve> curves(n);
  unsigned s = 2024u;
  auto coord = [&] { return (long long)((s = s * 1103515245u + 12345u) >> 16 & 1023u) * kUnit; };
  for (Curve& k : curves) k = Curve{{coord(), coord()}, {coord(), coord()}, {coord(), coord()}};
  curves[0] = Curve{{0, 0}, {5 * kUnit, 5 * kUnit}, {10 * kUnit, 10 * kUnit}};  // a straight line: one level

  Curve* d_curves = nullptr;
  Curve** d_copies = nullptr;
  Totals* d_totals = nullptr;
  unsigned long long* d_leaves = nullptr;
  CHECK(cudaMalloc(&d_curves, n * sizeof(Curve)));
  CHECK(cudaMalloc(&d_copies, n * sizeof(Curve*)));
  CHECK(cudaMalloc(&d_totals, sizeof(Totals)));
  CHECK(cudaMalloc(&d_leaves, n * sizeof(unsigned long long)));
  CHECK(cudaMemcpy(d_curves, curves.data(), n * sizeof(Curve), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_copies, 0, n * sizeof(Curve*)));
  CHECK(cudaMemset(d_totals, 0, sizeof(Totals)));
  CHECK(cudaMemset(d_leaves, 0, n * sizeof(unsigned long long)));

  const int threads = 64;
  tessellate<<<(n + threads - 1) / threads, threads>>>(d_curves, n, d_copies, d_totals, d_leaves);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  Totals t{};
  std::vector<unsigned long long> leaves(n);
  CHECK(cudaMemcpy(&t, d_totals, sizeof t, cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(leaves.data(), d_leaves, n * sizeof(unsigned long long), cudaMemcpyDeviceToHost));

  unsigned long long want_leaves = 0;
  double want_length = 0;
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    unsigned long long mine = 0;
    walk(curves[i], 1, &mine, &want_length);
    want_leaves += mine;
    if (leaves[i] != mine) ++wrong;
  }
  const bool ok = wrong == 0 && t.leaves == want_leaves && t.failures == 0 && t.released == n &&
                  t.deepest <= kMaxDepth && std::fabs(t.length - want_length) <= 1e-9 * want_length &&
                  leaves[0] == 2;
  std::printf("%d curves: %llu segments (host %llu), length %.6f (host %.6f), deepest level %d\n", n, t.leaves,
              want_leaves, t.length, want_length, t.deepest);
  std::printf("curves with a wrong count %d, device failures %d, heap copies released %d of %d\n", wrong, t.failures,
              t.released, n);
  CHECK(cudaFree(d_curves));
  CHECK(cudaFree(d_copies));
  CHECK(cudaFree(d_totals));
  CHECK(cudaFree(d_leaves));
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
