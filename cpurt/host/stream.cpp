// Streams and events. Each stream has a thread of its own that runs its
// work in order while the host goes on: launches (whose blocks run on the
// workers), the stream forms of the copies and sets, event records and
// host functions, and the marks of the memory pools' frees. Work waits for what CUDA orders before it: the stream's
// earlier work, the events it was told to wait for, and between the legacy
// default stream and the blocking streams of its device, each other's
// earlier work. The host waits at the synchronisations CUDA defines.
// Handles are numbers that are never reused, so a destroyed handle stays
// dead even after new ones are made.
// cudaDeviceReset is here too: it reaches every area below this one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt {
namespace {

// Lower numbers are higher priorities, as in CUDA. The workers take blocks
// of the earliest launch first, whatever its stream's priority.
constexpr int least_priority = 0;
constexpr int greatest_priority = -1;

// The end of a piece of queued work; when it ran, for events.
struct completion {
  bool done = false;
  std::chrono::steady_clock::time_point when;
  // The racecheck build's edges: the queuing thread releases at race_in,
  // which the work acquires as it starts; the work releases at race_out,
  // which whatever waits for it acquires (addresses only, never read).
  char race_in = 0, race_out = 0;
};
using done_ptr = std::shared_ptr<completion>;

struct item {
  std::function<void()> run;  // empty: a marker
  std::vector<done_ptr> after;
  done_ptr done;
  // The racecheck build's: where a race the work is part of is reported (the
  // queuing thread's next synchronisation).
  std::shared_ptr<execution_slot> origin;
};

#if defined(KYLCU_CPURT_TSAN)
thread_local execution_slot* t_origin = nullptr;  // the running work's
#endif
// Set as the program ends (the thread that ends it also gets t_exiting): no
// queued work starts any more and that thread waits for none, as a GPU's
// context goes with the process whatever still runs on it.
std::atomic<bool> g_exiting{false};
thread_local bool t_exiting = false;

struct queue;
thread_local queue* t_running = nullptr;  // the stream whose work this thread runs
thread_local bool t_host_function = false;  // in a host function or callback

// A host function's or callback's call of the user's code.
template <class F>
void run_host_function(F f) {
  t_host_function = true;
  f();
  t_host_function = false;
}

struct queue {
  int device = 0;
  bool legacy = false;    // the device's legacy default stream
  bool blocking = true;   // waits for the legacy stream, and it for this one
  unsigned flags = 0;
  int priority = 0;
  unsigned long long serial = 0;  // cudaStreamGetId
  // The attributes a launch on the stream takes, kept and reported back.
  cudaAccessPolicyWindow window{};
  cudaSynchronizationPolicy sync_policy = cudaSyncPolicyAuto;
  cudaLaunchMemSyncDomain domain = cudaLaunchMemSyncDomainDefault;
  cudaLaunchMemSyncDomainMap domain_map{0, 0};  // the one domain there is
  bool per_thread = false;  // a host thread's cudaStreamPerThread
  std::deque<item> items;
  done_ptr tail;          // the last work queued
  std::vector<done_ptr> carried;  // done work the next work comes after (the racecheck build's edges)
  bool running = false;   // its thread is there
  bool dead = false;      // destroyed: the thread ends once the work is done
  // The first failure of its work (a kernel's fault), its callbacks' status
  // until cudaDeviceReset; written and read on its thread, cleared once idle.
  std::atomic<int> failure{cudaSuccess};
  std::condition_variable cv;
};
using queue_ptr = std::shared_ptr<queue>;

struct event_info {
  unsigned flags;
  int device;
  done_ptr record;  // the last record; null until there is one
};

// Everything under one lock: the handles, the queues and their completions.
struct state {
  std::mutex mu;
  std::condition_variable done_cv;  // some work completed
  uintptr_t next = 0x10000;
  unsigned long long next_serial = 1;
  std::map<uintptr_t, queue_ptr> streams;
  std::map<uintptr_t, event_info> events;
  std::map<int, queue_ptr> legacy;
  std::vector<std::weak_ptr<queue>> all;  // every queue with a device, for the device-wide waits
};

state& the_state() {
  static state* s = new state;  // never destroyed: usable during static teardown and by detached threads
  return *s;
}

uintptr_t key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::atomic<long long> g_sync_calls{0};

cudaError_t fail(cudaError_t e) { return set_error(e); }

// A device must be there, as for every runtime call.
cudaError_t need_device() { return device_ready(); }

bool builtin_stream(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread; }

bool pending(const done_ptr& d) { return d != nullptr && !d->done; }

// Whether later work must come after d: while it is pending, and in the
// racecheck build also once it is done, for its edge.
bool ordered_after(const done_ptr& d) { return racecheck ? d != nullptr : pending(d); }

// The host, or a stream's thread, has seen d done.
void seen_done(const done_ptr& d) {
  if (d != nullptr) edge_acquire(&d->race_out);
}

queue_ptr new_queue(state& g, int device) {
  auto q = std::make_shared<queue>();
  q->device = device;
  q->serial = g.next_serial++;
  g.all.erase(std::remove_if(g.all.begin(), g.all.end(), [](const std::weak_ptr<queue>& w) { return w.expired(); }),
              g.all.end());
  g.all.push_back(q);
  return q;
}

// cudaStreamPerThread: a blocking stream of the host thread's own, per
// device, that ends with the thread.
struct per_thread_streams {
  std::map<int, queue_ptr> by_device;
  ~per_thread_streams() {
    if (forked_child()) return;  // (the lock may be held by a thread the child lacks)
    state& g = the_state();
    hidden_lock l(g.mu);
    for (auto& [device, q] : by_device) {
      q->dead = true;
      q->cv.notify_one();
    }
  }
};

// The queue behind a handle, or null for a dead one. Caller holds g.mu.
queue_ptr find_queue(state& g, cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy) {
    queue_ptr& q = g.legacy[current_device()];
    if (!q) {
      q = new_queue(g, current_device());
      q->legacy = true;
    }
    return q;
  }
  if (s == cudaStreamPerThread) {
    thread_local per_thread_streams mine;
    queue_ptr& q = mine.by_device[current_device()];
    if (!q) {
      q = new_queue(g, current_device());
      q->per_thread = true;
    }
    return q;
  }
  auto it = g.streams.find(key(s));
  return it == g.streams.end() ? nullptr : it->second;
}

