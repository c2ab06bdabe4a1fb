#include "cpurt/kylcu_cpurt.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cpurt/kylcu_cpurt_hooks.hpp"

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

std::atomic<int> g_device_count{1};
std::atomic<size_t> g_capacity{hooks::default_capacity};
std::atomic<int> g_fail_alloc{0}, g_fail_copy{0}, g_fail_launch{0};
std::atomic<int> g_injected{0};
std::atomic<bool> g_reverse{false};
std::atomic<long long> g_launch_count{0};
std::atomic<long long> g_mem_calls[64];
std::atomic<long long> g_alloc_calls{0}, g_sync_calls{0};
std::mutex g_last_mu;
hooks::launch_record g_last{dim3(0, 0, 0), dim3(0, 0, 0), false};

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

cudaError_t fail(cudaError_t e) {
  t_last_error = e;
  return e;
}

// Counts down an armed failure; true when this call is the one to fail.
bool take(std::atomic<int>& countdown) {
  int k = countdown.load();
  while (k > 0) {
    if (countdown.compare_exchange_weak(k, k - 1)) {
      if (k == 1) {
        ++g_injected;
        return true;
      }
      return false;
    }
  }
  return false;
}

bool have_device() { return g_device_count.load() > 0 && t_device < g_device_count.load(); }

void count_memory_call() { ++g_mem_calls[size_t(t_device) % 64]; }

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

// A small fixed pool of workers; a launch hands out its blocks through an
// atomic counter and the launching thread works along.
class pool {
 public:
  pool() {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned n = hw > 1 ? hw - 1 : 0;
    n = std::min(n, 31u);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~pool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void run(dim3 grid, dim3 block, void (*fn)(void*), void* ctx) {
    std::lock_guard<std::mutex> serial(launch_mu_);  // one launch at a time, like one stream
    const unsigned long long nblocks = 1ull * grid.x * grid.y * grid.z;
    job j{grid, block, fn, ctx, nblocks, g_reverse.load()};
    if (workers_.empty() || nblocks == 1) {
      work(j);
      return;
    }
    // The launching thread takes blocks too: wake one worker fewer than
    // there are blocks, so that a small grid leaves the rest asleep.
    const size_t want = size_t(std::min<unsigned long long>(nblocks - 1, workers_.size()));
    {
      std::lock_guard<std::mutex> l(mu_);
      job_ = &j;
      wanted_ = want;
      ++generation_;
    }
    if (want == workers_.size()) {
      cv_.notify_all();
    } else {
      for (size_t i = 0; i < want; ++i) cv_.notify_one();
    }
    work(j);
    std::unique_lock<std::mutex> l(mu_);
    done_cv_.wait(l, [&] { return j.active == 0; });
    job_ = nullptr;
    wanted_ = 0;
  }

 private:
  struct job {
    dim3 grid, block;
    void (*fn)(void*);
    void* ctx;
    unsigned long long nblocks;
    bool reverse;
    std::atomic<unsigned long long> next{0};
    int active = 0;  // workers inside this job, guarded by mu_
  };

  static void work(job& j) {
    gridDim = j.grid;
    blockDim = j.block;
    for (;;) {
      const unsigned long long i = j.next.fetch_add(1);
      if (i >= j.nblocks) break;
      const unsigned long long b = j.reverse ? j.nblocks - 1 - i : i;
      blockIdx = uint3{unsigned(b % j.grid.x), unsigned((b / j.grid.x) % j.grid.y),
                       unsigned(b / (1ull * j.grid.x * j.grid.y))};
      j.fn(j.ctx);
    }
  }

  void loop() {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (job_ != nullptr && generation_ != seen && wanted_ > 0); });
      if (stop_) return;
      seen = generation_;
      --wanted_;
      job* j = job_;
      ++j->active;
      l.unlock();
      work(*j);
      l.lock();
      if (--j->active == 0) done_cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mu_, launch_mu_;
  std::condition_variable cv_, done_cv_;
  job* job_ = nullptr;
  size_t wanted_ = 0;  // workers the current job still asks for
  unsigned long long generation_ = 0;
  bool stop_ = false;
};

pool& the_pool() {
  static pool p;
  return p;
}

}  // namespace

bool in_device_block(const void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return false;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return find_range(r, p, bytes) != nullptr;
}

bool reverse_thread_order() { return g_reverse.load(std::memory_order_relaxed); }

