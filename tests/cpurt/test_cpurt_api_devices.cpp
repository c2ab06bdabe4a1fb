// The runtime API's errors and devices: the names and texts of the codes,
// sticky errors and cudaDeviceReset, what the device properties and
// attributes say, limits, flags, versions, bus ids and peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

// Drives the host API through success and failure and compares the code each call returns, and
// often the last error left behind, with the code wanted, mostly by looping over a table of cases.
// The fixture class adds nothing to its base; members such as blocks0_ and registered0_ are the
// baselines that the live counts are compared with. The hooks calls change the runtime under test:
// they set the number of devices or the capacity, or raise a sticky error without a kernel. Order
// matters within a test, since a sticky error fails later calls until cudaDeviceReset, and a reset
// ends the handles made before it.
class CpuRuntimeApi : public kylcu_test::ApiTest {};

// --- errors -------------------------------------------------------------------

// CUDA 13's codes (134 of them, the deprecated API failure base included)
// and our two each have a name of their own and a text; anything else is
// unrecognised.
TEST_F(CpuRuntimeApi, EveryCodeHasItsOwnNameAndAText) {
  // Both sets grow over the whole scan, so a clash is found between any two codes however far
  // apart their numbers are.
  std::set<std::string> names, texts;
  int known = 0;
  // The scan runs past 10000, the number of the API failure base, and casts each integer to the
  // enum. Numbers between the codes are therefore tested too: each must give the unrecognised name
  // and the same words as its text.
  for (int v = 0; v <= 10001; ++v) {
    const cudaError_t e = cudaError_t(v);
    const std::string name = cudaGetErrorName(e), text = cudaGetErrorString(e);
    if (name == "unrecognized error code") {
      EXPECT_EQ(text, "unrecognized error code") << v;
      continue;
    }
    ++known;
    // rfind with position 0 can only match at the start, so this is a prefix test: each name
    // begins with cuda or kylcu.
    EXPECT_TRUE(name.rfind("cuda", 0) == 0 || name.rfind("kylcu", 0) == 0) << v << " " << name;
    EXPECT_FALSE(text.empty()) << name;
    // insert returns false in second when the string is already there, which is how a duplicate
    // shows up.
    EXPECT_TRUE(names.insert(name).second) << "two codes named " << name;
    EXPECT_TRUE(texts.insert(text).second) << "two codes with the text " << text;
  }
  // The total is exact, so a code added to or dropped from the runtime fails here until this
  // number is changed with it. It also catches a code that has lost its name, which the loop alone
  // would skip as unrecognised.
  EXPECT_EQ(known, 138);
  // The numbers are written out because callers may store or print them: a renumbered enum would
  // still agree with itself, but not with this table.
  const struct {
    cudaError_t code;
    int value;
    const char* name;
  } cases[] = {
      {cudaSuccess, 0, "cudaSuccess"},
      {cudaErrorInvalidPitchValue, 12, "cudaErrorInvalidPitchValue"},
      {cudaErrorInvalidSymbol, 13, "cudaErrorInvalidSymbol"},
      {cudaErrorInvalidHostPointer, 16, "cudaErrorInvalidHostPointer"},
      {cudaErrorUnsupportedLimit, 215, "cudaErrorUnsupportedLimit"},
      {cudaErrorPeerAccessUnsupported, 217, "cudaErrorPeerAccessUnsupported"},
      {cudaErrorPeerAccessNotEnabled, 705, "cudaErrorPeerAccessNotEnabled"},
      {cudaErrorAssert, 710, "cudaErrorAssert"},
      {cudaErrorHostMemoryAlreadyRegistered, 712, "cudaErrorHostMemoryAlreadyRegistered"},
      {cudaErrorHostMemoryNotRegistered, 713, "cudaErrorHostMemoryNotRegistered"},
      {cudaErrorCooperativeLaunchTooLarge, 720, "cudaErrorCooperativeLaunchTooLarge"},
      {cudaErrorNotSupported, 801, "cudaErrorNotSupported"},
      {cudaErrorStreamCaptureUnsupported, 900, "cudaErrorStreamCaptureUnsupported"},
      {cudaErrorInvalidResourceConfiguration, 915, "cudaErrorInvalidResourceConfiguration"},
      {cudaErrorUnknown, 999, "cudaErrorUnknown"},
      {kylcuErrorBarrierDeadlock, 1001, "kylcuErrorBarrierDeadlock"},
      {kylcuErrorWarpMask, 1002, "kylcuErrorWarpMask"},
      {kylcuErrorRace, 1003, "kylcuErrorRace"},
      {kylcuErrorUninitializedRead, 1004, "kylcuErrorUninitializedRead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(c.code), c.value) << c.name;
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorName(cudaError_t(12345)), "unrecognized error code");
}

// Every call that needs the device reports the sticky error and does
// nothing; cudaDeviceReset clears it.
TEST_F(CpuRuntimeApi, AStickyErrorFailsEveryCallUntilTheDeviceIsReset) {
  // The block and the stream must exist before the error is raised, since creating either
  // afterwards would fail. The calls below then have valid arguments, so the sticky error is the
  // only reason left for them to fail.
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  char host[64] = {};
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Sets the error directly, with no kernel run, so nothing but the error itself has changed on
  // the device.
  hooks::raise_sticky_error(cudaErrorAssert);
  int ran = 0;
  // Shared by the allocating calls in the table. It stays null only if none of them hands out
  // memory, which is checked once after the loop.
  void* out = nullptr;
  // The lambdas capture locals by reference, so the table holds std::function and not plain
  // function pointers. A new API call that needs the device can be covered by adding one row.
  const struct {
    const char* name;
    std::function<cudaError_t()> call;
  } calls[] = {
      {"cudaMalloc", [&] { return cudaMalloc(&out, 8); }},
      {"cudaMallocManaged", [&] { return cudaMallocManaged(&out, 8); }},
      {"cudaMallocHost", [&] { return cudaMallocHost(&out, 8); }},
      {"cudaMallocPitch", [&] { size_t p; return cudaMallocPitch(&out, &p, 8, 8); }},
      {"cudaHostRegister", [&] { return cudaHostRegister(host, sizeof host, 0); }},
      {"cudaMemcpy", [&] { return cudaMemcpy(d, host, 8, cudaMemcpyHostToDevice); }},
      {"cudaMemcpy2D", [&] { return cudaMemcpy2D(d, 8, host, 8, 8, 2, cudaMemcpyHostToDevice); }},
      {"cudaMemset", [&] { return cudaMemset(d, 1, 8); }},
      {"cudaMemGetInfo", [&] { size_t f, t; return cudaMemGetInfo(&f, &t); }},
      {"cudaPointerGetAttributes", [&] { cudaPointerAttributes a; return cudaPointerGetAttributes(&a, d); }},
      {"cudaDeviceSynchronize", [&] { return cudaDeviceSynchronize(); }},
      {"cudaGetDeviceProperties", [&] { cudaDeviceProp p; return cudaGetDeviceProperties(&p, 0); }},
      {"cudaDeviceGetAttribute", [&] { int v; return cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 0); }},
      {"cudaDeviceSetLimit", [&] { return cudaDeviceSetLimit(cudaLimitStackSize, 4096); }},
      {"cudaSetDeviceFlags", [&] { return cudaSetDeviceFlags(cudaDeviceScheduleSpin); }},
      {"cudaStreamCreate", [&] { cudaStream_t t; return cudaStreamCreate(&t); }},
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(s); }},
      {"cudaLaunchHostFunc", [&] { return cudaLaunchHostFunc(s, [](void* r) { ++*static_cast<int*>(r); }, &ran); }},
      {"cudaEventCreate", [&] { cudaEvent_t e; return cudaEventCreate(&e); }},
      {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(d, host, 8, cudaMemcpyHostToDevice, s); }},
      {"cudaProfilerStart", [&] { return cudaProfilerStart(); }},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(c.call(), cudaErrorAssert) << c.name;
    // For an ordinary error this read would clear the state and the next row would start from
    // success. Here it has to return the same error after each row.
    EXPECT_EQ(cudaGetLastError(), cudaErrorAssert) << c.name;
  }
  EXPECT_EQ(out, nullptr) << "a call made something while the error stood";
  EXPECT_EQ(ran, 0) << "a host function ran while the error stood";
  // The one extra block is d, allocated before the error. A higher count would mean that an
  // allocation in the table went through, a lower one that a block was lost.
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
  EXPECT_EQ(hooks::live_host_registrations(), registered0_);
  EXPECT_EQ(cudaGetLastError(), cudaErrorAssert) << "reading the error does not clear a sticky one";

  // The reset has to work while the error stands, as it is the way out of it. It also frees d, so
  // the test doesn't free that block itself.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0_) << "the reset frees the device's blocks";
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle) << "the reset destroys the device's streams";
  // Reads away the invalid handle error that the line above caused on purpose. It is an ordinary
  // error, so one read is enough.
  cudaGetLastError();
  // Reuses out to show that allocation works again after the reset.
  ASSERT_EQ(cudaMalloc(&out, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Thread 3 of the block reports a failed assertion by calling the runtime's function directly,
// with the condition's text, file, line and function name. The test looks for that condition text
// in what is printed.
__global__ void failing_assert_kf(int* reached) {
  if (threadIdx.x == 3) kylcu_cpurt::assert_fail("threadIdx.x != 3", __FILE__, __LINE__, "failing_assert_kf");
  reached[threadIdx.x] = 1;
}

// The error a failed device assert leaves is the one cudaDeviceReset clears.
TEST_F(CpuRuntimeApi, AFailedAssertInAKernelIsStickyUntilTheReset) {
  // The kernel gets the address of this host array, with one element for each of its 8 threads.
  // The array must outlive the kernel, which the cudaDeviceSynchronize below ensures by waiting
  // for it.
  int reached[8] = {};
  // Capturing starts before the launch, because the kernel prints its message whenever it runs, on
  // a thread this test doesn't control.
  testing::internal::CaptureStderr();
  // The kernel waits behind a host function until the launch is checked:
  // once it has failed, every call reports it.
  std::atomic<bool> open{false};
  // The lambda captures nothing so that it can convert to the plain function pointer the API
  // takes; the flag travels through the void pointer instead. It spins until the flag is true, and
  // so holds back the work queued behind it.
  ASSERT_EQ(cudaLaunchHostFunc(nullptr, [](void* p) {
    while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
  }, &open), cudaSuccess);
  KYLCU_LAUNCH(failing_assert_kf, 1, 8)(reached);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the kernel's failure is not the launch's";
  // The gate must open before the synchronisation, or the wait would never end: the host function
  // would spin on a flag that only this thread sets.
  open = true;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
  // Read only after the synchronisation has returned, when the kernel is done and its message is
  // complete.
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Assertion `threadIdx.x != 3` failed"), std::string::npos) << printed;
  EXPECT_EQ(cudaGetLastError(), cudaErrorAssert);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorAssert);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// One variable starts from a non-zero value and one from zeros, so the reset test can tell a real
// restore from simply clearing the memory.
__device__ int reset_counter = 7;
__device__ float reset_zeros[4];
// Registers the variable with the runtime under a name. The failure text checked in the next test
// quotes that name, so the two strings must stay the same.
static const kylcu_cpurt::symbol_entry reset_counter_entry_(reset_counter, "reset_counter",
                                                            kylcu_cpurt::symbol_kind::device);
static const kylcu_cpurt::symbol_entry reset_zeros_entry_(reset_zeros, "reset_zeros",
                                                          kylcu_cpurt::symbol_kind::device);

// A failure's own text (a symbol copy that does not fit names the
// variable) belongs to that failure: a later error gets its plain text.
TEST_F(CpuRuntimeApi, AFailuresTextDoesNotOutliveIt) {
  // A long long has 8 bytes and reset_counter has 4, so the copy can't fit and is refused with a
  // text that names the variable and its size.
  const long long wide = 1;
  ASSERT_EQ(cudaMemcpyToSymbol(reset_counter, &wide, sizeof wide), cudaErrorInvalidValue);
  // cudaGetLastError clears the error and hands back its code, yet the string asked for straight
  // afterwards must still be the detailed one. The text therefore has to survive the clearing,
  // until another error replaces it.
  const std::string text = cudaGetErrorString(cudaGetLastError());
  EXPECT_NE(text.find("`reset_counter` (4 bytes)"), std::string::npos) << text;
  // This failure has the same code as the one before but another cause. If the detailed text were
  // kept by code alone, the message about reset_counter would come back here.
  EXPECT_EQ(cudaMalloc(nullptr, 4), cudaErrorInvalidValue);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid argument");
}

// Everything of the device goes, and its variables start again from their
// first values, as when a GPU loads the program anew.
TEST_F(CpuRuntimeApi, ResetReleasesEverythingOfTheDeviceAndRestoresItsVariables) {
  // One of each kind of thing the device owns is made first, and each limit, flag and variable is
  // moved away from its first value. Otherwise the checks after the reset would pass even if it
  // did nothing.
  void *d = nullptr, *m = nullptr, *h = nullptr, *pitched = nullptr;
  size_t pitch = 0;
  static char registered[256];
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, 100), cudaSuccess);
  ASSERT_EQ(cudaMallocPitch(&pitched, &pitch, 10, 10), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&h, 100), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(registered, sizeof registered, cudaHostRegisterDefault), cudaSuccess);
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 256 * 1024), cudaSuccess);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitPrintfFifoSize, 12345), cudaSuccess);
  ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleYield), cudaSuccess);
  const int forty_two = 42;
  const float ones[4] = {1, 1, 1, 1};
  ASSERT_EQ(cudaMemcpyToSymbol(reset_counter, &forty_two, sizeof forty_two), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(reset_zeros, ones, sizeof ones), cudaSuccess);
  // The three blocks are the plain, the managed and the pitched allocation. Page-locked memory and
  // registrations have counters of their own and don't add to this one.
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 3);

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  EXPECT_EQ(hooks::live_bytes(), bytes0_);
  EXPECT_EQ(hooks::live_host_allocations(), host0_);
  EXPECT_EQ(hooks::live_host_registrations(), registered0_);
  // These four calls use handles and pointers from before the reset. Each has to be refused with
  // the error for something unknown, which shows that the runtime forgot them and didn't merely
  // lower its counters.
  EXPECT_EQ(cudaFreeHost(h), cudaErrorInvalidValue) << "the page-locked allocation went with the reset";
  EXPECT_EQ(cudaHostUnregister(registered), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
  size_t v = 0;
  // The stack limit was 256 KiB and the printf buffer 12345 bytes before the reset; they must be
  // back at 128 KiB and 1 MiB, the first values that the limits test expects as well.
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, 128u * 1024);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitPrintfFifoSize), cudaSuccess);
  EXPECT_EQ(v, 1u << 20);
  unsigned flags = 0;
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  // The yield flag set earlier is gone. The map-host flag is reported although nobody set it, as
  // the device flags test below also expects.
  EXPECT_EQ(flags, unsigned(cudaDeviceMapHost));
  // The targets start from values that differ from the expected ones, 0 against 7 and fives
  // against zeros, so a copy that wrote nothing would be noticed.
  int counter = 0;
  float zeros[4] = {5, 5, 5, 5};
  ASSERT_EQ(cudaMemcpyFromSymbol(&counter, reset_counter, sizeof counter), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(zeros, reset_zeros, sizeof zeros), cudaSuccess);
  EXPECT_EQ(counter, 7);
  for (float z : zeros) EXPECT_EQ(z, 0.0f);
  cudaGetLastError();
}

