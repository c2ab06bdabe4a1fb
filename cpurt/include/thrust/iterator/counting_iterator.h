// thrust/iterator/counting_iterator.h on the CPU runtime, refused: Thrust is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "thrust/iterator/counting_iterator.h: the CPU runtime has no Thrust; use the host's standard algorithms on copies, or build for a GPU"
