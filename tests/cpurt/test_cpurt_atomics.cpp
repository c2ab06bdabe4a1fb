#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/atomic_cases.cuh"
#include "random/kylcusplitmix.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

class CpuRuntimeAtomics : public kylcu_test::DeviceTest {};

// Enough blocks that every worker of the pool runs several at once.
constexpr unsigned nblocks = 240, nthreads = 128, reps = 4;
constexpr unsigned nops = nblocks * nthreads * reps;

__host__ __device__ inline unsigned op_index(unsigned r) { return (blockIdx.x * blockDim.x + threadIdx.x) * reps + r; }

// A 32-bit mix, so that operands differ in every bit.
__host__ __device__ inline unsigned mix(unsigned k) { return kylcuda::random::xoroshiro::splitmix32_next(&k); }

using kylcu_test::device_vector;

// Every operation in each scope: the block's and the system's forms give
// the device-wide answers.
TEST_F(CpuRuntimeAtomics, EachOperationReturnsTheOldValueAndLeavesTheKnownAnswer) {
  using atomic_cases::scope;
  for (scope sc : {scope::device, scope::block, scope::system}) {
    atomic_cases::for_each_table([sc](const char* table, const auto& cases) {
      const cudaError_t err = atomic_cases::run_table(
          cases,
          [&](size_t i, bool offered, auto old, auto now) {
            ADD_FAILURE() << table << atomic_cases::scope_name(sc) << ": " << cases[i].what
                          << (offered ? "" : " (not offered)") << ": returned " << +old << ", left " << +now
                          << "; want " << +cases[i].want_old << ", " << +cases[i].want_new;
          },
          sc);
      EXPECT_EQ(err, cudaSuccess) << table << atomic_cases::scope_name(sc);
    });
  }
}

TEST_F(CpuRuntimeAtomics, UnsignedShortCompareAndSwap) {
  unsigned short w[2] = {0xFFFF, 7};
  EXPECT_EQ(atomicCAS(&w[0], static_cast<unsigned short>(0xFFFF), static_cast<unsigned short>(1)), 0xFFFF);
  EXPECT_EQ(atomicCAS(&w[1], static_cast<unsigned short>(6), static_cast<unsigned short>(1)), 7);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 7) << "an unequal compare must leave the word";
}

// --- many blocks at once: every update counted exactly once -------------------

// Each operation draws a ticket: the returned old values must be exactly
// 0 .. nops - 1, and the exchanges must hand every value on exactly once.
__global__ void tickets_kf(unsigned* next, unsigned* tickets, unsigned long long* slot, unsigned long long* handed) {
  for (unsigned r = 0; r < reps; ++r) {
    const unsigned k = op_index(r);
    tickets[k] = atomicAdd(next, 1u);
    handed[k] = atomicExch(slot, k + 1ull);
  }
}

