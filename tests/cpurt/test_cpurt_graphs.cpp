// Graphs and stream capture: what a capture records in each mode and across
// streams, the calls it forbids and how it ends, graphs built by hand node by
// node, their structure, clones and DOT files, executable graphs updated as
// a whole or node by node, launches in dependency order with independent
// branches at once, and the errors of all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;
using kylcu_test::device_vector;
using kylcu_test::watchdog;

namespace {

// Drives graphs from creation to launch and judges them by arithmetic that gives away order and
// repetition: buffers start from known values, small kernels add, scale or sum, and host functions
// count calls, log their position or detect overlap. A test gets a cudaGraph_t by capturing a
// stream or by adding nodes, instantiates it, launches the executable graph on a stream, and
// synchronises before it reads results. Structure is checked separately, through helpers that list
// a graph's nodes, types and edges. Some callbacks cannot carry their results in an argument and
// use file-scope globals instead, so the tests that share those must not run at the same time.
class CpuRuntimeGraphs : public kylcu_test::ApiTest {};

// The guard on i lets a launch have more threads than elements: with n = 100 and one block of 128,
// threads 100 to 127 write nothing. Adding to the old value, rather than storing, makes a kernel
// that runs twice or not at all show in the result.
__global__ void add_kf(int* x, int n, int v) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) x[i] += v;
}
// Pairs the kernel's address with its name. add_kf and scale_kf, which have such entries, are also
// the kernels that tests hand over as untyped addresses, where the call itself says nothing about
// the parameters.
const kylcu_cpurt::kernel_entry add_entry(add_kf, "add_kf");

// Scaling does not commute with add_kf, so a test that uses both can tell their order: from 1,
// adding 5 and then scaling by 3 gives 18, while the other order gives 8.
__global__ void scale_kf(int* x, int n, int s) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) x[i] *= s;
}
const kylcu_cpurt::kernel_entry scale_entry(scale_kf, "scale_kf");

// Reads two buffers and writes a third, so its result is right only if the work that fills a and
// the work that fills b are both done before it.
__global__ void sum_kf(const int* a, const int* b, int* out, int n) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = a[i] + b[i];
}

// Expects p to point to a std::atomic<int> that outlives the launches. The count is atomic because
// a test may read it while the stream's work is still going on.
void count_up(void* p) { ++*static_cast<std::atomic<int>*>(p); }

// Two host functions that each wait for the other: they finish only if they
// run at once (or the second passes and the flag says it met no one).
struct handshake {
  // a and b are the arrival flags of the two sides; met counts the sides that saw the other
  // arrive. It ends at 2 if the two overlapped.
  std::atomic<int> a{0}, b{0}, met{0};
};
// Raises its own flag before looking for the other, so that two sides running at once both
// succeed. Run one after the other, the first waits out its time and adds nothing, while the
// second finds the flag already up and adds 1, leaving met at 1.
void meet(std::atomic<int>* mine, const std::atomic<int>* theirs, std::atomic<int>* met) {
  mine->store(1);
  // The deadline turns a serial run into a wrong count that the test can report, where an
  // unlimited wait would hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (theirs->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The loop ends on the flag or on the deadline, so the flag is read again to tell which it was.
  if (theirs->load() != 0) ++*met;
}
// Raises a and waits for b; meet_b does the reverse. Both must be given the same handshake, and it
// must stay alive until the two are done.
void meet_a(void* p) {
  auto* h = static_cast<handshake*>(p);
  meet(&h->a, &h->b, &h->met);
}
void meet_b(void* p) {
  auto* h = static_cast<handshake*>(p);
  meet(&h->b, &h->a, &h->met);
}

// Asks twice: with a null array for the count, then with an array of that size. Callers compare or
// index the result by position, so they rely on a captured chain being listed in the order in
// which it was captured.
std::vector<cudaGraphNode_t> nodes_of(cudaGraph_t g) {
  size_t n = 0;
  EXPECT_EQ(cudaGraphGetNodes(g, nullptr, &n), cudaSuccess);
  std::vector<cudaGraphNode_t> v(n);
  // An empty vector's data() may be null, which would turn the second call into another count
  // query, so an empty graph skips it.
  if (n > 0) {
    EXPECT_EQ(cudaGraphGetNodes(g, v.data(), &n), cudaSuccess);
  }
  return v;
}

// Gives the types in the order of nodes_of, so a whole chain can be compared with one expected
// list.
std::vector<cudaGraphNodeType> types_of(cudaGraph_t g) {
  std::vector<cudaGraphNodeType> t;
  for (cudaGraphNode_t n : nodes_of(g)) {
    // Starts from the enumeration's end marker, which is no node's type, so a query that fails
    // cannot leave something that looks like a valid answer.
    cudaGraphNodeType x = cudaGraphNodeTypeCount;
    EXPECT_EQ(cudaGraphNodeGetType(n, &x), cudaSuccess);
    t.push_back(x);
  }
  return t;
}

// Null arrays make this a pure count query; a chain of four nodes gives 3.
size_t edge_count(cudaGraph_t g) {
  size_t n = 0;
  EXPECT_EQ(cudaGraphGetEdges(g, nullptr, nullptr, &n), cudaSuccess);
  return n;
}

