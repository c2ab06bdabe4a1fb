// A library of the CUDA toolkit, reached through the include path.
#include <cstdio>

#include <cublas_v2.h>

int main() { return 0; }
