// A heat-diffusion loop run three ways: launched step by step on a stream,
// captured once as a graph (two streams forked and joined by events, the
// diagnostics on the second) and replayed, and built by hand node by node.
// All three must give the same temperatures and the same totals, bit for
// bit; then the executable graph takes a new coefficient in place.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

constexpr int kN = 1 << 14;
constexpr int kThreads = 256;
constexpr int kBlocks = kN / kThreads;
constexpr int kSteps = 40;  // even: each graph launch is two steps

// One explicit step of u_t = alpha u_xx with fixed ends.
__global__ void diffuse(const float* __restrict__ in, float* __restrict__ out, float alpha, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (i == 0 || i == n - 1) {
    out[i] = in[i];
    return;
  }
  out[i] = in[i] + alpha * (in[i - 1] - 2.0f * in[i] + in[i + 1]);
}

// Each block's sum, in a fixed tree, so that every run adds in one order.
__global__ void block_sums(const float* in, float* sums, int n) {
  __shared__ float s[kThreads];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  s[threadIdx.x] = i < n ? in[i] : 0.0f;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride >>= 1) {
    if (threadIdx.x < stride) s[threadIdx.x] += s[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) sums[blockIdx.x] = s[0];
}

__global__ void total(const float* sums, float* out, int n, int step) {
  if (threadIdx.x == 0 && blockIdx.x == 0) {
    float t = 0.0f;
    for (int i = 0; i < n; ++i) t += sums[i];
    out[step] = t;
  }
}

struct History {
  int launches = 0;
};

static void CUDART_CB count_launch(void* user) { ++static_cast<History*>(user)->launches; }

static void initial(std::vector<float>& u) {
  for (int i = 0; i < kN; ++i) u[i] = (i > kN / 3 && i < 2 * kN / 3) ? 100.0f : 0.0f;
}

// Two steps, a -> b -> a, with the totals after each on a second stream.
static void two_steps(cudaStream_t main, cudaStream_t side, cudaEvent_t fork, cudaEvent_t join, float* a, float* b,
                      float* sums_a, float* sums_b, float* totals, int step, float alpha) {
  diffuse<<<kBlocks, kThreads, 0, main>>>(a, b, alpha, kN);
  CHECK(cudaEventRecord(fork, main));
  CHECK(cudaStreamWaitEvent(side, fork, 0));
  block_sums<<<kBlocks, kThreads, 0, side>>>(b, sums_a, kN);
  total<<<1, 1, 0, side>>>(sums_a, totals, kBlocks, step);
  diffuse<<<kBlocks, kThreads, 0, main>>>(b, a, alpha, kN);
  block_sums<<<kBlocks, kThreads, 0, main>>>(a, sums_b, kN);
  total<<<1, 1, 0, main>>>(sums_b, totals, kBlocks, step + 1);
  CHECK(cudaEventRecord(join, side));
  CHECK(cudaStreamWaitEvent(main, join, 0));
}

struct Run {
  std::vector<float> u;
  std::vector<float> totals;
};

