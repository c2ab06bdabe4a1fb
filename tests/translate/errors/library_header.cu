// A CUDA library the CPU runtime does not offer.
#include <thrust/sort.h>

int main() { return 0; }
