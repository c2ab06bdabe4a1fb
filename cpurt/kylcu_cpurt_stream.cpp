// Streams and events: checked handles over work that has already run, the
// stream forms of the copies, and what runs on a stream's host side
// (callbacks, host functions). Handles are numbers that are never reused,
// so a destroyed handle stays dead even after new ones are made.
// cudaDeviceReset is here too: it reaches every area below this one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"

namespace kylcu_cpurt {
namespace {

// Lower numbers are higher priorities, as in CUDA. All work runs in the
// order it is given, so a priority orders nothing here, which is right for
// a runtime that never has two streams' work ready at once.
constexpr int least_priority = 0;
constexpr int greatest_priority = -1;

struct stream_info {
  unsigned flags;
  int priority;
  int device;
};

struct event_info {
  unsigned flags;
  int device;
  bool recorded;
  std::chrono::steady_clock::time_point when;
};

struct handles {
  std::mutex mu;
  uintptr_t next = 0x10000;
  std::map<uintptr_t, stream_info> streams;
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

bool builtin_stream(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread; }

bool live_event(cudaEvent_t e) {
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  return h.events.count(key(e)) != 0;
}

// The device and a live stream: cudaSuccess, or the error set.
cudaError_t need_stream(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  return valid_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

void destroy_device_handles(int device) {
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  for (auto it = h.streams.begin(); it != h.streams.end();) it = it->second.device == device ? h.streams.erase(it) : ++it;
  for (auto it = h.events.begin(); it != h.events.end();) it = it->second.device == device ? h.events.erase(it) : ++it;
}

bool host_location(cudaMemLocationType t) {
  return t == cudaMemLocationTypeHost || t == cudaMemLocationTypeHostNuma || t == cudaMemLocationTypeHostNumaCurrent;
}

}  // namespace

bool valid_stream(cudaStream_t s) {
  if (builtin_stream(s)) return true;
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
  racecheck_host_acquire();
  if (const cudaError_t e = take_execution_error()) return e;
  return cudaSuccess;
}

// Everything of the current device goes: its memory, streams, events,
// limits and flags, and the sticky error of a failed assert.
cudaError_t cudaDeviceReset() {
  const cudaError_t e = device_ready();
  if (e != cudaSuccess && e != sticky_error()) return e;
  const int device = current_device();
  racecheck_host_acquire();
  destroy_device_handles(device);
  release_device_memory(device);
  reset_device_settings(device);
  clear_sticky_error();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  if (const cudaError_t e = need_device()) return e;
  // Either may be null: the caller asks for one of them.
  if (leastPriority != nullptr) *leastPriority = least_priority;
  if (greatestPriority != nullptr) *greatestPriority = greatest_priority;
  return cudaSuccess;
}

// Out-of-range priorities are clamped to the range, as CUDA does.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
  if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  const uintptr_t k = h.next;
  h.next += 16;
  h.streams[k] = stream_info{flags, std::clamp(priority, greatest_priority, least_priority), current_device()};
  *stream = reinterpret_cast<cudaStream_t>(k);
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  return cudaStreamCreateWithPriority(stream, flags, least_priority);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  if (h.streams.erase(key(stream)) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

// Work on a stream has run when its call returned: what is left to report
// is a kernel's failure.
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  racecheck_host_acquire();
  if (const cudaError_t e = take_execution_error()) return e;
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return need_stream(stream); }

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  if (priority == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  if (builtin_stream(stream)) {
    *priority = least_priority;
    return cudaSuccess;
  }
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  auto it = h.streams.find(key(stream));
  if (it == h.streams.end()) return fail(cudaErrorInvalidResourceHandle);
  *priority = it->second.priority;
  return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  if (flags == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  if (builtin_stream(stream)) {
    *flags = cudaStreamDefault;
    return cudaSuccess;
  }
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  auto it = h.streams.find(key(stream));
  if (it == h.streams.end()) return fail(cudaErrorInvalidResourceHandle);
  *flags = it->second.flags;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (const cudaError_t e = need_device()) return e;
  if ((flags & ~unsigned(cudaEventWaitExternal)) != 0) return fail(cudaErrorInvalidValue);
  return valid_stream(stream) && live_event(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

// The stream's earlier work is done when this is called, so the callback
// runs now, on the calling thread, with the stream's status.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                  unsigned int flags) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if (callback == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  racecheck_host_acquire();
  callback(stream, cudaSuccess, userData);
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if (fn == nullptr) return fail(cudaErrorInvalidValue);
  racecheck_host_acquire();
  fn(userData);
  return cudaSuccess;
}

// Managed memory is reachable from every stream and from the host here
// (concurrentManagedAccess), so the attachment is checked and kept by no one.
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
    return fail(cudaErrorInvalidValue);
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  return check_managed_range(devPtr, std::max<size_t>(length, 1));
}

// Interprocess events need another process to share them with, which the
// runtime does not offer.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  const unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  if ((flags & cudaEventInterprocess) != 0) {
    if ((flags & cudaEventDisableTiming) == 0) return fail(cudaErrorInvalidValue);
    return fail(cudaErrorNotSupported);
  }
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  const uintptr_t k = h.next;
  h.next += 16;
  h.events[k] = event_info{flags, current_device(), false, {}};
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
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if ((flags & ~unsigned(cudaEventRecordExternal)) != 0) return fail(cudaErrorInvalidValue);
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  auto it = h.events.find(key(event));
  if (it == h.events.end()) return fail(cudaErrorInvalidResourceHandle);
  it->second.recorded = true;
  it->second.when = std::chrono::steady_clock::now();
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, cudaEventRecordDefault);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  if (!live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  racecheck_host_acquire();
  if (const cudaError_t e = take_execution_error()) return e;
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  return live_event(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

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

// The stream forms of the copies: the stream is checked, then the copy runs
// as its plain form does.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemcpyPeer(dst, dstDevice, src, srcDevice, count);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemset(ptr, value, count);
}

cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemset2D(devPtr, pitch, value, width, height);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemcpyToSymbol(symbol, src, count, offset, kind);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  return cudaMemcpyFromSymbol(dst, symbol, count, offset, kind);
}

// Managed memory is where every device and the host reach it already, so a
// prefetch moves nothing: a hint, checked as CUDA checks it.
cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, cudaMemLocation location, unsigned int flags,
                                 cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (location.type == cudaMemLocationTypeDevice) {
    if (const cudaError_t e = device_ready(location.id)) return e;
  } else if (!host_location(location.type)) {
    return fail(cudaErrorInvalidValue);
  }
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return check_managed_range(devPtr, count);
}

cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, int dstDevice, cudaStream_t stream) {
  cudaMemLocation where{};
  where.type = dstDevice == cudaCpuDeviceId ? cudaMemLocationTypeHost : cudaMemLocationTypeDevice;
  where.id = dstDevice == cudaCpuDeviceId ? 0 : dstDevice;
  return cudaMemPrefetchAsync(devPtr, count, where, 0, stream);
}
