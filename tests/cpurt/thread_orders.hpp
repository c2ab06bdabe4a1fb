// The orders of a block's threads that a correct kernel must not notice:
// the runtime's forward order, its reverse, and two seeded shuffles.
#pragma once

#include "cpurt/host/hooks.hpp"

namespace kylcu_test {

struct Order {
  const char* name;
  bool reverse;
  unsigned long long seed;
};
inline constexpr Order orders[] = {
    {"forward", false, 0}, {"reverse", true, 0}, {"shuffle 1", false, 1}, {"shuffle 2", false, 2}};

inline void set_order(const Order& o) {
  kylcu_cpurt::hooks::set_reverse_thread_order(o.reverse);
  kylcu_cpurt::hooks::set_thread_shuffle(o.seed);
}

}  // namespace kylcu_test
