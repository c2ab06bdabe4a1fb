// Device memory: a registry of live device blocks (cudaMalloc, pitched and
// managed blocks, and the device variables the translation step registers),
// so that every copy and every free is checked against what exists; the
// page-locked host memory of cudaHostAlloc and cudaHostRegister; what each
// device holds; and the raw memory of the memory pools with their blocks.
#include <algorithm>
#if defined(_WIN32)
#include <malloc.h>
#endif
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"
#include "cpurt/check/sanitizer.hpp"

// Large blocks get their own huge-page mapping on Linux; under the
// sanitizers or valgrind every block stays a malloc block, so that the checker
// sees them all (and memcheck still sees a fresh block as uninitialised).
#if defined(__linux__) && !defined(KYLCU_CPURT_ASAN) && !defined(KYLCU_CPURT_TSAN)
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

// pooled: handed out by a memory pool, whose memory it is (the pool took the
// device's bytes for it).
enum class block_kind { device, managed, symbol, pooled };

struct block_info {
  size_t size;
  int device;     // -1 for a device variable: every device has it
  size_t mapped;  // length of the block's own mapping; 0 for a malloc block
  block_kind kind;
  bool host_access;  // managed: the host may touch it too
};

struct symbol_info {
  const char* name;
  // What the variable starts as, given back by cudaDeviceReset as a GPU
  // loads the module anew; empty when that is all zeros.
  std::vector<unsigned char> initial;
};

// Page-locked host memory: an allocation of cudaHostAlloc or a range that
// cudaHostRegister pinned.
struct host_info {
  size_t size;
  int device;
  unsigned flags;
  bool registered;
};

// One registry of live device blocks for the whole process.
struct registry {
  std::mutex mu;
  std::map<uintptr_t, block_info> blocks;
  std::map<uintptr_t, symbol_info> symbols;
  std::map<uintptr_t, host_info> host;
  std::vector<size_t> bytes_on_device = std::vector<size_t>(64, 0);
  size_t live_blocks = 0;  // allocations: device variables are not counted
  size_t live_bytes = 0;
  size_t host_allocations = 0;
  size_t host_registrations = 0;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: usable during static teardown
  return *r;
}

std::atomic<long long> g_mem_calls[64];
std::atomic<long long> g_alloc_calls{0};

// Page-locked allocations are aligned as a GPU's allocations are.
constexpr size_t host_alignment = 256;
// cudaMallocPitch rows start at multiples of this.
constexpr size_t pitch_alignment = 512;
// The widest pitch a copy takes (cudaDevAttrMaxPitch).
constexpr size_t max_pitch = 0x7FFFFFFF;

cudaError_t fail(cudaError_t e) { return set_error(e); }

void count_memory_call() { ++g_mem_calls[size_t(current_device()) % 64]; }

size_t device_slot(int device) { return size_t(device) % 64; }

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

// The page-locked range holding p, if any. Caller holds the lock.
std::map<uintptr_t, host_info>::iterator find_host(registry& r, const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.host.upper_bound(a);
  if (it == r.host.begin()) return r.host.end();
  --it;
  return a - it->first < it->second.size ? it : r.host.end();
}

bool overlaps_host(registry& r, const void* p, size_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.host.lower_bound(a + n);
  if (it == r.host.begin()) return false;
  --it;
  return it->first + it->second.size > a;
}

// What one side of a copy is: host memory, a device block, a managed block
// (either), or a range that is partly one and partly another.
enum class side { host, device, managed, straddles };

side classify(registry& r, const void* p, size_t n) {
  if (!overlaps_device(r, p, n)) return side::host;
  const block_info* b = find_range(r, p, n);
  if (b == nullptr) return side::straddles;
  return b->host_access ? side::managed : side::device;
}

// What all the rows of a pitched region are, when one answer holds for
// them (no row touches a block, or all lie in one); straddles otherwise,
// and then each row is asked on its own.
side classify_span(registry& r, const void* p, size_t pitch, size_t width, size_t height) {
  const size_t span = (height - 1) * pitch + width;
  if (!overlaps_device(r, p, span)) return side::host;
  if (const block_info* b = find_range(r, p, span)) return b->host_access ? side::managed : side::device;
  return side::straddles;
}

