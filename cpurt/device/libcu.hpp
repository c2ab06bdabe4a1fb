// libcu++ in kernels on the CPU runtime: thread scopes, cuda::atomic and
// atomic_ref, the asynchronous barrier, pipelines and memcpy_async, the
// primitives of cuda_pipeline.h and cuda_awbarrier.h, and the parts of
// cuda::std that the C++17 library already is. A wait yields the GPU
// thread's fiber to the block's others; a copy is made at once, so its
// completion is immediate and every wait for it sees it done.
#pragma once

#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <ratio>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpurt/kylcu_cpurt.hpp"
#include "cpurt/device/groups.hpp"

#if defined(KYLCU_CPURT_TSAN)
#include <sanitizer/tsan_interface.h>
namespace kylcu_cpurt {
void race_barrier_arrive(void* phase);
}
// ThreadSanitizer's own record of a range read or written, which libtsan
// exports and its header does not declare (a kernel's memcpy goes unseen).
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#endif

// --- cuda::std: the standard library's own, where it serves -------------------

namespace cuda {
namespace std {

// libcu++'s numbering.
enum thread_scope { thread_scope_system = 0, thread_scope_device = 1, thread_scope_block = 2, thread_scope_thread = 3 };

using ::std::memory_order;
using ::std::memory_order_acq_rel;
using ::std::memory_order_acquire;
using ::std::memory_order_consume;
using ::std::memory_order_relaxed;
using ::std::memory_order_release;
using ::std::memory_order_seq_cst;

// <cstddef>, <cstdint>
using ::std::byte;
using ::std::max_align_t;
using ::std::nullptr_t;
using ::std::ptrdiff_t;
using ::std::size_t;
using ::std::int8_t;
using ::std::int16_t;
using ::std::int32_t;
using ::std::int64_t;
using ::std::uint8_t;
using ::std::uint16_t;
using ::std::uint32_t;
using ::std::uint64_t;
using ::std::int_least8_t;
using ::std::int_least16_t;
using ::std::int_least32_t;
using ::std::int_least64_t;
using ::std::uint_least8_t;
using ::std::uint_least16_t;
using ::std::uint_least32_t;
using ::std::uint_least64_t;
using ::std::int_fast8_t;
using ::std::int_fast16_t;
using ::std::int_fast32_t;
using ::std::int_fast64_t;
using ::std::uint_fast8_t;
using ::std::uint_fast16_t;
using ::std::uint_fast32_t;
using ::std::uint_fast64_t;
using ::std::intmax_t;
using ::std::intptr_t;
using ::std::uintmax_t;
using ::std::uintptr_t;

// <limits>, <array>
using ::std::float_denorm_style;
using ::std::float_round_style;
using ::std::numeric_limits;
using ::std::array;

// <type_traits>: each trait with its _v or _t form.
#define KYLCU_LIBCU_V(name) \
  using ::std::name;        \
  using ::std::name##_v;
#define KYLCU_LIBCU_T(name) \
  using ::std::name;        \
  using ::std::name##_t;
using ::std::bool_constant;
using ::std::false_type;
using ::std::integral_constant;
using ::std::true_type;
using ::std::void_t;
KYLCU_LIBCU_V(is_void)
KYLCU_LIBCU_V(is_null_pointer)
KYLCU_LIBCU_V(is_integral)
KYLCU_LIBCU_V(is_floating_point)
KYLCU_LIBCU_V(is_array)
KYLCU_LIBCU_V(is_enum)
KYLCU_LIBCU_V(is_union)
KYLCU_LIBCU_V(is_class)
KYLCU_LIBCU_V(is_function)
KYLCU_LIBCU_V(is_pointer)
KYLCU_LIBCU_V(is_lvalue_reference)
KYLCU_LIBCU_V(is_rvalue_reference)
KYLCU_LIBCU_V(is_member_object_pointer)
KYLCU_LIBCU_V(is_member_function_pointer)
KYLCU_LIBCU_V(is_fundamental)
KYLCU_LIBCU_V(is_arithmetic)
KYLCU_LIBCU_V(is_scalar)
KYLCU_LIBCU_V(is_object)
KYLCU_LIBCU_V(is_compound)
KYLCU_LIBCU_V(is_reference)
KYLCU_LIBCU_V(is_member_pointer)
KYLCU_LIBCU_V(is_const)
KYLCU_LIBCU_V(is_volatile)
KYLCU_LIBCU_V(is_trivial)
KYLCU_LIBCU_V(is_trivially_copyable)
KYLCU_LIBCU_V(is_standard_layout)
KYLCU_LIBCU_V(is_empty)
KYLCU_LIBCU_V(is_polymorphic)
KYLCU_LIBCU_V(is_abstract)
KYLCU_LIBCU_V(is_final)
KYLCU_LIBCU_V(is_aggregate)
KYLCU_LIBCU_V(is_signed)
KYLCU_LIBCU_V(is_unsigned)
KYLCU_LIBCU_V(is_constructible)
KYLCU_LIBCU_V(is_trivially_constructible)
KYLCU_LIBCU_V(is_nothrow_constructible)
KYLCU_LIBCU_V(is_default_constructible)
KYLCU_LIBCU_V(is_trivially_default_constructible)
KYLCU_LIBCU_V(is_nothrow_default_constructible)
KYLCU_LIBCU_V(is_copy_constructible)
KYLCU_LIBCU_V(is_trivially_copy_constructible)
KYLCU_LIBCU_V(is_nothrow_copy_constructible)
KYLCU_LIBCU_V(is_move_constructible)
KYLCU_LIBCU_V(is_trivially_move_constructible)
KYLCU_LIBCU_V(is_nothrow_move_constructible)
KYLCU_LIBCU_V(is_assignable)
KYLCU_LIBCU_V(is_trivially_assignable)
KYLCU_LIBCU_V(is_nothrow_assignable)
KYLCU_LIBCU_V(is_copy_assignable)
KYLCU_LIBCU_V(is_trivially_copy_assignable)
KYLCU_LIBCU_V(is_nothrow_copy_assignable)
KYLCU_LIBCU_V(is_move_assignable)
KYLCU_LIBCU_V(is_trivially_move_assignable)
KYLCU_LIBCU_V(is_nothrow_move_assignable)
KYLCU_LIBCU_V(is_destructible)
KYLCU_LIBCU_V(is_trivially_destructible)
KYLCU_LIBCU_V(is_nothrow_destructible)
KYLCU_LIBCU_V(is_swappable_with)
KYLCU_LIBCU_V(is_swappable)
KYLCU_LIBCU_V(is_nothrow_swappable_with)
KYLCU_LIBCU_V(is_nothrow_swappable)
KYLCU_LIBCU_V(has_virtual_destructor)
KYLCU_LIBCU_V(has_unique_object_representations)
KYLCU_LIBCU_V(alignment_of)
KYLCU_LIBCU_V(rank)
KYLCU_LIBCU_V(extent)
KYLCU_LIBCU_V(is_same)
KYLCU_LIBCU_V(is_base_of)
KYLCU_LIBCU_V(is_convertible)
KYLCU_LIBCU_V(is_invocable)
KYLCU_LIBCU_V(is_invocable_r)
KYLCU_LIBCU_V(is_nothrow_invocable)
KYLCU_LIBCU_V(is_nothrow_invocable_r)
KYLCU_LIBCU_V(conjunction)
KYLCU_LIBCU_V(disjunction)
KYLCU_LIBCU_V(negation)
KYLCU_LIBCU_T(remove_cv)
KYLCU_LIBCU_T(remove_const)
KYLCU_LIBCU_T(remove_volatile)
KYLCU_LIBCU_T(add_cv)
KYLCU_LIBCU_T(add_const)
KYLCU_LIBCU_T(add_volatile)
KYLCU_LIBCU_T(remove_reference)
KYLCU_LIBCU_T(add_lvalue_reference)
KYLCU_LIBCU_T(add_rvalue_reference)
KYLCU_LIBCU_T(remove_pointer)
KYLCU_LIBCU_T(add_pointer)
KYLCU_LIBCU_T(make_signed)
KYLCU_LIBCU_T(make_unsigned)
KYLCU_LIBCU_T(remove_extent)
KYLCU_LIBCU_T(remove_all_extents)
KYLCU_LIBCU_T(aligned_storage)
KYLCU_LIBCU_T(aligned_union)
KYLCU_LIBCU_T(decay)
KYLCU_LIBCU_T(enable_if)
KYLCU_LIBCU_T(conditional)
KYLCU_LIBCU_T(common_type)
KYLCU_LIBCU_T(underlying_type)
KYLCU_LIBCU_T(invoke_result)
#undef KYLCU_LIBCU_V
#undef KYLCU_LIBCU_T
// libcu++ has these in every dialect; the standard from C++20.
#if __cplusplus > 201703L
using ::std::is_bounded_array;
using ::std::is_bounded_array_v;
using ::std::is_unbounded_array;
using ::std::is_unbounded_array_v;
using ::std::remove_cvref;
using ::std::remove_cvref_t;
using ::std::type_identity;
using ::std::type_identity_t;
#else
// The reference comes off before the const or volatile: const int& becomes const int and then int.
// In the other order remove_cv would find a reference, which has no qualifier of its own, and the
// const would survive.
template <class T>
struct remove_cvref {
  using type = ::std::remove_cv_t<::std::remove_reference_t<T>>;
};
template <class T>
using remove_cvref_t = typename remove_cvref<T>::type;
// Naming a parameter type_identity_t<T> keeps it out of template argument deduction, so T has to
// come from another argument or be written out.
template <class T>
struct type_identity {
  using type = T;
};
template <class T>
using type_identity_t = T;
template <class T>
struct is_bounded_array : false_type {};
// Only an array with a known length matches: int[3] gives N = 3 and true, while int[] and int fall
// to the primary template and give false.
template <class T, size_t N>
struct is_bounded_array<T[N]> : true_type {};
template <class T>
inline constexpr bool is_bounded_array_v = is_bounded_array<T>::value;
template <class T>
struct is_unbounded_array : false_type {};
template <class T>
struct is_unbounded_array<T[]> : true_type {};
template <class T>
inline constexpr bool is_unbounded_array_v = is_unbounded_array<T>::value;
#endif

// <utility>, <tuple>
using ::std::as_const;
using ::std::declval;
using ::std::exchange;
using ::std::forward;
using ::std::get;
using ::std::in_place;
using ::std::in_place_index;
using ::std::in_place_index_t;
using ::std::in_place_t;
using ::std::in_place_type;
using ::std::in_place_type_t;
using ::std::index_sequence;
using ::std::index_sequence_for;
using ::std::integer_sequence;
using ::std::make_index_sequence;
using ::std::make_integer_sequence;
using ::std::make_pair;
using ::std::move;
using ::std::move_if_noexcept;
using ::std::pair;
using ::std::piecewise_construct;
using ::std::piecewise_construct_t;
using ::std::swap;
using ::std::apply;
using ::std::forward_as_tuple;
using ::std::ignore;
using ::std::make_from_tuple;
using ::std::make_tuple;
using ::std::tie;
using ::std::tuple;
using ::std::tuple_cat;
using ::std::tuple_element;
using ::std::tuple_element_t;
using ::std::tuple_size;
using ::std::tuple_size_v;

// <functional>: the function objects and invoke (libcu++ has no std::function).
using ::std::bit_and;
using ::std::bit_not;
using ::std::bit_or;
using ::std::bit_xor;
using ::std::cref;
using ::std::divides;
using ::std::equal_to;
using ::std::greater;
using ::std::greater_equal;
using ::std::hash;
using ::std::invoke;
using ::std::less;
using ::std::less_equal;
using ::std::logical_and;
using ::std::logical_not;
using ::std::logical_or;
using ::std::minus;
using ::std::modulus;
using ::std::multiplies;
using ::std::negate;
using ::std::not_equal_to;
using ::std::not_fn;
using ::std::plus;
using ::std::ref;
using ::std::reference_wrapper;

// <cmath>
using ::std::abs;
using ::std::acos;
using ::std::acosh;
using ::std::asin;
using ::std::asinh;
using ::std::atan;
using ::std::atan2;
using ::std::atanh;
using ::std::cbrt;
using ::std::ceil;
using ::std::copysign;
using ::std::cos;
using ::std::cosh;
using ::std::erf;
using ::std::erfc;
using ::std::exp;
using ::std::exp2;
using ::std::expm1;
using ::std::fabs;
using ::std::fdim;
using ::std::floor;
using ::std::fma;
using ::std::fmax;
using ::std::fmin;
using ::std::fmod;
using ::std::fpclassify;
using ::std::frexp;
using ::std::hypot;
using ::std::ilogb;
using ::std::isfinite;
using ::std::isgreater;
using ::std::isgreaterequal;
using ::std::isinf;
using ::std::isless;
using ::std::islessequal;
using ::std::islessgreater;
using ::std::isnan;
using ::std::isnormal;
using ::std::isunordered;
using ::std::ldexp;
using ::std::lgamma;
using ::std::llrint;
using ::std::llround;
using ::std::log;
using ::std::log10;
using ::std::log1p;
using ::std::log2;
using ::std::logb;
using ::std::lrint;
using ::std::lround;
using ::std::modf;
using ::std::nan;
using ::std::nanf;
using ::std::nearbyint;
using ::std::nextafter;
using ::std::pow;
using ::std::remainder;
using ::std::remquo;
using ::std::rint;
using ::std::round;
using ::std::scalbln;
using ::std::scalbn;
using ::std::signbit;
using ::std::sin;
using ::std::sinh;
using ::std::sqrt;
using ::std::tan;
using ::std::tanh;
using ::std::tgamma;
using ::std::trunc;

// <complex>, <optional>, <ratio>, <chrono>
using ::std::arg;
using ::std::complex;
using ::std::conj;
using ::std::imag;
using ::std::norm;
using ::std::polar;
using ::std::proj;
using ::std::real;
using ::std::bad_optional_access;
using ::std::make_optional;
using ::std::nullopt;
using ::std::nullopt_t;
using ::std::optional;
using ::std::ratio;
using ::std::ratio_add;
using ::std::ratio_divide;
using ::std::ratio_equal;
using ::std::ratio_multiply;
using ::std::ratio_subtract;
using ::std::atto;
using ::std::centi;
using ::std::deca;
using ::std::deci;
using ::std::exa;
using ::std::femto;
using ::std::giga;
using ::std::hecto;
using ::std::kilo;
using ::std::mega;
using ::std::micro;
using ::std::milli;
using ::std::nano;
using ::std::peta;
using ::std::pico;
using ::std::tera;
namespace chrono = ::std::chrono;
namespace chrono_literals = ::std::chrono_literals;
namespace literals = ::std::literals;

}  // namespace std

using std::thread_scope;
using std::thread_scope_block;
using std::thread_scope_device;
using std::thread_scope_system;
using std::thread_scope_thread;
using std::memory_order;
using std::memory_order_acq_rel;
using std::memory_order_acquire;
using std::memory_order_consume;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

// --- what every part below shares ------------------------------------------------

namespace libcu_detail {

// Only the block's own threads can end a wait of block or thread scope.
constexpr bool remote(thread_scope s) { return s == thread_scope_system || s == thread_scope_device; }

// libstdc++ and libc++ number the orders as the builtins do.
constexpr int order(memory_order m) { return int(m); }
// A compare-exchange that fails stores nothing, so its order may not have a release part. acq_rel
// keeps its acquire half, release is left with nothing and becomes relaxed, and the other orders
// pass through unchanged.
constexpr int failure_order(memory_order m) {
  return m == memory_order_acq_rel ? int(memory_order_acquire)
         : m == memory_order_release ? int(memory_order_relaxed)
                                     : int(m);
}

// Callers rely on this not returning: they test, call fail and go straight on as if the test had
// passed, with no return or else of their own.
[[noreturn]] inline void fail(cudaError_t e, const ::std::string& what) { ::kylcu_cpurt::fail_thread(e, what); }

inline ::std::string hex(const void* p) {
  char buf[32];
  ::std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The racecheck build takes the edges of barriers and pipelines from the
// runtime's annotations alone (an arrival releases, a finished wait
// acquires, as a __syncthreads does), so their own words are relaxed there
// and ordered by the machine's fence.
#if defined(KYLCU_CPURT_TSAN)
#define KYLCU_LIBCU_RMW(p) const ::kylcu_cpurt::race_rmw kylcu_rmw_(p)
// The code below names these constants instead of the builtin orders, so that one text of the
// barrier serves both builds. In this build they add no ordering, and the calls to machine_fence
// and the race_ functions have to stand where they do.
constexpr int mo_acquire = __ATOMIC_RELAXED, mo_release = __ATOMIC_RELAXED, mo_acq_rel = __ATOMIC_RELAXED;
// It stands before the compare-exchange of an arrival, so that the thread's earlier writes are out
// before the arrival shows, and after the load of a waiter, so that its later reads do not run
// ahead of the phase it saw.
inline void machine_fence() {
#if defined(__aarch64__)
  asm volatile("dmb ish" ::: "memory");
#else
  asm volatile("" ::: "memory");  // x86's locked operations order themselves
#endif
}
// The addresses w and w + 1 serve as two keys, one for even phases and one for odd. Phase 4 uses w
// and phase 5 uses w + 1, so the edges of neighbouring phases stay apart. Because only the lowest
// bit is used, a caller that knows just a parity reaches the same key as one that knows the phase.
inline void race_release(const uint64_t* w, uint64_t phase) {
  ::kylcu_cpurt::race_barrier_arrive(reinterpret_cast<char*>(const_cast<uint64_t*>(w)) + (phase & 1));
}
// The waiter's half of the edge. It has to come after the phase is seen to have ended, as an
// acquire made earlier could miss arrivals not yet recorded.
inline void race_acquire(const uint64_t* w, uint64_t phase) {
  __tsan_acquire(reinterpret_cast<char*>(const_cast<uint64_t*>(w)) + (phase & 1));
}
// Hands the writes of a completion function to the waiters, through the same key that they acquire
// once the phase has ended.
inline void race_publish(const uint64_t* w, uint64_t phase) {
  __tsan_release(reinterpret_cast<char*>(const_cast<uint64_t*>(w)) + (phase & 1));
}
// A copy's accesses are the issuing thread's.
inline void race_copy(void* dst, const void* src, ::std::size_t bytes) {
  // A null source means that there is nothing to read, as when a range is filled with zeros; only
  // the write is recorded then.
  if (src != nullptr) __tsan_read_range(const_cast<void*>(src), bytes);
  __tsan_write_range(dst, bytes);
}
#else
#define KYLCU_LIBCU_RMW(p) (void)0
// Here the barrier word itself carries the ordering: the acquire load of a waiter pairs with the
// release of the arrival that ended the phase. The fence and the race_ functions can therefore be
// empty.
constexpr int mo_acquire = __ATOMIC_ACQUIRE, mo_release = __ATOMIC_RELEASE, mo_acq_rel = __ATOMIC_ACQ_REL;
inline void machine_fence() {}
inline void race_release(const uint64_t*, uint64_t) {}
inline void race_acquire(const uint64_t*, uint64_t) {}
inline void race_publish(const uint64_t*, uint64_t) {}
inline void race_copy(void*, const void*, ::std::size_t) {}
#endif

// An asynchronous barrier is one 64-bit word, as a GPU keeps it: the
// arrivals still to come in this phase (bits 0-20), the count each phase
// starts with (21-41) and the phase (42-63, wrapping).
constexpr ptrdiff_t max_count = (1 << 20) - 1;
// Twenty-one ones. max_count needs only 20 bits, so both counts fit their fields with a bit to
// spare.
constexpr uint64_t count_mask = (uint64_t(1) << 21) - 1;
// The fields are joined without masking, so both counts must already be below 2^21 or they would
// spill into the field above. With 3 of 4 arrivals to come in phase 2 the word is 3 | 4 << 21 | 2
// << 42. A phase of 2^22 is shifted out of the word altogether, which is how the phase after
// 4194303 becomes 0.
constexpr uint64_t pack(uint64_t pending, uint64_t expected, uint64_t phase) {
  return pending | expected << 21 | phase << 42;
}
constexpr uint64_t pending_of(uint64_t w) { return w & count_mask; }
// The shift binds tighter than the mask: the word is moved down by 21 first and the phase bits
// above the count are then cut off.
constexpr uint64_t expected_of(uint64_t w) { return w >> 21 & count_mask; }
constexpr uint64_t phase_of(uint64_t w) { return w >> 42; }

// The load that all waits and tests go through. A thread that sees a new phase here also sees what
// the arriving threads wrote before they arrived.
inline uint64_t bar_load(const uint64_t* w) {
  const uint64_t v = __atomic_load_n(w, mo_acquire);
  machine_fence();
  return v;
}

// The word starts in phase 0 with every arrival still to come. An expected count of 0 is accepted,
// but no arrival can then be made, so phase 0 does not end.
inline void bar_init(uint64_t* w, ptrdiff_t expected, const char* what) {
  if (expected < 0 || expected > max_count)
    fail(cudaErrorInvalidValue, ::std::string(what) + ": an expected count of " + ::std::to_string(expected) +
                                    " (0 to " + ::std::to_string(max_count) + ")");
  // A relaxed store orders nothing for other threads. Whoever sets up a barrier must synchronize
  // with the others by some other means before they use it, as make_pipeline does with
  // group.sync().
  __atomic_store_n(w, pack(uint64_t(expected), uint64_t(expected), 0), __ATOMIC_RELAXED);
}

// More than a default: bar_arrive compares its F with this type to decide whether the last arrival
// can end the phase in one step.
struct empty_completion {
  void operator()() noexcept {}
};

// n arrivals (one of them dropping out of later phases when drop); the
// last of the phase runs the completion before the phase ends. Returns the
// arrival's token: its phase and the arrivals it left to come.
template <class F>
uint64_t bar_arrive(uint64_t* w, uint64_t n, bool drop, F& completion, const char* what) {
  // Decided at compile time. Without a completion, the last arrival ends the phase with its own
  // compare-exchange; with one, it first brings the pending count to 0 and opens the next phase
  // only after the completion has returned.
  constexpr bool completes = !::std::is_same_v<F, empty_completion>;
  // Only a first guess, so relaxed is enough: the compare-exchange below confirms it or replaces
  // it with the current word.
  uint64_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
  // All ones cannot be a phase, as phases have 22 bits, so the first pass through the loop always
  // records its release.
  uint64_t released = ~uint64_t(0);
  for (;;) {
    const uint64_t pending = pending_of(old), expected = expected_of(old), phase = phase_of(old);
    // The release is recorded before the compare-exchange, because a waiter may go on the moment
    // that succeeds. A retry in the same phase does not record it again; a retry that finds a
    // later phase has to, since that phase may use the other key.
    if (phase != released) {
      race_release(w, phase);
      released = phase;
    }
    // Without this test pending - n would go below zero and borrow from the fields above it. It
    // also stops an arrival made while a completion is running, when the phase is still open but
    // pending is 0.
    if (n == 0 || n > pending || (drop && expected == 0))
      fail(cudaErrorLaunchFailure, ::std::string(what) + " at " + hex(w) + ": " + ::std::to_string(n) +
                                       (n == 1 ? " arrival" : " arrivals") + " where " + ::std::to_string(pending) +
                                       " are to come in this phase");
    // A drop lowers the count of the later phases, while its arrival still counts in this one.
    // With 4 expected, 1 pending and phase 7, a last arrival that drops gives pack(3, 3, 8), or
    // pack(0, 3, 7) while a completion has yet to run. A first arrival that drops, with all 4
    // pending, gives pack(3, 3, 7).
    const uint64_t next_expected = expected - (drop ? 1 : 0);
    const bool last = pending == n;
    const uint64_t next = !last       ? pack(pending - n, next_expected, phase)
                          : completes ? pack(0, next_expected, phase)  // still open while it completes
                                      : pack(next_expected, next_expected, phase + 1);
    machine_fence();
    // The weak form may fail with nothing changed, which costs one more turn of the loop. After
    // any failure old holds the current word, so the counts, the phase and the test for the last
    // arrival are all worked out anew.
    if (__atomic_compare_exchange_n(w, &old, next, true, mo_acq_rel, __ATOMIC_RELAXED)) {
      if (completes && last) {
        // The acquire comes first so that the completion sees what all the arriving threads wrote,
        // and the publish after it so that the waiters see what the completion wrote.
        race_acquire(w, phase);
        completion();
        race_publish(w, phase);
        machine_fence();
        // A plain store is enough here: with pending at 0 other arrivals fail before they write,
        // so no one else moves the word on. It is a release so that a waiter that sees the new
        // phase also sees the completion's writes.
        __atomic_store_n(w, pack(next_expected, next_expected, phase + 1), mo_release);
      }
      // The phase is the one the arrival was made in, even if this arrival ended it. The last
      // thread's token thus names a phase that is already over, with 0 pending, and its wait
      // returns at once.
      return pack(pending - n, next_expected, phase);
    }
  }
}

// What a wait hands to its predicate. The predicate is a lambda without captures that gets a
// single pointer, so the values travel in a struct on the waiting thread's stack, which lives
// until wait_until returns.
struct phase_wait {
  const uint64_t* w;
  uint64_t phase;  // ends once the word's phase differs
};
// The counterpart for callers that keep only the lowest bit of the phase.
struct parity_wait {
  const uint64_t* w;
  bool parity;  // ends once the word's phase has the other parity
};

// The phases are compared for being different, not for order, so the wait also ends if the barrier
// has moved on by several phases, or wrapped from 4194303 to 0. A phase that has already ended
// costs one load and no yield.
inline void bar_wait(const uint64_t* w, uint64_t phase, const ::kylcu_cpurt::wait_point& at) {
  if (phase_of(bar_load(w)) == phase) {
    const phase_wait p{w, phase};
    ::kylcu_cpurt::wait_until(
        [](const void* a) {
          const phase_wait& q = *static_cast<const phase_wait*>(a);
          return phase_of(bar_load(q.w)) != q.phase;
        },
        &p, at);
  }
  // Reached on both paths: a thread that did not have to wait needs the edge from the arrivals as
  // much as one that did.
  race_acquire(w, phase);
}

// The current phase must have the other parity for the wait to end. In phase 0 a wait for true
// returns at once, as if an odd phase had just ended, and a wait for false lasts until phase 1.
// Parity cannot tell phase 0 from phase 2, so a caller must not fall two phases behind.
inline void bar_wait_parity(const uint64_t* w, bool parity, const ::kylcu_cpurt::wait_point& at) {
  if ((phase_of(bar_load(w)) & 1) == uint64_t(parity)) {
    const parity_wait p{w, parity};
    ::kylcu_cpurt::wait_until(
        [](const void* a) {
          const parity_wait& q = *static_cast<const parity_wait*>(a);
          return (phase_of(bar_load(q.w)) & 1) != uint64_t(q.parity);
        },
        &p, at);
  }
  // The bool becomes 0 or 1 and so selects the key that the arrivals of a phase with this parity
  // released.
  race_acquire(w, parity);
}

// A test that finds its phase still open lets the others run before it
// answers, so that a loop of tests cannot keep them from arriving.
inline bool bar_test(const uint64_t* w, uint64_t phase, const ::kylcu_cpurt::wait_point& at) {
  // The word is looked at twice, before and after a single yield, so false means that the phase
  // was still open after the others had a turn. The acquire is recorded only when the answer is
  // true, because a failed test gives the caller no right to the others' data.
  if (phase_of(bar_load(w)) == phase) {
    ::kylcu_cpurt::yield_once(at);
    if (phase_of(bar_load(w)) == phase) return false;
  }
  race_acquire(w, phase);
  return true;
}

// The same two looks and single yield as bar_test, with the meaning of parity that bar_wait_parity
// gives it.
inline bool bar_test_parity(const uint64_t* w, bool parity, const ::kylcu_cpurt::wait_point& at) {
  if ((phase_of(bar_load(w)) & 1) == uint64_t(parity)) {
    ::kylcu_cpurt::yield_once(at);
    if ((phase_of(bar_load(w)) & 1) == uint64_t(parity)) return false;
  }
  race_acquire(w, parity);
  return true;
}

}  // namespace libcu_detail

// --- cuda::barrier ---------------------------------------------------------------

// Trivially default constructible, as CUDA's, so that a __shared__ one is
// left for init to set up.
template <thread_scope Scope, class CompletionF = libcu_detail::empty_completion>
class barrier {
 public:
  // It keeps the phase of an arrival and leaves out the pending count. A token that was default
  // constructed holds all ones, which no phase equals, so waiting on it returns at once.
  class arrival_token {
   public:
    arrival_token() = default;

