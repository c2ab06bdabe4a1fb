// Every atomic function on the types CUDA gives it, warp votes, 64-bit and
// double shuffles, warp matching and warp reductions, each checked against
// what the host computes from the same data.
#include <cuda_runtime.h>

#include <algorithm>
#include <climits>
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

constexpr unsigned kFull = 0xffffffffu;
constexpr unsigned kIncLimit = 1000u;
constexpr unsigned kDecLimit = 999u;
constexpr unsigned kFree = 0xffffffffu;  // an unclaimed slot
constexpr int kSlots = 256;

struct Totals {
  int i_add;
  unsigned u_add;
  unsigned long long ull_add;
  float f_add;
  double d_add;
  int i_sub;
  int i_min, i_max;
  unsigned u_min, u_max;
  unsigned long long ull_min, ull_max;
  unsigned inc, dec;
  unsigned bit_and, bit_or, bit_xor;
  unsigned long long cas_sum;
  int exch;
  unsigned system_count;
};

// What each thread sees of its warp's collective operations.
struct Lane {
  unsigned ballot;
  int any, all;
  unsigned long long shfl64;
  double shfl_double;
  long long shfl_xor64;
  unsigned match_any, match_all;
  int match_pred;
  unsigned red_add, red_max, red_and, red_or, red_xor;
  int red_min;
  int exch_old;
  int claimed;
};

// Warp reductions are instructions from compute capability 8.0 on; before
// that, the same results from a butterfly of shuffles.
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 800
__device__ void warp_reductions(unsigned v, Lane& out) {
  out.red_add = __reduce_add_sync(kFull, v % 1000u);
  out.red_min = __reduce_min_sync(kFull, static_cast<int>(v));
  out.red_max = __reduce_max_sync(kFull, v);
  out.red_and = __reduce_and_sync(kFull, v | 0x80000001u);
  out.red_or = __reduce_or_sync(kFull, v & 0x0f0f0f0fu);
  out.red_xor = __reduce_xor_sync(kFull, v);
}
#else
__device__ void warp_reductions(unsigned v, Lane& out) {
  unsigned add = v % 1000u, mx = v, a = v | 0x80000001u, o = v & 0x0f0f0f0fu, x = v;
  int mn = static_cast<int>(v);
  for (int m = 16; m > 0; m >>= 1) {
    add += __shfl_xor_sync(kFull, add, m);
    mn = min(mn, __shfl_xor_sync(kFull, mn, m));
    mx = max(mx, __shfl_xor_sync(kFull, mx, m));
    a &= __shfl_xor_sync(kFull, a, m);
    o |= __shfl_xor_sync(kFull, o, m);
    x ^= __shfl_xor_sync(kFull, x, m);
  }
  out.red_add = add;
  out.red_min = mn;
  out.red_max = mx;
  out.red_and = a;
  out.red_or = o;
  out.red_xor = x;
}
#endif

// One thread per value; the grid covers the data exactly, so every warp is full.
__global__ void atomics_and_votes(const unsigned* data, Totals* t, unsigned* slots,
                                  int* block_counts, Lane* lanes) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int lane = threadIdx.x & 31;
  const int warp = i / 32;
  const unsigned v = data[i];

  atomicAdd(&t->i_add, static_cast<int>(v % 100u) - 50);
  atomicAdd(&t->u_add, v % 1000u);
  atomicAdd(&t->ull_add, static_cast<unsigned long long>(v));
  atomicAdd(&t->f_add, static_cast<float>(v % 16u));  // small integers: exact in any order
  atomicAdd(&t->d_add, static_cast<double>(v % 1024u) * 0.5);
  atomicSub(&t->i_sub, static_cast<int>(v % 7u));
  atomicMin(&t->i_min, static_cast<int>(v));
  atomicMax(&t->i_max, static_cast<int>(v));
  atomicMin(&t->u_min, v);
  atomicMax(&t->u_max, v);
  atomicMin(&t->ull_min, static_cast<unsigned long long>(v) * 3u);
  atomicMax(&t->ull_max, static_cast<unsigned long long>(v) * 3u);
  atomicInc(&t->inc, kIncLimit);
  atomicDec(&t->dec, kDecLimit);
  atomicAnd(&t->bit_and, v | 0x00ff00ffu);
  atomicOr(&t->bit_or, v & 0x0f0f0f0fu);
  atomicXor(&t->bit_xor, v);
  atomicAdd_block(&block_counts[blockIdx.x], 1);
  atomicAdd_system(&t->system_count, 1u);

  // Addition built from compare-and-swap, the first value read atomically
  // too (a plain read of a word other threads update is a data race).
  unsigned long long seen = atomicAdd(&t->cas_sum, 0ull), assumed;
  do {
    assumed = seen;
    seen = atomicCAS(&t->cas_sum, assumed, assumed + (v & 0xffffu));
  } while (seen != assumed);

  Lane out;
  out.exch_old = atomicExch(&t->exch, i);
  // The first thread to reach a free slot claims it.
  out.claimed = atomicCAS(&slots[v % kSlots], kFree, static_cast<unsigned>(i)) == kFree;

  out.ballot = __ballot_sync(kFull, v & 1u);
  out.any = __any_sync(kFull, v % 64u == 0);
  out.all = __all_sync(kFull, (v & 0xfu) != 0);
  const unsigned long long wide = (static_cast<unsigned long long>(v) << 32) | static_cast<unsigned>(i);
  out.shfl64 = __shfl_sync(kFull, wide, (lane + 5) & 31);
  out.shfl_double = __shfl_down_sync(kFull, static_cast<double>(v) * 0.5, 3);
  out.shfl_xor64 = __shfl_xor_sync(kFull, static_cast<long long>(v) - i, 7);
  out.match_any = __match_any_sync(kFull, v % 4u);
  const unsigned key = warp % 3 == 0 ? 42u : v & 1u;
  out.match_all = __match_all_sync(kFull, key, &out.match_pred);
  warp_reductions(v, out);
  lanes[i] = out;
}

