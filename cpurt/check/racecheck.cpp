// The racecheck build: ThreadSanitizer sees every GPU thread as a fiber of
// its own and a happens-before edge wherever CUDA synchronises (barriers,
// warp and group meetings, fences with atomics, the start and the waited-for
// end of a launch), so that a race between two GPU threads, or between a
// kernel and the host, is reported with both accesses; the report then
// fails the launch with kylcuErrorRace. Empty in the other builds.
#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_TSAN)
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/tsan_interface.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/internal.hpp"

// The report's data and the thread-wide ignore, which libtsan exports and
// its header does not declare.
extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count, int* mop_count,
                           int* loc_count, int* mutex_count, int* thread_count, int* unique_tid_count,
                           void** sleep_trace, unsigned long trace_size);
int __tsan_get_report_mop(void* report, unsigned long idx, int* tid, void** addr, int* size, int* write, int* atomic,
                          void** trace, unsigned long trace_size);
int __tsan_get_report_loc(void* report, unsigned long idx, const char** type, void** addr, unsigned long* start,
                          unsigned long* size, int* tid, int* fd, int* suppressable, void** trace,
                          unsigned long trace_size);
int __tsan_get_report_thread(void* report, unsigned long idx, int* tid, unsigned long* os_id, int* running,
                             const char** name, int* parent_tid, void** trace, unsigned long trace_size);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace kylcu_cpurt {

thread_local race_thread* t_race_thread = nullptr;

namespace {

struct shared_range {
  const char* p;
  size_t bytes;
};
std::mutex g_shared_mu;  // hidden from ThreadSanitizer: it orders no two blocks
std::vector<shared_range>* g_shared = new std::vector<shared_range>;  // never destroyed: used at exit
thread_local const void* t_shared_buffer = nullptr;

bool in_dynamic_shared(const void* a) {
  const char* c = static_cast<const char*>(a);
  hidden_lock l(g_shared_mu);
  return std::any_of(g_shared->begin(), g_shared->end(),
                     [c](const shared_range& r) { return c >= r.p && c < r.p + r.bytes; });
}

void note_read(race_thread& r, const void* p) {
  if (r.reads > 0 && r.read[(r.reads - 1) % 16] == p) return;
  r.read[r.reads % 16] = p;
  ++r.reads;
}

void block_acquire();

void acquire_reads(race_thread& r) {
  if (r.reads == 0) return;
  for (unsigned i = 0; i < std::min(r.reads, 16u); ++i) __tsan_acquire(const_cast<void*>(r.read[i]));
  r.reads = 0;
  block_acquire();
}

// One side of a race: a GPU thread by its fiber's name, a stream's thread,
// or the host.
struct side {
  bool gpu = false;
  std::string where = "the host";
  std::string kernel;
};

side side_of(void* report, int threads, int tid) {
  side s;
  for (int i = 0; i < threads; ++i) {
    int t = 0, running = 0, parent = 0;
    unsigned long os = 0;
    const char* name = nullptr;
    void* trace[1];
    if (!__tsan_get_report_thread(report, unsigned(i), &t, &os, &running, &name, &parent, trace, 1) || t != tid)
      continue;
    unsigned b[3], th[3];
    int used = 0;
    if (name != nullptr && std::sscanf(name, "block (%u,%u,%u) thread (%u,%u,%u) of %n", &b[0], &b[1], &b[2], &th[0],
                                       &th[1], &th[2], &used) == 6) {
      s.gpu = true;
      s.where = std::string(name, size_t(used) - 4);
      s.kernel = name + used;
    } else if (name != nullptr && std::strcmp(name, stream_thread_name) == 0) {
      s.where = "a stream's copy, set or host function";
    }
  }
  return s;
}

std::string kind_of(void* report, int locs, const void* addr) {
  std::string k = memory_kind(addr);
  if (!k.empty()) return k;
  if (in_dynamic_shared(addr)) return "shared memory (the dynamic buffer)";
  const char* type = "";
  if (locs > 0) {
    void* a = nullptr;
    unsigned long start = 0, size = 0;
    int tid = 0, fd = 0, suppressable = 0;
    void* trace[1];
    __tsan_get_report_loc(report, 0, &type, &a, &start, &size, &tid, &fd, &suppressable, trace, 1);
  }
  // A __shared__ variable is a thread-local of the thread that runs the block.
  if (std::strcmp(type, "tls") == 0) return "shared memory (a __shared__ variable)";
  if (std::strcmp(type, "stack") == 0) return "a thread's stack";
  return "host memory";
}


// --- the check between blocks ------------------------------------------
// ThreadSanitizer orders accesses by the clocks of the threads that made
// them, and a GPU thread that gets a fiber, a thread id or a stack that an
// earlier one had inherits what that one had met (a barrier then spreads
// it to its whole block): two blocks far enough apart in a launch of many
// threads look ordered to it. So the
// accesses of one launch's blocks to memory that is neither a stack nor
// shared memory are kept here too, per 4 bytes: the last write and two
// reads, each with its block, thread, place and the launch's clock. Blocks
// are ordered only as CUDA orders them: an atomic (its block's accesses
// before it come before whatever another block does after one of its own,
// as a fence with an atomic would give), and grid.sync. Only one block's
// accesses of each granule in a launch reach ThreadSanitizer, which then
// still sees them against the host's and other launches', but never finds
// (and misnames) a race between two blocks of one launch.

struct spin {
  unsigned char v = 0;
  void lock() {
    while (__atomic_exchange_n(&v, 1, __ATOMIC_ACQUIRE) != 0)
      while (__atomic_load_n(&v, __ATOMIC_RELAXED) != 0) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
  }
  void unlock() { __atomic_store_n(&v, 0, __ATOMIC_RELEASE); }
};

struct spin_guard {
  spin& s;
  explicit spin_guard(spin& x) : s(x) { s.lock(); }
  ~spin_guard() { s.unlock(); }
};

// One access: its place (the return address into the kernel, 48 bits),
// thread in the block (10 bits) and bytes of the granule (4 bits); its
// block in the grid; the launch's clock when it was made.
struct access_rec {
  uint64_t word = 0;  // 0: none
  uint32_t block = 0;
  uint32_t time = 0;
  bool some() const { return word != 0; }
  const void* pc() const { return reinterpret_cast<const void*>(word & ((uint64_t(1) << 48) - 1)); }
  unsigned thread() const { return unsigned(word >> 48) & 1023u; }
  unsigned mask() const { return unsigned(word >> 58) & 15u; }
};

access_rec make_rec(const void* pc, unsigned thread, unsigned mask, uint32_t block, uint32_t time) {
  access_rec r;
  r.word = (reinterpret_cast<uint64_t>(pc) & ((uint64_t(1) << 48) - 1)) | (uint64_t(thread & 1023u) << 48) |
           (uint64_t(mask) << 58);
  r.block = block;
  r.time = time;
  return r;
}

// What is known of 4 bytes: a cache line.
struct cell {
  spin mu;
  unsigned char mixed;  // two blocks wrote different bytes of it: no longer followed
  unsigned char many;   // read by more blocks than the two kept
  unsigned char pad;
  uint32_t launch;      // the launch whose accesses these are (0: none)
  uint32_t owner;       // the block whose accesses ThreadSanitizer sees
  uint32_t pad2;
  access_rec w, r1, r2;
};
static_assert(sizeof(cell) == 64, "a cell is a cache line");

// The cells of each 4 MiB of the address space, made on first use
// (untouched pages cost nothing); mapped with the system call itself, out
// of ThreadSanitizer's sight.
constexpr unsigned region_bits = 22;
constexpr size_t regions = size_t(1) << (47 - region_bits);
constexpr size_t cells_per_region = (size_t(1) << region_bits) / 4;

void* raw_map(size_t bytes) {
  void* p = reinterpret_cast<void*>(
      syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  return p == MAP_FAILED ? nullptr : p;
}

cell** g_regions = nullptr;
spin g_regions_mu;

cell* region_at(uintptr_t r, bool make) {
  cell** top = __atomic_load_n(&g_regions, __ATOMIC_ACQUIRE);
  if (top == nullptr) {
    if (!make) return nullptr;
    spin_guard l(g_regions_mu);
    top = g_regions;
    if (top == nullptr) {
      top = static_cast<cell**>(raw_map(regions * sizeof(cell*)));
      if (top == nullptr) return nullptr;
      __atomic_store_n(&g_regions, top, __ATOMIC_RELEASE);
    }
  }
  cell* c = __atomic_load_n(&top[r], __ATOMIC_ACQUIRE);
  if (c != nullptr || !make) return c;
  spin_guard l(g_regions_mu);
  c = top[r];
  if (c == nullptr) {
    c = static_cast<cell*>(raw_map(cells_per_region * sizeof(cell)));
    __atomic_store_n(&top[r], c, __ATOMIC_RELEASE);
  }
  return c;
}

inline cell* cell_of(uintptr_t a) {
  if ((a >> 47) != 0) return nullptr;
  cell* c = region_at(a >> region_bits, true);
  return c == nullptr ? nullptr : c + ((a & ((uintptr_t(1) << region_bits) - 1)) >> 2);
}

// Zeroes cells word by word: the C library's memset is ThreadSanitizer's
// to watch.
void clear(char* lo, char* hi) {
  for (uint64_t* w = reinterpret_cast<uint64_t*>(lo); w < reinterpret_cast<uint64_t*>(hi); ++w)
    __atomic_store_n(w, 0, __ATOMIC_RELAXED);
}

// Freed memory starts afresh (a block that mallocs in a kernel may get
// what another freed).
void forget_range(uintptr_t a, size_t n) {
  const uintptr_t end = a + n;
  while (a < end) {
    const uintptr_t r = a >> region_bits;
    const uintptr_t region_end = std::min(end, (r + 1) << region_bits);
    if (cell* c = r < regions ? region_at(r, false) : nullptr) {
      cell* from = c + ((a & ((uintptr_t(1) << region_bits) - 1)) >> 2);
      cell* to = c + (((region_end - 1) & ((uintptr_t(1) << region_bits) - 1)) >> 2) + 1;
      const size_t page = 4096;
      char* lo = reinterpret_cast<char*>(from);
      char* hi = reinterpret_cast<char*>(to);
      char* lo_page = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(lo) + page - 1) & ~(page - 1));
      char* hi_page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(hi) & ~(page - 1));
      if (hi_page > lo_page + 16 * page) {
        clear(lo, lo_page);
        syscall(SYS_madvise, lo_page, size_t(hi_page - lo_page), MADV_DONTNEED);
        clear(hi_page, hi);
      } else {
        clear(lo, hi);
      }
    }
    a = region_end;
  }
}