   private:
    friend class barrier;
    explicit arrival_token(uint64_t phase) : phase_(phase) {}
    uint64_t phase_ = ~uint64_t(0);
  };

  // Leaves word_ without a value. The barrier may not be used until init has constructed it anew,
  // or until the other constructor was used in the first place.
  barrier() = default;
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  explicit barrier(ptrdiff_t expected, CompletionF completion = CompletionF()) : completion_(::std::move(completion)) {
    libcu_detail::bar_init(&word_, expected, "cuda::barrier");
  }

  [[nodiscard]] arrival_token arrive(ptrdiff_t update = 1) {
    // Tested before the conversion to unsigned, where -1 would turn into a huge count and be
    // reported as too many arrivals. An update larger than the arrivals still to come passes here
    // and fails in bar_arrive.
    if (update < 1) fail_update(update);
    return arrival_token(libcu_detail::phase_of(
        libcu_detail::bar_arrive(&word_, uint64_t(update), false, completion_, "cuda::barrier::arrive")));
  }

  // The default arguments are evaluated at the call, so a report about this wait names the line in
  // the kernel and not this one. The token is not changed, although it is taken as an rvalue.
  void wait(arrival_token&& token, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    libcu_detail::bar_wait(&word_, token.phase_, {"cuda::barrier::wait", file, line, libcu_detail::remote(Scope)});
  }

