// Device atomics and memory fences for kernels run on the CPU runtime, with
// the overloads CUDA offers. Blocks run on several workers at once, so each
// operation is one atomic read-modify-write of the word; as on a GPU it is
// relaxed, and only the fences order the accesses around it.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// Only MSVC itself takes the Interlocked path; clang on Windows defines _MSC_VER too, but it has
// the __atomic builtins and uses those.
#define KYLCU_CPURT_INTERLOCKED 1
#endif

#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_TSAN)
namespace kylcu_cpurt {
// The racecheck build's view of each read-modify-write and fence (the
// edges CUDA's memory model gives them).
void race_atomic_begin(const void* p);
// Must follow race_atomic_begin for the same address once the operation is done; race_rmw keeps
// the two paired.
void race_atomic_end(const void* p);
// Both this and the machine's fence are needed: the KYLCU_CPURT_FENCE forms below call this first,
// then issue the real one.
void race_fence();
// Scope guard around one read-modify-write: the constructor opens it and the destructor closes it
// after the return value has been formed, so an early return cannot leave it open.
struct race_rmw {
  const void* p;
  explicit race_rmw(const void* a) : p(a) { race_atomic_begin(a); }
  ~race_rmw() { race_atomic_end(p); }
};
}  // namespace kylcu_cpurt
// Declares a named local, so it can stand once per scope and must come before the access it
// covers; the guard then lasts until the enclosing function returns.
#define KYLCU_CPURT_RMW(p) const ::kylcu_cpurt::race_rmw kylcu_rmw_(p)
// ThreadSanitizer takes no fences (and warns of each): the machine's own.
#if defined(__x86_64__)
#define KYLCU_CPURT_FENCE() (::kylcu_cpurt::race_fence(), [] { asm volatile("mfence" ::: "memory"); }())
#elif defined(__aarch64__)
// The "memory" clobber keeps the compiler from moving accesses across the instruction, which by
// itself orders only the processor.
#define KYLCU_CPURT_FENCE() (::kylcu_cpurt::race_fence(), [] { asm volatile("dmb ish" ::: "memory"); }())
#else
#define KYLCU_CPURT_FENCE() (::kylcu_cpurt::race_fence(), std::atomic_thread_fence(std::memory_order_seq_cst))
#endif
#else
// Sequentially consistent, because acquire and release fences would still let a store be passed by
// a later load from another address.
#define KYLCU_CPURT_FENCE() std::atomic_thread_fence(std::memory_order_seq_cst)
// Expands to an empty statement, so uses keep their semicolon, and p is not evaluated.
#define KYLCU_CPURT_RMW(p) (void)0
#endif

