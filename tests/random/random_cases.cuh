// Known answers of the generators and draws: SplitMix outputs, seeded
// xoroshiro states, first outputs and the jump, derived per-thread states,
// the ends of the uniform, integer and normal draws, hash values, LCG steps.
#pragma once

#include <climits>
#include <cstdint>

#include "random/kylcufhash.cuh"
#include "random/kylcurandjump.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcurandom1.cuh"
#include "random/kylcusplitmix.cuh"
#include "random/kylxoroshiro.cuh"
#include "support/kylcu_cases.cuh"

namespace random_cases {

namespace xo = kylcuda::random::xoroshiro;
namespace lcg = kylcuda::random::lcg;
using kylcu_cases::bits_of;
using xo::xs128pp_state;
using xo::xs64ss_state;

struct splitmix32_case {
  uint32_t start, out, after;
  const char *what;
  __host__ __device__ bool check() const {
    uint32_t s = start;
    return xo::splitmix32_next(&s) == out && s == after;
  }
};

// splitmix64_next must advance the counter exactly as splitmix64_nextint does.
struct splitmix64_case {
  uint64_t start, after;
  bool with_output;
  uint64_t out;
  const char *what;
  __host__ __device__ bool check() const {
    uint64_t a = start, b = start;
    xo::splitmix64_next(&a);
    const uint64_t o = xo::splitmix64_nextint(&b);
    return a == after && b == after && (!with_output || o == out);
  }
};

const splitmix32_case splitmix32_cases[] = {
    {0u, 0x64625032u, 0x9E3779B9u, "from zero: the output, and the counter advanced by the golden step"},
};
const splitmix64_case splitmix64_cases[] = {
    {0u, 0x9E3779B97F4A7C15ull, true, 0xE220A8397B1DCDAFull, "from zero"},
    {0xFFFFFFFFFFFFFFFFull, 0x9E3779B97F4A7C14ull, false, 0u, "the counter wraps modulo 2^64"},
};

template <class V>
void splitmix_tables(V &&v) {
  v("splitmix32", splitmix32_cases);
  v("splitmix64", splitmix64_cases);
}

enum xs64ss_make { xs64ss_default, xs64ss_seeded, xs64ss_words };

struct xs64ss_state_case {
  xs64ss_make how;
  uint32_t a, b, s0, s1;
  const char *what;
  __host__ __device__ bool check() const {
    const xs64ss_state s = how == xs64ss_seeded  ? xs64ss_state(a)
                           : how == xs64ss_words ? xs64ss_state(a, b)
                                                 : xs64ss_state();
    return s.s[0] == s0 && s.s[1] == s1;
  }
};

// The k-th output from a seed, and the state after it where it is known.
struct xs64ss_output_case {
  uint32_t seed;
  int k;
  uint32_t out;
  bool with_state;
  uint32_t s0, s1;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s(seed);
    uint32_t o = 0;
    for (int i = 0; i < k; ++i) o = xo::xs64ss_next(&s);
    return o == out && (!with_state || (s.s[0] == s0 && s.s[1] == s1));
  }
};

const xs64ss_state_case xs64ss_state_cases[] = {
    {xs64ss_seeded, 0u, 0u, 0xD9C0799Cu, 0xAF362E10u, "seed 0"},
    {xs64ss_seeded, 12345u, 0u, 0x248B6DF5u, 0xAF4B7724u, "seed 12345"},
    {xs64ss_default, 0u, 0u, 0u, 0u, "the default state is all zero"},
    {xs64ss_words, 7u, 9u, 7u, 9u, "two words taken as they are"},
};
const xs64ss_output_case xs64ss_output_cases[] = {
    {0u, 1, 0xFEBA98C6u, true, 0xE93E4E6Au, 0xCAF18EDEu, "seed 0, first output"},
    {0u, 2, 0x37DCE4CFu, false, 0u, 0u, "seed 0, second output"},
    {0u, 3, 0x80225FD8u, false, 0u, 0u, "seed 0, third output"},
};

