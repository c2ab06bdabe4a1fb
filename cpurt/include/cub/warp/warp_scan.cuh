// cub/warp/warp_scan.cuh on the CPU runtime, refused: CUB is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cub/warp/warp_scan.cuh: the CPU runtime has no CUB; cooperative groups' reduce and scans run here (cooperative_groups/reduce.h)"
