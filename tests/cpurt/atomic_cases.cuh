// Known answers of the device atomics: each case applies one operation to
// its own word of device memory and checks the value returned (the word's
// value before) and the value left. The tables run in a kernel on both
// backends: in the CPU runtime's tests and in a program for a GPU.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/kylcu_backend.cuh"
#include "support/kylcu_cases.cuh"

namespace atomic_cases {

enum class op { add, sub, exch, min, max, cas, and_, or_, xor_, inc, dec };

// The scope named in the call: atomicAdd, atomicAdd_block or atomicAdd_system.
enum class scope { device, block, system };

#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 600
// Devices before compute capability 6.0 have no scoped forms; the
// device-wide operation is what they would do.
#define ATOMIC_CASES_CALL(name, ...) ((void)s, name(__VA_ARGS__))
#else
#define ATOMIC_CASES_CALL(name, ...) \
  (s == scope::block ? name##_block(__VA_ARGS__) : s == scope::system ? name##_system(__VA_ARGS__) : name(__VA_ARGS__))
#endif

template <class T>
struct atomic_case {
  const char *what;
  op o;
  T init, val, cmp;  // cmp is read by cas only
  T want_old, want_new;
};

// Each returns false for an operation the type does not offer, so that a
// table row naming one fails instead of passing unnoticed.
__device__ inline bool apply(op o, scope s, int *p, int v, int c, int *old) {
  switch (o) {
    case op::add:
      *old = ATOMIC_CASES_CALL(atomicAdd, p, v);
      return true;
    case op::sub:
      *old = ATOMIC_CASES_CALL(atomicSub, p, v);
      return true;
    case op::exch:
      *old = ATOMIC_CASES_CALL(atomicExch, p, v);
      return true;
    case op::min:
      *old = ATOMIC_CASES_CALL(atomicMin, p, v);
      return true;
    case op::max:
      *old = ATOMIC_CASES_CALL(atomicMax, p, v);
      return true;
    case op::cas:
      *old = ATOMIC_CASES_CALL(atomicCAS, p, c, v);
      return true;
    case op::and_:
      *old = ATOMIC_CASES_CALL(atomicAnd, p, v);
      return true;
    case op::or_:
      *old = ATOMIC_CASES_CALL(atomicOr, p, v);
      return true;
    case op::xor_:
      *old = ATOMIC_CASES_CALL(atomicXor, p, v);
      return true;
    default:
      return false;
  }
}

__device__ inline bool apply(op o, scope s, unsigned int *p, unsigned int v, unsigned int c, unsigned int *old) {
  switch (o) {
    case op::add:
      *old = ATOMIC_CASES_CALL(atomicAdd, p, v);
      return true;
    case op::sub:
      *old = ATOMIC_CASES_CALL(atomicSub, p, v);
      return true;
    case op::exch:
      *old = ATOMIC_CASES_CALL(atomicExch, p, v);
      return true;
    case op::min:
      *old = ATOMIC_CASES_CALL(atomicMin, p, v);
      return true;
    case op::max:
      *old = ATOMIC_CASES_CALL(atomicMax, p, v);
      return true;
    case op::cas:
      *old = ATOMIC_CASES_CALL(atomicCAS, p, c, v);
      return true;
    case op::and_:
      *old = ATOMIC_CASES_CALL(atomicAnd, p, v);
      return true;
    case op::or_:
      *old = ATOMIC_CASES_CALL(atomicOr, p, v);
      return true;
    case op::xor_:
      *old = ATOMIC_CASES_CALL(atomicXor, p, v);
      return true;
    case op::inc:
      *old = ATOMIC_CASES_CALL(atomicInc, p, v);
      return true;
    case op::dec:
      *old = ATOMIC_CASES_CALL(atomicDec, p, v);
      return true;
    default:
      return false;
  }
}

__device__ inline bool apply(op o, scope s, unsigned long long int *p, unsigned long long int v,
                             unsigned long long int c, unsigned long long int *old) {
  switch (o) {
    case op::add:
      *old = ATOMIC_CASES_CALL(atomicAdd, p, v);
      return true;
    case op::exch:
      *old = ATOMIC_CASES_CALL(atomicExch, p, v);
      return true;
    case op::min:
      *old = ATOMIC_CASES_CALL(atomicMin, p, v);
      return true;
    case op::max:
      *old = ATOMIC_CASES_CALL(atomicMax, p, v);
      return true;
    case op::cas:
      *old = ATOMIC_CASES_CALL(atomicCAS, p, c, v);
      return true;
    case op::and_:
      *old = ATOMIC_CASES_CALL(atomicAnd, p, v);
      return true;
    case op::or_:
      *old = ATOMIC_CASES_CALL(atomicOr, p, v);
      return true;
    case op::xor_:
      *old = ATOMIC_CASES_CALL(atomicXor, p, v);
      return true;
    default:
      return false;
  }
}

__device__ inline bool apply(op o, scope s, long long int *p, long long int v, long long int, long long int *old) {
  switch (o) {
    case op::min:
      *old = ATOMIC_CASES_CALL(atomicMin, p, v);
      return true;
    case op::max:
      *old = ATOMIC_CASES_CALL(atomicMax, p, v);
      return true;
    case op::and_:
      *old = ATOMIC_CASES_CALL(atomicAnd, p, v);
      return true;
    case op::or_:
      *old = ATOMIC_CASES_CALL(atomicOr, p, v);
      return true;
    case op::xor_:
      *old = ATOMIC_CASES_CALL(atomicXor, p, v);
      return true;
    default:
      return false;
  }
}

__device__ inline bool apply(op o, scope s, float *p, float v, float, float *old) {
  switch (o) {
    case op::add:
      *old = ATOMIC_CASES_CALL(atomicAdd, p, v);
      return true;
    case op::exch:
      *old = ATOMIC_CASES_CALL(atomicExch, p, v);
      return true;
    default:
      return false;
  }
}

__device__ inline bool apply(op o, scope s, double *p, double v, double, double *old) {
  switch (o) {
    case op::add:
      *old = ATOMIC_CASES_CALL(atomicAdd, p, v);
      return true;
    default:
      return false;
  }
}

template <class T>
__global__ void apply_cases_kf(const atomic_case<T> *cases, int n, T *words, T *olds, int *offered, scope s) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) offered[i] = apply(cases[i].o, s, &words[i], cases[i].val, cases[i].cmp, &olds[i]) ? 1 : 0;
}