template <class V>
void xs64ss_tables(V &&v) {
  v("xs64ss states", xs64ss_state_cases);
  v("xs64ss outputs", xs64ss_output_cases);
}

enum xs128pp_op { xs128pp_seeded, xs128pp_stepped, xs128pp_jumped };

struct xs128pp_case {
  uint64_t seed;
  xs128pp_op op;
  uint64_t out, s0, s1;
  const char *what;
  __host__ __device__ bool check() const {
    xs128pp_state s(seed);
    uint64_t o = 0;
    if (op == xs128pp_stepped) o = xo::xs128pp_next(&s);
    if (op == xs128pp_jumped) xo::xs128pp_jump(&s);
    return o == out && s.s[0] == s0 && s.s[1] == s1;
  }
};

const xs128pp_case xs128pp_cases[] = {
    {0u, xs128pp_seeded, 0u, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full, "seed 0"},
    {0u, xs128pp_stepped, 0x753CFB8321C2AB43ull, 0xC16F5BA7F5655825ull, 0x3604176D17986E44ull,
     "seed 0, first output"},
    {0u, xs128pp_jumped, 0u, 0x5BBBA9B06BE9ADD1ull, 0xE3993CDC54F84288ull, "seed 0, jumped"},
};

template <class V>
void xs128pp_tables(V &&v) {
  v("xs128pp", xs128pp_cases);
}

constexpr __host__ __device__ uint32_t inverse_mod_2_32(uint32_t a) {  // a odd
  uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}

// A state whose next output is u: the output depends on s[0] alone,
// u = rotl(s0 * 0x9E3779BB, 5) * 5, and both factors are invertible.
constexpr __host__ __device__ xs64ss_state state_giving(uint32_t u, uint32_t s1 = 0x12345678u) {
  const uint32_t r = u * inverse_mod_2_32(5u);
  const uint32_t m = (r >> 5) | (r << 27);
  return xs64ss_state(m * inverse_mod_2_32(0x9E3779BBu), s1);
}

// rand_state_increment from seed 0: the state, then the next output.
struct increment_case {
  int inc;
  uint32_t s0, s1, next;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s(0u);
    kylcuda::random::rand_state_increment(inc, &s);
    const bool state_ok = s.s[0] == s0 && s.s[1] == s1;
    return state_ok && kylcuda::random::randui32(&s) == next;
  }
};

struct randf_case {
  uint32_t u, want;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s = state_giving(u);
    return bits_of(kylcuda::random::randf(&s)) == want;
  }
};

struct rand_case {
  uint32_t u;
  double want;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s = state_giving(u);
    return bits_of(kylcuda::random::rand(&s)) == bits_of(want);
  }
};

struct randint_case {
  int a, b;
  uint32_t u;
  int want;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s = state_giving(u);
    return kylcuda::random::randint(a, b, &s) == want;
  }
};

// The fills' reciprocal form of randint against randint itself, for every
// one of the 65,536 operands; the other output bits vary so that only bits
// 1..16 may matter.
struct randint_divisor_case {
  int a, b;
  const char *what;
  __host__ __device__ bool check() const {
    const kylcuda::random::detail::randint_divisor d = kylcuda::random::detail::randint_prepare(a, b);
    for (uint32_t v = 0; v <= 0xFFFFu; ++v) {
      const uint32_t u = (v << 1) | ((v * 0x9E3779B9u) & 0xFFFE0001u);
      xs64ss_state s = state_giving(u);
      if (kylcuda::random::detail::randint_apply(d, u) != kylcuda::random::randint(a, b, &s)) return false;
    }
    return true;
  }
};

template <class T>
__host__ __device__ bool is_inf(T x) {
  return x == x && x - x != x - x;
}

