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
