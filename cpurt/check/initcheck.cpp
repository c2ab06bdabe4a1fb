// Uninitialised reads of device memory (the initcheck build). Kernel code is
// compiled with GCC's kernel-address instrumentation in outline mode, which
// calls the __asan_load and __asan_store functions below before each access;
// they keep one bit per byte of the address space, set while a byte of a
// device block has not been written (by a kernel, a copy or a set). A load
// by a GPU thread that meets a set bit is reported with the kernel, block,
// thread and line, and fails the launch. Empty in the other builds.
#include "cpurt/host/internal.hpp"

#if defined(KYLCU_CPURT_INITCHECK)
#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

extern "C" {
void* __real_memcpy(void* dst, const void* src, size_t n);
void* __real_memmove(void* dst, const void* src, size_t n);
void* __real_memset(void* dst, int c, size_t n);
}

namespace kylcu_cpurt {
namespace {

// User space is 47 bits on x86-64: its shadow, a bit a byte, is 16 TiB of
// address space, reserved without memory; only the pages that cover device
// blocks are ever written.
constexpr unsigned address_bits = 47;
constexpr size_t shadow_bytes = size_t(1) << (address_bits - 3);

std::atomic<uint8_t*> g_shadow{nullptr};

uint8_t* shadow() {
  static uint8_t* const s = [] {
    void* m = mmap(nullptr, shadow_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      std::fprintf(stderr, "kylcu initcheck: cannot reserve %zu TiB of address space for the shadow of device memory\n",
                   shadow_bytes >> 40);
      std::abort();
    }
    uint8_t* p = static_cast<uint8_t*>(m);
    g_shadow.store(p, std::memory_order_release);
    return p;
  }();
  return s;
}

inline uint8_t load_bits(const uint8_t* s) { return __atomic_load_n(s, __ATOMIC_RELAXED); }

// The bits of shadow byte g that cover [a, a + n).
inline uint8_t mask_of(uintptr_t g, uintptr_t a, uintptr_t end) {
  const unsigned lo = g == (a >> 3) ? unsigned(a & 7) : 0;
  const unsigned hi = g == ((end - 1) >> 3) ? unsigned((end - 1) & 7) + 1 : 8;
  return uint8_t((0xffu << lo) & (0xffu >> (8 - hi)));
}

// The offset of the first byte of [a, a + n) that nothing wrote; n when
// there is none. With `all`, n unless every byte is unwritten.
size_t unwritten_at(const uint8_t* sh, uintptr_t a, size_t n, bool all) {
  const uintptr_t end = a + n;
  size_t first = n;
  for (uintptr_t g = a >> 3; g <= (end - 1) >> 3; ++g) {
    const uint8_t m = mask_of(g, a, end), bits = load_bits(sh + g) & m;
    if (all && bits != m) return n;
    if (bits != 0 && first == n) {
      first = size_t((g << 3) + unsigned(__builtin_ctz(bits)) - a);
      if (!all) return first;
    }
  }
  return first;
}

void set_bits(uintptr_t a, size_t n, bool unwritten) {
  if (n == 0 || a >> address_bits != 0) return;
  uint8_t* sh = shadow();
  const uintptr_t end = a + n;
  uintptr_t g = a >> 3;
  const uintptr_t last = (end - 1) >> 3;
  for (; g <= last; ++g) {
    const uint8_t m = mask_of(g, a, end);
    if (m == 0xff && g + 64 <= last) {
      // The whole bytes in between at once: memset, or pages given back.
      const uintptr_t upto = last;  // last may be partial
      uintptr_t from = g;
      if (!unwritten) {
        const uintptr_t page = 4096, lo = (from + page - 1) & ~(page - 1), hi = upto & ~(page - 1);
        if (hi > lo + page) {
          __real_memset(sh + from, 0, lo - from);
          madvise(sh + lo, hi - lo, MADV_DONTNEED);
          from = hi;
        }
      }
      __real_memset(sh + from, unwritten ? 0xff : 0, upto - from);
      g = upto - 1;
      continue;
    }
    if (unwritten)
      __atomic_fetch_or(sh + g, m, __ATOMIC_RELAXED);
    else if (load_bits(sh + g) & m)
      __atomic_fetch_and(sh + g, uint8_t(~m), __ATOMIC_RELAXED);
  }
}

// The device blocks tracked, for the report's line on where the bytes came from.
struct tracked {
  size_t size;
  const char* how;
  const void* site;
};
struct blocks_state {
  std::mutex mu;
  std::map<uintptr_t, tracked> blocks;
  std::set<const void*> reported;  // each place of a read once
};
blocks_state& state() {
  static blocks_state* s = new blocks_state;  // workers may report during exit
  return *s;
}

// file:line of a code address (the function's name, or the object's, when
// it has no line information), from the object's debug information: of the
// frames inlined there, the innermost outside the runtime's own headers
// (cudaMalloc's typed form, say), so that the line is the program's.
std::string where(const void* pc) {
  Dl_info info{};
  if (pc == nullptr || dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "an unknown place";
  uintptr_t at = reinterpret_cast<uintptr_t>(pc);
  // Position-independent objects are looked up by their offset.
  if (FILE* f = std::fopen(info.dli_fname, "rb")) {
    Elf64_Ehdr h{};
    if (std::fread(&h, sizeof h, 1, f) == 1 && h.e_type == ET_DYN) at -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    std::fclose(f);
  }
  char cmd[4200];
  std::snprintf(cmd, sizeof cmd, "addr2line -C -f -i -e '%s' 0x%zx 2>/dev/null", info.dli_fname, size_t(at));
  std::string fn, line;
  if (FILE* p = popen(cmd, "r")) {
    char buf[2048];
    auto next = [&](std::string& s) {
      if (!std::fgets(buf, sizeof buf, p)) return false;
      s = buf;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      const size_t discriminator = s.find(" (discriminator");
      if (discriminator != std::string::npos) s.erase(discriminator);
      return true;
    };
    std::string f, l;
    while (next(f) && next(l)) {
      if (fn.empty() || line.find("/cpurt/") != std::string::npos) {
        fn = f;
        line = l;
      }
    }
    pclose(p);
  }
  if (!line.empty() && line.compare(0, 2, "??") != 0) return line;
  if (!fn.empty() && fn != "??") return fn + " in " + info.dli_fname;
  if (info.dli_sname != nullptr) return std::string(info.dli_sname) + " in " + info.dli_fname;
  return info.dli_fname;
}

std::string describe_block(uintptr_t a) {
  blocks_state& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.blocks.upper_bound(a);
  if (it == s.blocks.begin()) return "";
  --it;
  if (a - it->first >= it->second.size) return "";
  return " (byte " + std::to_string(a - it->first) + " of a device block of " + std::to_string(it->second.size) +
         " bytes from " + it->second.how +
         (it->second.site != nullptr ? " at " + where(static_cast<const char*>(it->second.site) - 1) : "") + ")";
}

// A GPU thread read n bytes at a, the one at a + bad unwritten; pc is the
// return address of the instrumentation's call, in the kernel's code.
void report(uintptr_t a, size_t n, size_t bad, const void* pc) {
  block_run* run = t_block;
  if (run == nullptr) return;  // host code: a GPU's initcheck sees kernels only
  if (run->launch->failed()) return;
  const uint3 k = blockIdx, t = threadIdx;
  char head[320];
  std::snprintf(head, sizeof head, "uninitialised read of %zu byte%s at %p", n, n == 1 ? "" : "s",
                reinterpret_cast<void*>(a + bad));
  char thread[128];
  std::snprintf(thread, sizeof thread, ", block (%u,%u,%u), thread (%u,%u,%u)", k.x, k.y, k.z, t.x, t.y, t.z);
  // The launch's text first, before the slow lookups below, so that it is
  // this thread's; each place is printed once.
  const std::string brief = head + std::string(" in kernel ") + run->job->name + thread;
  fail_launch(*run->launch, kylcuErrorUninitializedRead, brief);
  blocks_state& s = state();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.reported.insert(pc).second) return;
  }
  const void* call = static_cast<const char*>(pc) - 1;  // the call, not what follows it
  const std::string text =
      head + describe_block(a + bad) + " in kernel " + run->job->name + thread + ", at " + where(call);
  std::fprintf(stderr, "kylcu initcheck: %s\n", text.c_str());
}

// A load of n bytes at a. Loads of 8 bytes or more may be copies of whole
// records, whose padding nobody writes field by field: those are reported
// only when none of their bytes was written.
inline void check_load(uintptr_t a, size_t n, const void* pc) {
  const uint8_t* sh = g_shadow.load(std::memory_order_relaxed);
  if (sh == nullptr || n == 0 || a >> address_bits != 0) return;
  if (n <= 8 && (a & 7) + n <= 8 && load_bits(sh + (a >> 3)) == 0) return;
  const size_t bad = unwritten_at(sh, a, n, n >= 8);
  if (bad != n) report(a, n, bad, pc);
}

// Only bytes still unwritten are touched: the shadow of host memory stays
// the zero pages it started as.
inline void note_store(uintptr_t a, size_t n) {
  const uint8_t* sh = g_shadow.load(std::memory_order_relaxed);
  if (sh == nullptr || n == 0 || a >> address_bits != 0) return;
  if ((a & 7) + n <= 8) {
    if (load_bits(sh + (a >> 3)) == 0) return;
  } else if (unwritten_at(sh, a, n, false) == n) {
    return;
  }
  set_bits(a, n, false);
}

}  // namespace

