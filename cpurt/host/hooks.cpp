// The test hooks' reset: every area back to its defaults.
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt::hooks {

void reset() {
  reset_errors();
  reset_devices();
  reset_memory();
  reset_streams();
  reset_launches();
  reset_blocks();
  reset_graphs();
}

}  // namespace kylcu_cpurt::hooks
