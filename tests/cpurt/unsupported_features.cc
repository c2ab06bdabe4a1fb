// Each part of CUDA the CPU runtime does not offer, used as a user would:
// compiled one at a time by the tests, each must fail with a message that
// names what is missing.
#include "core/kylcu_backend.cuh"

#if defined(KYLCU_TRY_managed)
void f() {
  float* p = nullptr;
  cudaMallocManaged(&p, 100);
}
#elif defined(KYLCU_TRY_texture)
float f(unsigned long long tex) { return tex1Dfetch<float>(tex, 3); }
#elif defined(KYLCU_TRY_graph)
void f(cudaStream_t s) {
  void* graph = nullptr;
  cudaStreamBeginCapture(s, 0);
  cudaGraphLaunch(graph, s);
}
#elif defined(KYLCU_TRY_nothing)
// The control: the header alone compiles.
#endif