void initcheck_allocated(const void* p, size_t n, const char* how, const void* site) {
  if (p == nullptr || n == 0) return;
  set_bits(reinterpret_cast<uintptr_t>(p), n, true);
  blocks_state& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.blocks[reinterpret_cast<uintptr_t>(p)] = tracked{n, how, site};
}

void initcheck_written(const void* p, size_t n) { note_store(reinterpret_cast<uintptr_t>(p), n); }

void initcheck_freed(const void* p) {
  size_t n = 0;
  {
    blocks_state& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.blocks.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.blocks.end()) return;
    n = it->second.size;
    s.blocks.erase(it);
  }
  // The host may reuse the bytes.
  set_bits(reinterpret_cast<uintptr_t>(p), n, false);
}

}  // namespace kylcu_cpurt

using kylcu_cpurt::check_load;
using kylcu_cpurt::note_store;

#define KYLCU_INITCHECK_SIZED(n)                                                                    \
  extern "C" void __asan_load##n##_noabort(uintptr_t a) { check_load(a, n, __builtin_return_address(0)); } \
  extern "C" void __asan_store##n##_noabort(uintptr_t a) { note_store(a, n); }
KYLCU_INITCHECK_SIZED(1)
KYLCU_INITCHECK_SIZED(2)
KYLCU_INITCHECK_SIZED(4)
KYLCU_INITCHECK_SIZED(8)
KYLCU_INITCHECK_SIZED(16)
#undef KYLCU_INITCHECK_SIZED

