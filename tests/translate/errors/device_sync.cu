// A kernel waiting for its child grid: CUDA 12 took that away.
__global__ void child(int* p) { *p = 1; }
__global__ void parent(int* p) {
  child<<<1, 1>>>(p);
  cudaDeviceSynchronize();
}
int main() { return 0; }
