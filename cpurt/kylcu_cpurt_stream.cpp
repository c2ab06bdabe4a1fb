// Streams and events: checked handles over work that has already run.
#include <chrono>
#include <mutex>
#include <set>

#include "cpurt/kylcu_cpurt.hpp"

struct CUstream_st {
  unsigned flags;
};

struct CUevent_st {
  unsigned flags;
  bool recorded;
  std::chrono::steady_clock::time_point when;
};

namespace kylcu_cpurt {
namespace {

struct handles {
  std::mutex mu;
  std::set<const void*> live;
};

handles& the_handles() {
  static handles* h = new handles;  // never destroyed: usable during static teardown
  return *h;
}

bool live(const void* p) {
  handles& h = the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  return h.live.count(p) != 0;
}

cudaError_t fail(cudaError_t e) {
  set_last_error(e);
  return e;
}

// A device must be there, as for every runtime call.
cudaError_t need_device() {
  int d = 0;
  return cudaGetDevice(&d);
}

}  // namespace

bool valid_stream(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread || live(s);
}

}  // namespace kylcu_cpurt

using kylcu_cpurt::fail;
using kylcu_cpurt::live;
using kylcu_cpurt::need_device;
using kylcu_cpurt::valid_stream;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  cudaStream_t s = new CUstream_st{flags};
  auto& h = kylcu_cpurt::the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  h.live.insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  auto& h = kylcu_cpurt::the_handles();
  {
    std::lock_guard<std::mutex> l(h.mu);
    if (stream == nullptr || h.live.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  return valid_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (const cudaError_t e = need_device()) return e;
  if (flags != 0) return fail(cudaErrorInvalidValue);
  return valid_stream(stream) && live(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr || (flags & ~unsigned(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
    return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  cudaEvent_t ev = new CUevent_st{flags, false, {}};
  auto& h = kylcu_cpurt::the_handles();
  std::lock_guard<std::mutex> l(h.mu);
  h.live.insert(ev);
  *event = ev;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  auto& h = kylcu_cpurt::the_handles();
  {
    std::lock_guard<std::mutex> l(h.mu);
    if (event == nullptr || h.live.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return cudaSuccess;
}

// The stream's earlier work has finished, so the event completes now.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  if (!live(event) || !valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  event->recorded = true;
  event->when = std::chrono::steady_clock::now();
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  return live(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  if (!live(start) || !live(end)) return fail(cudaErrorInvalidResourceHandle);
  if (((start->flags | end->flags) & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
  if (!start->recorded || !end->recorded) return fail(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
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