namespace kylcu_cpurt::atomic_detail {

#ifndef KYLCU_CPURT_INTERLOCKED

// The generic builtin works through pointers to T, so float and double load as readily as
// integers.
template <class T>
inline T load(T* p) {
  T v;
  __atomic_load(p, &v, __ATOMIC_RELAXED);
  return v;
}

// On failure *expected receives the value found. The comparison is of the
// bits, so a float NaN or -0 in memory cannot make an update loop spin. A
// weak exchange may fail spuriously: only retry loops ask for one.
template <class T>
inline bool cas(T* p, T* expected, T desired, bool weak = false) {
  // Each branch passes the weak flag as a literal. Both memory orders are relaxed, so neither
  // success nor failure orders the accesses around it.
  return weak ? __atomic_compare_exchange(p, expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)
              : __atomic_compare_exchange(p, expected, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

#else

// The integer of T's size that the Interlocked intrinsics take; long is 4 bytes on Windows. Any
// size other than 8 or 4 falls to short, so a one-byte T must not get this far, which load's
// assertion checks.
template <class T>
using word_t = std::conditional_t<sizeof(T) == 8, __int64, std::conditional_t<sizeof(T) == 4, long, short> >;

template <class T>
inline T load(T* p) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "no atomic of this size");
  // One volatile read of the whole word: two smaller reads could mix the halves of two different
  // values.
  const word_t<T> w = *reinterpret_cast<volatile word_t<T>*>(p);
  T v;
  // Copies bits rather than converting: the word 0x3f800000 becomes the float 1.0, not
  // 1065353216.0.
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// The weak flag is ignored, since these intrinsics fail only on a real mismatch. They also order
// memory more strongly than the relaxed builtins, which callers must not rely on.
template <class T>
inline bool cas(T* p, T* expected, T desired, bool /*weak*/ = false) {
  word_t<T> e, d, was;
  std::memcpy(&e, expected, sizeof e);
  std::memcpy(&d, &desired, sizeof d);
  if constexpr (sizeof(T) == 8) {
    was = _InterlockedCompareExchange64(reinterpret_cast<volatile __int64*>(p), d, e);
  } else if constexpr (sizeof(T) == 4) {
    was = _InterlockedCompareExchange(reinterpret_cast<volatile long*>(p), d, e);
  } else {
    was = _InterlockedCompareExchange16(reinterpret_cast<volatile short*>(p), d, e);
  }
  // Compares the integer images, as the intrinsic did. Comparing as T would call a NaN unequal to
  // itself and report failure after the swap had happened.
  if (was == e) return true;
  // Hands back the value found, so that a retry loop can go on without loading again.
  std::memcpy(expected, &was, sizeof was);
  return false;
}

#endif

// Replaces *p by f(*p) atomically; returns the value before.
template <class T, class F>
inline T update(T* p, F f) {
  // One guard covers the load and every retry, so the racecheck build sees a single operation
  // however often the exchange fails.
  KYLCU_CPURT_RMW(p);
  T old = load(p);
  // A failed exchange refreshes old, and f runs again on it, so f must have no side effects.
  // Adding 3 to 5 while another worker stores 7: the exchange of 5 for 8 fails, old becomes 7, 10
  // is stored and 7 is returned.
  while (!cas(p, &old, f(old), true)) {
  }
  return old;
}

#ifndef KYLCU_CPURT_INTERLOCKED
// For integers only; floating types go through fetch_fadd. The builtin wraps signed values without
// undefined behaviour: 2147483647 plus 1 stores -2147483648.
template <class T>
inline T fetch_add(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T fetch_sub(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T fetch_and(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  return __atomic_fetch_and(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T fetch_or(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  return __atomic_fetch_or(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T fetch_xor(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED);
}
// Uses the generic builtin, which takes its operands by address, so that the float overload of
// atomicExch can share it.
template <class T>
inline T exchange(T* p, T v) {
  KYLCU_CPURT_RMW(p);
  T old;
  __atomic_exchange(p, &v, &old, __ATOMIC_RELAXED);
  return old;
}
#else
// Integer arithmetic wraps, as it does on the device.
template <class T>
inline T wrap_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // The sum is made in the unsigned type because signed overflow is undefined: for int, 2147483647
  // + 1 becomes 0x80000000, which converts back to -2147483648.
  return T(U(a) + U(b));
}
template <class T>
inline T wrap_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return T(U(a) - U(b));
}
// No KYLCU_CPURT_RMW in this branch's operations: update already holds the guard, and a second
// would nest inside it.
template <class T>
inline T fetch_add(T* p, T v) {
  return update(p, [v](T o) { return wrap_add(o, v); });
}
template <class T>
inline T fetch_sub(T* p, T v) {
  return update(p, [v](T o) { return wrap_sub(o, v); });
}
template <class T>
inline T fetch_and(T* p, T v) {
  return update(p, [v](T o) { return T(o & v); });
}
template <class T>
inline T fetch_or(T* p, T v) {
  return update(p, [v](T o) { return T(o | v); });
}
template <class T>
inline T fetch_xor(T* p, T v) {
  return update(p, [v](T o) { return T(o ^ v); });
}
// The lambda ignores the old value, so the loop only repeats until the exchange lands, and the
// value it displaced is returned.
template <class T>
inline T exchange(T* p, T v) {
  return update(p, [v](T) { return v; });
}
#endif

// A compare-exchange loop, as integer fetch-and-add does not apply to floating types. Each
// addition rounds, so the total can depend on the order in which the workers arrive.
template <class T>
inline T fetch_fadd(T* p, T v) {
  return update(p, [v](T o) { return o + v; });
}
// T decides the ordering: as int, -1 is below 0, while the same bits as unsigned int are the
// largest value. When o is already the smaller, it is still written back, so the call remains a
// full read-modify-write.
template <class T>
inline T fetch_min(T* p, T v) {
  return update(p, [v](T o) { return v < o ? v : o; });
}
template <class T>
inline T fetch_max(T* p, T v) {
  return update(p, [v](T o) { return v > o ? v : o; });
}
// The result tells the caller whether the swap took place: with compare 5 and v 9, a word holding
// 5 becomes 9 and 5 is returned; a word holding 7 stays and 7 is returned.
template <class T>
inline T compare_swap(T* p, T compare, T v) {
  KYLCU_CPURT_RMW(p);
  // A weak exchange could fail spuriously here and return a value equal to compare, which the
  // caller would take for a swap that never happened.
  cas(p, &compare, v);  // strong: compare now holds what was there either way
  return compare;
}

}  // namespace kylcu_cpurt::atomic_detail

#undef KYLCU_CPURT_INTERLOCKED
#undef KYLCU_CPURT_RMW

// Each returns the value *address held before the operation.

inline int atomicAdd(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_add(address, val); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_add(address, val);
}
inline unsigned long long int atomicAdd(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_add(address, val);
}
// The floating overloads must name fetch_fadd; fetch_add is built on integer operations in both
// branches.
inline float atomicAdd(float* address, float val) { return kylcu_cpurt::atomic_detail::fetch_fadd(address, val); }
inline double atomicAdd(double* address, double val) { return kylcu_cpurt::atomic_detail::fetch_fadd(address, val); }

inline int atomicSub(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_sub(address, val); }
inline unsigned int atomicSub(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_sub(address, val);
}

inline int atomicExch(int* address, int val) { return kylcu_cpurt::atomic_detail::exchange(address, val); }
inline unsigned int atomicExch(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::exchange(address, val);
}
inline unsigned long long int atomicExch(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::exchange(address, val);
}
// Moves the float's bits unchanged, so a NaN's payload or the sign of -0 survives the exchange.
inline float atomicExch(float* address, float val) { return kylcu_cpurt::atomic_detail::exchange(address, val); }

inline int atomicMin(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_min(address, val); }
inline unsigned int atomicMin(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_min(address, val);
}
inline unsigned long long int atomicMin(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_min(address, val);
}
// Kept apart from the unsigned overload because the comparison differs: -1 is the smaller against
// 0 here, but the larger there.
inline long long int atomicMin(long long int* address, long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_min(address, val);
}

inline int atomicMax(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_max(address, val); }
inline unsigned int atomicMax(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_max(address, val);
}
inline unsigned long long int atomicMax(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_max(address, val);
}
inline long long int atomicMax(long long int* address, long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_max(address, val);
}

// ((old >= val) ? 0 : (old + 1)): a counter that wraps at val.
inline unsigned int atomicInc(unsigned int* address, unsigned int val) {
  // With val 3 the word runs 0, 1, 2, 3, 0. A word already past val, such as 7, also goes to 0,
  // and with val 0 it is set to 0 each time.
  return kylcu_cpurt::atomic_detail::update(address, [val](unsigned int o) { return o >= val ? 0u : o + 1u; });
}
// (((old == 0) || (old > val)) ? val : (old - 1)): counts down to 0, then wraps to val.
inline unsigned int atomicDec(unsigned int* address, unsigned int val) {
  // With val 3 the word runs 3, 2, 1, 0, 3. A word above val, such as 7, drops straight to 3
  // instead of counting down.
  return kylcu_cpurt::atomic_detail::update(address,
                                            [val](unsigned int o) { return o == 0u || o > val ? val : o - 1u; });
}

inline int atomicCAS(int* address, int compare, int val) {
  return kylcu_cpurt::atomic_detail::compare_swap(address, compare, val);
}
inline unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int val) {
  return kylcu_cpurt::atomic_detail::compare_swap(address, compare, val);
}
inline unsigned long long int atomicCAS(unsigned long long int* address, unsigned long long int compare,
                                        unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::compare_swap(address, compare, val);
}
// The one 16-bit overload, and so the user of the two-byte branch in the Interlocked form of cas.
inline unsigned short int atomicCAS(unsigned short int* address, unsigned short int compare, unsigned short int val) {
  return kylcu_cpurt::atomic_detail::compare_swap(address, compare, val);
}

inline int atomicAnd(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_and(address, val); }
inline unsigned int atomicAnd(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_and(address, val);
}
inline unsigned long long int atomicAnd(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_and(address, val);
}

inline int atomicOr(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_or(address, val); }
inline unsigned int atomicOr(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_or(address, val);
}
inline unsigned long long int atomicOr(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_or(address, val);
}

inline int atomicXor(int* address, int val) { return kylcu_cpurt::atomic_detail::fetch_xor(address, val); }
inline unsigned int atomicXor(unsigned int* address, unsigned int val) {
  return kylcu_cpurt::atomic_detail::fetch_xor(address, val);
}
inline unsigned long long int atomicXor(unsigned long long int* address, unsigned long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_xor(address, val);
}

inline long long int atomicAnd(long long int* address, long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_and(address, val);
}
inline long long int atomicOr(long long int* address, long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_or(address, val);
}
inline long long int atomicXor(long long int* address, long long int val) {
  return kylcu_cpurt::atomic_detail::fetch_xor(address, val);
}

// The scoped forms: each operation above is atomic for every worker of the
// machine, so the block's and the system's scope are the same operation
// (relaxed, one read-modify-write), as a device-wide atomic serves either.
#define KYLCU_CPURT_SCOPED(name, T)                                       \
  inline T name##_block(T* address, T val) { return name(address, val); } \
  inline T name##_system(T* address, T val) { return name(address, val); }
// Separate from KYLCU_CPURT_SCOPED because a compare-and-swap takes three arguments. It too
// forwards to the unscoped overload for T, so that must be declared above.
#define KYLCU_CPURT_SCOPED_CAS(T)                                                                     \
  inline T atomicCAS_block(T* address, T compare, T val) { return atomicCAS(address, compare, val); } \
  inline T atomicCAS_system(T* address, T compare, T val) { return atomicCAS(address, compare, val); }

// Each entry needs an unscoped overload of exactly this type: pointers to different integer types
// do not convert, so an entry without one fails to compile.
KYLCU_CPURT_SCOPED(atomicAdd, int)
KYLCU_CPURT_SCOPED(atomicAdd, unsigned int)
KYLCU_CPURT_SCOPED(atomicAdd, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicAdd, float)
KYLCU_CPURT_SCOPED(atomicAdd, double)
KYLCU_CPURT_SCOPED(atomicSub, int)
KYLCU_CPURT_SCOPED(atomicSub, unsigned int)
KYLCU_CPURT_SCOPED(atomicExch, int)
KYLCU_CPURT_SCOPED(atomicExch, unsigned int)
KYLCU_CPURT_SCOPED(atomicExch, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicExch, float)
KYLCU_CPURT_SCOPED(atomicMin, int)
KYLCU_CPURT_SCOPED(atomicMin, unsigned int)
KYLCU_CPURT_SCOPED(atomicMin, long long int)
KYLCU_CPURT_SCOPED(atomicMin, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicMax, int)
KYLCU_CPURT_SCOPED(atomicMax, unsigned int)
KYLCU_CPURT_SCOPED(atomicMax, long long int)
KYLCU_CPURT_SCOPED(atomicMax, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicInc, unsigned int)
KYLCU_CPURT_SCOPED(atomicDec, unsigned int)
KYLCU_CPURT_SCOPED(atomicAnd, int)
KYLCU_CPURT_SCOPED(atomicAnd, unsigned int)
KYLCU_CPURT_SCOPED(atomicAnd, long long int)
KYLCU_CPURT_SCOPED(atomicAnd, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicOr, int)
KYLCU_CPURT_SCOPED(atomicOr, unsigned int)
KYLCU_CPURT_SCOPED(atomicOr, long long int)
KYLCU_CPURT_SCOPED(atomicOr, unsigned long long int)
KYLCU_CPURT_SCOPED(atomicXor, int)
KYLCU_CPURT_SCOPED(atomicXor, unsigned int)
KYLCU_CPURT_SCOPED(atomicXor, long long int)
KYLCU_CPURT_SCOPED(atomicXor, unsigned long long int)
KYLCU_CPURT_SCOPED_CAS(int)
KYLCU_CPURT_SCOPED_CAS(unsigned int)
KYLCU_CPURT_SCOPED_CAS(unsigned long long int)
#undef KYLCU_CPURT_SCOPED
#undef KYLCU_CPURT_SCOPED_CAS

// All three are full fences: blocks run on different workers, and the block
// scope then stays right however the threads of a block are scheduled.
// (ThreadSanitizer does not see fences: the racecheck build gives their
// edges itself.)
inline void __threadfence_block() { KYLCU_CPURT_FENCE(); }
// The atomics above are relaxed, so publishing data needs this on both sides: the writer stores
// the data, fences, then sets a flag atomically; the reader sees the flag, fences, then reads the
// data.
inline void __threadfence() { KYLCU_CPURT_FENCE(); }
// Needs nothing stronger than the device-wide form, since the fence already orders this worker's
// accesses for every other thread of the process.
inline void __threadfence_system() { KYLCU_CPURT_FENCE(); }
#undef KYLCU_CPURT_FENCE
