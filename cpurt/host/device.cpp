// Devices: how many there are (a test setting), each host thread's current
// one, what each offers (its properties and attributes, which describe
// this runtime, not a GPU), its capacity, limits and flags, and peer access
// between the devices.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#endif

#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"

namespace kylcu_cpurt {
namespace {

// Number of devices the process sees, shared by all host threads and atomic so that a test can
// change it while they read it. Zero is allowed and makes device_ready answer cudaErrorNoDevice.
std::atomic<int> g_device_count{1};
// Each host thread starts on device 0, and cudaSetDevice moves the calling thread alone. The
// number is not adjusted when the device count shrinks: a thread on device 3 after the count drops
// to 2 gets cudaErrorInvalidDevice from device_ready until it selects another.
thread_local int t_device = 0;

// A child forked once the runtime has threads has none of them, and may
// hold a lock that one of them held at the fork: as in CUDA, the child's
// calls fail (cudaErrorInitializationError) and touch nothing. A child
// forked before goes on as a copy of its parent.
std::atomic<bool> g_threads{false};
// Set in a forked child and cleared nowhere, not even by reset_devices, so such a child stays
// refused for the rest of its life.
std::atomic<bool> g_forked{false};
#if defined(__unix__) || defined(__APPLE__)
// The third argument of pthread_atfork runs in the child before fork returns there. It touches
// atomics only, since a lock could be held by a thread that does not exist in the child. The
// constant is there to have the call made during static initialisation; its value is not read.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, [] {
  if (g_threads.load()) g_forked.store(true);
});
#endif
// One capacity for all devices: fill_properties reports it as totalGlobalMem and device_capacity
// hands it to the rest of the runtime.
std::atomic<size_t> g_capacity{hooks::default_capacity};

// The limits a program may set, and what they start as.
constexpr size_t default_stack = 128 * 1024;
// The shifts start from size_t so that they are done in the wide type: 1 << 20 is 1 MiB here, and
// 8 << 20 is 8 MiB for the heap below.
constexpr size_t default_printf_fifo = size_t(1) << 20;
constexpr size_t default_malloc_heap = size_t(8) << 20;
// In bytes; cudaDeviceSetLimit takes values up to 128 for it.
constexpr size_t default_l2_fetch = 64;
// The device runtime's, as CUDA sets them.
constexpr size_t default_sync_depth = 2;
constexpr size_t default_pending_launches = 2048;
// Highest value cudaDeviceSetLimit takes for cudaLimitDevRuntimeSyncDepth: 24 is stored, 25 is
// refused.
constexpr size_t max_nesting_depth = 24;
// The local memory a thread of compute capability 7.5 may have at most.
constexpr size_t max_stack = 512 * 1024;
// The L2 access-policy window's widest span, as on an 8.0 GPU; the window is
// kept and reported, the host's caches take no hint from it.
constexpr size_t max_access_window = size_t(128) << 20;
// Size of the settings and peer tables, not a cap on the device count. The accessors wrap numbers
// modulo 64, so the index stays in bounds, and device 65 would share the slot of device 1.
constexpr int max_devices = 64;

// What a program has set for one device. Any host thread may have the same device current, so each
// field is atomic by itself; nothing keeps several fields consistent with each other. A new field
// also needs its line in reset_device_settings.
struct device_settings {
  std::atomic<size_t> stack{default_stack};
  std::atomic<size_t> printf_fifo{default_printf_fifo};
  std::atomic<size_t> malloc_heap{default_malloc_heap};
  std::atomic<size_t> l2_fetch{default_l2_fetch};
  // The flags as the program gave them. cudaGetDeviceFlags adds cudaDeviceMapHost when it reads
  // them, so that bit need not be stored.
  std::atomic<unsigned> flags{0};
  std::atomic<size_t> persisting_l2{0};
  std::atomic<size_t> sync_depth{default_sync_depth};
  // Read back by cudaDeviceGetLimit and, for a device the caller names, by pending_launch_limit.
  std::atomic<size_t> pending_launches{default_pending_launches};
};
device_settings g_settings[max_devices];

// Single way into g_settings. The cast to size_t comes before the modulo, so even a negative
// number gives an index from 0 to 63; whether the device exists is for device_ready to check
// first.
device_settings& settings(int device) { return g_settings[size_t(device) % max_devices]; }

// g_peer[a][b]: device a has enabled access to device b's memory.
std::atomic<bool> g_peer[max_devices][max_devices];

// Returns the atomic itself, not its value, so that the enable and disable calls can exchange it
// and learn the earlier state in one step. The first index is the device that gains access, the
// second the one whose memory it reaches.
std::atomic<bool>& peer_access(int device, int peer) {
  return g_peer[size_t(device) % max_devices][size_t(peer) % max_devices];
}

// Size of the host's L2 cache, or 0 when the platform has no such query or does not know. With 0,
// persisting_l2_max is 0 too, and the only persisting cache limit a program can set is 0.
int host_l2_cache_bytes() {
#if defined(_SC_LEVEL2_CACHE_SIZE)
  const long n = sysconf(_SC_LEVEL2_CACHE_SIZE);
  // sysconf gives -1 or 0 for an unknown size; the upper bound keeps the conversion from long to
  // int exact.
  if (n > 0 && n < 0x7FFFFFFF) return int(n);
#endif
  return 0;
}

// Three quarters of L2 may persist, as on a GPU that offers it.
int persisting_l2_max() { return host_l2_cache_bytes() / 4 * 3; }

