// What the runtime's sources give each other, by area. Not for users.
// The runtime's rooms, each a folder, each file one area:
//   include/    the headers CUDA programs include, under CUDA's names;
//   host/       the runtime API: errors, devices, memory and pools, streams
//               and events, launches, the test hooks;
//   device/     what kernels run on: blocks and fibers, warps, groups,
//               atomics, intrinsics, half precision, libcu++;
//   check/      the race checker and shared memory under the sanitizer;
//   translate/  nvcc's dialect into C++, and the kylcu-c++ driver.
// They depend one way: include -> kylcu_cpurt.hpp -> host -> device ->
// check; translate stands alone. Within host, the areas depend in one
// direction only: errors <- devices <- memory <- streams <- launches ->
// blocks, textures on memory and streams, and graphs on streams and
// launches; the one way back is the capture hooks, called where memory,
// streams and launches queue work. The device runtime (device-side launches)
// is the host API as a GPU thread calls it: the host areas hand such calls
// to it, and it runs the grids they launch through the launches. The hooks
// reset them all.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cpurt/kylcu_cpurt.hpp"
#include "cpurt/check/sanitizer.hpp"

namespace kylcu_cpurt {

// --- errors (cpurt/host/error.cpp) ---------------------------------------
// Sets the calling thread's last error and returns it; with a detail, that
// text is what cudaGetErrorString gives for it until the next error (a
// sticky error reported again keeps the text of the failure that made it).
cudaError_t set_error(cudaError_t e);
cudaError_t set_error(cudaError_t e, const std::string& detail);
// A kernel's failure, which the launching thread's next synchronisation
// (cudaDeviceSynchronize, cudaStreamSynchronize, cudaEventSynchronize, a
// blocking copy) returns, as a GPU reports a fault there; take sets it as
// the last error, with its text.
void set_execution_error(cudaError_t e, const std::string& detail);
cudaError_t take_execution_error();
void drop_execution_error();
// What a synchronisation returns once it has waited: this thread's kernels'
// failure, else the device's sticky error (any thread's kernel may have
// made it), set as the last error.
cudaError_t take_device_error();
// Where a queued kernel reports its failure: the launching thread's slot,
// which outlives the thread if it must. The first failure is kept.
struct execution_slot {
  std::mutex mu;
  cudaError_t error = cudaSuccess;
  std::string detail;
};
std::shared_ptr<execution_slot> execution_slot_here();
void report_execution_error(execution_slot& slot, cudaError_t e, const std::string& detail);
// The device's error that every host thread's later calls report (a failed
// device assert), with the text of the failure that made it; the first one
// stays. report sets it as the calling thread's last error, with that text,
// and returns it (cudaSuccess when there is none).
void set_sticky_error(cudaError_t e);
void set_sticky_error(cudaError_t e, const std::string& detail);
cudaError_t sticky_error();
cudaError_t report_sticky_error();
// cudaDeviceReset: the sticky error goes, and with it the calling thread's
// last error when that is the same.
void clear_sticky_error();
// Failures the test hooks inject: true when this call is the one to fail.
enum class fault { alloc, copy, launch };
void arm_fault(fault f, int k);
bool take_fault(fault f);
void reset_errors();

// --- devices (cpurt/host/device.cpp) -------------------------------------
// True in a process forked once the runtime had threads (which it lacks):
// device_ready fails there, and the end of the program waits for nothing.
// The streams and the workers tell when their first thread starts.
bool forked_child();
void runtime_threads_started();
// cudaSuccess when the calling thread's device can be used; otherwise sets
// and returns the error (a forked child, no device, a device beyond the
// count, a sticky error).
cudaError_t device_ready();
// The same for a device named by number (cudaErrorInvalidDevice when it is
// none).
cudaError_t device_ready(int device);
int current_device();
// Workers that run blocks: the device's multiprocessors.
unsigned worker_count();
// cudaLimitDevRuntimePendingLaunchCount of a device.
size_t pending_launch_limit(int device);
// Bytes each device can hold at once (a test setting).
size_t device_capacity();
// Bytes of stack each kernel thread's fiber gets on the current device:
// cudaLimitStackSize, never below the default of 128 KiB (a CPU frame of
// the same code is larger than a GPU's).
size_t stack_size_limit();
// The widest L2 access-policy window a stream or launch may name
// (accessPolicyMaxWindowSize).
size_t access_policy_max_window();
// cudaDeviceReset: the device's limits, flags and peer access back to their
// defaults.
void reset_device_settings(int device);
void reset_devices();

// --- memory (cpurt/host/memory.cpp) ---------------------------------------
// cudaDeviceReset: frees the device's blocks (device, pitched and managed)
// and page-locked host allocations, drops its host registrations and gives
// every device variable its initial bytes again.
void release_device_memory(int device);
// The checks of the managed-memory hints: cudaSuccess when [p, p + count)
// lies in one managed block (count 0: any pointer); otherwise sets and
// returns the error.
cudaError_t check_managed_range(const void* p, size_t count);
// What the runtime knows p to be, for a race report: "global memory" (a
// device block), "managed memory", either with a device variable's name,
// "page-locked host memory"; empty for anything else.
std::string memory_kind(const void* p);
void reset_memory();
// The memory operations of the runtime API, checked as CUDA checks them
// when they are called; on success *work holds the operation itself (or
// nothing, for an empty one), which the streams area runs at once or in
// its stream's order. *host_pageable: a host side of the copy is ordinary
// host memory, which CUDA copies synchronously.
using memory_work = std::function<void()>;
cudaError_t plan_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind, memory_work* work,
                      bool* host_pageable);
