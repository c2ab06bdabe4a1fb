// The CUDA runtime's vocabulary as the CPU runtime gives it: the keywords of
// CUDA C++, the error codes, copy kinds and handles. Part of kylcu_cpurt.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpurt/include/vector_types.h"

// Kernels and device functions are host code here. A file translated from
// nvcc's dialect (KYLCU_CPURT_TRANSLATED, set while it is preprocessed)
// keeps the keywords for the translation step, which registers kernels and
// device variables, rewrites shared declarations and tells device-only
// functions from host-and-device ones; __noinline__ is left to it too, as
// GCC's own headers spell an attribute that way.
#if !defined(KYLCU_CPURT_TRANSLATED)
#define __host__
#define __device__
#define __constant__
#define __managed__
#define __global__
#endif
// This define and those after it stand outside the #if, so they vanish before the translation step
// sees them. A plain inline allows the definition in several translation units but does not force
// the compiler to expand the call.
#define __forceinline__ inline
// __restrict is the spelling that GCC, Clang and MSVC all accept; __restrict__ with the trailing
// underscores is GNU only.
#define __restrict__ __restrict
// Variadic because CUDA lets the thread bound be followed by optional further arguments. It
// expands to nothing, so the bounds neither limit nor tune anything in the compiled kernel.
#define __launch_bounds__(...)
// A kernel parameter read in place from the launch's copy; here each GPU
// thread reads its own copy, which no correct kernel can tell apart.
#define __grid_constant__
// The calling convention of stream callbacks (empty but on 32-bit Windows).
#define CUDART_CB
#if defined(_MSC_VER) && !defined(__clang__)
// clang-cl defines both _MSC_VER and __clang__, so the test above sends it to the GNU form and
// leaves this one to MSVC itself.
#define __align__(n) __declspec(align(n))
#else
// n must be a power of two. Placed between struct and its name, as in struct __align__(16) S, it
// also rounds sizeof up to a multiple of n, which array strides then follow.
#define __align__(n) __attribute__((aligned(n)))
#endif