side classify_row(registry& r, side span, const void* p, size_t pitch, size_t width, size_t i) {
  return span != side::straddles ? span : classify(r, static_cast<const char*>(p) + i * pitch, width);
}

// Whether a side may be where the copy kind puts device (or host) memory.
bool fits(side s, bool device) {
  if (s == side::straddles) return false;
  return s == side::managed || (s == side::device) == device;
}

bool copy_fits(side dst, side src, cudaMemcpyKind kind) {
  if (kind == cudaMemcpyDefault) return dst != side::straddles && src != side::straddles;
  const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  return fits(dst, dst_dev) && fits(src, src_dev);
}

// True when [p, p + n) is ordinary host memory: neither a device block nor
// page-locked (allocated or registered). CUDA copies it synchronously.
bool pageable(registry& r, const void* p, size_t n) {
  if (overlaps_device(r, p, n)) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.host.upper_bound(a);
  if (it == r.host.begin()) return true;
  --it;
  return !(a >= it->first && a - it->first < it->second.size && n <= it->second.size - (a - it->first));
}

bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// The span of a pitched region fits in the address space.
bool span_fits(const void* p, size_t pitch, size_t width, size_t height) {
  if (height - 1 > (SIZE_MAX - width) / std::max<size_t>(pitch, 1)) return false;
  const size_t span = (height - 1) * pitch + width;
  return reinterpret_cast<uintptr_t>(p) <= UINTPTR_MAX - span;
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

constexpr size_t device_alignment = 256;

void* aligned_block(size_t size) {
#if defined(_WIN32)
  return _aligned_malloc(size, device_alignment);
#else
  void* p = nullptr;
  return posix_memalign(&p, device_alignment, size) == 0 ? p : nullptr;
#endif
}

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
  // From the malloc family, not new[]: a host delete[] of a device address
  // is then an allocation mismatch that the sanitizers report. Aligned to
  // 256 bytes, as cudaMalloc's blocks are (vector types of 32 bytes and
  // kernels that assume the alignment need it), with exactly size bytes,
  // so that the sanitizers see a read past the end.
  return aligned_block(size);
}

void device_release(void* p, size_t mapped) {
#ifdef KYLCU_CPURT_LARGE_MAP
  if (mapped != 0) {
    munmap(p, mapped);
    return;
  }
#endif
  (void)mapped;
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}


// A device or managed block of size bytes on the current device.
cudaError_t allocate(void** ptr, size_t size, block_kind kind) {
  ++g_alloc_calls;
  if (take_fault(fault::alloc)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  registry& r = reg();
  const int device = current_device();
  {
    // The bytes are reserved first, so that populating a large block holds
    // no lock while other threads copy.
    std::lock_guard<std::mutex> l(r.mu);
    const size_t cap = device_capacity();
    size_t& used = r.bytes_on_device[device_slot(device)];
    if (size > cap || used > cap - size) return fail(cudaErrorMemoryAllocation);
    used += size;
  }
  size_t mapped = 0;
  void* p = device_alloc(size, &mapped);
  std::lock_guard<std::mutex> l(r.mu);
  if (p == nullptr) {
    r.bytes_on_device[device_slot(device)] -= size;
    return fail(cudaErrorMemoryAllocation);
  }
  r.blocks[reinterpret_cast<uintptr_t>(p)] = block_info{size, device, mapped, kind, kind == block_kind::managed};
  ++r.live_blocks;
  r.live_bytes += size;
  *ptr = p;
  return cudaSuccess;
}

// Drops a live allocation from the registry; the caller releases its
// memory once the lock is gone. Caller holds the lock.
void forget_block(registry& r, std::map<uintptr_t, block_info>::iterator it) {
  initcheck_freed(reinterpret_cast<void*>(it->first));
  r.bytes_on_device[device_slot(it->second.device)] -= it->second.size;
  r.live_bytes -= it->second.size;
  --r.live_blocks;
  r.blocks.erase(it);
}

void host_release(void* p) { ::operator delete(p, std::align_val_t(host_alignment)); }

// The registered device variable that starts at p. Caller holds the lock.
const block_info* find_symbol(registry& r, const void* p) {
  auto it = r.blocks.find(reinterpret_cast<uintptr_t>(p));
  if (it == r.blocks.end() || it->second.kind != block_kind::symbol) return nullptr;
  return &it->second;
}

// A copy of count bytes at offset must lie within the variable; the error
// names it. Caller holds the lock.
cudaError_t check_symbol_range(registry& r, const void* symbol, const block_info& s, size_t count, size_t offset,
                               const char* call) {
  if (offset <= s.size && count <= s.size - offset) return cudaSuccess;
  return set_error(cudaErrorInvalidValue, std::string(call) + ": " + std::to_string(count) + " bytes at offset " +
                                              std::to_string(offset) + " do not fit in `" +
                                              r.symbols.at(reinterpret_cast<uintptr_t>(symbol)).name + "` (" +
                                              std::to_string(s.size) + " bytes)");
}

}  // namespace

