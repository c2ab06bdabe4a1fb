// The racecheck build: ThreadSanitizer sees every GPU thread as a fiber of
// its own and a happens-before edge wherever CUDA synchronises (barriers,
// warp and group meetings, fences with atomics, the start and the waited-for
// end of a launch), so that a race between two GPU threads, or between a
// kernel and the host, is reported with both accesses; the report then
// fails the launch with kylcuErrorRace. Empty in the other builds.
#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_TSAN)
#include <sanitizer/tsan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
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

void acquire_reads(race_thread& r) {
  for (unsigned i = 0; i < std::min(r.reads, 16u); ++i) __tsan_acquire(const_cast<void*>(r.read[i]));
  r.reads = 0;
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

}  // namespace

race_quiet::race_quiet() { __tsan_ignore_thread_begin(); }
race_quiet::~race_quiet() { __tsan_ignore_thread_end(); }

void racecheck_launch_start(launch_state& ls) { __tsan_release(&ls.race_start); }

void racecheck_launch_end(launch_state& ls) { __tsan_acquire(&ls.race_end); }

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
  if (r != nullptr && r->fenced) __tsan_release(const_cast<void*>(p));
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

}  // namespace kylcu_cpurt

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
      description == nullptr || std::strncmp(description, "data-race", 9) != 0 || mops < 2)
    return;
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
  if (b != nullptr)
    fail_launch(*b->launch, kylcuErrorRace, text);
  else if (execution_slot* origin = racecheck_work_origin())
    report_execution_error(*origin, kylcuErrorRace, text);
  else
    set_execution_error(kylcuErrorRace, text);
}

#endif
