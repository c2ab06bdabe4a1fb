// Each part of CUDA the CPU runtime does not offer, used as a user would:
// compiled one at a time by the tests, each must stop at its first error
// with a message that names what is missing (the types such a program
// declares first are there). The controls compile.
#include "core/kylcu_backend.cuh"

#if defined(KYLCU_TRY_texture)
__global__ void k(cudaTextureObject_t tex, float* out) { out[0] = tex2D<float>(tex, 0.5f, 0.5f); }
void f(float* d, size_t n) {
  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = d;
  res.res.linear.desc = channel;
  res.res.linear.sizeInBytes = n * sizeof(float);
  // Empty braces zero the fields not set below, so normalizedCoords stays 0 and the kernel's 0.5
  // means the middle of the first texel.
  cudaTextureDesc desc = {};
  desc.addressMode[0] = cudaAddressModeClamp;
  desc.filterMode = cudaFilterModePoint;
  desc.readMode = cudaReadModeElementType;
  cudaTextureObject_t tex = 0;
  cudaCreateTextureObject(&tex, &res, &desc, nullptr);
}
#elif defined(KYLCU_TRY_texture_array)
void f(const float* h, size_t w, size_t rows) {
  cudaChannelFormatDesc channel = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray_t array = nullptr;
  cudaMallocArray(&array, &channel, w, rows);
  // An array's width counts elements, but copy widths and pitches count bytes: for w = 16 the
  // array has 16 floats a row and the copy moves 64 bytes a row. A pitch equal to the width means
  // the rows of h have no gaps.
  cudaMemcpy2DToArray(array, 0, 0, h, w * sizeof(float), w * sizeof(float), rows, cudaMemcpyHostToDevice);
}
#elif defined(KYLCU_TRY_surface)
// Surface x coordinates are in bytes, unlike those of textures: 4 with y = 0 is the second float
// of the first row.
__global__ void k(cudaSurfaceObject_t surf) { surf2Dwrite(1.0f, surf, 4, 0); }
#elif defined(KYLCU_TRY_texture_reference)
// Texture references went with CUDA 12: texture objects take their place.
texture<float, 2, cudaReadModeElementType> image;
__global__ void k(float* out) { out[0] = tex2D(image, 0.5f, 0.5f); }
#elif defined(KYLCU_TRY_texture_binding)
void f(float* d, size_t n) {
  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  // The cast on the null selects the overload that takes a plain textureReference pointer, so the
  // bind call is tried without declaring a texture template, which has its own branch.
  cudaBindTexture(nullptr, static_cast<const textureReference*>(nullptr), d, &channel, n * sizeof(float));
}
#elif defined(KYLCU_TRY_surface_reference)
surface<void, 2> target;
#elif defined(KYLCU_TRY_graph_memory)
// Graphs are offered; their memory nodes are not.
void f(cudaStream_t s) {
  cudaGraph_t graph = nullptr;
  cudaGraphCreate(&graph, 0);
  cudaMemAllocNodeParams params = {};
  params.poolProps.allocType = cudaMemAllocationTypePinned;
  params.poolProps.location.type = cudaMemLocationTypeDevice;
  params.bytesize = 1024;
  cudaGraphNode_t node = nullptr;
  // This is the call to be refused, as the graph calls around it are offered. The null list with
  // count 0 makes the node a root, with nothing to wait for.
  cudaGraphAddMemAllocNode(&node, graph, nullptr, 0, &params);
  cudaGraphExec_t exec = nullptr;
  cudaGraphInstantiate(&exec, graph, 0);
  cudaGraphLaunch(exec, s);
}
#elif defined(KYLCU_TRY_capture_to_graph)
// Capture is offered; capture into a graph the program made is not.
void f(cudaStream_t s) {
  cudaGraph_t graph = nullptr;
  cudaGraphCreate(&graph, 0);
  // The graph must exist before this capture begins; with cudaStreamBeginCapture, used in the
  // control below, the program gets its graph from cudaStreamEndCapture. The nulls and 0 mean no
  // earlier nodes to depend on.
  cudaStreamBeginCaptureToGraph(s, graph, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal);
  cudaStreamEndCapture(s, &graph);
}
#elif defined(KYLCU_TRY_mempool_ipc)
// The pool itself is offered; sharing it with another process is not.
void f(cudaStream_t s) {
  cudaMemPoolProps props = {};
  props.allocType = cudaMemAllocationTypePinned;
  props.handleTypes = cudaMemHandleTypePosixFileDescriptor;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  cudaMemPool_t pool = nullptr;
  cudaMemPoolCreate(&pool, &props);
  float* p = nullptr;
  cudaMallocFromPoolAsync(&p, 100, pool, s);
  int fd = -1;
  cudaMemPoolExportToShareableHandle(&fd, pool, cudaMemHandleTypePosixFileDescriptor, 0);
}
#elif defined(KYLCU_TRY_ipc)
void f(void* p) {
  cudaIpcMemHandle_t handle;
  cudaIpcGetMemHandle(&handle, p);
}
#elif defined(KYLCU_TRY_memcpy3d)
void f(float* d, float* h) {
  cudaMemcpy3DParms p = {};
  p.srcPtr = make_cudaPitchedPtr(h, 64, 16, 4);
  p.dstPtr = make_cudaPitchedPtr(d, 64, 16, 4);
  // With plain pointers on both sides the extent's width is in bytes: 64 bytes (16 floats) by 4
  // rows by 2 slices moves 512 bytes. The width may not exceed the pitch, also 64.
  p.extent = make_cudaExtent(64, 4, 2);
  p.kind = cudaMemcpyHostToDevice;
  cudaMemcpy3D(&p);
}
#elif defined(KYLCU_TRY_graphics)
void f(cudaGraphicsResource_t r) {
  void* p = nullptr;
  size_t n = 0;
  cudaGraphicsMapResources(1, &r, 0);
  cudaGraphicsResourceGetMappedPointer(&p, &n, r);
}
#elif defined(KYLCU_TRY_gl_interop)
#include <cuda_gl_interop.h>
#elif defined(KYLCU_TRY_d3d11_interop)
#include <cuda_d3d11_interop.h>
#elif defined(KYLCU_TRY_driver_api)
#include <cuda.h>
// The control below includes the same header and names CUresult, so the header itself compiles;
// the stop has to come from this function.
void f() {
  CUdevice dev = 0;
  cuInit(0);
  cuDeviceGet(&dev, 0);
}
#elif defined(KYLCU_TRY_parameter_buffer)
__global__ void child(int* p) { *p = 1; }
__global__ void parent(int* p) {
  // The buffer holds the child's argument list, here one pointer, so size and alignment are those
  // of int* and not of int. It is filled before the launch, which takes it in place of typed
  // arguments.
  void* buffer = cudaGetParameterBuffer(alignof(int*), sizeof(int*));
  *static_cast<int**>(buffer) = p;
  cudaLaunchDevice(reinterpret_cast<void*>(child), buffer, dim3(1), dim3(1), 0, nullptr);
}
#elif defined(KYLCU_TRY_nothing)
// The control: the header alone compiles.
#elif defined(KYLCU_TRY_runtime_api)
// The control: what a runtime-API program takes from CUDA's headers.
#include <cuda.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime.h>
// Both macros encode major * 1000 + minor * 10, so 13000 is 13.0. One comes from the driver
// header, the other from the runtime header, and they must agree.
static_assert(CUDA_VERSION == 13000 && CUDART_VERSION == 13000, "the toolkit the runtime stands in for");
void f(cudaStream_t s) {
  float* m = nullptr;
  float* h = nullptr;
  cudaMallocManaged(&m, 64);
  cudaMallocHost(&h, 64, cudaHostAllocMapped);
  cudaMemPrefetchAsync(m, 64, 0, s);
  cudaMemAdvise(m, 64, cudaMemAdviseSetReadMostly, cudaCpuDeviceId);
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  cudaProfilerStart();
  cudaProfilerStop();
  float* a = nullptr;
  cudaMallocAsync(&a, 64, s);
  cudaFreeAsync(a, s);
  cudaStreamAttrValue window = {};
  window.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
  cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &window);
  CUresult r = CUDA_SUCCESS;
  (void)r;
  // Graphs, in the forms of CUDA 11, 12 and 13.
  cudaGraph_t graph = nullptr;
  cudaGraphExec_t exec = nullptr;
  cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  unsigned long long id = 0;
  const cudaGraphNode_t* deps = nullptr;
  size_t ndeps = 0;
  cudaStreamGetCaptureInfo(s, &status, &id);
  cudaStreamGetCaptureInfo(s, &status, &id, &graph, &deps, &ndeps);
  cudaStreamGetCaptureInfo_v2(s, &status, &id, &graph, &deps, &ndeps);
  cudaStreamEndCapture(s, &graph);
  // The older form reports the failing node and a log through its extra arguments; the newer one
  // below takes flags instead. Both must resolve as overloads of one name.
  cudaGraphInstantiate(&exec, graph, nullptr, nullptr, 0);
  cudaGraphInstantiate(&exec, graph, 0);
  cudaGraphNode_t error_node = nullptr;
  cudaGraphExecUpdateResult update = cudaGraphExecUpdateSuccess;
  cudaGraphExecUpdate(exec, graph, &error_node, &update);
  cudaGraphExecUpdateResultInfo info = {};
  cudaGraphExecUpdate(exec, graph, &info);
  size_t edges = 0;
  // Null arrays ask only for the number of edges, written to the last argument. The longer form
  // below has one more array, for data attached to each edge.
  cudaGraphGetEdges(graph, nullptr, nullptr, &edges);
  cudaGraphGetEdges(graph, nullptr, nullptr, nullptr, &edges);
  cudaGraphLaunch(exec, s);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaFreeHost(h);
  cudaFree(m);
}
#endif