void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) {
  if (p == nullptr || __atomic_load_n(&g_regions, __ATOMIC_ACQUIRE) == nullptr) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if ((a >> 47) != 0 || region_at(a >> region_bits, false) == nullptr) return;
  forget_range(a, __sanitizer_get_allocated_size(p));
}

// The launch's clock: it moves at each release, so that an access made
// before a block's release has an earlier time than the release.
std::atomic<uint32_t> g_clock{1};
std::atomic<uint32_t> g_launch_tags{0};

// A block's releases (the clock after each, in order) and the latest
// clock it acquired. The launches' records are the C library's memory, not
// operator new's, which programs may count.
struct block_clock {
  spin mu;
  uint32_t acquired;
  uint32_t count, capacity;
  uint32_t* releases;
};

// Grids of more blocks than this are not followed between blocks.
constexpr unsigned long long max_followed_blocks = 1ull << 21;

struct grid_state {
  const launch_state* ls;
  uint32_t tag;
  dim3 grid, block;
  block_clock* blocks;  // null: not followed between blocks
};

// The launches running now (past this many at once, a launch is not
// followed between blocks).
constexpr size_t max_grids = 1024;
spin g_grids_mu;
grid_state* g_grids[max_grids];

// The running block, on its worker.
struct block_ctx {
  grid_state* g = nullptr;  // null: no block of a followed launch
  uint32_t block = 0;
  bool dirty = false;  // accesses since the block's last release
  const char* tls_lo = nullptr;  // the worker's own stack and static thread-locals (its __shared__ variables)
  const char* tls_hi = nullptr;
  const char* dyn_lo = nullptr;  // its dynamic shared memory
  const char* dyn_hi = nullptr;
};
thread_local block_ctx t_ctx;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// KYLCU_RACECHECK_CONTINUE: every race is reported (each pair of places
// once) and no launch fails for one, so that the program runs to its end.
const bool g_continue = env_on("KYLCU_RACECHECK_CONTINUE");

