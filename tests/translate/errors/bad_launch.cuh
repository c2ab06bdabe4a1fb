// A launch without its argument list, in a header: the translation step
// names the header and the line.
#pragma once

__global__ void touch(int* p) { p[0] = 1; }

inline void touch_all(int* p) {
  touch<<<1, 1>>>;
  (void)p;
}