template <class F>
void for_device_queues(state& g, int device, F f) {
  for (const auto& w : g.all)
    if (queue_ptr q = w.lock(); q && (device < 0 || q->device == device)) f(*q);
}

// The default streams' attributes back to what they start as (every
// device: -1). Caller holds g.mu.
void reset_builtin_attributes(state& g, int device) {
  for_device_queues(g, device, [](queue& q) {
    if (!q.legacy && !q.per_thread) return;
    q.window = cudaAccessPolicyWindow{};
    q.sync_policy = cudaSyncPolicyAuto;
    q.domain = cudaLaunchMemSyncDomainDefault;
    q.domain_map = cudaLaunchMemSyncDomainMap{0, 0};
    q.priority = least_priority;
    q.failure = cudaSuccess;
  });
}

// What a stream's thread does: its work, in order, each piece once what it
// waits for is done.
void drain(queue_ptr q) {
#if defined(KYLCU_CPURT_TSAN)
  // The name a race report gives this side.
  __tsan_set_fiber_name(__tsan_get_current_fiber(), stream_thread_name);
#endif
  state& g = the_state();
  hidden_lock l(g.mu);
  for (;;) {
    q->cv.wait(l, [&] { return !q->items.empty() || q->dead; });
    if (g_exiting.load()) return;
    if (q->items.empty()) {
      q->running = false;
      return;
    }
    item it = std::move(q->items.front());
    q->items.pop_front();
    g.done_cv.wait(l, [&] { return std::none_of(it.after.begin(), it.after.end(), pending); });
    if (g_exiting.load()) return;  // dropped: it has not started
    edge_acquire(&it.done->race_in);
    for (const done_ptr& d : it.after) seen_done(d);
    if (it.run) {
      l.unlock();
      // The work's own synchronisations (a host function's) are seen.
      visible([&] {
#if defined(KYLCU_CPURT_TSAN)
        t_origin = it.origin.get();
#endif
        t_running = q.get();
        it.run();
        t_running = nullptr;
        it.run = nullptr;  // what it holds goes outside the lock
#if defined(KYLCU_CPURT_TSAN)
        t_origin = nullptr;
#endif
      });
      l.lock();
    }
    edge_release(&it.done->race_out);
    it.done->when = std::chrono::steady_clock::now();
    it.done->done = true;
    g.done_cv.notify_all();
  }
}