spin g_pairs_mu;
std::set<std::pair<const void*, const void*>>* g_pairs = new std::set<std::pair<const void*, const void*>>;

void block_release() {
  block_ctx& c = t_ctx;
  if (c.g == nullptr || !c.dirty || c.g->blocks == nullptr) return;
  c.dirty = false;
  const uint32_t r = g_clock.fetch_add(1, std::memory_order_relaxed) + 1;
  block_clock& b = c.g->blocks[c.block];
  spin_guard l(b.mu);
  if (b.count == b.capacity) {
    const uint32_t capacity = b.capacity == 0 ? 4 : 2 * b.capacity;
    uint32_t* grown = static_cast<uint32_t*>(std::realloc(b.releases, capacity * sizeof(uint32_t)));
    if (grown == nullptr) return;
    b.releases = grown;
    b.capacity = capacity;
  }
  b.releases[b.count++] = r;
}

void block_acquire() {
  block_ctx& c = t_ctx;
  if (c.g == nullptr || c.g->blocks == nullptr) return;
  __atomic_store_n(&c.g->blocks[c.block].acquired, g_clock.load(std::memory_order_relaxed), __ATOMIC_RELAXED);
}

// True when the earlier access of another block comes before one of the
// running block now.
bool ordered(const access_rec& e) {
  block_ctx& c = t_ctx;
  if (c.g->blocks == nullptr) return true;
  const uint32_t acquired = __atomic_load_n(&c.g->blocks[c.block].acquired, __ATOMIC_RELAXED);
  block_clock& b = c.g->blocks[e.block];
  spin_guard l(b.mu);
  // The first release after the access.
  uint32_t lo = 0, hi = b.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (b.releases[mid] <= e.time)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < b.count && b.releases[lo] <= acquired;
}