// What the runtime is, told in CUDA's terms: each worker is a
// multiprocessor that runs one block at a time, clock64() counts
// nanoseconds, memory is the host's, and what it lacks (textures, surfaces,
// clusters, pools shared between processes) is zero.
void fill_properties(cudaDeviceProp& p, int device) {
  // Clears the whole structure first. Fields not assigned below, such as sparseCudaArraySupported
  // and gpuPciDeviceID, are still read by attribute_of and must not hold leftovers from the
  // caller's memory.
  p = cudaDeviceProp{};
  std::snprintf(p.name, sizeof p.name, "kylculib3 CPU runtime");
  const char tag[] = "kylculib3-cpurt";
  // Copies the 15 characters without their terminator into bytes 0 to 14, which leaves byte 15 for
  // the device number. That last byte is what tells the devices' UUIDs apart.
  std::memcpy(p.uuid.bytes, tag, sizeof tag - 1);
  p.uuid.bytes[15] = char(device);
  // A snapshot: after hooks::set_capacity a program sees the new size at its next query, not in a
  // structure it already holds.
  p.totalGlobalMem = g_capacity.load();
  p.sharedMemPerBlock = max_shared_per_block;
  p.regsPerBlock = 65536;
  // Has to agree with the constant warpSize and with the lane numbering of the warp operations,
  // which both take 32 threads to a warp.
  p.warpSize = 32;
  p.memPitch = 0x7FFFFFFF;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 0x7FFFFFFF;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  // CUDA gives clock rates in kilohertz: 1000000 kHz is 1 GHz, one tick per nanosecond, which fits
  // what clock64() counts. Programs that divide ticks by this rate get milliseconds.
  p.clockRate = 1000000;
  p.totalConstMem = 64 * 1024;
  // Compute capability 7.5, the one the stack limit and the texture and surface limits follow;
  // changing it means going over those as well.
  p.major = 7;
  p.minor = 5;
  p.textureAlignment = 512;
  p.texturePitchAlignment = 512;
  p.surfaceAlignment = 512;
  // The texture and surface limits of compute capability 7.5.
  p.maxTexture1D = 131072;
  p.maxTexture1DMipmap = 32768;
  p.maxTexture1DLinear = 1 << 28;
  p.maxTexture2D[0] = 131072;
  p.maxTexture2D[1] = 65536;
  p.maxTexture2DMipmap[0] = p.maxTexture2DMipmap[1] = 32768;
  p.maxTexture2DLinear[0] = 131072;
  p.maxTexture2DLinear[1] = 65000;
  p.maxTexture2DLinear[2] = 2097120;
  p.maxTexture2DGather[0] = p.maxTexture2DGather[1] = 32768;
  p.maxTexture3D[0] = p.maxTexture3D[1] = p.maxTexture3D[2] = 16384;
  p.maxTexture3DAlt[0] = p.maxTexture3DAlt[1] = 8192;
  p.maxTexture3DAlt[2] = 32768;
  p.maxTextureCubemap = 32768;
  p.maxTexture1DLayered[0] = 32768;
  p.maxTexture1DLayered[1] = 2048;
  p.maxTexture2DLayered[0] = p.maxTexture2DLayered[1] = 32768;
  p.maxTexture2DLayered[2] = 2048;
  p.maxTextureCubemapLayered[0] = 32768;
  p.maxTextureCubemapLayered[1] = 2046;
  p.maxSurface1D = 32768;
  p.maxSurface2D[0] = 131072;
  p.maxSurface2D[1] = 65536;
  p.maxSurface3D[0] = p.maxSurface3D[1] = p.maxSurface3D[2] = 16384;
  p.maxSurface1DLayered[0] = 32768;
  p.maxSurface1DLayered[1] = 2048;
  p.maxSurface2DLayered[0] = p.maxSurface2DLayered[1] = 32768;
  p.maxSurface2DLayered[2] = 2048;
  p.maxSurfaceCubemap = 32768;
  p.maxSurfaceCubemapLayered[0] = 32768;
  p.maxSurfaceCubemapLayered[1] = 2046;
  // Each stream's work runs on a thread of its own: copies overlap kernels
  // and other streams' copies, and kernels of different streams share the
  // workers.
  p.deviceOverlap = 1;
  p.asyncEngineCount = 2;
  p.concurrentKernels = 1;
  // Counts the launching thread too. worker_count computes its result once, so repeated queries
  // agree.
  p.multiProcessorCount = int(worker_count());
  p.kernelExecTimeoutEnabled = 0;
  p.integrated = 0;
  p.canMapHostMemory = 1;
  p.computeMode = cudaComputeModeDefault;
  p.ECCEnabled = 0;
  // The bus number is the device number. format_bus_id prints it and cudaDeviceGetByPCIBusId turns
  // it back into a device, so the three must stay in step.
  p.pciBusID = device;
  p.pciDeviceID = 0;
  p.pciDomainID = 0;
  p.tccDriver = 0;
  p.unifiedAddressing = 1;
  p.memoryClockRate = 0;
  p.memoryBusWidth = 0;
  p.l2CacheSize = host_l2_cache_bytes();
  p.persistingL2CacheMaxSize = persisting_l2_max();
  p.maxThreadsPerMultiProcessor = 1024;
  p.streamPrioritiesSupported = 1;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  // Equal to the opt-in size of one block, because a multiprocessor here runs one block at a time
  // (maxBlocksPerMultiProcessor is 1) and so never divides its shared memory.
  p.sharedMemPerMultiprocessor = max_shared_per_block_optin;
  p.regsPerMultiprocessor = 65536;
  p.managedMemory = 1;
  p.isMultiGpuBoard = 0;
  p.multiGpuBoardGroupID = 0;
  p.hostNativeAtomicSupported = 1;
  p.singleToDoublePrecisionPerfRatio = 2;
  p.pageableMemoryAccess = 0;
  p.concurrentManagedAccess = 1;
  p.computePreemptionSupported = 1;
  p.canUseHostPointerForRegisteredMem = 1;
  p.cooperativeLaunch = 1;
  p.cooperativeMultiDeviceLaunch = 0;
  p.sharedMemPerBlockOptin = max_shared_per_block_optin;
  p.pageableMemoryAccessUsesHostPageTables = 0;
  p.directManagedMemAccessFromHost = 1;
  p.maxBlocksPerMultiProcessor = 1;
  // 128 << 20 is 134217728, which fits the int field.
  p.accessPolicyMaxWindowSize = int(max_access_window);
  p.reservedSharedMemPerBlock = 0;
  p.hostRegisterSupported = 1;
  p.hostRegisterReadOnlySupported = 0;
  p.memoryPoolsSupported = 1;
  p.memoryPoolSupportedHandleTypes = cudaMemHandleTypeNone;
  p.ipcEventSupported = 0;
  p.clusterLaunch = 0;
  p.unifiedFunctionPointers = 0;
  p.deviceNumaConfig = 0;
  // -1 stands for no NUMA node, since 0 would name a real one.
  p.deviceNumaId = -1;
  p.mpsEnabled = 0;
  p.hostNumaId = -1;
}