  void arrive_and_wait(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The wait is for the phase this arrival was made in. Reading the phase from the word
    // afterwards would be wrong: if this was the last arrival the word already shows the next
    // phase, and the thread would wait for that one.
    const uint64_t phase = libcu_detail::phase_of(
        libcu_detail::bar_arrive(&word_, 1, false, completion_, "cuda::barrier::arrive_and_wait"));
    libcu_detail::bar_wait(&word_, phase, {"cuda::barrier::arrive_and_wait", file, line, libcu_detail::remote(Scope)});
  }

  // The thread counts in the current phase and is not expected in later ones: a barrier of 4
  // expects 3 from the next phase on. The token is discarded, so the thread has nothing to wait
  // with.
  void arrive_and_drop() { libcu_detail::bar_arrive(&word_, 1, true, completion_, "cuda::barrier::arrive_and_drop"); }

  [[nodiscard]] bool try_wait(arrival_token&& token, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) const {
    return libcu_detail::bar_test(&word_, token.phase_,
                                  {"cuda::barrier::try_wait", file, line, libcu_detail::remote(Scope)});
  }

  template <class Rep, class Period>
  [[nodiscard]] bool try_wait_for(arrival_token&& token, const ::std::chrono::duration<Rep, Period>& d) const {
    // The duration becomes a deadline once, here, so the time spent in the tests counts towards
    // it.
    return try_wait_until(::std::move(token), ::std::chrono::steady_clock::now() + d);
  }

