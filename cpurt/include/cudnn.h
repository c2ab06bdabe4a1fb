// cudnn.h on the CPU runtime, refused: cuDNN is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "cudnn.h: the CPU runtime has no cuDNN; build for a GPU"