std::string index_name(unsigned long long i, dim3 d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%llu,%llu,%llu)", i % d.x, i / d.x % d.y, i / (1ull * d.x * d.y));
  return buf;
}

std::string place_of(const void* pc) {
  char buf[1024];
  buf[0] = '\0';
  __sanitizer_symbolize_pc(const_cast<char*>(static_cast<const char*>(pc)) - 1, "%f %s:%l", buf, sizeof buf);
  return buf;
}

__attribute__((noinline)) void report_grid_race(const void* addr, const access_rec& before, bool before_write,
                                                unsigned size, bool write, const void* pc) {
  block_ctx& c = t_ctx;
  const race_quiet quiet;
  {
    const std::pair<const void*, const void*> key = std::minmax(pc, before.pc());
    spin_guard l(g_pairs_mu);
    if (!g_pairs->insert(key).second) return;
  }
  const hidden_sync hidden;
  const dim3 bd = c.g->block, gd = c.g->grid;
  const unsigned long long me = threadIdx.x + 1ull * bd.x * (threadIdx.y + 1ull * bd.y * threadIdx.z);
  const std::string now = "block " + index_name(c.block, gd) + " thread " + index_name(me, bd);
  const std::string then = "block " + index_name(before.block, gd) + " thread " + index_name(before.thread(), bd);
  std::string kind = memory_kind(addr);
  if (kind.empty()) kind = "memory";
  char at[32];
  std::snprintf(at, sizeof at, "%p", addr);
  const std::string text = "a data race on " + kind + " at " + at + " between " + now + " and " + then +
                           " in kernel " + c.g->ls->job->name;
  std::fprintf(stderr,
               "kylcu racecheck: %s\n    %s of size %u by %s at %s\n    previous %s by %s at %s\n",
               text.c_str(), write ? "write" : "read", size, now.c_str(), place_of(pc).c_str(),
               before_write ? "write" : "read", then.c_str(), place_of(before.pc()).c_str());
  if (!g_continue) fail_launch(*t_block->launch, kylcuErrorRace, text);
}

inline bool followed(const char* a) {
  race_thread* r = t_race_thread;
  // Not the runtime's own work in a GPU thread either (a device-side
  // cudaMalloc's registry, under the lock it hides): its order is its lock's.
  if (r == nullptr || r->quiet != 0 || t_hidden != 0) return false;
  const block_ctx& c = t_ctx;
  if (c.g == nullptr) return false;
  if (a >= r->stack_lo && a < r->stack_hi) return false;
  if (a >= c.tls_lo && a < c.tls_hi) return false;
  if (a >= c.dyn_lo && a < c.dyn_hi) return false;
  return true;
}

