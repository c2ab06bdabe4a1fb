// The SplitMix functions are all inline; this unit checks the header compiles
// on its own.
#include "random/kylcusplitmix.cuh"