TEST_F(CpuRuntimeAtomics, AddAndExchangeHandOutEveryValueOnce) {
  device_vector<unsigned> next(1, 0u), tickets(nops);
  device_vector<unsigned long long> slot(1, 0ull), handed(nops);
  KYLCU_LAUNCH(tickets_kf, nblocks, nthreads)(next.p, tickets.p, slot.p, handed.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(next.pull()[0], nops);
  std::vector<unsigned> t = tickets.pull();
  std::sort(t.begin(), t.end());
  for (unsigned i = 0; i < nops; ++i) ASSERT_EQ(t[i], i) << "ticket drawn twice or lost";
  // The values seen: the initial 0, then every k + 1; the last one stays.
  std::vector<unsigned long long> h = handed.pull();
  h.push_back(slot.pull()[0]);
  std::sort(h.begin(), h.end());
  for (unsigned i = 0; i <= nops; ++i) ASSERT_EQ(h[i], i) << "an exchange lost or repeated a value";
}

struct sums {
  int add_i, sub_i, min_i, max_i;
  unsigned add_u, sub_u, min_u, max_u, xor_u;
  unsigned long long add_ull, min_ull, max_ull, xor_ull;
  long long min_ll, max_ll;
  float add_f;
  double add_d;
};

__host__ __device__ inline unsigned long long wide(unsigned h, unsigned k) { return (1ull * h << 32) | k; }

__global__ void arithmetic_kf(sums* s) {
  for (unsigned r = 0; r < reps; ++r) {
    const unsigned k = op_index(r), h = mix(k);
    atomicAdd(&s->add_i, 1);
    atomicSub(&s->sub_i, 3);
    atomicMin(&s->min_i, int(h));
    atomicMax(&s->max_i, int(h));
    atomicAdd(&s->add_u, h);
    atomicSub(&s->sub_u, h);
    atomicMin(&s->min_u, h);
    atomicMax(&s->max_u, h);
    atomicXor(&s->xor_u, h);
    atomicAdd(&s->add_ull, wide(h, k));
    atomicMin(&s->min_ull, wide(h, k));
    atomicMax(&s->max_ull, wide(h, k));
    atomicXor(&s->xor_ull, wide(h, k));
    atomicMin(&s->min_ll, (long long)wide(h, k));
    atomicMax(&s->max_ll, (long long)wide(h, k));
    atomicAdd(&s->add_f, 1.0f);  // exact while the count stays below 2^24
    atomicAdd(&s->add_d, double(k));
  }
}

TEST_F(CpuRuntimeAtomics, ArithmeticUnderManyBlocksEqualsTheSequentialAnswer) {
  const sums start{0, 0, INT_MAX, INT_MIN, 0, 0, UINT_MAX, 0, 0, 0, ~0ull, 0, 0, LLONG_MAX, LLONG_MIN, 0.0f, 0.0};
  sums want = start;
  for (unsigned k = 0; k < nops; ++k) {
    const unsigned h = mix(k);
    const unsigned long long w = wide(h, k);
    want.add_i += 1;
    want.sub_i -= 3;
    want.min_i = std::min(want.min_i, int(h));
    want.max_i = std::max(want.max_i, int(h));
    want.add_u += h;
    want.sub_u -= h;
    want.min_u = std::min(want.min_u, h);
    want.max_u = std::max(want.max_u, h);
    want.xor_u ^= h;
    want.add_ull += w;
    want.min_ull = std::min(want.min_ull, w);
    want.max_ull = std::max(want.max_ull, w);
    want.xor_ull ^= w;
    want.min_ll = std::min(want.min_ll, (long long)w);
    want.max_ll = std::max(want.max_ll, (long long)w);
  }
  want.add_f = float(nops);
  want.add_d = double(nops) * (nops - 1) / 2;  // below 2^53: every partial sum is exact

  device_vector<sums> s(1, start);
  KYLCU_LAUNCH(arithmetic_kf, nblocks, nthreads)(s.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const sums got = s.pull()[0];
  EXPECT_EQ(got.add_i, want.add_i);
  EXPECT_EQ(got.sub_i, want.sub_i);
  EXPECT_EQ(got.min_i, want.min_i);
  EXPECT_EQ(got.max_i, want.max_i);
  EXPECT_EQ(got.add_u, want.add_u);
  EXPECT_EQ(got.sub_u, want.sub_u);
  EXPECT_EQ(got.min_u, want.min_u);
  EXPECT_EQ(got.max_u, want.max_u);
  EXPECT_EQ(got.xor_u, want.xor_u);
  EXPECT_EQ(got.add_ull, want.add_ull);
  EXPECT_EQ(got.min_ull, want.min_ull);
  EXPECT_EQ(got.max_ull, want.max_ull);
  EXPECT_EQ(got.xor_ull, want.xor_ull);
  EXPECT_EQ(got.min_ll, want.min_ll);
  EXPECT_EQ(got.max_ll, want.max_ll);
  EXPECT_EQ(got.add_f, want.add_f);
  EXPECT_EQ(got.add_d, want.add_d);
}

// Every operation sets or clears its own bit of a shared bitmap. The bits of
// one word belong to the same thread of consecutive blocks, which run at the
// same time on different workers: an update that is lost restores another
// block's bit.
constexpr unsigned per_block = nthreads * reps;

template <unsigned B>
struct bit_place {
  static constexpr unsigned words = per_block * ((nblocks + B - 1) / B);
  __host__ __device__ static unsigned word(unsigned k) { return k % per_block + per_block * (k / per_block / B); }
  __host__ __device__ static unsigned bit(unsigned k) { return k / per_block % B; }
};
using place64 = bit_place<64>;
using place32 = bit_place<32>;

__global__ void bitmap_kf(unsigned long long* cleared, unsigned* set, unsigned* toggled) {
  for (unsigned r = 0; r < reps; ++r) {
    const unsigned k = op_index(r);
    atomicAnd(&cleared[place64::word(k)], ~(1ull << place64::bit(k)));
    atomicOr(&set[place32::word(k)], 1u << place32::bit(k));
    atomicXor(&toggled[place32::word(k)], 1u << place32::bit(k));
    if (k % 3 == 0) atomicXor(&toggled[place32::word(k)], 1u << place32::bit(k));
  }
}

TEST_F(CpuRuntimeAtomics, BitOperationsLoseNoNeighbour) {
  device_vector<unsigned long long> cleared(place64::words, ~0ull);
  device_vector<unsigned> set(place32::words, 0u), toggled(place32::words, 0u);
  KYLCU_LAUNCH(bitmap_kf, nblocks, nthreads)(cleared.p, set.p, toggled.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Bits no operation owns keep their start value.
  std::vector<unsigned long long> want_cleared(place64::words, ~0ull);
  std::vector<unsigned> want_set(place32::words, 0u), want_toggled(place32::words, 0u);
  for (unsigned k = 0; k < nops; ++k) {
    want_cleared[place64::word(k)] &= ~(1ull << place64::bit(k));
    want_set[place32::word(k)] |= 1u << place32::bit(k);
    if (k % 3 != 0) want_toggled[place32::word(k)] |= 1u << place32::bit(k);
  }
  EXPECT_TRUE(cleared.pull() == want_cleared) << "atomicAnd lost an update";
  EXPECT_TRUE(set.pull() == want_set) << "atomicOr lost an update";
  EXPECT_TRUE(toggled.pull() == want_toggled) << "atomicXor lost an update";
}

// A counter that wraps: each atomicInc or atomicDec takes one place in one
// order of all the updates, so the old values returned are those of the
// sequential run, in some order.
constexpr unsigned wrap_limit = 1000;  // nops is not a multiple of wrap_limit + 1

__global__ void wrap_kf(unsigned* inc, unsigned* dec, unsigned* inc_olds, unsigned* dec_olds) {
  for (unsigned r = 0; r < reps; ++r) {
    const unsigned k = op_index(r);
    inc_olds[k] = atomicInc(inc, wrap_limit);
    dec_olds[k] = atomicDec(dec, wrap_limit);
  }
}

TEST_F(CpuRuntimeAtomics, IncAndDecWrapUnderManyBlocksAsInOneSequence) {
  std::vector<unsigned> want_inc(nops), want_dec(nops);
  unsigned vi = 0, vd = 0;
  for (unsigned k = 0; k < nops; ++k) {
    want_inc[k] = vi;
    want_dec[k] = vd;
    vi = vi >= wrap_limit ? 0 : vi + 1;
    vd = vd == 0 || vd > wrap_limit ? wrap_limit : vd - 1;
  }
  ASSERT_NE(vi, 0u);
  device_vector<unsigned> inc(1, 0u), dec(1, 0u), inc_olds(nops), dec_olds(nops);
  KYLCU_LAUNCH(wrap_kf, nblocks, nthreads)(inc.p, dec.p, inc_olds.p, dec_olds.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(inc.pull()[0], vi);
  EXPECT_EQ(dec.pull()[0], vd);
  std::vector<unsigned> gi = inc_olds.pull(), gd = dec_olds.pull();
  std::sort(gi.begin(), gi.end());
  std::sort(gd.begin(), gd.end());
  std::sort(want_inc.begin(), want_inc.end());
  std::sort(want_dec.begin(), want_dec.end());
  EXPECT_TRUE(gi == want_inc) << "atomicInc returned values no sequential run gives";
  EXPECT_TRUE(gd == want_dec) << "atomicDec returned values no sequential run gives";
}

// A lock-free increment written with atomicCAS, and slots that exactly one
// thread may claim.
__global__ void cas_kf(unsigned long long* counter, int* claims, int nslots, unsigned* wins) {
  for (unsigned r = 0; r < reps; ++r) {
    const unsigned k = op_index(r);
    unsigned long long seen = atomicAdd(counter, 0ull), was;
    while ((was = atomicCAS(counter, seen, seen + 1)) != seen) seen = was;
    if (atomicCAS(&claims[k % unsigned(nslots)], 0, int(k) + 1) == 0) atomicAdd(&wins[k % unsigned(nslots)], 1u);
  }
}

TEST_F(CpuRuntimeAtomics, CompareAndSwapLosesNoUpdateAndGrantsEachClaimOnce) {
  const int nslots = 1000;
  device_vector<unsigned long long> counter(1, 0ull);
  device_vector<int> claims(nslots, 0);
  device_vector<unsigned> wins(nslots, 0u);
  KYLCU_LAUNCH(cas_kf, nblocks, nthreads)(counter.p, claims.p, nslots, wins.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(counter.pull()[0], nops);
  const std::vector<int> c = claims.pull();
  const std::vector<unsigned> w = wins.pull();
  for (int i = 0; i < nslots; ++i) {
    EXPECT_EQ(w[i], 1u) << "slot " << i;
    ASSERT_GT(c[i], 0);
    EXPECT_EQ((c[i] - 1) % nslots, i) << "slot claimed by a thread that did not ask for it";
  }
}

// The classic last-block pattern: each one-thread block publishes a partial
// result, fences, and draws a ticket; the block that draws the last one sums
// the partials. atomicInc wraps the ticket back to 0 for the next launch.
__global__ void last_block_kf(unsigned long long* partial, unsigned* ticket, unsigned long long* total) {
  const unsigned b = blockIdx.x;
  partial[b] = 1ull * b * b;
  __threadfence();
  if (atomicInc(ticket, gridDim.x - 1) == gridDim.x - 1) {
    __threadfence();
    unsigned long long s = 0;
    for (unsigned i = 0; i < gridDim.x; ++i) s += atomicAdd(&partial[i], 0ull);
    *total = s;
  }
}

TEST_F(CpuRuntimeAtomics, LastBlockSeesEveryPartialAfterTheFence) {
  const unsigned nb = 2000;
  device_vector<unsigned long long> partial(nb, 0ull), total(1, 0ull);
  device_vector<unsigned> ticket(1, 0u);
  for (int round = 0; round < 3; ++round) {
    KYLCU_LAUNCH(last_block_kf, nb, 1)(partial.p, ticket.p, total.p);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(total.pull()[0], 1ull * (nb - 1) * nb * (2 * nb - 1) / 6) << "round " << round;
    EXPECT_EQ(ticket.pull()[0], 0u) << "the ticket must wrap for the next launch";
  }
}

}  // namespace