// Only the current device's memory goes.
TEST_F(CpuRuntimeApi, ResetLeavesOtherDevicesAlone) {
  // Allocations belong to the device that is current when they are made: on0 goes to device 0, and
  // on1 to device 1 after the switch. The reset then runs with device 1 current.
  hooks::set_device_count(2);
  void *on0 = nullptr, *on1 = nullptr;
  ASSERT_EQ(cudaMalloc(&on0, 64), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&on1, 64), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // For on1 even a single byte must no longer count as device memory, while for on0 all 64 bytes
  // must still lie inside a live block.
  EXPECT_FALSE(kylcu_cpurt::in_device_block(on1, 1));
  EXPECT_TRUE(kylcu_cpurt::in_device_block(on0, 64));
  // Makes device 0 current again before freeing its block. on1 isn't freed here, because the reset
  // already released it.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFree(on0), cudaSuccess);
}

// With no devices there is nothing to reset, and the call reports that instead of succeeding
// quietly.
TEST_F(CpuRuntimeApi, ResetWithoutADeviceFails) {
  hooks::set_device_count(0);
  EXPECT_EQ(cudaDeviceReset(), cudaErrorNoDevice);
  cudaGetLastError();
}

// --- device properties and attributes -----------------------------------------

TEST_F(CpuRuntimeApi, PropertiesDescribeTheCpuRuntime) {
  // The cast comes before the shift because 3 << 30 doesn't fit in a 32-bit int. The reported
  // total memory must then follow this capacity, 3221225472 bytes.
  hooks::set_capacity(size_t(3) << 30);
  cudaDeviceProp p;
  // Fills the struct with a pattern that is not zero, so a field the call leaves unwritten holds
  // garbage. Without this, the fields expected to be 0, reserved[0] among them, could pass by
  // luck.
  std::memset(&p, 0xCD, sizeof p);
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_NE(std::string(p.name).find("kylculib3 CPU runtime"), std::string::npos) << p.name;
  EXPECT_EQ(p.multiProcessorCount, int(kylcu_cpurt::worker_count()));
  // Major and minor are folded into one number, so 7 and 5 give 75.
  EXPECT_EQ(p.major * 10 + p.minor, 75);
  EXPECT_EQ(p.totalGlobalMem, size_t(3) << 30);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.maxThreadsDim[0], 1024);
  EXPECT_EQ(p.maxThreadsDim[1], 1024);
  EXPECT_EQ(p.maxThreadsDim[2], 64);
  EXPECT_EQ(p.maxGridSize[0], 0x7FFFFFFF);
  EXPECT_EQ(p.maxGridSize[1], 65535);
  EXPECT_EQ(p.maxGridSize[2], 65535);
  EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
  EXPECT_EQ(p.sharedMemPerBlockOptin, 64u * 1024);
  EXPECT_EQ(p.sharedMemPerMultiprocessor, 64u * 1024);
  EXPECT_EQ(p.maxThreadsPerMultiProcessor, 1024);
  EXPECT_EQ(p.maxBlocksPerMultiProcessor, 1);
  // The property is in kilohertz: 1000000 kHz is 10^9 ticks a second, or one tick for each
  // nanosecond.
  EXPECT_EQ(p.clockRate, 1000000) << "clock64() counts nanoseconds";
  const struct {
    const char* name;
    int value, want;
  } flags[] = {
      {"cooperativeLaunch", p.cooperativeLaunch, 1},
      {"managedMemory", p.managedMemory, 1},
      {"concurrentManagedAccess", p.concurrentManagedAccess, 1},
      {"canMapHostMemory", p.canMapHostMemory, 1},
      {"unifiedAddressing", p.unifiedAddressing, 1},
      {"hostRegisterSupported", p.hostRegisterSupported, 1},
      {"pageableMemoryAccess", p.pageableMemoryAccess, 0},
      {"integrated", p.integrated, 0},
      {"memoryPoolsSupported", p.memoryPoolsSupported, 1},
      // Compute capability 7.5's texture and surface limits.
      {"maxTexture1D", p.maxTexture1D, 131072},
      {"maxTexture2D[0]", p.maxTexture2D[0], 131072},
      {"maxTexture3D[2]", p.maxTexture3D[2], 16384},
      {"maxSurface2D[1]", p.maxSurface2D[1], 65536},
      {"maxSurfaceCubemap", p.maxSurfaceCubemap, 32768},
      {"computeMode", p.computeMode, cudaComputeModeDefault},
      {"ipcEventSupported", p.ipcEventSupported, 0},
      {"clusterLaunch", p.clusterLaunch, 0},
      {"reserved[0]", p.reserved[0], 0},
  };
  for (const auto& f : flags) EXPECT_EQ(f.value, f.want) << f.name;
}