  template <class Clock, class Duration>
  [[nodiscard]] bool try_wait_until(arrival_token&& token, const ::std::chrono::time_point<Clock, Duration>& t) const {
    // The test comes before the clock, so the phase is looked at at least once even if the
    // deadline has already passed. Each failed test yields, which lets the block's other threads
    // arrive in the meantime. The last field of the wait point is true at any Scope, as the clock
    // too can end this loop.
    for (;;) {
      if (libcu_detail::bar_test(&word_, token.phase_,
                                 {"cuda::barrier::try_wait_until", __FILE__, __LINE__, true}))
        return true;
      if (Clock::now() >= t) return false;
    }
  }

  // The phase with this parity has ended.
  void wait_parity(bool parity, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    libcu_detail::bar_wait_parity(&word_, parity,
                                  {"cuda::barrier::wait_parity", file, line, libcu_detail::remote(Scope)});
  }
  // Returns false after one yield if the phase is still open. The caller keeps track of the parity
  // itself and has to flip it after each phase.
  [[nodiscard]] bool try_wait_parity(bool parity, const char* file = __builtin_FILE(),
                                     int line = __builtin_LINE()) const {
    return libcu_detail::bar_test_parity(&word_, parity,
                                         {"cuda::barrier::try_wait_parity", file, line, libcu_detail::remote(Scope)});
  }

  static constexpr ptrdiff_t max() noexcept { return libcu_detail::max_count; }

 private:
  [[noreturn]] void fail_update(ptrdiff_t update) const {
    libcu_detail::fail(cudaErrorInvalidValue,
                       "cuda::barrier::arrive: an update of " + ::std::to_string(update) + " (at least 1)");
  }

