#include "random/kylcurandom1_hbuff.cuh"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>

#include "core/kylcu_cputhreading.cuh"
#include "core/kylculib3.cuh"

// The AVX2 lanes are compiled for that instruction set alone and taken only
// when the CPU reports it, so the library still runs on any x86-64. MinGW's
// GCC cannot keep 32-byte vectors aligned on the Windows stack.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(__MINGW32__)
#define KYLCU_HBUFF_AVX2 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define KYLCU_AVX2_FN
#else
#define KYLCU_AVX2_FN __attribute__((target("avx2")))
#endif
#else
#define KYLCU_HBUFF_AVX2 0
#endif

namespace kylcuda::random {

namespace {

struct block_range {
  int64_t start, end;
};

block_range worker_block(int threadnum, int nthreads, int64_t N) {
  int64_t B = N / nthreads;
  if (B < 1) B = 1;
  const int64_t start = threadnum * B;
  int64_t end = std::min(N, start + B);
  if (threadnum == nthreads - 1) end = N;
  return {start, end};
}

// Owns the worker threads; joins every started one, in index order, however
// the executor returns.
class worker_slots {
 public:
  explicit worker_slots(int n) : n_(n), t_(new (std::nothrow) std::unique_ptr<std::thread>[n]) {}
  worker_slots(const worker_slots&) = delete;
  worker_slots& operator=(const worker_slots&) = delete;
  ~worker_slots() {
    if (!t_) return;
    for (int j = 0; j < n_; ++j) {
      if (t_[j] && t_[j]->joinable()) t_[j]->join();
      t_[j].reset();
    }
  }
  bool ok() const { return t_ != nullptr; }

  // A thread object that cannot be allocated, or a thread the platform
  // refuses to start, leaves the slot empty.
  template <typename... Args>
  bool start(int j, Args... args) {
    try {
      t_[j].reset(new (std::nothrow) std::thread(args...));
    } catch (...) {
      t_[j].reset();
    }
    return t_[j] != nullptr;
  }