// The end of the program (exit, or main's return, from any thread): what
// runs is abandoned and what is queued dropped, so that the process ends
// even when a kernel never would or a host function ends the program.
struct finish_at_exit {
  ~finish_at_exit();
};

// Queues work on q after `after`. Caller holds g.mu.
done_ptr put(state& g, const queue_ptr& q, std::function<void()> run, std::vector<done_ptr> after = {}) {
  static finish_at_exit finisher;
  if (q->legacy) {
    for_device_queues(g, q->device, [&](queue& x) {
      if (!x.legacy && x.blocking && ordered_after(x.tail)) after.push_back(x.tail);
    });
  } else if (q->blocking) {
    auto it = g.legacy.find(q->device);
    if (it != g.legacy.end() && ordered_after(it->second->tail)) after.push_back(it->second->tail);
  }
  after.insert(after.end(), q->carried.begin(), q->carried.end());
  q->carried.clear();
  auto done = std::make_shared<completion>();
  edge_release(&done->race_in);
  q->items.push_back(item{std::move(run), std::move(after), done, racecheck ? execution_slot_here() : nullptr});
  q->tail = done;
  if (!q->running && !g_exiting.load()) {
    q->running = true;
    runtime_threads_started();
    // (Its thread starts after what made the queue.)
    visible([&] { std::thread(drain, q).detach(); });
  } else {
    q->cv.notify_one();
  }
  return done;
}

void wait_done(state& g, std::unique_lock<std::mutex>& l, const done_ptr& d) {
  g.done_cv.wait(l, [&] { return t_exiting || !pending(d); });
  seen_done(d);
}

// Waits for all work queued on the device so far (every device: -1).
void wait_device(int device) {
  state& g = the_state();
  hidden_lock l(g.mu);
  std::vector<done_ptr> tails;
  for (const auto& w : g.all)
    if (queue_ptr q = w.lock(); q && (device < 0 || q->device == device) && ordered_after(q->tail))
      tails.push_back(q->tail);
  g.done_cv.wait(l, [&] { return t_exiting || std::none_of(tails.begin(), tails.end(), pending); });
  for (const done_ptr& d : tails) seen_done(d);
}

finish_at_exit::~finish_at_exit() {
  if (forked_child()) return;
  t_exiting = true;
  g_exiting = true;
}