// A first uniform of 0 makes both normals infinite; a first uniform of 1.0f
// makes randnf 0.
struct normal_case {
  uint32_t u;
  bool double_form, want_inf;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s = state_giving(u);
    if (double_form) return is_inf(kylcuda::random::randn(&s)) == want_inf;
    const float v = kylcuda::random::randnf(&s);
    return want_inf ? is_inf(v) : v == 0.0f;
  }
};

const increment_case increment_cases[] = {
    {0, 0xE93E4E6Au, 0xCAF18EDEu, 0x37DCE4CFu, "increment 0"},
    {1, 0xED3E4C6Bu, 0xCAF1AEDEu, 0x425F39BEu, "increment 1"},
    {2, 0xE13E4A68u, 0xCAF1CEDEu, 0xC2313B14u, "increment 2"},
};
const randf_case randf_cases[] = {
    {0u, 0x00000000u, "0"},
    {1u, 0x2F800000u, "2^-32"},
    {0xFFFFFF7Fu, 0x3F7FFFFFu, "the largest output below one"},
    {0xFFFFFF80u, 0x3F800000u, "rounds up to 1.0f"},
    {0xFFFFFFFFu, 0x3F800000u, "all ones"},
    {0x80000000u, 0x3F000000u, "one half"},
};
static_assert(0.9999999997671694 == 1.0 - 0x1p-32, "the largest double draw is 1 - 2^-32");
const rand_case rand_cases[] = {
    {0u, 0.0, "0"},
    {1u, 0x1p-32, "2^-32"},
    {0xFFFFFF80u, 0.99999997019767761, "where the float rounds up, the double does not"},
    {0xFFFFFFFFu, 0.9999999997671694, "all ones: never one"},
};
const randint_case randint_cases[] = {
    {0, 10, 0xFEBA98C6u, 5, "bits 1..16 = 19555"},
    {0, 100000, 0xFFFFFFFFu, 65535, "never above 65535"},
    {0, 100000, 0x0001FFFEu, 65535, "bits 1..16 all set"},
    {0, 100000, 0xFFFE0001u, 0, "bit 0 and bits 17..31 are ignored"},
    {-5, 5, 0x0000000Eu, 2, "v = 7"},
    {10, 0, 0x0001FFFEu, 15, "b < a: 10 + 65535 % -10"},
    {7, 8, 0xFFFFFFFFu, 7, "one wide"},
    {INT_MIN, INT_MAX, 0x0001FFFEu, INT_MIN, "b - a wraps to -1"},
    {3, 3, 0xFFFFFFFFu, 3, "equal bounds give a"},
};
// Spans b - a from 1 to past 2^16 and their negatives, the wrap to INT_MIN,
// equal bounds, spans whose reciprocal error e = mult * m - 2^32 is largest
// (3, 65535: e = m - 1) or smallest (641: e = 1), and sums that wrap.
const randint_divisor_case randint_divisor_cases[] = {
    {0, 1, "span 1"},
    {0, 2, "span 2"},
    {0, 3, "span 3"},
    {0, 7, "span 7"},
    {0, 10, "span 10"},
    {-5, 7, "-5..7"},
    {0, 100, "span 100"},
    {0, 256, "span 256"},
    {0, 641, "span 641"},
    {0, 1000, "span 1000"},
    {0, 4097, "span 4097"},
    {0, 32767, "span 2^15 - 1"},
    {0, 32768, "span 2^15"},
    {0, 65521, "span 65521"},
    {0, 65534, "span 65534"},
    {0, 65535, "span 65535"},
    {0, 65536, "span 2^16"},
    {0, 65537, "span 2^16 + 1"},
    {0, 100000, "span 100000"},
    {0, INT_MAX, "span 2^31 - 1"},
    {10, 0, "span -10"},
    {1, 0, "span -1"},
    {0, -2, "span -2"},
    {0, -3, "span -3"},
    {0, -1000, "span -1000"},
    {0, -65535, "span -65535"},
    {0, -65536, "span -2^16"},
    {0, -65537, "span -2^16 - 1"},
    {0, INT_MIN + 1, "span -(2^31 - 1)"},
    {0, INT_MIN, "span wraps to INT_MIN"},
    {INT_MIN, INT_MAX, "span wraps to -1"},
    {INT_MAX, INT_MAX - 10, "a + r wraps past INT_MAX"},
    {INT_MAX - 5, INT_MAX, "near the top"},
    {3, 3, "equal bounds"},
};
const normal_case normal_cases[] = {
    {0u, false, true, "randnf, first uniform 0"},
    {0u, true, true, "randn, first uniform 0"},
    {0xFFFFFF80u, false, false, "randnf, first uniform 1.0f"},
};