// CUDA's error codes, all of them, with CUDA's values, so that a program
// that names one compiles; the runtime returns those that fit what it does.
enum cudaError {
  // Success is zero, so a bare if (err) catches every failure. The numbers are written out because
  // the list has gaps, for instance from 9 to 12, where implicit counting would give wrong values.
  cudaSuccess = 0, cudaErrorInvalidValue = 1, cudaErrorMemoryAllocation = 2, cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4, cudaErrorProfilerDisabled = 5, cudaErrorProfilerNotInitialized = 6,
  cudaErrorProfilerAlreadyStarted = 7, cudaErrorProfilerAlreadyStopped = 8, cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12, cudaErrorInvalidSymbol = 13, cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17, cudaErrorInvalidTexture = 18, cudaErrorInvalidTextureBinding = 19,
  cudaErrorInvalidChannelDescriptor = 20, cudaErrorInvalidMemcpyDirection = 21, cudaErrorAddressOfConstant = 22,
  cudaErrorTextureFetchFailed = 23, cudaErrorTextureNotBound = 24, cudaErrorSynchronizationError = 25,
  cudaErrorInvalidFilterSetting = 26, cudaErrorInvalidNormSetting = 27, cudaErrorMixedDeviceExecution = 28,
  cudaErrorNotYetImplemented = 31, cudaErrorMemoryValueTooLarge = 32, cudaErrorStubLibrary = 34,
  cudaErrorInsufficientDriver = 35, cudaErrorCallRequiresNewerDriver = 36, cudaErrorInvalidSurface = 37,
  cudaErrorDuplicateVariableName = 43, cudaErrorDuplicateTextureName = 44, cudaErrorDuplicateSurfaceName = 45,
  cudaErrorDevicesUnavailable = 46, cudaErrorIncompatibleDriverContext = 49, cudaErrorMissingConfiguration = 52,
  cudaErrorPriorLaunchFailure = 53, cudaErrorLaunchMaxDepthExceeded = 65, cudaErrorLaunchFileScopedTex = 66,
  cudaErrorLaunchFileScopedSurf = 67, cudaErrorSyncDepthExceeded = 68, cudaErrorLaunchPendingCountExceeded = 69,
  cudaErrorInvalidDeviceFunction = 98, cudaErrorNoDevice = 100, cudaErrorInvalidDevice = 101,
  cudaErrorDeviceNotLicensed = 102, cudaErrorSoftwareValidityNotEstablished = 103, cudaErrorStartupFailure = 127,
  cudaErrorInvalidKernelImage = 200, cudaErrorDeviceUninitialized = 201, cudaErrorMapBufferObjectFailed = 205,
  cudaErrorUnmapBufferObjectFailed = 206, cudaErrorArrayIsMapped = 207, cudaErrorAlreadyMapped = 208,
  cudaErrorNoKernelImageForDevice = 209, cudaErrorAlreadyAcquired = 210, cudaErrorNotMapped = 211,
  cudaErrorNotMappedAsArray = 212, cudaErrorNotMappedAsPointer = 213, cudaErrorECCUncorrectable = 214,
  cudaErrorUnsupportedLimit = 215, cudaErrorDeviceAlreadyInUse = 216, cudaErrorPeerAccessUnsupported = 217,
  cudaErrorInvalidPtx = 218, cudaErrorInvalidGraphicsContext = 219, cudaErrorNvlinkUncorrectable = 220,
  cudaErrorJitCompilerNotFound = 221, cudaErrorUnsupportedPtxVersion = 222, cudaErrorJitCompilationDisabled = 223,
  cudaErrorUnsupportedExecAffinity = 224, cudaErrorUnsupportedDevSideSync = 225, cudaErrorContained = 226,
  cudaErrorInvalidSource = 300, cudaErrorFileNotFound = 301, cudaErrorSharedObjectSymbolNotFound = 302,
  cudaErrorSharedObjectInitFailed = 303, cudaErrorOperatingSystem = 304, cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401, cudaErrorLossyQuery = 402, cudaErrorSymbolNotFound = 500, cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700, cudaErrorLaunchOutOfResources = 701, cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchIncompatibleTexturing = 703, cudaErrorPeerAccessAlreadyEnabled = 704,
  cudaErrorPeerAccessNotEnabled = 705, cudaErrorSetOnActiveProcess = 708, cudaErrorContextIsDestroyed = 709,
  cudaErrorAssert = 710, cudaErrorTooManyPeers = 711, cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713, cudaErrorHardwareStackError = 714, cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716, cudaErrorInvalidAddressSpace = 717, cudaErrorInvalidPc = 718,
  cudaErrorLaunchFailure = 719, cudaErrorCooperativeLaunchTooLarge = 720, cudaErrorTensorMemoryLeak = 721,
  cudaErrorNotPermitted = 800, cudaErrorNotSupported = 801, cudaErrorSystemNotReady = 802,
  cudaErrorSystemDriverMismatch = 803, cudaErrorCompatNotSupportedOnDevice = 804, cudaErrorMpsConnectionFailed = 805,
  cudaErrorMpsRpcFailure = 806, cudaErrorMpsServerNotReady = 807, cudaErrorMpsMaxClientsReached = 808,
  cudaErrorMpsMaxConnectionsReached = 809, cudaErrorMpsClientTerminated = 810, cudaErrorCdpNotSupported = 811,
  cudaErrorCdpVersionMismatch = 812, cudaErrorStreamCaptureUnsupported = 900,
  cudaErrorStreamCaptureInvalidated = 901, cudaErrorStreamCaptureMerge = 902, cudaErrorStreamCaptureUnmatched = 903,
  cudaErrorStreamCaptureUnjoined = 904, cudaErrorStreamCaptureIsolation = 905, cudaErrorStreamCaptureImplicit = 906,
  cudaErrorCapturedEvent = 907, cudaErrorStreamCaptureWrongThread = 908, cudaErrorTimeout = 909,
  cudaErrorGraphExecUpdateFailure = 910, cudaErrorExternalDevice = 911, cudaErrorInvalidClusterSize = 912,
  cudaErrorFunctionNotLoaded = 913, cudaErrorInvalidResourceType = 914, cudaErrorInvalidResourceConfiguration = 915,
  // The largest enumerator fixes which numbers the enum can hold, as it has no fixed underlying
  // type: 10000 needs 14 bits, so 0 to 16383 are valid and casting a larger integer to cudaError
  // is undefined. The codes below take 1001 to 1004, between cudaErrorUnknown and this base, and
  // so collide with no CUDA code in a switch.
  cudaErrorUnknown = 999, cudaErrorApiFailureBase = 10000,
  // Ours: checks a GPU does not make (there the kernel hangs or reads garbage).
  kylcuErrorBarrierDeadlock = 1001,
  kylcuErrorWarpMask = 1002,
  // A data race between GPU threads, or between a kernel and the host (the
  // racecheck build, whose ThreadSanitizer report names both accesses).
  kylcuErrorRace = 1003,
  // A GPU thread read device memory that nothing had written (the
  // initcheck build, whose report names the kernel, thread and line).
  kylcuErrorUninitializedRead = 1004
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  // The first four values work as two bits: bit 0 is set when the destination is the device, bit 1
  // when the source is. DeviceToHost is thus 2 (binary 10) and DeviceToDevice is 3. Default, 4,
  // lies outside the pattern and leaves the direction to be worked out from the pointers, so test
  // for it before looking at the bits.
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

// Declared without a body, so code that sees only this header can pass and compare handles but
// cannot dereference them or take the size of what they point to.
struct CUstream_st;
struct CUevent_st;
typedef CUstream_st* cudaStream_t;
typedef CUevent_st* cudaEvent_t;

// Work a stream runs on the host: a callback with the stream's status, a
// host function.
typedef void (*cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status, void* userData);
// Unlike the callback above, it receives neither the stream nor a status, so whatever it needs
// must be reachable through userData. That object has to stay alive until the call has run, which
// may be after the enqueuing function has returned.
typedef void (*cudaHostFn_t)(void* userData);

// Devices: what cudaGetDeviceProperties and cudaDeviceGetAttribute
// describe, the limits and the flags.
struct CUuuid_st {
  // Raw bytes, not a string: a zero may occur anywhere, so compare with memcmp rather than strcmp.
  // Where char is signed, convert to unsigned char before printing hex, or 0xF0 comes out as
  // fffffff0.
  char bytes[16];
};
typedef struct CUuuid_st cudaUUID_t;

// Every field of CUDA 12's struct, those CUDA 13 dropped (clockRate,
// computeMode, ...) included, since older programs read them, and those
// CUDA 13 added.
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  // Eight raw bytes like the UUID, with no terminator.
  char luid[8];
  unsigned int luidDeviceNodeMask;
  // Byte counts are size_t because a 32-bit int stops just short of 2 GiB.
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  // Limits the product of the three block dimensions, separately from the limit on each one below.
  // With a total of 1024 and per-dimension limits of 1024, 1024 and 64, a 64 x 32 x 1 block passes
  // every dimension but holds 2048 threads and is too large.
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  size_t totalConstMem;
  // Compute capability in two parts: 8.6 is major 8 and minor 6. An ordering test must compare
  // major first, since 7.5 is older than 8.0 although its minor is greater.
  int major;
  int minor;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int maxTexture1D;
  int maxTexture1DMipmap;
  int maxTexture1DLinear;
  int maxTexture2D[2];
  int maxTexture2DMipmap[2];
  // Width, height and pitch, in that order; the third entry is not a depth, as it is in
  // maxTexture3D. The attribute list below gives the same three as separate values.
  int maxTexture2DLinear[3];
  int maxTexture2DGather[2];
  int maxTexture3D[3];
  int maxTexture3DAlt[3];
  int maxTextureCubemap;
  int maxTexture1DLayered[2];
  // Width, height and number of layers. The one-dimensional and cubemap layered arrays have two
  // entries, width and then layers.
  int maxTexture2DLayered[3];
  int maxTextureCubemapLayered[2];
  int maxSurface1D;
  int maxSurface2D[2];
  int maxSurface3D[3];
  int maxSurface1DLayered[2];
  int maxSurface2DLayered[3];
  int maxSurfaceCubemap;
  int maxSurfaceCubemapLayered[2];
  size_t surfaceAlignment;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;  // kHz
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  int streamPrioritiesSupported;
  int globalL1CacheSupported;
  int localL1CacheSupported;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int multiGpuBoardGroupID;
  int hostNativeAtomicSupported;
  int singleToDoublePrecisionPerfRatio;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int canUseHostPointerForRegisteredMem;
  int cooperativeLaunch;
  int cooperativeMultiDeviceLaunch;
  // The larger limit that a kernel gets only by asking for it, whereas sharedMemPerBlock is what
  // holds without asking.
  size_t sharedMemPerBlockOptin;
  int pageableMemoryAccessUsesHostPageTables;
  int directManagedMemAccessFromHost;
  int maxBlocksPerMultiProcessor;
  int accessPolicyMaxWindowSize;
  size_t reservedSharedMemPerBlock;
  int hostRegisterSupported;
  int sparseCudaArraySupported;
  int hostRegisterReadOnlySupported;
  int timelineSemaphoreInteropSupported;
  int memoryPoolsSupported;
  int gpuDirectRDMASupported;
  // A bit mask of cudaFlushGPUDirectRDMAWritesOptions values, so test it with & and not with ==.
  unsigned int gpuDirectRDMAFlushWritesOptions;
  int gpuDirectRDMAWritesOrdering;
  // A bit mask too, built from cudaMemAllocationHandleType: 0x3 would mean both POSIX file
  // descriptors and Win32 handles.
  unsigned int memoryPoolSupportedHandleTypes;
  int deferredMappingCudaArraySupported;
  int ipcEventSupported;
  int clusterLaunch;
  int unifiedFunctionPointers;
  int deviceNumaConfig;
  int deviceNumaId;
  int mpsEnabled;
  int hostNumaId;
  unsigned int gpuPciDeviceID;
  unsigned int gpuPciSubsystemID;
  int hostNumaMultinodeIpcSupported;
  // Spare room: with 4-byte ints it is 224 bytes. A new field taken out of it, with the count
  // reduced to match, keeps sizeof and all earlier offsets, which callers and runtime must agree
  // on as the struct is filled through a pointer.
  int reserved[56];
};