  // The whole state of the barrier apart from its completion. Arrivals change it with a
  // compare-exchange and waits only read it, which is why the waits can be const.
  uint64_t word_;
  // Called by the last thread to arrive in a phase, on that thread and before any waiter of the
  // phase goes on.
  CompletionF completion_;
};

template <thread_scope Scope, class CompletionF>
void init(barrier<Scope, CompletionF>* bar, ptrdiff_t expected, CompletionF completion = CompletionF()) {
  ::new (static_cast<void*>(bar)) barrier<Scope, CompletionF>(expected, ::std::move(completion));
}

namespace std {
// libcu++'s std::barrier is the system-scope cuda::barrier.
template <class CompletionF = ::cuda::libcu_detail::empty_completion>
using barrier = ::cuda::barrier<thread_scope_system, CompletionF>;
}  // namespace std

// The transaction counts of compute capability 9.0 (the bulk copies of the
// tensor memory accelerator): the CPU runtime is a 7.5 device.
namespace device {
// False for any arguments, but dependent on them, so that a static_assert on it fails only when a
// kernel calls the function and not when this header is read.
template <class... A>
constexpr bool no_tx = false;
template <class... A>
void memcpy_async_tx(A&&...) {
  static_assert(no_tx<A...>,
                "cuda::device::memcpy_async_tx: no bulk copies with transaction counts on the CPU runtime "
                "(compute capability 7.5); use cuda::memcpy_async");
}
template <class... A>
void barrier_arrive_tx(A&&...) {
  static_assert(no_tx<A...>,
                "cuda::device::barrier_arrive_tx: no transaction counts on the CPU runtime (compute capability 7.5); "
                "use arrive");
}
template <class... A>
void barrier_expect_tx(A&&...) {
  static_assert(no_tx<A...>,
                "cuda::device::barrier_expect_tx: no transaction counts on the CPU runtime (compute capability 7.5)");
}
template <class... A>
void barrier_native_handle(A&&...) {
  static_assert(no_tx<A...>,
                "cuda::device::barrier_native_handle: no hardware barrier (and no PTX) on the CPU runtime");
}
}  // namespace device

// --- memcpy_async ------------------------------------------------------------------

template <::std::size_t Alignment>
struct aligned_size_t {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16. Zero
  // would pass that test as well, so it is ruled out on its own.
  static_assert(Alignment != 0 && (Alignment & (Alignment - 1)) == 0, "cuda::aligned_size_t: a power of two");
  static constexpr ::std::size_t align = Alignment;
  ::std::size_t value;
  explicit constexpr aligned_size_t(::std::size_t size) : value(size) {}
  // Lets the size go wherever a plain byte count is expected. The promise of alignment is in the
  // type alone and is lost in the conversion; the constructor does not check it, copy_now does.
  constexpr operator ::std::size_t() const { return value; }
};

// What the barrier of a memcpy_async has to do for the copy: nothing here,
// as the copy is made at once.
enum class async_contract_fulfillment { none, async };

namespace libcu_detail {

// A plain integer size promises nothing, so its alignment is 1 and copy_now skips its checks.
template <class Shape>
struct shape_align {
  static constexpr ::std::size_t value = 1;
};
// Takes the promised alignment back out of the type, so it is known at compile time and needs no
// argument.
template <::std::size_t N>
struct shape_align<aligned_size_t<N>> {
  static constexpr ::std::size_t value = N;
};

// The alignment a size promises is checked, as a GPU's copy would fault.
template <class Shape>
void copy_now(void* dst, const void* src, Shape size, const char* what) {
  // The alignment is read from Shape, which is why the size arrives here in its own type and not
  // yet as a byte count.
  const ::std::size_t bytes = ::std::size_t(size), a = shape_align<Shape>::value;
  if (a > 1) {
    // The first of the three that fails is the one named. aligned_size_t<16>(40) between aligned
    // addresses gives 40 % 16 = 8, so the size is reported. The checks come before the return for
    // zero bytes, so a misaligned pointer is reported even when there is nothing to copy.
    const char* bad = (reinterpret_cast<uintptr_t>(dst) % a) != 0   ? "the destination"
                      : (reinterpret_cast<uintptr_t>(src) % a) != 0 ? "the source"
                      : bytes % a != 0                               ? "the size"
                                                                     : nullptr;
    if (bad != nullptr)
      fail(cudaErrorMisalignedAddress, ::std::string(what) + ": aligned_size_t<" + ::std::to_string(a) + "> of " +
                                           ::std::to_string(bytes) + " bytes from " + hex(src) + " to " + hex(dst) +
                                           ", but " + bad + " is not a multiple of " + ::std::to_string(a));
  }
  // memcpy may not be given a null pointer even for zero bytes, so an empty copy has to stop
  // before it.
  if (bytes == 0) return;
  race_copy(dst, src, bytes);
  ::std::memcpy(dst, src, bytes);
}

// A group's copy is made by its first thread.
template <class Group, class Shape>
void group_copy_now(const Group& g, void* dst, const void* src, Shape size, const char* what) {
  // The other threads return at once, without waiting for the first, and their arguments are not
  // used. They may read the destination only after a barrier, a pipeline stage or a sync of the
  // group has ordered them behind the copy.
  if (g.thread_rank() == 0) copy_now(dst, src, size, what);
}

}  // namespace libcu_detail

template <class Shape, thread_scope Scope, class CompletionF>
async_contract_fulfillment memcpy_async(void* dst, const void* src, Shape size, barrier<Scope, CompletionF>&) {
  // The barrier is not touched: the copy adds no arrival and raises no count. The caller makes its
  // own arrival afterwards, and that is what tells the other threads that the data is there.
  libcu_detail::copy_now(dst, src, size, "cuda::memcpy_async");
  return async_contract_fulfillment::none;
}

template <class Group, class Shape, thread_scope Scope, class CompletionF>
async_contract_fulfillment memcpy_async(const Group& group, void* dst, const void* src, Shape size,
                                        barrier<Scope, CompletionF>&) {
  // Every thread of the group gets the same answer, whether or not it was the one that copied.
  libcu_detail::group_copy_now(group, dst, src, size, "cuda::memcpy_async");
  return async_contract_fulfillment::none;
}

// --- pipelines -----------------------------------------------------------------------

enum class pipeline_role { producer, consumer };

template <thread_scope Scope>
class pipeline;

namespace libcu_detail {
// Each stage: the barrier its producers commit at and the one its
// consumers release at.
struct stage_words {
  // Both are barrier words in the format of pack. A full lap of the ring takes each of them
  // through one phase: produced ends its phase when the stage is filled, consumed when it is free
  // again.
  uint64_t produced, consumed;
};
struct pipeline_access;
}  // namespace libcu_detail

template <thread_scope Scope, uint8_t StagesCount>
class pipeline_shared_state {
  static_assert(Scope == thread_scope_block || Scope == thread_scope_device || Scope == thread_scope_system,
                "cuda::pipeline_shared_state: a thread-scope pipeline has no shared state (cuda::make_pipeline())");
  static_assert(StagesCount >= 1, "cuda::pipeline_shared_state: at least one stage");

 public:
  // Leaves all the members without values, so that the state can be a __shared__ variable. It is
  // make_pipeline that fills them in, and no pipeline may be made from the state in any other way.
  pipeline_shared_state() = default;
  pipeline_shared_state(const pipeline_shared_state&) = delete;
  pipeline_shared_state& operator=(const pipeline_shared_state&) = delete;

 private:
  friend struct libcu_detail::pipeline_access;
  // The stages form a ring. Each thread keeps its own place in it in its pipeline object; only
  // these words are shared.
  libcu_detail::stage_words stages_[StagesCount];
  // Set to the size of the group, and lowered by one as each thread quits or its pipeline object
  // is destroyed.
  uint32_t refcount_;   // threads that have not quit
  uint32_t producers_;  // counted by the role form of make_pipeline
};

template <thread_scope Scope>
class pipeline {
 public:
  pipeline(pipeline&& o) noexcept
      : stages_(o.stages_), refcount_(o.refcount_), count_(o.count_), head_(o.head_), tail_(o.tail_),
        acquire_parity_(o.acquire_parity_), wait_parity_(o.wait_parity_), producer_(o.producer_),
        consumer_(o.consumer_), active_(o.active_) {
    // The source gives up its part in the refcount. If it stayed active, its destructor would quit
    // a second time for the same thread and the count would reach zero too early. Any later call
    // on the source fails in check.
    o.active_ = false;
  }
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;
  pipeline& operator=(pipeline&&) = delete;
  ~pipeline() {
    // A thread that has called quit itself must not be counted down again here. The answer to
    // whether it was the last is lost this way, so a caller that needs it has to call quit.
    if (active_) quit();
  }

  // The next stage is free once its consumers have released it.
  void producer_acquire(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    check(producer_, "producer_acquire");
    if (stages_ == nullptr) return;
    // With two stages, the first acquire of each asks for parity true while consumed is in phase
    // 0, and passes. After two commits the head is back at stage 0 and the parity is false, so the
    // producer waits until all consumers have released that stage and its phase is 1. Nothing is
    // advanced here, so a repeated call is harmless.
    libcu_detail::bar_wait_parity(&stages_[head_].consumed, acquire_parity_,
                                  {"cuda::pipeline::producer_acquire", file, line, libcu_detail::remote(Scope)});
  }

  void producer_commit() {
    check(producer_, "producer_commit");
    if (stages_ == nullptr) {
      // A thread-scope pipeline has no barriers, and its copies are finished when memcpy_async
      // returns, so a commit has only to be counted.
      ++head_;
      return;
    }
    libcu_detail::empty_completion none;
    // One arrival for this thread; the stage becomes readable when the last producer has committed
    // it. The commit does not check that the stage was free: without a producer_acquire before it,
    // the copies may have overwritten data still being read.
    libcu_detail::bar_arrive(&stages_[head_].produced, 1, false, none, "cuda::pipeline::producer_commit");
    // Each lap moves every stage on by one phase, so the parity to wait for flips when the head
    // wraps and stays the same within a lap. All producers must therefore commit the same number
    // of times, or their heads would point at different stages.
    if (++head_ == count_) {
      head_ = 0;
      acquire_parity_ = !acquire_parity_;
    }
  }

  // The oldest stage not released is ready once all its producers have
  // committed it (and its copies, made at once, are done).
  void consumer_wait(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    check(consumer_, "consumer_wait");
    if (stages_ == nullptr) return;
    // On the first lap the parity is false, so the wait lasts until produced leaves phase 0; on
    // the second it is true and the wait is for the end of phase 1. The tail stays where it is,
    // and the same batch can be waited for again until it is released.
    libcu_detail::bar_wait_parity(&stages_[tail_].produced, wait_parity_,
                                  {"cuda::pipeline::consumer_wait", file, line, libcu_detail::remote(Scope)});
  }

  template <class Rep, class Period>
  bool consumer_wait_for(const ::std::chrono::duration<Rep, Period>& d) {
    return consumer_wait_until(::std::chrono::steady_clock::now() + d);
  }

  template <class Clock, class Duration>
  bool consumer_wait_until(const ::std::chrono::time_point<Clock, Duration>& t) {
    check(consumer_, "consumer_wait_until");
    // A thread's own batches are complete as soon as they are committed, so there is no time to
    // wait out.
    if (stages_ == nullptr) return true;
    // The stage is tested before the clock is read, so a deadline in the past still gives one
    // test. When the answer is false neither the tail nor the parity has changed, and the caller
    // can simply try again.
    for (;;) {
      if (libcu_detail::bar_test_parity(&stages_[tail_].produced, wait_parity_,
                                        {"cuda::pipeline::consumer_wait_until", __FILE__, __LINE__, true}))
        return true;
      if (Clock::now() >= t) return false;
    }
  }