// rand_state_jump from seed 0, against stepping one call at a time.
struct jump_case {
  uint64_t steps;
  uint32_t s0, s1;
  const char *what;
  __host__ __device__ bool check() const {
    xs64ss_state s(0u);
    kylcuda::random::rand_state_jump(&s, steps);
    return s.s[0] == s0 && s.s[1] == s1;
  }
};

const jump_case jump_cases[] = {
    {0u, 0xD9C0799Cu, 0xAF362E10u, "no steps"},
    {1u, 0xE93E4E6Au, 0xCAF18EDEu, "one step"},
    {1000u, 0x4EB7A016u, 0x1CA1CC09u, "1000 steps"},
    {1ull << 20, 0x3304ADA9u, 0x2BB3657Eu, "2^20 steps"},
    {1ull << 32, 0x6BB6635Cu, 0xDB0AA631u, "2^32 steps, one thread's stretch"},
    {1ull << 33, 0xC1A83824u, 0x522A6439u, "2^33 steps"},
};

template <class V>
void increment_tables(V &&v) {
  v("rand_state_increment", increment_cases);
  v("rand_state_jump", jump_cases);
}

template <class V>
void draw_tables(V &&v) {
  v("randf", randf_cases);
  v("rand", rand_cases);
  v("randint", randint_cases);
  v("randint by reciprocal", randint_divisor_cases);
  v("randnf and randn", normal_cases);
}

struct fhash_case {
  int dim;
  float x, y, z, w;
  uint32_t want;
  const char *what;
  __host__ __device__ bool check() const {
    namespace fh = kylcuda::random::fhash;
    const float h = dim == 1 ? fh::fhash1d_su(x) : dim == 3 ? fh::fhash3d_su(x, y, z) : fh::fhash4d_su(x, y, z, w);
    return bits_of(h) == want;
  }
};

const fhash_case fhash_cases[] = {
    {1, 0.0f, 0.0f, 0.0f, 0.0f, 0x3F24A8C1u, "1d(0)"},
    {1, 1.0f, 0.0f, 0.0f, 0.0f, 0x3F553261u, "1d(1)"},
    {1, 0.5f, 0.0f, 0.0f, 0.0f, 0x3F4EA4A9u, "1d(0.5)"},
    {1, 3.0f, 0.0f, 0.0f, 0.0f, 0x3F6EA4A9u, "1d(3)"},
    {1, -3.0f, 0.0f, 0.0f, 0.0f, 0x3F6EA4A9u, "1d(-3)"},
    {1, 10003.0f, 0.0f, 0.0f, 0.0f, 0x3F6EA4A9u, "1d(10003)"},
    {3, 0.0f, 0.0f, 0.0f, 0.0f, 0x3D86594Bu, "3d(0,0,0)"},
    {3, 1.0f, 2.0f, 3.0f, 0.0f, 0x3F0DAB9Fu, "3d(1,2,3)"},
    {4, 0.0f, 0.0f, 0.0f, 0.0f, 0x3F758106u, "4d(0,0,0,0)"},
    {4, 1.0f, 2.0f, 3.0f, 4.0f, 0x3F523A2Au, "4d(1,2,3,4)"},
};

template <class V>
void fhash_tables(V &&v) {
  v("fhash", fhash_cases);
}

struct dpr32_step_case {
  int in, out;
  const char *what;
  __host__ __device__ bool check() const {
    int s = in;
    lcg::dpr32_nextseed(&s);
    return s == out;
  }
};