bool in_device_block(const void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return false;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return find_range(r, p, bytes) != nullptr;
}

void register_symbol(void* address, size_t size, const char* name, symbol_kind kind) {
  if (address == nullptr || size == 0) return;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // An inline variable is defined, and registered, in every file that uses it.
  auto known = r.blocks.find(a);
  if (known != r.blocks.end() && known->second.kind == block_kind::symbol) return;
  if (overlaps_device(r, address, size)) return;
  symbol_info s{name != nullptr ? name : "device variable", {}};
  const unsigned char* bytes = static_cast<const unsigned char*>(address);
  if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) s.initial.assign(bytes, bytes + size);
  r.symbols[a] = std::move(s);
  r.blocks[a] = block_info{size, -1, 0, block_kind::symbol, kind == symbol_kind::managed};
}

std::string memory_kind(const void* p) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (const block_info* b = find_range(r, p, 1)) {
    const char* kind = b->host_access ? "managed" : "global";
    if (b->kind != block_kind::symbol) return std::string(kind) + " memory";
    auto it = r.symbols.upper_bound(reinterpret_cast<uintptr_t>(p));
    return std::string(kind) + " memory (`" + std::prev(it)->second.name + "`)";
  }
  if (find_host(r, p) != r.host.end()) return "page-locked host memory";
  return "";
}

cudaError_t check_managed_range(const void* p, size_t count) {
  if (count == 0) return cudaSuccess;
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const block_info* b = find_range(r, p, count);
  if (b == nullptr || !b->host_access) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

void release_device_memory(int device) {
  registry& r = reg();
  std::vector<std::pair<void*, size_t>> blocks;
  std::vector<void*> pinned;
  {
    std::lock_guard<std::mutex> l(r.mu);
    for (auto it = r.blocks.begin(); it != r.blocks.end();) {
      auto next = std::next(it);
      // A pool's blocks went with the pools (reset_device_pools).
      const block_kind k = it->second.kind;
      if (k != block_kind::symbol && k != block_kind::pooled && it->second.device == device) {
        blocks.emplace_back(reinterpret_cast<void*>(it->first), it->second.mapped);
        forget_block(r, it);
      }
      it = next;
    }
    for (auto it = r.host.begin(); it != r.host.end();) {
      if (it->second.device != device) {
        ++it;
        continue;
      }
      if (it->second.registered) {
        --r.host_registrations;
      } else {
        --r.host_allocations;
        pinned.push_back(reinterpret_cast<void*>(it->first));
      }
      it = r.host.erase(it);
    }
    for (const auto& [a, s] : r.symbols) {
      void* p = reinterpret_cast<void*>(a);
      if (s.initial.empty()) {
        std::memset(p, 0, r.blocks.at(a).size);
      } else {
        std::memcpy(p, s.initial.data(), s.initial.size());
      }
    }
  }
  for (const auto& [p, mapped] : blocks) device_release(p, mapped);
  for (void* p : pinned) host_release(p);
}

cudaError_t reserve_device_bytes(int device, size_t bytes) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const size_t cap = device_capacity();
  size_t& used = r.bytes_on_device[device_slot(device)];
  if (bytes > cap || used > cap - bytes) return fail(cudaErrorMemoryAllocation);
  used += bytes;
  return cudaSuccess;
}