  void consumer_release() {
    check(consumer_, "consumer_release");
    if (stages_ == nullptr) {
      ++tail_;
      return;
    }
    libcu_detail::empty_completion none;
    // The stage is free for the producers once every consumer has made this arrival. The thread
    // must have stopped reading the stage by now, because a producer waiting in producer_acquire
    // may start to overwrite it.
    libcu_detail::bar_arrive(&stages_[tail_].consumed, 1, false, none, "cuda::pipeline::consumer_release");
    // Mirrors the head of the producers: the parity flips when the tail wraps, as the produced
    // barrier of stage 0 is then one phase further on.
    if (++tail_ == count_) {
      tail_ = 0;
      wait_parity_ = !wait_parity_;
    }
  }

  // True for the last thread to quit, which frees the shared state.
  bool quit() {
    check(true, "quit");
    // Cleared before the count goes down, so the destructor does not quit again and a second quit
    // fails in check.
    active_ = false;
    if (refcount_ == nullptr) return true;
    // The value before the subtraction is returned, so 1 means that no other thread is left: with
    // 3 threads the calls see 3, 2 and 1. Acquire and release together order the work of the
    // threads that quit earlier before whatever the last one does with the memory.
    return __atomic_fetch_sub(refcount_, 1u, __ATOMIC_ACQ_REL) == 1;
  }

 private:
  friend struct libcu_detail::pipeline_access;
  pipeline(libcu_detail::stage_words* stages, uint32_t* refcount, uint8_t count, bool producer, bool consumer)
      : stages_(stages), refcount_(refcount), count_(count), producer_(producer), consumer_(consumer) {}

  // The state is tested before the role, so a call after quit is reported as that whatever the
  // thread was. A wrong role can only occur in a thread that has just one of the two, which is why
  // producer_ alone is enough to name it.
  void check(bool role, const char* op) const {
    if (!active_)
      libcu_detail::fail(cudaErrorLaunchFailure, ::std::string("cuda::pipeline::") + op + " after quit");
    if (!role)
      libcu_detail::fail(cudaErrorLaunchFailure, ::std::string("cuda::pipeline::") + op + " by a " +
                                                     (producer_ ? "producer" : "consumer") + " thread");
  }

  libcu_detail::stage_words* stages_ = nullptr;  // null for a thread-scope pipeline
  uint32_t* refcount_ = nullptr;
  uint8_t count_ = 0;
  // Each thread moves its own copies of these, so they need no atomics. They agree between threads
  // only as long as all producers commit, and all consumers release, every stage.
  uint32_t head_ = 0, tail_ = 0;  // stages (counts of batches for thread scope)
  bool acquire_parity_ = true;    // the phase before the first has ended: every stage starts free
  // Phase 0 of a produced barrier is the filling of its stage, so the first wait is for the end of
  // an even phase.
  bool wait_parity_ = false;
  bool producer_ = true, consumer_ = true, active_ = true;
};

namespace libcu_detail {
// The one way to the private members of the shared state and to the private constructor of
// pipeline; the make_pipeline functions are all built on it.
struct pipeline_access {
  template <thread_scope Scope, uint8_t N>
  static void init(pipeline_shared_state<Scope, N>* s, uint32_t producers, uint32_t consumers, uint32_t threads) {
    // One arrival from each producer fills a stage and one from each consumer frees it. The stores
    // are relaxed, so only one thread may run this and the group has to sync before any other
    // thread touches the words.
    for (uint8_t i = 0; i < N; ++i) {
      bar_init(&s->stages_[i].produced, ptrdiff_t(producers), "cuda::make_pipeline");
      bar_init(&s->stages_[i].consumed, ptrdiff_t(consumers), "cuda::make_pipeline");
    }
    __atomic_store_n(&s->refcount_, threads, __ATOMIC_RELAXED);
  }
  template <thread_scope Scope, uint8_t N>
  static uint32_t* producers(pipeline_shared_state<Scope, N>* s) {
    // Used before init has run: the role form of make_pipeline counts here to find the numbers it
    // then passes to init, which leaves this member alone.
    return &s->producers_;
  }
  template <thread_scope Scope, uint8_t N>
  static pipeline<Scope> make(pipeline_shared_state<Scope, N>* s, bool producer, bool consumer) {
    // The array becomes a pointer and N an ordinary value, so the type of the pipeline depends on
    // the scope only. The pipeline keeps pointers into the shared state, which must outlive it.
    return pipeline<Scope>(s->stages_, &s->refcount_, N, producer, consumer);
  }
  static pipeline<thread_scope_thread> make_thread() { return pipeline<thread_scope_thread>(nullptr, nullptr, 0, true, true); }
};
}  // namespace libcu_detail

// Collective: every thread of the group calls it; its first thread sets up
// the shared state. All threads produce and consume.
template <class Group, thread_scope Scope, uint8_t StagesCount>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, StagesCount>* shared_state) {
  // The same number serves three times: a group of 32 needs 32 commits to fill a stage, 32
  // releases to free it and 32 quits to end the pipeline.
  const uint32_t n = uint32_t(group.size());
  if (group.thread_rank() == 0) libcu_detail::pipeline_access::init(shared_state, n, n, n);
  // No thread may go on before the first one has set up the words: a commit made earlier would act
  // on unset counts, or be wiped out by the setup.
  group.sync();
  return libcu_detail::pipeline_access::make(shared_state, true, true);
}

// The group's first producer_count threads produce, the rest consume.
template <class Group, thread_scope Scope, uint8_t StagesCount>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, StagesCount>* shared_state,
                              ::std::size_t producer_count) {
  const uint32_t n = uint32_t(group.size());
  // Every thread checks this, and before the setup, where n - producer_count would otherwise wrap
  // around to a huge count of consumers.
  if (producer_count > n)
    libcu_detail::fail(cudaErrorInvalidValue, "cuda::make_pipeline: " + ::std::to_string(producer_count) +
                                                  " producers in a group of " + ::std::to_string(n));
  if (group.thread_rank() == 0)
    libcu_detail::pipeline_access::init(shared_state, uint32_t(producer_count), n - uint32_t(producer_count), n);
  group.sync();
  // With 8 producers in a group of 32, ranks 0 to 7 produce and 8 to 31 consume. The produced
  // barriers then expect 8 arrivals, the consumed ones 24, and the refcount is 32.
  const bool producer = group.thread_rank() < producer_count;
  return libcu_detail::pipeline_access::make(shared_state, producer, !producer);
}

// Each thread names its role; the producers are counted.
template <class Group, thread_scope Scope, uint8_t StagesCount>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, StagesCount>* shared_state,
                              pipeline_role role) {
  const uint32_t n = uint32_t(group.size());
  uint32_t* producers = libcu_detail::pipeline_access::producers(shared_state);
  // The three syncs divide this into steps. The counter must be zero before anyone adds to it, all
  // the additions must be in before the first thread reads the sum, and the barriers must be set
  // up before anyone uses them. Leaving out any of them could give a wrong count.
  if (group.thread_rank() == 0) __atomic_store_n(producers, 0u, __ATOMIC_RELAXED);
  group.sync();
  if (role == pipeline_role::producer) __atomic_fetch_add(producers, 1u, __ATOMIC_RELAXED);
  group.sync();
  if (group.thread_rank() == 0) {
    const uint32_t p = __atomic_load_n(producers, __ATOMIC_RELAXED);
    libcu_detail::pipeline_access::init(shared_state, p, n - p, n);
  }
  group.sync();
  const bool producer = role == pipeline_role::producer;
  return libcu_detail::pipeline_access::make(shared_state, producer, !producer);
}

// The calling thread's own pipeline.
inline pipeline<thread_scope_thread> make_pipeline() { return libcu_detail::pipeline_access::make_thread(); }

// All but the Prior latest batches are complete (here all are).
template <uint8_t Prior>
void pipeline_consumer_wait_prior(pipeline<thread_scope_thread>& pipe) {
  (void)pipe;
}

// The batch's copies count towards the barrier's phase: done already.
template <thread_scope Scope, class CompletionF>
void pipeline_producer_commit(pipeline<thread_scope_thread>& pipe, barrier<Scope, CompletionF>&) {
  // Only the pipeline counts the batch. The barrier's pending count stays as it is, and the caller
  // still has to arrive at it for its waiters to go on.
  pipe.producer_commit();
}

template <class Shape, thread_scope Scope>
void memcpy_async(void* dst, const void* src, Shape size, pipeline<Scope>&) {
  // The pipeline is not consulted: the call does not check that a stage was acquired, and where
  // the data belongs in the stage is up to the caller. It has to come before the commit, which is
  // what lets the consumers read.
  libcu_detail::copy_now(dst, src, size, "cuda::memcpy_async");
}

template <class Group, class Shape, thread_scope Scope>
void memcpy_async(const Group& group, void* dst, const void* src, Shape size, pipeline<Scope>&) {
  libcu_detail::group_copy_now(group, dst, src, size, "cuda::memcpy_async");
}

