// npp.h on the CPU runtime, refused: NPP is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "npp.h: the CPU runtime has no NPP; build for a GPU"