// CUDA's full list.
enum cudaDeviceAttr {
  // One integer is asked for per attribute, so each array field of cudaDeviceProp is spread over
  // several numbers: maxTexture2DLinear[0], [1] and [2] answer to 70, 71 and 72. A limit changed
  // in one place has to change in the other, or the two queries disagree.
  cudaDevAttrMaxThreadsPerBlock = 1, cudaDevAttrMaxBlockDimX = 2, cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4, cudaDevAttrMaxGridDimX = 5, cudaDevAttrMaxGridDimY = 6, cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8, cudaDevAttrTotalConstantMemory = 9, cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11, cudaDevAttrMaxRegistersPerBlock = 12, cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14, cudaDevAttrGpuOverlap = 15, cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17, cudaDevAttrIntegrated = 18, cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20, cudaDevAttrMaxTexture1DWidth = 21, cudaDevAttrMaxTexture2DWidth = 22,
  cudaDevAttrMaxTexture2DHeight = 23, cudaDevAttrMaxTexture3DWidth = 24, cudaDevAttrMaxTexture3DHeight = 25,
  cudaDevAttrMaxTexture3DDepth = 26, cudaDevAttrMaxTexture2DLayeredWidth = 27,
  cudaDevAttrMaxTexture2DLayeredHeight = 28, cudaDevAttrMaxTexture2DLayeredLayers = 29,
  cudaDevAttrSurfaceAlignment = 30, cudaDevAttrConcurrentKernels = 31, cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33, cudaDevAttrPciDeviceId = 34, cudaDevAttrTccDriver = 35, cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37, cudaDevAttrL2CacheSize = 38, cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40, cudaDevAttrUnifiedAddressing = 41, cudaDevAttrMaxTexture1DLayeredWidth = 42,
  cudaDevAttrMaxTexture1DLayeredLayers = 43, cudaDevAttrMaxTexture2DGatherWidth = 45,
  cudaDevAttrMaxTexture2DGatherHeight = 46, cudaDevAttrMaxTexture3DWidthAlt = 47,
  cudaDevAttrMaxTexture3DHeightAlt = 48, cudaDevAttrMaxTexture3DDepthAlt = 49, cudaDevAttrPciDomainId = 50,
  cudaDevAttrTexturePitchAlignment = 51, cudaDevAttrMaxTextureCubemapWidth = 52,
  cudaDevAttrMaxTextureCubemapLayeredWidth = 53, cudaDevAttrMaxTextureCubemapLayeredLayers = 54,
  cudaDevAttrMaxSurface1DWidth = 55, cudaDevAttrMaxSurface2DWidth = 56, cudaDevAttrMaxSurface2DHeight = 57,
  cudaDevAttrMaxSurface3DWidth = 58, cudaDevAttrMaxSurface3DHeight = 59, cudaDevAttrMaxSurface3DDepth = 60,
  cudaDevAttrMaxSurface1DLayeredWidth = 61, cudaDevAttrMaxSurface1DLayeredLayers = 62,
  cudaDevAttrMaxSurface2DLayeredWidth = 63, cudaDevAttrMaxSurface2DLayeredHeight = 64,
  cudaDevAttrMaxSurface2DLayeredLayers = 65, cudaDevAttrMaxSurfaceCubemapWidth = 66,
  cudaDevAttrMaxSurfaceCubemapLayeredWidth = 67, cudaDevAttrMaxSurfaceCubemapLayeredLayers = 68,
  cudaDevAttrMaxTexture1DLinearWidth = 69, cudaDevAttrMaxTexture2DLinearWidth = 70,
  cudaDevAttrMaxTexture2DLinearHeight = 71, cudaDevAttrMaxTexture2DLinearPitch = 72,
  cudaDevAttrMaxTexture2DMipmappedWidth = 73, cudaDevAttrMaxTexture2DMipmappedHeight = 74,
  cudaDevAttrComputeCapabilityMajor = 75, cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxTexture1DMipmappedWidth = 77, cudaDevAttrStreamPrioritiesSupported = 78,
  cudaDevAttrGlobalL1CacheSupported = 79, cudaDevAttrLocalL1CacheSupported = 80,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81, cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83, cudaDevAttrIsMultiGpuBoard = 84, cudaDevAttrMultiGpuBoardGroupID = 85,
  cudaDevAttrHostNativeAtomicSupported = 86, cudaDevAttrSingleToDoublePrecisionPerfRatio = 87,
  cudaDevAttrPageableMemoryAccess = 88, cudaDevAttrConcurrentManagedAccess = 89,
  cudaDevAttrComputePreemptionSupported = 90, cudaDevAttrCanUseHostPointerForRegisteredMem = 91,
  cudaDevAttrReserved92 = 92, cudaDevAttrReserved93 = 93, cudaDevAttrReserved94 = 94,
  cudaDevAttrCooperativeLaunch = 95, cudaDevAttrReserved96 = 96, cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrCanFlushRemoteWrites = 98, cudaDevAttrHostRegisterSupported = 99,
  cudaDevAttrPageableMemoryAccessUsesHostPageTables = 100, cudaDevAttrDirectManagedMemAccessFromHost = 101,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106, cudaDevAttrMaxPersistingL2CacheSize = 108,
  cudaDevAttrMaxAccessPolicyWindowSize = 109, cudaDevAttrReservedSharedMemoryPerBlock = 111,
  cudaDevAttrSparseCudaArraySupported = 112, cudaDevAttrHostRegisterReadOnlySupported = 113,
  cudaDevAttrTimelineSemaphoreInteropSupported = 114, cudaDevAttrMemoryPoolsSupported = 115,
  cudaDevAttrGPUDirectRDMASupported = 116, cudaDevAttrGPUDirectRDMAFlushWritesOptions = 117,
  cudaDevAttrGPUDirectRDMAWritesOrdering = 118, cudaDevAttrMemoryPoolSupportedHandleTypes = 119,
  cudaDevAttrClusterLaunch = 120, cudaDevAttrDeferredMappingCudaArraySupported = 121, cudaDevAttrReserved122 = 122,
  cudaDevAttrReserved123 = 123, cudaDevAttrReserved124 = 124, cudaDevAttrIpcEventSupport = 125,
  cudaDevAttrMemSyncDomainCount = 126, cudaDevAttrReserved127 = 127, cudaDevAttrReserved128 = 128,
  cudaDevAttrReserved129 = 129, cudaDevAttrNumaConfig = 130, cudaDevAttrNumaId = 131, cudaDevAttrReserved132 = 132,
  cudaDevAttrMpsEnabled = 133, cudaDevAttrHostNumaId = 134, cudaDevAttrD3D12CigSupported = 135,
  cudaDevAttrVulkanCigSupported = 138, cudaDevAttrGpuPciDeviceId = 139, cudaDevAttrGpuPciSubsystemId = 140,
  cudaDevAttrReserved141 = 141, cudaDevAttrHostNumaMemoryPoolsSupported = 142,
  cudaDevAttrHostNumaMultinodeIpcSupported = 143, cudaDevAttrHostMemoryPoolsSupported = 144,
  // cudaDevAttrMax has no initialiser and so becomes one more than the enumerator before it, 147 +
  // 1 = 148. Its place matters: moved behind the aliases below, it would follow 114 and become
  // 115. New attributes with higher numbers belong before it.
  cudaDevAttrReserved145 = 145, cudaDevAttrOnlyPartialHostNativeAtomicSupported = 147, cudaDevAttrMax,
  // CUDA 12's names for what CUDA 13 renamed.
  cudaDevAttrCooperativeMultiDeviceLaunch = 96, cudaDevAttrMaxTimelineSemaphoreInteropSupported = 114
};