// --- atomics -------------------------------------------------------------------------

namespace libcu_detail {

// Bits are compared, as a compare-exchange does, and T needs no operator==. A NaN is therefore the
// same as itself, while 0.0 and -0.0 differ, and so do two structs that differ only in their
// padding.
template <class T>
bool same_bits(const T& a, const T& b) {
  return ::std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The operations over the word word(); atomic and atomic_ref differ only
// in where it is. Each is a real atomic of the given order; the racecheck
// build also sees them as the runtime's atomics (a fence orders them).
template <class D, class T, thread_scope Scope>
class atomic_ops {
  // The builtins move T as raw bytes, without calling its constructors or assignment.
  static_assert(::std::is_trivially_copyable_v<T>, "cuda::atomic<T>: T must be trivially copyable");
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "cuda::atomic<T>: the CPU runtime's atomics are of 1, 2, 4 or 8 bytes");
  using diff = ::std::conditional_t<::std::is_pointer_v<T>, ptrdiff_t, T>;

  // The derived class is found by a cast at compile time, so there is no virtual call and nothing
  // is added to the size of the atomic. word() is private in both derived classes, which is why
  // they name this base as a friend.
  T* p() const { return static_cast<const D*>(this)->word(); }

 public:
  using value_type = T;
  using difference_type = diff;
  static constexpr bool is_always_lock_free = true;
  bool is_lock_free() const noexcept { return true; }

  T load(memory_order m = memory_order_seq_cst) const noexcept {
    // In the racecheck build this declares an object that lives to the end of the function, so it
    // covers the atomic operation that follows. In the other build it does nothing.
    KYLCU_LIBCU_RMW(p());
    T v;
    __atomic_load(p(), &v, order(m));
    return v;
  }
  // It is const although it writes, because the word is reached through a pointer. That lets a
  // const atomic_ref store to the object it refers to.
  void store(T v, memory_order m = memory_order_seq_cst) const noexcept {
    KYLCU_LIBCU_RMW(p());
    __atomic_store(p(), &v, order(m));
  }
  // Any plain use of the atomic as a value comes through here and is a sequentially consistent
  // load.
  operator T() const noexcept { return load(); }
  T exchange(T v, memory_order m = memory_order_seq_cst) const noexcept {
    KYLCU_LIBCU_RMW(p());
    T old;
    __atomic_exchange(p(), &v, &old, order(m));
    return old;
  }
  // It may fail even though the value was equal, so it belongs in a loop. On failure expected
  // receives the value found, ready for the next attempt.
  bool compare_exchange_weak(T& expected, T desired, memory_order s, memory_order f) const noexcept {
    return cas(expected, desired, true, order(s), order(f));
  }
  // With a single order given, the order for failure is derived from it: acq_rel stores with both
  // halves and falls back to acquire.
  bool compare_exchange_weak(T& expected, T desired, memory_order m = memory_order_seq_cst) const noexcept {
    return cas(expected, desired, true, order(m), failure_order(m));
  }
  bool compare_exchange_strong(T& expected, T desired, memory_order s, memory_order f) const noexcept {
    return cas(expected, desired, false, order(s), order(f));
  }
  bool compare_exchange_strong(T& expected, T desired, memory_order m = memory_order_seq_cst) const noexcept {
    return cas(expected, desired, false, order(m), failure_order(m));
  }

  T fetch_add(diff v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_arithmetic_v<T> || ::std::is_pointer_v<T>, "cuda::atomic::fetch_add: arithmetic or pointer T");
    if constexpr (::std::is_integral_v<T>) {
      KYLCU_LIBCU_RMW(p());
      return __atomic_fetch_add(p(), v, order(m));
    } else if constexpr (::std::is_pointer_v<T>) {
      KYLCU_LIBCU_RMW(p());
      // The builtin adds bytes to a pointer and not elements, so the distance is scaled here: 3 on
      // an int* adds 12.
      return __atomic_fetch_add(p(), v * ptrdiff_t(sizeof(::std::remove_pointer_t<T>)), order(m));
    } else {
      // The builtins add to integers and pointers only, so floating-point values go through the
      // compare-exchange loop of update.
      return update([v](T x) { return x + v; }, m);
    }
  }
  T fetch_sub(diff v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_arithmetic_v<T> || ::std::is_pointer_v<T>, "cuda::atomic::fetch_sub: arithmetic or pointer T");
    if constexpr (::std::is_integral_v<T>) {
      KYLCU_LIBCU_RMW(p());
      return __atomic_fetch_sub(p(), v, order(m));
    } else if constexpr (::std::is_pointer_v<T>) {
      KYLCU_LIBCU_RMW(p());
      // Scaled to bytes for the same reason as in fetch_add.
      return __atomic_fetch_sub(p(), v * ptrdiff_t(sizeof(::std::remove_pointer_t<T>)), order(m));
    } else {
      return update([v](T x) { return x - v; }, m);
    }
  }
  T fetch_and(T v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_integral_v<T>, "cuda::atomic::fetch_and: integral T");
    KYLCU_LIBCU_RMW(p());
    return __atomic_fetch_and(p(), v, order(m));
  }
  T fetch_or(T v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_integral_v<T>, "cuda::atomic::fetch_or: integral T");
    KYLCU_LIBCU_RMW(p());
    return __atomic_fetch_or(p(), v, order(m));
  }
  T fetch_xor(T v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_integral_v<T>, "cuda::atomic::fetch_xor: integral T");
    KYLCU_LIBCU_RMW(p());
    return __atomic_fetch_xor(p(), v, order(m));
  }
  T fetch_min(T v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_arithmetic_v<T>, "cuda::atomic::fetch_min: arithmetic T");
    // The word is written back even if x is already the smaller, so the operation takes effect
    // with the given order in either case. A comparison with NaN is false, so a NaN passed as v
    // changes nothing, and a NaN already stored stays.
    return update([v](T x) { return v < x ? v : x; }, m);
  }
  T fetch_max(T v, memory_order m = memory_order_seq_cst) const noexcept {
    static_assert(::std::is_arithmetic_v<T>, "cuda::atomic::fetch_max: arithmetic T");
    return update([v](T x) { return x < v ? v : x; }, m);
  }

  // The new value is worked out from the old one that the atomic operation returned. Loading the
  // word again could return another thread's later change. The conversion to T wraps as the stored
  // value does: a uint8_t of 255 gives 256 and so 0.
  T operator++() const noexcept { return fetch_add(1) + diff(1); }
  T operator++(int) const noexcept { return fetch_add(1); }
  T operator--() const noexcept { return fetch_sub(1) - diff(1); }
  T operator--(int) const noexcept { return fetch_sub(1); }
  T operator+=(diff v) const noexcept { return fetch_add(v) + v; }
  T operator-=(diff v) const noexcept { return fetch_sub(v) - v; }
  T operator&=(T v) const noexcept { return fetch_and(v) & v; }
  T operator|=(T v) const noexcept { return fetch_or(v) | v; }
  T operator^=(T v) const noexcept { return fetch_xor(v) ^ v; }

  // Until the value is no longer old; the others run meanwhile, and each
  // store is seen at the waiter's next turn, so notify has nothing to wake.
  void wait(T old, memory_order m = memory_order_seq_cst, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) const {
    // A value that already differs returns without yielding.
    if (!same_bits(load(m), old)) return;
    // Carries the atomic, the old value and the order to the predicate, which has no captures.
    // Only the value at the waiter's turns counts: a change that is undone before its next turn is
    // not noticed.
    struct waiting {
      const atomic_ops* a;
      T old;
      memory_order m;
    } w{this, old, m};
    ::kylcu_cpurt::wait_until(
        [](const void* x) {
          const waiting& q = *static_cast<const waiting*>(x);
          return !same_bits(q.a->load(q.m), q.old);
        },
        &w, {"cuda::atomic::wait", file, line, remote(Scope)});
  }
  void notify_one() const noexcept {}
  void notify_all() const noexcept {}

 private:
  // All four public forms and update end here. The comparison is of bits, and expected is a
  // reference so that a failure can put the current value into it.
  bool cas(T& expected, T desired, bool weak, int s, int f) const noexcept {
    KYLCU_LIBCU_RMW(p());
    return __atomic_compare_exchange(p(), &expected, &desired, weak, s, f);
  }
  template <class F>
  T update(F f, memory_order m) const noexcept {
    // The first value is only a guess that the compare-exchange checks. If another thread turns
    // 1.0 into 2.0 before fetch_add(0.5) stores, the exchange fails, old becomes 2.0, and 2.5 is
    // stored with 2.0 returned. f may thus run several times and must have no side effects. As
    // bits are compared, a stored NaN does not keep the loop going.
    T old = load(memory_order_relaxed);
    while (!cas(old, f(old), true, order(m), __ATOMIC_RELAXED)) {
    }
    return old;
  }
};

}  // namespace libcu_detail