bool launch_begin(dim3 grid, dim3 block, size_t shmem, cudaStream_t stream) {
  ++g_launch_count;
  auto record = [&](bool ran) {
    std::lock_guard<std::mutex> l(g_last_mu);
    g_last = hooks::launch_record{grid, block, ran};
  };
  if (!have_device()) {
    record(false);
    fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
    return false;
  }
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  const bool ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= 0x7FFFFFFFu && grid.y <= 65535u &&
                  grid.z <= 65535u && block.x <= 1024u && block.y <= 1024u && block.z <= 64u && threads >= 1 &&
                  threads <= 1024;
  if (!ok) {
    record(false);
    fail(cudaErrorInvalidConfiguration);
    return false;
  }
  const cudaError_t extra = launch_extras(shmem, stream);
  if (extra != cudaSuccess) {
    record(false);
    fail(extra);
    return false;
  }
  if (take(g_fail_launch)) {
    record(false);
    fail(cudaErrorLaunchFailure);
    return false;
  }
  record(true);
  return true;
}

void set_last_error(cudaError_t e) { t_last_error = e; }

void launch_run(dim3 grid, dim3 block, void (*block_fn)(void*), void* ctx) {
  the_pool().run(grid, block, block_fn, ctx);
}

namespace hooks {

void set_device_count(int n) { g_device_count = n < 0 ? 0 : n; }
int device_count() { return g_device_count.load(); }
void set_capacity(size_t bytes) { g_capacity = bytes; }
size_t capacity() { return g_capacity.load(); }
void fail_nth_alloc(int k) { g_fail_alloc = k > 0 ? k : 0; }
void fail_nth_copy(int k) { g_fail_copy = k > 0 ? k : 0; }
void fail_nth_launch(int k) { g_fail_launch = k > 0 ? k : 0; }
int injected_failures() { return g_injected.load(); }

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

launch_record last_launch() {
  std::lock_guard<std::mutex> l(g_last_mu);
  return g_last;
}
long long launch_count() { return g_launch_count.load(); }
void set_reverse_thread_order(bool on) { g_reverse = on; }
long long memory_calls_on(int device) { return device < 0 ? 0 : g_mem_calls[size_t(device) % 64].load(); }
long long allocation_calls() { return g_alloc_calls.load(); }
long long device_sync_calls() { return g_sync_calls.load(); }

void reset() {
  g_device_count = 1;
  g_capacity = default_capacity;
  g_fail_alloc = 0;
  g_fail_copy = 0;
  g_fail_launch = 0;
  g_injected = 0;
  g_reverse = false;
  for (auto& c : g_mem_calls) c = 0;
  g_alloc_calls = 0;
  g_sync_calls = 0;
  {
    std::lock_guard<std::mutex> l(g_last_mu);
    g_last = launch_record{dim3(0, 0, 0), dim3(0, 0, 0), false};
  }
  t_last_error = cudaSuccess;
  t_device = 0;
  reset_cooperation();
}

}  // namespace hooks
}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (!have_device()) return fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
  count_memory_call();
  ++g_alloc_calls;
  if (take(g_fail_alloc)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  registry& r = reg();
  const size_t dev = size_t(t_device) % r.bytes_on_device.size();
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
  r.blocks[reinterpret_cast<uintptr_t>(p)] = block_info{size, t_device, mapped};
  r.live_bytes += size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (!have_device()) return fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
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
  if (!have_device()) return fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
  count_memory_call();
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
  if (take(g_fail_copy)) return fail(cudaErrorIllegalAddress);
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
  if (!have_device()) return fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
  count_memory_call();
  if (count == 0) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (ptr == nullptr || find_range(r, ptr, count) == nullptr) return fail(cudaErrorInvalidValue);
  std::memset(ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  // Launches complete before they return, so there is nothing to wait for.
  ++g_sync_calls;
  if (!have_device()) return fail(g_device_count.load() > 0 ? cudaErrorInvalidDevice : cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  const cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case kylcuErrorBarrierDeadlock: return "kylcuErrorBarrierDeadlock";
    case kylcuErrorWarpMask: return "kylcuErrorWarpMask";
    default: return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t error) {
  // A failed cooperative launch names the thread and the place.
  if (const char* detail = cooperation_error_text(error)) return detail;
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case kylcuErrorBarrierDeadlock: return "barrier deadlock";
    case kylcuErrorWarpMask: return "warp operation with a bad mask";
    default: return "unknown error";
  }
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  if (g_device_count.load() == 0) return fail(cudaErrorNoDevice);
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  const int n = g_device_count.load();
  if (n == 0) return fail(cudaErrorNoDevice);
  if (device < 0 || device >= n) return fail(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  const int n = g_device_count.load();
  *count = n;
  if (n == 0) return fail(cudaErrorNoDevice);
  return cudaSuccess;
}