// The attribute as the properties give it; false for a number that names
// no attribute.
bool attribute_of(const cudaDeviceProp& p, cudaDeviceAttr a, int* v) {
  // Translates attribute numbers to fields already filled, so both queries give the same answer.
  // The casts narrow fields of a wider or unsigned type to the int that CUDA returns. A property
  // added to fill_properties is visible through cudaDeviceGetAttribute only once it has a case
  // here.
  switch (a) {
    case cudaDevAttrMaxThreadsPerBlock: *v = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *v = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *v = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *v = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *v = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *v = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *v = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *v = int(p.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *v = int(p.totalConstMem); break;
    case cudaDevAttrWarpSize: *v = p.warpSize; break;
    case cudaDevAttrMaxPitch: *v = int(p.memPitch); break;
    case cudaDevAttrMaxRegistersPerBlock: *v = p.regsPerBlock; break;
    case cudaDevAttrClockRate: *v = p.clockRate; break;
    case cudaDevAttrTextureAlignment: *v = int(p.textureAlignment); break;
    case cudaDevAttrGpuOverlap: *v = p.deviceOverlap; break;
    case cudaDevAttrMultiProcessorCount: *v = p.multiProcessorCount; break;
    case cudaDevAttrKernelExecTimeout: *v = p.kernelExecTimeoutEnabled; break;
    case cudaDevAttrIntegrated: *v = p.integrated; break;
    case cudaDevAttrCanMapHostMemory: *v = p.canMapHostMemory; break;
    case cudaDevAttrComputeMode: *v = p.computeMode; break;
    case cudaDevAttrMaxTexture1DWidth: *v = p.maxTexture1D; break;
    case cudaDevAttrMaxTexture2DWidth: *v = p.maxTexture2D[0]; break;
    case cudaDevAttrMaxTexture2DHeight: *v = p.maxTexture2D[1]; break;
    case cudaDevAttrMaxTexture3DWidth: *v = p.maxTexture3D[0]; break;
    case cudaDevAttrMaxTexture3DHeight: *v = p.maxTexture3D[1]; break;
    case cudaDevAttrMaxTexture3DDepth: *v = p.maxTexture3D[2]; break;
    case cudaDevAttrMaxTexture2DLayeredWidth: *v = p.maxTexture2DLayered[0]; break;
    case cudaDevAttrMaxTexture2DLayeredHeight: *v = p.maxTexture2DLayered[1]; break;
    case cudaDevAttrMaxTexture2DLayeredLayers: *v = p.maxTexture2DLayered[2]; break;
    case cudaDevAttrSurfaceAlignment: *v = int(p.surfaceAlignment); break;
    case cudaDevAttrConcurrentKernels: *v = p.concurrentKernels; break;
    case cudaDevAttrEccEnabled: *v = p.ECCEnabled; break;
    case cudaDevAttrPciBusId: *v = p.pciBusID; break;
    case cudaDevAttrPciDeviceId: *v = p.pciDeviceID; break;
    case cudaDevAttrTccDriver: *v = p.tccDriver; break;
    case cudaDevAttrMemoryClockRate: *v = p.memoryClockRate; break;
    case cudaDevAttrGlobalMemoryBusWidth: *v = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: *v = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *v = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: *v = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: *v = p.unifiedAddressing; break;
    case cudaDevAttrMaxTexture1DLayeredWidth: *v = p.maxTexture1DLayered[0]; break;
    case cudaDevAttrMaxTexture1DLayeredLayers: *v = p.maxTexture1DLayered[1]; break;
    case cudaDevAttrMaxTexture2DGatherWidth: *v = p.maxTexture2DGather[0]; break;
    case cudaDevAttrMaxTexture2DGatherHeight: *v = p.maxTexture2DGather[1]; break;
    case cudaDevAttrMaxTexture3DWidthAlt: *v = p.maxTexture3DAlt[0]; break;
    case cudaDevAttrMaxTexture3DHeightAlt: *v = p.maxTexture3DAlt[1]; break;
    case cudaDevAttrMaxTexture3DDepthAlt: *v = p.maxTexture3DAlt[2]; break;
    case cudaDevAttrPciDomainId: *v = p.pciDomainID; break;
    case cudaDevAttrTexturePitchAlignment: *v = int(p.texturePitchAlignment); break;
    case cudaDevAttrMaxTextureCubemapWidth: *v = p.maxTextureCubemap; break;
    case cudaDevAttrMaxTextureCubemapLayeredWidth: *v = p.maxTextureCubemapLayered[0]; break;
    case cudaDevAttrMaxTextureCubemapLayeredLayers: *v = p.maxTextureCubemapLayered[1]; break;
    case cudaDevAttrMaxSurface1DWidth: *v = p.maxSurface1D; break;
    case cudaDevAttrMaxSurface2DWidth: *v = p.maxSurface2D[0]; break;
    case cudaDevAttrMaxSurface2DHeight: *v = p.maxSurface2D[1]; break;
    case cudaDevAttrMaxSurface3DWidth: *v = p.maxSurface3D[0]; break;
    case cudaDevAttrMaxSurface3DHeight: *v = p.maxSurface3D[1]; break;
    case cudaDevAttrMaxSurface3DDepth: *v = p.maxSurface3D[2]; break;
    case cudaDevAttrMaxSurface1DLayeredWidth: *v = p.maxSurface1DLayered[0]; break;
    case cudaDevAttrMaxSurface1DLayeredLayers: *v = p.maxSurface1DLayered[1]; break;
    case cudaDevAttrMaxSurface2DLayeredWidth: *v = p.maxSurface2DLayered[0]; break;
    case cudaDevAttrMaxSurface2DLayeredHeight: *v = p.maxSurface2DLayered[1]; break;
    case cudaDevAttrMaxSurface2DLayeredLayers: *v = p.maxSurface2DLayered[2]; break;
    case cudaDevAttrMaxSurfaceCubemapWidth: *v = p.maxSurfaceCubemap; break;
    case cudaDevAttrMaxSurfaceCubemapLayeredWidth: *v = p.maxSurfaceCubemapLayered[0]; break;
    case cudaDevAttrMaxSurfaceCubemapLayeredLayers: *v = p.maxSurfaceCubemapLayered[1]; break;
    case cudaDevAttrMaxTexture1DLinearWidth: *v = p.maxTexture1DLinear; break;
    case cudaDevAttrMaxTexture2DLinearWidth: *v = p.maxTexture2DLinear[0]; break;
    case cudaDevAttrMaxTexture2DLinearHeight: *v = p.maxTexture2DLinear[1]; break;
    case cudaDevAttrMaxTexture2DLinearPitch: *v = p.maxTexture2DLinear[2]; break;
    case cudaDevAttrMaxTexture2DMipmappedWidth: *v = p.maxTexture2DMipmap[0]; break;
    case cudaDevAttrMaxTexture2DMipmappedHeight: *v = p.maxTexture2DMipmap[1]; break;
    case cudaDevAttrComputeCapabilityMajor: *v = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *v = p.minor; break;
    case cudaDevAttrMaxTexture1DMipmappedWidth: *v = p.maxTexture1DMipmap; break;
    case cudaDevAttrStreamPrioritiesSupported: *v = p.streamPrioritiesSupported; break;
    case cudaDevAttrGlobalL1CacheSupported: *v = p.globalL1CacheSupported; break;
    case cudaDevAttrLocalL1CacheSupported: *v = p.localL1CacheSupported; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *v = int(p.sharedMemPerMultiprocessor); break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *v = p.regsPerMultiprocessor; break;
    case cudaDevAttrManagedMemory: *v = p.managedMemory; break;
    case cudaDevAttrIsMultiGpuBoard: *v = p.isMultiGpuBoard; break;
    case cudaDevAttrMultiGpuBoardGroupID: *v = p.multiGpuBoardGroupID; break;
    case cudaDevAttrHostNativeAtomicSupported: *v = p.hostNativeAtomicSupported; break;
    case cudaDevAttrSingleToDoublePrecisionPerfRatio: *v = p.singleToDoublePrecisionPerfRatio; break;
    case cudaDevAttrPageableMemoryAccess: *v = p.pageableMemoryAccess; break;
    case cudaDevAttrConcurrentManagedAccess: *v = p.concurrentManagedAccess; break;
    case cudaDevAttrComputePreemptionSupported: *v = p.computePreemptionSupported; break;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: *v = p.canUseHostPointerForRegisteredMem; break;
    case cudaDevAttrCooperativeLaunch: *v = p.cooperativeLaunch; break;
    case cudaDevAttrCooperativeMultiDeviceLaunch: *v = p.cooperativeMultiDeviceLaunch; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *v = int(p.sharedMemPerBlockOptin); break;
    case cudaDevAttrHostRegisterSupported: *v = p.hostRegisterSupported; break;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables: *v = p.pageableMemoryAccessUsesHostPageTables; break;
    case cudaDevAttrDirectManagedMemAccessFromHost: *v = p.directManagedMemAccessFromHost; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *v = p.maxBlocksPerMultiProcessor; break;
    case cudaDevAttrMaxPersistingL2CacheSize: *v = p.persistingL2CacheMaxSize; break;
    case cudaDevAttrMaxAccessPolicyWindowSize: *v = p.accessPolicyMaxWindowSize; break;
    case cudaDevAttrReservedSharedMemoryPerBlock: *v = int(p.reservedSharedMemPerBlock); break;
    case cudaDevAttrSparseCudaArraySupported: *v = p.sparseCudaArraySupported; break;
    case cudaDevAttrHostRegisterReadOnlySupported: *v = p.hostRegisterReadOnlySupported; break;
    case cudaDevAttrTimelineSemaphoreInteropSupported: *v = p.timelineSemaphoreInteropSupported; break;
    case cudaDevAttrMemoryPoolsSupported: *v = p.memoryPoolsSupported; break;
    case cudaDevAttrGPUDirectRDMASupported: *v = p.gpuDirectRDMASupported; break;
    case cudaDevAttrGPUDirectRDMAFlushWritesOptions: *v = int(p.gpuDirectRDMAFlushWritesOptions); break;
    case cudaDevAttrGPUDirectRDMAWritesOrdering: *v = p.gpuDirectRDMAWritesOrdering; break;
    case cudaDevAttrMemoryPoolSupportedHandleTypes: *v = int(p.memoryPoolSupportedHandleTypes); break;
    case cudaDevAttrClusterLaunch: *v = p.clusterLaunch; break;
    case cudaDevAttrDeferredMappingCudaArraySupported: *v = p.deferredMappingCudaArraySupported; break;
    case cudaDevAttrIpcEventSupport: *v = p.ipcEventSupported; break;
    case cudaDevAttrNumaConfig: *v = p.deviceNumaConfig; break;
    case cudaDevAttrNumaId: *v = p.deviceNumaId; break;
    case cudaDevAttrMpsEnabled: *v = p.mpsEnabled; break;
    case cudaDevAttrHostNumaId: *v = p.hostNumaId; break;
    case cudaDevAttrGpuPciDeviceId: *v = int(p.gpuPciDeviceID); break;
    case cudaDevAttrGpuPciSubsystemId: *v = int(p.gpuPciSubsystemID); break;
    case cudaDevAttrHostNumaMultinodeIpcSupported: *v = p.hostNumaMultinodeIpcSupported; break;
    // Every device has its one memory synchronisation domain.
    case cudaDevAttrMemSyncDomainCount: *v = 1; break;
    // Not in the properties; none of them here.
    case cudaDevAttrCanFlushRemoteWrites:
    // These cases share the answer 0 with a return of true: the number is known, and the feature
    // is absent. An unknown number takes the default branch instead and becomes
    // cudaErrorInvalidValue, with *v left alone.
    case cudaDevAttrD3D12CigSupported:
    case cudaDevAttrVulkanCigSupported:
    case cudaDevAttrHostNumaMemoryPoolsSupported:
    case cudaDevAttrHostMemoryPoolsSupported:
    case cudaDevAttrOnlyPartialHostNativeAtomicSupported:
    case cudaDevAttrReserved92:
    case cudaDevAttrReserved93:
    case cudaDevAttrReserved94:
    case cudaDevAttrReserved122:
    case cudaDevAttrReserved123:
    case cudaDevAttrReserved124:
    case cudaDevAttrReserved127:
    case cudaDevAttrReserved128:
    case cudaDevAttrReserved129:
    case cudaDevAttrReserved132:
    case cudaDevAttrReserved141:
    case cudaDevAttrReserved145: *v = 0; break;
    default: return false;
  }
  return true;
}

// Shared by cudaSetDeviceFlags and cudaInitDevice, so both accept the same combinations. It only
// judges; the callers store the flags after it has agreed.
bool valid_device_flags(unsigned flags) {
  const unsigned known = cudaDeviceScheduleMask | cudaDeviceMapHost | cudaDeviceLmemResizeToMax | cudaDeviceSyncMemops;
  // One unknown bit refuses the whole value rather than being dropped.
  if ((flags & ~known) != 0) return false;
  // One way to wait at most.
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  // The schedule bits must equal one of the four choices exactly. Spin is 1 and yield is 2, so
  // both together give 3, which matches none and is refused; 0 is the automatic choice and passes.
  return schedule == cudaDeviceScheduleAuto || schedule == cudaDeviceScheduleSpin ||
         schedule == cudaDeviceScheduleYield || schedule == cudaDeviceScheduleBlockingSync;
}

// "domain:bus:device.function" with the bus the device's number.
void format_bus_id(char* out, size_t len, int device) {
  // Device 3 gives "0000:03:00.0" and device 26 gives "0000:1a:00.0", 12 characters and the
  // terminator. snprintf never writes beyond len and always terminates, so a smaller buffer gets a
  // shortened string.
  std::snprintf(out, len, "%04x:%02x:00.0", 0u, unsigned(device) & 0xFFu);
}

// The three forms CUDA reads: domain:bus:device.function,
// domain:bus:device and bus:device.function (hexadecimal).
bool parse_bus_id(const char* s, unsigned* domain, unsigned* bus, unsigned* dev) {
  // Tries the forms from the longest to the shortest. Returns false for text of no form and also
  // for a function other than 0, since each device has that one function. In the latter case the
  // outputs have already been written, so callers must look at the result first.
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Receives the number of characters read through %n, which sscanf does not count in its result.
  // It is set only when everything before it matched, and the test of the count comes first, so
  // s[-1] is never read.
  int n = -1;
  // The terminator test refuses trailing text: "0000:03:00.0" reads 12 characters and s[12] ends
  // the string, while "0000:03:00.0x" fails here and in the forms below.
  if (std::sscanf(s, "%x:%x:%x.%x%n", &a, &b, &c, &d, &n) == 4 && s[n] == '\0') {
    *domain = a, *bus = b, *dev = c;
    return d == 0;
  }
  n = -1;
  // "0000:03:00" arrives here because the first scan stopped after three numbers at the missing
  // dot.
  if (std::sscanf(s, "%x:%x:%x%n", &a, &b, &c, &n) == 3 && s[n] == '\0') {
    *domain = a, *bus = b, *dev = c;
    return true;
  }
  n = -1;
  // In "03:00.0" the scans above stop at the dot after two numbers. Here the first number is the
  // bus, and the domain is taken as 0.
  if (std::sscanf(s, "%x:%x.%x%n", &b, &c, &d, &n) == 3 && s[n] == '\0') {
    *domain = 0, *bus = b, *dev = c;
    return d == 0;
  }
  return false;
}

}  // namespace

