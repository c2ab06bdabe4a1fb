// The host and device fills at 16,777,216 elements beside the limits of the
// machine, all measured in this one run: memset, streaming stores of non-zero
// data and plain store loops (the memory bandwidth), a plain generator loop,
// std::mt19937, and, where their packages are present, Random123's Philox and
// cuRAND's host generator. Each row gives the best wall time of a few rounds
// and the process CPU time of that round; single-thread rows run on a fresh
// thread. The first line names the machine (CPU, vector extensions, L3, the
// host path taken); the closing lines are the target ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KYLCU_BENCH_NT_MEMSET 1
#else
#define KYLCU_BENCH_NT_MEMSET 0
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define KYLCU_BENCH_CPUID 1
#else
#define KYLCU_BENCH_CPUID 0
#endif
#if defined(__unix__)
#include <unistd.h>
#endif

#if __has_include(<Random123/philox.h>)
#include <Random123/philox.h>
#define KYLCU_BENCH_PHILOX 1
#else
#define KYLCU_BENCH_PHILOX 0
#endif

#if defined(KYLCU_BENCH_CURAND) && __has_include(<dlfcn.h>)
#include <dlfcn.h>
#define KYLCU_BENCH_HAVE_CURAND 1
#else
#define KYLCU_BENCH_HAVE_CURAND 0
#endif

#include "bench/bench_floor.hpp"
#include "core/kylcu_backend.cuh"
#include "core/kylcu_cputhreading.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace {

namespace kr = kylcuda::random;
using kr::detail::hbuff_path;

constexpr int64_t N = 16777216;

struct timing {
  double wall_ms = 0, cpu_ms = 0;
};

double process_cpu_ms() {
#if defined(CLOCK_PROCESS_CPUTIME_ID)
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
#else
  return 1e3 * double(std::clock()) / CLOCKS_PER_SEC;
#endif
}

// The least disturbed of `rounds` runs of f, with before() run untimed ahead
// of each and after() behind it.
timing best_of(
    int rounds, const std::function<void()>& f, const std::function<void()>& before = [] {},
    const std::function<void()>& after = [] {}) {
  timing best;
  best.wall_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    before();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = process_cpu_ms();
    after();
    const double w = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (w < best.wall_ms) best = {w, c1 - c0};
  }
  return best;
}

// One thing to time, with untimed steps before and after each run.
struct trial {
  std::function<void()> run;
  std::function<void()> before = [] {}, after = [] {};
};

// Reads a block larger than the last-level cache, so that each trial starts
// with clean caches: dirty lines that one trial's ordinary stores leave
// behind would otherwise be written back during the next one.
void settle() {
  static std::vector<uint64_t> block(size_t(64) << 17, 1);  // 64 MiB
  uint64_t sum = 0;
  for (uint64_t v : block) sum += v;
  static volatile uint64_t sink;
  sink = sum;
}

// Every round runs each trial once, in turn, so that a disturbance of the
// machine falls on all of them alike; each keeps its least disturbed round.
std::vector<timing> interleaved(int rounds, const std::vector<trial>& trials) {
  std::vector<timing> best(trials.size());
  for (auto& b : best) b.wall_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < trials.size(); ++i) {
      const auto before = [&] {
        settle();
        trials[i].before();
      };
      const timing t = best_of(1, trials[i].run, before, trials[i].after);
      if (t.wall_ms < best[i].wall_ms) best[i] = t;
    }
  }
  return best;
}

// The same on a thread of its own: the program's main thread measured
// markedly slower here.
std::vector<timing> interleaved_on_fresh_thread(int rounds, const std::vector<trial>& trials) {
  std::vector<timing> t;
  std::thread th([&] { t = interleaved(rounds, trials); });
  th.join();
  return t;
}

// body(start, end) over W contiguous blocks of [0, N), one thread each.
void on_threads(int W, const std::function<void(int64_t, int64_t)>& body) {
  std::vector<std::thread> t;
  t.reserve(W);
  const int64_t B = N / W;
  for (int j = 0; j < W; ++j) t.emplace_back(body, j * B, j == W - 1 ? N : (j + 1) * B);
  for (auto& th : t) th.join();
}

