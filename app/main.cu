#include <cstdio>

int main() {
  printf("KYLCULIB3: Cuda Library Tests.\n");
  return 0;
}