cudaError_t plan_copy_2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind, memory_work* work, bool* host_pageable);
cudaError_t plan_copy_peer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count, memory_work* work);
cudaError_t plan_set(void* ptr, int value, size_t count, memory_work* work);
cudaError_t plan_set_2d(void* ptr, size_t pitch, int value, size_t width, size_t height, memory_work* work);
cudaError_t plan_copy_to_symbol(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind kind,
                                memory_work* work, bool* host_pageable);
cudaError_t plan_copy_from_symbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind,
                                  memory_work* work, bool* host_pageable);
// The memory pools' side (cpurt/host/mempool.cpp): bytes of a device's
// capacity taken and given back; a pool's own memory; a block of it handed
// out, which is then a live device block like cudaMalloc's (counted by the
// hooks), and forgotten again (false when p is no such block).
cudaError_t reserve_device_bytes(int device, size_t bytes);
void unreserve_device_bytes(int device, size_t bytes);
void* pool_memory(size_t bytes, size_t* mapped);
void pool_memory_release(void* p, size_t mapped);
void register_pool_block(void* p, size_t size, int device);
bool forget_pool_block(void* p);
// The releases, once nothing queued can use the memory any more; a block of
// a pool goes back to its pool.
cudaError_t free_block(void* ptr);
cudaError_t free_host_block(void* ptr);
cudaError_t unregister_host(void* ptr);

// --- textures and surfaces (cpurt/host/texture.cpp) ----------------------
namespace tex {
// cudaDeviceReset, before the device's memory goes: its arrays, texture
// and surface objects are no more.
void release_textures(int device);
}  // namespace tex

// --- memory pools (cpurt/host/mempool.cpp) ---------------------------------
// cudaFree of a block of a pool, once the device is idle: back to its pool.
// false when p is no such block.
bool pool_free_now(void* p);
// A synchronisation has waited for the device's work (every device: -1):
// the pools release what lies above their release thresholds.
void pools_synchronised(int device);
// cudaDeviceReset: the device's pools go, their blocks with them, and its
// default pool is current and as made again.
void reset_device_pools(int device);
// The test hooks' reset, once no work is queued: every pool keeps nothing
// and the default pools are as made.
void reset_pools();

// --- streams (cpurt/host/stream.cpp) --------------------------------------
// True for the default streams and for streams created and not destroyed.
bool valid_stream(cudaStream_t stream);
// Queues work on a valid stream: it runs on the stream's own thread once
// the stream's earlier work is done and what CUDA orders before it (the
// legacy default stream and the blocking streams wait for each other).
void enqueue(cudaStream_t stream, std::function<void()> work);
// A mark queued on a valid stream, done once the stream's work before it
// has run (and what CUDA orders before it); mark_done asks.
using stream_mark = std::shared_ptr<const void>;
stream_mark enqueue_mark(cudaStream_t stream);
bool mark_done(const stream_mark& mark);
// On a stream's thread: the work it runs failed (a kernel's fault), which
// the stream's later callbacks get as their status until cudaDeviceReset.
void stream_work_failed(cudaError_t e);
// True on a stream's thread while it runs a host function or callback (not
// a kernel's blocks), where CUDA forbids calls that wait for work.
bool in_host_function();
// What a valid stream is: a number no other stream has had, and its device.
unsigned long long stream_serial(cudaStream_t stream);
int stream_device(cudaStream_t stream);
void reset_streams();

