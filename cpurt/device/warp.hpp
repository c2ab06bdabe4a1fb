// Warp operations: the threads a mask names meet at each call, as 32-thread
// warps in lockstep do, and exchange their values there. A mask that names
// a thread that does not take part (it returned, waits elsewhere, or does
// not exist) fails the launch instead of hanging.
// Part of kylcu_cpurt.hpp, which includes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

inline constexpr int warpSize = 32;

namespace kylcu_cpurt {

enum warp_kind : int {
  warp_shfl,
  warp_shfl_up,
  warp_shfl_down,
  warp_shfl_xor,
  warp_ballot,
  warp_sync,
  warp_active,
  warp_match  // warp_gather
};

// Meets the other threads of mask; returns the exchanged value (the source
// lane's bits for shuffles, the vote mask for ballots).
uint64_t warp_op(int kind, unsigned mask, uint64_t bits, int param, int width);

// The lanes of the warp that reach this call, from this place, together.
// The place is the call's own address together with the return address of
// the function it is in (context), so that a helper called from both arms
// of a branch sees each arm's lanes apart, inlined or not; file and line
// order the places when nothing else can run.
__attribute__((noinline)) unsigned activemask_at(const char* file, int line, const void* context);

// Meets the other threads of mask; out[l] gets lane l's bits for every lane
// l of the mask, 0 for the others (the matches and reductions of a warp).
void warp_gather(unsigned mask, uint64_t bits, uint64_t* out);

// The types CUDA shuffles.
template <class T>
struct shfl_type
    : std::integral_constant<bool, std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                                       std::is_same<T, long>::value || std::is_same<T, unsigned long>::value ||
                                       std::is_same<T, long long>::value ||
                                       std::is_same<T, unsigned long long>::value || std::is_same<T, float>::value ||
                                       std::is_same<T, double>::value> {};

template <class T>
inline T shfl(int kind, unsigned mask, T var, int param, int width) {
  static_assert(shfl_type<T>::value,
                "warp shuffles take int, unsigned, long, long long and their unsigned forms, "
                "float and double");
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = warp_op(kind, mask, bits, param, width);
  T r;
  std::memcpy(&r, &bits, sizeof(T));
  return r;
}

}  // namespace kylcu_cpurt