// Compared as bits: a float result must round exactly as the device rounds.
template <class T>
inline bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs a table in one kernel, a case per thread, with the operations of
// the given scope, and calls report(index, offered, old, new) for every case
// that fails. Returns the first runtime error (cleared), or cudaSuccess when
// the table ran.
template <class T, size_t N, class R>
cudaError_t run_table(const atomic_case<T> (&cases)[N], R report, scope s = scope::device) {
  T init[N], olds[N], words[N];
  int offered[N];
  for (size_t i = 0; i < N; ++i) init[i] = cases[i].init;
  kylcu_cases::device_block<atomic_case<T>> dcases(N);
  kylcu_cases::device_block<T> dwords(N), dolds(N);
  kylcu_cases::device_block<int> doffered(N);
  cudaError_t err = dcases.err;
  if (err == cudaSuccess) err = dwords.err;
  if (err == cudaSuccess) err = dolds.err;
  if (err == cudaSuccess) err = doffered.err;
  if (err == cudaSuccess) err = cudaMemcpy(dcases.p, cases, sizeof cases, cudaMemcpyHostToDevice);
  if (err == cudaSuccess) err = cudaMemcpy(dwords.p, init, sizeof init, cudaMemcpyHostToDevice);
  if (err == cudaSuccess) {
    KYLCU_LAUNCH(apply_cases_kf<T>, 1, static_cast<unsigned>(N))
    (dcases.p, static_cast<int>(N), dwords.p, dolds.p, doffered.p, s);
    err = cudaGetLastError();
  }
  if (err == cudaSuccess) err = cudaDeviceSynchronize();
  if (err == cudaSuccess) err = cudaMemcpy(words, dwords.p, sizeof words, cudaMemcpyDeviceToHost);
  if (err == cudaSuccess) err = cudaMemcpy(olds, dolds.p, sizeof olds, cudaMemcpyDeviceToHost);
  if (err == cudaSuccess) err = cudaMemcpy(offered, doffered.p, sizeof offered, cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) {
    cudaGetLastError();
    return err;
  }
  for (size_t i = 0; i < N; ++i) {
    const atomic_case<T> &c = cases[i];
    if (offered[i] != 1 || !same_bits(olds[i], c.want_old) || !same_bits(words[i], c.want_new))
      report(i, offered[i] == 1, olds[i], words[i]);
  }
  return cudaSuccess;
}