#if KYLCU_BENCH_NT_MEMSET
// memset with streaming stores: the write bandwidth without the reads that
// ordinary stores make for ownership.
void nt_memset(float* p, int64_t n) {
  char* b = reinterpret_cast<char*>(p);
  char* e = reinterpret_cast<char*>(p + n);
  while (b < e && reinterpret_cast<uintptr_t>(b) % 16 != 0) *b++ = 0;
  const __m128i z = _mm_setzero_si128();
  for (; b + 16 <= e; b += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(b), z);
  while (b < e) *b++ = 0;
  _mm_sfence();
}
#endif

#if KYLCU_BENCH_NT_MEMSET
#endif

// The machine the figures come from: CPU model, the vector extensions the
// fills care about and the last-level cache.
std::string cpu_model() {
#if defined(__linux__)
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      std::string m = line.substr(line.find(':') + 1);
      m.erase(0, m.find_first_not_of(" \t"));
      if (!m.empty()) return m;
    }
#endif
#if KYLCU_BENCH_CPUID
  unsigned r[12] = {};
  if (__get_cpuid(0x80000000u, &r[0], &r[1], &r[2], &r[3]) && r[0] >= 0x80000004u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf)
      __get_cpuid(0x80000002u + leaf, &r[4 * leaf], &r[4 * leaf + 1], &r[4 * leaf + 2], &r[4 * leaf + 3]);
    std::string m(reinterpret_cast<const char*>(r), sizeof r);
    m = m.c_str();
    m.erase(0, m.find_first_not_of(' '));
    if (!m.empty()) return m;
  }
#endif
  return "unknown CPU";
}

std::string vector_extensions() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  std::string v;
  auto add = [&](bool has, const char* name) {
    if (has) v += v.empty() ? name : std::string(" ") + name;
  };
  add(__builtin_cpu_supports("sse2"), "sse2");
  add(__builtin_cpu_supports("avx2"), "avx2");
  add(__builtin_cpu_supports("avx512f"), "avx512f");
  add(__builtin_cpu_supports("avx512bw"), "avx512bw");
  add(__builtin_cpu_supports("avx512dq"), "avx512dq");
  add(__builtin_cpu_supports("avx512vl"), "avx512vl");
  return v.empty() ? "none of sse2/avx2/avx512" : v;
#else
  return "not probed on this architecture";
#endif
}

std::string l3_size() {
#if defined(__linux__)
  std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index3/size");
  std::string s;
  if (in >> s && !s.empty()) {
    if (s.back() == 'K' && s.size() > 1) {
      const long kib = std::atol(s.c_str());
      if (kib >= 1024 && kib % 1024 == 0) return std::to_string(kib / 1024) + " MiB";
      return std::to_string(kib) + " KiB";
    }
    return s;
  }
#endif
#if defined(_SC_LEVEL3_CACHE_SIZE)
  const long b = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (b > 0) return std::to_string(b >> 20) + " MiB";
#endif
  return "unknown";
}

const char* path_name(hbuff_path p) {
  switch (p) {
    case hbuff_path::avx512:
      return "avx512";
    case hbuff_path::avx2:
      return "avx2";
    case hbuff_path::portable:
      return "portable";
    case hbuff_path::serial:
      return "serial";
    default:
      return "automatic";
  }
}

// Whether forcing path p takes p itself on this machine.
bool path_available(hbuff_path p) {
  const hbuff_path before = kr::detail::hbuff_select_path(p);
  const bool ok = kr::detail::hbuff_active_path() == p;
  kr::detail::hbuff_select_path(before);
  return ok;
}