// Relaxed order is enough: the flag is set while the child has a single thread, before fork
// returns, and no other data is published through it.
bool forked_child() { return g_forked.load(std::memory_order_relaxed); }

// Arms the fork handler. It has to run before a fork that could happen with runtime threads alive;
// a child forked earlier is not marked and keeps working. Calling it again changes nothing.
void runtime_threads_started() { g_threads.store(true); }

// The gate most calls pass before they act. The fork test comes first because a forked child must
// touch nothing else; then come the absence of devices, the range of the number, and last an error
// that sticks from earlier work. A bad number is thus named as such even while a sticky error
// stands. Failures are recorded through set_error or report_sticky_error, so callers just return
// the result.
cudaError_t device_ready(int device) {
  if (forked_child()) return set_error(cudaErrorInitializationError);
  const int n = g_device_count.load();
  if (n == 0) return set_error(cudaErrorNoDevice);
  if (device < 0 || device >= n) return set_error(cudaErrorInvalidDevice);
  if (sticky_error() != cudaSuccess) return report_sticky_error();
  return cudaSuccess;
}

// Checks the calling thread's current device, whose number can have gone out of range since it was
// selected.
cudaError_t device_ready() { return device_ready(t_device); }

// Plain read without any check; callers that need a usable device go through device_ready.
int current_device() { return t_device; }

