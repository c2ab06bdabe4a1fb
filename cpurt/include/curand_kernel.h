// curand_kernel.h on the CPU runtime, refused: cuRAND is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "curand_kernel.h: the CPU runtime has no cuRAND; kylculib3's generators run in host and device code alike (random/)"