void unreserve_device_bytes(int device, size_t bytes) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.bytes_on_device[device_slot(device)] -= bytes;
}

// A pool's memory starts unwritten; a piece handed out again keeps what was
// written into it (marking it afresh would race with the stream-ordered
// kernels that used it before).
void* pool_memory(size_t bytes, size_t* mapped) {
  void* p = device_alloc(bytes, mapped);
  initcheck_allocated(p, bytes, "a memory pool", nullptr);
  return p;
}

void pool_memory_release(void* p, size_t mapped) {
  initcheck_freed(p);
  device_release(p, mapped);
}

void register_pool_block(void* p, size_t size, int device) {
  ++g_alloc_calls;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.blocks[reinterpret_cast<uintptr_t>(p)] = block_info{size, device, 0, block_kind::pooled, false};
  ++r.live_blocks;
  r.live_bytes += size;
}

bool forget_pool_block(void* p) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.blocks.find(reinterpret_cast<uintptr_t>(p));
  if (it == r.blocks.end() || it->second.kind != block_kind::pooled) return false;
  r.live_bytes -= it->second.size;
  --r.live_blocks;
  r.blocks.erase(it);
  return true;
}

void reset_memory() {
  for (auto& c : g_mem_calls) c = 0;
  g_alloc_calls = 0;
}

namespace hooks {

void fail_nth_alloc(int k) { arm_fault(fault::alloc, k); }
void fail_nth_copy(int k) { arm_fault(fault::copy, k); }

size_t live_blocks() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.live_blocks;
}
size_t live_bytes() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.live_bytes;
}
size_t live_host_allocations() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.host_allocations;
}
size_t live_host_registrations() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return r.host_registrations;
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
  // A kernel's allocation is the device heap's: no edge to the host's calls.
  cudaError_t e;
  if (t_block != nullptr) {
    [[maybe_unused]] const hidden_sync h;
    e = allocate(ptr, size, block_kind::device);
  } else {
    if (const auto c = capture_forbids("cudaMalloc")) return *c;
    e = allocate(ptr, size, block_kind::device);
  }
  if (e == cudaSuccess) initcheck_allocated(*ptr, size, "cudaMalloc", __builtin_return_address(0));
  return e;
}

// Rows at multiples of 512 bytes, as a GPU aligns them for coalescing.
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  if (devPtr == nullptr || pitch == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if (width > SIZE_MAX - pitch_alignment) return fail(cudaErrorMemoryAllocation);
  const size_t p = (width + pitch_alignment - 1) / pitch_alignment * pitch_alignment;
  if (height != 0 && p > SIZE_MAX / height) return fail(cudaErrorMemoryAllocation);
  const cudaError_t e = allocate(devPtr, p * height, block_kind::device);
  if (e == cudaSuccess) *pitch = p;
  if (e == cudaSuccess) initcheck_allocated(*devPtr, p * height, "cudaMallocPitch", __builtin_return_address(0));
  return e;
}

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) return fail(cudaErrorInvalidValue);
  if (size == 0) return fail(cudaErrorInvalidValue);
  return allocate(devPtr, size, block_kind::managed);
}