// The device and a live stream: cudaSuccess, or the error set.
cudaError_t need_stream(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  return valid_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

// Queues memory work on a stream; CUDA copies to and from ordinary host
// memory synchronously, so the call waits for it then.
cudaError_t queue_memory(cudaStream_t stream, memory_work work, bool synchronous, bool is_set = false) {
  if (t_block != nullptr) return refused_in_device_code("cudaMemcpy, cudaMemset and their Async forms");
  if (synchronous && in_host_function()) return fail(cudaErrorNotPermitted);
  if (const auto c = capture_memory(stream, work, synchronous, is_set)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return fail(cudaErrorInvalidResourceHandle);
  // A static's destructor as the program ends: no stream runs it any more.
  if (synchronous && t_exiting) {
    l.unlock();
    work();
    return cudaSuccess;
  }
  done_ptr d = put(g, q, std::move(work));
  if (synchronous) wait_done(g, l, d);
  return cudaSuccess;
}

// A blocking operation: it runs on the legacy default stream, and the call
// returns once it has run; a kernel's failure before it is reported here.
cudaError_t run_blocking(memory_work work) {
  if (const cudaError_t e = queue_memory(nullptr, std::move(work), true)) return e;
  return take_device_error();
}

void destroy_device_handles(int device) {
  state& g = the_state();
  hidden_lock l(g.mu);
  for (auto it = g.streams.begin(); it != g.streams.end();) {
    if (it->second->device != device) {
      ++it;
      continue;
    }
    it->second->dead = true;
    it->second->cv.notify_one();
    it = g.streams.erase(it);
  }
  for (auto it = g.events.begin(); it != g.events.end();) it = it->second.device == device ? g.events.erase(it) : ++it;
  reset_builtin_attributes(g, device);
}

bool host_location(cudaMemLocationType t) {
  return t == cudaMemLocationTypeHost || t == cudaMemLocationTypeHostNuma || t == cudaMemLocationTypeHostNumaCurrent;
}

}  // namespace

#if defined(KYLCU_CPURT_TSAN)
execution_slot* racecheck_work_origin() { return t_origin; }
#endif

void stream_work_failed(cudaError_t e) {
  int none = cudaSuccess;
  if (t_running != nullptr) t_running->failure.compare_exchange_strong(none, int(e));
}

bool in_host_function() { return t_host_function && t_block == nullptr; }

bool valid_stream(cudaStream_t s) {
  if (builtin_stream(s)) return true;
  state& g = the_state();
  hidden_lock l(g.mu);
  return g.streams.count(key(s)) != 0;
}

void enqueue(cudaStream_t stream, std::function<void()> work) {
  state& g = the_state();
  hidden_lock l(g.mu);
  if (queue_ptr q = find_queue(g, stream)) put(g, q, std::move(work));
}

// The pools are reset here, where no work is left that could use them.
void reset_streams() {
  wait_device(-1);
  {
    state& g = the_state();
    hidden_lock l(g.mu);
    reset_builtin_attributes(g, -1);
  }
  reset_pools();
  g_sync_calls = 0;
}

stream_mark enqueue_mark(cudaStream_t stream) {
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return nullptr;
  return put(g, q, nullptr);
}

bool mark_done(const stream_mark& mark) {
  if (mark == nullptr) return true;
  const done_ptr d = std::static_pointer_cast<completion>(std::const_pointer_cast<void>(mark));
  state& g = the_state();
  hidden_lock l(g.mu);
  if (pending(d)) return false;
  seen_done(d);
  return true;
}

unsigned long long stream_serial(cudaStream_t stream) {
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  return q ? q->serial : 0;
}

int stream_device(cudaStream_t stream) {
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  return q ? q->device : current_device();
}

bool valid_event(cudaEvent_t event) {
  state& g = the_state();
  hidden_lock l(g.mu);
  return g.events.count(key(event)) != 0;
}

stream_mark begin_event_record(cudaEvent_t event) {
  state& g = the_state();
  hidden_lock l(g.mu);
  auto it = g.events.find(key(event));
  if (it == g.events.end()) return nullptr;
  it->second.record = std::make_shared<completion>();
  edge_release(&it->second.record->race_in);
  return it->second.record;
}

void complete_mark(const stream_mark& mark) {
  if (mark == nullptr) return;
  const done_ptr d = std::static_pointer_cast<completion>(std::const_pointer_cast<void>(mark));
  state& g = the_state();
  hidden_lock l(g.mu);
  edge_release(&d->race_out);
  d->when = std::chrono::steady_clock::now();
  d->done = true;
  g.done_cv.notify_all();
}

stream_mark event_record_mark(cudaEvent_t event) {
  state& g = the_state();
  hidden_lock l(g.mu);
  auto it = g.events.find(key(event));
  return it == g.events.end() ? nullptr : it->second.record;
}

void wait_mark(const stream_mark& mark) {
  if (mark == nullptr) return;
  const done_ptr d = std::static_pointer_cast<completion>(std::const_pointer_cast<void>(mark));
  state& g = the_state();
  hidden_lock l(g.mu);
  wait_done(g, l, d);
}

void call_host_function(const std::function<void()>& f) { run_host_function(f); }

namespace hooks {
long long device_sync_calls() { return g_sync_calls.load(); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaDeviceSynchronize() {
  // (The translation step refuses it in device code already.)
  if (t_block != nullptr)
    return set_error(cudaErrorUnsupportedDevSideSync,
                     "cudaDeviceSynchronize in device code: CUDA 12 has none; launch the work that needs the "
                     "child grids' results into cudaStreamTailLaunch");
  ++g_sync_calls;
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const auto c = capture_forbids_device("cudaDeviceSynchronize")) return *c;
  if (const cudaError_t e = device_ready()) return e;
  wait_device(current_device());
  pools_synchronised(current_device());
  return take_device_error();
}

// Everything of the current device goes once its work is done: its memory,
// streams, events, limits and flags, and the sticky error of a failed
// assert.
cudaError_t cudaDeviceReset() {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const auto c = capture_forbids_device("cudaDeviceReset")) return *c;
  const cudaError_t e = device_ready();
  if (e != cudaSuccess && e != sticky_error()) return e;
  const int device = current_device();
  wait_device(device);
  destroy_device_handles(device);
  reset_device_pools(device);
  tex::release_textures(device);
  release_device_memory(device);
  reset_device_settings(device);
  clear_sticky_error();
  return cudaSuccess;
}

// The releases: CUDA waits for the device before memory goes, so that no
// queued work still uses it.
cudaError_t cudaFree(void* ptr) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  // A kernel's free is the device heap's: at once, as the kernel itself is
  // work the device would wait for.
  if (t_block != nullptr) {
    [[maybe_unused]] const hidden_sync h;
    return free_block(ptr);
  }
  if (const auto c = ptr != nullptr ? capture_forbids("cudaFree") : std::nullopt) return *c;
  if (ptr != nullptr) wait_device(current_device());
  return free_block(ptr);
}

