// Prints the jump constants of xoroshiro64** for random/kylcurandjump.cuh:
// the characteristic polynomial of its 64 x 64 transition matrix over GF(2)
// and x^(2^k) mod that polynomial for k = 0..63.
//   kylcu_jumpgen > constants.txt
// The polynomial comes from Berlekamp-Massey on one state bit; since the
// generator has full period 2^64 - 1 the polynomial is primitive, so any
// nonzero bit sequence of the state has it as its minimal polynomial. The
// program checks that p(T) annihilates a few states before printing.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "random/kylxoroshiro.cuh"

namespace xo = kylcuda::random::xoroshiro;

namespace {

uint64_t pack(const xo::xs64ss_state& s) { return uint64_t(s.s[0]) | (uint64_t(s.s[1]) << 32); }

// Berlekamp-Massey over GF(2): the connection polynomial of the shortest LFSR
// producing bits, as coefficients c[0..L] with c[0] = 1.
std::vector<int> berlekamp_massey(const std::vector<int>& s) {
  std::vector<int> c(s.size() + 1, 0), b(s.size() + 1, 0);
  c[0] = b[0] = 1;
  int L = 0, m = -1;
  for (size_t n = 0; n < s.size(); ++n) {
    int d = s[n];
    for (int i = 1; i <= L; ++i) d ^= c[i] & s[n - i];
    if (d == 0) continue;
    std::vector<int> t = c;
    for (size_t i = 0; i + (n - m) < c.size(); ++i) c[i + (n - m)] ^= b[i];
    if (2 * L <= int(n)) {
      L = int(n) + 1 - L;
      m = int(n);
      b = t;
    }
  }
  c.resize(L + 1);
  return c;
}

// (a * b) mod p, with p = x^64 + low.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t low) {
  uint64_t r = 0;
  for (int i = 63; i >= 0; --i) {
    const uint64_t carry = r >> 63;
    r = (r << 1) ^ (carry ? low : 0);
    if ((a >> i) & 1) r ^= b;
  }
  return r;
}

// sum_b c_b T^b s
uint64_t apply(uint64_t poly_low, bool x64, xo::xs64ss_state s) {
  uint64_t acc = 0;
  for (int b = 0; b < 64; ++b) {
    if ((poly_low >> b) & 1) acc ^= pack(s);
    xo::xs64ss_next(&s);
  }
  if (x64) acc ^= pack(s);
  return acc;
}

}  // namespace

int main() {
  xo::xs64ss_state s(1u);
  std::vector<int> bits;
  for (int i = 0; i < 256; ++i) {
    bits.push_back(int(s.s[0] & 1u));
    xo::xs64ss_next(&s);
  }
  const std::vector<int> c = berlekamp_massey(bits);
  if (c.size() != 65) {
    std::fprintf(stderr, "linear complexity %zu, expected 64\n", c.size() - 1);
    return 1;
  }
  // The connection polynomial is the reciprocal of the characteristic one:
  // p(x) = x^64 + sum_{i=1..64} c_i x^(64 - i).
  uint64_t low = 0;
  for (int i = 1; i <= 64; ++i)
    if (c[i]) low |= uint64_t(1) << (64 - i);
  for (uint32_t seed : {1u, 2u, 12345u, 0xDEADBEEFu}) {
    if (apply(low, true, xo::xs64ss_state(seed)) != 0) {
      std::fprintf(stderr, "p(T) does not annihilate the state of seed %u\n", seed);
      return 1;
    }
  }
  std::printf("charpoly (x^64 + ...): 0x%016" PRIX64 "\n", low);
  uint64_t x = 2;  // the polynomial x
  for (int k = 0; k < 64; ++k) {
    std::printf("0x%016" PRIX64 "ull,%s", x, k % 4 == 3 ? "\n" : " ");
    x = mulmod(x, x, low);
  }
  return 0;
}