#if KYLCU_BENCH_HAVE_CURAND
// cuRAND's host generator, loaded at run time so that the bench needs
// neither its headers nor a GPU.
struct curand_host {
  using gen = void*;
  void* lib = nullptr;
  int (*create)(gen*, int) = nullptr;
  int (*seed)(gen, unsigned long long) = nullptr;
  int (*uniform)(gen, float*, size_t) = nullptr;
  int (*destroy)(gen) = nullptr;
  gen g = nullptr;
  curand_host() {
    lib = dlopen(KYLCU_BENCH_CURAND, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    create = reinterpret_cast<int (*)(gen*, int)>(dlsym(lib, "curandCreateGeneratorHost"));
    seed = reinterpret_cast<int (*)(gen, unsigned long long)>(dlsym(lib, "curandSetPseudoRandomGeneratorSeed"));
    uniform = reinterpret_cast<int (*)(gen, float*, size_t)>(dlsym(lib, "curandGenerateUniform"));
    destroy = reinterpret_cast<int (*)(gen)>(dlsym(lib, "curandDestroyGenerator"));
    constexpr int xorwow = 101;  // CURAND_RNG_PSEUDO_XORWOW
    if (create == nullptr || seed == nullptr || uniform == nullptr || destroy == nullptr || create(&g, xorwow) != 0) {
      g = nullptr;
      return;
    }
    seed(g, 1);
  }
  ~curand_host() {
    if (g != nullptr) destroy(g);
    if (lib != nullptr) dlclose(lib);
  }
  bool ok() const { return g != nullptr; }
};
#endif

void row(const char* what, const timing& t) {
  std::printf("  %-52s %9.2f ms wall %9.2f ms cpu\n", what, t.wall_ms, t.cpu_ms);
}
void missing(const char* what, const char* why) { std::printf("  %-52s (%s)\n", what, why); }

// The ratio of wall times, which the targets speak of, and of process CPU
// times, which a busy machine disturbs less.
void ratio(const char* what, const timing& a, const timing& b, const char* target) {
  std::printf("  %-62s %7.2f wall %7.2f cpu  (%s)\n", what, a.wall_ms / b.wall_ms, a.cpu_ms / b.cpu_ms, target);
}

// (1-thread time / 8) / 8-thread time: 1 is perfect scaling.
void scaling(const char* what, const timing& one, const timing& eight, const char* note) {
  std::printf("  %-62s %7.2f wall               (%s)\n", what, one.wall_ms / 8 / eight.wall_ms, note);
}

}  // namespace