 private:
  int n_;
  std::unique_ptr<std::unique_ptr<std::thread>[]> t_;
};

// Shared by both executors: run_one(state) fills the whole buffer on the
// calling thread; start(workers, j, W, &state j) starts worker j. k is the
// number of draws per element (2 for the normals), which the jump split needs.
template <typename RunOne, typename Start>
int threaded_exec(int64_t N, xs64ss_state* state, stream_split split, int k, int W, RunOne run_one, Start start) {
  state = rand_state_or_default(state);
  if (W <= 1) {
    run_one(state);
    return 1;
  }

  std::unique_ptr<xs64ss_state[]> states(new (std::nothrow) xs64ss_state[W]);
  if (!states) return -1;
  worker_slots workers(W);
  if (!workers.ok()) return -1;

  if (split == stream_split::jump) {
    const int64_t n = N > 0 ? N : 0;
    for (int j = 0; j < W; ++j) {
      states[j] = *state;
      rand_state_jump(&states[j], uint64_t(std::min(worker_block(j, W, n).start, n)) * uint64_t(k));
    }
    rand_state_jump(state, uint64_t(n) * uint64_t(k));
  } else {
    for (int j = 0; j < W; ++j) {
      states[j] = *state;
      rand_state_increment(j, &states[j]);
    }
    rand_state_increment(W, state);
  }

  int result = 1;
  for (int j = 0; j < W; ++j) {
    if (!start(workers, j, W, &states[j])) result = -1;
  }
  return result;  // workers is destroyed, so joined, before states
}

int planned_workers(int64_t N) {
  return kylcuda::util::kylcpu_cputhreading_threadplan(static_cast<int>(std::clamp<int64_t>(N, INT_MIN, INT_MAX)));
}

// The library's own draws are called directly rather than through the
// pointer: inlined, the state stays in registers instead of making a round
// trip through memory on every element, which roughly halves the time per
// element. Same draws, same results.
template <typename T, T (*Draw)(xs64ss_state*)>
void draw_inlined(T* buffer, block_range r, xs64ss_state s, xs64ss_state* state) {
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = Draw(&s);
  *state = s;
}

// ---- Path choice ----

bool cpu_has_avx2() {
#if KYLCU_HBUFF_AVX2
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuid(r, 0);
  if (r[0] < 7) return false;
  __cpuid(r, 1);
  const bool osxsave = (r[2] & (1 << 27)) != 0, avx = (r[2] & (1 << 28)) != 0;
  // The system must save the vector registers' upper halves.
  if (!osxsave || !avx || (_xgetbv(0) & 6) != 6) return false;
  __cpuidex(r, 7, 0);
  return (r[1] & (1 << 5)) != 0;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#endif
#else
  return false;
#endif
}

std::atomic<detail::hbuff_path> chosen_path{detail::hbuff_path::automatic};

detail::hbuff_path resolved_path() {
  static const bool avx2 = cpu_has_avx2();
  const detail::hbuff_path p = chosen_path.load(std::memory_order_relaxed);
  if (p == detail::hbuff_path::automatic || p == detail::hbuff_path::avx2)
    return avx2 ? detail::hbuff_path::avx2 : detail::hbuff_path::portable;
  return p;
}

// ---- Lanes ----
//
// A worker's block [start, end) is cut into an aligned head, L lanes of c
// elements each and a tail. Lane l starts at the state the head leaves,
// jumped by l * c elements' draws, so that lane l's draws are exactly the
// ones the serial loop makes for its stretch; the tail continues from the
// last lane's state, which ends where the serial loop would. c is a multiple
// of a cache line's elements and the lanes start on a line, so streaming
// stores write whole lines that no other worker touches.

constexpr int avx2_lanes = 8;
// Few enough that the lanes' words stay in general registers.
constexpr int portable_lanes = 4;
// Below this many elements per lane the jumps cost more than they save.
constexpr int64_t min_lane_elements = 64;
// Streaming stores bypass the caches: worth it only for buffers that would
// not stay in them anyway.
constexpr int64_t streaming_bytes = int64_t(8) << 20;

// The fills as kinds: one draw from a state (head and tail) and the element
// made from its k generator outputs (lanes); each equals the draw's own
// arithmetic bit for bit.
struct kind_randf {
  using T = float;
  static constexpr int k = 1;
  T one(xs64ss_state* s) const { return randf(s); }
  T make(uint32_t u, uint32_t) const { return static_cast<float>(u) * 0x1p-32f; }
};
struct kind_rand {
  using T = double;
  static constexpr int k = 1;
  T one(xs64ss_state* s) const { return rand(s); }
  T make(uint32_t u, uint32_t) const { return static_cast<double>(u) * 0x1p-32; }
};
// The normals keep the platform's logf/cosf (log/cos): a vector version of
// them would round differently in some last bits.
inline float normal_from(float u1, float u2) {
  const float r = ::sqrtf(-2.0f * ::logf(u1));
  return ::cosf(u2 * 6.2831855f) * r;
}
inline double normal_from(double u1, double u2) {
  const double r = ::sqrt(-2.0 * ::log(u1));
  return ::cos(u2 * 6.283185307179587) * r;
}
struct kind_randnf {
  using T = float;
  static constexpr int k = 2;
  T one(xs64ss_state* s) const { return randnf(s); }
  T make(uint32_t u1, uint32_t u2) const {
    return normal_from(static_cast<float>(u1) * 0x1p-32f, static_cast<float>(u2) * 0x1p-32f);
  }
};
struct kind_randn {
  using T = double;
  static constexpr int k = 2;
  T one(xs64ss_state* s) const { return randn(s); }
  T make(uint32_t u1, uint32_t u2) const {
    return normal_from(static_cast<double>(u1) * 0x1p-32, static_cast<double>(u2) * 0x1p-32);
  }
};
// The remainder by the precomputed reciprocal instead of a division.
struct kind_randint {
  using T = int;
  static constexpr int k = 1;
  detail::randint_divisor d;
  T one(xs64ss_state* s) const { return detail::randint_apply(d, xoroshiro::xs64ss_next(s)); }
  T make(uint32_t u, uint32_t) const { return detail::randint_apply(d, u); }
};

// xs64ss_next on the two words of a lane.
inline uint32_t lane_next(uint32_t& s0, uint32_t& s1) {
  const uint32_t a = s0;
  uint32_t b = s1;
  const uint32_t result = xoroshiro::xs64ss_rotl(a * 0x9E3779BBu, 5) * 5u;
  b ^= a;
  s0 = xoroshiro::xs64ss_rotl(a, 26) ^ b ^ (b << 9);
  s1 = xoroshiro::xs64ss_rotl(b, 13);
  return result;
}

// Lane l fills out[l * c, (l + 1) * c). The lanes' chains are independent,
// so the core overlaps them where the serial loop waits on one.
template <class K>
void lanes_portable(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[portable_lanes],
                    uint32_t (&s1)[portable_lanes]) {
  constexpr int lanes = portable_lanes, steps = 8;
  uint32_t a[lanes], b[lanes];
  for (int l = 0; l < lanes; ++l) a[l] = s0[l], b[l] = s1[l];
  for (int64_t t = 0; t < c; t += steps / K::k) {
    uint32_t w[lanes][steps];
    for (int r = 0; r < steps; ++r)
      for (int l = 0; l < lanes; ++l) w[l][r] = lane_next(a[l], b[l]);
    for (int l = 0; l < lanes; ++l) {
      typename K::T* o = out + l * c + t;
      for (int e = 0; e < steps / K::k; ++e) o[e] = kind.make(w[l][K::k * e], w[l][K::k * e + K::k - 1]);
    }
  }
  for (int l = 0; l < lanes; ++l) s0[l] = a[l], s1[l] = b[l];
}

#if KYLCU_HBUFF_AVX2

template <int R>
KYLCU_AVX2_FN inline __m256i avx2_rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

// xs64ss_next on eight states at once.
KYLCU_AVX2_FN inline __m256i avx2_next(__m256i& s0, __m256i& s1) {
  const __m256i r = avx2_rotl<5>(_mm256_mullo_epi32(s0, _mm256_set1_epi32(int(0x9E3779BBu))));
  // Times 5 by additions: the shifts, which fewer ports execute, are the
  // bottleneck of the step.
  const __m256i r2 = _mm256_add_epi32(r, r);
  const __m256i out = _mm256_add_epi32(_mm256_add_epi32(r2, r2), r);
  const __m256i t = _mm256_xor_si256(s1, s0);
  s0 = _mm256_xor_si256(_mm256_xor_si256(avx2_rotl<26>(s0), t), _mm256_slli_epi32(t, 9));
  s1 = avx2_rotl<13>(t);
  return out;
}

// w[r] holds step r of the eight lanes; afterwards w[l] holds lane l's eight
// consecutive outputs.
KYLCU_AVX2_FN inline void avx2_transpose8(__m256i (&w)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(w[i], w[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(w[i], w[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    w[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// float(u) * 2^-32 for eight outputs. AVX2 converts signed words only; the
// two 16-bit halves convert exactly and their scaled sum is exact before the
// one rounding, so it rounds as the scalar conversion of u does.
KYLCU_AVX2_FN inline __m256 avx2_unit_float(__m256i u) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(u, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(u, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(0x1p-16f)), _mm256_mul_ps(lo, _mm256_set1_ps(0x1p-32f)));
}

// double(u) * 2^-32, exact: u - 2^31 converts as a signed word and 2^31 is
// added back without rounding.
KYLCU_AVX2_FN inline __m256d avx2_unit_double(__m128i u4) {
  const __m128i flipped = _mm_xor_si128(u4, _mm_set1_epi32(INT_MIN));
  const __m256d d = _mm256_add_pd(_mm256_cvtepi32_pd(flipped), _mm256_set1_pd(2147483648.0));
  return _mm256_mul_pd(d, _mm256_set1_pd(0x1p-32));
}

KYLCU_AVX2_FN inline void avx2_store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
KYLCU_AVX2_FN inline void avx2_store(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
KYLCU_AVX2_FN inline void avx2_store(int* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The elements made from eight consecutive outputs of one lane.
KYLCU_AVX2_FN inline void avx2_put(const kind_randf&, float* p, __m256i u) { avx2_store(p, avx2_unit_float(u)); }
KYLCU_AVX2_FN inline void avx2_put(const kind_rand&, double* p, __m256i u) {
  avx2_store(p, avx2_unit_double(_mm256_castsi256_si128(u)));
  avx2_store(p + 4, avx2_unit_double(_mm256_extracti128_si256(u, 1)));
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randint& kind, int* p, __m256i u) {
  const detail::randint_divisor& d = kind.d;
  const __m256i v = _mm256_and_si256(_mm256_srli_epi32(u, 1), _mm256_set1_epi32(0xFFFF));
  const __m256i mult = _mm256_set1_epi32(int(d.mult));
  // The high words of v * mult, even lanes and odd lanes; moved by shuffles
  // rather than shifts, which the generator's steps keep busy.
  const __m256i even = _mm256_shuffle_epi32(_mm256_mul_epu32(v, mult), 0xF5);
  const __m256i odd = _mm256_mul_epu32(_mm256_shuffle_epi32(v, 0xF5), mult);
  const __m256i q = _mm256_blend_epi32(even, odd, 0xAA);
  // q * m <= v < 2^16, so the 16-bit products are the whole products.
  const __m256i qm = _mm256_mullo_epi16(q, _mm256_set1_epi32(int(d.m)));
  // Spans whose remainder is always 0 (keep = 0) never get here.
  avx2_store(p, _mm256_add_epi32(_mm256_set1_epi32(int(d.a)), _mm256_sub_epi32(v, qm)));
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randnf&, float* p, __m256i u) {
  alignas(32) float x[8];
  _mm256_store_ps(x, avx2_unit_float(u));
  const __m128 v =
      _mm_setr_ps(normal_from(x[0], x[1]), normal_from(x[2], x[3]), normal_from(x[4], x[5]), normal_from(x[6], x[7]));
  _mm_storeu_ps(p, v);
}
KYLCU_AVX2_FN inline void avx2_put(const kind_randn&, double* p, __m256i u) {
  alignas(32) double x[8];
  _mm256_store_pd(x, avx2_unit_double(_mm256_castsi256_si128(u)));
  _mm256_store_pd(x + 4, avx2_unit_double(_mm256_extracti128_si256(u, 1)));
  const __m256d v = _mm256_setr_pd(normal_from(x[0], x[1]), normal_from(x[2], x[3]), normal_from(x[4], x[5]),
                                   normal_from(x[6], x[7]));
  avx2_store(p, v);
}

// Eight steps of the eight lanes, transposed, give each lane 8 / k elements.
// Streaming stores go out a whole cache line per lane at a time: lines left
// half written while eight lanes take turns would be written to memory in
// parts.
template <class K, bool NT>
KYLCU_AVX2_FN void lanes_avx2(const K& kind, typename K::T* out, int64_t c, uint32_t (&s0)[avx2_lanes],
                              uint32_t (&s1)[avx2_lanes]) {
  using T = typename K::T;
  constexpr int per_group = 8 / K::k, line = 64 / sizeof(T), groups = line / per_group;
  // A copy the stores cannot alias, so that randint's constants stay in
  // registers.
  const K local = kind;
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1));
  alignas(64) T stage[8][line];
  for (int64_t t = 0; t < c; t += line) {
    for (int g = 0; g < groups; ++g) {
      __m256i w[8];
      for (int r = 0; r < 8; ++r) w[r] = avx2_next(a, b);
      avx2_transpose8(w);
      for (int l = 0; l < 8; ++l) {
        if (NT)
          avx2_put(local, &stage[l][g * per_group], w[l]);
        else
          avx2_put(local, out + l * c + t + g * per_group, w[l]);
      }
    }
    if (NT) {
      for (int l = 0; l < 8; ++l) {
        const __m256i* from = reinterpret_cast<const __m256i*>(stage[l]);
        __m256i* to = reinterpret_cast<__m256i*>(out + l * c + t);
        _mm256_stream_si256(to, _mm256_load_si256(from));
        _mm256_stream_si256(to + 1, _mm256_load_si256(from + 1));
      }
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1), b);
  // Streaming stores are weakly ordered: make them visible before the
  // worker is joined.
  if (NT) _mm_sfence();
}

#endif  // KYLCU_HBUFF_AVX2

// Worker's block r of a buffer of N elements, from *state, which ends
// advanced by the block's draws.
// Lanes: the lane count, the body (out, c, s0, s1) stepping them.
template <class K, int L, class Lanes>
void fill_block_lanes(const K& kind, typename K::T* p, int64_t n, int64_t head, xs64ss_state* state, Lanes run) {
  using T = typename K::T;
  constexpr int64_t line = 64 / sizeof(T);
  xs64ss_state s = *state;
  const int64_t c = n > head ? (n - head) / L / line * line : 0;
  if (c < min_lane_elements) {
    for (int64_t i = 0; i < n; ++i) p[i] = kind.one(&s);
    *state = s;
    return;
  }
  for (int64_t i = 0; i < head; ++i) p[i] = kind.one(&s);
  uint32_t s0[L], s1[L];
  for (int l = 0; l < L; ++l) {
    s0[l] = s.s[0];
    s1[l] = s.s[1];
    if (l + 1 < L) rand_state_jump(&s, uint64_t(K::k) * uint64_t(c));
  }
  run(p + head, c, s0, s1);
  s = xoroshiro::xs64ss_state(s0[L - 1], s1[L - 1]);
  for (int64_t i = head + L * c; i < n; ++i) p[i] = kind.one(&s);
  *state = s;
}

// Worker's block r of a buffer of N elements, from *state, which ends
// advanced by the block's draws.
template <class K>
void fill_block(const K& kind, typename K::T* buffer, block_range r, int64_t N, xs64ss_state* state,
                detail::hbuff_path path) {
  using T = typename K::T;
  T* p = buffer + r.start;
  const int64_t n = r.end - r.start;
  if (n <= 0) return;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  const bool aligned = addr % sizeof(T) == 0;
  const int64_t head = aligned ? std::min<int64_t>(n, int64_t((64 - addr % 64) % 64 / sizeof(T))) : 0;
#if KYLCU_HBUFF_AVX2
  if (path == detail::hbuff_path::avx2) {
    if (aligned && N * int64_t(sizeof(T)) >= streaming_bytes)
      return fill_block_lanes<K, avx2_lanes>(kind, p, n, head, state, [&](T* out, int64_t c, auto& s0, auto& s1) {
        lanes_avx2<K, true>(kind, out, c, s0, s1);
      });
    return fill_block_lanes<K, avx2_lanes>(kind, p, n, head, state, [&](T* out, int64_t c, auto& s0, auto& s1) {
      lanes_avx2<K, false>(kind, out, c, s0, s1);
    });
  }
#else
  (void)path;
  (void)N;
#endif
  fill_block_lanes<K, portable_lanes>(
      kind, p, n, head, state, [&](T* out, int64_t c, auto& s0, auto& s1) { lanes_portable(kind, out, c, s0, s1); });
}

}  // namespace

namespace detail {
hbuff_path hbuff_select_path(hbuff_path path) { return chosen_path.exchange(path); }
hbuff_path hbuff_active_path() { return resolved_path(); }
}  // namespace detail

template <typename T>
void rand_threadfunc1(int threadnum, int nthreads, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                      xs64ss_state* state) {
  const block_range r = worker_block(threadnum, nthreads, N);
  const detail::hbuff_path path = resolved_path();
  if (path != detail::hbuff_path::serial) {
    if constexpr (std::is_same_v<T, float>) {
      if (draw == &randf) return fill_block(kind_randf{}, buffer, r, N, state, path);
      if (draw == &randnf) return fill_block(kind_randnf{}, buffer, r, N, state, path);
    } else if constexpr (std::is_same_v<T, double>) {
      if (draw == &rand) return fill_block(kind_rand{}, buffer, r, N, state, path);
      if (draw == &randn) return fill_block(kind_randn{}, buffer, r, N, state, path);
    }
  }
  // A local copy keeps neighbouring workers' states, which share a cache
  // line, out of the loop.
  xs64ss_state s = *state;
  if constexpr (std::is_same_v<T, float>) {
    if (draw == &randf) return draw_inlined<float, &randf>(buffer, r, s, state);
    if (draw == &randnf) return draw_inlined<float, &randnf>(buffer, r, s, state);
  } else if constexpr (std::is_same_v<T, double>) {
    if (draw == &rand) return draw_inlined<double, &rand>(buffer, r, s, state);
    if (draw == &randn) return draw_inlined<double, &randn>(buffer, r, s, state);
  }
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = draw(&s);
  *state = s;
}

template <typename T, typename P>
void rand_threadfunc2(int threadnum, int nthreads, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N, P a, P b,
                      xs64ss_state* state) {
  const block_range r = worker_block(threadnum, nthreads, N);
  xs64ss_state s = *state;
  if constexpr (std::is_same_v<T, int> && std::is_same_v<P, int>) {
    const detail::hbuff_path path = resolved_path();
    if (draw == &randint && path != detail::hbuff_path::serial) {
      const detail::randint_divisor d = detail::randint_prepare(a, b);
      if (d.keep != 0) return fill_block(kind_randint{d}, buffer, r, N, state, path);
      // Spans of 0 and 1: every draw is a; the state still moves one step
      // per element.
      if (r.end <= r.start) return;
      std::fill(buffer + r.start, buffer + r.end, a);
      rand_state_jump(state, uint64_t(r.end - r.start));
      return;
    }
    if (draw == &randint) {
      for (int64_t i = r.start; i < r.end; ++i) buffer[i] = randint(a, b, &s);
      *state = s;
      return;
    }
  }
  for (int64_t i = r.start; i < r.end; ++i) buffer[i] = draw(a, b, &s);
  *state = s;
}

template <typename T>
int hbuff_rand_threadedexec(rand_threadbody1<T> body, T (*draw)(xs64ss_state*), T* buffer, int64_t N,
                            xs64ss_state* state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state* s) { body(0, 1, draw, buffer, N, s); },
      [&](worker_slots& w, int j, int W, xs64ss_state* s) { return w.start(j, body, j, W, draw, buffer, N, s); });
}

template <typename T, typename P>
int hbuff_rand_threadedexec2(rand_threadbody2<T, P> body, T (*draw)(P, P, xs64ss_state*), T* buffer, int64_t N, P a,
                             P b, xs64ss_state* state) {
  return threaded_exec(
      N, state, stream_split::increment, 1, planned_workers(N),
      [&](xs64ss_state* s) { body(0, 1, draw, buffer, N, a, b, s); },
      [&](worker_slots& w, int j, int W, xs64ss_state* s) { return w.start(j, body, j, W, draw, buffer, N, a, b, s); });
}

template void rand_threadfunc1<float>(int, int, float (*)(xs64ss_state*), float*, int64_t, xs64ss_state*);
template void rand_threadfunc1<double>(int, int, double (*)(xs64ss_state*), double*, int64_t, xs64ss_state*);
template void rand_threadfunc2<int, int>(int, int, int (*)(int, int, xs64ss_state*), int*, int64_t, int, int,
                                         xs64ss_state*);
template int hbuff_rand_threadedexec<float>(rand_threadbody1<float>, float (*)(xs64ss_state*), float*, int64_t,
                                            xs64ss_state*);
template int hbuff_rand_threadedexec<double>(rand_threadbody1<double>, double (*)(xs64ss_state*), double*, int64_t,
                                             xs64ss_state*);
template int hbuff_rand_threadedexec2<int, int>(rand_threadbody2<int, int>, int (*)(int, int, xs64ss_state*), int*,
                                                int64_t, int, int, xs64ss_state*);

namespace {

int status(int r) { return r == 1 ? kylcu_success : kylcu_failure; }

template <typename T>
int fill1(T (*draw)(xs64ss_state*), int k, T* buffer, int N, xs64ss_state* state, stream_split split, int W) {
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody1<T> body = &rand_threadfunc1<T>;
  return status(threaded_exec(
      n, state, split, k, W, [&](xs64ss_state* s) { body(0, 1, draw, buffer, n, s); },
      [&](worker_slots& w, int j, int nw, xs64ss_state* s) { return w.start(j, body, j, nw, draw, buffer, n, s); }));
}

int fillint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split, int W) {
  if (state == nullptr) state = &global_randstate;
  if (split == stream_split::jump && N <= 0) return kylcu_success;
  const int64_t n = N;
  rand_threadbody2<int, int> body = &rand_threadfunc2<int, int>;
  return status(threaded_exec(
      n, state, split, 1, W, [&](xs64ss_state* s) { body(0, 1, &randint, buffer, n, a, b, s); },
      [&](worker_slots& w, int j, int nw, xs64ss_state* s) {
        return w.start(j, body, j, nw, &randint, buffer, n, a, b, s);
      }));
}

}  // namespace

int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state) {
  return hbuff_randint(buffer, N, a, b, state, stream_split::increment);
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state) {
  return hbuff_randf(buffer, N, state, stream_split::increment);
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state) {
  return hbuff_randnf(buffer, N, state, stream_split::increment);
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state) {
  return hbuff_rand(buffer, N, state, stream_split::increment);
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state) {
  return hbuff_randn(buffer, N, state, stream_split::increment);
}

int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randint(buffer, N, a, b, state, split, planned_workers(N));
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randf(buffer, N, state, split, planned_workers(N));
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randnf(buffer, N, state, split, planned_workers(N));
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_rand(buffer, N, state, split, planned_workers(N));
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split) {
  return detail::hbuff_randn(buffer, N, state, split, planned_workers(N));
}

namespace detail {
int hbuff_randint(int* buffer, int N, int a, int b, xs64ss_state* state, stream_split split, int workers) {
  return fillint(buffer, N, a, b, state, split, workers);
}
int hbuff_randf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<float>(&randf, 1, buffer, N, state, split, workers);
}
int hbuff_randnf(float* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<float>(&randnf, 2, buffer, N, state, split, workers);
}
int hbuff_rand(double* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<double>(&rand, 1, buffer, N, state, split, workers);
}
int hbuff_randn(double* buffer, int N, xs64ss_state* state, stream_split split, int workers) {
  return fill1<double>(&randn, 2, buffer, N, state, split, workers);
}
}  // namespace detail

}  // namespace kylcuda::random
