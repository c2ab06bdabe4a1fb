// Fibers: the execution contexts a worker switches between while the
// threads of a block wait for each other. Each worker keeps its fibers and
// their stacks for the life of the thread, so a block takes no mapping,
// protection or clearing; a switch saves six registers and swaps stacks.
#include <algorithm>
#include <cstddef>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/internal.hpp"
#include "cpurt/check/sanitizer.hpp"

// How a fiber switches: Windows fibers; on x86-64 a few instructions of
// our own (swapcontext makes a system call per switch, for the signal mask,
// which kernel threads never change); ucontext elsewhere, or when
// KYLCU_CPURT_UCONTEXT is defined.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define KYLCU_CPURT_FIBERS_WIN 1
#else
#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KYLCU_CPURT_UCONTEXT)
#define KYLCU_CPURT_FIBERS_X64 1
#else
#include <ucontext.h>
#define KYLCU_CPURT_FIBERS_UCONTEXT 1
#endif
#endif

#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(KYLCU_CPURT_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
// Under valgrind a fiber's stack is registered as a stack, so that a switch
// is taken as one rather than as a frame of megabytes; no-ops elsewhere.
#if !defined(KYLCU_CPURT_FIBERS_WIN) && defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KYLCU_CPURT_VALGRIND 1
#endif
#endif

#if defined(KYLCU_CPURT_FIBERS_X64)
// A new fiber's stack holds the address of kylcu_cpurt_fiber_start, where
// raw_switch jumps to; it calls fiber_entry on an aligned stack.
extern "C" void kylcu_cpurt_fiber_start();
extern "C" [[noreturn]] void kylcu_cpurt_fiber_entry();
asm(R"(
  .text
  .p2align 4
  .globl kylcu_cpurt_fiber_start
  .hidden kylcu_cpurt_fiber_start
  .type kylcu_cpurt_fiber_start, @function
kylcu_cpurt_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  xorl %ebp, %ebp
  andq $-16, %rsp
  call kylcu_cpurt_fiber_entry
  ud2
  .cfi_endproc
  .size kylcu_cpurt_fiber_start, .-kylcu_cpurt_fiber_start
)");
#endif

namespace kylcu_cpurt {

// What a switch reads, a few words per fiber side by side, apart from
// what describes the stack.
struct fiber_stack {
  bool is_main = false;
  size_t color = 0;  // bytes between the stack's end and its first frame
#if !defined(KYLCU_CPURT_FIBERS_WIN)
  void* map = nullptr;  // the guard below and the stack above it
  size_t map_size = 0;
  unsigned valgrind_id = 0;
#endif
  char* stack_bottom = nullptr;
  size_t stack_size = 0;
  size_t guard = 0;  // bytes of the guard region at the bottom of map; 0 without one
  // The sanitizer's view of the stack: its bounds and the fake stack of
  // the frames the fiber left behind.
  const void* asan_bottom = nullptr;
  size_t asan_size = 0;
  void* fake_stack = nullptr;
};

struct fiber {
#if defined(KYLCU_CPURT_FIBERS_WIN)
  void* handle = nullptr;
#elif defined(KYLCU_CPURT_FIBERS_X64)
  void* sp = nullptr;  // first: the inline switch reads it there
#else
  ucontext_t uc;
#endif
  fiber_stack* st = nullptr;
};

namespace {

void (*g_body)() = nullptr;
void (*g_fault)(const void*) = nullptr;

// The first frames of consecutive fibers start at different offsets, so
// that the tops of a thousand stacks, each a fixed stride apart, do not
// all fall into the same cache sets.
constexpr size_t color_step = 17 * 64;
constexpr size_t color_span = 32 * 1024;

// A guard wide enough that a kernel's frame cannot step over it into the
// stack below. Each guard splits a mapping in two, and Linux allows some
// 65000 mappings per process: past that many fibers the stacks go without,
// so that a machine with many workers still runs 1024-thread blocks.
constexpr size_t guard_bytes = 64 * 1024;
constexpr int max_guarded = 24000;
std::atomic<int> g_guarded{0};

constexpr unsigned max_slots = 1024;

struct worker_fibers {
  fiber main;
  fiber_stack main_stack;
  std::unique_ptr<fiber[]> slots;                   // one per thread of a block, side by side
  std::unique_ptr<fiber_stack> stacks[max_slots];  // made on first use
  fiber* from = nullptr;  // the context that switched to the current one (the sanitizer's bookkeeping)
  bool altstack = false;

  worker_fibers() {
    main.st = &main_stack;
    main_stack.is_main = true;
  }
  ~worker_fibers() {
    for (unsigned i = 0; slots && i < max_slots; ++i)
      if (stacks[i]) release(&slots[i]);
  }
  static void release(fiber* f) {
#if defined(KYLCU_CPURT_FIBERS_WIN)
    if (f->handle != nullptr) DeleteFiber(f->handle);
    f->handle = nullptr;
#else
#if defined(KYLCU_CPURT_VALGRIND)
    if (f->st->map != nullptr) VALGRIND_STACK_DEREGISTER(f->st->valgrind_id);
#endif
    if (f->st->map != nullptr) munmap(f->st->map, f->st->map_size);
    if (f->st->guard > 0) --g_guarded;
#endif
  }
};

thread_local worker_fibers t_fibers;

}  // namespace
}  // namespace kylcu_cpurt