cudaError_t cudaFreeHost(void* ptr) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  if (ptr != nullptr) wait_device(-1);
  return free_host_block(ptr);
}

cudaError_t cudaHostUnregister(void* ptr) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  if (ptr != nullptr) wait_device(-1);
  return unregister_host(ptr);
}

// The blocking copies and sets.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy(dst, src, count, kind, &w, &pageable)) return e;
  return run_blocking(std::move(w));
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_2d(dst, dpitch, src, spitch, width, height, kind, &w, &pageable)) return e;
  return run_blocking(std::move(w));
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  if (const cudaError_t e = plan_copy_peer(dst, dstDevice, src, srcDevice, count, &w)) return e;
  return run_blocking(std::move(w));
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_to_symbol(symbol, src, count, offset, kind, &w, &pageable)) return e;
  return run_blocking(std::move(w));
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_from_symbol(dst, symbol, count, offset, kind, &w, &pageable)) return e;
  return run_blocking(std::move(w));
}

// CUDA may return from a set before it has run; here it has, which no
// correct program can tell apart.
cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  if (const cudaError_t e = plan_set(ptr, value, count, &w)) return e;
  return queue_memory(nullptr, std::move(w), true, true);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  if (const cudaError_t e = plan_set_2d(devPtr, pitch, value, width, height, &w)) return e;
  return queue_memory(nullptr, std::move(w), true, true);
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
  if (t_block != nullptr) return device_stream_create(stream, flags);
  if (stream == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  state& g = the_state();
  hidden_lock l(g.mu);
  const uintptr_t k = g.next;
  g.next += 16;
  queue_ptr q = new_queue(g, current_device());
  q->flags = flags;
  q->blocking = (flags & cudaStreamNonBlocking) == 0;
  q->priority = std::clamp(priority, greatest_priority, least_priority);
  g.streams[k] = q;
  *stream = reinterpret_cast<cudaStream_t>(k);
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  return cudaStreamCreateWithPriority(stream, flags, least_priority);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

// As in CUDA, work still queued on the stream runs to its end.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (t_block != nullptr) return device_stream_destroy(stream);
  if (const cudaError_t e = need_device()) return e;
  if (const auto c = capture_forbids("cudaStreamDestroy", stream, false)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  auto it = g.streams.find(key(stream));
  if (it == g.streams.end()) return fail(cudaErrorInvalidResourceHandle);
  it->second->dead = true;
  it->second->cv.notify_one();
  g.streams.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (t_block != nullptr) return refused_in_device_code("cudaStreamSynchronize");
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = need_device()) return e;
  if (const auto c = capture_forbids("cudaStreamSynchronize", stream, true)) return *c;
  int device = 0;
  {
    state& g = the_state();
    hidden_lock l(g.mu);
    queue_ptr q = find_queue(g, stream);
    if (!q) return fail(cudaErrorInvalidResourceHandle);
    device = q->device;
    done_ptr tail = q->tail;
    wait_done(g, l, tail);
  }
  pools_synchronised(device);
  return take_device_error();
}

