// The coordinate hashes are all inline; this unit checks the header compiles
// on its own.
#include "random/kylcufhash.cuh"