constexpr unsigned U = UINT_MAX;
constexpr unsigned long long UL = ~0ull;

// Integer arithmetic wraps; min and max compare as the word's own type.
const atomic_case<int> int_cases[] = {
    {"add", op::add, 5, -7, 0, 5, -2},
    {"add wraps past the largest int", op::add, INT_MAX, 1, 0, INT_MAX, INT_MIN},
    {"sub", op::sub, 5, 7, 0, 5, -2},
    {"sub wraps past the smallest int", op::sub, INT_MIN, 1, 0, INT_MIN, INT_MAX},
    {"exch", op::exch, 3, -9, 0, 3, -9},
    {"min keeps the smaller", op::min, -3, 2, 0, -3, -3},
    {"min takes the smaller", op::min, 2, -3, 0, 2, -3},
    {"max of negatives", op::max, -8, -3, 0, -8, -3},
    {"max keeps the larger", op::max, INT_MAX, INT_MIN, 0, INT_MAX, INT_MAX},
    {"cas equal: swaps", op::cas, 4, 9, 4, 4, 9},
    {"cas unequal: leaves", op::cas, 4, 9, 5, 4, 4},
    {"and", op::and_, 0xC, 0xA, 0, 0xC, 0x8},
    {"and with a negative", op::and_, -1, 0xF0, 0, -1, 0xF0},
    {"or", op::or_, 0xC, 0xA, 0, 0xC, 0xE},
    {"or sets the sign", op::or_, 1, INT_MIN, 0, 1, INT_MIN + 1},
    {"xor", op::xor_, 0xC, 0xA, 0, 0xC, 0x6},
    {"xor with -1 is not", op::xor_, 0x0F, -1, 0, 0x0F, ~0x0F},
};

const atomic_case<unsigned int> unsigned_cases[] = {
    {"add wraps", op::add, U, 2u, 0u, U, 1u},
    {"sub wraps", op::sub, 1u, 2u, 0u, 1u, U},
    {"exch", op::exch, 7u, U, 0u, 7u, U},
    {"min is unsigned", op::min, 0x80000000u, 1u, 0u, 0x80000000u, 1u},
    {"max is unsigned", op::max, 1u, 0x80000000u, 0u, 1u, 0x80000000u},
    {"cas equal", op::cas, U, 0u, U, U, 0u},
    {"cas unequal", op::cas, 3u, 0u, 4u, 3u, 3u},
    {"and", op::and_, 0xFF00FF00u, 0x0FF00FF0u, 0u, 0xFF00FF00u, 0x0F000F00u},
    {"or", op::or_, 0xFF00FF00u, 0x0FF00FF0u, 0u, 0xFF00FF00u, 0xFFF0FFF0u},
    {"xor", op::xor_, 0xFF00FF00u, 0x0FF00FF0u, 0u, 0xFF00FF00u, 0xF0F0F0F0u},
    // atomicInc: old >= val ? 0 : old + 1.
    {"inc below the limit", op::inc, 3u, 5u, 0u, 3u, 4u},
    {"inc at the limit wraps to 0", op::inc, 5u, 5u, 0u, 5u, 0u},
    {"inc above the limit wraps to 0", op::inc, 7u, 5u, 0u, 7u, 0u},
    {"inc with limit 0", op::inc, 0u, 0u, 0u, 0u, 0u},
    {"inc to the largest value", op::inc, U - 1u, U, 0u, U - 1u, U},
    {"inc at the largest limit", op::inc, U, U, 0u, U, 0u},
    // atomicDec: (old == 0 || old > val) ? val : old - 1.
    {"dec below the limit", op::dec, 3u, 5u, 0u, 3u, 2u},
    {"dec at the limit", op::dec, 5u, 5u, 0u, 5u, 4u},
    {"dec from 0 wraps to the limit", op::dec, 0u, 5u, 0u, 0u, 5u},
    {"dec above the limit goes to the limit", op::dec, 7u, 5u, 0u, 7u, 5u},
    {"dec with limit 0", op::dec, 0u, 0u, 0u, 0u, 0u},
    {"dec above limit 0", op::dec, 1u, 0u, 0u, 1u, 0u},
    {"dec from the largest value", op::dec, U, U, 0u, U, U - 1u},
};

