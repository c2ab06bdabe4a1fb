// Test hooks of the CPU runtime: device count and capacity, injected
// failures, live-block accounting, the last launch's configuration.
// Used by tests only.
#pragma once

#include <cstddef>

#include "cpurt/kylcu_cpurt.hpp"

namespace kylcu_cpurt::hooks {

constexpr size_t default_capacity = size_t(4) << 30;

void set_device_count(int n);
int device_count();
// Bytes each device can hold at once; larger allocations fail.
void set_capacity(size_t bytes);
size_t capacity();

// Make the k-th next allocation / copy / launch fail (k = 1: the next one);
// k <= 0 disarms.
void fail_nth_alloc(int k);
void fail_nth_copy(int k);
void fail_nth_launch(int k);
// How many failures the hooks above have injected since the last reset.
int injected_failures();

size_t live_blocks();
size_t live_bytes();
bool is_device_pointer(const void* p);

struct launch_record {
  dim3 grid;
  dim3 block;
  bool ran;  // false when the launch was rejected or failed by a hook
};
// The last launch attempted by any thread, and how many were attempted.
launch_record last_launch();
long long launch_count();

void set_reverse_thread_order(bool on);

// Runs the blocks of later launches on at most n threads, the launching
// one included (0: all workers), for measurements at one worker.
void set_worker_limit(int n);

// Runs the threads of each block in an order drawn from seed (0: off),
// anew after each barrier: a kernel whose result depends on the order (a
// race) gives different results under two seeds. A block's order depends on
// the seed, the block's index and the launch's number counted from when the
// seed was set (from the start of the program for the environment's seed),
// so the same launches after the same seed run the same way. The default is
// the environment's KYLCU_CPURT_SHUFFLE, or off; the reverse order, when on,
// takes precedence.
void set_thread_shuffle(unsigned long long seed);
unsigned long long thread_shuffle();

// Kernel threads started on a fiber of their own since the last reset:
// kernels that never wait need none.
long long fiber_threads();

// Memory calls (cudaMalloc, cudaFree, cudaMemcpy, cudaMemset) served while
// the given device was current, since the last reset: shows which device a
// routine worked on.
long long memory_calls_on(int device);

// cudaMalloc calls and cudaDeviceSynchronize calls since the last reset, on
// any device: shows that a routine allocates nothing or never waits for the
// whole device.
long long allocation_calls();
long long device_sync_calls();

// Page-locked host memory that is live: allocations (cudaMallocHost,
// cudaHostAlloc) and registrations (cudaHostRegister).
size_t live_host_allocations();
size_t live_host_registrations();

// Calls f in the middle of each later change of an executable graph
// (cudaGraphExecUpdate, cudaGraphExec...SetParams), while the graph is
// being changed; null: none.
void during_graph_update(void (*f)());

// Sets the error that every later call reports, as a failed device assert
// does; cudaDeviceReset (or reset below) clears it.
void raise_sticky_error(cudaError_t e);

// Back to the defaults: one device, default capacity, no armed failures,
// forward thread order (or the environment's shuffle), no launch recorded;
// the calling thread's error is cleared and its device set to 0. Live
// blocks are left alone.
void reset();

}  // namespace kylcu_cpurt::hooks
