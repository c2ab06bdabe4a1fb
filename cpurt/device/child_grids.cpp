// Launches from device code, as CUDA 12's device runtime has them: a GPU
// thread's launch makes a child grid of the running grid, which is complete
// only once every child grid is. Children run after the launching grid's
// own threads have ended (CUDA 12 has no device-side wait, so nothing in a
// kernel can tell), on the same workers and through the same paths as any
// grid; grids of one stream of one block in launch order; then the tail
// launches, one after the other. A block's device streams, its launches and
// its threads' last errors live with the block while it runs and are handed
// to the launch at its end.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt {
namespace {
// Device-launched grids not yet started, per device (CUDA's launch pool).
std::atomic<long long> g_pending[64];
std::atomic<long long>& pending_on(int device) { return g_pending[size_t(device) % 64]; }
}  // namespace

// One launched grid not yet run. It holds a place in its device's launch
// pool until it starts, or goes unstarted.
struct child_grid {
  int device = 0;
  bool pending = true;
  void started() {
    if (pending) pending_on(device).fetch_sub(1, std::memory_order_relaxed);
    pending = false;
  }
  ~child_grid() { started(); }
  std::unique_ptr<launch_job> job;
  unsigned long long seq = 0;  // launch order, for the tail launches
  const char* launcher = "kernel";  // the kernel whose thread launched it
  // The racecheck build's edge from the launching thread, as it was at the
  // launch, to the child's threads (an address only, never read).
  char race_launch = 0;
};
using child_ptr = std::unique_ptr<child_grid>;

// A stream of a block: the NULL stream or one made with
// cudaStreamCreateWithFlags; its handle is its address.
struct device_stream {
  std::vector<child_ptr> grids;
  bool destroyed = false;
};

struct thread_error {
  cudaError_t code = cudaSuccess;
  cudaError_t detail_code = cudaSuccess;  // the error the text is of
  std::string detail;
};

struct block_runtime {
  unsigned long long block = 0;  // linear index in the grid
  std::vector<std::unique_ptr<device_stream>> streams;  // [0]: the NULL stream
  std::vector<child_ptr> loose;                         // fire-and-forget
  std::vector<child_ptr> tails;
  std::vector<thread_error> errors;  // by thread, once one has failed
};

struct grid_children {
  std::vector<std::unique_ptr<block_runtime>> blocks;
};

// In the racecheck build the device runtime's own work in a GPU thread's
// context (its allocations above all) is kept from ThreadSanitizer: the
// block's threads share its records without synchronising.
#if defined(KYLCU_CPURT_TSAN)
#define KYLCU_CPURT_QUIET const ::kylcu_cpurt::race_quiet kylcu_quiet_
#else
#define KYLCU_CPURT_QUIET (void)0
#endif