int main() {
  const float alpha = 0.2f;
  std::vector<float> u0(kN);
  initial(u0);
  float *a, *b, *sums_a, *sums_b, *totals;
  CHECK(cudaMalloc(&a, kN * sizeof(float)));
  CHECK(cudaMalloc(&b, kN * sizeof(float)));
  CHECK(cudaMalloc(&sums_a, kBlocks * sizeof(float)));
  CHECK(cudaMalloc(&sums_b, kBlocks * sizeof(float)));
  CHECK(cudaMalloc(&totals, kSteps * sizeof(float)));
  cudaStream_t main_stream, side;
  CHECK(cudaStreamCreateWithFlags(&main_stream, cudaStreamNonBlocking));
  CHECK(cudaStreamCreateWithFlags(&side, cudaStreamNonBlocking));
  cudaEvent_t fork, join;
  CHECK(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
  CHECK(cudaEventCreateWithFlags(&join, cudaEventDisableTiming));

  const auto reset = [&] {
    CHECK(cudaMemcpy(a, u0.data(), kN * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemset(totals, 0, kSteps * sizeof(float)));
  };
  const auto result = [&] {
    Run r{std::vector<float>(kN), std::vector<float>(kSteps)};
    CHECK(cudaMemcpy(r.u.data(), a, kN * sizeof(float), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(r.totals.data(), totals, kSteps * sizeof(float), cudaMemcpyDeviceToHost));
    return r;
  };

  // 1. Directly on the streams.
  reset();
  for (int s = 0; s < kSteps; s += 2) two_steps(main_stream, side, fork, join, a, b, sums_a, sums_b, totals, s, alpha);
  CHECK(cudaStreamSynchronize(main_stream));
  const Run direct = result();

  // 2. Captured once and replayed; each launch's step numbers for the totals
  // are set in the executable graph before it.
  reset();
  History history;
  cudaGraph_t graph;
  CHECK(cudaStreamBeginCapture(main_stream, cudaStreamCaptureModeGlobal));
  two_steps(main_stream, side, fork, join, a, b, sums_a, sums_b, totals, 0, alpha);
  CHECK(cudaLaunchHostFunc(main_stream, count_launch, &history));
  CHECK(cudaStreamEndCapture(main_stream, &graph));
  size_t nodes = 0;
  CHECK(cudaGraphGetNodes(graph, nullptr, &nodes));
  if (nodes != 7) {
    std::printf("FAIL: the capture holds %zu nodes, not 7\n", nodes);
    return 1;
  }
  std::vector<cudaGraphNode_t> all(nodes);
  CHECK(cudaGraphGetNodes(graph, all.data(), &nodes));
  std::vector<cudaGraphNode_t> total_nodes;
  for (cudaGraphNode_t n : all) {
    cudaGraphNodeType t;
    CHECK(cudaGraphNodeGetType(n, &t));
    if (t != cudaGraphNodeTypeKernel) continue;
    cudaKernelNodeParams p;
    CHECK(cudaGraphKernelNodeGetParams(n, &p));
    if (p.func == reinterpret_cast<void*>(total)) total_nodes.push_back(n);
  }
  if (total_nodes.size() != 2) {
    std::printf("FAIL: %zu total kernels found in the graph\n", total_nodes.size());
    return 1;
  }
  cudaGraphExec_t exec;
  CHECK(cudaGraphInstantiate(&exec, graph, 0));
  for (int s = 0; s < kSteps; s += 2) {
    for (cudaGraphNode_t n : total_nodes) {
      cudaKernelNodeParams p;
      CHECK(cudaGraphKernelNodeGetParams(n, &p));
      const float* sums = *static_cast<float**>(p.kernelParams[0]);
      int count = kBlocks;
      int step = s + (sums == sums_a ? 0 : 1);
      void* args[] = {&sums, &totals, &count, &step};
      p.kernelParams = args;
      CHECK(cudaGraphExecKernelNodeSetParams(exec, n, &p));
    }
    CHECK(cudaGraphLaunch(exec, main_stream));
  }
  CHECK(cudaStreamSynchronize(main_stream));
  const Run replayed = result();
  if (history.launches != kSteps / 2) {
    std::printf("FAIL: the host node ran %d times, not %d\n", history.launches, kSteps / 2);
    return 1;
  }

  // 3. One step built by hand: diffuse a -> b, copy b back to a.
  reset();
  cudaGraph_t manual;
  CHECK(cudaGraphCreate(&manual, 0));
  cudaGraphNode_t step_node, copy_node;
  float alpha_arg = alpha;
  int n_arg = kN;
  void* diffuse_args[] = {&a, &b, &alpha_arg, &n_arg};
  cudaKernelNodeParams kp = {};
  kp.func = reinterpret_cast<void*>(diffuse);
  kp.gridDim = dim3(kBlocks);
  kp.blockDim = dim3(kThreads);
  kp.kernelParams = diffuse_args;
  CHECK(cudaGraphAddKernelNode(&step_node, manual, nullptr, 0, &kp));
  CHECK(cudaGraphAddMemcpyNode1D(&copy_node, manual, &step_node, 1, a, b, kN * sizeof(float),
                                 cudaMemcpyDeviceToDevice));
  cudaGraph_t manual_clone;
  CHECK(cudaGraphClone(&manual_clone, manual));
  cudaGraphExec_t manual_exec;
  CHECK(cudaGraphInstantiate(&manual_exec, manual_clone, 0));
  for (int s = 0; s < kSteps; ++s) CHECK(cudaGraphLaunch(manual_exec, main_stream));
  CHECK(cudaStreamSynchronize(main_stream));
  std::vector<float> by_hand(kN);
  CHECK(cudaMemcpy(by_hand.data(), a, kN * sizeof(float), cudaMemcpyDeviceToHost));

  // 4. A new coefficient in place, against the stream with it.
  const float alpha2 = 0.1f;
  alpha_arg = alpha2;
  cudaGraphNode_t in_clone;
  CHECK(cudaGraphNodeFindInClone(&in_clone, step_node, manual_clone));
  CHECK(cudaGraphExecKernelNodeSetParams(manual_exec, in_clone, &kp));
  reset();
  for (int s = 0; s < 4; ++s) CHECK(cudaGraphLaunch(manual_exec, main_stream));
  CHECK(cudaStreamSynchronize(main_stream));
  std::vector<float> updated(kN);
  CHECK(cudaMemcpy(updated.data(), a, kN * sizeof(float), cudaMemcpyDeviceToHost));
  reset();
  for (int s = 0; s < 4; ++s) {
    diffuse<<<kBlocks, kThreads, 0, main_stream>>>(a, b, alpha2, kN);
    CHECK(cudaMemcpyAsync(a, b, kN * sizeof(float), cudaMemcpyDeviceToDevice, main_stream));
  }
  CHECK(cudaStreamSynchronize(main_stream));
  const Run direct2 = result();

  int bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad += replayed.u[i] != direct.u[i];
    bad += by_hand[i] != direct.u[i];
    bad += updated[i] != direct2.u[i];
  }
  for (int s = 0; s < kSteps; ++s) bad += replayed.totals[s] != direct.totals[s];
  // Heat is conserved away from the ends.
  const float drift = std::fabs(direct.totals[kSteps - 1] - direct.totals[0]) / direct.totals[0];
  if (drift > 1e-4f) {
    std::printf("FAIL: the total drifted by %g\n", drift);
    return 1;
  }
  if (direct.u == u0) {
    std::printf("FAIL: nothing diffused\n");
    return 1;
  }

  CHECK(cudaGraphExecDestroy(manual_exec));
  CHECK(cudaGraphDestroy(manual_clone));
  CHECK(cudaGraphDestroy(manual));
  CHECK(cudaGraphExecDestroy(exec));
  CHECK(cudaGraphDestroy(graph));
  CHECK(cudaEventDestroy(fork));
  CHECK(cudaEventDestroy(join));
  CHECK(cudaStreamDestroy(main_stream));
  CHECK(cudaStreamDestroy(side));
  CHECK(cudaFree(a));
  CHECK(cudaFree(b));
  CHECK(cudaFree(sums_a));
  CHECK(cudaFree(sums_b));
  CHECK(cudaFree(totals));
  if (bad != 0) {
    std::printf("FAIL: %d values differ between the stream, the graph and the graph by hand\n", bad);
    return 1;
  }
  std::printf("PASS: %d steps replayed from a graph as the stream runs them\n", kSteps);
  return 0;
}