// What the graphs' launches need of the streams and events: an event's
// record that the caller completes (a graph's event record node), the
// record a wait takes (the event's last, null when none), waiting for one,
// and user code run as a host function is.
bool valid_event(cudaEvent_t event);
stream_mark begin_event_record(cudaEvent_t event);
void complete_mark(const stream_mark& mark);
stream_mark event_record_mark(cudaEvent_t event);
void wait_mark(const stream_mark& mark);
void call_host_function(const std::function<void()>& f);

// --- launches (cpurt/host/launch.cpp) -------------------------------------
// Runs a launch's blocks on the workers and reports its failure to the slot
// of the thread that queued it; on a stream's thread, or a graph's.
void run_launch(const launch_job& job, execution_slot& slot, unsigned long long id, size_t stack, int device);
void reset_launches();
// Runs every block of a launch on the workers; returns when all have run.
void run_on_workers(const launch_job& job, launch_state& ls);
// The dynamic shared memory this launch of its kernel may take.
size_t launch_shared_limit(const launch_job& job);

// --- device-side launches (cpurt/device/child_grids.cpp) -------------------
// A launch from a GPU thread: checked as CUDA's device runtime checks it (a
// refusal is that GPU thread's error) and kept with its block until the
// grid's threads have ended.
cudaError_t launch_from_device(std::unique_ptr<launch_job> job);
// A block that called the device runtime ends: its launches go to its grid.
void close_block_runtime(block_run& b);
// Once a launch's blocks have run: the grids they launched, and theirs, to
// their completion, then its tail launches.
void run_child_grids(launch_state& ls);
// cudaStreamCreateWithFlags and cudaStreamDestroy in device code: streams
// of the calling block.
cudaError_t device_stream_create(cudaStream_t* stream, unsigned flags);
cudaError_t device_stream_destroy(cudaStream_t stream);
// Each GPU thread's last error (cudaGetLastError in a kernel), with the text
// cudaGetErrorString then gives (null: the code's own); and the device of
// the running grid.
void device_set_error(cudaError_t e, const std::string* text);
cudaError_t device_last_error(bool clear);
const char* device_error_text(cudaError_t e);
int running_device();
// A host API call that device code makes and the device runtime here does
// not offer: cudaErrorNotSupported, naming it, as the GPU thread's error.
cudaError_t refused_in_device_code(const char* call);

// --- graphs and capture (cpurt/host/graph.cpp) ------------------------------
// The hooks where work is queued. Each gives nullopt when the work goes on
// as usual; otherwise the call's result: the work became a node of a
// capture's graph, or the capture forbids the call (the error set, and the
// capture invalidated where CUDA invalidates it).
// A launch: captured, or taken for the kernel node being built by hand.
std::optional<cudaError_t> capture_launch(std::unique_ptr<launch_job>& job);
// A copy or set on a stream; synchronous: the call waits for it.
std::optional<cudaError_t> capture_memory(cudaStream_t stream, const memory_work& work, bool synchronous,
                                          bool is_set);
std::optional<cudaError_t> capture_host_function(cudaStream_t stream, cudaHostFn_t fn, void* userData);
std::optional<cudaError_t> capture_event_record(cudaEvent_t event, cudaStream_t stream, unsigned flags);
std::optional<cudaError_t> capture_event_wait(cudaStream_t stream, cudaEvent_t event, unsigned flags);
// A call that capture forbids: one that may wait for the device or change
// its memory (unsafe: forbidden by a global capture on every thread, by a
// thread-local one on its own), one that waits for or asks about a stream
// (a capturing one always), or an event (recorded in a capture).
std::optional<cudaError_t> capture_forbids(const char* call);
std::optional<cudaError_t> capture_forbids(const char* call, cudaStream_t stream, bool unsafe);
std::optional<cudaError_t> capture_forbids_event(const char* call, cudaEvent_t event, bool unsafe);
std::optional<cudaError_t> capture_forbids_device(const char* call);
// The test hooks' reset: captures end, their graphs with them.
void reset_graphs();

