// A library of the CUDA toolkit, reached through the include path.
#include <cstdio>

#include <cutensor.h>

int main() { return 0; }