template <class T, thread_scope Scope = thread_scope_system>
class atomic : public libcu_detail::atomic_ops<atomic<T, Scope>, T, Scope> {
 public:
  // Leaves the value unset, so an atomic in __shared__ memory needs a store before its first load.
  atomic() noexcept = default;
  constexpr atomic(T v) noexcept : v_(v) {}
  atomic(const atomic&) = delete;
  atomic& operator=(const atomic&) = delete;
  // Returns the value given and not a fresh load, which could already be another thread's.
  T operator=(T v) noexcept {
    this->store(v);
    return v;
  }

 private:
  friend class libcu_detail::atomic_ops<atomic<T, Scope>, T, Scope>;
  // The operations in the base are const, so the const is taken off here, in one place.
  T* word() const { return const_cast<T*>(&v_); }
  // A struct of two floats has 8 bytes but needs an alignment of only 4, and an atomic access
  // needs the word aligned to its full size.
  alignas(sizeof(T)) T v_;
};

template <class T, thread_scope Scope = thread_scope_system>
class atomic_ref : public libcu_detail::atomic_ops<atomic_ref<T, Scope>, T, Scope> {
 public:
  static constexpr ::std::size_t required_alignment = sizeof(T);
  explicit atomic_ref(T& obj) : p_(&obj) {
    // The object was declared elsewhere, so its alignment can be checked only when the program
    // runs: an 8-byte object at an address that ends in 4 fails here, before any operation could
    // touch it.
    if (reinterpret_cast<uintptr_t>(p_) % required_alignment != 0)
      libcu_detail::fail(cudaErrorMisalignedAddress, "cuda::atomic_ref of " + ::std::to_string(sizeof(T)) +
                                                         " bytes at " + libcu_detail::hex(p_) + ", not aligned");
  }
  // A copy refers to the same object, so threads can be handed copies. The object must outlive all
  // of them.
  atomic_ref(const atomic_ref&) noexcept = default;
  // Deleted because it could be read in two ways, as pointing the reference elsewhere or as
  // copying the value. Assigning a T stores it.
  atomic_ref& operator=(const atomic_ref&) = delete;
  T operator=(T v) const noexcept {
    this->store(v);
    return v;
  }

 private:
  friend class libcu_detail::atomic_ops<atomic_ref<T, Scope>, T, Scope>;
  T* word() const { return p_; }
  T* p_;
};

inline void atomic_thread_fence(memory_order m, thread_scope = thread_scope_system) {
  // A relaxed fence orders nothing. The scope is ignored: a fence of any other order acts as one
  // for the whole system.
  if (m == memory_order_relaxed) return;
#if defined(KYLCU_CPURT_TSAN)
  // ThreadSanitizer takes no fences: the runtime's record of one, and the machine's.
  ::kylcu_cpurt::race_fence();
#if defined(__x86_64__)
  // A full fence whatever the order asked for, which is at least as strong as any of them needs.
  asm volatile("mfence" ::: "memory");
#elif defined(__aarch64__)
  asm volatile("dmb ish" ::: "memory");
#endif
#else
  ::std::atomic_thread_fence(m);
#endif
}

namespace std {
template <class T>
using atomic = ::cuda::atomic<T, thread_scope_system>;
template <class T>
using atomic_ref = ::cuda::atomic_ref<T, thread_scope_system>;
inline void atomic_thread_fence(memory_order m) { ::cuda::atomic_thread_fence(m); }
// This holds back only the compiler and emits no fence for the machine, so the runtime's record of
// fences is not involved.
inline void atomic_signal_fence(memory_order m) { ::std::atomic_signal_fence(m); }
}  // namespace std

}  // namespace cuda

// --- cooperative_groups::memcpy_async with an aligned size ---------------------------

namespace cooperative_groups {
// Chosen over a plain size because the parameter names aligned_size_t itself. It does not sync the
// group, so the other threads must do so before they read the destination.
template <class Group, class T, ::std::size_t N>
void memcpy_async(const Group& g, T* dst, const T* src, ::cuda::aligned_size_t<N> size) {
  ::cuda::libcu_detail::group_copy_now(g, static_cast<void*>(dst), static_cast<const void*>(src), size,
                                       "cooperative_groups::memcpy_async");
}
}  // namespace cooperative_groups

// --- cuda_awbarrier.h and cuda_pipeline.h -----------------------------------------------

typedef uint64_t __mbarrier_t;
// A whole barrier word as it stood just after the arrival, so both the phase and the arrivals left
// can be read from it later.
typedef uint64_t __mbarrier_token_t;

inline void __mbarrier_init(__mbarrier_t* bar, uint32_t expected_count) {
  ::cuda::libcu_detail::bar_init(bar, ptrdiff_t(expected_count), "__mbarrier_init");
}
// A zero word has no arrivals pending and none expected, so an arrival fails until the barrier is
// initialized again. It also reads as phase 0, and a test with a token from phase 0 would stay
// false.
inline void __mbarrier_inval(__mbarrier_t* bar) { __atomic_store_n(bar, uint64_t(0), __ATOMIC_RELAXED); }
inline __mbarrier_token_t __mbarrier_arrive(__mbarrier_t* bar) {
  ::cuda::libcu_detail::empty_completion none;
  // The word is returned whole, unlike in cuda::barrier, because __mbarrier_token_pending_count
  // needs the count as well as the phase.
  return ::cuda::libcu_detail::bar_arrive(bar, 1, false, none, "__mbarrier_arrive");
}
inline __mbarrier_token_t __mbarrier_arrive_and_drop(__mbarrier_t* bar) {
  ::cuda::libcu_detail::empty_completion none;
  return ::cuda::libcu_detail::bar_arrive(bar, 1, true, none, "__mbarrier_arrive_and_drop");
}
// A test that fails lets the block's other threads run first (see bar_test).
inline bool __mbarrier_test_wait(__mbarrier_t* bar, __mbarrier_token_t token, const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE()) {
  // Only the phase of the token matters here; the count in it is out of date as soon as another
  // thread arrives.
  return ::cuda::libcu_detail::bar_test(bar, ::cuda::libcu_detail::phase_of(token),
                                        {"__mbarrier_test_wait", file, line, false});
}
inline uint32_t __mbarrier_token_pending_count(__mbarrier_token_t token) {
  // The number left at the moment of that arrival, not now. With 4 expected the first token gives
  // 3 and the last gives 0, which singles out the thread that ended the phase.
  return uint32_t(::cuda::libcu_detail::pending_of(token));
}
inline uint32_t __mbarrier_maximum_count() { return uint32_t(::cuda::libcu_detail::max_count); }

// The copies of one thread, made at once: its batches are always complete.
inline void __pipeline_memcpy_async(void* dst_shared, const void* src_global, size_t size_and_align,
                                    size_t zfill = 0) {
  // This comes first because the checks below rely on it: the size is then neither zero, which the
  // remainder could not take, nor anything but a power of two.
  if (size_and_align != 4 && size_and_align != 8 && size_and_align != 16)
    ::cuda::libcu_detail::fail(cudaErrorInvalidValue, "__pipeline_memcpy_async: a size of " +
                                                          std::to_string(size_and_align) + " (4, 8 or 16)");
  // Keeps size_and_align - zfill from wrapping around to a huge size. Equality is allowed and
  // means that nothing is copied and everything is zeroed.
  if (zfill > size_and_align)
    ::cuda::libcu_detail::fail(cudaErrorInvalidValue, "__pipeline_memcpy_async: " + std::to_string(zfill) +
                                                          " bytes of zeros in a copy of " +
                                                          std::to_string(size_and_align));
  // For a power of two, the low bits of both addresses can be tested at once after an OR. 0x1008 |
  // 0x2010 is 0x3018, and its remainder by 16 is 8, so the pair fails because of the first
  // address.
  if ((reinterpret_cast<uintptr_t>(dst_shared) | reinterpret_cast<uintptr_t>(src_global)) % size_and_align != 0)
    ::cuda::libcu_detail::fail(cudaErrorMisalignedAddress,
                               "__pipeline_memcpy_async: " + std::to_string(size_and_align) + " bytes from " +
                                   ::cuda::libcu_detail::hex(src_global) + " to " +
                                   ::cuda::libcu_detail::hex(dst_shared) + ", not both aligned to it");
  ::cuda::libcu_detail::copy_now(dst_shared, src_global, size_and_align - zfill, "__pipeline_memcpy_async");
  if (zfill == 0) return;
  // The zeros take the end of the block: with a size of 16 and a zfill of 4, bytes 0 to 11 are
  // copied and 12 to 15 are cleared. The source is not read for those last bytes, so it may end
  // before them.
  char* zeros = static_cast<char*>(dst_shared) + (size_and_align - zfill);
  ::cuda::libcu_detail::race_copy(zeros, nullptr, zfill);
  std::memset(zeros, 0, zfill);
}
// There is no batch to close, as the copies before this call are already in place.
inline void __pipeline_commit() {}
inline void __pipeline_wait_prior(size_t prior) { (void)prior; }
// The arrival comes when the thread's copies are done (now), and counts
// as none: the phase's count is raised by one for it first.
inline void __pipeline_arrive_on(__mbarrier_t* bar) { (void)bar; }

#undef KYLCU_LIBCU_RMW