// --- race checking (cpurt/check/racecheck.cpp) ---------------------------
// The racecheck build (ThreadSanitizer) gives happens-before edges where
// CUDA synchronises and nowhere else. On the host's side the runtime's own
// waits carry them: a launch's stream thread took its work from the host and
// what came before it on its stream under the streams' lock, and the host
// and later work wait for its completion under that lock. The stream thread
// adds the two edges between it and the launch's GPU threads: they start
// after what it has seen (racecheck_launch_start), and it has seen all they
// did once the blocks have run (racecheck_launch_end). In other builds they
// do nothing.
#if defined(KYLCU_CPURT_TSAN)
void racecheck_launch_start(launch_state& ls);
void racecheck_launch_end(launch_state& ls);
// The device's side, for the blocks' scheduler. Each GPU thread runs on a
// ThreadSanitizer fiber of its own (pooled_fiber), named for it, switched
// to without synchronising.
void race_name_fiber(void* fiber, const char* kernel, uint3 block, uint3 thread);
// A GPU thread's start and end: after its launch's start; before its
// launch's end.
void race_thread_start(const launch_state& ls);
void race_thread_end(const launch_state& ls);
// On a stream's thread, named stream_thread_name to ThreadSanitizer: the
// slot of the thread that queued the work it runs (null elsewhere), where a
// race found in that work (a copy's, a host function's) is reported.
execution_slot* racecheck_work_origin();
constexpr const char* stream_thread_name = "kylcu-cpurt stream";
// A barrier's arrival: what the thread's atomics read is acquired, then
// everything released at the barrier's phase.
void race_barrier_arrive(void* phase);
// The block's dynamic shared memory while it runs (null: none), for the
// reports' kind of memory.
void race_shared_buffer(const void* p, size_t bytes);
// A GPU thread's record of its fences and atomics.
struct race_thread {
  bool fenced = false;         // its atomic read-modify-writes release
  unsigned reads = 0;          // places its atomics read since its last fence or barrier
  const void* read[16] = {};   // (a ring: the latest 16)
  int quiet = 0;               // inside the runtime's own work (race_quiet)
  const char* stack_lo = nullptr;  // its fiber's stack, which the check between blocks skips
  const char* stack_hi = nullptr;
};
// The check between blocks of one launch (racecheck.cpp): a block starts
// and ends on this worker; a barrier's departure (grid.sync's orders
// blocks).
void race_block_open(const launch_state& ls);
void race_block_close();
// An ordering atomic of instrumented code in the running GPU thread.
void race_grid_release();
void race_grid_acquire();
void race_barrier_leave(void* phase);
// The bounds of a fiber's stack.
struct fiber;
void fiber_stack_range(const fiber* f, const char** lo, const char** hi);
extern thread_local race_thread* t_race_thread;  // the running GPU thread's; null elsewhere
#else
inline void racecheck_launch_start(launch_state&) {}
inline void racecheck_launch_end(launch_state&) {}
#endif

// --- fibers (cpurt/device/fiber.cpp): a worker's execution contexts --------
struct fiber;
// What every fiber runs when switched to, over and over (it switches away
// at its end), and what a fault calls, with its address, so that a stack
// overflow into a fiber's guard page fails the launch (it does not return
// then).
void set_fiber_body(void (*body)(), void (*fault)(const void* addr));
// The worker's own context, its thread's stack.
fiber* main_fiber();
// A context to switch away from that is never resumed.
fiber* abandoned_fiber();
// The worker's fiber for the block thread `slot`, with a stack of at least
// `bytes`; null when there is no memory for one. Kept for later blocks.
fiber* slot_fiber(unsigned slot, size_t bytes);
#if defined(KYLCU_CPURT_TSAN)
// The racecheck build's fibers instead: a stack and the ThreadSanitizer
// fiber that runs on it, together, from one pool for every worker (making
// a ThreadSanitizer fiber takes half a millisecond and most of a megabyte);
// null when there is no memory for one. Back in the pool, a fiber starts
// afresh; the pool hands out the one it got back longest ago.
fiber* pooled_fiber(size_t bytes, void** tsan);
void pooled_fiber_done(fiber* f);
#endif
// Makes a fiber start afresh the next time it is switched to.
void fiber_restart(fiber* f);
size_t fiber_stack_size(const fiber* f);
// True when addr lies in the guard region below f's stack.
bool fiber_guard_holds(const fiber* f, const void* addr);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32) && \
    !defined(KYLCU_CPURT_UCONTEXT)
