// What the runtime's sources give each other, by area. The areas depend on
// each other in one direction only: errors <- devices <- memory <- streams
// <- launches -> blocks; the hooks reset them all. Not for users.
#pragma once

#include <string>

#include "cpurt/kylcu_cpurt.hpp"

namespace kylcu_cpurt {

// --- errors (kylcu_cpurt_error.cpp) ---------------------------------------
// Sets the calling thread's last error and returns it; with a detail, that
// text is what cudaGetErrorString gives for it until the next error.
cudaError_t set_error(cudaError_t e);
cudaError_t set_error(cudaError_t e, const std::string& detail);
// An error that every later call reports (a failed device assert).
void set_sticky_error(cudaError_t e);
cudaError_t sticky_error();
// Failures the test hooks inject: true when this call is the one to fail.
enum class fault { alloc, copy, launch };
void arm_fault(fault f, int k);
bool take_fault(fault f);
void reset_errors();

// --- devices (kylcu_cpurt_device.cpp) -------------------------------------
// cudaSuccess when the calling thread's device can be used; otherwise sets
// and returns the error (no device, a device beyond the count, a sticky error).
cudaError_t device_ready();
int current_device();
// Workers that run blocks: the device's multiprocessors.
unsigned worker_count();
void reset_devices();

// --- memory (kylcu_cpurt_memory.cpp) ---------------------------------------
void reset_memory();

// --- streams (kylcu_cpurt_stream.cpp) --------------------------------------
// True for the default streams and for streams created and not destroyed.
bool valid_stream(cudaStream_t stream);
void reset_streams();

// --- launches (kylcu_cpurt_launch.cpp) -------------------------------------
void reset_launches();

// --- fibers (kylcu_cpurt_fiber.cpp): a worker's execution contexts --------
struct fiber;
// What every fiber runs when switched to, over and over (it switches away
// at its end), and what a stack overflow into a fiber's guard page calls
// (it never returns).
void set_fiber_body(void (*body)(), void (*overflow)(fiber*));
// The worker's own context, its thread's stack.
fiber* main_fiber();
// A context to switch away from that is never resumed.
fiber* abandoned_fiber();
// An idle fiber of this worker with a stack of at least `bytes` (null when
// there is no memory for one), and back.
fiber* fiber_take(size_t bytes);
void fiber_give(fiber* f);
// Makes a fiber start afresh the next time it is switched to.
void fiber_restart(fiber* f);
size_t fiber_stack_size(const fiber* f);
void fiber_switch(fiber* from, fiber* to);

// --- blocks (kylcu_cpurt_block.cpp) ---------------------------------------
// Prepares a launch's shared state (number, shuffle, stack size).
void launch_started(launch_state& ls);
void reset_blocks();

}  // namespace kylcu_cpurt
