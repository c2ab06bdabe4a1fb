#include "bad_launch.cuh"

int main() { return 0; }