namespace {

constexpr int max_nesting = 24;  // CUDA's deepest nesting of grids
std::atomic<unsigned long long> g_seq{0};
std::mutex g_children_mu;

block_runtime& runtime_here() {
  block_run& b = *t_block;
  if (b.runtime == nullptr) {
    b.runtime = new block_runtime;
    const uint3 i = blockIdx;
    const dim3 g = gridDim;
    b.runtime->block = (1ull * i.z * g.y + i.y) * g.x + i.x;
    b.runtime->streams.push_back(std::make_unique<device_stream>());
  }
  return *b.runtime;
}

thread_error* error_slot(bool make) {
  block_run& b = *t_block;
  if (b.runtime == nullptr && !make) return nullptr;
  block_runtime& r = runtime_here();
  if (r.errors.empty()) {
    if (!make) return nullptr;
    r.errors.resize(b.n);
  }
  return &r.errors[b.cur];
}

std::string grid_name(const launch_state& ls) { return std::string("`") + ls.job->name + "`"; }

// The stream a device-side launch names; null with the reason when none is.
std::vector<child_ptr>* stream_of(block_runtime& r, cudaStream_t s, const char** why) {
  if (s == nullptr) return &r.streams[0]->grids;
  if (s == cudaStreamTailLaunch) return &r.tails;
  if (s == cudaStreamFireAndForget) return &r.loose;
  for (auto& d : r.streams) {
    if (reinterpret_cast<cudaStream_t>(d.get()) != s) continue;
    if (d->destroyed) {
      *why = "the stream was destroyed";
      return nullptr;
    }
    return &d->grids;
  }
  *why = s == cudaStreamLegacy || s == cudaStreamPerThread
             ? "device code has no legacy or per-thread default stream: pass 0 (the block's stream)"
             : "the stream is not one this block made (a host stream, or another block's)";
  return nullptr;
}

void run_child(launch_state& parent, child_grid& g);

// Starts a launched grid, whose place in the launch pool it gives back, at
// a depth, and runs its blocks; false when it never starts (what launched
// it has failed).
bool start_grid(const launch_state& parent, child_grid& g, int depth, launch_state& ls) {
  g.started();
  if (parent.failed()) return false;
  launch_job& j = *g.job;
  ls.job = &j;
  ls.shmem = j.shmem;
  ls.depth = depth;
  ls.device = parent.device;
  edge_acquire(&g.race_launch);
  launch_started(ls, next_launch_id());
  ls.stack_size = std::max(ls.stack_size, parent.stack_size);
  run_on_workers(j, ls);
  return true;
}

// A grid's failure is the grid's that launched it.
void pass_failure(launch_state& parent, const child_grid& g, const launch_state& ls) {
  if (ls.failed())
    fail_launch(parent, cudaError_t(ls.error.load()),
                "in " + grid_name(ls) + ", launched by `" + g.launcher + "`: " + ls.detail);
}

// The grids ls's threads launched into streams, each to its completion; its
// tail launches, in launch order, are handed back with what owns them.
std::shared_ptr<grid_children> run_streams(launch_state& ls, std::vector<child_grid*>* tails) {
  std::shared_ptr<grid_children> kids = std::move(ls.children);
  if (kids == nullptr) return kids;
  std::vector<std::unique_ptr<block_runtime>>& blocks = kids->blocks;
  // By block, so that a shuffled thread order follows the same launches.
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a->block < b->block; });
  // The blocks' streams and fire-and-forget grids, which CUDA leaves
  // unordered with each other, one after the other.
  for (auto& r : blocks) {
    for (auto& d : r->streams)
      for (child_ptr& g : d->grids) run_child(ls, *g);
    for (child_ptr& g : r->loose) run_child(ls, *g);
  }
  for (auto& r : blocks)
    for (child_ptr& g : r->tails) tails->push_back(g.get());
  std::sort(tails->begin(), tails->end(), [](const child_grid* a, const child_grid* b) { return a->seq < b->seq; });
  return kids;
}

// A child grid to its completion: what it launched and its tail launches.
void run_child(launch_state& parent, child_grid& g) {
  launch_state ls;
  if (!start_grid(parent, g, parent.depth + 1, ls)) return;
  run_child_grids(ls);
  racecheck_launch_end(ls);
  pass_failure(parent, g, ls);
}

}  // namespace

void close_block_runtime(block_run& b) {
  KYLCU_CPURT_QUIET;
  std::unique_ptr<block_runtime> r(b.runtime);
  b.runtime = nullptr;
  r->errors.clear();
  r->errors.shrink_to_fit();
  const bool launched = r->tails.size() + r->loose.size() > 0 ||
                        std::any_of(r->streams.begin(), r->streams.end(), [](const auto& d) { return !d->grids.empty(); });
  if (!launched) return;
  launch_state& ls = *b.launch;
  // Hidden: blocks that launched are not ordered by handing their grids over.
  hidden_lock l(g_children_mu);
  if (ls.children == nullptr) ls.children = std::make_shared<grid_children>();
  ls.children->blocks.push_back(std::move(r));
}

// A tail launch stands in for the grid it follows, at its depth; so do its
// own tail launches, which come before the next of that grid's. They run
// one after another here rather than nested, so that a kernel that tail
// launches itself again and again neither nests nor deepens the stack.
void run_child_grids(launch_state& ls) {
  if (ls.children == nullptr) return;
  std::vector<std::shared_ptr<grid_children>> owners;
  std::vector<child_grid*> first;
  owners.push_back(run_streams(ls, &first));
  std::deque<child_grid*> tails(first.begin(), first.end());
  // The tail launches see all the grid and its children did.
  racecheck_launch_end(ls);
  while (!tails.empty()) {
    child_grid& t = *tails.front();
    tails.pop_front();
    launch_state tls;
    if (!start_grid(ls, t, ls.depth, tls)) continue;
    std::vector<child_grid*> more;
    if (tls.children != nullptr) owners.push_back(run_streams(tls, &more));
    racecheck_launch_end(tls);
    pass_failure(ls, t, tls);
    tails.insert(tails.begin(), more.begin(), more.end());
  }
}