template <class T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
  return kylcu_cpurt::shfl(kylcu_cpurt::warp_shfl, mask, var, srcLane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
  return kylcu_cpurt::shfl(kylcu_cpurt::warp_shfl_up, mask, var, int(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
  return kylcu_cpurt::shfl(kylcu_cpurt::warp_shfl_down, mask, var, int(delta), width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
  return kylcu_cpurt::shfl(kylcu_cpurt::warp_shfl_xor, mask, var, laneMask, width);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return unsigned(kylcu_cpurt::warp_op(kylcu_cpurt::warp_ballot, mask, predicate != 0, 0, warpSize));
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) == mask; }
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  kylcu_cpurt::warp_op(kylcu_cpurt::warp_sync, mask, 0, 0, warpSize);
}
// The threads of the warp that reach this call together: calls from one
// place meet, when every lane of the warp that has not returned is there or
// nothing else can run (then the earliest place in the source goes first).
__attribute__((always_inline)) inline unsigned __activemask(const char* file = __builtin_FILE(),
                                                             int line = __builtin_LINE()) {
  return kylcu_cpurt::activemask_at(file, line, __builtin_return_address(0));
}

// Bit intrinsics that go with the votes.
inline int __popc(unsigned int x) {
  int c = 0;
  for (; x != 0; x &= x - 1) ++c;
  return c;
}
inline int __popcll(unsigned long long x) {
  int c = 0;
  for (; x != 0; x &= x - 1) ++c;
  return c;
}
inline int __ffs(int x) {
  const unsigned u = unsigned(x);
  if (u == 0) return 0;
  int i = 1;
  while ((u >> (i - 1) & 1u) == 0) ++i;
  return i;
}
inline int __clz(int x) {
  unsigned u = unsigned(x);
  int c = 32;
  while (u != 0) {
    u >>= 1;
    --c;
  }
  return c;
}

// Matches and reductions: the lanes of mask meet once (warp_gather) and
// each computes the result from every lane's value, so a lane outside the
// mask or one that returned fails the launch as at any warp operation. In
// host code the warp is lane 0 alone.
#include "cpurt/device/block.hpp"
#include "cpurt/host/types.hpp"

namespace kylcu_cpurt::warp_detail {

inline unsigned present_lanes(unsigned mask) { return t_block != nullptr ? mask : mask & 1u; }

// The calling thread's lane: its linear index in the block, modulo 32.
inline unsigned lane_id() {
  const dim3 d = blockDim;
  const uint3 t = threadIdx;
  return (t.x + d.x * (t.y + d.y * t.z)) % 32u;
}

// The types CUDA matches: their bits, as the device compares them.
template <class T>
struct match_type
    : std::integral_constant<bool, std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                                       std::is_same<T, long>::value || std::is_same<T, unsigned long>::value ||
                                       std::is_same<T, long long>::value ||
                                       std::is_same<T, unsigned long long>::value || std::is_same<T, float>::value ||
                                       std::is_same<T, double>::value> {};

template <class T>
inline void gather_bits(unsigned mask, T value, uint64_t* out) {
  static_assert(match_type<T>::value,
                "warp matches take int, unsigned, long, long long and their unsigned forms, float and double");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  warp_gather(mask, bits, out);
}

// The lanes of mask whose bits equal the calling lane's.
inline unsigned match_mask(unsigned mask, const uint64_t* out) {
  mask = present_lanes(mask);
  const uint64_t mine = out[lane_id()];
  unsigned same = 0;
  for (unsigned l = 0; l < 32; ++l)
    if ((mask >> l & 1u) != 0 && out[l] == mine) same |= 1u << l;
  return same;
}

template <class T, class F>
inline T warp_reduce(unsigned mask, T value, F op) {
  uint64_t out[32];
  warp_gather(mask, static_cast<uint64_t>(static_cast<unsigned int>(value)), out);
  mask = present_lanes(mask);
  bool first = true;
  T r = value;
  for (unsigned l = 0; l < 32; ++l) {
    if ((mask >> l & 1u) == 0) continue;
    const T v = static_cast<T>(static_cast<unsigned int>(out[l]));
    r = first ? v : op(r, v);
    first = false;
  }
  return r;
}

}  // namespace kylcu_cpurt::warp_detail

template <class T>
inline unsigned int __match_any_sync(unsigned mask, T value) {
  uint64_t out[32];
  kylcu_cpurt::warp_detail::gather_bits(mask, value, out);
  return kylcu_cpurt::warp_detail::match_mask(mask, out);
}
// mask when every lane of it holds the same value (*pred then true), else 0.
template <class T>
inline unsigned int __match_all_sync(unsigned mask, T value, int* pred) {
  uint64_t out[32];
  kylcu_cpurt::warp_detail::gather_bits(mask, value, out);
  const unsigned lanes = kylcu_cpurt::warp_detail::present_lanes(mask);
  const bool all = kylcu_cpurt::warp_detail::match_mask(mask, out) == lanes;
  *pred = all ? 1 : 0;
  return all ? lanes : 0u;
}

// Sums wrap modulo 2^32; the signed forms compare as signed.
inline unsigned __reduce_add_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return a + b; });
}
inline int __reduce_add_sync(unsigned mask, int value) {
  return static_cast<int>(__reduce_add_sync(mask, static_cast<unsigned>(value)));
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return b < a ? b : a; });
}
inline int __reduce_min_sync(unsigned mask, int value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](int a, int b) { return b < a ? b : a; });
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return b > a ? b : a; });
}
inline int __reduce_max_sync(unsigned mask, int value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](int a, int b) { return b > a ? b : a; });
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return a & b; });
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return a | b; });
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned value) {
  return kylcu_cpurt::warp_detail::warp_reduce(mask, value, [](unsigned a, unsigned b) { return a ^ b; });
}