extern "C" void __asan_loadN_noabort(uintptr_t a, size_t n) { check_load(a, n, __builtin_return_address(0)); }
extern "C" void __asan_storeN_noabort(uintptr_t a, size_t n) { note_store(a, n); }
// Before a call that does not return (a throw), and around a file's dynamic
// initialisers: nothing to unpoison or check here.
extern "C" void __asan_handle_no_return() {}
extern "C" void __asan_before_dynamic_init(const char*) {}
extern "C" void __asan_after_dynamic_init() {}

// The C library's copies, which the instrumentation does not see into: the
// link sends every call of the program's and the library's objects here
// (--wrap). The destination is written; a kernel's source is read, as a
// copy of a record would be.
extern "C" void* __wrap_memcpy(void* dst, const void* src, size_t n) {
  if (kylcu_cpurt::t_block != nullptr) check_load(reinterpret_cast<uintptr_t>(src), n, __builtin_return_address(0));
  note_store(reinterpret_cast<uintptr_t>(dst), n);
  return __real_memcpy(dst, src, n);
}
extern "C" void* __wrap_memmove(void* dst, const void* src, size_t n) {
  if (kylcu_cpurt::t_block != nullptr) check_load(reinterpret_cast<uintptr_t>(src), n, __builtin_return_address(0));
  note_store(reinterpret_cast<uintptr_t>(dst), n);
  return __real_memmove(dst, src, n);
}
extern "C" void* __wrap_memset(void* dst, int c, size_t n) {
  note_store(reinterpret_cast<uintptr_t>(dst), n);
  return __real_memset(dst, c, n);
}
#endif
