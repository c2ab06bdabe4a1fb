// Launches: the checks CUDA makes of a launch, the pool of workers that
// runs the blocks, kernels known by address with their attributes, and the
// occupancy the runtime offers (one block per worker at a time).
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt {
namespace {

std::atomic<long long> g_launch_count{0};
std::atomic<int> g_worker_limit{0};
std::mutex g_last_mu;
hooks::launch_record g_last{dim3(0, 0, 0), dim3(0, 0, 0), false};

struct kernel_info {
  const char* name = "kernel";
  args_launch launch = nullptr;
  int max_dynamic_shared = int(max_shared_per_block);
  int carveout = -1;
  cudaFuncCache cache = cudaFuncCachePreferNone;
};

struct kernel_registry {
  std::mutex mu;
  std::map<const void*, kernel_info> kernels;
};

kernel_registry& kernels() {
  static kernel_registry* r = new kernel_registry;  // never destroyed: registrations run at static init
  return *r;
}

// A copy of the entry for a kernel, or null when the address is none.
bool find_kernel(const void* key, kernel_info* out) {
  if (key == nullptr) return false;
  kernel_registry& r = kernels();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.kernels.find(key);
  if (it == r.kernels.end()) return false;
  *out = it->second;
  return true;
}

// The workers that run blocks, one per multiprocessor. Launches from any
// number of streams run at once: a worker takes blocks of the earliest
// launch that has blocks left, so a small grid leaves room for another
// stream's, as on a GPU. The stream's thread that runs a launch takes its
// blocks too when a worker's place is free, so that a one-block launch
// needs no other thread. A cooperative launch goes before the rest and is
// the only one at a time, so that all its blocks find places; the test
// hook's worker limit does not hold it back. Its lock is hidden from the
// racecheck build, so that a worker does not take a stream's work for
// ordered after another stream's that it ran before.
class pool {
 public:
  pool() {
    runtime_threads_started();
    const unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
    places_ = int(n);
  }

  // Runs every block of the launch; returns when all have run.
  void run(const launch_job& lj, launch_state& ls) {
    const unsigned long long nblocks = 1ull * lj.grid.x * lj.grid.y * lj.grid.z;
    job j;
    j.lj = &lj;
    j.ls = &ls;
    j.nblocks = nblocks;
    j.reverse = reverse_thread_order();
    hidden_lock l(mu_);
    if (lj.cooperative) {
      coop_cv_.wait(l, [&] { return !coop_running_; });
      coop_running_ = true;
      jobs_.insert(jobs_.begin(), &j);
    } else {
      jobs_.push_back(&j);
    }
    const bool self = busy_ < cap(j);
    if (self) {
      ++busy_;
      ++j.active;
    }
    wake(nblocks - (self ? 1 : 0));
    if (self) {
      l.unlock();
      unsigned long long ran = 0;
      visible([&] { ran = work(j); });
      l.lock();
      finish(j, ran);
    }
    j.done_cv.wait(l, [&] { return j.over(); });
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &j));
    if (lj.cooperative) {
      coop_running_ = false;
      coop_cv_.notify_all();
    }
  }

 private:
  struct job {
    const launch_job* lj = nullptr;
    launch_state* ls = nullptr;
    unsigned long long nblocks = 0;
    bool reverse = false;
    std::atomic<unsigned long long> next{0};
    unsigned long long finished = 0;  // guarded by mu_
    int active = 0;                   // threads inside work(), guarded by mu_
    std::condition_variable done_cv;
    bool over() const { return finished == nblocks && active == 0; }
  };

  // How many threads may run blocks while j is waiting for places.
  int cap(const job& j) const {
    const int limit = g_worker_limit.load();
    return limit > 0 && !j.lj->cooperative ? std::min(limit, places_) : places_;
  }

  // A launch with blocks left to hand out and a place for them, or null.
  // Caller holds mu_.
  job* ready_job() const {
    for (job* j : jobs_)
      if (j->next.load(std::memory_order_relaxed) < j->nblocks && busy_ < cap(*j)) return j;
    return nullptr;
  }

  // Wakes as many sleeping workers as there are blocks for.
  void wake(unsigned long long blocks) {
    if (blocks >= (unsigned long long)places_) {
      cv_.notify_all();
    } else {
      for (unsigned long long i = 0; i < blocks; ++i) cv_.notify_one();
    }
  }

  // A thread is done with j's blocks (ran of them). Caller holds mu_.
  void finish(job& j, unsigned long long ran) {
    --busy_;
    --j.active;
    j.finished += ran;
    if (j.over()) j.done_cv.notify_all();
    // A place is free for a launch that waits for one.
    if (ready_job() != nullptr) cv_.notify_one();
  }

  // Runs blocks of j until none is left to hand out; returns how many ran.
  static unsigned long long work(job& j) {
    const dim3 grid = j.lj->grid;
    gridDim = grid;
    blockDim = j.lj->block;
    unsigned long long ran = 0;
    for (;;) {
      const unsigned long long i = j.next.fetch_add(1);
      if (i >= j.nblocks) break;
      const unsigned long long b = j.reverse ? j.nblocks - 1 - i : i;
      blockIdx = uint3{unsigned(b % grid.x), unsigned((b / grid.x) % grid.y), unsigned(b / (1ull * grid.x * grid.y))};
      run_block(*j.lj, *j.ls);
      ++ran;
    }
    return ran;
  }

  void loop() {
    hidden_lock l(mu_);
    for (;;) {
      job* j = nullptr;
      cv_.wait(l, [&] { return (j = ready_job()) != nullptr; });
      ++busy_;
      ++j->active;
      l.unlock();
      unsigned long long ran = 0;
      visible([&] { ran = work(*j); });
      l.lock();
      finish(*j, ran);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, coop_cv_;
  std::vector<job*> jobs_;  // running launches, the cooperative one first
  int places_ = 0;          // the workers
  int busy_ = 0;            // threads inside a launch
  bool coop_running_ = false;
};

// Never destroyed, nor are its workers stopped: a stream's thread may still
// be handing it a launch while the program's statics go.
pool& the_pool() {
  static pool* p = new pool;
  return *p;
}

// The dynamic shared memory this launch of this kernel may take.
size_t shared_limit(const launch_job& j) {
  if (j.shmem <= max_shared_per_block) return max_shared_per_block;
  kernel_info k;
  if (find_kernel(j.kernel, &k)) return size_t(k.max_dynamic_shared);
  // A kernel the runtime cannot name (a template launched with chevrons)
  // may have opted in: allow what it could have asked for.
  return j.kernel == nullptr ? max_shared_per_block_optin : max_shared_per_block;
}

void record(const launch_job& j, bool ran) {
  std::lock_guard<std::mutex> l(g_last_mu);
  g_last = hooks::launch_record{j.grid, j.block, ran};
}

// The checks before anything runs; sets the error and returns it.
cudaError_t check(const launch_job& j) {
  if (const cudaError_t e = device_ready()) return e;
  const dim3 g = j.grid, b = j.block;
  const unsigned long long threads = 1ull * b.x * b.y * b.z;
  const bool ok = g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= 0x7FFFFFFFu && g.y <= 65535u && g.z <= 65535u &&
                  b.x <= 1024u && b.y <= 1024u && b.z <= 64u && threads >= 1 && threads <= 1024;
  if (!ok) return set_error(cudaErrorInvalidConfiguration);
  if (j.shmem > shared_limit(j)) return set_error(cudaErrorInvalidValue);
  if (!valid_stream(j.stream)) return set_error(cudaErrorInvalidResourceHandle);
  if (j.cooperative && 1ull * g.x * g.y * g.z > worker_count()) return set_error(cudaErrorCooperativeLaunchTooLarge);
  if (take_fault(fault::launch)) return set_error(cudaErrorLaunchFailure);
  return cudaSuccess;
}

}  // namespace

cudaError_t submit(std::unique_ptr<launch_job> job) {
  if (t_block != nullptr) return launch_from_device(std::move(job));
  ++g_launch_count;
  launch_job& j = *job;
  if (const cudaError_t e = check(j)) {
    record(j, false);
    return e;
  }
  record(j, true);
  if (const auto c = capture_launch(job)) return *c;
  the_pool();  // made before the stream's thread needs it, so that it outlives it
  const unsigned long long id = next_launch_id();
  const size_t stack = stack_size_limit();
  std::shared_ptr<launch_job> owned(std::move(job));
  std::shared_ptr<execution_slot> slot = execution_slot_here();
  const int device = current_device();
  enqueue(owned->stream, [owned, slot, id, stack, device] { run_launch(*owned, *slot, id, stack, device); });
  return cudaSuccess;
}

void run_launch(const launch_job& job, execution_slot& slot, unsigned long long id, size_t stack, int device) {
  launch_state ls;
  ls.job = &job;
  ls.shmem = job.shmem;
  ls.device = device;
  launch_started(ls, id);
  // Each thread's stack: cudaDeviceSetLimit(cudaLimitStackSize, ...), or the fibers' own default.
  ls.stack_size = std::max(ls.stack_size, stack);
  the_pool().run(job, ls);
  // Complete once the grids its threads launched are.
  run_child_grids(ls);
  racecheck_launch_end(ls);
  // A failure while the kernel ran is the next synchronisation's, as on a
  // GPU; a failed assert ends the device's state for every host thread at once.
  const int e = ls.error.load();
  if (e == cudaErrorAssert)
    set_sticky_error(cudaError_t(e), ls.detail);
  else if (e != 0)
    report_execution_error(slot, cudaError_t(e), ls.detail);
  if (e != 0) stream_work_failed(cudaError_t(e));
}

void run_on_workers(const launch_job& job, launch_state& ls) { the_pool().run(job, ls); }

size_t launch_shared_limit(const launch_job& job) { return shared_limit(job); }

void register_kernel(const void* key, const char* name, args_launch launch) {
  kernel_registry& r = kernels();
  std::lock_guard<std::mutex> l(r.mu);
  kernel_info& k = r.kernels[key];
  if (name != nullptr) k.name = name;
  k.launch = launch;
}

cudaError_t launch_registered(const void* key, dim3 grid, dim3 block, void** args, size_t shmem,
                             cudaStream_t stream, bool cooperative) {
  kernel_info k;
  if (!find_kernel(key, &k) || k.launch == nullptr) return set_error(cudaErrorInvalidDeviceFunction);
  launch_job c;
  c.grid = grid;
  c.block = block;
  c.shmem = shmem;
  c.stream = stream;
  c.name = k.name;
  c.cooperative = cooperative;
  return k.launch(key, c, args);
}

cudaError_t potential_block_size(int* minGridSize, int* blockSize, const void* func, size_t (*smem)(int, const void*),
                                 const void* smem_ctx, int blockSizeLimit) {
  if (minGridSize == nullptr || blockSize == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  kernel_info k;
  if (!find_kernel(func, &k)) return set_error(cudaErrorInvalidDeviceFunction);
  // Each worker holds one block, so the most threads per worker come with
  // the largest block whose shared memory fits; whole warps where possible.
  const int limit = blockSizeLimit > 0 ? std::min(blockSizeLimit, 1024) : 1024;
  int best = 0;
  for (int b = limit; b >= 1 && best == 0; --b) {
    if (b != limit && b >= 32 && b % 32 != 0) continue;
    if (smem(b, smem_ctx) <= size_t(k.max_dynamic_shared)) best = b;
  }
  *blockSize = best;
  *minGridSize = best > 0 ? int(worker_count()) : 0;
  return cudaSuccess;
}

void reset_launches() {
  g_launch_count = 0;
  g_worker_limit = 0;
  std::lock_guard<std::mutex> l(g_last_mu);
  g_last = hooks::launch_record{dim3(0, 0, 0), dim3(0, 0, 0), false};
}

namespace hooks {
void fail_nth_launch(int k) { arm_fault(fault::launch, k); }
launch_record last_launch() {
  std::lock_guard<std::mutex> l(g_last_mu);
  return g_last;
}
long long launch_count() { return g_launch_count.load(); }
void set_worker_limit(int n) { g_worker_limit = n > 0 ? n : 0; }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (attr == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  kernel_info k;
  if (!find_kernel(func, &k)) return set_error(cudaErrorInvalidDeviceFunction);
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->ptxVersion = 75;
  attr->binaryVersion = 75;
  attr->maxDynamicSharedSizeBytes = k.max_dynamic_shared;
  attr->preferredShmemCarveout = k.carveout;
  return cudaSuccess;
}

cudaError_t cudaFuncGetName(const char** name, const void* func) {
  if (name == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  kernel_info k;
  if (!find_kernel(func, &k)) return set_error(cudaErrorInvalidDeviceFunction);
  *name = k.name;
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (const cudaError_t e = device_ready()) return e;
  kernel_registry& r = kernels();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = func == nullptr ? r.kernels.end() : r.kernels.find(func);
  if (it == r.kernels.end()) return set_error(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || size_t(value) > max_shared_per_block_optin) return set_error(cudaErrorInvalidValue);
      it->second.max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return set_error(cudaErrorInvalidValue);
      it->second.carveout = value;
      return cudaSuccess;
    default:
      // Clusters need compute capability 9.0; the runtime describes 7.5.
      return set_error(cudaErrorInvalidValue);
  }
}

cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  if (const cudaError_t e = device_ready()) return e;
  if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual)
    return set_error(cudaErrorInvalidValue);
  kernel_registry& r = kernels();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = func == nullptr ? r.kernels.end() : r.kernels.find(func);
  if (it == r.kernels.end()) return set_error(cudaErrorInvalidDeviceFunction);
  it->second.cache = cacheConfig;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int flags) {
  if (numBlocks == nullptr || blockSize <= 0 || (flags & ~unsigned(cudaOccupancyDisableCachingOverride)) != 0)
    return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  kernel_info k;
  if (!find_kernel(func, &k)) return set_error(cudaErrorInvalidDeviceFunction);
  *numBlocks = blockSize <= 1024 && dynamicSMemSize <= size_t(k.max_dynamic_shared) ? 1 : 0;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                cudaOccupancyDefault);
}

cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, const void* func, int numBlocks,
                                                      int blockSize) {
  if (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  kernel_info k;
  if (!find_kernel(func, &k)) return set_error(cudaErrorInvalidDeviceFunction);
  *dynamicSmemSize = numBlocks == 1 && blockSize <= 1024 ? size_t(k.max_dynamic_shared) : 0;
  return cudaSuccess;
}