// Holds from, from + 1 and so on for n values. With distinct values an element copied to the wrong
// place shows, which a constant fill would hide.
std::vector<int> iota_vector(int n, int from = 0) {
  std::vector<int> v{};
  v.resize(size_t(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// --- capture ---------------------------------------------------------------

// Each mode records the same work as nodes in a chain, runs none of it while
// capturing, and the graph runs it on every launch.
TEST_F(CpuRuntimeGraphs, CaptureRecordsTheStreamsWorkInEachMode) {
  const cudaStreamCaptureMode modes[] = {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal,
                                         cudaStreamCaptureModeRelaxed};
  // Deliberately not a multiple of the block's 128 threads, so the kernel's bounds check takes
  // part in the launch.
  constexpr int n = 100;
  for (cudaStreamCaptureMode mode : modes) {
    SCOPED_TRACE(int(mode));
    watchdog w("a captured graph's launches");
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    // The device holds 0 to 99 and the pinned block -1, neither of which the graph would leave
    // behind, so work that ran too early is visible.
    device_vector<int> d(iota_vector(n));
    std::vector<int> h(n, -1);
    int* pinned = nullptr;
    // The captured copy keeps this address for its launches, so the block is freed only after the
    // last launch has been synchronised.
    ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
    std::fill(pinned, pinned + n, -1);
    std::atomic<int> calls{0};
    // The buffers are allocated before this point, because allocating during a capture can be
    // refused and can invalidate it, as the table of forbidden calls further down shows for
    // cudaMalloc.
    ASSERT_EQ(cudaStreamBeginCapture(s, mode), cudaSuccess);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    ASSERT_EQ(cudaMemsetAsync(d.p, 0, n * sizeof(int), s), cudaSuccess);
    KYLCU_LAUNCH(add_kf, 1, 128, 0, s)(d.p, n, 5);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    unsigned long long id = 0;
    cudaGraph_t during = nullptr;
    const cudaGraphNode_t* deps = nullptr;
    size_t ndeps = 0;
    // Returns the graph under construction and the nodes the stream's next work will depend on.
    // deps is pointed at a list the runtime keeps, so it is read at once and not freed here.
    ASSERT_EQ(cudaStreamGetCaptureInfo(s, &status, &id, &during, &deps, &ndeps), cudaSuccess);
    EXPECT_NE(id, 0u);
    // One dependency, although two nodes are recorded: the kernel already follows the memset, so
    // the next node needs an edge from the kernel alone.
    ASSERT_EQ(ndeps, 1u);
    cudaGraphNodeType last = cudaGraphNodeTypeCount;
    ASSERT_EQ(cudaGraphNodeGetType(deps[0], &last), cudaSuccess);
    EXPECT_EQ(last, cudaGraphNodeTypeKernel);
    ASSERT_EQ(cudaMemcpyAsync(pinned, d.p, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(s, count_up, &calls), cudaSuccess);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    // The handle seen in the middle of the capture is the one the capture ends with, not that of a
    // temporary graph.
    EXPECT_EQ(g, during);
    ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    // Nothing ran: the device still holds what it held.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Had the captured memset and kernel run, the buffer would hold 5 in all its elements instead
    // of 0 to 99.
    EXPECT_EQ(d.pull(), iota_vector(n));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(types_of(g), (std::vector<cudaGraphNodeType>{cudaGraphNodeTypeMemset, cudaGraphNodeTypeKernel,
                                                          cudaGraphNodeTypeMemcpy, cudaGraphNodeTypeHost}));
    // Four nodes in a chain have three edges; a fourth edge would mean a redundant dependency was
    // recorded.
    EXPECT_EQ(edge_count(g), 3u);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    // The host counter rises with each launch, but the buffer does not build up, because the chain
    // starts by clearing it.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(calls.load(), 3);
    // 5 and not 15 after three launches: each one sets the buffer to 0, adds 5 and copies the
    // result out.
    for (int i = 0; i < n; ++i) ASSERT_EQ(pinned[i], 5) << i;
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
}

// Every way into a launch is captured as a kernel node.
TEST_F(CpuRuntimeGraphs, EveryLaunchPathIsCaptured) {
  // Static storage lets the lambdas below use n without capturing it.
  static constexpr int n = 64;
  struct launch_case {
    const char* name;
    // Receives the device buffer and the capturing stream. Each variant must add 3 to n elements
    // with one block of n threads, since the same checks are applied to them all.
    std::function<void(int*, cudaStream_t)> launch;
  };
  const launch_case cases[] = {
      {"KYLCU_LAUNCH", [](int* p, cudaStream_t s) { KYLCU_LAUNCH(add_kf, 1, n, 0, s)(p, n, 3); }},
      {"cudaLaunchKernel typed",
       [](int* p, cudaStream_t s) {
         int count = n, v = 3;
         // Holds the addresses of the arguments in parameter order. count and v die when this
         // lambda returns, long before the graph is launched, so the capture has to copy their
         // values now.
         void* args[] = {&p, &count, &v};
         EXPECT_EQ(cudaLaunchKernel(add_kf, dim3(1), dim3(n), args, 0, s), cudaSuccess);
       }},
      {"cudaLaunchKernel by address",
       [](int* p, cudaStream_t s) {
         int count = n, v = 3;
         void* args[] = {&p, &count, &v};
         // The cast removes the function's type, so this takes the untyped form of the call and
         // the sizes of the arguments cannot come from it.
         EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(add_kf), dim3(1), dim3(n), args, 0, s),
                   cudaSuccess);
       }},
      {"cudaLaunchCooperativeKernel",
       [](int* p, cudaStream_t s) {
         int count = n, v = 3;
         void* args[] = {&p, &count, &v};
         EXPECT_EQ(cudaLaunchCooperativeKernel(add_kf, dim3(1), dim3(n), args, 0, s), cudaSuccess);
       }},
  };
  for (const launch_case& c : cases) {
    SCOPED_TRACE(c.name);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    device_vector<int> d(n, 1);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    c.launch(d.p, s);
    // KYLCU_LAUNCH returns no status here, so a failed launch is looked for in the last error, for
    // all variants alike.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    // Exactly one node: a launch must not bring helper nodes with it.
    ASSERT_EQ(types_of(g), std::vector<cudaGraphNodeType>{cudaGraphNodeTypeKernel});
    cudaKernelNodeParams p{};
    ASSERT_EQ(cudaGraphKernelNodeGetParams(nodes_of(g)[0], &p), cudaSuccess);
    EXPECT_EQ(p.gridDim.x, 1u);
    EXPECT_EQ(p.blockDim.x, unsigned(n));
    ASSERT_NE(p.kernelParams, nullptr);
    // Index 2 is add_kf's third parameter, v. Reading 3 here shows that the argument outlived the
    // local variable it was passed from.
    EXPECT_EQ(*static_cast<int*>(p.kernelParams[2]), 3);
    // The capture ran nothing, so the buffer still holds its initial ones.
    EXPECT_EQ(d.pull(), std::vector<int>(n, 1));
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Two launches add 3 twice to the initial 1, which gives 7.
    EXPECT_EQ(d.pull(), std::vector<int>(n, 7));
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
}

// A stream that waits for an event recorded in a capture joins it; its work
// is a branch of the graph from the record on, joined back by the capturing
// stream's wait. The branches run at once when the graph runs.
TEST_F(CpuRuntimeGraphs, StreamsJoinACaptureThroughEventsAndBranchesRunAtOnce) {
  watchdog w("a forked capture's launch");
  constexpr int n = 256;
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t fork = nullptr, join = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&join, cudaEventDisableTiming), cudaSuccess);
  device_vector<int> a(n), b(n), c(n);
  // Shared by the two branches' host functions. It lives on this stack frame, so the launch must
  // be synchronised before the test returns.
  handshake h;
  ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
  // The one node before the fork. Both branches depend on it, which makes it the graph's single
  // root.
  ASSERT_EQ(cudaMemsetAsync(a.p, 0, n * sizeof(int), s1), cudaSuccess);
  // Marks the point after the memset. Inside a capture this remembers a position in the graph
  // instead of putting work on the device.
  ASSERT_EQ(cudaEventRecord(fork, s1), cudaSuccess);
  // This wait is what brings s2 into the capture, with the memset as its first dependency;
  // cudaStreamBeginCapture is never called for s2.
  ASSERT_EQ(cudaStreamWaitEvent(s2, fork, 0), cudaSuccess);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  ASSERT_EQ(cudaStreamIsCapturing(s2, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  // Two blocks of 128 threads cover the 256 elements exactly.
  KYLCU_LAUNCH(add_kf, 2, 128, 0, s1)(a.p, n, 2);
  ASSERT_EQ(cudaLaunchHostFunc(s1, meet_a, &h), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(b.p, 0, n * sizeof(int), s2), cudaSuccess);
  KYLCU_LAUNCH(add_kf, 2, 128, 0, s2)(b.p, n, 40);
  // Each branch ends in one half of the handshake, so a graph that ran the branches one after the
  // other would be found out by the count in met.
  ASSERT_EQ(cudaLaunchHostFunc(s2, meet_b, &h), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(join, s2), cudaSuccess);
  // Makes the end of s2's branch a dependency of s1's next work. Without this wait the capture
  // would end with cudaErrorStreamCaptureUnjoined, as the next test shows.
  ASSERT_EQ(cudaStreamWaitEvent(s1, join, 0), cudaSuccess);
  // Follows both branches, meet_a through the stream's own order and meet_b through the join
  // event.
  KYLCU_LAUNCH(sum_kf, 2, 128, 0, s1)(a.p, b.p, c.p, n);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s1, &g), cudaSuccess);
  ASSERT_EQ(cudaStreamIsCapturing(s2, &status), cudaSuccess);
  // Ending the capture on s1 also releases s2, which takes no closing call of its own.
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  // Seven pieces of work: two memsets, two adds, two host functions and the sum. The event records
  // and waits become edges and add no nodes.
  EXPECT_EQ(nodes_of(g).size(), 7u);
  size_t roots = 0;
  ASSERT_EQ(cudaGraphGetRootNodes(g, nullptr, &roots), cudaSuccess);
  // memset b is not a second root, because s2 entered the capture behind memset a.
  EXPECT_EQ(roots, 1u);
  // memset a -> {add a -> meet a, memset b -> add b -> meet b} -> sum.
  EXPECT_EQ(edge_count(g), 7u);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  // One launch on s1 runs both branches, including the one captured from s2.
  ASSERT_EQ(cudaGraphLaunch(exec, s1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  // A serial run would leave 1 here: the second host function still finds the first one's flag
  // raised.
  EXPECT_EQ(h.met.load(), 2) << "the two branches' host nodes did not run at once";
  // The branches leave 0 + 2 in a and 0 + 40 in b, so the sum is 42. If the sum ran before a
  // branch was done, it would read something else.
  EXPECT_EQ(c.pull(), std::vector<int>(n, 42));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(fork), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(join), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
}

// A stream that joined and was not joined back ends the capture with
// cudaErrorStreamCaptureUnjoined; both streams are out of it then.
TEST_F(CpuRuntimeGraphs, AForkNotJoinedBackFailsTheCapture) {
  device_vector<int> a(16);
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s1), cudaSuccess);
  // Puts s2 into the capture. The work that follows on s2 is a branch that s1 never waits for.
  ASSERT_EQ(cudaStreamWaitEvent(s2, e, 0), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(a.p, 1, 16 * sizeof(int), s2), cudaSuccess);
  // The joined stream cannot end the capture.
  cudaGraph_t g = reinterpret_cast<cudaGraph_t>(1);
  // Only the stream that began the capture may end it. This refusal does not end the capture,
  // since the following call on s1 still finds one to close.
  EXPECT_EQ(cudaStreamEndCapture(s2, &g), cudaErrorStreamCaptureUnmatched);
  EXPECT_EQ(cudaStreamEndCapture(s1, &g), cudaErrorStreamCaptureUnjoined);
  // g started as a non-null dummy, so null here proves that the failing call wrote to it.
  EXPECT_EQ(g, nullptr);
  // Two calls have failed by now; the last error is the later one, the unjoined fork, and its text
  // has to explain the missing wait.
  EXPECT_NE(std::string(cudaGetErrorString(cudaGetLastError())).find("never waited"), std::string::npos);
  for (cudaStream_t s : {s1, s2}) {
    // Starts as active, so a query that wrote nothing would fail the check below.
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  }
  // The event's record in the capture is gone with it.
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
}

// cudaStreamPerThread is each host thread's own stream: two threads capture
// theirs at once, in thread-local mode, into two graphs.
TEST_F(CpuRuntimeGraphs, EachThreadCapturesItsOwnPerThreadStream) {
  watchdog w("two threads' captures");
  device_vector<int> d(2);
  cudaGraph_t g[2] = {};
  // The threads store their results here and the main thread checks them after joining. Starting
  // from an unknown error keeps a thread that never got to its call from passing as a success.
  cudaError_t e[2] = {cudaErrorUnknown, cudaErrorUnknown};
  std::atomic<int> begun{0};
  // Runs on its own thread for t = 0 or 1. Each thread touches one element of d and one slot of e
  // and g, so the two need no lock between them.
  const auto capture = [&](int t) {
    e[t] = cudaStreamBeginCapture(cudaStreamPerThread, cudaStreamCaptureModeThreadLocal);
    // Counted even if the capture failed to begin; otherwise the other thread would spin for ever
    // in the loop below. The loop keeps both captures open at the same time.
    ++begun;
    while (begun.load() < 2) std::this_thread::yield();
    // Thread t adds t + 1 to element t, so a launch captured into the wrong graph would change the
    // wrong element or the wrong amount.
    KYLCU_LAUNCH(add_kf, 1, 1, 0, cudaStreamPerThread)(d.p + t, 1, t + 1);
    // Must end on the thread that began it, because cudaStreamPerThread names a different stream
    // on every thread.
    if (e[t] == cudaSuccess) e[t] = cudaStreamEndCapture(cudaStreamPerThread, &g[t]);
  };
  std::thread a(capture, 0), b(capture, 1);
  a.join();
  b.join();
  ASSERT_EQ(e[0], cudaSuccess);
  ASSERT_EQ(e[1], cudaSuccess);
  // The same stream constant was used twice, so distinct graphs show that it stood for two
  // streams.
  ASSERT_NE(g[0], g[1]);
  for (cudaGraph_t x : g) {
    EXPECT_EQ(nodes_of(x).size(), 1u);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, x, 0), cudaSuccess);
    // Launched here on the main thread's own per-thread stream: the graph is not tied to the
    // stream it was captured from.
    ASSERT_EQ(cudaGraphLaunch(exec, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(x), cudaSuccess);
  }
  EXPECT_EQ(d.pull(), (std::vector<int>{1, 2}));
}

// A capture's next work comes after the dependencies the program sets or
// adds, not only after the stream's last work.
TEST_F(CpuRuntimeGraphs, TheCapturesDependenciesCanBeSetAndAdded) {
  device_vector<int> d(4);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t other = nullptr;
  ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
  // A valid node of an unrelated graph. It serves first where no capture is active, and later as a
  // dependency that does not belong to the capture.
  cudaGraphNode_t stranger = nullptr;
  ASSERT_EQ(cudaGraphAddEmptyNode(&stranger, other, nullptr, 0), cudaSuccess);
  // Nothing is being captured yet, so the stream has no dependencies to set; the state is wrong,
  // whatever the node.
  EXPECT_EQ(cudaStreamUpdateCaptureDependencies(s, &stranger, 1, cudaStreamSetCaptureDependencies),
            cudaErrorIllegalState);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  // Copies the capture's current dependencies, the nodes that the next work will follow. It copies
  // because the list changes with each launch. Just after a launch it holds that launch's node
  // alone, which is how a, b and c are picked up below.
  const auto last = [&] {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    const cudaGraphNode_t* deps = nullptr;
    size_t n = 0;
    EXPECT_EQ(cudaStreamGetCaptureInfo(s, &status, nullptr, nullptr, &deps, &n), cudaSuccess);
    return std::vector<cudaGraphNode_t>(deps, deps + n);
  };
  KYLCU_LAUNCH(add_kf, 1, 4, 0, s)(d.p, 4, 1);
  const cudaGraphNode_t a = last()[0];
  KYLCU_LAUNCH(scale_kf, 1, 4, 0, s)(d.p, 4, 2);
  const cudaGraphNode_t b = last()[0];
  cudaGraphNode_t set_to[] = {a};
  // Setting replaces {b} by {a}, so the next launch branches off a and runs beside b instead of
  // after it.
  ASSERT_EQ(cudaStreamUpdateCaptureDependencies(s, set_to, 1, cudaStreamSetCaptureDependencies), cudaSuccess);
  EXPECT_EQ(last(), std::vector<cudaGraphNode_t>{a});
  KYLCU_LAUNCH(add_kf, 1, 4, 0, s)(d.p, 4, 10);
  const cudaGraphNode_t c = last()[0];
  cudaGraphNode_t add[] = {b};
  // Adding keeps what is there, so {c} becomes {c, b} and the next launch joins the two branches.
  // The null stands for the edge data this form can also take.
  ASSERT_EQ(cudaStreamUpdateCaptureDependencies_v2(s, add, nullptr, 1, cudaStreamAddCaptureDependencies),
            cudaSuccess);
  EXPECT_EQ(last(), (std::vector<cudaGraphNode_t>{c, b}));
  // A node of another graph is refused without invalidating the capture: the next launch is still
  // captured and the capture ends well.
  EXPECT_EQ(cudaStreamUpdateCaptureDependencies(s, &stranger, 1, cudaStreamAddCaptureDependencies),
            cudaErrorInvalidValue);
  KYLCU_LAUNCH(scale_kf, 1, 4, 0, s)(d.p, 4, 3);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  const std::vector<cudaGraphNode_t> all = nodes_of(g);
  // Nodes are listed as they were captured, so all[3] below is the last launch. The graph is not
  // launched: b scales and c adds to the same buffer with no order between them, so the result
  // would not be fixed.
  ASSERT_EQ(all.size(), 4u);
  size_t n = 0;
  ASSERT_EQ(cudaGraphNodeGetDependencies(c, nullptr, &n), cudaSuccess);
  EXPECT_EQ(n, 1u);  // a alone
  ASSERT_EQ(cudaGraphNodeGetDependencies(all[3], nullptr, &n), cudaSuccess);
  EXPECT_EQ(n, 2u);  // c and b
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(other), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Carries the error out of the helper thread, whose lambda captures nothing. A plain int is
// enough, since it is read after the join.
int g_other_thread_result = 0;

// The calls a capture forbids, each in the capture mode that forbids it
// (and beside it one that allows it): their error, whether the capture is
// invalidated, and that the message names the call.
TEST_F(CpuRuntimeGraphs, CallsACaptureForbidsFailAndInvalidateIt) {
  struct fixture {
    cudaStream_t s = nullptr;      // capturing
    cudaStream_t other = nullptr;  // not capturing
    cudaEvent_t recorded = nullptr;  // recorded outside the capture
    cudaEvent_t captured = nullptr;  // recorded in it
    // Device room for four ints, 16 bytes, the same size as h.
    int* d = nullptr;
    int h[4] = {};
  };
  struct forbid_case {
    const char* name;
    cudaStreamCaptureMode mode;
    bool blocking;  // the capturing stream waits for the legacy one
    // Makes the call under test and returns its error, which the loop compares with expected. The
    // capture on f.s is open at that moment.
    std::function<cudaError_t(fixture&)> call;
    cudaError_t expected;
    bool invalidates;
    const char* named;  // in the error's message
    // False where another thread makes the failing call, since the last error belongs to the
    // thread that caused it.
    bool here = true;   // the call is this thread's (its last error)
  };
  // Reports the allocation's error alone. The block is freed straight away, so the cases where
  // allocation is allowed leave nothing behind.
  const auto malloc_free = [](fixture&) {
    void* p = nullptr;
    const cudaError_t e = cudaMalloc(&p, 64);
    if (e == cudaSuccess) cudaFree(p);
    return e;
  };
  const auto malloc_elsewhere = [](fixture&) {
    std::thread([] {
      void* p = nullptr;
      g_other_thread_result = int(cudaMalloc(&p, 64));
      if (p != nullptr) {
        // The capture mode belongs to the calling thread. Relaxing it here, so that the free is
        // not refused, affects no other thread, and it need not be restored because the thread
        // ends next.
        cudaStreamCaptureMode relaxed = cudaStreamCaptureModeRelaxed;
        cudaThreadExchangeStreamCaptureMode(&relaxed);
        cudaFree(p);
      }
    }).join();
    return cudaError_t(g_other_thread_result);
  };
  const forbid_case cases[] = {
      {"synchronous copy", cudaStreamCaptureModeGlobal, false,
       [](fixture& f) { return cudaMemcpy(f.h, f.d, sizeof f.h, cudaMemcpyDeviceToHost); },
       cudaErrorStreamCaptureUnsupported, true, "cudaMemcpy"},
      {"cudaMalloc in global mode", cudaStreamCaptureModeGlobal, false, malloc_free,
       cudaErrorStreamCaptureUnsupported, true, "cudaMalloc"},
      {"cudaMalloc in thread-local mode", cudaStreamCaptureModeThreadLocal, false, malloc_free,
       cudaErrorStreamCaptureUnsupported, true, "cudaStreamCaptureModeThreadLocal"},
      {"cudaMalloc in relaxed mode", cudaStreamCaptureModeRelaxed, false, malloc_free, cudaSuccess, false, nullptr},
      {"cudaMalloc on another thread, global capture", cudaStreamCaptureModeGlobal, false, malloc_elsewhere,
       cudaErrorStreamCaptureUnsupported, true, nullptr, false},
      {"cudaMalloc on another thread, thread-local capture", cudaStreamCaptureModeThreadLocal, false,
       malloc_elsewhere, cudaSuccess, false, nullptr},
      {"cudaMalloc in this thread's relaxed mode", cudaStreamCaptureModeGlobal, false,
       [&](fixture& f) {
         // The exchange takes the new mode in m and hands the old one back in m. The first call
         // swaps relaxed in and global out; the second passes that global back in, so this thread
         // is left as it was for the cases that follow.
         cudaStreamCaptureMode m = cudaStreamCaptureModeRelaxed;
         EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&m), cudaSuccess);
         EXPECT_EQ(m, cudaStreamCaptureModeGlobal);
         const cudaError_t e = malloc_free(f);
         EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&m), cudaSuccess);
         EXPECT_EQ(m, cudaStreamCaptureModeRelaxed);
         return e;
       },
       cudaSuccess, false, nullptr},
      {"cudaDeviceSynchronize", cudaStreamCaptureModeRelaxed, false, [](fixture&) { return cudaDeviceSynchronize(); },
       cudaErrorStreamCaptureUnsupported, true, "cudaDeviceSynchronize"},
      {"cudaStreamSynchronize of the capturing stream", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) { return cudaStreamSynchronize(f.s); }, cudaErrorStreamCaptureUnsupported, true,
       "cudaStreamSynchronize"},
      {"cudaStreamQuery of the capturing stream", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) { return cudaStreamQuery(f.s); }, cudaErrorStreamCaptureUnsupported, true, "cudaStreamQuery"},
      {"cudaStreamSynchronize of another stream, global mode", cudaStreamCaptureModeGlobal, false,
       [](fixture& f) { return cudaStreamSynchronize(f.other); }, cudaErrorStreamCaptureUnsupported, true,
       "cudaStreamSynchronize"},
      {"cudaStreamSynchronize of another stream, relaxed mode", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) { return cudaStreamSynchronize(f.other); }, cudaSuccess, false, nullptr},
      {"cudaEventQuery of an event recorded in the capture", cudaStreamCaptureModeGlobal, false,
       [](fixture& f) { return cudaEventQuery(f.captured); }, cudaErrorCapturedEvent, false, "cudaEventQuery"},
      {"cudaEventSynchronize of an event recorded in the capture", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) { return cudaEventSynchronize(f.captured); }, cudaErrorCapturedEvent, false,
       "cudaEventSynchronize"},
      {"a launch on the legacy stream beside a blocking capture", cudaStreamCaptureModeRelaxed, true,
       [](fixture& f) {
         // No stream is named, so this goes to the legacy stream.
         KYLCU_LAUNCH(add_kf, 1, 4)(f.d, 4, 1);
         // Peeks instead of getting, because the loop afterwards expects the error to be still
         // there for cudaGetLastError.
         return cudaPeekAtLastError();
       },
       cudaErrorStreamCaptureImplicit, true, "add_kf"},
      {"a launch on the legacy stream beside a non-blocking capture", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) {
         KYLCU_LAUNCH(add_kf, 1, 4)(f.d, 4, 1);
         return cudaPeekAtLastError();
       },
       cudaSuccess, false, nullptr},
      {"a wait for an event recorded outside", cudaStreamCaptureModeGlobal, false,
       [](fixture& f) { return cudaStreamWaitEvent(f.s, f.recorded, 0); }, cudaErrorStreamCaptureIsolation, true,
       "cudaEventWaitExternal"},
      {"cudaMallocAsync on the capturing stream", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) {
         void* p = nullptr;
         return cudaMallocAsync(&p, 64, f.s);
       },
       cudaErrorStreamCaptureUnsupported, true, "cudaMallocAsync"},
      {"cudaStreamDestroy of the capturing stream", cudaStreamCaptureModeRelaxed, false,
       [](fixture& f) { return cudaStreamDestroy(f.s); }, cudaErrorStreamCaptureUnsupported, true,
       "cudaStreamDestroy"},
      {"cudaDeviceReset", cudaStreamCaptureModeRelaxed, false, [](fixture&) { return cudaDeviceReset(); },
       cudaErrorStreamCaptureUnsupported, true, "cudaDeviceReset"},
      {"cudaStreamAddCallback on the capturing stream", cudaStreamCaptureModeGlobal, false,
       [](fixture& f) {
         return cudaStreamAddCallback(f.s, [](cudaStream_t, cudaError_t, void*) {}, nullptr, 0);
       },
       cudaErrorStreamCaptureUnsupported, true, "cudaStreamAddCallback"},
  };
  for (const forbid_case& c : cases) {
    SCOPED_TRACE(c.name);
    watchdog w(c.name);
    fixture f;
    // A default stream is ordered with the legacy stream and a non-blocking one is not. That one
    // difference decides whether a legacy launch beside the capture is refused.
    ASSERT_EQ(cudaStreamCreateWithFlags(&f.s, c.blocking ? cudaStreamDefault : cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&f.other, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&f.recorded), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&f.captured), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&f.d, sizeof f.h), cudaSuccess);
    // Recorded on the other stream before the capture begins, so for the capture this is an event
    // from outside.
    ASSERT_EQ(cudaEventRecord(f.recorded, f.other), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(f.s, c.mode), cudaSuccess);
    // Gives the capture a node first, so the event recorded next stands for a real position in the
    // graph.
    ASSERT_EQ(cudaMemsetAsync(f.d, 0, sizeof f.h, f.s), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(f.captured, f.s), cudaSuccess);
    const cudaError_t e = c.call(f);
    EXPECT_EQ(e, c.expected);
    if (c.named != nullptr) {
      // The text must contain the offending call, or the advice the case names, so that a user can
      // find the cause from the message alone.
      EXPECT_NE(std::string(cudaGetErrorString(e)).find(c.named), std::string::npos) << cudaGetErrorString(e);
    }
    // Checks the thread's last error and clears it too, so that it does not leak into later
    // checks.
    EXPECT_EQ(cudaGetLastError(), c.here ? c.expected : cudaSuccess);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    // The query itself succeeds even for an invalidated capture; the state is reported through
    // status.
    ASSERT_EQ(cudaStreamIsCapturing(f.s, &status), cudaSuccess);
    EXPECT_EQ(status, c.invalidates ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive);
    if (c.invalidates) {
      // Later work on the stream is refused too.
      EXPECT_EQ(cudaMemsetAsync(f.d, 0, sizeof f.h, f.s), cudaErrorStreamCaptureInvalidated);
    }
    cudaGraph_t g = nullptr;
    // Needed in both outcomes: an invalidated capture yields no graph, but the stream stays in it
    // until the end is called.
    EXPECT_EQ(cudaStreamEndCapture(f.s, &g), c.invalidates ? cudaErrorStreamCaptureInvalidated : cudaSuccess);
    EXPECT_EQ(g == nullptr, c.invalidates);
    if (g != nullptr) {
      EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    }
    // Drops the errors that the refused memset and the failed end left behind, so that the next
    // case starts with none.
    cudaGetLastError();
    // Waits for work that was allowed to run beside a capture, such as the legacy launch that
    // writes to f.d, before its memory is freed.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaFree(f.d), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(f.recorded), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(f.captured), cudaSuccess);
    // Destroying this stream was refused while it was capturing and works now that the capture is
    // over.
    EXPECT_EQ(cudaStreamDestroy(f.s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(f.other), cudaSuccess);
  }
}