// The launching thread works along with the pool's workers.
unsigned worker_count() {
  // A local static is initialised once, even when several threads arrive together, so the count
  // stays fixed for the process.
  static const unsigned n = [] {
    const unsigned hw = std::thread::hardware_concurrency();
#if defined(KYLCU_CPURT_TSAN)
    // A ThreadSanitizer fiber for every GPU thread of the running blocks,
    // each most of a megabyte, and each synchronisation's cost grows with
    // the number of them: two blocks at once.
    return std::min(hw > 1 ? hw - 1 : 0u, 1u) + 1;
#else
    // Helpers plus the launching thread: 8 hardware threads give min(7, 31) + 1 = 8, and 64 give
    // 32. hardware_concurrency may return 0 for unknown; the test hw > 1 keeps the unsigned
    // subtraction from wrapping, and the result is 1.
    return std::min(hw > 1 ? hw - 1 : 0u, 31u) + 1;
#endif
  }();
  return n;
}

size_t device_capacity() { return g_capacity.load(); }

size_t access_policy_max_window() { return max_access_window; }

// Takes the device as an argument instead of reading t_device, so the answer does not depend on
// which thread asks.
size_t pending_launch_limit(int device) { return settings(device).pending_launches.load(); }

// The limit in effect for the calling thread's device, never below the default: a program that
// sets 16 KiB still gets 128 KiB, while one that sets 256 KiB gets that. cudaDeviceGetLimit
// reports the number as it was set.
size_t stack_size_limit() { return std::max(settings(t_device).stack.load(), default_stack); }