int main() {
  const int threads = 256, blocks = 256;
  const int n = threads * blocks;
  std::vector<unsigned> data(n);
  unsigned long long s = 0x0123456789abcdefull;
  for (auto& v : data) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<unsigned>(s >> 32);
  }

  Totals init{};
  init.i_sub = 1000000;
  init.i_min = INT_MAX;
  init.i_max = INT_MIN;
  init.u_min = UINT_MAX;
  init.u_max = 0;
  init.ull_min = ULLONG_MAX;
  init.ull_max = 0;
  init.bit_and = 0xffffffffu;
  init.exch = -1;

  unsigned *d_data, *d_slots;
  Totals* d_totals;
  int* d_block_counts;
  Lane* d_lanes;
  CHECK(cudaMalloc(&d_data, n * sizeof(unsigned)));
  CHECK(cudaMalloc(&d_totals, sizeof(Totals)));
  CHECK(cudaMalloc(&d_slots, kSlots * sizeof(unsigned)));
  CHECK(cudaMalloc(&d_block_counts, blocks * sizeof(int)));
  CHECK(cudaMalloc(&d_lanes, n * sizeof(Lane)));
  CHECK(cudaMemcpy(d_data, data.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_totals, &init, sizeof(Totals), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(d_slots, 0xff, kSlots * sizeof(unsigned)));
  CHECK(cudaMemset(d_block_counts, 0, blocks * sizeof(int)));

  atomics_and_votes<<<blocks, threads>>>(d_data, d_totals, d_slots, d_block_counts, d_lanes);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  Totals t;
  std::vector<unsigned> slots(kSlots);
  std::vector<int> block_counts(blocks);
  std::vector<Lane> lanes(n);
  CHECK(cudaMemcpy(&t, d_totals, sizeof(Totals), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(slots.data(), d_slots, kSlots * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(block_counts.data(), d_block_counts, blocks * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(lanes.data(), d_lanes, n * sizeof(Lane), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_data));
  CHECK(cudaFree(d_totals));
  CHECK(cudaFree(d_slots));
  CHECK(cudaFree(d_block_counts));
  CHECK(cudaFree(d_lanes));

  Totals e = init;
  for (unsigned v : data) {
    e.i_add += static_cast<int>(v % 100u) - 50;
    e.u_add += v % 1000u;
    e.ull_add += v;
    e.f_add += static_cast<float>(v % 16u);
    e.d_add += static_cast<double>(v % 1024u) * 0.5;
    e.i_sub -= static_cast<int>(v % 7u);
    e.i_min = std::min(e.i_min, static_cast<int>(v));
    e.i_max = std::max(e.i_max, static_cast<int>(v));
    e.u_min = std::min(e.u_min, v);
    e.u_max = std::max(e.u_max, v);
    e.ull_min = std::min(e.ull_min, static_cast<unsigned long long>(v) * 3u);
    e.ull_max = std::max(e.ull_max, static_cast<unsigned long long>(v) * 3u);
    e.bit_and &= v | 0x00ff00ffu;
    e.bit_or |= v & 0x0f0f0f0fu;
    e.bit_xor ^= v;
    e.cas_sum += v & 0xffffu;
  }
  e.inc = n % (kIncLimit + 1);
  e.dec = (kDecLimit + 1 - n % (kDecLimit + 1)) % (kDecLimit + 1);
  e.system_count = n;

  int failures = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      if (failures < 10)
        std::printf("wrong: %s\n", what);
      ++failures;
    }
  };
  expect(t.i_add == e.i_add, "atomicAdd int");
  expect(t.u_add == e.u_add, "atomicAdd unsigned");
  expect(t.ull_add == e.ull_add, "atomicAdd unsigned long long");
  expect(t.f_add == e.f_add, "atomicAdd float");
  expect(t.d_add == e.d_add, "atomicAdd double");
  expect(t.i_sub == e.i_sub, "atomicSub");
  expect(t.i_min == e.i_min && t.u_min == e.u_min && t.ull_min == e.ull_min, "atomicMin");
  expect(t.i_max == e.i_max && t.u_max == e.u_max && t.ull_max == e.ull_max, "atomicMax");
  expect(t.inc == e.inc, "atomicInc");
  expect(t.dec == e.dec, "atomicDec");
  expect(t.bit_and == e.bit_and && t.bit_or == e.bit_or && t.bit_xor == e.bit_xor,
         "atomicAnd/Or/Xor");
  expect(t.cas_sum == e.cas_sum, "atomicCAS loop");
  expect(t.system_count == e.system_count, "atomicAdd_system");
  bool blocks_ok = true;
  for (int c : block_counts) blocks_ok = blocks_ok && c == threads;
  expect(blocks_ok, "atomicAdd_block");

  // atomicExch: the values handed back are the initial one and every index
  // except the last one written, each once.
  std::vector<int> times(n + 1, 0);
  bool exch_ok = t.exch >= 0 && t.exch < n;
  for (const Lane& l : lanes) {
    if (l.exch_old < -1 || l.exch_old >= n) exch_ok = false;
    else ++times[l.exch_old + 1];
  }
  for (int k = -1; k < n && exch_ok; ++k)
    exch_ok = times[k + 1] == (k == t.exch ? 0 : 1);
  expect(exch_ok, "atomicExch");

  // atomicCAS claims: one winner per slot that any value maps to, and the
  // slot holds the winner's index.
  std::vector<int> winners(kSlots, 0), mapped(kSlots, 0);
  bool claim_ok = true;
  for (int i = 0; i < n; ++i) {
    const unsigned k = data[i] % kSlots;
    ++mapped[k];
    if (lanes[i].claimed) {
      ++winners[k];
      claim_ok = claim_ok && slots[k] == static_cast<unsigned>(i);
    }
  }
  for (int k = 0; k < kSlots; ++k)
    claim_ok = claim_ok && winners[k] == (mapped[k] ? 1 : 0) && (mapped[k] || slots[k] == kFree);
  expect(claim_ok, "atomicCAS claims");

  // Warp operations, warp by warp.
  int lane_errors[9] = {0};
  for (int w = 0; w < n / 32; ++w) {
    const unsigned* v = &data[w * 32];
    unsigned ballot = 0, add = 0, mx = 0, a = ~0u, o = 0, x = 0;
    int mn = INT_MAX;
    bool any = false, all = true;
    for (int l = 0; l < 32; ++l) {
      ballot |= (v[l] & 1u) << l;
      any = any || v[l] % 64u == 0;
      all = all && (v[l] & 0xfu) != 0;
      add += v[l] % 1000u;
      mn = std::min(mn, static_cast<int>(v[l]));
      mx = std::max(mx, v[l]);
      a &= v[l] | 0x80000001u;
      o |= v[l] & 0x0f0f0f0fu;
      x ^= v[l];
    }
    bool uniform = true;
    for (int l = 0; l < 32; ++l) {
      const unsigned key = w % 3 == 0 ? 42u : v[l] & 1u;
      const unsigned key0 = w % 3 == 0 ? 42u : v[0] & 1u;
      uniform = uniform && key == key0;
    }
    const unsigned keys_all = uniform ? kFull : 0u;
    for (int l = 0; l < 32; ++l) {
      const int i = w * 32 + l;
      const Lane& g = lanes[i];
      const int src = (l + 5) & 31;
      unsigned same = 0;
      for (int m = 0; m < 32; ++m)
        same |= (v[m] % 4u == v[l] % 4u ? 1u : 0u) << m;
      const int down = l + 3 < 32 ? l + 3 : l;
      lane_errors[0] += g.ballot != ballot;
      lane_errors[1] += (g.any != 0) != any || (g.all != 0) != all;
      lane_errors[2] += g.shfl64 != ((static_cast<unsigned long long>(v[src]) << 32) |
                                     static_cast<unsigned>(w * 32 + src));
      lane_errors[3] += g.shfl_double != static_cast<double>(v[down]) * 0.5;
      lane_errors[4] += g.shfl_xor64 != static_cast<long long>(v[l ^ 7]) - (w * 32 + (l ^ 7));
      lane_errors[5] += g.match_any != same;
      lane_errors[6] += g.match_all != keys_all || (g.match_pred != 0) != uniform;
      lane_errors[7] += g.red_add != add || g.red_min != mn || g.red_max != mx;
      lane_errors[8] += g.red_and != a || g.red_or != o || g.red_xor != x;
    }
  }
  const char* lane_names[9] = {"__ballot_sync", "__any_sync/__all_sync", "64-bit __shfl_sync",
                               "double __shfl_down_sync", "long long __shfl_xor_sync",
                               "__match_any_sync", "__match_all_sync",
                               "__reduce_add/min/max_sync", "__reduce_and/or/xor_sync"};
  for (int k = 0; k < 9; ++k)
    expect(lane_errors[k] == 0, lane_names[k]);

  std::printf("atomics_votes: %s (%d threads; %d checks failed)\n", failures ? "FAIL" : "PASS", n,
              failures);
  return failures ? 1 : 0;
}
