// The racecheck build gives ThreadSanitizer the orderings CUDA gives and no
// other. The runtime's own locks between the host, the streams' threads and
// the workers (and what is done under them: their condition variables, the
// queues' memory) are hidden from it, as it would take whatever happened to
// take one of them after another thread for ordered after it; CUDA's edges
// are given by hand instead. Elsewhere the locks are plain ones and the edges
// nothing. For the runtime's uninstrumented sources only.
#pragma once

#include <mutex>

#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_TSAN)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer's switches for a thread's synchronisations and for its
// accesses, which libtsan exports and its header does not declare.
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace kylcu_cpurt {

#if defined(KYLCU_CPURT_TSAN)
inline thread_local int t_hidden = 0;  // how deep this thread is in hidden synchronisations
inline void hide() {
  AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
  __tsan_ignore_thread_begin();
}
inline void unhide() {
  __tsan_ignore_thread_end();
  AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}
struct hidden_sync {
  hidden_sync() {
    hide();
    ++t_hidden;
  }
  ~hidden_sync() {
    --t_hidden;
    unhide();
  }
  hidden_sync(const hidden_sync&) = delete;
  hidden_sync& operator=(const hidden_sync&) = delete;
};
// An edge of CUDA's, or work of the user's, seen whatever hides the lock
// around it.
template <class F>
void visible(F f) {
  struct shown {
    const int depth = t_hidden;
    shown() {
      for (int i = 0; i < depth; ++i) unhide();
      t_hidden = 0;
    }
    ~shown() {
      t_hidden = depth;
      for (int i = 0; i < depth; ++i) hide();
    }
  } s;
  f();
}
inline void edge_release(char* at) {
  visible([at] { __tsan_release(at); });
}
inline void edge_acquire(char* at) {
  visible([at] { __tsan_acquire(at); });
}
constexpr bool racecheck = true;
#else
struct hidden_sync {};
template <class F>
void visible(F f) {
  f();
}
inline void edge_release(char*) {}
inline void edge_acquire(char*) {}
constexpr bool racecheck = false;
#endif

// One of those locks (hidden while it is held, in the racecheck build).
struct hidden_lock : hidden_sync, std::unique_lock<std::mutex> {
  explicit hidden_lock(std::mutex& m) : std::unique_lock<std::mutex>(m) {}
};

}  // namespace kylcu_cpurt