cudaError_t kylcu_cpurt::free_block(void* ptr) {
  count_memory_call();
  if (ptr == nullptr) return cudaSuccess;
  registry& r = reg();
  size_t mapped = 0;
  bool pooled = false;
  {
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.blocks.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.blocks.end() || it->second.kind == block_kind::symbol) return fail(cudaErrorInvalidDevicePointer);
    pooled = it->second.kind == block_kind::pooled;
    mapped = it->second.mapped;
    if (!pooled) forget_block(r, it);
  }
  // A pool's block goes back to its pool, which keeps its memory.
  if (pooled) return pool_free_now(ptr) ? cudaSuccess : fail(cudaErrorInvalidDevicePointer);
  device_release(ptr, mapped);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  if (pHost == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  if ((flags & ~unsigned(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined)) != 0)
    return fail(cudaErrorInvalidValue);
  if (take_fault(fault::alloc)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *pHost = nullptr;
    return cudaSuccess;
  }
  // Aligned operator new, not malloc: a host free() or delete[] of it is an
  // allocation mismatch that the sanitizers report.
  void* p = ::operator new(size, std::align_val_t(host_alignment), std::nothrow);
  if (p == nullptr) return fail(cudaErrorMemoryAllocation);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.host[reinterpret_cast<uintptr_t>(p)] = host_info{size, current_device(), flags, false};
  ++r.host_allocations;
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t kylcu_cpurt::free_host_block(void* ptr) {
  count_memory_call();
  if (ptr == nullptr) return cudaSuccess;
  registry& r = reg();
  {
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.host.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.host.end() || it->second.registered) return fail(cudaErrorInvalidValue);
    r.host.erase(it);
    --r.host_allocations;
  }
  host_release(ptr);
  return cudaSuccess;
}

// Read-only and I/O registrations need what the device does not offer
// (cudaDevAttrHostRegisterReadOnlySupported is 0, and a kernel's write to
// such memory would go unnoticed here).
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  if (const cudaError_t e = device_ready()) return e;
  count_memory_call();
  const unsigned known =
      cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
  if (ptr == nullptr || size == 0 || (flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  if ((flags & (cudaHostRegisterIoMemory | cudaHostRegisterReadOnly)) != 0) return fail(cudaErrorNotSupported);
  if (reinterpret_cast<uintptr_t>(ptr) > UINTPTR_MAX - size) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (overlaps_device(r, ptr, size)) return fail(cudaErrorInvalidValue);
  if (overlaps_host(r, ptr, size)) return fail(cudaErrorHostMemoryAlreadyRegistered);
  r.host[reinterpret_cast<uintptr_t>(ptr)] = host_info{size, current_device(), flags, true};
  ++r.host_registrations;
  return cudaSuccess;
}

cudaError_t kylcu_cpurt::unregister_host(void* ptr) {
  count_memory_call();
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.host.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == r.host.end() || !it->second.registered) return fail(cudaErrorHostMemoryNotRegistered);
  r.host.erase(it);
  --r.host_registrations;
  return cudaSuccess;
}

// With unified addressing the device reaches page-locked memory at its
// host address.
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  if (pDevice == nullptr || pHost == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (find_host(r, pHost) == r.host.end()) return fail(cudaErrorInvalidValue);
  *pDevice = pHost;
  return cudaSuccess;
}

