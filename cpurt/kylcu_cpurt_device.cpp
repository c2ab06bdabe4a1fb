// Devices: how many there are (a test setting), each host thread's current
// one, and what each offers.
#include <algorithm>
#include <atomic>
#include <thread>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"

namespace kylcu_cpurt {
namespace {

// The device count is one atomic shared by all host threads, while the current device is a
// thread-local index checked against it, so a choice made in one thread leaves the others alone.
// cudaSetDevice checks the index before storing it, and device_ready checks it again because the
// count can change later. Failures pass through set_error, which records the code for the calling
// thread and returns it.
std::atomic<int> g_device_count{1};
thread_local int t_device = 0;

}  // namespace

cudaError_t device_ready() {
  const int n = g_device_count.load();
  if (n == 0) return set_error(cudaErrorNoDevice);
  // If a thread chose device 1 of 2 and the count then drops to 1, this fails until the thread
  // selects device 0.
  if (t_device >= n) return set_error(cudaErrorInvalidDevice);
  if (const cudaError_t e = sticky_error()) return set_error(e);
  return cudaSuccess;
}

int current_device() { return t_device; }

// The launching thread works along with the pool's workers.
unsigned worker_count() {
  static const unsigned n = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, and the test keeps hw - 1 from wrapping. So 0 or 1 gives
    // 1, 8 gives 8, and 64 gives 31 + 1 = 32.
    return std::min(hw > 1 ? hw - 1 : 0u, 31u) + 1;
  }();
  return n;
}

void reset_devices() {
  g_device_count = 1;
  // Only the calling thread's choice is reset; other threads keep theirs.
  t_device = 0;
}

namespace hooks {
void set_device_count(int n) { g_device_count = n < 0 ? 0 : n; }
int device_count() { return g_device_count.load(); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return set_error(cudaErrorInvalidValue);
  if (g_device_count.load() == 0) return set_error(cudaErrorNoDevice);
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  const int n = g_device_count.load();
  if (n == 0) return set_error(cudaErrorNoDevice);
  if (device < 0 || device >= n) return set_error(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return set_error(cudaErrorInvalidValue);
  const int n = g_device_count.load();
  *count = n;
  // The count is written before this error, so the caller still gets 0.
  if (n == 0) return set_error(cudaErrorNoDevice);
  return cudaSuccess;
}