enum cudaLimit {
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02,
  cudaLimitDevRuntimeSyncDepth = 0x03,
  cudaLimitDevRuntimePendingLaunchCount = 0x04,
  cudaLimitMaxL2FetchGranularity = 0x05,
  cudaLimitPersistingL2CacheSize = 0x06
};

// The computeMode field of cudaDeviceProp and cudaDevAttrComputeMode report these values as plain
// ints.
enum cudaComputeMode {
  cudaComputeModeDefault = 0,
  cudaComputeModeExclusive = 1,
  cudaComputeModeProhibited = 2,
  cudaComputeModeExclusiveProcess = 3
};

// Auto is zero, the absence of any scheduling bit, so it cannot be tested with &. Mask with
// cudaDeviceScheduleMask first and compare the result with 0.
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
// The older name for cudaDeviceScheduleBlockingSync, with the same value.
#define cudaDeviceBlockingSync 0x04
// Covers the three scheduling bits, 0x01 | 0x02 | 0x04. For flags of 0x0C, & 0x07 gives 0x04,
// blocking sync, and drops the 0x08 of cudaDeviceMapHost.
#define cudaDeviceScheduleMask 0x07
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10
#define cudaDeviceSyncMemops 0x80
// Wider than the flags defined here, which together make 0x9f; bits 0x20 and 0x40 lie inside the
// mask without a name in this list.
#define cudaDeviceMask 0xff
// Belongs to the separate flags argument of cudaInitDevice and says that its device flags are to
// be used. It has the same value as cudaDeviceScheduleSpin, so swapping the two arguments compiles
// silently.
#define cudaInitDeviceFlagsAreValid 0x01