cudaError_t cudaHostGetFlags(unsigned int* pFlags, void* pHost) {
  if (pFlags == nullptr || pHost == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = find_host(r, pHost);
  if (it == r.host.end() || it->second.registered) return fail(cudaErrorInvalidValue);
  *pFlags = it->second.flags;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  if (free == nullptr || total == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const size_t cap = device_capacity();
  const size_t used = r.bytes_on_device[device_slot(current_device())];
  *total = cap;
  *free = cap > used ? cap - used : 0;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  if (attributes == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  void* p = const_cast<void*>(ptr);
  cudaPointerAttributes a{};
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const block_info* b = ptr == nullptr ? nullptr : find_range(r, ptr, 1);
  const auto h = ptr == nullptr ? r.host.end() : find_host(r, ptr);
  if (b != nullptr) {
    a.type = b->host_access ? cudaMemoryTypeManaged : cudaMemoryTypeDevice;
    a.device = b->device >= 0 ? b->device : current_device();
    a.devicePointer = p;
    a.hostPointer = b->host_access ? p : nullptr;
  } else if (h != r.host.end()) {
    a.type = cudaMemoryTypeHost;
    a.device = h->second.device;
    a.devicePointer = p;
    a.hostPointer = p;
  } else {
    // Ordinary host memory: the host reaches it, a kernel may not.
    a.type = cudaMemoryTypeUnregistered;
    a.device = cudaInvalidDeviceId;
    a.devicePointer = nullptr;
    a.hostPointer = p;
  }
  *attributes = a;
  return cudaSuccess;
}

cudaError_t kylcu_cpurt::plan_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind, memory_work* work,
                      bool* host_pageable) {
  count_memory_call();
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (!copy_fits(classify(r, dst, count), classify(r, src, count), kind)) return fail(cudaErrorInvalidValue);
  *host_pageable = pageable(r, dst, count) || pageable(r, src, count);
  *work = [dst, src, count] {
    std::memmove(dst, src, count);
    initcheck_written(dst, count);
  };
  return cudaSuccess;
}

// Each row is checked as a cudaMemcpy of it would be, and all of them
// before anything is copied.
cudaError_t kylcu_cpurt::plan_copy_2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind, memory_work* work, bool* host_pageable) {
  count_memory_call();
  if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (width == 0 || height == 0) return cudaSuccess;
  if (width > dpitch || width > spitch || dpitch > max_pitch || spitch > max_pitch)
    return fail(cudaErrorInvalidPitchValue);
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  if (!span_fits(dst, dpitch, width, height) || !span_fits(src, spitch, width, height))
    return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const side dst_span = classify_span(r, dst, dpitch, width, height);
  const side src_span = classify_span(r, src, spitch, width, height);
  for (size_t i = 0; i < height; ++i) {
    if (!copy_fits(classify_row(r, dst_span, dst, dpitch, width, i), classify_row(r, src_span, src, spitch, width, i),
                   kind))
      return fail(cudaErrorInvalidValue);
    if (dst_span != side::straddles && src_span != side::straddles) break;  // every row is alike
  }
  const size_t dspan = (height - 1) * dpitch + width, sspan = (height - 1) * spitch + width;
  *host_pageable = pageable(r, dst, dspan) || pageable(r, src, sspan);
  *work = [=] {
    for (size_t i = 0; i < height; ++i) {
      std::memmove(static_cast<char*>(dst) + i * dpitch, static_cast<const char*>(src) + i * spitch, width);
      initcheck_written(static_cast<char*>(dst) + i * dpitch, width);
    }
  };
  return cudaSuccess;
}

// Both sides on the devices named: a device block of that device, or
// managed memory or a device variable, which every device reaches.
cudaError_t kylcu_cpurt::plan_copy_peer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count, memory_work* work) {
  if (const cudaError_t e = device_ready(dstDevice)) return e;
  if (const cudaError_t e = device_ready(srcDevice)) return e;
  count_memory_call();
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const auto on = [](const block_info* b, int device) {
    const bool bound = b != nullptr && (b->kind == block_kind::device || b->kind == block_kind::pooled);
    return b != nullptr && (!bound || b->device == device);
  };
  if (!on(find_range(r, dst, count), dstDevice) || !on(find_range(r, src, count), srcDevice))
    return fail(cudaErrorInvalidValue);
  *work = [dst, src, count] {
    std::memmove(dst, src, count);
    initcheck_written(dst, count);
  };
  return cudaSuccess;
}

cudaError_t kylcu_cpurt::plan_set(void* ptr, int value, size_t count, memory_work* work) {
  count_memory_call();
  if (count == 0) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (ptr == nullptr || find_range(r, ptr, count) == nullptr) return fail(cudaErrorInvalidValue);
  *work = [ptr, value, count] {
    std::memset(ptr, value, count);
    initcheck_written(ptr, count);
  };
  return cudaSuccess;
}

cudaError_t kylcu_cpurt::plan_set_2d(void* devPtr, size_t pitch, int value, size_t width, size_t height, memory_work* work) {
  count_memory_call();
  if (width == 0 || height == 0) return cudaSuccess;
  if (devPtr == nullptr || width > pitch || !span_fits(devPtr, pitch, width, height))
    return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const side span = classify_span(r, devPtr, pitch, width, height);
  for (size_t i = 0; i < height; ++i) {
    const side row = classify_row(r, span, devPtr, pitch, width, i);
    if (row != side::device && row != side::managed) return fail(cudaErrorInvalidValue);
    if (span != side::straddles) break;  // every row is alike
  }
  *work = [=] {
    for (size_t i = 0; i < height; ++i) {
      std::memset(static_cast<char*>(devPtr) + i * pitch, value, width);
      initcheck_written(static_cast<char*>(devPtr) + i * pitch, width);
    }
  };
  return cudaSuccess;
}

