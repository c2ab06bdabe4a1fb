// An error after a launch on the same line, with the spaces the
// preprocessor folds before it: the compiler's column is the user's.
__global__ void scale(float* x, float s) { x[threadIdx.x] *= s; }

void run(float* x) {
  scale<<<1,    32>>>(x,   2.0f);   /* then */   x[0] =   not_declared;
}
