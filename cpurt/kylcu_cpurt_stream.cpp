// Streams and events: checked handles over work that has already run.
// Handles are numbers that are never reused, so a destroyed handle stays
// dead even after new ones are made.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"

namespace kylcu_cpurt {
namespace {

struct event_info {
  unsigned flags;
  bool recorded;
  std::chrono::steady_clock::time_point when;
};

struct handles {
  std::mutex mu;
  uintptr_t next = 0x10000;
  std::map<uintptr_t, unsigned> streams;  // flags
  std::map<uintptr_t, event_info> events;
};

handles& the_handles() {
  static handles* h = new handles;  // never destroyed: usable during static teardown
  return *h;
}

uintptr_t key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::atomic<long long> g_sync_calls{0};

cudaError_t fail(cudaError_t e) { return set_error(e); }

// A device must be there, as for every runtime call.
cudaError_t need_device() { return device_ready(); }

bool live_event(cudaEvent_t e) {
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  return h.events.count(key(e)) != 0;
}

}  // namespace

bool valid_stream(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  return h.streams.count(key(s)) != 0;
}

void reset_streams() { g_sync_calls = 0; }

namespace hooks {
long long device_sync_calls() { return g_sync_calls.load(); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaDeviceSynchronize() {
  // Launches complete before they return, so there is nothing to wait for
  // but a kernel's failure to report.
  ++g_sync_calls;
  if (const cudaError_t e = device_ready()) return e;
  if (const cudaError_t e = take_execution_error()) return set_error(e);
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  const uintptr_t k = h.next;
  h.next += 16;
  h.streams[k] = flags;
  *stream = reinterpret_cast<cudaStream_t>(k);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  if (h.streams.erase(key(stream)) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = take_execution_error()) return set_error(e);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (const cudaError_t e = need_device()) return e;
  if (flags != 0) return fail(cudaErrorInvalidValue);
  return valid_stream(stream) && live_event(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr || (flags & ~unsigned(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
    return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  const uintptr_t k = h.next;
  h.next += 16;
  h.events[k] = event_info{flags, false, {}};
  *event = reinterpret_cast<cudaEvent_t>(k);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  if (h.events.erase(key(event)) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

// The stream's earlier work has finished, so the event completes now.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  auto it = h.events.find(key(event));
  if (it == h.events.end()) return fail(cudaErrorInvalidResourceHandle);
  it->second.recorded = true;
  it->second.when = std::chrono::steady_clock::now();
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  return live_event(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  auto a = h.events.find(key(start)), b = h.events.find(key(end));
  if (a == h.events.end() || b == h.events.end()) return fail(cudaErrorInvalidResourceHandle);
  // Both must keep time and have been recorded.
  if (((a->second.flags | b->second.flags) & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
  if (!a->second.recorded || !b->second.recorded) return fail(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(b->second.when - a->second.when).count();
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemset(ptr, value, count);
}