// One granule's part of an access by the running block; true when
// ThreadSanitizer is to see it (the block is the one it follows there).
bool granule_access(cell& k, const char* addr, unsigned mask, unsigned size, bool write, const void* pc) {
  block_ctx& c = t_ctx;
  const uint32_t me = c.block;
  struct found {
    access_rec rec;
    bool write = false;
    bool any = false;
  } race;
  bool forward;
  {
    spin_guard l(k.mu);
    if (k.launch != c.g->tag) {
      k.launch = c.g->tag;
      k.owner = me;
      k.mixed = k.many = 0;
      k.w = k.r1 = k.r2 = access_rec{};
    }
    forward = k.owner == me;
    if (k.mixed) return forward;
    const uint32_t now = g_clock.load(std::memory_order_relaxed);
    const unsigned thread = unsigned(threadIdx.x + c.g->block.x * (threadIdx.y + c.g->block.y * threadIdx.z));
    if (k.w.some() && k.w.block != me) {
      if ((k.w.mask() & mask) == 0) {
        if (write) {
          k.mixed = 1;
          return forward;
        }
      } else if (!ordered(k.w)) {
        race.rec = k.w;
        race.write = true;
        race.any = true;
      }
    }
    if (write) {
      for (const access_rec* r : {&k.r1, &k.r2})
        if (!race.any && r->some() && r->block != me && (r->mask() & mask) != 0 && !ordered(*r)) {
          race.rec = *r;
          race.any = true;
        }
      const unsigned m = k.w.some() && k.w.block == me ? (k.w.mask() | mask) : mask;
      k.w = make_rec(pc, thread, m, me, now);
      k.r1 = k.r2 = access_rec{};
      k.many = 0;
    } else if (!k.r1.some() || k.r1.block == me) {
      k.r1 = make_rec(pc, thread, mask | (k.r1.some() ? k.r1.mask() : 0), me, now);
    } else if (!k.r2.some() || k.r2.block == me) {
      k.r2 = make_rec(pc, thread, mask | (k.r2.some() ? k.r2.mask() : 0), me, now);
    } else {
      k.many = 1;
    }
  }
  if (race.any) report_grid_race(addr, race.rec, race.write, size, write, pc);
  return forward;
}

bool grid_access(const void* p, unsigned size, bool write, const void* pc) {
  const char* a = static_cast<const char*>(p);
  if (size == 0 || !followed(a)) return true;
  t_ctx.dirty = true;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(a), end = begin + size;
  bool forward = true;
  for (uintptr_t g = begin & ~uintptr_t(3); g < end; g += 4) {
    cell* k = cell_of(g);
    if (k == nullptr) return true;
    const uintptr_t lo = std::max(g, begin), hi = std::min(g + 4, end);
    const unsigned mask = ((1u << (hi - lo)) - 1) << (lo - g);
    const bool f = granule_access(*k, a, mask, size, write, pc);
    if (g == (begin & ~uintptr_t(3))) forward = f;
  }
  return forward;
}

template <class F>
F real_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const bool g_hooks = (__sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free), true);

// (Each quiet: the containers' code may be an instrumented copy, and these
// locks are not ThreadSanitizer's.)
void grid_launch_start(launch_state& ls) {
  grid_state* g = static_cast<grid_state*>(std::calloc(1, sizeof(grid_state)));
  if (g == nullptr) return;
  g->ls = &ls;
  g->tag = g_launch_tags.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g->tag == 0) g->tag = g_launch_tags.fetch_add(1, std::memory_order_relaxed) + 1;
  g->grid = ls.job->grid;
  g->block = ls.job->block;
  const unsigned long long n = 1ull * g->grid.x * g->grid.y * g->grid.z;
  if (n <= max_followed_blocks) g->blocks = static_cast<block_clock*>(std::calloc(n, sizeof(block_clock)));
  {
    spin_guard l(g_grids_mu);
    for (grid_state*& slot : g_grids)
      if (slot == nullptr) {
        slot = g;
        return;
      }
  }
  std::free(g->blocks);
  std::free(g);
}