// Puts back the initial value of every field of device_settings. The stores are separate, so
// another thread that sets a limit meanwhile may see its value kept or overwritten.
void reset_device_settings(int device) {
  device_settings& s = settings(device);
  s.stack = default_stack;
  s.printf_fifo = default_printf_fifo;
  s.malloc_heap = default_malloc_heap;
  s.l2_fetch = default_l2_fetch;
  s.flags = 0;
  s.persisting_l2 = 0;
  s.sync_depth = default_sync_depth;
  s.pending_launches = default_pending_launches;
  // Its peer mappings go both ways.
  for (int d = 0; d < max_devices; ++d) {
    // Clears the device's row and its column. Afterwards either side can enable access again
    // without getting cudaErrorPeerAccessAlreadyEnabled; links between two other devices stay.
    peer_access(device, d) = false;
    peer_access(d, device) = false;
  }
}

// Restores the initial count, capacity and settings. The current device is per thread, so only the
// caller returns to device 0; another thread on device 2 keeps that number and gets
// cudaErrorInvalidDevice, as one device is left. The fork flags are not touched.
void reset_devices() {
  g_device_count = 1;
  t_device = 0;
  g_capacity = hooks::default_capacity;
  for (int d = 0; d < max_devices; ++d) reset_device_settings(d);
}

namespace hooks {
// Negative counts become 0, which lets later code compare against the count as unsigned.
void set_device_count(int n) { g_device_count = n < 0 ? 0 : n; }
int device_count() { return g_device_count.load(); }
void set_capacity(size_t bytes) { g_capacity = bytes; }
size_t capacity() { return g_capacity.load(); }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

// Also callable from device code, where t_block is set. The answer then is the running grid's
// device, because t_device belongs to the host thread that executes the block and need not match
// it.
cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return set_error(cudaErrorInvalidValue);
  if (t_block != nullptr) {  // the running grid's
    *device = running_device();
    return cudaSuccess;
  }
  // Checks by hand instead of through device_ready, so a sticky error does not keep a program from
  // asking which device it is on.
  if (forked_child()) return set_error(cudaErrorInitializationError);
  if (g_device_count.load() == 0) return set_error(cudaErrorNoDevice);
  *device = t_device;
  return cudaSuccess;
}

