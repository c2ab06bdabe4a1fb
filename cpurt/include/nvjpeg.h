// nvjpeg.h on the CPU runtime, refused: nvJPEG is a library of its own, which
// the CPU runtime does not offer.
#pragma once

#error "nvjpeg.h: the CPU runtime has no nvJPEG; build for a GPU"