void grid_launch_end(launch_state& ls) {
  grid_state* g = nullptr;
  {
    spin_guard l(g_grids_mu);
    for (grid_state*& slot : g_grids)
      if (slot != nullptr && slot->ls == &ls) {
        g = slot;
        slot = nullptr;
        break;
      }
  }
  if (g == nullptr) return;
  if (g->blocks != nullptr) {
    const unsigned long long n = 1ull * g->grid.x * g->grid.y * g->grid.z;
    for (unsigned long long i = 0; i < n; ++i) std::free(g->blocks[i].releases);
  }
  std::free(g->blocks);
  std::free(g);
}

bool is_grid_phase(const void* phase) {
  const block_ctx& c = t_ctx;
  return c.g != nullptr && (phase == &c.g->ls->race_grid[0] || phase == &c.g->ls->race_grid[1]);
}

}  // namespace

race_quiet::race_quiet() {
  __tsan_ignore_thread_begin();
  if (race_thread* r = t_race_thread) ++r->quiet;
}
race_quiet::~race_quiet() {
  if (race_thread* r = t_race_thread) --r->quiet;
  __tsan_ignore_thread_end();
}

void racecheck_launch_start(launch_state& ls) {
  __tsan_release(&ls.race_start);
  grid_launch_start(ls);
}

void racecheck_launch_end(launch_state& ls) {
  __tsan_acquire(&ls.race_end);
  grid_launch_end(ls);
}

void race_name_fiber(void* f, const char* kernel, uint3 block, uint3 thread) {
  char name[256];
  std::snprintf(name, sizeof name, "block (%u,%u,%u) thread (%u,%u,%u) of %s", block.x, block.y, block.z, thread.x,
                thread.y, thread.z, kernel);
  __tsan_set_fiber_name(f, name);
}

void race_thread_start(const launch_state& ls) { __tsan_acquire(const_cast<char*>(&ls.race_start)); }

void race_thread_end(const launch_state& ls) { __tsan_release(const_cast<char*>(&ls.race_end)); }

void race_barrier_arrive(void* phase) {
  if (race_thread* r = t_race_thread) acquire_reads(*r);
  __tsan_release(phase);
  if (is_grid_phase(phase)) block_release();
}

void race_shared_buffer(const void* p, size_t bytes) {
  hidden_lock l(g_shared_mu);
  if (t_shared_buffer != nullptr)
    g_shared->erase(std::remove_if(g_shared->begin(), g_shared->end(),
                                   [](const shared_range& r) { return r.p == t_shared_buffer; }),
                    g_shared->end());
  t_shared_buffer = p;
  if (p != nullptr) g_shared->push_back(shared_range{static_cast<const char*>(p), bytes});
}

// CUDA's atomics are relaxed: an edge comes only with a fence. After one,
// the thread's read-modify-writes release (before, for what it wrote, and
// after, for the operation itself); what an atomic read is acquired at the
// thread's next fence or block barrier.
void race_atomic_begin(const void* p) {
  race_thread* r = t_race_thread;
  if (r == nullptr || !r->fenced) return;
  __tsan_release(const_cast<void*>(p));
  block_release();
}

void race_atomic_end(const void* p) {
  race_thread* r = t_race_thread;
  if (r == nullptr) return;
  if (r->fenced) __tsan_release(const_cast<void*>(p));
  note_read(*r, p);
}

void race_fence() {
  race_thread* r = t_race_thread;
  if (r == nullptr) return;
  acquire_reads(*r);
  r->fenced = true;
}

void race_block_open(const launch_state& ls) {
  block_ctx& c = t_ctx;
  c = block_ctx{};
  {
    spin_guard l(g_grids_mu);
    for (grid_state* g : g_grids)
      if (g != nullptr && g->ls == &ls) c.g = g;
  }
  if (c.g == nullptr) return;
  const dim3 gd = c.g->grid;
  c.block = uint32_t(blockIdx.x + 1ull * gd.x * (blockIdx.y + 1ull * gd.y * blockIdx.z));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* lo = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    c.tls_lo = static_cast<const char*>(lo);
    c.tls_hi = c.tls_lo + size;
  }
  if (t_shared_buffer != nullptr) {
    c.dyn_lo = static_cast<const char*>(t_shared_buffer);
    c.dyn_hi = c.dyn_lo + max_shared_per_block_optin;
  }
  (void)g_hooks;
}

void race_block_close() { t_ctx = block_ctx{}; }

void race_grid_release() {
  if (t_race_thread == nullptr) return;
  t_ctx.dirty = true;
  block_release();
}

void race_grid_acquire() {
  if (t_race_thread != nullptr) block_acquire();
}