// The body is empty, so launching it with a null pointer is fine and the outcome depends only on
// the launch's shape.
__global__ void noop_kf(int*) {}

// What the properties promise is what a launch gets.
TEST_F(CpuRuntimeApi, PropertiesAreTheLaunchLimits) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // The cases come in pairs, the last value allowed and the first one refused: 1024 and 1025
  // threads, a block depth of 64 and 65, 65535 and 65536 rows of blocks, 49152 and 49153 shared
  // bytes. The limits are read from the properties, so a changed property moves the test with it.
  const struct {
    dim3 grid, block;
    size_t shared;
    bool ok;
  } cases[] = {
      {dim3(1), dim3(unsigned(p.maxThreadsPerBlock)), 0, true},
      {dim3(1), dim3(unsigned(p.maxThreadsPerBlock) + 1), 0, false},
      {dim3(1), dim3(1, 1, unsigned(p.maxThreadsDim[2])), 0, true},
      {dim3(1), dim3(1, 1, unsigned(p.maxThreadsDim[2]) + 1), 0, false},
      {dim3(1, unsigned(p.maxGridSize[1])), dim3(1), 0, true},
      {dim3(1, unsigned(p.maxGridSize[1]) + 1), dim3(1), 0, false},
      {dim3(1), dim3(32), p.sharedMemPerBlock, true},
      {dim3(1), dim3(32), p.sharedMemPerBlock + 1, false},
  };
  for (const auto& c : cases) {
    KYLCU_LAUNCH(noop_kf, c.grid, c.block, c.shared)(nullptr);
    // A launch returns nothing, so its refusal is read from the last error. Reading also clears
    // it, which keeps a refused case from spoiling the next one. Only success or failure is
    // compared, not which error it was.
    EXPECT_EQ(cudaGetLastError() == cudaSuccess, c.ok)
        << c.grid.x << "x" << c.grid.y << " blocks of " << c.block.x << "x" << c.block.y << "x" << c.block.z
        << ", " << c.shared << " shared bytes";
  }
}