// cudaErrorNotReady is a state, not a failure: it is not the last error.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (const cudaError_t e = need_device()) return e;
  if (const auto c = capture_forbids("cudaStreamQuery", stream, false)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return fail(cudaErrorInvalidResourceHandle);
  if (pending(q->tail)) return cudaErrorNotReady;
  seen_done(q->tail);
  return cudaSuccess;
}

namespace {
// A property of a stream: what its queue holds, or `builtin` for the
// default streams.
template <class T>
cudaError_t stream_property(cudaStream_t stream, T* out, T builtin, T queue::*field, bool builtin_fixed = true) {
  if (out == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return fail(cudaErrorInvalidResourceHandle);
  *out = builtin_stream(stream) && builtin_fixed ? builtin : (*q).*field;
  return cudaSuccess;
}

bool valid_window(const cudaAccessPolicyWindow& w) {
  const auto prop = [](cudaAccessProperty p) { return p >= cudaAccessPropertyNormal && p <= cudaAccessPropertyPersisting; };
  // A miss is never persisting; a hit ratio is a fraction (NaN is none).
  if (!(w.hitRatio >= 0.0f && w.hitRatio <= 1.0f)) return false;
  if (!prop(w.hitProp) || !prop(w.missProp) || w.missProp == cudaAccessPropertyPersisting) return false;
  return w.num_bytes <= access_policy_max_window();
}
}  // namespace

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  return stream_property(stream, priority, least_priority, &queue::priority, false);
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  return stream_property(stream, flags, unsigned(cudaStreamDefault), &queue::flags);
}

cudaError_t cudaStreamGetId(cudaStream_t stream, unsigned long long* streamId) {
  return stream_property(stream, streamId, 0ull, &queue::serial, false);
}

cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device) {
  return stream_property(stream, device, 0, &queue::device, false);
}

// The attributes of a stream, checked as CUDA checks them; a launch on the
// CPU runtime runs the same whatever they say.
cudaError_t cudaStreamSetAttribute(cudaStream_t stream, cudaStreamAttrID attr, const cudaStreamAttrValue* value) {
  if (const cudaError_t e = need_device()) return e;
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return fail(cudaErrorInvalidResourceHandle);
  switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow:
      if (!valid_window(value->accessPolicyWindow)) return fail(cudaErrorInvalidValue);
      q->window = value->accessPolicyWindow;
      return cudaSuccess;
    case cudaStreamAttributeSynchronizationPolicy:
      if (value->syncPolicy < cudaSyncPolicyAuto || value->syncPolicy > cudaSyncPolicyBlockingSync)
        return fail(cudaErrorInvalidValue);
      q->sync_policy = value->syncPolicy;
      return cudaSuccess;
    case cudaStreamAttributeMemSyncDomain:
      if (value->memSyncDomain != cudaLaunchMemSyncDomainDefault && value->memSyncDomain != cudaLaunchMemSyncDomainRemote)
        return fail(cudaErrorInvalidValue);
      q->domain = value->memSyncDomain;
      return cudaSuccess;
    case cudaStreamAttributeMemSyncDomainMap:
      // The device has one domain (cudaDevAttrMemSyncDomainCount).
      if (value->memSyncDomainMap.default_ != 0 || value->memSyncDomainMap.remote != 0)
        return fail(cudaErrorInvalidValue);
      q->domain_map = value->memSyncDomainMap;
      return cudaSuccess;
    case cudaStreamAttributePriority:
      q->priority = std::clamp(value->priority, greatest_priority, least_priority);
      return cudaSuccess;
    default: return fail(cudaErrorInvalidValue);
  }
}

