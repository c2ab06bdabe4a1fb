// A launch with an argument the kernel cannot take: the compiler's error
// names this file and the launch's line.
__global__ void scale(float* x, float s) { x[threadIdx.x] *= s; }

int main() {
  const char* text = "not a buffer";
  scale<<<1, 32>>>(text, 2.0f);
  return 0;
}
