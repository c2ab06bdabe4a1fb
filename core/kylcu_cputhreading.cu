#include "core/kylcu_cputhreading.cuh"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if __has_include(<pthread.h>)
#include <pthread.h>
#define KYLCU_POOL_PTHREADS 1
#else
#define KYLCU_POOL_PTHREADS 0
#endif

#include "core/kylculib3.cuh"

namespace kylcuda::util {

namespace {

std::atomic<int> hardware_threads_set{-1};

// One call's tasks; lives on the caller's stack, queued by `later`. Guarded
// by the pool's mutex.
struct pool_job {
  void (*task)(void*, int);
  void* ctx;
  int n;
  int next = 0;  // first task not yet taken
  int done = 0;  // tasks finished
  pool_job* later = nullptr;
  bool queued = false;
};

// At most the plan's workers but the caller.
constexpr int pool_max = kylcu_defcputhreads - 1;

// Allocates nothing from operator new or the heap: its one-time start is no
// routine's leak (the threads are native where pthreads exist, since
// std::thread keeps a heap block per running thread).
class worker_pool {
 public:
  void run(int n, void (*task)(void*, int), void* ctx) {
    pool_job job{task, ctx, n};
    std::unique_lock<std::mutex> lock(m_);
    if (!stopping_) {
      grow(n - 1);
      if (threads_ > 0) {
        (last_ ? last_->later : first_) = &job;
        last_ = &job;
        job.queued = true;
        work_.notify_all();
      }
    }
    // The caller takes tasks too, so that a call finishes even when every
    // pool thread is busy with other callers' work.
    while (job.next < job.n) {
      const int j = take(&job);
      lock.unlock();
      task(ctx, j);
      lock.lock();
      ++job.done;
    }
    done_.wait(lock, [&] { return job.done == job.n; });
  }

  // Stops and joins the threads; later calls run on their callers.
  void stop() {
    int n;
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
      n = threads_;
      threads_ = 0;
    }
    work_.notify_all();
    for (int i = 0; i < n; ++i) join(i);
  }

  int size() {
    std::lock_guard<std::mutex> lock(m_);
    return threads_;
  }

 private:
  // Takes the job's next task; a job with none left leaves the queue.
  int take(pool_job* job) {
    const int j = job->next++;
    if (job->next == job->n && job->queued) {
      job->queued = false;
      pool_job* prev = nullptr;
      for (pool_job* q = first_; q != nullptr; prev = q, q = q->later)
        if (q == job) {
          (prev ? prev->later : first_) = q->later;
          if (last_ == q) last_ = prev;
          break;
        }
    }
    return j;
  }

  // Up to `want` threads; one the platform refuses is tried again by a later
  // call.
  void grow(int want) {
    if (want > pool_max) want = pool_max;
    while (threads_ < want && start(threads_)) ++threads_;
  }

#if KYLCU_POOL_PTHREADS
  static void* serve_entry(void* self) {
    static_cast<worker_pool*>(self)->serve();
    return nullptr;
  }
  bool start(int i) { return pthread_create(&thread_[i], nullptr, &serve_entry, this) == 0; }
  void join(int i) { pthread_join(thread_[i], nullptr); }
  pthread_t thread_[pool_max];
#else
  bool start(int i) {
    try {
      thread_[i] = std::thread([this] { serve(); });
      return true;
    } catch (...) {
      return false;
    }
  }
  void join(int i) { thread_[i].join(); }
  std::thread thread_[pool_max];
#endif

  void serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || first_ != nullptr; });
      if (stopping_) return;
      pool_job* job = first_;
      const int j = take(job);
      lock.unlock();
      job->task(job->ctx, j);
      lock.lock();
      if (++job->done == job->n) done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_, done_;
  pool_job *first_ = nullptr, *last_ = nullptr;
  int threads_ = 0;
  bool stopping_ = false;
};

// Never destroyed, so that a fill from another object's destructor at exit
// still finds it (then stopped, running on its caller); its threads are
// joined at exit by the closer below.
worker_pool& pool() {
  alignas(worker_pool) static unsigned char storage[sizeof(worker_pool)];
  static worker_pool* const p = new (storage) worker_pool;
  static const struct closer {
    ~closer() { p->stop(); }
  } close_at_exit;
  return *p;
}

}  // namespace

int kylcpu_cputhreading_threadplan(int N, int H) {
  if (N <= 1024) return 1;
  int n = N >> 10;
  if (n > H - 2) n = H - 2;
  if (n < 1) n = 1;
  if (n > kylcu_defcputhreads) n = kylcu_defcputhreads;
  return n;
}

int kylcpu_cputhreading_threadplan(int N) {
  // Asked once: on Linux each query reads a file, 8 us, eight times a
  // 1,024-element fill.
  static const int platform = static_cast<int>(std::thread::hardware_concurrency());
  const int set = hardware_threads_set.load(std::memory_order_relaxed);
  return kylcpu_cputhreading_threadplan(N, set >= 0 ? set : platform);
}

void kylcpu_cputhreading_set_hardware_threads(int H) { hardware_threads_set.store(H < 0 ? -1 : H); }

void kylcpu_pool_run(int n, void (*task)(void*, int), void* ctx) {
  if (n <= 0) return;
  if (n == 1) return task(ctx, 0);
  pool().run(n, task, ctx);
}

int kylcpu_pool_threads() { return pool().size(); }

}  // namespace kylcuda::util