// Copies to and from a device variable: it must be one that was
// registered, and the bytes must lie within it.
cudaError_t kylcu_cpurt::plan_copy_to_symbol(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind kind,
                                memory_work* work, bool* host_pageable) {
  count_memory_call();
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const block_info* s = find_symbol(r, symbol);
  if (s == nullptr) return fail(cudaErrorInvalidSymbol);
  if (const cudaError_t e = check_symbol_range(r, symbol, *s, count, offset, "cudaMemcpyToSymbol")) return e;
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (count == 0) return cudaSuccess;
  if (src == nullptr) return fail(cudaErrorInvalidValue);
  const side from = classify(r, src, count);
  if (kind == cudaMemcpyDefault ? from == side::straddles : !fits(from, kind == cudaMemcpyDeviceToDevice))
    return fail(cudaErrorInvalidValue);
  *host_pageable = pageable(r, src, count);
  char* to = const_cast<char*>(static_cast<const char*>(symbol)) + offset;
  *work = [to, src, count] { std::memmove(to, src, count); };
  return cudaSuccess;
}

cudaError_t kylcu_cpurt::plan_copy_from_symbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind,
                                  memory_work* work, bool* host_pageable) {
  count_memory_call();
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const block_info* s = find_symbol(r, symbol);
  if (s == nullptr) return fail(cudaErrorInvalidSymbol);
  if (const cudaError_t e = check_symbol_range(r, symbol, *s, count, offset, "cudaMemcpyFromSymbol")) return e;
  if (take_fault(fault::copy)) return fail(cudaErrorIllegalAddress);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr) return fail(cudaErrorInvalidValue);
  const side to = classify(r, dst, count);
  if (kind == cudaMemcpyDefault ? to == side::straddles : !fits(to, kind == cudaMemcpyDeviceToDevice))
    return fail(cudaErrorInvalidValue);
  *host_pageable = pageable(r, dst, count);
  const char* from = static_cast<const char*>(symbol) + offset;
  *work = [dst, from, count] {
    std::memmove(dst, from, count);
    initcheck_written(dst, count);
  };
  return cudaSuccess;
}

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (find_symbol(r, symbol) == nullptr) return fail(cudaErrorInvalidSymbol);
  *devPtr = const_cast<void*>(symbol);
  return cudaSuccess;
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
  if (size == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const block_info* s = find_symbol(r, symbol);
  if (s == nullptr) return fail(cudaErrorInvalidSymbol);
  *size = s->size;
  return cudaSuccess;
}

// Managed memory is where every device and the host reach it already, so
// the advice changes nothing: a hint, checked as CUDA checks it. The read-
// mostly advice names no location.
cudaError_t cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice, cudaMemLocation location) {
  if (const cudaError_t e = device_ready()) return e;
  if (advice < cudaMemAdviseSetReadMostly || advice > cudaMemAdviseUnsetAccessedBy) return fail(cudaErrorInvalidValue);
  if (advice != cudaMemAdviseSetReadMostly && advice != cudaMemAdviseUnsetReadMostly) {
    if (location.type == cudaMemLocationTypeDevice) {
      if (const cudaError_t e = device_ready(location.id)) return e;
    } else if (location.type != cudaMemLocationTypeHost && location.type != cudaMemLocationTypeHostNuma &&
               location.type != cudaMemLocationTypeHostNumaCurrent) {
      return fail(cudaErrorInvalidValue);
    }
  }
  return check_managed_range(devPtr, count);
}

cudaError_t cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice, int device) {
  cudaMemLocation where{};
  where.type = device == cudaCpuDeviceId ? cudaMemLocationTypeHost : cudaMemLocationTypeDevice;
  where.id = device == cudaCpuDeviceId ? 0 : device;
  return cudaMemAdvise(devPtr, count, advice, where);
}
