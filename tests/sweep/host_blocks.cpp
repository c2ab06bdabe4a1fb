/*
 * Replaces the global operator new and delete to count live heap blocks. Each form goes to one of
 * two malloc-based pairs, plain or over-aligned, which share one atomic counter: up on a
 * successful allocation, down on a non-null release. The pairs must not be mixed, because an
 * over-aligned pointer is not the address malloc returned.
 */
#include "sweep/host_blocks.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialized, so allocations made by static constructors already find it ready.
std::atomic<long> g_live{0};

void* obtain(size_t n) {
  // malloc(0) may give null; operator new must not.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

// Over-aligned blocks: the malloc'd address sits just below the aligned one,
// which works on every platform, unlike aligned_alloc.
void* obtain_aligned(size_t n, std::align_val_t al) {
  // At least pointer alignment, so that the slot just below the result can hold a void*.
  const size_t a = size_t(al) < alignof(void*) ? alignof(void*) : size_t(al);
  // Without this the sum below could wrap and malloc a block far too small.
  if (n > SIZE_MAX - a - sizeof(void*)) return nullptr;
  void* raw = std::malloc(n + a + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  // Rounds up to a multiple of a, a power of two. With 8-byte pointers, a = 64 and raw = 0x1010,
  // start is 0x1018, p is 0x1040 and raw is stored at 0x1038. The a extra bytes cover the shift,
  // so n bytes still fit.
  void* p = reinterpret_cast<void*>((start + a - 1) & ~uintptr_t(a - 1));
  static_cast<void**>(p)[-1] = raw;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release_aligned(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  // Frees the address saved below the block, since p itself did not come from malloc.
  std::free(static_cast<void**>(p)[-1]);
}

void* obtain_or_throw(size_t n) {
  void* p = obtain(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* obtain_aligned_or_throw(size_t n, std::align_val_t al) {
  void* p = obtain_aligned(n, al);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace kylcu_sweep {

long live_host_blocks() { return g_live.load(); }

}  // namespace kylcu_sweep

void* operator new(size_t n) { return obtain_or_throw(n); }
void* operator new[](size_t n) { return obtain_or_throw(n); }
// The nothrow forms pass null on, as an exception leaving a noexcept function would end the
// program.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return obtain(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return obtain(n); }
void* operator new(size_t n, std::align_val_t al) { return obtain_aligned_or_throw(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return obtain_aligned_or_throw(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return obtain_aligned(n, al); }
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return obtain_aligned(n, al); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// The size is ignored: free needs only the pointer.
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release_aligned(p); }
