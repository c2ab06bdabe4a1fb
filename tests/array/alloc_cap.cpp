/*
 * Replaces the global operator new and delete with malloc and free that count bytes against a
 * per-thread limit. Each block is preceded by a header with its size and whether a cap was on when
 * it was taken, which give reads back to adjust the live count. Constructing an alloc_cap zeroes
 * the thread's counters and starts the counting.
 */
#include "alloc_cap.hpp"

#include <cstdlib>
#include <new>

namespace {

// Keeps the payload aligned as operator new must.
struct alignas(alignof(std::max_align_t)) block_header {
  size_t size;
  bool capped;
};

thread_local bool cap_on = false;
thread_local size_t cap_limit = 0, cap_live = 0, cap_peak = 0;

void* take(size_t n) {
  if (n == 0) n = 1;
  const bool capped = cap_on;
  // Testing n against the limit first keeps cap_limit - n from wrapping. With limit 100 and 60
  // live, 40 bytes pass and 41 fail.
  if (capped && (n > cap_limit || cap_live > cap_limit - n)) return nullptr;
  auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  h->capped = capped;
  if (capped) {
    cap_live += n;
    if (cap_live > cap_peak) cap_peak = cap_live;
  }
  return h + 1;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  block_header* h = static_cast<block_header*>(p) - 1;
  // Blocks taken without a cap never entered the count. The clamp keeps the unsigned count from
  // wrapping when a block from an earlier cap is freed.
  if (h->capped) cap_live = cap_live > h->size ? cap_live - h->size : 0;
  std::free(h);
}

void* take_or_throw(size_t n) {
  void* p = take(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace kylcu_test {

alloc_cap::alloc_cap(size_t limit) {
  cap_on = true;
  cap_limit = limit;
  cap_live = 0;
  cap_peak = 0;
}

alloc_cap::~alloc_cap() { cap_on = false; }

size_t alloc_cap::peak() const { return cap_peak; }

}  // namespace kylcu_test

void* operator new(size_t n) { return take_or_throw(n); }
void* operator new[](size_t n) { return take_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