#define cudaPeerAccessDefault 0x00
// Negative, so that these ids cannot be mistaken for a device number, which counts from 0. Check
// for them before using an id as an array index.
#define cudaCpuDeviceId ((int)-1)
#define cudaInvalidDeviceId ((int)-2)

// Memory: page-locked host memory, managed memory and what a pointer is.
#define cudaHostAllocDefault 0x00
// Single bits that combine with |: portable and write-combined memory is 0x01 | 0x04 = 0x05.
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
// A separate family from the allocation flags. Portable and Mapped have the same values in both,
// but 0x04 means I/O memory here and write-combined there, so flags must not be carried from one
// call to the other.
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08
#define cudaMemAttachGlobal 0x01
#define cudaMemAttachHost 0x02
#define cudaMemAttachSingle 0x04

enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3
};

struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
  // long is 8 bytes on 64-bit Linux but 4 on Windows, so this padding is 64 bytes on one and 32 on
  // the other, and sizeof the struct differs between them.
  long reserved[8];
};

enum cudaMemoryAdvise {
  // Advice comes in pairs: an odd value sets a property and the next even one clears it, so 3 is
  // undone by 4. Zero is no advice at all.
  cudaMemAdviseSetReadMostly = 1,
  cudaMemAdviseUnsetReadMostly = 2,
  cudaMemAdviseSetPreferredLocation = 3,
  cudaMemAdviseUnsetPreferredLocation = 4,
  cudaMemAdviseSetAccessedBy = 5,
  cudaMemAdviseUnsetAccessedBy = 6
};

