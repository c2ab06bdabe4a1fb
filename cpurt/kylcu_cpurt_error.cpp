// Errors: each host thread's last error, the texts cudaGetErrorString
// gives, the sticky error of a failed device assert, and the failures the
// test hooks inject.
#include <atomic>
#include <string>

#include "cpurt/kylcu_cpurt_internal.hpp"

namespace kylcu_cpurt {
namespace {

// Errors are kept at two levels: the last error, its detail text and the execution error belong to
// one host thread, while the sticky error and the injected-failure counters are shared by all
// threads. set_error records a code and returns it, so a caller can record and return in one
// statement. cudaGetLastError and cudaPeekAtLastError report the thread's own code first and fall
// back to the sticky one, which stays until reset_errors.
thread_local cudaError_t t_last_error = cudaSuccess;
// The text of this thread's last error that came with one (a failed launch
// names the thread and the place).
thread_local std::string t_detail;
thread_local cudaError_t t_detail_code = cudaSuccess;
std::atomic<int> g_sticky{cudaSuccess};
thread_local cudaError_t t_execution_error = cudaSuccess;

// One countdown for each fault, indexed by its enum value; 0 means not armed.
std::atomic<int> g_faults[3];
std::atomic<int> g_injected{0};

}  // namespace

cudaError_t set_error(cudaError_t e) {
  t_last_error = e;
  return e;
}

cudaError_t set_error(cudaError_t e, const std::string& detail) {
  // Clearing the code first makes cudaGetErrorString return the plain table text below. Otherwise
  // a second failure with the same code would append to the old detail, giving "unspecified launch
  // failure: a: b" instead of "unspecified launch failure: b".
  t_detail_code = cudaSuccess;
  t_detail = std::string(cudaGetErrorString(e)) + ": " + detail;
  t_detail_code = e;
  t_last_error = e;
  return e;
}

void set_execution_error(cudaError_t e) { t_execution_error = e; }

// Reading also clears, so an error is handed over once. It must be called on the thread that set
// the error, since the slot is thread-local.
cudaError_t take_execution_error() {
  const cudaError_t e = t_execution_error;
  t_execution_error = cudaSuccess;
  return e;
}

void set_sticky_error(cudaError_t e) {
  int none = cudaSuccess;
  // The exchange succeeds only while no error is stored, so the first one wins and later ones are
  // dropped, even when threads race.
  g_sticky.compare_exchange_strong(none, int(e));
}

// Relaxed order yields just the code; it does not order the reader's view of other memory.
cudaError_t sticky_error() { return cudaError_t(g_sticky.load(std::memory_order_relaxed)); }

// With k = 1 the next take_fault for f fails, with k = 3 the third one does. Zero or less disarms
// it.
void arm_fault(fault f, int k) { g_faults[int(f)] = k > 0 ? k : 0; }

// Counts down an armed failure; true when this call is the one to fail.
bool take_fault(fault f) {
  std::atomic<int>& countdown = g_faults[int(f)];
  int k = countdown.load();
  while (k > 0) {
    // A failed exchange reloads k, so the loop tests the fresh value and ends if another thread
    // used up the count. Armed with 3, successive calls take it to 2, 1 and 0; only the last
    // returns true, and the counter then stays at 0.
    if (countdown.compare_exchange_weak(k, k - 1)) {
      if (k == 1) {
        ++g_injected;
        return true;
      }
      return false;
    }
  }
  return false;
}

// Shared state is cleared for every thread, but the thread-local errors and detail only for the
// caller.
void reset_errors() {
  for (auto& f : g_faults) f = 0;
  g_injected = 0;
  g_sticky = cudaSuccess;
  t_execution_error = cudaSuccess;
  t_last_error = cudaSuccess;
  t_detail.clear();
  t_detail_code = cudaSuccess;
}

namespace hooks {
int injected_failures() { return g_injected.load(); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

// A sticky error stays: every later call reports it, as on a GPU whose
// context a kernel fault has ended.
cudaError_t cudaGetLastError() {
  const cudaError_t e = t_last_error;
  // Resets to cudaSuccess when there is no sticky error. Otherwise an older error is still
  // returned once by this call, and the next call gives the sticky one.
  t_last_error = sticky_error();
  return e != cudaSuccess ? e : sticky_error();
}

// Unlike cudaGetLastError, this leaves the stored code in place, so repeated calls give the same
// answer until something else changes it.
cudaError_t cudaPeekAtLastError() { return t_last_error != cudaSuccess ? t_last_error : sticky_error(); }

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorAssert: return "cudaErrorAssert";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorCooperativeLaunchTooLarge: return "cudaErrorCooperativeLaunchTooLarge";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case kylcuErrorBarrierDeadlock: return "kylcuErrorBarrierDeadlock";
    case kylcuErrorWarpMask: return "kylcuErrorWarpMask";
    // Unlisted codes get a name too, so the result is never null.
    default: return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t error) {
  // The detail is used only for the code it was stored with, on the thread that stored it. This
  // pointer goes into t_detail, so it holds only until that thread stores another detail, resets
  // or ends; the texts below are literals and last for the whole run.
  if (error == t_detail_code && !t_detail.empty()) return t_detail.c_str();
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case cudaErrorNotSupported: return "operation not supported";
    case kylcuErrorBarrierDeadlock: return "barrier deadlock";
    case kylcuErrorWarpMask: return "warp operation with a bad mask";
    default: return "unknown error";
  }
}