#define KYLCU_CPURT_ASM_SWITCH 1
// Stores the current stack in *from_sp and continues where the stack at
// to_sp left off. Every register is declared clobbered, so the compiler
// saves only what is live at the call site; the frame of a suspended
// context is its resume address over its rbp. Below the stack pointer lies
// the red zone, where a function may keep data across the asm: it is
// stepped over unless the file is built without one (-mno-red-zone, which
// the build gives the runtime's sources, so that a switch touches no cache
// line of its own). A fiber's saved stack pointer is its first member.
#if defined(KYLCU_CPURT_NO_RED_ZONE)
#define KYLCU_CPURT_RED_ZONE "0"
#else
#define KYLCU_CPURT_RED_ZONE "128"
#endif
__attribute__((always_inline)) inline void raw_switch(void** from_sp, void* to_sp) {
  asm volatile(
      "subq $" KYLCU_CPURT_RED_ZONE ", %%rsp\n\t"
      "pushq %%rbp\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "movq %%rsp, (%%rdi)\n\t"
      "movq %%rsi, %%rsp\n\t"
      "popq %%rax\n\t"
      "jmp *%%rax\n"
      "1:\n\t"
      "popq %%rbp\n\t"
      "addq $" KYLCU_CPURT_RED_ZONE ", %%rsp\n\t"
      : "+D"(from_sp), "+S"(to_sp)
      :
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc", "xmm0",
        "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
        "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"
#if defined(__AVX512F__)
        ,
        "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",
        "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#endif
  );
}
#endif

#if defined(KYLCU_CPURT_ASM_SWITCH) && !defined(KYLCU_CPURT_ASAN)
// Inline, as it is most of the cost of a barrier.
__attribute__((always_inline)) inline void fiber_switch(fiber* from, fiber* to) {
  raw_switch(reinterpret_cast<void**>(from), *reinterpret_cast<void**>(to));
}
#else
void fiber_switch(fiber* from, fiber* to);
#endif

// --- blocks (cpurt/device/block.cpp) ---------------------------------------
// A launch's number, in the order the host launched, for the thread-order
// shuffle; and the launch's shared state made ready to run.
unsigned long long next_launch_id();
void launch_started(launch_state& ls, unsigned long long id);
void reset_blocks();
// The worker's dynamic shared memory, or null before its first use; the
// name of the extern __shared__ array the running block took it as (null
// when none was named).
const void* worker_dynamic_shared();
struct shared_name {
  const char* name;
  const char* file;
  int line;
};
const shared_name* dynamic_shared_name();

// --- uninitialised reads (cpurt/check/initcheck.cpp) ----------------------
// The initcheck build keeps which bytes of each device block were written:
// a block starts unwritten (`how` names the allocation, `site` the caller's
// code address), a copy or a set writes its destination, a free forgets
// the block. Nothing elsewhere.
#if defined(KYLCU_CPURT_INITCHECK)
void initcheck_allocated(const void* p, size_t n, const char* how, const void* site);
void initcheck_written(const void* p, size_t n);
void initcheck_freed(const void* p);
#else
inline void initcheck_allocated(const void*, size_t, const char*, const void*) {}
inline void initcheck_written(const void*, size_t) {}
inline void initcheck_freed(const void*) {}
#endif

// --- shared memory under AddressSanitizer (cpurt/check/shared.cpp) --------
// A worker's dynamic shared memory of `bytes`, fresh: under the sanitizer
// poisoned whole and registered for the line added to its reports.
void dynamic_shared_allocated(const void* p, size_t bytes);

}  // namespace kylcu_cpurt