enum cudaMemLocationType {
  cudaMemLocationTypeInvalid = 0,
  // Shares 0 with Invalid, so the two cannot be told apart at run time or both be cases of a
  // switch. A zero-filled cudaMemLocation has this type.
  cudaMemLocationTypeNone = 0,
  cudaMemLocationTypeDevice = 1,
  cudaMemLocationTypeHost = 2,
  cudaMemLocationTypeHostNuma = 3,
  cudaMemLocationTypeHostNumaCurrent = 4
};

struct cudaMemLocation {
  enum cudaMemLocationType type;
  // Its meaning depends on type: a device number for Device, a NUMA node for HostNuma. For Host it
  // carries no information, so compare locations by type first.
  int id;
};

// Memory pools: the stream-ordered allocator's pools of device memory.
struct CUmemPoolHandle_st;
typedef CUmemPoolHandle_st* cudaMemPool_t;
typedef uint64_t cuuint64_t;

enum cudaMemPoolAttr {
  // The attribute decides what the untyped value pointer of the pool calls refers to: an int for
  // the three reuse switches, a cuuint64_t from the release threshold on. Passing the address of
  // an int for one of the latter lets 8 bytes be accessed where only 4 exist.
  cudaMemPoolReuseFollowEventDependencies = 0x1,
  cudaMemPoolReuseAllowOpportunistic = 0x2,
  cudaMemPoolReuseAllowInternalDependencies = 0x3,
  cudaMemPoolAttrReleaseThreshold = 0x4,
  cudaMemPoolAttrReservedMemCurrent = 0x5,
  cudaMemPoolAttrReservedMemHigh = 0x6,
  cudaMemPoolAttrUsedMemCurrent = 0x7,
  cudaMemPoolAttrUsedMemHigh = 0x8
};

enum cudaMemAllocationType {
  cudaMemAllocationTypeInvalid = 0x0,
  cudaMemAllocationTypePinned = 0x1,
  // Not an allocation type. Its value needs 31 bits, which keeps the enum at least 32 bits wide
  // whatever the compiler would choose for 0 and 1.
  cudaMemAllocationTypeMax = 0x7FFFFFFF
};

enum cudaMemAllocationHandleType {
  cudaMemHandleTypeNone = 0x0,
  cudaMemHandleTypePosixFileDescriptor = 0x1,
  cudaMemHandleTypeWin32 = 0x2,
  cudaMemHandleTypeWin32Kmt = 0x4,
  cudaMemHandleTypeFabric = 0x8
};