extern "C" [[noreturn]] void kylcu_cpurt_fiber_entry();

namespace kylcu_cpurt {
namespace {

[[noreturn]] void fiber_entry() {
#if defined(KYLCU_CPURT_ASAN)
  worker_fibers& w = t_fibers;
  __sanitizer_finish_switch_fiber(nullptr, &w.from->st->asan_bottom, &w.from->st->asan_size);
#endif
  for (;;) g_body();
}

#if defined(KYLCU_CPURT_FIBERS_WIN)
void WINAPI fiber_start(void*) { fiber_entry(); }
#endif

#if defined(KYLCU_CPURT_FIBERS_X64)
// The frame raw_switch resumes: the address to jump to, over a word that
// kylcu_cpurt_fiber_start leaves alone.
void initial_frame(fiber* f) {
  const uintptr_t top =
      (reinterpret_cast<uintptr_t>(f->st->stack_bottom) + f->st->stack_size - 64 - f->st->color) & ~uintptr_t(15);
  uint64_t* frame = reinterpret_cast<uint64_t*>(top - 2 * sizeof(uint64_t));
  frame[0] = reinterpret_cast<uint64_t>(&kylcu_cpurt_fiber_start);
  frame[1] = 0;
  f->sp = frame;
}
#endif

#if !defined(KYLCU_CPURT_FIBERS_WIN) && !defined(KYLCU_CPURT_ASAN) && !defined(KYLCU_CPURT_TSAN)
#define KYLCU_CPURT_GUARD_HANDLER 1
// A stack overflow into the guard page fails the launch instead of ending
// the process: the handler runs on a stack of its own and hands the fiber
// to the scheduler, which never resumes it.
struct sigaction g_previous;

void on_fault(int sig, siginfo_t* info, void* uctx) {
  if (g_fault != nullptr) g_fault(info->si_addr);
  // Not ours: as if the handler had never been there.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
}

void arm_guard_handler() {
  worker_fibers& w = t_fibers;
  if (!w.altstack) {
    // The signal needs a stack that did not overflow.
    static thread_local std::unique_ptr<char[]> alt;
    const size_t size = 64 * 1024;
    alt.reset(new char[size]);
    stack_t ss{};
    ss.ss_sp = alt.get();
    ss.ss_size = size;
    w.altstack = sigaltstack(&ss, nullptr) == 0;
  }
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = &on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGSEGV, &sa, &g_previous) == 0;
  }();
  (void)installed;
}
#endif

bool make_fiber(fiber* f, fiber_stack* st, unsigned slot, size_t bytes) {
  *f = fiber{};
  *st = fiber_stack{};
  f->st = st;
#if defined(KYLCU_CPURT_FIBERS_WIN)
  worker_fibers& w = t_fibers;
  if (w.main.handle == nullptr) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"  // MinGW's GetCurrentFiber reads the thread block
#endif
    w.main.handle = IsThreadAFiber() ? GetCurrentFiber() : ConvertThreadToFiber(nullptr);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (w.main.handle == nullptr) return false;
  }
  (void)slot;
  f->handle = CreateFiberEx(0, bytes, 0, fiber_start, nullptr);
  if (f->handle == nullptr) return false;
  f->st->stack_size = bytes;
#else
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  f->st->color = slot * color_step % color_span;
  bytes = (bytes + f->st->color + page - 1) / page * page;
  const bool guarded = g_guarded.fetch_add(1) < max_guarded;
  if (!guarded) --g_guarded;
  const size_t guard = guarded ? guard_bytes : 0;
  void* m = mmap(nullptr, bytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  if (guard > 0) mprotect(m, guard, PROT_NONE);
  f->st->map = m;
  f->st->map_size = bytes + guard;
  f->st->guard = guard;
  f->st->stack_bottom = static_cast<char*>(m) + guard;
  f->st->stack_size = bytes - f->st->color;
#if defined(KYLCU_CPURT_VALGRIND)
  f->st->valgrind_id = VALGRIND_STACK_REGISTER(f->st->stack_bottom, static_cast<char*>(m) + f->st->map_size);
#endif
#if defined(KYLCU_CPURT_FIBERS_X64)
  initial_frame(f);
#else
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->st->stack_bottom;
  f->uc.uc_stack.ss_size = f->st->stack_size;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, fiber_entry, 0);
#endif
#endif
  f->st->asan_bottom = f->st->stack_bottom;
  f->st->asan_size = f->st->stack_size;
  return true;
}

}  // namespace

void set_fiber_body(void (*body)(), void (*fault)(const void*)) {
  g_body = body;
  g_fault = fault;
}

bool fiber_guard_holds(const fiber* f, const void* addr) {
#if defined(KYLCU_CPURT_FIBERS_WIN)
  (void)f;
  (void)addr;
  return false;
#else
  const char* a = static_cast<const char*>(addr);
  const char* lo = static_cast<const char*>(f->st->map);
  return f->st->guard > 0 && a >= lo && a < lo + f->st->guard;
#endif
}

