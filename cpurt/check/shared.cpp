// Shared memory that AddressSanitizer sees: the heap blocks of translated
// __shared__ variables, the registry that names them and the workers'
// dynamic shared memory, and the line added to the sanitizer's report of a
// bad access to one of them (the variable, the kernel, the block, the
// thread); the kernel's line before UndefinedBehaviorSanitizer's reports.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cpurt/host/internal.hpp"

#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kylcu_cpurt {
namespace {

struct shared_block {
  const char* begin;
  size_t bytes;
  size_t align;
  bool dynamic;
  shared_name where;  // a __shared__ variable's name and place
};

// Never destroyed: workers end (and free their blocks) during exit.
struct shared_registry {
  std::mutex mu;
  std::vector<shared_block> blocks;
};

shared_registry& registry() {
  static shared_registry* r = new shared_registry;
  return *r;
}

// The blocks of this thread's __shared__ variables, freed when it ends.
struct owned_blocks {
  std::vector<shared_block> blocks;
  ~owned_blocks() {
    shared_registry& r = registry();
    {
      std::lock_guard<std::mutex> l(r.mu);
      for (const shared_block& b : blocks)
        r.blocks.erase(std::remove_if(r.blocks.begin(), r.blocks.end(),
                                      [&](const shared_block& x) { return x.begin == b.begin; }),
                       r.blocks.end());
    }
    for (const shared_block& b : blocks) ::operator delete(const_cast<char*>(b.begin), std::align_val_t(b.align));
  }
};

#if defined(KYLCU_CPURT_ASAN)
// The registered block that the sanitizer described as the region at
// `region` (the access may lie in its redzones); false when none.
bool find_block(const void* region, shared_block& out) {
  shared_registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  for (const shared_block& b : r.blocks) {
    if (b.begin == region) {
      out = b;
      return true;
    }
  }
  return false;
}

// Called by the sanitizer after it has printed a report: one more line when
// the bad address belongs to shared memory.
void report_line(const char*) {
  void* addr = __asan_get_report_address();
  void* region = nullptr;
  size_t region_size = 0;
  if (addr == nullptr || __asan_locate_address(addr, nullptr, 0, &region, &region_size) == nullptr) return;
  shared_block b;
  if (region == nullptr || !find_block(region, b)) {
    // Any other memory (global, managed, a stack): the kernel, block and
    // thread that made the bad access, if a GPU thread did.
    if (const block_run* run = t_block) {
      const uint3 k = blockIdx, t = threadIdx;
      const size_t size = __asan_get_report_access_size();
      std::fprintf(stderr, "kylcu-cpurt: the %s of %zu byte%s at %p in kernel %s, block (%u,%u,%u), thread (%u,%u,%u)\n",
                   __asan_get_report_access_type() != 0 ? "write" : "read", size, size == 1 ? "" : "s", addr,
                   run->job->name, k.x, k.y, k.z, t.x, t.y, t.z);
    }
    return;
  }
  const long long at = static_cast<const char*>(addr) - b.begin;
  const char* what = __asan_get_report_access_type() != 0 ? "write" : "read";
  const size_t size = __asan_get_report_access_size();
  std::string where;
  if (b.dynamic) {
    std::string detail;
    if (const block_run* run = t_block) detail = std::to_string(run->launch->shmem) + " bytes in this launch";
    const shared_name* n = b.begin == worker_dynamic_shared() ? dynamic_shared_name() : nullptr;
    if (n != nullptr)
      detail += std::string(detail.empty() ? "" : "; ") + "extern __shared__ " + n->name + ", declared at " + n->file +
                ":" + std::to_string(n->line);
    where = "the dynamic shared memory" + (detail.empty() ? std::string() : " (" + detail + ")");
  } else {
    where = std::string("__shared__ ") + b.where.name + " (" + std::to_string(b.bytes) + " bytes, declared at " +
            b.where.file + ":" + std::to_string(b.where.line) + ")";
  }
  std::string kernel = " on a thread that runs no kernel";
  if (const block_run* run = t_block) {
    const uint3 k = blockIdx, t = threadIdx;
    char buf[128];
    std::snprintf(buf, sizeof buf, ", block (%u,%u,%u), thread (%u,%u,%u)", k.x, k.y, k.z, t.x, t.y, t.z);
    kernel = std::string(" in kernel ") + run->job->name + buf;
  }
  std::fprintf(stderr, "kylcu-cpurt: the %s of %zu byte%s at byte %lld of %s%s\n", what, size, size == 1 ? "" : "s", at,
               where.c_str(), kernel.c_str());
}

// The report line is added once a block is registered, and only then: a
// program that sets its own callback and has no shared memory keeps it.
void arm_report() {
  static const bool armed = (__asan_set_error_report_callback(&report_line), true);
  (void)armed;
}

void add_block(const shared_block& b) {
  shared_registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.blocks.push_back(b);
  arm_report();
}
#endif

}  // namespace

#if defined(KYLCU_CPURT_ASAN)
// AddressSanitizer calls this as a report begins: a bad access made by a
// GPU thread gets the line that names it at the report's end, whatever
// memory it was. Weak, so that a program's own hook wins.
extern "C" __attribute__((weak)) void __asan_on_error() {
  if (t_block != nullptr) arm_report();
}

// UndefinedBehaviorSanitizer (beside it in the asan preset) calls this just
// before each report it prints, such as an index past a __shared__ array's
// bound: the line before it names the kernel. Weak, so that a program's own
// hook wins.
extern "C" __attribute__((weak)) void __ubsan_on_report() {
  const block_run* run = t_block;
  if (run == nullptr) return;
  const uint3 k = blockIdx, t = threadIdx;
  std::fprintf(stderr, "kylcu-cpurt: in kernel %s, block (%u,%u,%u), thread (%u,%u,%u):\n", run->job->name, k.x, k.y,
               k.z, t.x, t.y, t.z);
}
#endif

void dynamic_shared_allocated(const void* p, size_t bytes) {
#if defined(KYLCU_CPURT_ASAN)
  // Nothing is addressable until a launch gives the buffer its bytes.
  __asan_poison_memory_region(p, bytes);
  add_block(shared_block{static_cast<const char*>(p), bytes, 64, true, shared_name{"", "", 0}});
#else
  (void)p;
  (void)bytes;
#endif
}

void* shared_allocate(size_t bytes, size_t align, const char* name, const char* file, int line) {
  void* p = ::operator new(bytes, std::align_val_t(align));
  const shared_block b{static_cast<const char*>(p), bytes, align, false, shared_name{name, file, line}};
  static thread_local owned_blocks owned;
  owned.blocks.push_back(b);
#if defined(KYLCU_CPURT_ASAN)
  add_block(b);
#endif
  return p;
}

}  // namespace kylcu_cpurt