cudaError_t cudaStreamGetAttribute(cudaStream_t stream, cudaStreamAttrID attr, cudaStreamAttrValue* value_out) {
  if (const cudaError_t e = need_device()) return e;
  if (value_out == nullptr) return fail(cudaErrorInvalidValue);
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  if (!q) return fail(cudaErrorInvalidResourceHandle);
  cudaStreamAttrValue v{};
  switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow: v.accessPolicyWindow = q->window; break;
    case cudaStreamAttributeSynchronizationPolicy: v.syncPolicy = q->sync_policy; break;
    case cudaStreamAttributeMemSyncDomain: v.memSyncDomain = q->domain; break;
    case cudaStreamAttributeMemSyncDomainMap: v.memSyncDomainMap = q->domain_map; break;
    case cudaStreamAttributePriority: v.priority = q->priority; break;
    default: return fail(cudaErrorInvalidValue);
  }
  *value_out = v;
  return cudaSuccess;
}

// Both streams of one device, as both of one context in CUDA.
cudaError_t cudaStreamCopyAttributes(cudaStream_t dst, cudaStream_t src) {
  if (const cudaError_t e = need_device()) return e;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr to = find_queue(g, dst), from = find_queue(g, src);
  if (!to || !from) return fail(cudaErrorInvalidResourceHandle);
  if (to->device != from->device) return fail(cudaErrorInvalidValue);
  to->window = from->window;
  to->sync_policy = from->sync_policy;
  to->domain = from->domain;
  to->domain_map = from->domain_map;
  to->priority = from->priority;
  return cudaSuccess;
}

// Nothing persists in the host's caches: there is nothing to reset.
cudaError_t cudaCtxResetPersistingL2Cache() { return need_device(); }

// Later work on the stream waits for the event's last record as it is now;
// an event never recorded is complete.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (t_block != nullptr) return refused_in_device_code("cudaStreamWaitEvent");
  if (const cudaError_t e = need_device()) return e;
  if ((flags & ~unsigned(cudaEventWaitExternal)) != 0) return fail(cudaErrorInvalidValue);
  if (const auto c = capture_event_wait(stream, event, flags)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  auto it = g.events.find(key(event));
  if (!q || it == g.events.end()) return fail(cudaErrorInvalidResourceHandle);
  if (pending(it->second.record))
    put(g, q, nullptr, {it->second.record});
  else if (racecheck && it->second.record != nullptr)
    q->carried.push_back(it->second.record);
  return cudaSuccess;
}