// How captures begin and end wrongly.
TEST_F(CpuRuntimeGraphs, CapturesBeginAndEndOnlyWhereCudaAllows) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t g = nullptr;
  // A null handle is the default stream, which cannot be captured, whether it is passed as null or
  // by its legacy name.
  EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  // The modes used in this file are three; 3 is the first value that is none of them.
  EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureMode(3)), cudaErrorInvalidValue);
  // Nothing was begun on this stream, so there is no capture to end.
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorIllegalState);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  // A second begin is refused but leaves the first capture usable, as its successful end below
  // shows.
  EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
  // Refused before the capture is touched: the later end with a proper pointer still succeeds.
  EXPECT_EQ(cudaStreamEndCapture(s, nullptr), cudaErrorInvalidValue);
  cudaError_t elsewhere = cudaSuccess;
  // A global capture belongs to the thread that began it. The attempt fails without closing it, so
  // this thread can still do so.
  std::thread([&] { elsewhere = cudaStreamEndCapture(s, &g); }).join();
  EXPECT_EQ(elsewhere, cudaErrorStreamCaptureWrongThread);
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  // Nothing was captured, yet the result is a real graph with no nodes, which must still be
  // destroyed.
  EXPECT_TRUE(nodes_of(g).empty());
  // An empty graph runs as nothing.
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  // A relaxed capture may end on another thread.
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
  // The same attempt as before, accepted now because a relaxed capture is not bound to its thread.
  std::thread([&] { elsewhere = cudaStreamEndCapture(s, &g); }).join();
  EXPECT_EQ(elsewhere, cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  cudaStreamCaptureMode bad = cudaStreamCaptureMode(3);
  EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&bad), cudaErrorInvalidValue);
  EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// --- graphs built by hand ----------------------------------------------------