const atomic_case<unsigned long long int> ull_cases[] = {
    {"add carries past 32 bits", op::add, 0xFFFFFFFFull, 1ull, 0ull, 0xFFFFFFFFull, 0x100000000ull},
    {"add wraps", op::add, UL, 1ull, 0ull, UL, 0ull},
    {"exch", op::exch, 1ull, UL, 0ull, 1ull, UL},
    {"min is unsigned", op::min, 1ull << 63, 1ull, 0ull, 1ull << 63, 1ull},
    {"max is unsigned", op::max, 1ull, 1ull << 63, 0ull, 1ull, 1ull << 63},
    {"max compares the high word", op::max, 0x1FFFFFFFFull, 0x200000000ull, 0ull, 0x1FFFFFFFFull, 0x200000000ull},
    {"cas equal", op::cas, 0x123456789ull, 2ull, 0x123456789ull, 0x123456789ull, 2ull},
    {"cas differs in the high word only", op::cas, 0x100000005ull, 2ull, 5ull, 0x100000005ull, 0x100000005ull},
    {"and", op::and_, 0xFFFF0000FFFF0000ull, 0x0FF00FF00FF00FF0ull, 0ull, 0xFFFF0000FFFF0000ull, 0x0FF000000FF00000ull},
    {"or", op::or_, 1ull, 1ull << 40, 0ull, 1ull, (1ull << 40) | 1ull},
    {"xor", op::xor_, UL, 0xF0ull << 56, 0ull, UL, ~(0xF0ull << 56)},
};

const atomic_case<long long int> ll_cases[] = {
    {"min is signed", op::min, 3ll, -5ll, 0ll, 3ll, -5ll},
    {"min keeps the smallest", op::min, LLONG_MIN, LLONG_MAX, 0ll, LLONG_MIN, LLONG_MIN},
    {"max is signed", op::max, -5ll, 3ll, 0ll, -5ll, 3ll},
    {"max compares the high word", op::max, 0x7FFFFFFFll, 0x80000000ll, 0ll, 0x7FFFFFFFll, 0x80000000ll},
    {"and clears the sign", op::and_, -1ll, LLONG_MAX, 0ll, -1ll, LLONG_MAX},
    {"and of the high words", op::and_, 0x7F0000000Fll, 0x1F000000FFll, 0ll, 0x7F0000000Fll, 0x1F0000000Fll},
    {"or sets the sign", op::or_, 5ll, LLONG_MIN, 0ll, 5ll, LLONG_MIN + 5},
    {"xor with -1 is not", op::xor_, 0x123456789ll, -1ll, 0ll, 0x123456789ll, ~0x123456789ll},
};

// 2^-24 is half a unit in the last place of 1.0f: the sums are ties that
// round to even.
const atomic_case<float> float_cases[] = {
    {"add", op::add, 1.5f, 2.25f, 0.0f, 1.5f, 3.75f},
    {"add of a tie rounds down to even", op::add, 1.0f, 0x1p-24f, 0.0f, 1.0f, 1.0f},
    {"add of a tie rounds up to even", op::add, 1.0f, 0x3p-24f, 0.0f, 1.0f, 1.0f + 0x1p-22f},
    {"add cancels", op::add, 1e30f, -1e30f, 0.0f, 1e30f, 0.0f},
    {"exch", op::exch, -2.5f, 7.0f, 0.0f, -2.5f, 7.0f},
};

const atomic_case<double> double_cases[] = {
    {"add rounds as double", op::add, 0.1, 0.2, 0.0, 0.1, 0.30000000000000004},
    {"add beyond float precision", op::add, 1.0, 0x1p-40, 0.0, 1.0, 1.0 + 0x1p-40},
    {"add of a tie rounds to even", op::add, 1.0, 0x1p-53, 0.0, 1.0, 1.0},
};

inline const char *scope_name(scope s) { return s == scope::block ? "_block" : s == scope::system ? "_system" : ""; }

template <class V>
void for_each_table(V &&visit) {
  visit("int", int_cases);
  visit("unsigned int", unsigned_cases);
  visit("unsigned long long int", ull_cases);
  visit("long long int", ll_cases);
  visit("float", float_cases);
  visit("double", double_cases);
}

}  // namespace atomic_cases
