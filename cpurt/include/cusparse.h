// cusparse.h on the CPU runtime, refused: cuSPARSE is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cusparse.h: the CPU runtime has no cuSPARSE; build for a GPU"