struct build_fixture {
  // Start values are 0 to 63, so an untouched element i is expected to read back as i.
  int* d = nullptr;     // 64 ints of device memory
  int* pitched = nullptr;
  // The distance between rows in bytes, chosen by cudaMallocPitch. It may exceed the 32 bytes of a
  // row, so rows have to be addressed through it.
  size_t pitch = 0;     // 8 rows of 8 ints
  // Filled when the graph runs, not when it is built, so this fixture must outlive the launch.
  int host[64] = {};
  cudaEvent_t event = nullptr;
};

// Adds the node under test after `before` and a copy of d back to host
// after it; the host then holds `expect`.
struct node_case {
  const char* name;
  // Adds the node under test and one copy to host, and returns the tested node. The loop later
  // counts three nodes: the start node, the tested one and the copy.
  std::function<cudaGraphNode_t(cudaGraph_t, cudaGraphNode_t before, build_fixture&)> add;
  cudaGraphNodeType type;
  std::function<int(int)> expect;  // host[i]
};

// Adds a node that copies the 64 ints of f.d into f.host once `after` is done. The copy happens at
// launch; here it is only described.
cudaGraphNode_t copy_back(cudaGraph_t g, cudaGraphNode_t after, build_fixture& f) {
  cudaGraphNode_t n = nullptr;
  EXPECT_EQ(cudaGraphAddMemcpyNode1D(&n, g, &after, 1, f.host, f.d, sizeof f.host, cudaMemcpyDeviceToHost),
            cudaSuccess);
  return n;
}

// Writes values that no copy of d can produce. Finding them at the end shows that the function ran
// after the copy, since in the other order the copy would have overwritten them. It assumes that p
// has room for 64 ints.
void write_host(void* p) {
  int* h = static_cast<int*>(p);
  for (int i = 0; i < 64; ++i) h[i] = 1000 + i;
}

// Each node type, built by hand, does its work when the graph runs, after
// what it depends on (the device's buffer starts as 0..63).
TEST_F(CpuRuntimeGraphs, EachNodeTypeBuiltByHandDoesItsWork) {
  const node_case cases[] = {
      {"kernel",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         int n = 64, v = 10;
         // Each entry is the address of an argument, so the first is the address of the pointer
         // f.d and not f.d itself.
         void* args[] = {&f.d, &n, &v};
         cudaKernelNodeParams p{};
         p.func = reinterpret_cast<void*>(add_kf);
         // Two blocks of 32 threads cover the 64 elements.
         p.gridDim = dim3(2);
         p.blockDim = dim3(32);
         p.kernelParams = args;
         cudaGraphNode_t k = nullptr;
         EXPECT_EQ(cudaGraphAddKernelNode(&k, g, &before, 1, &p), cudaSuccess);
         // The arguments were copied: changing them now changes nothing.
         v = 99;
         copy_back(g, k, f);
         return k;
       },
       cudaGraphNodeTypeKernel, [](int i) { return i + 10; }},
      {"memset of bytes",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         cudaMemsetParams p{};
         p.dst = f.d;
         p.value = 0x01;
         p.elementSize = 1;
         // Width counts elements, here of one byte. Eight bytes of 0x01 fill ints 0 and 1 with
         // 0x01010101 and leave int 2 alone.
         p.width = 8;  // the first two ints
         p.height = 1;
         cudaGraphNode_t m = nullptr;
         EXPECT_EQ(cudaGraphAddMemsetNode(&m, g, &before, 1, &p), cudaSuccess);
         copy_back(g, m, f);
         return m;
       },
       cudaGraphNodeTypeMemset, [](int i) { return i < 2 ? 0x01010101 : i; }},
      {"memset of 4-byte elements, 2-D",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         cudaMemsetParams p{};
         p.dst = f.d + 1;
         // Pitch is in bytes while width counts elements. Rows start 8 ints apart from d + 1, so
         // the three rows of two elements are ints 1 and 2, 9 and 10, 17 and 18.
         p.pitch = 8 * sizeof(int);
         p.value = 0xdeadbeefu;
         p.elementSize = 4;
         p.width = 2;
         p.height = 3;
         cudaGraphNode_t m = nullptr;
         EXPECT_EQ(cudaGraphAddMemsetNode(&m, g, &before, 1, &p), cudaSuccess);
         copy_back(g, m, f);
         return m;
       },
       cudaGraphNodeTypeMemset,
       [](int i) { return (i % 8 == 1 || i % 8 == 2) && i < 24 ? int(0xdeadbeefu) : i; }},
      {"memset of 2-byte elements",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         cudaMemsetParams p{};
         p.dst = f.d;
         // Four 2-byte elements make 8 bytes, so two ints become 0x12341234; a fill by bytes could
         // not produce this pattern.
         p.value = 0x1234;
         p.elementSize = 2;
         p.width = 4;
         p.height = 1;
         cudaGraphNode_t m = nullptr;
         EXPECT_EQ(cudaGraphAddMemsetNode(&m, g, &before, 1, &p), cudaSuccess);
         copy_back(g, m, f);
         return m;
       },
       cudaGraphNodeTypeMemset, [](int i) { return i < 2 ? 0x12341234 : i; }},
      {"3-D copy of a box of pitched memory",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         // d as 4 slices of 4 rows of 4 ints <- pitched as 2 slices of 4 rows of 8 ints (pitch bytes).
         cudaMemcpy3DParms p{};
         // The last argument, 4 rows to a slice, is what turns the flat 8-row allocation into two
         // slices.
         p.srcPtr = make_cudaPitchedPtr(f.pitched, f.pitch, 8 * sizeof(int), 4);
         // x is given in bytes, y and z in rows and slices, so the box starts at column 1, row 1
         // of slice 0.
         p.srcPos = make_cudaPos(sizeof(int), 1, 0);
         p.dstPtr = make_cudaPitchedPtr(f.d, 4 * sizeof(int), 4 * sizeof(int), 4);
         // The box lands in slice 1 of d, so its first element is d[16].
         p.dstPos = make_cudaPos(0, 0, 1);
         // Width is in bytes again: two ints, by two rows, by two slices, makes 8 ints in all.
         p.extent = make_cudaExtent(2 * sizeof(int), 2, 2);
         p.kind = cudaMemcpyDeviceToDevice;
         cudaGraphNode_t m = nullptr;
         EXPECT_EQ(cudaGraphAddMemcpyNode(&m, g, &before, 1, &p), cudaSuccess);
         cudaMemcpy3DParms back{};
         // Reads the parameters back from the graph to check that the positions and the extent
         // were stored as given.
         EXPECT_EQ(cudaGraphMemcpyNodeGetParams(m, &back), cudaSuccess);
         EXPECT_EQ(back.srcPtr.ptr, p.srcPtr.ptr);
         EXPECT_EQ(back.dstPos.z, 1u);
         EXPECT_EQ(back.extent.depth, 2u);
         copy_back(g, m, f);
         return m;
       },
       cudaGraphNodeTypeMemcpy,
       [](int i) {
         // Splits i into its place in d's 4 by 4 slices. i = 16 is (z 1, y 0, x 0) and gets 100 *
         // 0 + 10 * 1 + 1 = 11; i = 37 is (2, 1, 1) and gets 100 * 1 + 10 * 2 + 2 = 122.
         const int z = i / 16, y = (i / 4) % 4, x = i % 4;
         // pitched[z][y][x] holds 100 * z + 10 * y + x.
         if (z >= 1 && z <= 2 && y < 2 && x < 2) return 100 * (z - 1) + 10 * (y + 1) + (x + 1);
         return i;
       }},
      {"host",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         // Here the copy comes before the tested node, so the host function has the last word on
         // the host buffer.
         cudaGraphNode_t c = copy_back(g, before, f);
         cudaHostNodeParams p{write_host, f.host};
         cudaGraphNode_t h = nullptr;
         EXPECT_EQ(cudaGraphAddHostNode(&h, g, &c, 1, &p), cudaSuccess);
         return h;
       },
       cudaGraphNodeTypeHost, [](int i) { return 1000 + i; }},
      {"child graph",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         cudaGraph_t child = nullptr;
         EXPECT_EQ(cudaGraphCreate(&child, 0), cudaSuccess);
         int n = 64, v = 3;
         void* args[] = {&f.d, &n, &v};
         cudaKernelNodeParams p{};
         p.func = reinterpret_cast<void*>(scale_kf);
         p.gridDim = dim3(1);
         p.blockDim = dim3(64);
         p.kernelParams = args;
         cudaGraphNode_t k = nullptr, e = nullptr;
         EXPECT_EQ(cudaGraphAddKernelNode(&k, child, nullptr, 0, &p), cudaSuccess);
         // A second node in the child, so the size checked later belongs to the child's contents
         // and not to a lone kernel.
         EXPECT_EQ(cudaGraphAddEmptyNode(&e, child, &k, 1), cudaSuccess);
         cudaGraphNode_t c = nullptr;
         EXPECT_EQ(cudaGraphAddChildGraphNode(&c, g, &before, 1, child), cudaSuccess);
         // The node holds a clone: the child graph may go.
         EXPECT_EQ(cudaGraphDestroy(child), cudaSuccess);
         // The graph returned here belongs to the child node, so the program may look into it but
         // may not destroy it; that attempt is refused below.
         cudaGraph_t inner = nullptr;
         EXPECT_EQ(cudaGraphChildGraphNodeGetGraph(c, &inner), cudaSuccess);
         EXPECT_EQ(nodes_of(inner).size(), 2u);
         EXPECT_EQ(cudaGraphDestroy(inner), cudaErrorInvalidValue);
         copy_back(g, c, f);
         return c;
       },
       cudaGraphNodeTypeGraph, [](int i) { return 3 * i; }},
      {"event record",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         // The copy comes first, so the event's record covers it.
         cudaGraphNode_t c = copy_back(g, before, f);
         cudaGraphNode_t r = nullptr;
         EXPECT_EQ(cudaGraphAddEventRecordNode(&r, g, &c, 1, f.event), cudaSuccess);
         cudaEvent_t back = nullptr;
         EXPECT_EQ(cudaGraphEventRecordNodeGetEvent(r, &back), cudaSuccess);
         EXPECT_EQ(back, f.event);
         return r;
       },
       cudaGraphNodeTypeEventRecord, [](int i) { return i; }},
      {"event wait",
       [](cudaGraph_t g, cudaGraphNode_t before, build_fixture& f) {
         // The event has never been recorded when this graph is launched, so the wait has nothing
         // to hold it back and the copy must still run.
         cudaGraphNode_t w = nullptr;
         EXPECT_EQ(cudaGraphAddEventWaitNode(&w, g, &before, 1, f.event), cudaSuccess);
         copy_back(g, w, f);
         return w;
       },
       cudaGraphNodeTypeWaitEvent, [](int i) { return i; }},
  };
  for (const node_case& c : cases) {
    SCOPED_TRACE(c.name);
    watchdog w(c.name);
    build_fixture f;
    device_vector<int> d(iota_vector(64));
    f.d = d.p;
    ASSERT_EQ(cudaMallocPitch(&f.pitched, &f.pitch, 8 * sizeof(int), 8), cudaSuccess);
    std::vector<int> rows(8 * 8);
    // The value spells out its own place: z = 1, y = 2, x = 3 goes to index (1 * 4 + 2) * 8 + 3 =
    // 51 and holds 123. A copy from the wrong place can thus be recognised by the number it
    // brings.
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) rows[size_t((z * 4 + y) * 8 + x)] = 100 * z + 10 * y + x;
    // The source rows are packed at 32 bytes and the destination's are a pitch apart, so a flat
    // copy would misplace the rows if the pitch is larger.
    ASSERT_EQ(cudaMemcpy2D(f.pitched, f.pitch, rows.data(), 8 * sizeof(int), 8 * sizeof(int), 8,
                           cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&f.event), cudaSuccess);
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
    cudaGraphNode_t start = nullptr;
    // An empty node gives every case a predecessor to depend on, so adding a node with a
    // dependency is tested along with its work.
    ASSERT_EQ(cudaGraphAddEmptyNode(&start, g, nullptr, 0), cudaSuccess);
    const cudaGraphNode_t tested = c.add(g, start, f);
    // A child graph counts as one node here; its two inner nodes belong to the clone it holds.
    EXPECT_EQ(nodes_of(g).size(), 3u);
    cudaGraphNodeType t = cudaGraphNodeTypeCount;
    ASSERT_EQ(cudaGraphNodeGetType(tested, &t), cudaSuccess);
    EXPECT_EQ(t, c.type);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(f.host[i], c.expect(i)) << i;
    if (c.type == cudaGraphNodeTypeEventRecord) {
      EXPECT_EQ(cudaEventQuery(f.event), cudaSuccess);
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(f.event), cudaSuccess);
    EXPECT_EQ(cudaFree(f.pitched), cudaSuccess);
  }
}