int main() {
  std::vector<float> buf(N, 0.0f);  // touched before any timing, as the program's zeroed block
  std::vector<int> ibuf(N, 0);
  float* p = buf.data();
  int* ip = ibuf.data();
  const int W = kylcuda::util::kylcpu_cputhreading_threadplan(static_cast<int>(N));
  const int rounds = 21, slow_rounds = 5;
  kr::xs64ss_state s(1u);
  double sink = 0;
  auto keep = [&] { sink += double(buf[N / 3]) + double(ibuf[N / 5]); };

  const hbuff_path saved = kr::detail::hbuff_select_path(hbuff_path::automatic);
  const hbuff_path active = kr::detail::hbuff_active_path();
  const char* active_name = path_name(active);
  const bool have_avx512 = path_available(hbuff_path::avx512), have_avx2 = path_available(hbuff_path::avx2);

  auto path = [](hbuff_path p) { return [p] { kr::detail::hbuff_select_path(p); }; };
  auto randf1 = [&] { kr::detail::hbuff_randf(p, int(N), &s, kr::stream_split::increment, 1); };
  auto randint1 = [&] { kr::detail::hbuff_randint(ip, int(N), 0, 10, &s, kr::stream_split::increment, 1); };
  auto randf8 = [&] { kr::hbuff_randf(p, int(N), &s); };
  auto randint8 = [&] { kr::hbuff_randint(ip, int(N), 0, 10, &s); };

  // One thread: the memory limit, the serial loop as it was, the lanes, a
  // plain generator loop.
  const std::vector<timing> one =
      interleaved_on_fresh_thread(rounds, {
                                              {[&] { std::memset(p, 1, N * sizeof(float)); }},
                                              {randf1, path(hbuff_path::serial)},
                                              {randf1, path(hbuff_path::portable)},
                                              {randf1, path(hbuff_path::automatic)},
                                              {randint1, path(hbuff_path::automatic)},
                                              {[&] {
                                                kr::xs64ss_state t = s;
                                                for (int64_t i = 0; i < N; ++i)
                                                  p[i] = float(kr::xoroshiro::xs64ss_next(&t)) * 0x1p-32f;
                                                s = t;
                                              }},
                                              {randf1, path(hbuff_path::avx2)},
                                              {randf1, path(hbuff_path::avx512)},
#if KYLCU_BENCH_NT_MEMSET
                                              {[&] { kylcu_bench::nt_fill_nonzero(p, N); }},
#else
                                              {[] {}},
#endif
                                          });
  const timing &memset1 = one[0], &serial_randf1 = one[1], &portable_randf1 = one[2], &randf_1 = one[3],
               &randint_1 = one[4], &plain = one[5], &avx2_randf1 = one[6], &avx512_randf1 = one[7];
#if KYLCU_BENCH_NT_MEMSET
  const timing& ntfloor1 = one[8];
#endif
  keep();

  // One thread, the slow ones.
  std::mt19937 mt(1u);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<trial> slow = {
      {randint1, path(hbuff_path::serial)},
      {[&] {
        for (int64_t i = 0; i < N; ++i) p[i] = dist(mt);
      }},
  };
#if KYLCU_BENCH_PHILOX
  uint32_t philox_counter = 0;
  slow.push_back({[&] {
    r123::Philox4x32 g;
    r123::Philox4x32::key_type k = {{1u, 2u}};
    r123::Philox4x32::ctr_type c = {{0u, 0u, 0u, philox_counter++}};
    for (int64_t i = 0; i < N; i += 4) {
      c.v[0] = uint32_t(i);
      const r123::Philox4x32::ctr_type r = g(c, k);
      for (int q = 0; q < 4; ++q) p[i + q] = float(r.v[q]) * 0x1p-32f;
    }
  }});
#endif
#if KYLCU_BENCH_HAVE_CURAND
  curand_host cu;
  if (cu.ok()) slow.push_back({[&] { cu.uniform(cu.g, p, size_t(N)); }});
#endif
  const std::vector<timing> slow_t = interleaved_on_fresh_thread(slow_rounds, slow);
  const timing &serial_randint1 = slow_t[0], &mt1 = slow_t[1];
#if KYLCU_BENCH_PHILOX
  const timing& philox1 = slow_t[2];
#endif
#if KYLCU_BENCH_HAVE_CURAND
  const timing curand1 = cu.ok() ? slow_t.back() : timing{};
#endif
  keep();

  // Eight threads and the plan; the device fill on the CPU runtime into a
  // fresh allocation each round, as the program's benchmark makes it (only
  // the fill is timed).
  float* d = nullptr;
  const std::vector<timing> many = interleaved(rounds, {
    {[&] { on_threads(8, [&](int64_t a, int64_t b) { std::memset(p + a, 1, size_t(b - a) * sizeof(float)); }); }},
#if KYLCU_BENCH_NT_MEMSET
        {[&] { on_threads(8, [&](int64_t a, int64_t b) { nt_memset(p + a, b - a); }); }},
        {[&] { on_threads(8, [&](int64_t a, int64_t b) { kylcu_bench::nt_fill_nonzero(p + a, b - a); }); }},
#else
                  {[] {}}, {[] {}},
#endif
        {[&] {
          on_threads(8, [&](int64_t a, int64_t b) {
            for (int64_t i = a; i < b; ++i) p[i] = float(i & 1023);
          });
        }},
        {randf8, path(hbuff_path::serial)}, {randint8, path(hbuff_path::serial)}, {randf8, path(hbuff_path::automatic)},
        {randint8, path(hbuff_path::automatic)},
        {[&] { kr::hbuff_randf(p, int(N), &s, kr::stream_split::jump); }, path(hbuff_path::automatic)},
        {[&] { kr::dbuff_randf(d, int(N), &s); },
         [&] {
           if (cudaMalloc(&d, sizeof(float) * size_t(N)) != cudaSuccess) d = nullptr;
         },
         [&] {
           cudaFree(d);
           d = nullptr;
         }},
  });
  const timing &memset8 = many[0], &stores8 = many[3], &serial_randf8 = many[4], &serial_randint8 = many[5],
               &randf_8 = many[6], &randint_8 = many[7], &jump_randf_8 = many[8], &dbuff = many[9];
#if KYLCU_BENCH_NT_MEMSET
  const timing &ntmemset8 = many[1], &ntfloor8 = many[2];
#endif
  keep();

  kr::detail::hbuff_select_path(saved);

  std::printf("machine: %s; vector extensions %s; L3 %s; host path %s\n", cpu_model().c_str(),
              vector_extensions().c_str(), l3_size().c_str(), active_name);
  std::printf(
      "%lld elements, %u hardware threads, plan W = %d, host path %s; best of %d rounds (%d for the slow ones)\n",
      static_cast<long long>(N), std::thread::hardware_concurrency(), W, active_name, rounds, slow_rounds);
  row("memset, 1 thread", memset1);
  row("memset, 8 threads", memset8);
#if KYLCU_BENCH_NT_MEMSET
  row("memset with streaming stores, 8 threads", ntmemset8);
  row("streaming stores of non-zero data, 1 thread", ntfloor1);
  row("streaming stores of non-zero data, 8 threads", ntfloor8);
#else
  missing("memset with streaming stores, 8 threads", "not on this architecture");
  missing("streaming stores of non-zero data", "not on this architecture");
#endif
  row("ordinary-store loop, 8 threads", stores8);
  row("hbuff_randf, 1 thread, serial loop (before)", serial_randf1);
  row("hbuff_randf, plan, serial loop (before)", serial_randf8);
  row("hbuff_randf, 1 thread, portable lanes", portable_randf1);
  if (have_avx2)
    row("hbuff_randf, 1 thread, avx2 lanes", avx2_randf1);
  else
    missing("hbuff_randf, 1 thread, avx2 lanes", "no AVX2 on this CPU or build");
  if (have_avx512)
    row("hbuff_randf, 1 thread, avx512 lanes", avx512_randf1);
  else
    missing("hbuff_randf, 1 thread, avx512 lanes", "no AVX-512F/BW/DQ/VL on this CPU or build");
  row("hbuff_randf, 1 thread", randf_1);
  row("hbuff_randf, plan", randf_8);
  row("hbuff_randf, plan, jump split", jump_randf_8);
  row("hbuff_randint 0..10, 1 thread, serial loop (before)", serial_randint1);
  row("hbuff_randint 0..10, plan, serial loop (before)", serial_randint8);
  row("hbuff_randint 0..10, 1 thread", randint_1);
  row("hbuff_randint 0..10, plan", randint_8);
  row("plain xoroshiro64** loop to float, 1 thread", plain);
  row("std::mt19937 + uniform_real_distribution, 1 thread", mt1);
#if KYLCU_BENCH_PHILOX
  row("Random123 Philox4x32-10, 1 thread", philox1);
#else
  missing("Random123 Philox4x32-10, 1 thread", "librandom123-dev not installed");
#endif
#if KYLCU_BENCH_HAVE_CURAND
  if (cu.ok())
    row("cuRAND host generator XORWOW", curand1);
  else
    missing("cuRAND host generator XORWOW", "libcurand could not be loaded");
#else
  missing("cuRAND host generator XORWOW", "no libcurand found at build time");
#endif
  row("dbuff_randf on the CPU runtime, fresh cudaMalloc", dbuff);

  std::printf("ratios (targets in brackets):\n");
  ratio("hbuff_randf 1 thread / the serial loop's", randf_1, serial_randf1, "<= 0.45");
  ratio("mt19937 / hbuff_randf, 1 thread", mt1, randf_1, ">= 12");
#if KYLCU_BENCH_PHILOX
  ratio("Philox / hbuff_randf, 1 thread", philox1, randf_1, ">= 6");
#endif
  ratio("hbuff_randf plan / memset 8 threads", randf_8, memset8, "<= 1.3");
#if KYLCU_BENCH_NT_MEMSET
  ratio("hbuff_randf 1 thread / streaming non-zero stores, 1 thread", randf_1, ntfloor1,
        have_avx512 ? "<= 2.5" : "report: the target is for AVX-512 machines");
  ratio("hbuff_randf plan / streaming non-zero stores, 8 threads", randf_8, ntfloor8, "<= 1.2");
  ratio("streaming memset of zeros / of non-zero data, 8 threads", ntmemset8, ntfloor8, "report");
#endif
  if (have_avx512 && have_avx2) ratio("avx512 / avx2 lanes, hbuff_randf 1 thread", avx512_randf1, avx2_randf1, "report");
  ratio("hbuff_randint / hbuff_randf, 1 thread", randint_1, randf_1, "<= 1.2");
  ratio("hbuff_randint / hbuff_randf, plan", randint_8, randf_8, "<= 1.2");
  ratio("dbuff_randf / hbuff_randf plan", dbuff, randf_8, "wall <= 1.5, cpu <= 2.5");
  ratio("hbuff_randf jump / increment split, plan", jump_randf_8, randf_8, "<= 1.05");
  scaling("scaling hbuff_randf: (1 thread / 8) / plan", randf_1, randf_8, "report");
  scaling("scaling hbuff_randint: (1 thread / 8) / plan", randint_1, randint_8, "report");
#if KYLCU_BENCH_NT_MEMSET
  scaling("  memory limit: (hbuff_randf 1 thread / 8) / streaming memset", randf_1, ntmemset8,
          "the most the scaling can be");
#endif
  if (W != 8) std::printf("note: the plan is not 8 threads here, so the plan rows are not 8-thread rows\n");
  std::printf("(checksum %g)\n", sink);
  return 0;
}