// Changes the calling thread only, and only after all checks, so a failed call leaves the earlier
// device current. A sticky error does not prevent the switch.
cudaError_t cudaSetDevice(int device) {
  if (forked_child()) return set_error(cudaErrorInitializationError);
  const int n = g_device_count.load();
  if (n == 0) return set_error(cudaErrorNoDevice);
  if (device < 0 || device >= n) return set_error(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

// With no devices the caller gets both answers: *count is set to 0 and the call returns
// cudaErrorNoDevice.
cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return set_error(cudaErrorInvalidValue);
  if (forked_child()) return set_error(cudaErrorInitializationError);
  const int n = g_device_count.load();
  *count = n;
  if (n == 0) return set_error(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  fill_properties(*prop, device);
  return cudaSuccess;
}

// Fills a complete property structure for each query and picks one field. The result goes through
// a local, so *value keeps its old content when the attribute is unknown.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  cudaDeviceProp p;
  fill_properties(p, device);
  int v = 0;
  if (!attribute_of(p, attr, &v)) return set_error(cudaErrorInvalidValue);
  *value = v;
  return cudaSuccess;
}

// Every device here is the same, so the first fits best.
cudaError_t cudaChooseDevice(int* device, const cudaDeviceProp* prop) {
  if (device == nullptr || prop == nullptr) return set_error(cudaErrorInvalidValue);
  // Fails when there is no device to choose. The wishes in prop are not read beyond the null test.
  if (const cudaError_t e = device_ready(0)) return e;
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_device_flags(flags)) return set_error(cudaErrorInvalidValue);
  // Replaces the earlier flags as a whole, for every host thread that uses this device.
  settings(t_device).flags = flags;
  return cudaSuccess;
}

// Mapped page-locked memory always works here, as with unified addressing.
cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (flags == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  *flags = settings(t_device).flags.load() | cudaDeviceMapHost;
  return cudaSuccess;
}

// Sets a limit of the calling thread's current device. A value out of range is refused before the
// store, so the earlier limit stays in force.
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  if (const cudaError_t e = device_ready()) return e;
  device_settings& s = settings(t_device);
  switch (limit) {
    case cudaLimitStackSize:
      // Only the top is checked: 524288 bytes pass and 524289 do not. Small values are accepted,
      // and stack_size_limit raises them when the stack size is needed.
      if (value > max_stack) return set_error(cudaErrorInvalidValue);
      s.stack = value;
      return cudaSuccess;
    case cudaLimitPrintfFifoSize: s.printf_fifo = value; return cudaSuccess;
    case cudaLimitMallocHeapSize: s.malloc_heap = value; return cudaSuccess;
    case cudaLimitMaxL2FetchGranularity:
      if (value > 128) return set_error(cudaErrorInvalidValue);
      s.l2_fetch = value;
      return cudaSuccess;
    case cudaLimitPersistingL2CacheSize:
      // With a 1 MiB L2 the bound is 1048576 / 4 * 3 = 786432 bytes. Dividing first keeps the
      // product within int for any cache size the host reports.
      if (value > size_t(persisting_l2_max())) return set_error(cudaErrorInvalidValue);
      s.persisting_l2 = value;
      return cudaSuccess;
    // Kept and reported: without device-side synchronisation (CUDA 12) no
    // depth of it applies.
    case cudaLimitDevRuntimeSyncDepth:
      if (value > max_nesting_depth) return set_error(cudaErrorInvalidValue);
      s.sync_depth = value;
      return cudaSuccess;
    case cudaLimitDevRuntimePendingLaunchCount: s.pending_launches = value; return cudaSuccess;
    default: return set_error(cudaErrorInvalidValue);
  }
}

// Returns the stored values, which for the stack can be less than what stack_size_limit gives the
// runtime.
cudaError_t cudaDeviceGetLimit(size_t* pValue, cudaLimit limit) {
  if (pValue == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  const device_settings& s = settings(t_device);
  switch (limit) {
    case cudaLimitStackSize: *pValue = s.stack.load(); return cudaSuccess;
    case cudaLimitPrintfFifoSize: *pValue = s.printf_fifo.load(); return cudaSuccess;
    case cudaLimitMallocHeapSize: *pValue = s.malloc_heap.load(); return cudaSuccess;
    case cudaLimitMaxL2FetchGranularity: *pValue = s.l2_fetch.load(); return cudaSuccess;
    case cudaLimitPersistingL2CacheSize: *pValue = s.persisting_l2.load(); return cudaSuccess;
    case cudaLimitDevRuntimeSyncDepth: *pValue = s.sync_depth.load(); return cudaSuccess;
    case cudaLimitDevRuntimePendingLaunchCount: *pValue = s.pending_launches.load(); return cudaSuccess;
    default: return set_error(cudaErrorInvalidValue);
  }
}

// Needs no device and skips device_ready, so it answers even with a device count of 0 or in a
// forked child. Driver and runtime report the same number, which is how a program sees that they
// fit together.
cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return set_error(cudaErrorInvalidValue);
  *driverVersion = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return set_error(cudaErrorInvalidValue);
  *runtimeVersion = CUDART_VERSION;
  return cudaSuccess;
}

