// nccl.h on the CPU runtime, refused: NCCL is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "nccl.h: the CPU runtime has no NCCL; build for a GPU"
