// Live host blocks of this test program: every global operator new and
// delete is replaced by a counting one, so that a routine that leaks a host
// block is caught as surely as one that leaks a device block.
#pragma once

namespace kylcu_sweep {

// Blocks obtained from any form of operator new and not yet given back.
long live_host_blocks();

}  // namespace kylcu_sweep
