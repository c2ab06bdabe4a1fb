// Jump-ahead for xoroshiro64**: the state that n calls of rand_next leave, in
// O(log n) work. The generator's step is linear over GF(2), so n steps are the
// n-th power of its 64 x 64 transition matrix T; non-overlapping substreams
// (one per thread, say) start at multiples of a large jump.
#pragma once

#include <cstdint>

#include "core/kylcu_backend.cuh"
#include "random/kylcurandom1.cuh"

namespace kylcuda::random {

// How a fill gives its threads their own states. increment: thread t draws
// from the caller's state with t added to s[0] and one step taken (the
// original derivation; neighbouring streams stay correlated). jump: thread
// streams are disjoint stretches of the caller's one sequence.
enum class stream_split { increment, jump };

namespace detail {

// The state as one GF(2) vector: bit i of s[0] is bit i, bit i of s[1] is
// bit 32 + i.
inline __host__ __device__ uint64_t jump_pack(const xs64ss_state& s) {
  return uint64_t(s.s[0]) | (uint64_t(s.s[1]) << 32);
}
inline __host__ __device__ xs64ss_state jump_unpack(uint64_t v) { return xs64ss_state(uint32_t(v), uint32_t(v >> 32)); }

// T's characteristic polynomial is x^64 + jump_charpoly_low (primitive: the
// period is 2^64 - 1). Powers of T are polynomials in T of degree < 64 by
// Cayley-Hamilton. tools/kylcu_jumpgen derives these constants.
constexpr uint64_t jump_charpoly_low = 0x053BE9DA6E2286C1ull;

// x^(2^k) mod the characteristic polynomial, k = 0..63.
#define KYLCU_JUMP_POWERS_OF_X                                                                                         \
  {                                                                                                                    \
    0x0000000000000002ull, 0x0000000000000004ull, 0x0000000000000010ull, 0x0000000000000100ull, 0x0000000000010000ull, \
        0x0000000100000000ull, 0x053BE9DA6E2286C1ull, 0x1C1E257F9F4B5E42ull, 0x474C4FCFB39E8E75ull,                    \
        0x6C38F80AD0B0636Bull, 0x9E78E24A0F228C4Bull, 0x58ABF0AC90630206ull, 0xBA589B40E2FD372Dull,                    \
        0x1AA3A7F0EAD13668ull, 0xE3D6035970FE0246ull, 0x87B9CCB6ECFAC114ull, 0xA127F28617706880ull,                    \
        0x0C26B278233D1DACull, 0x05C2658EE1BF251Aull, 0xF656BA950D5E0E74ull, 0xB5213F45867D08FCull,                    \
        0x2AA4A727F125F097ull, 0xBE6F416B13BE424Cull, 0x253FCBCD9EF09856ull, 0x403BDC46B3618BA0ull,                    \
        0x3036531B1257177Cull, 0x35111D8EE06F5987ull, 0x181003927035D7FCull, 0x17B798A629B42703ull,                    \
        0x20EFFC1D3E3D77ACull, 0x7C1428BA1E79B8E7ull, 0xE50D2C852EFF1DF0ull, 0x4CBF99BD77FCD1A0ull,                    \
        0xDA18CD0D23F174DFull, 0x141B0D35C58902E8ull, 0xFDB1705EEB3F61B4ull, 0x521C4C9F418D6EF9ull,                    \
        0x58EB535A01DF4DB0ull, 0x93E346E564A136F4ull, 0xC3D0248A05BD183Full, 0x6B41272DB576F390ull,                    \
        0xAFCC97C0D7486F19ull, 0x46A1EE3F3DFF8FC7ull, 0xA8ED922C4D736223ull, 0x7E1EE1296C705B6Aull,                    \
        0x1740CFC7DC53D402ull, 0x28715EF4F403C897ull, 0xB9121635757DDEE2ull, 0xB4E7E4633F1F8B95ull,                    \
        0x13005A5825CE41D0ull, 0x0E96392FA3BD8572ull, 0x7E77F1E1B381D047ull, 0xB124C9796DCF2095ull,                    \
        0xB021AFE63332C2EFull, 0x30C48058D3182A3Aull, 0xDB36597A920E7F31ull, 0xCE4452E10F6D038Eull,                    \
        0x00B941E365D69AB6ull, 0x3130F55DB3DA650Aull, 0x913DC4FD5F8BE259ull, 0x6B1816164DF7E25Aull,                    \
        0x31BE4385233AC195ull, 0x798A894E13C51F17ull, 0x1E032FAB3B08CA9Eull,                                           \
  }
inline constexpr uint64_t jump_powers_of_x_host[64] = KYLCU_JUMP_POWERS_OF_X;
#if defined(KYLCU_BACKEND_CUDA)
// Device code cannot index a host constexpr array; one copy per translation
// unit in constant memory, 512 bytes.
static __constant__ uint64_t jump_powers_of_x_device[64] = KYLCU_JUMP_POWERS_OF_X;
#endif
#undef KYLCU_JUMP_POWERS_OF_X

inline __host__ __device__ const uint64_t* jump_powers_of_x() {
#if KYLCU_DEVICE_PASS
  return jump_powers_of_x_device;
#else
  return jump_powers_of_x_host;
#endif
}

// a(x) * b(x) mod the characteristic polynomial.
inline __host__ __device__ uint64_t jump_mulmod(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (; b != 0; b >>= 1) {
    r ^= a & (0 - (b & 1));
    a = (a << 1) ^ (jump_charpoly_low & (0 - (a >> 63)));
  }
  return r;
}

// x^steps mod the characteristic polynomial: T^steps as a polynomial in T.
inline __host__ __device__ uint64_t jump_poly(uint64_t steps) {
  const uint64_t* px = jump_powers_of_x();
  uint64_t r = 1;
  for (int k = 0; steps != 0; ++k, steps >>= 1)
    if (steps & 1) r = jump_mulmod(r, px[k]);
  return r;
}

// The polynomial form, usable anywhere (it is the device path): x^steps mod
// the polynomial from the table of squares, then r(T) applied to the state by
// stepping it at most 63 times. About popcount(steps) * 64 + 64 simple steps.
inline __host__ __device__ void rand_state_jump_poly(xs64ss_state* state, uint64_t steps) {
  uint64_t r = jump_poly(steps);
  xs64ss_state s = *state;
  uint64_t acc = 0;
  for (; r != 0; r >>= 1) {
    acc ^= jump_pack(s) & (0 - (r & 1));
    if (r > 1) xoroshiro::xs64ss_next(&s);
  }
  *state = jump_unpack(acc);
}

// The host form: T^(2^k) as eight 256-entry tables each (1 MiB, built on
// first use), popcount(steps) * 8 lookups. Equal to the polynomial form.
void rand_state_jump_tables(xs64ss_state* state, uint64_t steps);

// A jump as a 64 x 64 matrix over GF(2), stored as its columns: column i is
// the image of state bit i (in jump_pack's order).
struct jump_matrix {
  uint64_t col[64];
};

// The matrix of r(T) for a polynomial r = jump_poly(steps), from a table of
// the columns of T^0 .. T^63 built on first use (32 KiB).
void jump_matrix_of_poly(uint64_t r, jump_matrix* m);

// A matrix by nibbles for repeated use on the host: tab[g][x] is the sum of
// the columns 4g + j for the set bits j of x, so that applying it takes 16
// lookups (2 KiB, 240 additions to build).
struct jump_nibbles {
  uint64_t tab[16][16];
  jump_nibbles() = default;
  explicit jump_nibbles(const jump_matrix& m);
  uint64_t apply(uint64_t v) const {
    uint64_t r = 0;
    for (int g = 0; g < 16; ++g) r ^= tab[g][(v >> (4 * g)) & 15];
    return r;
  }
  // The product of this matrix and b, into out (which may be b).
  void multiply(const jump_matrix& b, jump_matrix* out) const;
};

// The nibble matrix of T^steps, built on first use and kept on the calling
// thread with the last few distances used (valid until its next call).
const jump_nibbles& jump_nibbles_of_steps(uint64_t steps);

// m applied to a packed state: the columns of its set bits added. Unrolled,
// the columns are immediate operands where m lives in constant memory (a
// kernel parameter), and no lane indexes anything of its own.
inline __host__ __device__ uint64_t jump_apply(const jump_matrix& m, uint64_t v) {
#if KYLCU_DEVICE_PASS
  // In 32-bit halves, a bit test and two predicated exclusive ors per column.
  const uint32_t w[2] = {uint32_t(v), uint32_t(v >> 32)};
  uint32_t r0 = 0, r1 = 0;
#pragma unroll
  for (int i = 0; i < 64; ++i) {
    if ((w[i / 32] >> (i % 32)) & 1u) {
      r0 ^= uint32_t(m.col[i]);
      r1 ^= uint32_t(m.col[i] >> 32);
    }
  }
  return uint64_t(r0) | (uint64_t(r1) << 32);
#else
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r ^= m.col[i] & (0 - ((v >> i) & 1));
  return r;
#endif
}

}  // namespace detail

// Leaves *state exactly where `steps` calls of rand_next would. Host code
// substitutes global_randstate for a null state.
inline __host__ __device__ void rand_state_jump(xs64ss_state* state, uint64_t steps) {
#if KYLCU_DEVICE_PASS
  detail::rand_state_jump_poly(state, steps);
#else
  detail::rand_state_jump_tables(rand_state_or_default(state), steps);
#endif
}

}  // namespace kylcuda::random
