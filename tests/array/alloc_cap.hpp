// A cap on what the calling thread may allocate with operator new, to show
// how code behaves where memory runs out without needing a machine that
// runs out. The test program's operator new and delete are replaced by
// plain malloc and free that honour the cap while one is in place.
#pragma once

#include <cstddef>

namespace kylcu_test {

class alloc_cap {
 public:
  // Until destroyed, allocations on this thread that would bring the bytes
  // live since construction above limit fail: nothrow new gives null, the
  // other forms throw std::bad_alloc.
  explicit alloc_cap(size_t limit);
  ~alloc_cap();
  alloc_cap(const alloc_cap&) = delete;
  alloc_cap& operator=(const alloc_cap&) = delete;
  // The most bytes live at once under the cap.
  size_t peak() const;
};

}  // namespace kylcu_test