void race_barrier_leave(void* phase) {
  __tsan_acquire(phase);
  if (is_grid_phase(phase)) block_acquire();
}

}  // namespace kylcu_cpurt

// The accesses of instrumented code: ThreadSanitizer's own entry points,
// which the check between blocks sees first.
#define KYLCU_ACCESS(name, size, write)                                                              \
  extern "C" void name(void* p) {                                                                   \
    static void (*const real)(void*) = kylcu_cpurt::real_function<void (*)(void*)>(#name);         \
    if (kylcu_cpurt::grid_access(p, size, write, __builtin_return_address(0))) real(p);             \
  }
KYLCU_ACCESS(__tsan_read1, 1, false)
KYLCU_ACCESS(__tsan_read2, 2, false)
KYLCU_ACCESS(__tsan_read4, 4, false)
KYLCU_ACCESS(__tsan_read8, 8, false)
KYLCU_ACCESS(__tsan_read16, 16, false)
KYLCU_ACCESS(__tsan_write1, 1, true)
KYLCU_ACCESS(__tsan_write2, 2, true)
KYLCU_ACCESS(__tsan_write4, 4, true)
KYLCU_ACCESS(__tsan_write8, 8, true)
KYLCU_ACCESS(__tsan_write16, 16, true)
KYLCU_ACCESS(__tsan_unaligned_read2, 2, false)
KYLCU_ACCESS(__tsan_unaligned_read4, 4, false)
KYLCU_ACCESS(__tsan_unaligned_read8, 8, false)
KYLCU_ACCESS(__tsan_unaligned_read16, 16, false)
KYLCU_ACCESS(__tsan_unaligned_write2, 2, true)
KYLCU_ACCESS(__tsan_unaligned_write4, 4, true)
KYLCU_ACCESS(__tsan_unaligned_write8, 8, true)
KYLCU_ACCESS(__tsan_unaligned_write16, 16, true)
#undef KYLCU_ACCESS

// Atomic loads that acquire and stores that release, in instrumented code
// (a function's static, whose guard the compiler reads so, a std::atomic):
// between blocks too they order what came before the store before what
// comes after the load. The runtime's own atomics are relaxed.
#define KYLCU_ATOMIC(bits, type)                                                                        \
  extern "C" type __tsan_atomic##bits##_load(const volatile type* a, int mo) {                         \
    static type (*const real)(const volatile type*, int) =                                             \
        kylcu_cpurt::real_function<type (*)(const volatile type*, int)>("__tsan_atomic" #bits "_load"); \
    const type v = real(a, mo);                                                                        \
    if (mo >= 1 && mo != 3) kylcu_cpurt::race_grid_acquire();                                          \
    return v;                                                                                          \
  }                                                                                                    \
  extern "C" void __tsan_atomic##bits##_store(volatile type* a, type v, int mo) {                      \
    static void (*const real)(volatile type*, type, int) =                                             \
        kylcu_cpurt::real_function<void (*)(volatile type*, type, int)>("__tsan_atomic" #bits "_store"); \
    if (mo >= 3) kylcu_cpurt::race_grid_release();                                                     \
    real(a, v, mo);                                                                                    \
  }
KYLCU_ATOMIC(8, char)
KYLCU_ATOMIC(16, short)
KYLCU_ATOMIC(32, int)
KYLCU_ATOMIC(64, long)
#undef KYLCU_ATOMIC

// The end of a function's static's initialisation releases it; a thread
// that waited for another's initialisation, or that later loads the guard,
// acquires it. (The pointers are no function's statics: those would be
// guarded by these.)
extern "C" int __cxa_guard_acquire(long long* g) {
  static int (*real)(long long*) = nullptr;
  int (*f)(long long*) = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = kylcu_cpurt::real_function<int (*)(long long*)>("__cxa_guard_acquire");
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  const int first = f(g);
  kylcu_cpurt::race_grid_acquire();
  return first;
}

extern "C" void __cxa_guard_release(long long* g) {
  static void (*real)(long long*) = nullptr;
  void (*f)(long long*) = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = kylcu_cpurt::real_function<void (*)(long long*)>("__cxa_guard_release");
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  kylcu_cpurt::race_grid_release();
  f(g);
}

#define KYLCU_RANGE(name, write)                                                                       \
  extern "C" void name(void* p, unsigned long n) {                                                    \
    static void (*const real)(void*, unsigned long) =                                                 \
        kylcu_cpurt::real_function<void (*)(void*, unsigned long)>(#name);                            \
    const void* pc = __builtin_return_address(0);                                                     \
    for (unsigned long i = 0; i < n; i += 4)                                                          \
      kylcu_cpurt::grid_access(static_cast<char*>(p) + i, unsigned(n - i < 4 ? n - i : 4), write, pc); \
    real(p, n);                                                                                       \
  }
KYLCU_RANGE(__tsan_read_range, false)
KYLCU_RANGE(__tsan_write_range, true)
#undef KYLCU_RANGE

// A namespace-scope `extern __shared__` array becomes a thread-local
// pointer set on its first use, which the worker's thread guards with a
// flag of its own; the GPU threads of a block share that thread, so the
// flag's first write and the other threads' reads are no race of theirs.
// (CUDA gives __shared__ variables no initialisers: the runtime's
// thread-local initialisation is all that such a frame runs.) Weak, so
// that a program's own list wins.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() { return "race:__tls_init\n"; }

// ThreadSanitizer's hook after each report it prints: a race adds the line
// that names the kernel, both sides and the memory, and fails the launch
// (or, for an access of the host, its next synchronisation).
extern "C" void __tsan_on_report(void* report) {
  using namespace kylcu_cpurt;
  const race_quiet quiet;
  const char* description = nullptr;
  int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep[1];
  if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes, &threads, &tids, sleep,
                              1) ||
      description == nullptr)
    return;
  if (std::strcmp(description, "heap-use-after-free") == 0 && mops > 0) {
    // A kernel that reads or writes a freed block: as a GPU's illegal
    // address, its launch fails.
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* a = nullptr;
    void* trace[1];
    __tsan_get_report_mop(report, 0, &tid, &a, &size, &write, &atomic, trace, 1);
    block_run* b = t_race_thread != nullptr ? t_block : nullptr;
    char text[256];
    const uint3 k = blockIdx, t = threadIdx;
    if (b != nullptr)
      std::snprintf(text, sizeof text, "a %s of freed memory at %p by block (%u,%u,%u) thread (%u,%u,%u) in kernel %s",
                    write ? "write" : "read", a, k.x, k.y, k.z, t.x, t.y, t.z, b->job->name);
    else
      std::snprintf(text, sizeof text, "a %s of freed memory at %p", write ? "write" : "read", a);
    std::fprintf(stderr, "kylcu racecheck: %s\n", text);
    if (b != nullptr) fail_launch(*b->launch, cudaErrorIllegalAddress, text);
    return;
  }
  if (std::strncmp(description, "data-race", 9) != 0 || mops < 2) return;
  int tid[2] = {0, 0};
  void* addr = nullptr;
  for (int i = 0; i < 2; ++i) {
    void* a = nullptr;
    int size = 0, write = 0, atomic = 0;
    void* trace[1];
    __tsan_get_report_mop(report, unsigned(i), &tid[i], &a, &size, &write, &atomic, trace, 1);
    if (i == 0) addr = a;
  }
  const side now = side_of(report, threads, tid[0]), before = side_of(report, threads, tid[1]);
  block_run* b = t_race_thread != nullptr ? t_block : nullptr;
  const std::string kernel = b != nullptr ? b->job->name : now.gpu ? now.kernel : before.kernel;
  char at[32];
  std::snprintf(at, sizeof at, "%p", addr);
  // Two kernels (two streams, say): each side names its own.
  const bool two = now.gpu && before.gpu && now.kernel != before.kernel;
  const std::string text =
      "a data race on " + kind_of(report, locs, addr) + " at " + at + " between " + now.where +
      (two ? " of kernel " + now.kernel : "") + " and " + before.where +
      (two ? " of kernel " + before.kernel : kernel.empty() ? "" : " in kernel " + kernel);
  std::fprintf(stderr, "kylcu racecheck: %s\n", text.c_str());
  if (g_continue) return;
  if (b != nullptr)
    fail_launch(*b->launch, kylcuErrorRace, text);
  else if (execution_slot* origin = racecheck_work_origin())
    report_execution_error(*origin, kylcuErrorRace, text);
  else
    set_execution_error(kylcuErrorRace, text);
}

#endif
