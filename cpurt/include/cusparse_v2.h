// cusparse_v2.h on the CPU runtime, refused: cuSPARSE is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cusparse_v2.h: the CPU runtime has no cuSPARSE; build for a GPU"