// A wait node holds the rest of its graph until the event's record, taken
// as it was when the graph was launched, is done on another stream.
TEST_F(CpuRuntimeGraphs, AWaitNodeWaitsForTheRecordBeforeTheLaunch) {
  watchdog w("a graph's wait node");
  std::atomic<int> calls{0};
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNode_t wait = nullptr, host = nullptr;
  // The wait node is the root, and the host node behind it can start only when the event allows
  // it.
  ASSERT_EQ(cudaGraphAddEventWaitNode(&wait, g, nullptr, 0, e), cudaSuccess);
  cudaHostNodeParams p{count_up, &calls};
  ASSERT_EQ(cudaGraphAddHostNode(&host, g, &wait, 1, &p), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  std::atomic<int> gate{0};
  // Blocks s2 until the gate opens, so the record queued behind it stays unfinished for as long as
  // the test wants.
  ASSERT_EQ(cudaLaunchHostFunc(s2,
                               [](void* q) {
                                 auto* gp = static_cast<std::atomic<int>*>(q);
                                 while (gp->load() == 0) std::this_thread::yield();
                               },
                               &gate),
            cudaSuccess);
  // Must come before the launch, since the wait node takes the event's latest record at that time.
  ASSERT_EQ(cudaEventRecord(e, s2), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s1), cudaSuccess);
  // Gives a graph that ignores the event time to run its host node and be caught by the count
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 0) << "the host node ran before the event it waits for";
  // Has to precede the synchronisation: with the gate shut, s1's graph would wait for ever.
  gate = 1;
  ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
}

struct order_log {
  std::atomic<int> next{0};
  int at[4] = {-1, -1, -1, -1};
};
// The steps get no user data, so they find the log here. It points to a local of the test and is
// set back to null before that goes out of scope.
order_log* g_log = nullptr;
template <int I>
void log_step(void*) {
  // The atomic counter hands out distinct places even to steps that run at the same time, and each
  // step writes its own slot.
  g_log->at[I] = g_log->next++;
}

// Dependencies added and removed: the structure queries follow them, and
// the launch runs in their order; what CUDA refuses is refused.
TEST_F(CpuRuntimeGraphs, DependenciesOrderTheNodesAndTheQueriesFollowThem) {
  order_log log;
  g_log = &log;
  cudaGraph_t g = nullptr, other = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
  cudaGraphNode_t n[4] = {};
  // One instantiation for each node, so a place in the log tells which node ran.
  const cudaHostFn_t fns[4] = {log_step<0>, log_step<1>, log_step<2>, log_step<3>};
  for (int i = 0; i < 4; ++i) {
    cudaHostNodeParams p{fns[i], nullptr};
    // Added without dependencies; the edges come later in one call.
    ASSERT_EQ(cudaGraphAddHostNode(&n[i], g, nullptr, 0, &p), cudaSuccess);
  }
  // 3 -> 1 -> 0, 3 -> 2 -> 0 (a diamond, made backwards).
  const cudaGraphNode_t from[] = {n[3], n[1], n[3], n[2]};
  // Edge i runs from from[i] to to[i]. The root is the node added last, so running nodes in the
  // order of their creation would give the wrong log.
  const cudaGraphNode_t to[] = {n[1], n[0], n[2], n[0]};
  ASSERT_EQ(cudaGraphAddDependencies(g, from, to, 4), cudaSuccess);
  size_t count = 0;
  ASSERT_EQ(cudaGraphGetRootNodes(g, nullptr, &count), cudaSuccess);
  EXPECT_EQ(count, 1u);
  cudaGraphNode_t root = nullptr;
  // On input the count is the room in the array, on output the number found, so it is set again
  // before each query that fills an array.
  count = 1;
  ASSERT_EQ(cudaGraphGetRootNodes(g, &root, &count), cudaSuccess);
  EXPECT_EQ(root, n[3]);
  EXPECT_EQ(edge_count(g), 4u);
  cudaGraphNode_t deps[3] = {};
  // One more than the two dependencies there are, to see what becomes of the surplus slot.
  count = 3;
  ASSERT_EQ(cudaGraphNodeGetDependencies(n[0], deps, &count), cudaSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(deps[2], nullptr);  // past the list: null
  count = 0;
  ASSERT_EQ(cudaGraphNodeGetDependentNodes(n[3], nullptr, &count), cudaSuccess);
  EXPECT_EQ(count, 2u);
  std::vector<cudaGraphNode_t> ef(4), et(4);
  count = 4;
  ASSERT_EQ(cudaGraphGetEdges(g, ef.data(), et.data(), &count), cudaSuccess);
  // A node listed as the start of an edge must have a dependent, so the two ways of asking have to
  // agree.
  for (size_t i = 0; i < 4; ++i) {
    size_t nd = 0;
    ASSERT_EQ(cudaGraphNodeGetDependentNodes(ef[i], nullptr, &nd), cudaSuccess);
    EXPECT_GT(nd, 0u);
  }

  // Refused: an edge twice, an edge that is not there, a node's edge to
  // itself, a node of another graph; nothing changes then.
  cudaGraphNode_t stranger = nullptr;
  ASSERT_EQ(cudaGraphAddEmptyNode(&stranger, other, nullptr, 0), cudaSuccess);
  // 3 -> 1 is already in the graph.
  EXPECT_EQ(cudaGraphAddDependencies(g, &n[3], &n[1], 1), cudaErrorInvalidValue);
  // The graph has 1 -> 0, not 0 -> 1; direction matters when an edge is removed.
  EXPECT_EQ(cudaGraphRemoveDependencies(g, &n[0], &n[1], 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphAddDependencies(g, &n[2], &n[2], 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphAddDependencies(g, &stranger, &n[2], 1), cudaErrorInvalidValue);
  // 1 -> 2 is new, but the same call gives it twice. The whole call is refused, and the count of 4
  // below shows that the first of the pair was not kept either.
  const cudaGraphNode_t twice[] = {n[1], n[1]};
  const cudaGraphNode_t twice_to[] = {n[2], n[2]};
  EXPECT_EQ(cudaGraphAddDependencies(g, twice, twice_to, 2), cudaErrorInvalidValue);
  EXPECT_EQ(edge_count(g), 4u);

  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(log.at[3], 0);
  EXPECT_EQ(log.at[0], 3);
  // Nodes 1 and 2 do not depend on each other, so either may take place 1 or 2.
  EXPECT_TRUE(log.at[1] >= 1 && log.at[1] <= 2 && log.at[2] >= 1 && log.at[2] <= 2);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);

  // Removing 1 -> 0 and adding 0 -> 1 makes 3 -> 2 -> 0 -> 1.
  ASSERT_EQ(cudaGraphRemoveDependencies(g, &n[1], &n[0], 1), cudaSuccess);
  // Without this removal 3 -> 1 would stay as a second, redundant way to node 1.
  ASSERT_EQ(cudaGraphRemoveDependencies(g, &n[3], &n[1], 1), cudaSuccess);
  ASSERT_EQ(cudaGraphAddDependencies(g, &n[0], &n[1], 1), cudaSuccess);
  // The places must start from 0 again; the slots themselves are overwritten as the steps run.
  log.next = 0;
  // An executable graph is a snapshot taken at instantiation, so the changed edges need a new one.
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // Reads the places in the order 3, 2, 0, 1, so the expected list is simply ascending.
  EXPECT_EQ((std::vector<int>{log.at[3], log.at[2], log.at[0], log.at[1]}), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);

  // A cycle is the instantiation's error, with the node it found.
  ASSERT_EQ(cudaGraphAddDependencies(g, &n[1], &n[3], 1), cudaSuccess);
  cudaGraphInstantiateParams ip{};
  // Adding 1 -> 3 was accepted although it closes the loop 3 -> 2 -> 0 -> 1 -> 3; the structure is
  // judged as a whole here, and this form also reports the reason and a node.
  EXPECT_EQ(cudaGraphInstantiateWithParams(&exec, g, &ip), cudaErrorInvalidValue);
  EXPECT_EQ(ip.result_out, cudaGraphInstantiateInvalidStructure);
  EXPECT_NE(ip.errNode_out, nullptr);
  // A node destroyed takes its edges.
  ASSERT_EQ(cudaGraphDestroyNode(n[1]), cudaSuccess);
  // Of the four edges, 0 -> 1 and 1 -> 3 go with node 1, which leaves 3 -> 2 and 2 -> 0 and breaks
  // the cycle. The instantiation below can therefore succeed.
  EXPECT_EQ(edge_count(g), 2u);
  cudaGraphNodeType t = cudaGraphNodeTypeCount;
  // The destroyed node's handle is recognised as invalid.
  EXPECT_EQ(cudaGraphNodeGetType(n[1], &t), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(other), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  g_log = nullptr;
}

// A clone is a graph of its own: its nodes are found from the original's,
// changing one leaves the other as it was, and it outlives the original.
TEST_F(CpuRuntimeGraphs, AClonesNodesAreFoundAndChangedOnTheirOwn) {
  device_vector<int> d(32, 1);
  cudaGraph_t g = nullptr, c = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  int n = 32, v = 4;
  void* args[] = {&d.p, &n, &v};
  cudaKernelNodeParams p{};
  p.func = reinterpret_cast<void*>(add_kf);
  p.gridDim = dim3(1);
  p.blockDim = dim3(32);
  p.kernelParams = args;
  cudaGraphNode_t k = nullptr, e = nullptr;
  ASSERT_EQ(cudaGraphAddEmptyNode(&e, g, nullptr, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphAddKernelNode(&k, g, &e, 1, &p), cudaSuccess);
  ASSERT_EQ(cudaGraphClone(&c, g), cudaSuccess);
  cudaGraphNode_t ck = nullptr;
  // Takes the original's node and the clone, and gives the matching node inside the clone.
  ASSERT_EQ(cudaGraphNodeFindInClone(&ck, k, c), cudaSuccess);
  EXPECT_NE(ck, k);
  cudaGraphNodeType t = cudaGraphNodeTypeCount;
  ASSERT_EQ(cudaGraphNodeGetType(ck, &t), cudaSuccess);
  EXPECT_EQ(t, cudaGraphNodeTypeKernel);
  cudaGraphNode_t none = nullptr;
  // The lookup works one way: the original was not cloned from its clone.
  EXPECT_EQ(cudaGraphNodeFindInClone(&none, ck, g), cudaErrorInvalidValue);
  // p still points to args, which points to v, so changing v is enough for the next call to pick
  // up 100.
  v = 100;
  ASSERT_EQ(cudaGraphKernelNodeSetParams(ck, &p), cudaSuccess);
  cudaKernelNodeParams back{};
  ASSERT_EQ(cudaGraphKernelNodeGetParams(k, &back), cudaSuccess);
  // The original keeps its own copy of the argument, so it still reads 4 after the clone was
  // changed.
  EXPECT_EQ(*static_cast<int*>(back.kernelParams[2]), 4);
  ASSERT_EQ(cudaGraphKernelNodeGetParams(ck, &back), cudaSuccess);
  EXPECT_EQ(*static_cast<int*>(back.kernelParams[2]), 100);
  ASSERT_EQ(cudaGraphDestroy(g), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  // The original is already destroyed, so the clone must not depend on its storage.
  ASSERT_EQ(cudaGraphInstantiate(&exec, c, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // 1 + 100: the clone ran with its changed argument, where the original's would have given 5.
  EXPECT_EQ(d.pull(), std::vector<int>(32, 101));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(c), cudaSuccess);
}

// The DOT file names each node with its type and each edge once; a path
// that cannot be written is the call's error.
TEST_F(CpuRuntimeGraphs, TheDotFileShowsEveryNodeAndEdge) {
  kylcu_test::scratch_dir dir;
  device_vector<int> d(8);
  cudaGraph_t g = nullptr, child = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&child, 0), cudaSuccess);
  cudaGraphNode_t inner = nullptr, a = nullptr, b = nullptr, c = nullptr;
  // The one node inside the child. EMPTY can appear in the file only if the child graph's contents
  // are written too.
  ASSERT_EQ(cudaGraphAddEmptyNode(&inner, child, nullptr, 0), cudaSuccess);
  // In order: destination, pitch, value, element size, width in elements and height. A single row
  // needs no pitch, hence 0.
  cudaMemsetParams ms{d.p, 0, 7, 4, 8, 1};
  ASSERT_EQ(cudaGraphAddMemsetNode(&a, g, nullptr, 0, &ms), cudaSuccess);
  int n = 8, v = 1;
  void* args[] = {&d.p, &n, &v};
  cudaKernelNodeParams p{reinterpret_cast<void*>(add_kf), dim3(1), dim3(8), 0, args, nullptr};
  ASSERT_EQ(cudaGraphAddKernelNode(&b, g, &a, 1, &p), cudaSuccess);
  ASSERT_EQ(cudaGraphAddChildGraphNode(&c, g, &b, 1, child), cudaSuccess);
  const std::string path = (dir.path() / "graph.dot").string();
  ASSERT_EQ(cudaGraphDebugDotPrint(g, path.c_str(), cudaGraphDebugDotFlagsVerbose), cudaSuccess);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string dot = text.str();
  // Searching backwards from position 0 can match only at the very start, so this tests the text's
  // first word.
  EXPECT_EQ(dot.rfind("digraph", 0), 0u) << dot;
  // The verbose flag given above asks for details, such as the kernel's name and its launch sizes.
  for (const char* want : {"MEMSET", "KERNEL", "add_kf", "grid (1,1,1) block (8,1,1)", "CHILD_GRAPH", "EMPTY"})
    EXPECT_NE(dot.find(want), std::string::npos) << want << "\n" << dot;
  size_t arrows = 0;
  // Steps over both characters of each arrow found, so no arrow is counted twice.
  for (size_t at = dot.find("->"); at != std::string::npos; at = dot.find("->", at + 2)) ++arrows;
  // The set leads to the kernel and the kernel to the child graph; the child's single node has no
  // edge.
  EXPECT_EQ(arrows, 2u) << dot;
  // The parent directories do not exist, so the file cannot be opened.
  EXPECT_EQ(cudaGraphDebugDotPrint(g, (dir.path() / "no" / "such" / "dir.dot").string().c_str(), 0),
            cudaErrorOperatingSystem);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(child), cudaSuccess);
}

// --- updates -----------------------------------------------------------------

// A capture of the same work with other arguments updates the executable
// graph; a capture of other work fails with the reason and the node, and the
// executable graph runs as before.
TEST_F(CpuRuntimeGraphs, AnUpdateTakesAGraphOfTheSameShapeOnly) {
  static constexpr int n = 16;
  struct update_case {
    const char* name;
    std::function<void(int*, cudaStream_t)> work;
    cudaGraphExecUpdateResult result;
    // One launch after the update attempt, starting from ones. A refused update must give the base
    // graph's (1 + 1) * 2 = 4.
    int expect;  // the buffer's values after a launch (from 1)
  };
  // The graph that the executable is made from in every case: add 1, then double.
  const auto base = [](int* p, cudaStream_t s) {
    KYLCU_LAUNCH(add_kf, 1, n, 0, s)(p, n, 1);
    KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 2);
  };
  const update_case cases[] = {
      {"other arguments",
       [](int* p, cudaStream_t s) {
         KYLCU_LAUNCH(add_kf, 1, n, 0, s)(p, n, 5);
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 3);
       },
       cudaGraphExecUpdateSuccess, (1 + 5) * 3},
      {"another kernel",
       [](int* p, cudaStream_t s) {
         // The first node changes from add_kf to scale_kf. Node type and edges stay the same, so
         // the update is accepted and the result is 1 * 3 * 3 = 9.
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 3);
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 3);
       },
       cudaGraphExecUpdateSuccess, 9},
      {"a set for a kernel",
       [](int* p, cudaStream_t s) {
         // The shape is still two nodes in a chain, but the first is now a memset, so the type is
         // what fails.
         cudaMemsetAsync(p, 0, n * sizeof(int), s);
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 3);
       },
       cudaGraphExecUpdateErrorNodeTypeChanged, (1 + 1) * 2},
      {"one node more",
       [](int* p, cudaStream_t s) {
         KYLCU_LAUNCH(add_kf, 1, n, 0, s)(p, n, 1);
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 2);
         // Both earlier nodes match the base, so the extra node is the only difference.
         KYLCU_LAUNCH(scale_kf, 1, n, 0, s)(p, n, 2);
       },
       cudaGraphExecUpdateErrorTopologyChanged, (1 + 1) * 2},
  };
  // Records the given work on s into a new graph that the caller must destroy. Nothing runs, so
  // capturing two graphs in a row leaves the buffer at its ones.
  const auto capture = [](cudaStream_t s, const std::function<void(int*, cudaStream_t)>& work, int* p) {
    cudaGraph_t g = nullptr;
    EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    work(p, s);
    EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    return g;
  };
  for (const update_case& c : cases) {
    SCOPED_TRACE(c.name);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    device_vector<int> d(n, 1);
    cudaGraph_t g = capture(s, base, d.p);
    cudaGraph_t next = capture(s, c.work, d.p);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    cudaGraphExecUpdateResultInfo info{};
    const cudaError_t e = cudaGraphExecUpdate(exec, next, &info);
    // The call returns one general failure for any mismatch; the precise reason is in info.
    EXPECT_EQ(e, c.result == cudaGraphExecUpdateSuccess ? cudaSuccess : cudaErrorGraphExecUpdateFailure);
    EXPECT_EQ(info.result, c.result);
    if (c.result == cudaGraphExecUpdateErrorNodeTypeChanged) {
      // The node reported belongs to the graph offered as the update, not to the executable graph
      // or its source.
      EXPECT_EQ(info.errorNode, nodes_of(next)[0]);
    }
    if (c.result == cudaGraphExecUpdateSuccess) {
      EXPECT_EQ(info.errorNode, nullptr);
    }
    cudaGetLastError();
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Shows that a refused update is not applied in part: the executable graph gives 4, not a mix
    // of the two graphs.
    EXPECT_EQ(d.pull(), std::vector<int>(n, c.expect));
    // CUDA 11's form gives the same.
    cudaGraphNode_t bad = nullptr;
    cudaGraphExecUpdateResult r = cudaGraphExecUpdateError;
    // Runs the same update again, this time after a launch, so an executable graph that has
    // already run takes or refuses it in the same way.
    EXPECT_EQ(cudaGraphExecUpdate(exec, next, &bad, &r), e);
    EXPECT_EQ(r, c.result);
    cudaGetLastError();
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(next), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
}