// Callbacks and host functions run on the stream's thread in its order;
// as in CUDA, calls that wait for work fail there (cudaErrorNotPermitted),
// as the work they would wait for includes their own. A callback's status
// is the device's sticky error, else the first failure of its stream's work.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                  unsigned int flags) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if (callback == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  if (const auto c = capture_forbids("cudaStreamAddCallback (use cudaLaunchHostFunc)", stream, false)) return *c;
  enqueue(stream, [stream, callback, userData] {
    cudaError_t status = sticky_error();
    if (status == cudaSuccess && t_running != nullptr) status = cudaError_t(t_running->failure.load());
    run_host_function([&] { callback(stream, status, userData); });
  });
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (const cudaError_t e = need_stream(stream)) return e;
  if (fn == nullptr) return fail(cudaErrorInvalidValue);
  if (const auto c = capture_host_function(stream, fn, userData)) return *c;
  enqueue(stream, [fn, userData] { run_host_function([&] { fn(userData); }); });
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
  if (t_block != nullptr) return refused_in_device_code("cudaEventCreateWithFlags");
  const unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  if ((flags & cudaEventInterprocess) != 0) {
    if ((flags & cudaEventDisableTiming) == 0) return fail(cudaErrorInvalidValue);
    return fail(cudaErrorNotSupported);
  }
  state& g = the_state();
  hidden_lock l(g.mu);
  const uintptr_t k = g.next;
  g.next += 16;
  g.events[k] = event_info{flags, current_device(), nullptr};
  *event = reinterpret_cast<cudaEvent_t>(k);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  state& g = the_state();
  hidden_lock l(g.mu);
  if (g.events.erase(key(event)) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

// The event completes when the stream's work before it has run; its time
// is taken then.
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if (t_block != nullptr) return refused_in_device_code("cudaEventRecord");
  if (const cudaError_t e = need_device()) return e;
  if ((flags & ~unsigned(cudaEventRecordExternal)) != 0) return fail(cudaErrorInvalidValue);
  if (const auto c = capture_event_record(event, stream, flags)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  queue_ptr q = find_queue(g, stream);
  auto it = g.events.find(key(event));
  if (!q || it == g.events.end()) return fail(cudaErrorInvalidResourceHandle);
  it->second.record = put(g, q, nullptr);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, cudaEventRecordDefault);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (t_block != nullptr) return refused_in_device_code("cudaEventSynchronize");
  if (in_host_function()) return fail(cudaErrorNotPermitted);
  if (const cudaError_t e = need_device()) return e;
  if (const auto c = capture_forbids_event("cudaEventSynchronize", event, true)) return *c;
  int device = 0;
  {
    state& g = the_state();
    hidden_lock l(g.mu);
    auto it = g.events.find(key(event));
    if (it == g.events.end()) return fail(cudaErrorInvalidResourceHandle);
    device = it->second.device;
    done_ptr record = it->second.record;
    wait_done(g, l, record);
  }
  pools_synchronised(device);
  return take_device_error();
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (const cudaError_t e = need_device()) return e;
  if (const auto c = capture_forbids_event("cudaEventQuery", event, false)) return *c;
  state& g = the_state();
  hidden_lock l(g.mu);
  auto it = g.events.find(key(event));
  if (it == g.events.end()) return fail(cudaErrorInvalidResourceHandle);
  if (pending(it->second.record)) return cudaErrorNotReady;
  seen_done(it->second.record);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = need_device()) return e;
  state& g = the_state();
  hidden_lock l(g.mu);
  auto a = g.events.find(key(start)), b = g.events.find(key(end));
  if (a == g.events.end() || b == g.events.end()) return fail(cudaErrorInvalidResourceHandle);
  // Both must keep time and have been recorded.
  if (((a->second.flags | b->second.flags) & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
  if (!a->second.record || !b->second.record) return fail(cudaErrorInvalidResourceHandle);
  if (pending(a->second.record) || pending(b->second.record)) return cudaErrorNotReady;
  *ms = std::chrono::duration<float, std::milli>(b->second.record->when - a->second.record->when).count();
  return cudaSuccess;
}

// The stream forms of the copies and sets: checked when called, run in the
// stream's order.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy(dst, src, count, kind, &w, &pageable)) return e;
  return queue_memory(stream, std::move(w), pageable);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_2d(dst, dpitch, src, spitch, width, height, kind, &w, &pageable)) return e;
  return queue_memory(stream, std::move(w), pageable);
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  if (const cudaError_t e = plan_copy_peer(dst, dstDevice, src, srcDevice, count, &w)) return e;
  return queue_memory(stream, std::move(w), false);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  if (const cudaError_t e = plan_set(ptr, value, count, &w)) return e;
  return queue_memory(stream, std::move(w), false, true);
}

cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  if (const cudaError_t e = plan_set_2d(devPtr, pitch, value, width, height, &w)) return e;
  return queue_memory(stream, std::move(w), false, true);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_to_symbol(symbol, src, count, offset, kind, &w, &pageable)) return e;
  return queue_memory(stream, std::move(w), pageable);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  if (const cudaError_t e = need_stream(stream)) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy_from_symbol(dst, symbol, count, offset, kind, &w, &pageable)) return e;
  return queue_memory(stream, std::move(w), pageable);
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