// A length of 0 or less is refused before the conversion to size_t, which would turn a negative
// one into a huge size.
cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
  if (pciBusId == nullptr || len <= 0) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  format_bus_id(pciBusId, size_t(len), device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetByPCIBusId(int* device, const char* pciBusId) {
  if (device == nullptr || pciBusId == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(0)) return e;
  unsigned domain = 0, bus = 0, dev = 0;
  // Text that cannot be read is an invalid value; a readable address that names no device is an
  // invalid device, decided below.
  if (!parse_bus_id(pciBusId, &domain, &bus, &dev)) return set_error(cudaErrorInvalidValue);
  const int n = g_device_count.load();
  // Only domain 0 and PCI device 0 exist, and the bus must be below the device count: with two
  // devices "0000:01:00.0" gives 1 and "0000:02:00.0" fails. Buses above 0xFF are refused because
  // format_bus_id prints one byte.
  if (domain != 0 || dev != 0 || bus >= unsigned(n) || bus > 0xFFu) return set_error(cudaErrorInvalidDevice);
  *device = int(bus);
  return cudaSuccess;
}

// Every device's memory is the host's, so each reaches every other's, with
// the host's atomics; a device is not its own peer, as in CUDA. The access a
// program enables is kept and reported back: copies and kernels reach peer
// memory with or without it, as cudaMemcpyPeer does on a GPU.
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  if (canAccessPeer == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  if (const cudaError_t e = device_ready(peerDevice)) return e;
  *canAccessPeer = device != peerDevice ? 1 : 0;
  return cudaSuccess;
}

// Opens one direction, from the current device to the peer. For the other direction the peer must
// be made current and the call repeated with the roles exchanged.
cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  if (const cudaError_t e = device_ready()) return e;
  if (flags != cudaPeerAccessDefault) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(peerDevice)) return e;
  if (peerDevice == t_device) return set_error(cudaErrorInvalidDevice);
  // The exchange tests and sets in one step, so of two threads enabling the same pair at once
  // exactly one succeeds and the other learns that it was already enabled.
  if (peer_access(t_device, peerDevice).exchange(true)) return set_error(cudaErrorPeerAccessAlreadyEnabled);
  return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
  if (const cudaError_t e = device_ready()) return e;
  if (const cudaError_t e = device_ready(peerDevice)) return e;
  if (peerDevice == t_device) return set_error(cudaErrorInvalidDevice);
  // The mirror of enabling: the earlier value tells whether there was access to remove, so a
  // second disable in a row fails.
  if (!peer_access(t_device, peerDevice).exchange(false)) return set_error(cudaErrorPeerAccessNotEnabled);
  return cudaSuccess;
}

// All pairs alike: one rank, access and atomics; no CUDA arrays to reach.
cudaError_t cudaDeviceGetP2PAttribute(int* value, cudaDeviceP2PAttr attr, int srcDevice, int dstDevice) {
  if (value == nullptr) return set_error(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(srcDevice)) return e;
  if (const cudaError_t e = device_ready(dstDevice)) return e;
  // Both numbers are known to be valid here; a pair of equal ones is still refused, as the
  // attributes describe a link between two devices.
  if (srcDevice == dstDevice) return set_error(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevP2PAttrPerformanceRank: *value = 0; return cudaSuccess;
    case cudaDevP2PAttrAccessSupported: *value = 1; return cudaSuccess;
    case cudaDevP2PAttrNativeAtomicSupported: *value = 1; return cudaSuccess;
    case cudaDevP2PAttrCudaArrayAccessSupported: *value = 0; return cudaSuccess;
    default: return set_error(cudaErrorInvalidValue);
  }
}

// No third-party device writes into this memory (gpuDirectRDMASupported is
// 0), so there is no flush to offer, as on a GPU without GPUDirect RDMA.
cudaError_t cudaDeviceFlushGPUDirectRDMAWrites(cudaFlushGPUDirectRDMAWritesTarget target,
                                               cudaFlushGPUDirectRDMAWritesScope scope) {
  // The arguments are checked although the call cannot succeed, so that a wrong target or scope is
  // reported as such and cudaErrorNotSupported is kept for well-formed requests.
  if (const cudaError_t e = device_ready()) return e;
  if (target != cudaFlushGPUDirectRDMAWritesTargetCurrentDevice) return set_error(cudaErrorInvalidValue);
  if (scope != cudaFlushGPUDirectRDMAWritesToOwner && scope != cudaFlushGPUDirectRDMAWritesToAllDevices)
    return set_error(cudaErrorInvalidValue);
  return set_error(cudaErrorNotSupported);
}

// The device is ready from the start; with cudaInitDeviceFlagsAreValid the
// flags are set as cudaSetDeviceFlags sets them.
cudaError_t cudaInitDevice(int device, unsigned int deviceFlags, unsigned int flags) {
  // Acts on the device named, which does not become the caller's current one.
  if (const cudaError_t e = device_ready(device)) return e;
  if ((flags & ~unsigned(cudaInitDeviceFlagsAreValid)) != 0) return set_error(cudaErrorInvalidValue);
  // Without the flag, deviceFlags is ignored altogether, even if it holds bits that would be
  // refused.
  if ((flags & cudaInitDeviceFlagsAreValid) == 0) return cudaSuccess;
  if (!valid_device_flags(deviceFlags)) return set_error(cudaErrorInvalidValue);
  settings(device).flags = deviceFlags;
  return cudaSuccess;
}

// Without a profiler attached these do nothing on a GPU either.
cudaError_t cudaProfilerStart() { return device_ready(); }
// Like the start call, it still reports a missing device, a forked child or a sticky error.
cudaError_t cudaProfilerStop() { return device_ready(); }