fiber* main_fiber() { return &t_fibers.main; }

fiber* abandoned_fiber() {
  static thread_local fiber_stack nothing;
  static thread_local fiber nowhere;
  nowhere.st = &nothing;
  return &nowhere;
}

fiber* slot_fiber(unsigned slot, size_t bytes) {
  worker_fibers& w = t_fibers;
#if defined(KYLCU_CPURT_GUARD_HANDLER)
  if (!w.altstack) arm_guard_handler();
#endif
  if (slot >= max_slots) return nullptr;
  if (!w.slots) w.slots.reset(new fiber[max_slots]);
  fiber* f = &w.slots[slot];
  std::unique_ptr<fiber_stack>& st = w.stacks[slot];
  if (st && st->stack_size < bytes) {
    // Too small for this launch's stacks: replaced.
    worker_fibers::release(f);
    st.reset();
  }
  if (!st) {
    st.reset(new fiber_stack);
    if (!make_fiber(f, st.get(), slot, bytes)) {
      st.reset();
      return nullptr;
    }
  }
  return f;
}

#if defined(KYLCU_CPURT_TSAN)
namespace {
struct pooled {
  fiber f;  // first: a fiber* is its pooled*
  fiber_stack st;
  void* tsan = nullptr;
};
// The pool's lock is hidden from ThreadSanitizer: blocks of two launches
// that took fibers one after the other are not ordered by it.
// Fibers back in the pool are handed out again only once this many wait,
// so that two GPU threads on one fiber (which ThreadSanitizer then takes as
// ordered) ran at least that many threads apart.
constexpr size_t pool_distance = 256;
struct fiber_pool {
  std::mutex mu;
  std::deque<pooled*> idle;
  unsigned made = 0;
};
// Made before main, so that no thread sees it half made (this file is not
// instrumented: ThreadSanitizer would not see a function's static made);
// never destroyed, as workers may use it at exit.
fiber_pool* const g_pool = new fiber_pool;
}  // namespace

fiber* pooled_fiber(size_t bytes, void** tsan) {
  fiber_pool& pool = *g_pool;
  unsigned slot;
  {
    hidden_lock l(pool.mu);
    while (pool.idle.size() > pool_distance) {
      pooled* p = pool.idle.front();
      pool.idle.pop_front();
      if (p->st.stack_size >= bytes) {
        *tsan = p->tsan;
        return &p->f;
      }
      // Too small for this launch's stacks: replaced.
      worker_fibers::release(&p->f);
      __tsan_destroy_fiber(p->tsan);
      delete p;
    }
    slot = pool.made++;
  }
  std::unique_ptr<pooled> p(new pooled);
  if (!make_fiber(&p->f, &p->st, slot, bytes)) return nullptr;
  p->tsan = __tsan_create_fiber(0);
  *tsan = p->tsan;
  return &p.release()->f;
}

void pooled_fiber_done(fiber* f) {
  fiber_restart(f);
  fiber_pool& pool = *g_pool;
  hidden_lock l(pool.mu);
  pool.idle.push_back(reinterpret_cast<pooled*>(f));
}
#endif

void fiber_restart(fiber* f) {
#if defined(KYLCU_CPURT_FIBERS_X64)
  initial_frame(f);
#elif defined(KYLCU_CPURT_FIBERS_UCONTEXT)
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->st->stack_bottom;
  f->uc.uc_stack.ss_size = f->st->stack_size;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, fiber_entry, 0);
#endif
  f->st->fake_stack = nullptr;
}

size_t fiber_stack_size(const fiber* f) { return f->st->stack_size; }

#if defined(KYLCU_CPURT_TSAN)
void fiber_stack_range(const fiber* f, const char** lo, const char** hi) {
  *lo = f->st->stack_bottom;
  *hi = f->st->stack_bottom + f->st->stack_size + f->st->color;
}
#endif

#if !defined(KYLCU_CPURT_ASM_SWITCH) || defined(KYLCU_CPURT_ASAN)
void fiber_switch(fiber* from, fiber* to) {
  worker_fibers& w = t_fibers;
  w.from = from;
#if defined(KYLCU_CPURT_ASAN)
  __sanitizer_start_switch_fiber(&from->st->fake_stack, to->st->asan_bottom, to->st->asan_size);
#endif
#if defined(KYLCU_CPURT_FIBERS_WIN)
  SwitchToFiber(to->handle);
#elif defined(KYLCU_CPURT_FIBERS_X64)
  raw_switch(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
#if defined(KYLCU_CPURT_ASAN)
  worker_fibers& back = t_fibers;
  __sanitizer_finish_switch_fiber(from->st->fake_stack, &back.from->st->asan_bottom, &back.from->st->asan_size);
#endif
}
#else
static_assert(offsetof(fiber, sp) == 0, "the inline switch reads the stack pointer first");
#endif

}  // namespace kylcu_cpurt

extern "C" void kylcu_cpurt_fiber_entry() { kylcu_cpurt::fiber_entry(); }