// Zero the whole struct before filling it in, so that the reserved bytes and an unset maxSize hold
// defined values.
struct cudaMemPoolProps {
  enum cudaMemAllocationType allocType;
  // Holds one or more handle type bits. In C++ the | of two enumerators yields an int, so a
  // combination needs a cast back to the enum before it can be stored here.
  enum cudaMemAllocationHandleType handleTypes;
  struct cudaMemLocation location;
  void* win32SecurityAttributes;
  size_t maxSize;  // 0: as large as the device
  unsigned short usage;
  // Fills the struct up: with 8-byte pointers and 4-byte enums the fields before usage take 32
  // bytes, and 32 + 2 + 54 = 88 is a multiple of 8, so no tail padding follows.
  unsigned char reserved[54];
};

enum cudaMemAccessFlags {
  cudaMemAccessFlagsProtNone = 0x0,
  cudaMemAccessFlagsProtRead = 0x1,
  // Contains the read bit (0x3 = 0x1 | 0x2). The 0x2 alone has no name, so there is no write-only
  // access.
  cudaMemAccessFlagsProtReadWrite = 0x3
};

struct cudaMemAccessDesc {
  struct cudaMemLocation location;
  enum cudaMemAccessFlags flags;
};

struct cudaMemPoolPtrExportData {
  // Opaque to the program, which hands all 64 bytes on unchanged to the process that imports the
  // pointer.
  unsigned char reserved[64];
};

// Peer devices.
enum cudaDeviceP2PAttr {
  cudaDevP2PAttrPerformanceRank = 1,
  cudaDevP2PAttrAccessSupported = 2,
  cudaDevP2PAttrNativeAtomicSupported = 3,
  cudaDevP2PAttrCudaArrayAccessSupported = 4
};

enum cudaFlushGPUDirectRDMAWritesTarget { cudaFlushGPUDirectRDMAWritesTargetCurrentDevice = 0 };
enum cudaFlushGPUDirectRDMAWritesScope {
  cudaFlushGPUDirectRDMAWritesToOwner = 100,
  cudaFlushGPUDirectRDMAWritesToAllDevices = 200
};
enum cudaFlushGPUDirectRDMAWritesOptions {
  cudaFlushGPUDirectRDMAWritesOptionHost = 1 << 0,
  cudaFlushGPUDirectRDMAWritesOptionMemOps = 1 << 1
};

// Streams and events.
#define cudaStreamLegacy ((cudaStream_t)0x1)
// The special handles are small integers cast to pointers, not addresses of stream objects, so
// code that takes a cudaStream_t must compare against them before it dereferences. The cast also
// keeps them out of constant expressions: they cannot be case labels or initialise a constexpr
// variable.
#define cudaStreamPerThread ((cudaStream_t)0x2)
// This and cudaStreamNonBlocking are creation flags, not handles, despite the similar names.
// cudaStreamNonBlocking equals 0x1, the number behind cudaStreamLegacy, and only the cast type
// keeps the two apart.
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
// Device code's special streams: a grid launched into the first runs on its
// own, one into the second after the launching grid and all its other work.
#define cudaStreamFireAndForget ((cudaStream_t)0x3)
#define cudaStreamTailLaunch ((cudaStream_t)0x4)
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
// CUDA requires this flag alongside cudaEventInterprocess, so an event shared between processes is
// created with 0x02 | 0x04 = 0x06.
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04
// Record and wait flags are for their own calls and reuse the small numbers of the creation flags:
// 0x01 is blocking sync when creating an event but external when recording or waiting.
#define cudaEventRecordDefault 0x00
#define cudaEventRecordExternal 0x01
#define cudaEventWaitDefault 0x00
#define cudaEventWaitExternal 0x01

// Stream and launch attributes. The L2 access policy is kept and reported
// back; the host's caches take no hints.
enum cudaAccessProperty {
  cudaAccessPropertyNormal = 0,
  cudaAccessPropertyStreaming = 1,
  cudaAccessPropertyPersisting = 2
};

struct cudaAccessPolicyWindow {
  void* base_ptr;
  size_t num_bytes;
  // A fraction from 0 to 1, the share of the window that gets hitProp while the rest gets
  // missProp. With 0.25 on a window of 4 MiB, about 1 MiB is treated as hitProp.
  float hitRatio;
  enum cudaAccessProperty hitProp;
  enum cudaAccessProperty missProp;
};

enum cudaSynchronizationPolicy {
  // Numbered from 1, so a zero-filled attribute value does not hold a named policy; Auto has to be
  // stored explicitly.
  cudaSyncPolicyAuto = 1,
  cudaSyncPolicySpin = 2,
  cudaSyncPolicyYield = 3,
  cudaSyncPolicyBlockingSync = 4
};