// One uniform draw: its value and the seed it leaves.
struct dpr32_draw_case {
  int pre, next;
  float value;
  const char *what;
  __host__ __device__ bool check() const {
    int s = pre;
    const float v = lcg::dpr32_randf(&s);
    return v == value && s == next;
  }
};

// A null seed is never written: every draw steps a throwaway seed of 1.
struct dpr32_null_case {
  float value;
  const char *what;
  __host__ __device__ bool check() const {
    lcg::dpr32_nextseed(nullptr);
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && lcg::dpr32_randf(nullptr) == value;
    int one = 1;
    const float n = lcg::dpr32_randnf(&one);
    for (int k = 0; k < 3; ++k) ok = ok && bits_of(lcg::dpr32_randnf(nullptr)) == bits_of(n);
    return ok;
  }
};

struct dpr64_step_case {
  int64_t in, out;
  const char *what;
  __host__ __device__ bool check() const {
    int64_t s = in;
    lcg::dpr64_nextseed(&s);
    return s == out;
  }
};

struct dpr64_draw_case {
  int64_t pre, next;
  double value;
  const char *what;
  __host__ __device__ bool check() const {
    int64_t s = pre;
    const double v = lcg::dpr64_randd(&s);
    return v == value && s == next;
  }
};

// A null seed: every draw steps a throwaway seed of 0.
struct dpr64_null_case {
  double d;
  float f;
  const char *what;
  __host__ __device__ bool check() const {
    lcg::dpr64_nextseed(nullptr);
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && lcg::dpr64_randd(nullptr) == d && lcg::dpr64_randf(nullptr) == f;
    return ok;
  }
};

const dpr32_step_case dpr32_step_cases[] = {
    {1, 25138, "1"},
    {15, 377056, "15"},
    {536870911, 536845776, "2^29 - 1"},
    {0, 1, "0"},
};
// Pre-images of the seeds 0, 2^29 - 17 and 2^29 - 16; the last one is the
// first to round up to 2^29 in the float conversion.
const dpr32_draw_case dpr32_draw_cases[] = {
    {156125487, 0, 0.0f, "to seed 0"},
    {125904206, 536870895, 536870880 * 0x1p-29f, "to seed 2^29 - 17"},
    {506649631, 536870896, 1.0f, "to seed 2^29 - 16: rounds up to one"},
};
const dpr32_null_case dpr32_null_cases[] = {
    {25138 * 0x1p-29f, "null seed"},
};
const dpr64_step_case dpr64_step_cases[] = {
    {0, 1, "0"},
    {1, 1201634, "1"},
    {-1, 4293765663, "-1"},
    {INT64_MAX, 9223372036853574176 % 4294967295, "the product wraps in 64 bits before the remainder"},
};
const dpr64_draw_case dpr64_draw_cases[] = {
    {2600589181, 4294967294, 1.0, "to the largest seed, 2^32 - 2"},
    {5, 5 * 1201633 + 1, double(5 * 1201633 + 1) / 4294967294.0, "from 5"},
};
const dpr64_null_case dpr64_null_cases[] = {
    {1.0 / 4294967294.0, 0x1p-32f, "null seed"},
};

template <class V>
void lcg_tables(V &&v) {
  v("dpr32_nextseed", dpr32_step_cases);
  v("dpr32_randf", dpr32_draw_cases);
  v("dpr32 null seed", dpr32_null_cases);
  v("dpr64_nextseed", dpr64_step_cases);
  v("dpr64_randd", dpr64_draw_cases);
  v("dpr64 null seed", dpr64_null_cases);
}

template <class V>
void for_each_table(V &&v) {
  splitmix_tables(v);
  xs64ss_tables(v);
  xs128pp_tables(v);
  increment_tables(v);
  draw_tables(v);
  fhash_tables(v);
  lcg_tables(v);
}

}  // namespace random_cases