// A node's new parameters in an executable graph change its later launches
// and not the graph it was made from; a disabled node does nothing.
TEST_F(CpuRuntimeGraphs, AnExecutableGraphsNodesTakeNewParametersOfTheirOwn) {
  constexpr int n = 8;
  device_vector<int> d(n, 1);
  std::atomic<int> calls{0}, other_calls{0};
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  // Sets the buffer to 2 at the head of the chain, so the result of a launch does not depend on
  // earlier ones.
  cudaMemsetParams ms{d.p, 0, 2, 4, n, 1};
  cudaGraphNode_t set = nullptr, k = nullptr, h = nullptr;
  ASSERT_EQ(cudaGraphAddMemsetNode(&set, g, nullptr, 0, &ms), cudaSuccess);
  int count = n, v = 10;
  void* args[] = {&d.p, &count, &v};
  cudaKernelNodeParams p{reinterpret_cast<void*>(add_kf), dim3(1), dim3(n), 0, args, nullptr};
  ASSERT_EQ(cudaGraphAddKernelNode(&k, g, &set, 1, &p), cudaSuccess);
  cudaHostNodeParams hp{count_up, &calls};
  ASSERT_EQ(cudaGraphAddHostNode(&h, g, &k, 1, &hp), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  // Launches once on the legacy stream, waits, and returns element 0, which stands for the whole
  // buffer since all elements get the same treatment.
  const auto run = [&](cudaGraphExec_t e) {
    EXPECT_EQ(cudaGraphLaunch(e, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return d.pull()[0];
  };
  // Set to 2, plus 10.
  EXPECT_EQ(run(exec), 12);
  v = 20;
  // The node is named by its handle in g; the executable graph finds its own counterpart. p
  // reaches v through args, so it now brings 20.
  ASSERT_EQ(cudaGraphExecKernelNodeSetParams(exec, k, &p), cudaSuccess);
  ms.value = 5;
  ASSERT_EQ(cudaGraphExecMemsetNodeSetParams(exec, set, &ms), cudaSuccess);
  hp.userData = &other_calls;
  ASSERT_EQ(cudaGraphExecHostNodeSetParams(exec, h, &hp), cudaSuccess);
  // Set to 5, plus 20, so both changes took effect.
  EXPECT_EQ(run(exec), 25);
  // Each counter was reached once: the first launch used calls, and the one after the change used
  // other_calls.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(other_calls.load(), 1);
  // The node keeps its place in the chain but does no work, so the next result is the memset's 5
  // alone.
  ASSERT_EQ(cudaGraphNodeSetEnabled(exec, k, 0), cudaSuccess);
  unsigned enabled = 1;
  ASSERT_EQ(cudaGraphNodeGetEnabled(exec, k, &enabled), cudaSuccess);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(run(exec), 5);
  // The graph itself is as it was.
  cudaGraphExec_t fresh = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&fresh, g, 0), cudaSuccess);
  // An executable graph newly made from g still gives 2 + 10, so the setters above changed nothing
  // in g.
  EXPECT_EQ(run(fresh), 12);
  // A node of another type, or of no graph the exec was made from, is refused.
  EXPECT_EQ(cudaGraphExecKernelNodeSetParams(exec, set, &p), cudaErrorInvalidValue);
  cudaGraphNode_t late = nullptr;
  // Added after the instantiation, so exec has no counterpart for it, although it is a valid node
  // of the same graph.
  ASSERT_EQ(cudaGraphAddEmptyNode(&late, g, nullptr, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphNodeSetEnabled(exec, late, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphNodeSetEnabled(exec, h, 0), cudaErrorInvalidValue);  // kernels, copies and sets only
  EXPECT_EQ(cudaGraphExecDestroy(fresh), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
}

// The rest of the executable graph's setters: a copy's ends, a child graph
// of the same shape (and not of another), an event record's event; and the
// graph's own getters give back what was set.
TEST_F(CpuRuntimeGraphs, CopiesChildGraphsAndEventsTakeNewParametersInTheExecutableGraph) {
  constexpr int n = 8;
  // The two sources differ widely, so the result tells which one was copied.
  device_vector<int> d(n), src1(n, 1), src2(n, 20);
  cudaEvent_t e1 = nullptr, e2 = nullptr;
  ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e2), cudaSuccess);
  // Builds a graph of `nodes` independent add_kf nodes that add v. The arguments are locals here,
  // so the nodes must keep copies. The caller destroys the graph.
  const auto kernel_graph = [&](int v, int nodes) {
    cudaGraph_t c = nullptr;
    EXPECT_EQ(cudaGraphCreate(&c, 0), cudaSuccess);
    int count = n;
    void* args[] = {&d.p, &count, &v};
    cudaKernelNodeParams p{reinterpret_cast<void*>(add_kf), dim3(1), dim3(n), 0, args, nullptr};
    cudaGraphNode_t k = nullptr;
    for (int i = 0; i < nodes; ++i) EXPECT_EQ(cudaGraphAddKernelNode(&k, c, nullptr, 0, &p), cudaSuccess);
    return c;
  };
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNode_t copy = nullptr, child = nullptr, record = nullptr, set = nullptr;
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&copy, g, nullptr, 0, d.p, src1.p, n * sizeof(int), cudaMemcpyDeviceToDevice),
            cudaSuccess);
  // add1 and add5 have the same shape and differ in an argument; twice has a second node, which
  // makes it a different shape.
  cudaGraph_t add1 = kernel_graph(1, 1), add5 = kernel_graph(5, 1), twice = kernel_graph(1, 2);
  ASSERT_EQ(cudaGraphAddChildGraphNode(&child, g, &copy, 1, add1), cudaSuccess);
  ASSERT_EQ(cudaGraphAddEventRecordNode(&record, g, &child, 1, e1), cudaSuccess);
  // Writes 1 into src1, which already holds 1, so the source is the same for a later launch.
  cudaMemsetParams ms{src1.p, 0, 1, 4, n, 1};
  ASSERT_EQ(cudaGraphAddMemsetNode(&set, g, &record, 1, &ms), cudaSuccess);
  cudaMemsetParams back{};
  ASSERT_EQ(cudaGraphMemsetNodeGetParams(set, &back), cudaSuccess);
  EXPECT_EQ(back.dst, src1.p);
  EXPECT_EQ(back.elementSize, 4u);
  EXPECT_EQ(back.width, size_t(n));
  cudaHostNodeParams none{};
  // Asking a memset node for host parameters is refused; the type has to match the getter.
  EXPECT_EQ(cudaGraphHostNodeGetParams(set, &none), cudaErrorInvalidValue);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  const auto run = [&] {
    EXPECT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return d.pull()[0];
  };
  // src1's 1, plus the child graph's 1.
  EXPECT_EQ(run(), 2);
  float ms_time = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms_time, e2, e2), cudaErrorInvalidResourceHandle);  // never recorded
  cudaGetLastError();
  ASSERT_EQ(cudaGraphExecMemcpyNodeSetParams1D(exec, copy, d.p, src2.p, n * sizeof(int), cudaMemcpyDeviceToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaGraphExecChildGraphNodeSetParams(exec, child, add5), cudaSuccess);
  // A child of another shape is refused and the one set just before stays, as the result of 25
  // below shows.
  EXPECT_EQ(cudaGraphExecChildGraphNodeSetParams(exec, child, twice), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaGraphExecEventRecordNodeSetEvent(exec, record, e2), cudaSuccess);
  // src2's 20, plus 5 from the replaced child.
  EXPECT_EQ(run(), 25);
  // The same query failed before. It succeeds now because the second launch recorded e2, and the
  // time from an event to itself is 0.
  EXPECT_EQ(cudaEventElapsedTime(&ms_time, e2, e2), cudaSuccess);
  EXPECT_EQ(ms_time, 0.0f);
  // The graph's own nodes still hold what they were made with.
  cudaMemcpy3DParms copy_back{};
  ASSERT_EQ(cudaGraphMemcpyNodeGetParams(copy, &copy_back), cudaSuccess);
  EXPECT_EQ(copy_back.srcPtr.ptr, static_cast<void*>(src1.p));
  cudaEvent_t ev = nullptr;
  ASSERT_EQ(cudaGraphEventRecordNodeGetEvent(record, &ev), cudaSuccess);
  // The executable graph records e2 while the graph's own node still names e1.
  EXPECT_EQ(ev, e1);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  for (cudaGraph_t x : {g, add1, add5, twice}) EXPECT_EQ(cudaGraphDestroy(x), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e1), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e2), cudaSuccess);
}

