// Errors: each host thread's last error, the names and texts of the codes,
// the sticky error of a failed device assert, and the failures the test
// hooks inject.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <iterator>
#include <string>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt {
namespace {

// cudaGetLastError clears this and cudaPeekAtLastError leaves it. The sticky error is kept apart
// in g_sticky, so clearing this one never hides it.
thread_local cudaError_t t_last_error = cudaSuccess;
// The text of this thread's last error that came with one (a failed launch
// names the thread and the place).
thread_local std::string t_detail;
// The code t_detail was built for; cudaGetErrorString hands out that text only when asked about
// this code. cudaGetLastError resets t_last_error but not this, so a program can take the code
// first and ask for its text afterwards.
thread_local cudaError_t t_detail_code = cudaSuccess;
// The process-wide sticky code, cudaSuccess while there is none. It is written only with
// g_sticky_mu held, so that code and text change together, but sticky_error reads it without the
// lock.
std::atomic<int> g_sticky{cudaSuccess};
// The text of the failure that made the sticky error, for every thread that
// reports it. Hidden from the racecheck build: no edge of CUDA's.
// Never destroyed: a kernel abandoned at the program's end may still fail.
std::mutex& g_sticky_mu = *new std::mutex;
// Guarded by g_sticky_mu. Empty when the sticky error was set without a text.
std::string& g_sticky_detail = *new std::string;
// The calling host thread's failures of kernels it launched, which a
// worker writes while the thread goes on.
std::shared_ptr<execution_slot>& this_threads_slot() {
  // Made on a thread's first use. Shared ownership lets whoever took the slot through
  // execution_slot_here still write to it after this host thread has ended.
  thread_local std::shared_ptr<execution_slot> slot = std::make_shared<execution_slot>();
  return slot;
}

// One countdown per fault kind, indexed by the enum's value, so a new kind needs a larger array.
// Zero means not armed.
std::atomic<int> g_faults[3];
// Counts failures delivered by take_fault, not failures armed, since the last reset_errors.
std::atomic<int> g_injected{0};

// One row of the table. Both strings are literals, so pointers to them stay good for the life of
// the program.
struct code_text {
  cudaError_t code;
  const char* name;
  const char* text;
};

// The name is the enumerator itself turned into a string, so code and name cannot drift apart. A
// new row must go where its numeric value belongs, not at the end.
#define KYLCU_CODE(code, text) \
  code_text { code, #code, text }
// By code, for the binary search.
constexpr code_text g_codes[] = {
    KYLCU_CODE(cudaSuccess, "no error"),
    KYLCU_CODE(cudaErrorInvalidValue, "invalid argument"),
    KYLCU_CODE(cudaErrorMemoryAllocation, "out of memory"),
    KYLCU_CODE(cudaErrorInitializationError, "initialization error"),
    KYLCU_CODE(cudaErrorCudartUnloading, "the runtime is shutting down"),
    KYLCU_CODE(cudaErrorProfilerDisabled, "profiler disabled"),
    KYLCU_CODE(cudaErrorProfilerNotInitialized, "profiler not initialized"),
    KYLCU_CODE(cudaErrorProfilerAlreadyStarted, "profiler already started"),
    KYLCU_CODE(cudaErrorProfilerAlreadyStopped, "profiler already stopped"),
    KYLCU_CODE(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    KYLCU_CODE(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    KYLCU_CODE(cudaErrorInvalidSymbol, "invalid device symbol"),
    KYLCU_CODE(cudaErrorInvalidHostPointer, "invalid host pointer"),
    KYLCU_CODE(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    KYLCU_CODE(cudaErrorInvalidTexture, "invalid texture"),
    KYLCU_CODE(cudaErrorInvalidTextureBinding, "invalid texture binding"),
    KYLCU_CODE(cudaErrorInvalidChannelDescriptor, "invalid channel descriptor"),
    KYLCU_CODE(cudaErrorInvalidMemcpyDirection, "invalid copy direction"),
    KYLCU_CODE(cudaErrorAddressOfConstant, "address of constant memory taken"),
    KYLCU_CODE(cudaErrorTextureFetchFailed, "texture fetch failed"),
    KYLCU_CODE(cudaErrorTextureNotBound, "texture not bound"),
    KYLCU_CODE(cudaErrorSynchronizationError, "synchronization error"),
    KYLCU_CODE(cudaErrorInvalidFilterSetting, "invalid texture filter setting"),
    KYLCU_CODE(cudaErrorInvalidNormSetting, "invalid texture normalization setting"),
    KYLCU_CODE(cudaErrorMixedDeviceExecution, "mixed device execution"),
    KYLCU_CODE(cudaErrorNotYetImplemented, "feature not yet implemented"),
    KYLCU_CODE(cudaErrorMemoryValueTooLarge, "memory size or pointer value too large"),
    KYLCU_CODE(cudaErrorStubLibrary, "a stub library was loaded instead of the driver"),
    KYLCU_CODE(cudaErrorInsufficientDriver, "the driver is older than the runtime"),
    KYLCU_CODE(cudaErrorCallRequiresNewerDriver, "the call needs a newer driver"),
    KYLCU_CODE(cudaErrorInvalidSurface, "invalid surface"),
    KYLCU_CODE(cudaErrorDuplicateVariableName, "two device variables have the same name"),
    KYLCU_CODE(cudaErrorDuplicateTextureName, "two textures have the same name"),
    KYLCU_CODE(cudaErrorDuplicateSurfaceName, "two surfaces have the same name"),
    KYLCU_CODE(cudaErrorDevicesUnavailable, "all devices are busy or unavailable"),
    KYLCU_CODE(cudaErrorIncompatibleDriverContext, "incompatible driver context"),
    KYLCU_CODE(cudaErrorMissingConfiguration, "launch without a configuration"),
    KYLCU_CODE(cudaErrorPriorLaunchFailure, "an earlier launch failed"),
    KYLCU_CODE(cudaErrorLaunchMaxDepthExceeded, "launch nesting too deep"),
    KYLCU_CODE(cudaErrorLaunchFileScopedTex, "a launch used a file-scoped texture"),
    KYLCU_CODE(cudaErrorLaunchFileScopedSurf, "a launch used a file-scoped surface"),
    KYLCU_CODE(cudaErrorSyncDepthExceeded, "device synchronization nested too deep"),
    KYLCU_CODE(cudaErrorLaunchPendingCountExceeded, "too many pending device launches"),
    KYLCU_CODE(cudaErrorInvalidDeviceFunction, "invalid device function"),
    KYLCU_CODE(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    KYLCU_CODE(cudaErrorInvalidDevice, "invalid device ordinal"),
    KYLCU_CODE(cudaErrorDeviceNotLicensed, "device not licensed"),
    KYLCU_CODE(cudaErrorSoftwareValidityNotEstablished, "software validity not established"),
    KYLCU_CODE(cudaErrorStartupFailure, "runtime startup failed"),
    KYLCU_CODE(cudaErrorInvalidKernelImage, "invalid kernel image"),
    KYLCU_CODE(cudaErrorDeviceUninitialized, "device context not initialized"),
    KYLCU_CODE(cudaErrorMapBufferObjectFailed, "mapping a buffer object failed"),
    KYLCU_CODE(cudaErrorUnmapBufferObjectFailed, "unmapping a buffer object failed"),
    KYLCU_CODE(cudaErrorArrayIsMapped, "array is mapped"),
    KYLCU_CODE(cudaErrorAlreadyMapped, "resource already mapped"),
    KYLCU_CODE(cudaErrorNoKernelImageForDevice, "no kernel image for the device"),
    KYLCU_CODE(cudaErrorAlreadyAcquired, "resource already acquired"),
    KYLCU_CODE(cudaErrorNotMapped, "resource not mapped"),
    KYLCU_CODE(cudaErrorNotMappedAsArray, "resource not mapped as an array"),
    KYLCU_CODE(cudaErrorNotMappedAsPointer, "resource not mapped as a pointer"),
    KYLCU_CODE(cudaErrorECCUncorrectable, "uncorrectable memory error"),
    KYLCU_CODE(cudaErrorUnsupportedLimit, "limit not supported by the device"),
    KYLCU_CODE(cudaErrorDeviceAlreadyInUse, "device already in use by another thread"),
    KYLCU_CODE(cudaErrorPeerAccessUnsupported, "peer access not supported between these devices"),
    KYLCU_CODE(cudaErrorInvalidPtx, "invalid PTX"),
    KYLCU_CODE(cudaErrorInvalidGraphicsContext, "invalid graphics context"),
    KYLCU_CODE(cudaErrorNvlinkUncorrectable, "uncorrectable NVLink error"),
    KYLCU_CODE(cudaErrorJitCompilerNotFound, "PTX JIT compiler not found"),
    KYLCU_CODE(cudaErrorUnsupportedPtxVersion, "PTX version not supported"),
    KYLCU_CODE(cudaErrorJitCompilationDisabled, "PTX JIT compilation disabled"),
    KYLCU_CODE(cudaErrorUnsupportedExecAffinity, "execution affinity not supported"),
    KYLCU_CODE(cudaErrorUnsupportedDevSideSync, "device-side synchronization not supported"),
    KYLCU_CODE(cudaErrorContained, "a fault was contained to this context"),
    KYLCU_CODE(cudaErrorInvalidSource, "invalid kernel source"),
    KYLCU_CODE(cudaErrorFileNotFound, "file not found"),
    KYLCU_CODE(cudaErrorSharedObjectSymbolNotFound, "shared object symbol not found"),
    KYLCU_CODE(cudaErrorSharedObjectInitFailed, "shared object initialization failed"),
    KYLCU_CODE(cudaErrorOperatingSystem, "operating system call failed"),
    KYLCU_CODE(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    KYLCU_CODE(cudaErrorIllegalState, "operation not allowed in the current state"),
    KYLCU_CODE(cudaErrorLossyQuery, "query would lose information"),
    KYLCU_CODE(cudaErrorSymbolNotFound, "named symbol not found"),
    KYLCU_CODE(cudaErrorNotReady, "device not ready"),
    KYLCU_CODE(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    KYLCU_CODE(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    KYLCU_CODE(cudaErrorLaunchTimeout, "launch timed out"),
    KYLCU_CODE(cudaErrorLaunchIncompatibleTexturing, "launch with incompatible texturing"),
    KYLCU_CODE(cudaErrorPeerAccessAlreadyEnabled, "peer access already enabled"),
    KYLCU_CODE(cudaErrorPeerAccessNotEnabled, "peer access not enabled"),
    KYLCU_CODE(cudaErrorSetOnActiveProcess, "device already active in this process"),
    KYLCU_CODE(cudaErrorContextIsDestroyed, "context destroyed"),
    KYLCU_CODE(cudaErrorAssert, "device-side assert triggered"),
    KYLCU_CODE(cudaErrorTooManyPeers, "too many peers"),
    KYLCU_CODE(cudaErrorHostMemoryAlreadyRegistered, "host memory already registered"),
    KYLCU_CODE(cudaErrorHostMemoryNotRegistered, "host memory not registered"),
    KYLCU_CODE(cudaErrorHardwareStackError, "device stack error"),
    KYLCU_CODE(cudaErrorIllegalInstruction, "illegal instruction"),
    KYLCU_CODE(cudaErrorMisalignedAddress, "misaligned address"),
    KYLCU_CODE(cudaErrorInvalidAddressSpace, "operation on the wrong address space"),
    KYLCU_CODE(cudaErrorInvalidPc, "invalid program counter"),
    KYLCU_CODE(cudaErrorLaunchFailure, "unspecified launch failure"),
    KYLCU_CODE(cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"),
    KYLCU_CODE(cudaErrorTensorMemoryLeak, "tensor memory not freed before the kernel ended"),
    KYLCU_CODE(cudaErrorNotPermitted, "operation not permitted"),
    KYLCU_CODE(cudaErrorNotSupported, "operation not supported"),
    KYLCU_CODE(cudaErrorSystemNotReady, "system not ready"),
    KYLCU_CODE(cudaErrorSystemDriverMismatch, "driver and kernel module versions differ"),
    KYLCU_CODE(cudaErrorCompatNotSupportedOnDevice, "forward compatibility not supported on this device"),
    KYLCU_CODE(cudaErrorMpsConnectionFailed, "MPS connection failed"),
    KYLCU_CODE(cudaErrorMpsRpcFailure, "MPS call failed"),
    KYLCU_CODE(cudaErrorMpsServerNotReady, "MPS server not ready"),
    KYLCU_CODE(cudaErrorMpsMaxClientsReached, "MPS client limit reached"),
    KYLCU_CODE(cudaErrorMpsMaxConnectionsReached, "MPS connection limit reached"),
    KYLCU_CODE(cudaErrorMpsClientTerminated, "MPS client terminated"),
    KYLCU_CODE(cudaErrorCdpNotSupported, "dynamic parallelism not supported"),
    KYLCU_CODE(cudaErrorCdpVersionMismatch, "dynamic parallelism version mismatch"),
    KYLCU_CODE(cudaErrorStreamCaptureUnsupported, "operation not allowed while a stream is captured"),
    KYLCU_CODE(cudaErrorStreamCaptureInvalidated, "stream capture invalidated"),
    KYLCU_CODE(cudaErrorStreamCaptureMerge, "two captures would merge"),
    KYLCU_CODE(cudaErrorStreamCaptureUnmatched, "capture not begun in this stream"),
    KYLCU_CODE(cudaErrorStreamCaptureUnjoined, "capture forked a stream it did not join"),
    KYLCU_CODE(cudaErrorStreamCaptureIsolation, "capture would cross into another capture"),
    KYLCU_CODE(cudaErrorStreamCaptureImplicit, "capture would wait on the legacy stream"),
    KYLCU_CODE(cudaErrorCapturedEvent, "event recorded in a capture"),
    KYLCU_CODE(cudaErrorStreamCaptureWrongThread, "capture ended in another thread"),
    KYLCU_CODE(cudaErrorTimeout, "wait timed out"),
    KYLCU_CODE(cudaErrorGraphExecUpdateFailure, "graph update failed"),
    KYLCU_CODE(cudaErrorExternalDevice, "an external device failed"),
    KYLCU_CODE(cudaErrorInvalidClusterSize, "invalid cluster size"),
    KYLCU_CODE(cudaErrorFunctionNotLoaded, "function not loaded"),
    KYLCU_CODE(cudaErrorInvalidResourceType, "invalid resource type"),
    KYLCU_CODE(cudaErrorInvalidResourceConfiguration, "invalid resource configuration"),
    KYLCU_CODE(cudaErrorUnknown, "unknown error"),
    KYLCU_CODE(kylcuErrorBarrierDeadlock, "barrier deadlock"),
    KYLCU_CODE(kylcuErrorWarpMask, "warp operation with a bad mask"),
    KYLCU_CODE(kylcuErrorRace, "data race"),
    KYLCU_CODE(kylcuErrorUninitializedRead, "read of uninitialised device memory"),
    KYLCU_CODE(cudaErrorApiFailureBase, "API failure"),
};
#undef KYLCU_CODE

// Returns the table's row for a code, or null if it has none. Callers must handle null, since a
// program may pass any number as an error code.
const code_text* find_code(cudaError_t e) {
  const code_text* end = std::end(g_codes);
  // lower_bound gives the first row whose code is not below e. A value lying between
  // cudaErrorInvalidConfiguration and cudaErrorInvalidPitchValue lands on the latter's row, and
  // one above the last row gives end, hence both tests on the next line.
  const code_text* it =
      std::lower_bound(std::begin(g_codes), end, e, [](const code_text& c, cudaError_t v) { return c.code < v; });
  return it != end && it->code == e ? it : nullptr;
}

}  // namespace

// Records an error that has no text of its own and returns it, so that a caller can record and
// return in one expression. In device code the error goes to the GPU thread and the host thread's
// state is left alone.
cudaError_t set_error(cudaError_t e) {
  if (t_block != nullptr) {  // a GPU thread's own
    device_set_error(e, nullptr);
    return e;
  }
  // The text of an earlier error would name the wrong call; a sticky error
  // reported again keeps the text of the failure that made it.
  if (e != sticky_error()) t_detail_code = cudaSuccess;
  t_last_error = e;
  return e;
}

// As above, but with a detail appended to the code's general text: cudaErrorInvalidValue with the
// detail "x" reads "invalid argument: x".
cudaError_t set_error(cudaError_t e, const std::string& detail) {
  if (t_block != nullptr) {
    // Takes the general text straight from the table. In device code cudaGetErrorString would ask
    // device_error_text first, and its answer need not be the table's text.
    const code_text* c = find_code(e);
    const std::string text = std::string(c != nullptr ? c->text : "unrecognized error code") + ": " + detail;
    // The string is local to this block, so the pointer is good only during the call.
    device_set_error(e, &text);
    return e;
  }
  // Must come before the text is built. If the same code was already recorded with a detail,
  // cudaGetErrorString on the next line would return that longer text, and the new detail would be
  // added after the old one.
  t_detail_code = cudaSuccess;
  t_detail = std::string(cudaGetErrorString(e)) + ": " + detail;
  // Set only once the new text is complete, so the code never points at a half-built one.
  t_detail_code = e;
  t_last_error = e;
  return e;
}

// Call it on the launching host thread, since the slot is chosen by the calling thread. A worker
// can then hand the slot to report_execution_error.
std::shared_ptr<execution_slot> execution_slot_here() { return this_threads_slot(); }

// May run on any thread. It writes to the slot and not to t_last_error, which would be the
// worker's own; the launching thread moves the failure over later in take_execution_error.
void report_execution_error(execution_slot& slot, cudaError_t e, const std::string& detail) {
  std::lock_guard<std::mutex> l(slot.mu);
  if (slot.error != cudaSuccess) return;  // the first failure is the one reported
  slot.error = e;
  slot.detail = detail;
}

// For a failure found on the launching thread itself: it lands in the caller's own slot.
void set_execution_error(cudaError_t e, const std::string& detail) { report_execution_error(*this_threads_slot(), e, detail); }

// Moves a pending kernel failure from the slot into this thread's last error and empties the slot.
// The slot's lock is released before the error is recorded, so it is never held together with
// g_sticky_mu and a reporting worker waits only briefly.
cudaError_t take_execution_error() {
  execution_slot& slot = *this_threads_slot();
  cudaError_t e;
  std::string detail;
  {
    std::lock_guard<std::mutex> l(slot.mu);
    e = slot.error;
    // With nothing pending, the thread's last error is left as it was.
    if (e == cudaSuccess) return e;
    // Swapping with an empty string takes the text without a copy and clears the slot's.
    detail.swap(slot.detail);
    // Opens the slot again: report_execution_error ignores failures while a code is still here.
    slot.error = cudaSuccess;
  }
  // A failed assert ends the device's state: every later call reports it.
  if (e == cudaErrorAssert) set_sticky_error(e, detail);
  set_error(e, detail);
  return e;
}

// Checks this thread's own pending failure first, then the sticky error, which may come from
// another thread. A plain kernel failure is returned once. A failed assert is returned again by
// each later call, through the second test, until the sticky error is cleared.
cudaError_t take_device_error() {
  if (const cudaError_t e = take_execution_error()) return e;
  if (const cudaError_t e = sticky_error()) return report_sticky_error();
  return cudaSuccess;
}

// Discards a pending failure without reporting it. Only the calling thread's slot is touched;
// failures waiting for other host threads stay.
void drop_execution_error() {
  execution_slot& slot = *this_threads_slot();
  std::lock_guard<std::mutex> l(slot.mu);
  slot.error = cudaSuccess;
  slot.detail.clear();
}

// The first sticky error wins, and later ones change neither code nor text. The lock covers both
// the exchange and the text, so a reader that has seen the code and then takes the lock finds the
// text that belongs to it.
void set_sticky_error(cudaError_t e, const std::string& detail) {
  hidden_lock l(g_sticky_mu);
  int none = cudaSuccess;
  if (g_sticky.compare_exchange_strong(none, int(e))) g_sticky_detail = detail;
}

// The empty text makes report_sticky_error fall back on the table's text.
void set_sticky_error(cudaError_t e) { set_sticky_error(e, std::string()); }

// Relaxed order is enough because nothing else is read on the strength of this value; the text is
// always fetched under g_sticky_mu.
cudaError_t sticky_error() { return cudaError_t(g_sticky.load(std::memory_order_relaxed)); }

// Makes the sticky error this thread's last error, with the text of the failure behind it, even if
// another thread's kernel failed. Returns cudaSuccess and changes nothing when there is none.
cudaError_t report_sticky_error() {
  const cudaError_t e = sticky_error();
  if (e == cudaSuccess) return e;
  // This thread has the text already: it reported the error before.
  if (t_detail_code == e) return set_error(e);
  std::string detail;
  {
    // Copies under the lock, so that set_error can build its string after the lock is released.
    hidden_lock l(g_sticky_mu);
    detail = g_sticky_detail;
  }
  // An empty detail passed on would leave a dangling colon, as in "device-side assert triggered:
  // ".
  return detail.empty() ? set_error(e) : set_error(e, detail);
}

// Ends the sticky error for the whole process, but resets the last error and the pending failure
// of the calling thread only.
void clear_sticky_error() {
  cudaError_t e;
  {
    hidden_lock l(g_sticky_mu);
    // The exchange also yields the old code, which is needed below to recognise this thread's copy
    // of it.
    e = cudaError_t(g_sticky.exchange(cudaSuccess));
    g_sticky_detail.clear();
  }
  // An unrelated last error is kept; only one equal to the sticky code just cleared goes.
  if (e != cudaSuccess && t_last_error == e) t_last_error = cudaSuccess;
  // The failed kernel is gone with the device's state.
  drop_execution_error();
}

// Makes the k-th take_fault call for this kind from now on fail, once. It replaces any countdown
// still running, and zero or a negative k disarms.
void arm_fault(fault f, int k) { g_faults[int(f)] = k > 0 ? k : 0; }

// Counts down an armed failure; true when this call is the one to fail.
bool take_fault(fault f) {
  // Threads may call this at the same time; each successful exchange uses up exactly one count, so
  // just one caller gets the failure.
  std::atomic<int>& countdown = g_faults[int(f)];
  int k = countdown.load();
  while (k > 0) {
    // When the exchange fails, k is reloaded with the current value and the loop tests it again.
    if (countdown.compare_exchange_weak(k, k - 1)) {
      // k still holds the count before the decrement. Armed with 3, the first two calls take it to
      // 2 and 1 and return false, the third takes it to 0 and returns true, and later calls find 0
      // and skip the loop.
      if (k == 1) {
        ++g_injected;
        return true;
      }
      return false;
    }
  }
  return false;
}

// Puts the process-wide state and the calling thread's state back to their start values. Last
// errors and slots of other host threads are not reached, as they are thread-local.
void reset_errors() {
  for (auto& f : g_faults) f = 0;
  g_injected = 0;
  {
    // Held for both writes, so a concurrent set_sticky_error cannot slip its code and text in
    // between them.
    hidden_lock l(g_sticky_mu);
    g_sticky = cudaSuccess;
    g_sticky_detail.clear();
  }
  drop_execution_error();
  t_last_error = cudaSuccess;
  t_detail.clear();
  t_detail_code = cudaSuccess;
}

namespace hooks {
int injected_failures() { return g_injected.load(); }
// Carries no text, and like any sticky error has no effect if one is already set.
void raise_sticky_error(cudaError_t e) { set_sticky_error(e); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

// A sticky error stays: every later call reports it, as on a GPU whose
// context a kernel fault has ended, until cudaDeviceReset.
// In device code: the GPU thread's own, which no other call reports.
cudaError_t cudaGetLastError() {
  // This flag is the only difference from the call in cudaPeekAtLastError.
  if (t_block != nullptr) return device_last_error(true);
  const cudaError_t e = t_last_error;
  // Clears the thread's own error only. After a failed assert has been taken, the first call
  // returns cudaErrorAssert from t_last_error and the next one returns it again from sticky_error.
  t_last_error = cudaSuccess;
  // The thread's own error goes first, so an ordinary error made after a sticky one is still seen
  // once. A kernel failure still waiting in the slot does not show here until take_execution_error
  // has moved it.
  return e != cudaSuccess ? e : sticky_error();
}

// Same choice of error as cudaGetLastError, but nothing is cleared, so repeating the call gives
// the same answer until another error is recorded.
cudaError_t cudaPeekAtLastError() {
  if (t_block != nullptr) return device_last_error(false);
  return t_last_error != cudaSuccess ? t_last_error : sticky_error();
}

// Never null: an unknown code gets a fixed string.
const char* cudaGetErrorName(cudaError_t error) {
  const code_text* c = find_code(error);
  return c != nullptr ? c->name : "unrecognized error code";
}

// Tries the most specific text first: the GPU thread's own in device code, then this host thread's
// detailed text, then the table's general one.
const char* cudaGetErrorString(cudaError_t error) {
  if (t_block != nullptr)
    if (const char* text = device_error_text(error)) return text;
  // This pointer leads into t_detail, so it holds only until this thread records another detailed
  // error or calls reset_errors. The table's strings have no such limit.
  if (error == t_detail_code && !t_detail.empty()) return t_detail.c_str();
  const code_text* c = find_code(error);
  return c != nullptr ? c->text : "unrecognized error code";
}