enum cudaClusterSchedulingPolicy {
  cudaClusterSchedulingPolicyDefault = 0,
  cudaClusterSchedulingPolicySpread = 1,
  cudaClusterSchedulingPolicyLoadBalancing = 2
};

enum cudaLaunchMemSyncDomain { cudaLaunchMemSyncDomainDefault = 0, cudaLaunchMemSyncDomainRemote = 1 };

struct cudaLaunchMemSyncDomainMap_st {
  // Indexed by name instead of by number: each member gives the hardware domain for the logical
  // domain of that name in cudaLaunchMemSyncDomain. The trailing underscore is needed because
  // default is a keyword.
  unsigned char default_;
  unsigned char remote;
};
typedef struct cudaLaunchMemSyncDomainMap_st cudaLaunchMemSyncDomainMap;

enum cudaLaunchAttributeID {
  // The id tells which member of cudaLaunchAttributeValue is in use. Ignore is zero, so a
  // zero-filled entry asks for nothing. The number 11 is left out, so do not use these ids as a
  // dense index.
  cudaLaunchAttributeIgnore = 0,
  cudaLaunchAttributeAccessPolicyWindow = 1,
  cudaLaunchAttributeCooperative = 2,
  cudaLaunchAttributeSynchronizationPolicy = 3,
  cudaLaunchAttributeClusterDimension = 4,
  cudaLaunchAttributeClusterSchedulingPolicyPreference = 5,
  cudaLaunchAttributeProgrammaticStreamSerialization = 6,
  cudaLaunchAttributeProgrammaticEvent = 7,
  cudaLaunchAttributePriority = 8,
  cudaLaunchAttributeMemSyncDomainMap = 9,
  cudaLaunchAttributeMemSyncDomain = 10,
  cudaLaunchAttributeLaunchCompletionEvent = 12,
  cudaLaunchAttributeDeviceUpdatableKernelNode = 13,
  cudaLaunchAttributePreferredSharedMemoryCarveout = 14
};

union cudaLaunchAttributeValue {
  // Fixes the union at 64 bytes or more, so a new small member leaves its size alone; the largest
  // other member, the access policy window, takes 32 with 8-byte pointers. As the first member it
  // is also what {} initialises, which zeroes all 64 bytes. Nothing in the union records which
  // member was written, so the id must travel with it.
  char pad[64];
  struct cudaAccessPolicyWindow accessPolicyWindow;
  int cooperative;
  enum cudaSynchronizationPolicy syncPolicy;
  struct {
    unsigned int x, y, z;
  } clusterDim;
  enum cudaClusterSchedulingPolicy clusterSchedulingPolicyPreference;
  int programmaticStreamSerializationAllowed;
  struct {
    cudaEvent_t event;
    int flags;
    int triggerAtBlockStart;
  } programmaticEvent;
  // CUDA counts priorities downwards: a lower number is more urgent, so -1 goes before 0.
  int priority;
  cudaLaunchMemSyncDomainMap memSyncDomainMap;
  enum cudaLaunchMemSyncDomain memSyncDomain;
  struct {
    cudaEvent_t event;
    int flags;
  } launchCompletionEvent;
  unsigned int sharedMemCarveout;
};

// Stream attributes are the launch attributes under another name: same ids, same union. An
// overload cannot tell the stream and launch types apart, and a change to the union reaches both.
typedef enum cudaLaunchAttributeID cudaStreamAttrID;
typedef union cudaLaunchAttributeValue cudaStreamAttrValue;
// Only these five ids have a stream spelling. As macros they expand to the launch enumerators, so
// both spellings compare equal and cannot both be cases of one switch.
#define cudaStreamAttributeAccessPolicyWindow cudaLaunchAttributeAccessPolicyWindow
#define cudaStreamAttributeSynchronizationPolicy cudaLaunchAttributeSynchronizationPolicy
#define cudaStreamAttributeMemSyncDomainMap cudaLaunchAttributeMemSyncDomainMap
#define cudaStreamAttributeMemSyncDomain cudaLaunchAttributeMemSyncDomain
#define cudaStreamAttributePriority cudaLaunchAttributePriority

// The built-in index variables; each worker thread sets its own before it
// runs a kernel thread. Defined inline with constant initialisers so that
// every use is a plain thread-local access, without an init wrapper call.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
// Extents start at 1 rather than 0 so that dividing by them, or taking a remainder, is defined
// before any launch. These variables are not const, and a worker keeps its values until they are
// set again, so all four must be brought up to date together when it moves to another kernel
// thread or launch.
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};