// Globals because the hook is a plain function without arguments: it reads the executable graph
// from here and leaves the launch's error and message here.
cudaGraphExec_t g_updating = nullptr;
cudaError_t g_launch_in_update = cudaSuccess;
std::string g_launch_in_update_text;
// Called in the middle of an update. The message is copied at once, before the update goes on and
// other calls can change the error state.
void launch_during_update() {
  g_launch_in_update = cudaGraphLaunch(g_updating, nullptr);
  g_launch_in_update_text = cudaGetErrorString(g_launch_in_update);
}

// A launch of an executable graph while it is being updated is refused by
// name; the update then completes, and later launches run the new graph.
TEST_F(CpuRuntimeGraphs, ALaunchDuringAnUpdateIsRefusedByName) {
  device_vector<int> d(4, 0);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t g[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    // The two graphs differ only in the amount, 1 or 10, so the final buffer says which one ran.
    KYLCU_LAUNCH(add_kf, 1, 4, 0, s)(d.p, 4, i == 0 ? 1 : 10);
    ASSERT_EQ(cudaStreamEndCapture(s, &g[i]), cudaSuccess);
  }
  ASSERT_EQ(cudaGraphInstantiate(&g_updating, g[0], 0), cudaSuccess);
  // Set just before the update and removed right after it, so that no other update calls the
  // function.
  hooks::during_graph_update(launch_during_update);
  cudaGraphExecUpdateResultInfo info{};
  EXPECT_EQ(cudaGraphExecUpdate(g_updating, g[1], &info), cudaSuccess);
  hooks::during_graph_update(nullptr);
  EXPECT_EQ(g_launch_in_update, cudaErrorIllegalState);
  EXPECT_NE(g_launch_in_update_text.find("cudaGraphLaunch"), std::string::npos) << g_launch_in_update_text;
  EXPECT_NE(g_launch_in_update_text.find("being updated"), std::string::npos) << g_launch_in_update_text;
  ASSERT_EQ(cudaGraphLaunch(g_updating, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // From 0, one launch of the new graph gives 10. The old graph would give 1, and a launch that
  // got through during the update would add to the 10.
  EXPECT_EQ(d.pull(), std::vector<int>(4, 10));
  EXPECT_EQ(cudaGraphExecDestroy(g_updating), cudaSuccess);
  for (cudaGraph_t x : g) EXPECT_EQ(cudaGraphDestroy(x), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  g_updating = nullptr;
}

// --- launches ----------------------------------------------------------------

// A step of a simulation: x += v * dt and v -= k * x, in integers so that
// the orders can be compared exactly.
__global__ void step_x_kf(int* x, const int* v, int n) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // Integer division drops the fraction, so the result is the same on every run and can be
  // compared without a tolerance.
  if (i < n) x[i] += v[i] / 4;
}
__global__ void step_v_kf(const int* x, int* v, int n) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // Uses x after step_x_kf has changed it, so swapping or overlapping the two kernels gives other
  // numbers.
  if (i < n) v[i] -= x[i] / 8;
}

// The same steps captured once and replayed give what they give when run
// on the stream, step for step.
TEST_F(CpuRuntimeGraphs, RepeatedLaunchesGiveWhatTheStreamGives) {
  watchdog w("repeated graph launches");
  // Four blocks of 256 threads make 1024, enough for the 1000 elements; the last 24 threads do
  // nothing.
  constexpr int n = 1000, steps = 50;
  const auto start = [](std::vector<int>& x, std::vector<int>& v) {
    for (int i = 0; i < n; ++i) {
      // Spreads positions over -500 to 499 and velocities over -200 to 199, so both signs occur.
      x[size_t(i)] = (i * 37) % 1000 - 500;
      v[size_t(i)] = (i * 91) % 400 - 200;
    }
  };
  std::vector<int> x0(n), v0(n);
  start(x0, v0);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  device_vector<int> x(x0), v(v0);
  // The reference run: the same pair of kernels, launched directly on the stream.
  for (int k = 0; k < steps; ++k) {
    KYLCU_LAUNCH(step_x_kf, 4, 256, 0, s)(x.p, v.p, n);
    KYLCU_LAUNCH(step_v_kf, 4, 256, 0, s)(x.p, v.p, n);
  }
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  const std::vector<int> want_x = x.pull(), want_v = v.pull();
  // Guards against a comparison that proves nothing: the steps must have moved the positions.
  ASSERT_NE(want_x, x0);

  // Fresh buffers with the same start values, because the captured nodes keep these addresses and
  // the reference buffers have already moved on.
  device_vector<int> gx(x0), gv(v0);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  KYLCU_LAUNCH(step_x_kf, 4, 256, 0, s)(gx.p, gv.p, n);
  KYLCU_LAUNCH(step_v_kf, 4, 256, 0, s)(gx.p, gv.p, n);
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  // The graph has two kernels and no allocations, so this flag does not affect the result; it is
  // there to be read back by cudaGraphExecGetFlags.
  ASSERT_EQ(cudaGraphInstantiateWithFlags(&exec, g, cudaGraphInstantiateFlagAutoFreeOnLaunch), cudaSuccess);
  unsigned long long flags = 0;
  ASSERT_EQ(cudaGraphExecGetFlags(exec, &flags), cudaSuccess);
  EXPECT_EQ(flags, (unsigned long long)cudaGraphInstantiateFlagAutoFreeOnLaunch);
  ASSERT_EQ(cudaGraphUpload(exec, s), cudaSuccess);
  // Each launch continues from what the previous one left, so launches that overlapped, were lost
  // or were reordered would end in other values.
  for (int k = 0; k < steps; ++k) ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(gx.pull(), want_x);
  EXPECT_EQ(gv.pull(), want_v);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

struct overlap_probe {
  // inside is the number of calls running now, overlaps the calls that found another one inside,
  // and runs the calls that got through.
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
};
void probe(void* p) {
  auto* o = static_cast<overlap_probe*>(p);
  // fetch_add returns the count before this call, so anything but 0 means that another call had
  // not yet left.
  if (o->inside.fetch_add(1) != 0) ++o->overlaps;
  // Stretches the call, so that two launches which could overlap have time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++o->runs;
  o->inside.fetch_sub(1);
}

// Launches of one executable graph on two streams run one after the other,
// as CUDA orders them; a graph launch is one piece of its stream's work.
TEST_F(CpuRuntimeGraphs, LaunchesOfOneExecutableGraphNeverOverlap) {
  watchdog w("launches of one graph on two streams");
  overlap_probe o;
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNode_t h = nullptr;
  cudaHostNodeParams p{probe, &o};
  ASSERT_EQ(cudaGraphAddHostNode(&h, g, nullptr, 0, &p), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  cudaStream_t s[2] = {};
  for (cudaStream_t& x : s) ASSERT_EQ(cudaStreamCreateWithFlags(&x, cudaStreamNonBlocking), cudaSuccess);
  // Set by a host function queued on s[0] behind its launches, to show that a graph launch holds
  // back later work on its stream.
  std::atomic<int> after{0};
  // Alternates the streams, ten launches each. Being non-blocking, the streams impose no order on
  // each other, so any order between them comes from the executable graph.
  for (int k = 0; k < 20; ++k) ASSERT_EQ(cudaGraphLaunch(exec, s[k % 2]), cudaSuccess);
  // Work after a launch on its stream waits for it.
  ASSERT_EQ(cudaLaunchHostFunc(s[0], [](void* q) { *static_cast<std::atomic<int>*>(q) = 1; }, &after), cudaSuccess);
  ASSERT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);  // with launches in flight
  ASSERT_EQ(cudaGraphDestroy(g), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s[0]), cudaSuccess);
  EXPECT_EQ(after.load(), 1);
  ASSERT_EQ(cudaStreamSynchronize(s[1]), cudaSuccess);
  // Destroying the executable graph and its source early dropped none of the 20 launches.
  EXPECT_EQ(o.runs.load(), 20);
  EXPECT_EQ(o.overlaps.load(), 0);
  for (cudaStream_t x : s) EXPECT_EQ(cudaStreamDestroy(x), cudaSuccess);
}

// --- errors ------------------------------------------------------------------

int g_destroyed = 0;
// Adds the weight it is given, which is 1 in the test, so the total equals the number of times the
// destructor ran.
void destroy_counted(void* p) { g_destroyed += *static_cast<int*>(p); }

// A user object lives while the program, a graph or an executable graph
// holds a reference to it, and its destructor runs once.
TEST_F(CpuRuntimeGraphs, UserObjectsLiveAsLongAsTheirReferences) {
  g_destroyed = 0;
  // The destructor reads this through its pointer, so it must outlive the user object.
  int weight = 1;
  cudaUserObject_t o = nullptr;
  ASSERT_EQ(cudaUserObjectCreate(&o, &weight, destroy_counted, 1, cudaUserObjectNoDestructorSync), cudaSuccess);
  cudaGraph_t g = nullptr, c = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  // Moving hands over the program's single reference, so the program has none left to release
  // afterwards.
  ASSERT_EQ(cudaGraphRetainUserObject(g, o, 1, cudaGraphUserObjectMove), cudaSuccess);  // the program's reference
  ASSERT_EQ(cudaGraphClone(&c, g), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  // The clone and the executable graph each hold the object on their own account, so three holders
  // exist now.
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphDestroy(g), cudaSuccess);
  ASSERT_EQ(cudaGraphDestroy(c), cudaSuccess);
  // Both graphs are gone, and the executable graph alone keeps the object alive.
  EXPECT_EQ(g_destroyed, 0);
  ASSERT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(g_destroyed, 1);
  // The object no longer exists, so its old handle is refused instead of being released a second
  // time.
  EXPECT_EQ(cudaUserObjectRelease(o, 1), cudaErrorInvalidValue);  // gone
  // An object created with no references could never be released, so a count of 0 is refused.
  EXPECT_EQ(cudaUserObjectCreate(&o, &weight, destroy_counted, 0, cudaUserObjectNoDestructorSync),
            cudaErrorInvalidValue);
}

// What the graph API refuses, and with what.
TEST_F(CpuRuntimeGraphs, BadHandlesAndUnsupportedFormsAreRefused) {
  device_vector<int> d(4);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t g = nullptr, dead = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&dead, 0), cudaSuccess);
  // Keeps the handle's value while the graph is gone, for the cases that use a stale handle.
  ASSERT_EQ(cudaGraphDestroy(dead), cudaSuccess);
  cudaGraphNode_t empty = nullptr, n = nullptr;
  // The one node g should have at the end; the refused additions below must not change that.
  ASSERT_EQ(cudaGraphAddEmptyNode(&empty, g, nullptr, 0), cudaSuccess);
  cudaGraphExec_t exec = nullptr, gone = nullptr;
  // Made and destroyed at once, to have a stale executable graph.
  ASSERT_EQ(cudaGraphInstantiate(&gone, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphExecDestroy(gone), cudaSuccess);
  int count = 4, v = 1;
  void* args[] = {&d.p, &count, &v};
  cudaKernelNodeParams kp{reinterpret_cast<void*>(add_kf), dim3(1), dim3(4), 0, args, nullptr};
  cudaKernelNodeParams with_extra = kp;
  // The array holds nothing useful; a non-null extra is already a form that is not supported.
  void* extra[] = {nullptr};
  with_extra.extra = extra;
  cudaKernelNodeParams bad_config = kp;
  // CUDA allows at most 1024 threads in a block, so 2048 is an invalid configuration.
  bad_config.blockDim = dim3(2048);
  cudaKernelNodeParams unknown = kp;
  // The address of an int, so no kernel can be found for it.
  unknown.func = reinterpret_cast<void*>(&v);
  struct refusal {
    const char* name;
    std::function<cudaError_t()> call;
    cudaError_t expected;
  };
  const refusal cases[] = {
      {"a destroyed graph", [&] { return cudaGraphAddEmptyNode(&n, dead, nullptr, 0); }, cudaErrorInvalidValue},
      {"a null graph", [&] { return cudaGraphInstantiate(&exec, nullptr, 0); }, cudaErrorInvalidValue},
      {"graph flags", [&] { return cudaGraphCreate(&dead, 1); }, cudaErrorInvalidValue},
      {"a destroyed graph twice", [&] { return cudaGraphDestroy(dead); }, cudaErrorInvalidValue},
      {"a dependency of another graph", [&] { return cudaGraphAddEmptyNode(&n, dead, &empty, 1); },
       cudaErrorInvalidValue},
      {"a dependency twice",
       [&] {
         const cudaGraphNode_t twice[] = {empty, empty};
         return cudaGraphAddEmptyNode(&n, g, twice, 2);
       },
       cudaErrorInvalidValue},
      {"a destroyed executable graph", [&] { return cudaGraphLaunch(gone, s); }, cudaErrorInvalidValue},
      {"an invalid stream",
       [&] {
         // Needs an executable graph that is still valid, so that the stream is the only thing
         // wrong with the launch.
         cudaGraphExec_t e = nullptr;
         EXPECT_EQ(cudaGraphInstantiate(&e, g, 0), cudaSuccess);
         const cudaError_t r = cudaGraphLaunch(e, reinterpret_cast<cudaStream_t>(0x999));
         cudaGraphExecDestroy(e);
         return r;
       },
       cudaErrorInvalidResourceHandle},
      {"a node's parameters of another type",
       [&] {
         cudaKernelNodeParams p{};
         return cudaGraphKernelNodeGetParams(empty, &p);
       },
       cudaErrorInvalidValue},
      {"kernel arguments in extra", [&] { return cudaGraphAddKernelNode(&n, g, nullptr, 0, &with_extra); },
       cudaErrorNotSupported},
      {"a kernel node's bad configuration", [&] { return cudaGraphAddKernelNode(&n, g, nullptr, 0, &bad_config); },
       cudaErrorInvalidConfiguration},
      {"a kernel node of no kernel", [&] { return cudaGraphAddKernelNode(&n, g, nullptr, 0, &unknown); },
       cudaErrorInvalidDeviceFunction},
      {"a copy node out of its block",
       [&] {
         // h has room for 32 bytes but d is a block of 16, so the copy would run past its end.
         int h[8] = {};
         return cudaGraphAddMemcpyNode1D(&n, g, nullptr, 0, h, d.p, sizeof h, cudaMemcpyDeviceToHost);
       },
       cudaErrorInvalidValue},
      {"a set node of 3-byte elements",
       [&] {
         // The tests set elements of 1, 2 and 4 bytes successfully; 3 is not an allowed size.
         cudaMemsetParams p{d.p, 0, 0, 3, 1, 1};
         return cudaGraphAddMemsetNode(&n, g, nullptr, 0, &p);
       },
       cudaErrorInvalidValue},
      {"a host node without a function",
       [&] {
         cudaHostNodeParams p{nullptr, nullptr};
         return cudaGraphAddHostNode(&n, g, nullptr, 0, &p);
       },
       cudaErrorInvalidValue},
      {"a device-launched graph", [&] { return cudaGraphInstantiate(&exec, g, cudaGraphInstantiateFlagDeviceLaunch); },
       cudaErrorNotSupported},
      {"a child graph that is its parent", [&] { return cudaGraphAddChildGraphNode(&n, g, nullptr, 0, g); },
       cudaErrorInvalidValue},
      {"a 3-D copy of a CUDA array",
       [&] {
         cudaMemcpy3DParms p{};
         // Not a real array, merely a non-null handle, so the case depends on the refusal coming
         // before the handle is used.
         p.srcArray = reinterpret_cast<cudaArray_t>(&v);
         p.dstPtr = make_cudaPitchedPtr(d.p, 16, 16, 1);
         p.extent = make_cudaExtent(4, 1, 1);
         p.kind = cudaMemcpyDeviceToDevice;
         return cudaGraphAddMemcpyNode(&n, g, nullptr, 0, &p);
       },
       cudaErrorNotSupported},
      {"the parameters of a captured copy",
       [&] {
         cudaGraph_t cg = nullptr;
         EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(d.p, d.p, 4, cudaMemcpyDeviceToDevice, s), cudaSuccess);
         EXPECT_EQ(cudaStreamEndCapture(s, &cg), cudaSuccess);
         cudaMemcpy3DParms p{};
         // A copy captured from cudaMemcpyAsync does not give 3-D parameters back, unlike the 1-D
         // copy node added by hand in an earlier test.
         const cudaError_t r = cudaGraphMemcpyNodeGetParams(nodes_of(cg)[0], &p);
         cudaGraphDestroy(cg);
         return r;
       },
       cudaErrorNotSupported},
      {"a graph launch into a capture",
       [&] {
         cudaGraphExec_t e = nullptr;
         EXPECT_EQ(cudaGraphInstantiate(&e, g, 0), cudaSuccess);
         // The executable graph is instantiated before the capture begins, so the launch is the
         // call that gets refused.
         EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
         const cudaError_t r = cudaGraphLaunch(e, s);
         cudaGraph_t cg = nullptr;
         // The refused launch invalidated the capture. It must still be ended here, so that s is
         // out of it for the cleanup.
         EXPECT_EQ(cudaStreamEndCapture(s, &cg), cudaErrorStreamCaptureInvalidated);
         cudaGraphExecDestroy(e);
         return r;
       },
       cudaErrorStreamCaptureUnsupported},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    // Clears the refusal, so that it is not taken for the next case's error.
    cudaGetLastError();
  }
  // Counts the nodes after all refusals: the first empty node is still alone in g.
  EXPECT_EQ(nodes_of(g).size(), 1u) << "a refused node was added";
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A kernel's fault in a graph is the next synchronisation's, as a launch's is.
__global__ void trap_kf(int* x) {
  // One thread of the block fails, on a condition written out as text so that the test can look
  // for it in the error message.
  if (threadIdx.x == 0) kylcu_cpurt::assert_fail("threadIdx.x != 0", __FILE__, __LINE__, "trap_kf");
  x[threadIdx.x] = 1;
}

TEST_F(CpuRuntimeGraphs, AKernelsFailureInAGraphIsTheNextSynchronisations) {
  device_vector<int> d(4);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  // Captured without running, so the failure cannot appear until the graph is launched.
  KYLCU_LAUNCH(trap_kf, 1, 4, 0, s)(d.p);
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  // Starts before the launch, since the kernel may fail and print at any time after it.
  testing::internal::CaptureStderr();
  // The launch itself reports success, because the kernel's failure is not known when it returns.
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorAssert);
  const std::string said = testing::internal::GetCapturedStderr();
  // The printed report must name the kernel, as the user sees a graph launch and not the kernel's
  // own.
  EXPECT_NE(said.find("trap_kf"), std::string::npos) << said;
  // The failure stays as the thread's last error after the synchronisation, and its text carries
  // the failed condition.
  const std::string text = cudaGetErrorString(cudaGetLastError());
  EXPECT_NE(text.find("threadIdx.x != 0"), std::string::npos) << text;
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  // The reset ends the failed assert's state, and the stream with it.
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
