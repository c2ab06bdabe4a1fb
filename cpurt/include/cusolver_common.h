// cusolver_common.h on the CPU runtime, refused: cuSOLVER is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cusolver_common.h: the CPU runtime has no cuSOLVER; build for a GPU"