// Each attribute is the property that says the same, for every attribute
// the properties hold.
TEST_F(CpuRuntimeApi, AttributesAgreeWithTheProperties) {
  // Two devices are needed because some values differ between them, such as the PCI bus id; an
  // attribute that ignored its device argument would pass with device 0 alone.
  hooks::set_device_count(2);
  for (int dev : {0, 1}) {
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, dev), cudaSuccess);
    // The wanted value is a long long so that both the int and the size_t properties fit. The
    // table is built anew for each device from that device's properties.
    const struct {
      cudaDeviceAttr attr;
      long long want;
    } cases[] = {
        {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
        {cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0]},
        {cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1]},
        {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
        {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
        {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
        {cudaDevAttrMaxGridDimZ, p.maxGridSize[2]},
        {cudaDevAttrMaxSharedMemoryPerBlock, (long long)p.sharedMemPerBlock},
        {cudaDevAttrTotalConstantMemory, (long long)p.totalConstMem},
        {cudaDevAttrWarpSize, p.warpSize},
        {cudaDevAttrMaxPitch, (long long)p.memPitch},
        {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
        {cudaDevAttrClockRate, p.clockRate},
        {cudaDevAttrTextureAlignment, (long long)p.textureAlignment},
        {cudaDevAttrGpuOverlap, p.deviceOverlap},
        {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
        {cudaDevAttrKernelExecTimeout, p.kernelExecTimeoutEnabled},
        {cudaDevAttrIntegrated, p.integrated},
        {cudaDevAttrCanMapHostMemory, p.canMapHostMemory},
        {cudaDevAttrComputeMode, p.computeMode},
        {cudaDevAttrMaxTexture1DWidth, p.maxTexture1D},
        {cudaDevAttrMaxTexture2DWidth, p.maxTexture2D[0]},
        {cudaDevAttrMaxTexture2DHeight, p.maxTexture2D[1]},
        {cudaDevAttrMaxTexture3DWidth, p.maxTexture3D[0]},
        {cudaDevAttrMaxTexture3DHeight, p.maxTexture3D[1]},
        {cudaDevAttrMaxTexture3DDepth, p.maxTexture3D[2]},
        {cudaDevAttrMaxTexture2DLayeredWidth, p.maxTexture2DLayered[0]},
        {cudaDevAttrMaxTexture2DLayeredHeight, p.maxTexture2DLayered[1]},
        {cudaDevAttrMaxTexture2DLayeredLayers, p.maxTexture2DLayered[2]},
        {cudaDevAttrSurfaceAlignment, (long long)p.surfaceAlignment},
        {cudaDevAttrConcurrentKernels, p.concurrentKernels},
        {cudaDevAttrEccEnabled, p.ECCEnabled},
        {cudaDevAttrPciBusId, p.pciBusID},
        {cudaDevAttrPciDeviceId, p.pciDeviceID},
        {cudaDevAttrTccDriver, p.tccDriver},
        {cudaDevAttrMemoryClockRate, p.memoryClockRate},
        {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
        {cudaDevAttrL2CacheSize, p.l2CacheSize},
        {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
        {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
        {cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
        {cudaDevAttrMaxTexture1DLayeredWidth, p.maxTexture1DLayered[0]},
        {cudaDevAttrMaxTexture1DLayeredLayers, p.maxTexture1DLayered[1]},
        {cudaDevAttrMaxTexture2DGatherWidth, p.maxTexture2DGather[0]},
        {cudaDevAttrMaxTexture2DGatherHeight, p.maxTexture2DGather[1]},
        {cudaDevAttrMaxTexture3DWidthAlt, p.maxTexture3DAlt[0]},
        {cudaDevAttrMaxTexture3DHeightAlt, p.maxTexture3DAlt[1]},
        {cudaDevAttrMaxTexture3DDepthAlt, p.maxTexture3DAlt[2]},
        {cudaDevAttrPciDomainId, p.pciDomainID},
        {cudaDevAttrTexturePitchAlignment, (long long)p.texturePitchAlignment},
        {cudaDevAttrMaxTextureCubemapWidth, p.maxTextureCubemap},
        {cudaDevAttrMaxTextureCubemapLayeredWidth, p.maxTextureCubemapLayered[0]},
        {cudaDevAttrMaxTextureCubemapLayeredLayers, p.maxTextureCubemapLayered[1]},
        {cudaDevAttrMaxSurface1DWidth, p.maxSurface1D},
        {cudaDevAttrMaxSurface2DWidth, p.maxSurface2D[0]},
        {cudaDevAttrMaxSurface2DHeight, p.maxSurface2D[1]},
        {cudaDevAttrMaxSurface3DWidth, p.maxSurface3D[0]},
        {cudaDevAttrMaxSurface3DHeight, p.maxSurface3D[1]},
        {cudaDevAttrMaxSurface3DDepth, p.maxSurface3D[2]},
        {cudaDevAttrMaxSurface1DLayeredWidth, p.maxSurface1DLayered[0]},
        {cudaDevAttrMaxSurface1DLayeredLayers, p.maxSurface1DLayered[1]},
        {cudaDevAttrMaxSurface2DLayeredWidth, p.maxSurface2DLayered[0]},
        {cudaDevAttrMaxSurface2DLayeredHeight, p.maxSurface2DLayered[1]},
        {cudaDevAttrMaxSurface2DLayeredLayers, p.maxSurface2DLayered[2]},
        {cudaDevAttrMaxSurfaceCubemapWidth, p.maxSurfaceCubemap},
        {cudaDevAttrMaxSurfaceCubemapLayeredWidth, p.maxSurfaceCubemapLayered[0]},
        {cudaDevAttrMaxSurfaceCubemapLayeredLayers, p.maxSurfaceCubemapLayered[1]},
        {cudaDevAttrMaxTexture1DLinearWidth, p.maxTexture1DLinear},
        {cudaDevAttrMaxTexture2DLinearWidth, p.maxTexture2DLinear[0]},
        {cudaDevAttrMaxTexture2DLinearHeight, p.maxTexture2DLinear[1]},
        {cudaDevAttrMaxTexture2DLinearPitch, p.maxTexture2DLinear[2]},
        {cudaDevAttrMaxTexture2DMipmappedWidth, p.maxTexture2DMipmap[0]},
        {cudaDevAttrMaxTexture2DMipmappedHeight, p.maxTexture2DMipmap[1]},
        {cudaDevAttrComputeCapabilityMajor, p.major},
        {cudaDevAttrComputeCapabilityMinor, p.minor},
        {cudaDevAttrMaxTexture1DMipmappedWidth, p.maxTexture1DMipmap},
        {cudaDevAttrStreamPrioritiesSupported, p.streamPrioritiesSupported},
        {cudaDevAttrGlobalL1CacheSupported, p.globalL1CacheSupported},
        {cudaDevAttrLocalL1CacheSupported, p.localL1CacheSupported},
        {cudaDevAttrMaxSharedMemoryPerMultiprocessor, (long long)p.sharedMemPerMultiprocessor},
        {cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor},
        {cudaDevAttrManagedMemory, p.managedMemory},
        {cudaDevAttrIsMultiGpuBoard, p.isMultiGpuBoard},
        {cudaDevAttrMultiGpuBoardGroupID, p.multiGpuBoardGroupID},
        {cudaDevAttrHostNativeAtomicSupported, p.hostNativeAtomicSupported},
        {cudaDevAttrSingleToDoublePrecisionPerfRatio, p.singleToDoublePrecisionPerfRatio},
        {cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess},
        {cudaDevAttrConcurrentManagedAccess, p.concurrentManagedAccess},
        {cudaDevAttrComputePreemptionSupported, p.computePreemptionSupported},
        {cudaDevAttrCanUseHostPointerForRegisteredMem, p.canUseHostPointerForRegisteredMem},
        {cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
        {cudaDevAttrCooperativeMultiDeviceLaunch, p.cooperativeMultiDeviceLaunch},
        {cudaDevAttrMaxSharedMemoryPerBlockOptin, (long long)p.sharedMemPerBlockOptin},
        {cudaDevAttrHostRegisterSupported, p.hostRegisterSupported},
        {cudaDevAttrPageableMemoryAccessUsesHostPageTables, p.pageableMemoryAccessUsesHostPageTables},
        {cudaDevAttrDirectManagedMemAccessFromHost, p.directManagedMemAccessFromHost},
        {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
        {cudaDevAttrMaxPersistingL2CacheSize, p.persistingL2CacheMaxSize},
        {cudaDevAttrMaxAccessPolicyWindowSize, p.accessPolicyMaxWindowSize},
        {cudaDevAttrReservedSharedMemoryPerBlock, (long long)p.reservedSharedMemPerBlock},
        {cudaDevAttrSparseCudaArraySupported, p.sparseCudaArraySupported},
        {cudaDevAttrHostRegisterReadOnlySupported, p.hostRegisterReadOnlySupported},
        {cudaDevAttrTimelineSemaphoreInteropSupported, p.timelineSemaphoreInteropSupported},
        {cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported},
        {cudaDevAttrGPUDirectRDMASupported, p.gpuDirectRDMASupported},
        {cudaDevAttrGPUDirectRDMAFlushWritesOptions, p.gpuDirectRDMAFlushWritesOptions},
        {cudaDevAttrGPUDirectRDMAWritesOrdering, p.gpuDirectRDMAWritesOrdering},
        {cudaDevAttrMemoryPoolSupportedHandleTypes, p.memoryPoolSupportedHandleTypes},
        {cudaDevAttrClusterLaunch, p.clusterLaunch},
        {cudaDevAttrDeferredMappingCudaArraySupported, p.deferredMappingCudaArraySupported},
        {cudaDevAttrIpcEventSupport, p.ipcEventSupported},
        {cudaDevAttrNumaConfig, p.deviceNumaConfig},
        {cudaDevAttrNumaId, p.deviceNumaId},
        {cudaDevAttrMpsEnabled, p.mpsEnabled},
        {cudaDevAttrHostNumaId, p.hostNumaId},
        {cudaDevAttrGpuPciDeviceId, p.gpuPciDeviceID},
        {cudaDevAttrGpuPciSubsystemId, p.gpuPciSubsystemID},
        {cudaDevAttrHostNumaMultinodeIpcSupported, p.hostNumaMultinodeIpcSupported},
    };
    for (const auto& c : cases) {
      // A start value that no attribute is expected to have, so a call that reports success
      // without writing its result fails the comparison.
      int v = -12345;
      ASSERT_EQ(cudaDeviceGetAttribute(&v, c.attr, dev), cudaSuccess) << int(c.attr);
      EXPECT_EQ(v, c.want) << "attribute " << int(c.attr) << " of device " << dev;
    }
  }
}

// Every number CUDA names answers; the gaps between them and the end do not.
TEST_F(CpuRuntimeApi, EveryNamedAttributeAnswersAndNoOtherNumber) {
  // Numbers below the end that name no attribute. Giving one of them a meaning in the runtime
  // means removing it from this set.
  const std::set<int> gaps = {0, 44, 102, 103, 104, 105, 107, 110, 136, 137, 146, int(cudaDevAttrMax)};
  // Goes one past cudaDevAttrMax, so the end marker itself and the first number after it are both
  // shown to be refused.
  for (int a = 0; a <= int(cudaDevAttrMax) + 1; ++a) {
    int v = 0;
    const cudaError_t e = cudaDeviceGetAttribute(&v, cudaDeviceAttr(a), 0);
    const bool named = a >= 1 && a < int(cudaDevAttrMax) && gaps.count(a) == 0;
    EXPECT_EQ(e, named ? cudaSuccess : cudaErrorInvalidValue) << "attribute " << a;
  }
  cudaGetLastError();
}

// With two devices the valid numbers are 0 and 1, so 2 and -1 are the nearest wrong ones on either
// side. A null result pointer is a bad value, while a wrong number is a bad device.
TEST_F(CpuRuntimeApi, PropertyAndAttributeQueriesCheckTheirArguments) {
  cudaDeviceProp p;
  int v = 0;
  hooks::set_device_count(2);
  EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 2), cudaErrorInvalidDevice);
  // The last error is that of the latest failing call, not of the first: the null pointer failures
  // before it have been overwritten.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // Without any device even number 0 gives a different code, so a caller can tell a machine with
  // no device from a wrong number.
  hooks::set_device_count(0);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 0), cudaErrorNoDevice);
  cudaGetLastError();
}

// The result starts at -1 to prove that it is written. Both pointers are required, and each is
// tried as null while the other is valid, so neither check can hide behind the other.
TEST_F(CpuRuntimeApi, ChooseDeviceNamesTheFirst) {
  cudaDeviceProp want = {};
  want.major = 7;
  int dev = -1;
  ASSERT_EQ(cudaChooseDevice(&dev, &want), cudaSuccess);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(cudaChooseDevice(nullptr, &want), cudaErrorInvalidValue);
  EXPECT_EQ(cudaChooseDevice(&dev, nullptr), cudaErrorInvalidValue);
  hooks::set_device_count(0);
  EXPECT_EQ(cudaChooseDevice(&dev, &want), cudaErrorNoDevice);
  cudaGetLastError();
}

// --- limits, flags, versions ----------------------------------------------------

TEST_F(CpuRuntimeApi, LimitsAreKeptAndTheStackSizeReachesTheFibers) {
  // The first column is the value expected before anything is set, so this test relies on starting
  // from a device whose limits are untouched. Each new value differs from its first one, or the
  // read after setting would prove nothing.
  const struct {
    cudaLimit limit;
    size_t first, set;
  } kept[] = {
      {cudaLimitStackSize, 128 * 1024, 256 * 1024},
      {cudaLimitPrintfFifoSize, size_t(1) << 20, size_t(4) << 20},
      {cudaLimitMallocHeapSize, size_t(8) << 20, size_t(64) << 20},
      {cudaLimitMaxL2FetchGranularity, 64, 128},
      {cudaLimitDevRuntimeSyncDepth, 2, 4},
      {cudaLimitDevRuntimePendingLaunchCount, 2048, 4096},
  };
  for (const auto& c : kept) {
    size_t v = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&v, c.limit), cudaSuccess) << int(c.limit);
    EXPECT_EQ(v, c.first) << int(c.limit);
    ASSERT_EQ(cudaDeviceSetLimit(c.limit, c.set), cudaSuccess) << int(c.limit);
    ASSERT_EQ(cudaDeviceGetLimit(&v, c.limit), cudaSuccess) << int(c.limit);
    EXPECT_EQ(v, c.set) << int(c.limit);
  }
  // Setting the API's stack limit must also reach the number the runtime itself uses for its
  // fibers; here both are 256 KiB.
  EXPECT_EQ(kylcu_cpurt::stack_size_limit(), 256u * 1024);
  // A GPU-sized stack is kept as asked but the fibers keep what CPU frames need.
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 1024), cudaSuccess);
  // The two numbers part here: the API answers with the 1024 bytes asked for, while the fibers
  // stay at the 128 KiB minimum.
  size_t v = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, 1024u);
  EXPECT_EQ(kylcu_cpurt::stack_size_limit(), 128u * 1024);

  // Set and get have separate expected codes because a known limit can still be read after a bad
  // value is refused, while an unknown limit fails both ways. The stack row asks for 524289 bytes,
  // one more than 512 KiB.
  const struct {
    cudaLimit limit;
    size_t value;
    cudaError_t set_error, get_error;
  } refused[] = {
      {cudaLimitDevRuntimeSyncDepth, 25, cudaErrorInvalidValue, cudaSuccess},  // deeper than grids nest
      {cudaLimit(7), 1, cudaErrorInvalidValue, cudaErrorInvalidValue},
      {cudaLimitStackSize, 512 * 1024 + 1, cudaErrorInvalidValue, cudaSuccess},
      {cudaLimitMaxL2FetchGranularity, 129, cudaErrorInvalidValue, cudaSuccess},
  };
  for (const auto& c : refused) {
    // Both start at 7 so that the comparison also holds for the unknown limit, where the failing
    // reads leave them as they are. For the others they are the values read before and after the
    // refusal.
    size_t before = 7, after = 7;
    const cudaError_t had = cudaDeviceGetLimit(&before, c.limit);
    EXPECT_EQ(had, c.get_error) << int(c.limit);
    EXPECT_EQ(cudaDeviceSetLimit(c.limit, c.value), c.set_error) << int(c.limit);
    EXPECT_EQ(cudaDeviceGetLimit(&after, c.limit), c.get_error) << int(c.limit);
    EXPECT_EQ(after, before) << "a refused limit changed " << int(c.limit);
  }
  EXPECT_EQ(cudaDeviceGetLimit(nullptr, cudaLimitStackSize), cudaErrorInvalidValue);
  cudaGetLastError();
}

