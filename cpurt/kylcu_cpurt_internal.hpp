// What the runtime's sources give each other, by area. The areas depend on
// each other in one direction only: errors <- devices <- memory <- streams
// <- launches -> blocks; the hooks reset them all. Not for users.
#pragma once

#include <string>

#include "cpurt/kylcu_cpurt.hpp"

namespace kylcu_cpurt {

// --- errors (kylcu_cpurt_error.cpp) ---------------------------------------
// Sets the calling thread's last error and returns it; with a detail, that
// text is what cudaGetErrorString gives for it until the next error (a
// sticky error reported again keeps the text of the failure that made it).
cudaError_t set_error(cudaError_t e);
cudaError_t set_error(cudaError_t e, const std::string& detail);
// An error that every later call reports (a failed device assert).
void set_sticky_error(cudaError_t e);
cudaError_t sticky_error();
// cudaDeviceReset: the sticky error goes, and with it the calling thread's
// last error when that is the same.
void clear_sticky_error();
// Failures the test hooks inject: true when this call is the one to fail.
enum class fault { alloc, copy, launch };
void arm_fault(fault f, int k);
bool take_fault(fault f);
void reset_errors();

// --- devices (kylcu_cpurt_device.cpp) -------------------------------------
// cudaSuccess when the calling thread's device can be used; otherwise sets
// and returns the error (no device, a device beyond the count, a sticky error).
cudaError_t device_ready();
// The same for a device named by number (cudaErrorInvalidDevice when it is
// none).
cudaError_t device_ready(int device);
int current_device();
// Workers that run blocks: the device's multiprocessors.
unsigned worker_count();
// Bytes each device can hold at once (a test setting).
size_t device_capacity();
// Bytes of stack each kernel thread's fiber gets on the current device:
// cudaLimitStackSize, never below the default of 128 KiB (a CPU frame of
// the same code is larger than a GPU's).
size_t stack_size_limit();
// cudaDeviceReset: the device's limits and flags back to their defaults.
void reset_device_settings(int device);
void reset_devices();

// --- memory (kylcu_cpurt_memory.cpp) ---------------------------------------
// cudaDeviceReset: frees the device's blocks (device, pitched and managed)
// and page-locked host allocations, drops its host registrations and gives
// every device variable its initial bytes again.
void release_device_memory(int device);
// The checks of the managed-memory hints: cudaSuccess when [p, p + count)
// lies in one managed block (count 0: any pointer); otherwise sets and
// returns the error.
cudaError_t check_managed_range(const void* p, size_t count);
void reset_memory();

// --- streams (kylcu_cpurt_stream.cpp) --------------------------------------
// True for the default streams and for streams created and not destroyed.
bool valid_stream(cudaStream_t stream);
void reset_streams();

// --- launches (kylcu_cpurt_launch.cpp) -------------------------------------
void reset_launches();

// --- blocks (kylcu_cpurt_block.cpp) ---------------------------------------
// Prepares a launch's shared state (number, shuffle, stack size).
void launch_started(launch_state& ls);
void reset_blocks();

}  // namespace kylcu_cpurt
