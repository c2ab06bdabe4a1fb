// Launches: the checks CUDA makes of a launch, the pool of workers that
// runs the blocks, kernels known by address with their attributes, and the
// occupancy the runtime offers (one block per worker at a time).
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cpurt/kylcu_cpurt_hooks.hpp"
#include "cpurt/kylcu_cpurt_internal.hpp"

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

// A small fixed pool of workers; a launch hands out its blocks through an
// atomic counter and the launching thread works along.
class pool {
 public:
  pool() {
    const unsigned n = worker_count() - 1;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~pool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void run(const launch_job& lj, launch_state& ls) {
    std::lock_guard<std::mutex> serial(launch_mu_);  // one launch at a time, like one stream
    const unsigned long long nblocks = 1ull * lj.grid.x * lj.grid.y * lj.grid.z;
    job j{&lj, &ls, nblocks, reverse_thread_order()};
    const int limit = g_worker_limit.load();
    const size_t helpers = limit > 0 ? std::min(workers_.size(), size_t(limit - 1)) : workers_.size();
    if (helpers == 0 || nblocks == 1) {
      work(j);
      return;
    }
    // The launching thread takes blocks too: wake one worker fewer than
    // there are blocks, so that a small grid leaves the rest asleep.
    const size_t want = size_t(std::min<unsigned long long>(nblocks - 1, helpers));
    {
      std::lock_guard<std::mutex> l(mu_);
      job_ = &j;
      wanted_ = want;
      ++generation_;
    }
    if (want == workers_.size()) {
      cv_.notify_all();
    } else {
      for (size_t i = 0; i < want; ++i) cv_.notify_one();
    }
    work(j);
    std::unique_lock<std::mutex> l(mu_);
    done_cv_.wait(l, [&] { return j.active == 0; });
    job_ = nullptr;
    wanted_ = 0;
  }

 private:
  struct job {
    const launch_job* lj;
    launch_state* ls;
    unsigned long long nblocks;
    bool reverse;
    std::atomic<unsigned long long> next{0};
    int active = 0;  // workers inside this job, guarded by mu_
  };

  static void work(job& j) {
    const dim3 grid = j.lj->grid;
    gridDim = grid;
    blockDim = j.lj->block;
    for (;;) {
      const unsigned long long i = j.next.fetch_add(1);
      if (i >= j.nblocks) break;
      const unsigned long long b = j.reverse ? j.nblocks - 1 - i : i;
      blockIdx = uint3{unsigned(b % grid.x), unsigned((b / grid.x) % grid.y), unsigned(b / (1ull * grid.x * grid.y))};
      run_block(*j.lj, *j.ls);
    }
  }

  void loop() {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (job_ != nullptr && generation_ != seen && wanted_ > 0); });
      if (stop_) return;
      seen = generation_;
      --wanted_;
      job* j = job_;
      ++j->active;
      l.unlock();
      work(*j);
      l.lock();
      if (--j->active == 0) done_cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mu_, launch_mu_;
  std::condition_variable cv_, done_cv_;
  job* job_ = nullptr;
  size_t wanted_ = 0;  // workers the current job still asks for
  unsigned long long generation_ = 0;
  bool stop_ = false;
};

pool& the_pool() {
  static pool p;
  return p;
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
  if (t_block != nullptr) {
    fail_launch(*t_block->launch, cudaErrorNotSupported,
                "a kernel launched a kernel: the CPU runtime has no dynamic parallelism");
    return set_error(cudaErrorNotSupported);
  }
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

cudaError_t submit(launch_job& j) {
  ++g_launch_count;
  if (const cudaError_t e = check(j)) {
    record(j, false);
    return e;
  }
  record(j, true);
  launch_state ls;
  ls.job = &j;
  ls.shmem = j.shmem;
  launch_started(ls);
  // Each thread's stack: cudaDeviceSetLimit(cudaLimitStackSize, ...), or the fibers' own default.
  ls.stack_size = std::max(ls.stack_size, stack_size_limit());
  the_pool().run(j, ls);
  const int e = ls.error.load();
  // A failure while the kernel ran is not the launch's: as on a GPU, the
  // host hears of it at its next synchronisation.
  if (e != 0) set_execution_error(cudaError_t(e), ls.detail);
  return cudaSuccess;
}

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
