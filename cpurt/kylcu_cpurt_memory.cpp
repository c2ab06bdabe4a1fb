// Device memory: a registry of live device blocks, so that every copy and
// every free is checked against what was allocated, and the capacity each
// device has.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"
#include "cpurt/kylcu_cpurt_sanitizer.hpp"

// Large blocks get their own huge-page mapping on Linux; under the address
// sanitizer or valgrind every block stays a malloc block, so that the checker
// sees them all (and memcheck still sees a fresh block as uninitialised).
#if defined(__linux__) && !defined(KYLCU_CPURT_ASAN)
#define KYLCU_CPURT_LARGE_MAP 1
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older headers lack it, older kernels refuse it
#endif
#endif

namespace kylcu_cpurt {
namespace {

struct block_info {
  size_t size;
  int device;
  size_t mapped;  // length of the block's own mapping; 0 for a malloc block
};

// One registry of live device blocks for the whole process.
struct registry {
  std::mutex mu;
  std::map<uintptr_t, block_info> blocks;
  std::vector<size_t> bytes_on_device = std::vector<size_t>(64, 0);
  size_t live_bytes = 0;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: usable during static teardown
  return *r;
}

std::atomic<size_t> g_capacity{hooks::default_capacity};
std::atomic<long long> g_mem_calls[64];
std::atomic<long long> g_alloc_calls{0};

cudaError_t fail(cudaError_t e) { return set_error(e); }

void count_memory_call() { ++g_mem_calls[size_t(current_device()) % 64]; }

// The live block wholly holding [p, p + n), if any. Caller holds the lock.
const block_info* find_range(registry& r, const void* p, size_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.blocks.upper_bound(a);
  if (it == r.blocks.begin()) return nullptr;
  --it;
  const uintptr_t start = it->first;
  const size_t size = it->second.size;
  if (a < start || a - start > size || n > size - (a - start)) return nullptr;
  if (size == 0) return nullptr;
  return &it->second;
}

// True when [p, p + n) overlaps any live block. Caller holds the lock.
bool overlaps_device(registry& r, const void* p, size_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t e = a + std::max<size_t>(n, 1);
  auto it = r.blocks.lower_bound(e);
  if (it == r.blocks.begin()) return false;
  --it;
  return it->first + it->second.size > a;
}

#ifdef KYLCU_CPURT_LARGE_MAP
constexpr size_t huge_page = size_t(2) << 20;

// Valgrind preloads its own libraries into the program it runs; the
// environment tells even a build made before valgrind was installed.
bool under_valgrind() {
  static const bool on = [] {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    const char* pre = std::getenv("LD_PRELOAD");
    return pre != nullptr && std::strstr(pre, "vgpreload") != nullptr;
  }();
  return on;
}
#endif

// A device block of at least size bytes. Large blocks are 2 MiB aligned,
// advised for huge pages and populated here, as device memory is backed
// when cudaMalloc returns: kernels then take no page faults. *mapped gets
// the mapping's length, or 0 for a malloc block.
void* device_alloc(size_t size, size_t* mapped) {
  *mapped = 0;
#ifdef KYLCU_CPURT_LARGE_MAP
  if (size >= huge_page && size <= SIZE_MAX - 2 * huge_page && !under_valgrind()) {
    const size_t len = (size + huge_page - 1) / huge_page * huge_page;
    void* m = mmap(nullptr, len + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      // Trim the mapping to an aligned window so that every 2 MiB of it can be one page.
      const uintptr_t a = reinterpret_cast<uintptr_t>(m);
      const uintptr_t start = (a + huge_page - 1) / huge_page * huge_page;
      if (start > a) munmap(m, start - a);
      munmap(reinterpret_cast<void*>(start + len), a + huge_page - start);
      char* p = reinterpret_cast<char*>(start);
#ifdef MADV_HUGEPAGE
      madvise(p, len, MADV_HUGEPAGE);
#endif
      if (madvise(p, len, MADV_POPULATE_WRITE) != 0) {
        // Older kernels: one write per small page (the pages are zero already).
        const long pg = sysconf(_SC_PAGESIZE);
        const size_t step = pg > 0 ? size_t(pg) : 4096;
        for (size_t off = 0; off < len; off += step) reinterpret_cast<volatile char*>(p)[off] = 0;
      }
      *mapped = len;
      return p;
    }
  }
#endif
  // malloc, not new[]: a host delete[] of a device address is then an
  // allocation mismatch that the sanitizers report.
  return std::malloc(size);
}

void device_release(void* p, size_t mapped) {
#ifdef KYLCU_CPURT_LARGE_MAP
  if (mapped != 0) {
    munmap(p, mapped);
    return;
  }
#endif
  (void)mapped;
  std::free(p);
}

}  // namespace

bool in_device_block(const void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return false;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return find_range(r, p, bytes) != nullptr;
}

void reset_memory() {
  g_capacity = hooks::default_capacity;
  for (auto& c : g_mem_calls) c = 0;
  g_alloc_calls = 0;
}

namespace hooks {

void set_capacity(size_t bytes) { g_capacity = bytes; }
size_t capacity() { return g_capacity.load(); }
void fail_nth_alloc(int k) { arm_fault(fault::alloc, k); }
void fail_nth_copy(int k) { arm_fault(fault::copy, k); }

size_t live_blocks() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.blocks.size();
}
size_t live_bytes() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.live_bytes;
}
bool is_device_pointer(const void* p) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return overlaps_device(r, p, 1);
}
long long memory_calls_on(int device) { return device < 0 ? 0 : g_mem_calls[size_t(device) % 64].load(); }
long long allocation_calls() { return g_alloc_calls.load(); }

}  // namespace hooks
}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  ++g_alloc_calls;
  if (take_fault(fault::alloc)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  registry& r = reg();
  const size_t dev = size_t(current_device()) % r.bytes_on_device.size();
  {
    // The bytes are reserved first, so that populating a large block holds
    // no lock while other threads copy.
    std::lock_guard<std::mutex> l(r.mu);
    const size_t cap = g_capacity.load();
    size_t& used = r.bytes_on_device[dev];
    if (size > cap || used > cap - size) return fail(cudaErrorMemoryAllocation);
    used += size;
  }
  size_t mapped = 0;
  void* p = device_alloc(size, &mapped);
  std::lock_guard<std::mutex> l(r.mu);
  if (p == nullptr) {
    r.bytes_on_device[dev] -= size;
    return fail(cudaErrorMemoryAllocation);
  }
  r.blocks[reinterpret_cast<uintptr_t>(p)] = block_info{size, current_device(), mapped};
  r.live_bytes += size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if (ptr == nullptr) return cudaSuccess;
  registry& r = reg();
  size_t mapped = 0;
  {
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.blocks.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.blocks.end()) return fail(cudaErrorInvalidDevicePointer);
    r.bytes_on_device[size_t(it->second.device) % r.bytes_on_device.size()] -= it->second.size;
    r.live_bytes -= it->second.size;
    mapped = it->second.mapped;
    r.blocks.erase(it);
  }
  device_release(ptr, mapped);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const bool dst_dev = overlaps_device(r, dst, count);
  const bool src_dev = overlaps_device(r, src, count);
  if (kind == cudaMemcpyDefault) {
    // Inferred from the addresses, as unified addressing does.
  } else {
    const bool want_dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool want_src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (dst_dev != want_dst_dev || src_dev != want_src_dev) return fail(cudaErrorInvalidValue);
  }
  if (dst_dev && find_range(r, dst, count) == nullptr) return fail(cudaErrorInvalidValue);
  if (src_dev && find_range(r, src, count) == nullptr) return fail(cudaErrorInvalidValue);
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if (count == 0) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (ptr == nullptr || find_range(r, ptr, count) == nullptr) return fail(cudaErrorInvalidValue);
  std::memset(ptr, value, count);
  return cudaSuccess;
}