cudaError_t launch_from_device(std::unique_ptr<launch_job> job) {
  KYLCU_CPURT_QUIET;
  block_run& b = *t_block;
  launch_state& parent = *b.launch;
  const launch_job& j = *job;
  const auto refuse = [&](cudaError_t e, const std::string& why) {
    return set_error(e, std::string("launch of `") + j.name + "` from " + grid_name(parent) + ": " + why);
  };
  if (const cudaError_t e = device_ready()) return e;
  const dim3 g = j.grid, k = j.block;
  const unsigned long long threads = 1ull * k.x * k.y * k.z;
  const bool ok = g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= 0x7FFFFFFFu && g.y <= 65535u && g.z <= 65535u &&
                  k.x <= 1024u && k.y <= 1024u && k.z <= 64u && threads >= 1 && threads <= 1024;
  if (!ok) return refuse(cudaErrorInvalidConfiguration, "bad grid or block dimensions");
  if (j.shmem > launch_shared_limit(j)) return refuse(cudaErrorInvalidValue, "too much dynamic shared memory");
  if (j.cooperative) return refuse(cudaErrorNotSupported, "device code cannot make a cooperative launch");
  // A tail launch runs in its launcher's place, at its depth.
  const int depth = j.stream == cudaStreamTailLaunch ? parent.depth : parent.depth + 1;
  if (depth > max_nesting)
    return refuse(cudaErrorLaunchMaxDepthExceeded, "grids nested deeper than " + std::to_string(max_nesting));
  block_runtime& r = runtime_here();
  const char* why = "";
  std::vector<child_ptr>* stream = stream_of(r, j.stream, &why);
  if (stream == nullptr) return refuse(cudaErrorInvalidResourceHandle, why);
  const long long limit = (long long)pending_launch_limit(parent.device);
  if (pending_on(parent.device).fetch_add(1, std::memory_order_relaxed) + 1 > limit) {
    pending_on(parent.device).fetch_sub(1, std::memory_order_relaxed);
    return refuse(cudaErrorLaunchPendingCountExceeded,
                  "more than " + std::to_string(limit) +
                      " launches pending (cudaLimitDevRuntimePendingLaunchCount)");
  }
  auto child = std::make_unique<child_grid>();
  child->device = parent.device;
  child->job = std::move(job);
  child->seq = ++g_seq;
  child->launcher = parent.job->name;
  edge_release(&child->race_launch);
  stream->push_back(std::move(child));
  return cudaSuccess;
}

cudaError_t device_stream_create(cudaStream_t* stream, unsigned flags) {
  KYLCU_CPURT_QUIET;
  if (stream == nullptr) return set_error(cudaErrorInvalidValue);
  // Device code has only non-blocking streams.
  if (flags != cudaStreamNonBlocking)
    return set_error(cudaErrorInvalidValue, "a stream made in device code must be cudaStreamNonBlocking");
  block_runtime& r = runtime_here();
  r.streams.push_back(std::make_unique<device_stream>());
  *stream = reinterpret_cast<cudaStream_t>(r.streams.back().get());
  return cudaSuccess;
}

// Its grids still run; it names none any more.
cudaError_t device_stream_destroy(cudaStream_t stream) {
  KYLCU_CPURT_QUIET;
  block_runtime& r = runtime_here();
  for (size_t i = 1; i < r.streams.size(); ++i) {
    device_stream& d = *r.streams[i];
    if (reinterpret_cast<cudaStream_t>(&d) != stream || d.destroyed) continue;
    d.destroyed = true;
    return cudaSuccess;
  }
  return set_error(cudaErrorInvalidResourceHandle);
}

void device_set_error(cudaError_t e, const std::string* text) {
  KYLCU_CPURT_QUIET;
  thread_error* t = error_slot(e != cudaSuccess);
  if (t == nullptr) return;
  t->code = e;
  t->detail_code = text != nullptr ? e : cudaSuccess;
  if (text != nullptr) t->detail = *text;
}

cudaError_t device_last_error(bool clear) {
  KYLCU_CPURT_QUIET;
  thread_error* t = error_slot(false);
  if (t == nullptr) return cudaSuccess;
  const cudaError_t e = t->code;
  if (clear) t->code = cudaSuccess;
  return e;
}

const char* device_error_text(cudaError_t e) {
  KYLCU_CPURT_QUIET;
  const thread_error* t = error_slot(false);
  return t != nullptr && e != cudaSuccess && t->detail_code == e ? t->detail.c_str() : nullptr;
}

int running_device() { return t_block->launch->device; }

cudaError_t refused_in_device_code(const char* call) {
  return set_error(cudaErrorNotSupported, std::string(call) +
                                              " in device code: the CPU runtime's device runtime has launches, "
                                              "device streams, errors and the device heap, not this");
}

}  // namespace kylcu_cpurt
