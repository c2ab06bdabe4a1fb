// thrust/host_vector.h on the CPU runtime, refused: Thrust is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "thrust/host_vector.h: the CPU runtime has no Thrust; use the host's standard algorithms on copies, or build for a GPU"