// The limit is changed while device 0 is current and read while device 1 is. Device 1 must still
// show the first value of 8 MiB, not the 1000 set on its neighbour.
TEST_F(CpuRuntimeApi, LimitsAreKeptPerDevice) {
  hooks::set_device_count(2);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 1000), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  size_t v = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitMallocHeapSize), cudaSuccess);
  EXPECT_EQ(v, size_t(8) << 20);
}

// Accepted flags read back with the map-host bit added, whether or not it was asked for. Refused
// flags must leave the earlier setting whole.
TEST_F(CpuRuntimeApi, DeviceFlagsAreTheDocumentedOnes) {
  const unsigned valid[] = {cudaDeviceScheduleAuto, cudaDeviceScheduleSpin, cudaDeviceScheduleYield,
                            cudaDeviceScheduleBlockingSync, cudaDeviceMapHost | cudaDeviceLmemResizeToMax,
                            cudaDeviceScheduleSpin | cudaDeviceSyncMemops};
  for (unsigned f : valid) {
    ASSERT_EQ(cudaSetDeviceFlags(f), cudaSuccess) << f;
    unsigned got = 0;
    ASSERT_EQ(cudaGetDeviceFlags(&got), cudaSuccess);
    EXPECT_EQ(got, f | cudaDeviceMapHost) << "mapped page-locked memory is always there";
  }
  // Puts a known setting in place first, one that differs from the default, so that a refused call
  // that cleared the flags would be noticed as well as one that stored them.
  ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleYield), cudaSuccess);
  const unsigned invalid[] = {0x03, 0x05, 0x06, 0x07, 0x20, 0x40, 0x100, 0x80000000u};
  for (unsigned f : invalid) {
    EXPECT_EQ(cudaSetDeviceFlags(f), cudaErrorInvalidValue) << f;
    unsigned got = 0;
    ASSERT_EQ(cudaGetDeviceFlags(&got), cudaSuccess);
    EXPECT_EQ(got, unsigned(cudaDeviceScheduleYield | cudaDeviceMapHost)) << "refused flags " << f << " were kept";
  }
  EXPECT_EQ(cudaGetDeviceFlags(nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// The version number is the major version times 1000 plus the minor times 10, so 13.0 gives 13000.
// It is compared with both the header's macro and the written number, so a change of header can't
// slip by unnoticed.
TEST_F(CpuRuntimeApi, VersionsAreCuda13) {
  int driver = 0, runtime = 0;
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(runtime, CUDART_VERSION);
  EXPECT_EQ(runtime, 13000);
  EXPECT_GE(driver, runtime) << "a driver older than the runtime would refuse to run it";
  EXPECT_EQ(cudaDriverGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// The range runs from 0 down to -1, which makes two levels. Either result may not be wanted by a
// caller, and the last check shows that a null pointer for the least priority is accepted.
TEST_F(CpuRuntimeApi, StreamPriorityRangeHasTwoLevels) {
  int least = 99, greatest = 99;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, -1) << "lower numbers are higher priorities";
  EXPECT_EQ(cudaDeviceGetStreamPriorityRange(nullptr, &greatest), cudaSuccess);
}

// Starting and stopping succeed without further conditions here, but a start still needs a device
// and reports it when there is none.
TEST_F(CpuRuntimeApi, ProfilerCallsSucceed) {
  EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
  EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
  hooks::set_device_count(0);
  EXPECT_EQ(cudaProfilerStart(), cudaErrorNoDevice);
  cudaGetLastError();
}

// --- bus ids and peers --------------------------------------------------------

TEST_F(CpuRuntimeApi, BusIdsNameEachDeviceAndReadBack) {
  hooks::set_device_count(3);
  // A round trip: the id made for each device must lead back to the same device. The bus number
  // attribute has to agree as well, since device n sits on bus n.
  for (int dev = 0; dev < 3; ++dev) {
    char id[32];
    ASSERT_EQ(cudaDeviceGetPCIBusId(id, sizeof id, dev), cudaSuccess);
    int back = -1;
    ASSERT_EQ(cudaDeviceGetByPCIBusId(&back, id), cudaSuccess) << id;
    EXPECT_EQ(back, dev) << id;
    int bus = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&bus, cudaDevAttrPciBusId, dev), cudaSuccess);
    EXPECT_EQ(bus, dev);
  }
  char id[32];
  ASSERT_EQ(cudaDeviceGetPCIBusId(id, sizeof id, 2), cudaSuccess);
  EXPECT_STREQ(id, "0000:02:00.0");
  // An id reads domain:bus:device.function. The domain or the function may be left out, as the
  // second and third rows show. Well-formed ids that match none of the three devices give an
  // invalid device, for example bus 03, domain 0001 or device 01, while text that can't be read as
  // an id gives an invalid value.
  const struct {
    const char* id;
    cudaError_t e;
    int dev;
  } cases[] = {
      {"0000:01:00.0", cudaSuccess, 1}, {"0000:01:00", cudaSuccess, 1},   {"02:00.0", cudaSuccess, 2},
      {"0000:03:00.0", cudaErrorInvalidDevice, -1}, {"0001:00:00.0", cudaErrorInvalidDevice, -1},
      {"0000:00:01.0", cudaErrorInvalidDevice, -1}, {"bus 0", cudaErrorInvalidValue, -1},
      {"", cudaErrorInvalidValue, -1},         {"0000:00:00.0:1", cudaErrorInvalidValue, -1},
  };
  for (const auto& c : cases) {
    // Set again for each row, because the failing rows expect -1 to be left alone.
    int dev = -1;
    EXPECT_EQ(cudaDeviceGetByPCIBusId(&dev, c.id), c.e) << c.id;
    EXPECT_EQ(dev, c.dev) << c.id;
  }
  // Six bytes hold five characters and the terminator, so 0000:01:00.0 is cut to 0000: and the
  // call still succeeds.
  char shortbuf[6];
  ASSERT_EQ(cudaDeviceGetPCIBusId(shortbuf, sizeof shortbuf, 1), cudaSuccess);
  EXPECT_STREQ(shortbuf, "0000:") << "cut to the length given, and terminated";
  // With three devices, 3 is the first number out of range. The calls after it pass a null buffer,
  // a length of 0, which leaves no room even for the terminator, and a null result pointer.
  EXPECT_EQ(cudaDeviceGetPCIBusId(id, sizeof id, 3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetPCIBusId(nullptr, 13, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetPCIBusId(id, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetByPCIBusId(nullptr, "0000:00:00.0"), cudaErrorInvalidValue);
  cudaGetLastError();
}

}  // namespace
