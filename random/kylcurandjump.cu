#include "random/kylcurandjump.cuh"

namespace kylcuda::random::detail {

namespace {

// Row j of power k maps byte j of a state to its share of T^(2^k) * state.
struct jump_table_set {
  uint64_t t[64][8][256];
};

uint64_t apply(const uint64_t (&m)[8][256], uint64_t v) {
  uint64_t r = 0;
  for (int j = 0; j < 8; ++j) r ^= m[j][(v >> (8 * j)) & 0xFF];
  return r;
}

// From the 64 columns (images of the unit vectors) to the byte tables.
void fill_from_columns(uint64_t (&m)[8][256], const uint64_t (&col)[64]) {
  for (int j = 0; j < 8; ++j) {
    m[j][0] = 0;
    for (int b = 1; b < 256; ++b) {
      int low = 0;
      while (((b >> low) & 1) == 0) ++low;
      m[j][b] = m[j][b & (b - 1)] ^ col[8 * j + low];
    }
  }
}

// T^1 by stepping unit vectors; T^(2^(k+1)) columns are T^(2^k) applied to
// T^(2^k)'s columns.
void build(jump_table_set& ts) {
  uint64_t col[64];
  for (int i = 0; i < 64; ++i) {
    xs64ss_state s = jump_unpack(uint64_t(1) << i);
    xoroshiro::xs64ss_next(&s);
    col[i] = jump_pack(s);
  }
  fill_from_columns(ts.t[0], col);
  for (int k = 1; k < 64; ++k) {
    for (int i = 0; i < 64; ++i) col[i] = apply(ts.t[k - 1], col[i]);
    fill_from_columns(ts.t[k], col);
  }
}

const jump_table_set& tables() {
  static jump_table_set ts;
  static const bool built = (build(ts), true);
  (void)built;
  return ts;
}

// Column i of T^j for j = 0..63: r(T) is the sum of the T^j of r's set bits.
struct power_columns {
  uint64_t c[64][64];
};

const power_columns& powers() {
  static const power_columns pc = [] {
    power_columns p{};
    for (int i = 0; i < 64; ++i) {
      xs64ss_state s = jump_unpack(uint64_t(1) << i);
      for (int j = 0; j < 64; ++j) {
        p.c[j][i] = jump_pack(s);
        xoroshiro::xs64ss_next(&s);
      }
    }
    return p;
  }();
  return pc;
}

}  // namespace

void jump_matrix_of_poly(uint64_t r, jump_matrix* m) {
  const power_columns& pc = powers();
  for (int i = 0; i < 64; ++i) m->col[i] = 0;
  for (int j = 0; r != 0; ++j, r >>= 1)
    if (r & 1)
      for (int i = 0; i < 64; ++i) m->col[i] ^= pc.c[j][i];
}

jump_nibbles::jump_nibbles(const jump_matrix& m) {
  for (int g = 0; g < 16; ++g) {
    tab[g][0] = 0;
    for (int x = 1; x < 16; ++x) {
      int low = 0;
      while (((x >> low) & 1) == 0) ++low;
      tab[g][x] = tab[g][x & (x - 1)] ^ m.col[4 * g + low];
    }
  }
}

void jump_nibbles::multiply(const jump_matrix& b, jump_matrix* out) const {
  for (int i = 0; i < 64; ++i) out->col[i] = apply(b.col[i]);
}

const jump_nibbles& jump_nibbles_of_steps(uint64_t steps) {
  // Trivially destructible: nothing to run at thread exit.
  struct entry {
    uint64_t steps;
    bool used;
    jump_nibbles m;
  };
  constexpr int slots = 4;
  thread_local struct {
    entry e[slots];
    int next;
  } cache;
  for (entry& e : cache.e)
    if (e.used && e.steps == steps) return e.m;
  entry& e = cache.e[cache.next];
  cache.next = (cache.next + 1) % slots;
  jump_matrix m;
  jump_matrix_of_poly(jump_poly(steps), &m);
  e.m = jump_nibbles(m);
  e.steps = steps;
  e.used = true;
  return e.m;
}

void rand_state_jump_tables(xs64ss_state* state, uint64_t steps) {
  if (steps == 0) return;
  const jump_table_set& ts = tables();
  uint64_t v = jump_pack(*state);
  for (int k = 0; steps != 0; ++k, steps >>= 1)
    if (steps & 1) v = apply(ts.t[k], v);
  *state = jump_unpack(v);
}

}  // namespace kylcuda::random::detail
