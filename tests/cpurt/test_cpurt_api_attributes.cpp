// Stream attributes and the L2 access-policy window, peer access between the
// emulated devices, the device calls around them, and kernel parameter lists
// up to CUDA's limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeAttributes : public kylcu_test::ApiTest {};

// Reads one attribute that must exist. A function that returns a value cannot use ASSERT, so a
// failed query is recorded and the caller goes on with v, which starts at -1.
int device_attr(cudaDeviceAttr a, int device = 0) {
  int v = -1;
  EXPECT_EQ(cudaDeviceGetAttribute(&v, a, device), cudaSuccess) << int(a);
  return v;
}

// Reads back a stream's window. The value is filled with 0x5a first, so a field the runtime
// forgets to write comes back as garbage and cannot pass for a zero.
cudaAccessPolicyWindow window_of(cudaStream_t s) {
  cudaStreamAttrValue v;
  std::memset(&v, 0x5a, sizeof v);
  EXPECT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &v), cudaSuccess);
  return v.accessPolicyWindow;
}

// The window a stream is given is the one it reports, on a stream of the
// program's and on the default streams; a bad one is refused and changes
// nothing.
TEST_F(CpuRuntimeAttributes, AStreamKeepsItsAccessPolicyWindow) {
  std::vector<char> data(1 << 16);
  const size_t widest = size_t(device_attr(cudaDevAttrMaxAccessPolicyWindowSize));
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // The limit is offered in two places, the properties and the attribute, and they must agree.
  EXPECT_EQ(size_t(p.accessPolicyMaxWindowSize), widest);
  ASSERT_GT(widest, 0u);
  cudaStream_t made = nullptr;
  ASSERT_EQ(cudaStreamCreate(&made), cudaSuccess);
  // A made stream, the legacy default stream and the per-thread one. Each must start without a
  // window although the one before it was given some, which shows that they do not share their
  // state.
  for (cudaStream_t s : {made, cudaStream_t(nullptr), cudaStreamPerThread}) {
    const cudaAccessPolicyWindow none = window_of(s);
    EXPECT_EQ(none.base_ptr, nullptr);
    EXPECT_EQ(none.num_bytes, 0u);
    EXPECT_EQ(none.hitRatio, 0.0f);
    cudaStreamAttrValue v = {};
    v.accessPolicyWindow.base_ptr = data.data();
    // 65,536 bytes, which the device's widest window has to cover for the set below to succeed.
    v.accessPolicyWindow.num_bytes = data.size();
    v.accessPolicyWindow.hitRatio = 0.6f;
    v.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
    v.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
    ASSERT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &v), cudaSuccess);
    const cudaAccessPolicyWindow w = window_of(s);
    EXPECT_EQ(w.base_ptr, data.data());
    EXPECT_EQ(w.num_bytes, data.size());
    // Exact comparison is right here: the float is stored and returned, with no arithmetic on it.
    EXPECT_EQ(w.hitRatio, 0.6f);
    EXPECT_EQ(w.hitProp, cudaAccessPropertyPersisting);
    EXPECT_EQ(w.missProp, cudaAccessPropertyStreaming);

    // The properties are plain ints so that the table can hold a value outside the enum. NaN has a
    // row of its own because it compares false with everything: a test for below 0 or above 1
    // would let it through.
    const struct {
      const char* what;
      size_t num_bytes;
      float hit_ratio;
      int hit, miss;
      cudaError_t want;
    } cases[] = {
        {"the widest window", widest, 1.0f, cudaAccessPropertyNormal, cudaAccessPropertyNormal, cudaSuccess},
        {"no window", 0, 0.0f, cudaAccessPropertyNormal, cudaAccessPropertyNormal, cudaSuccess},
        {"wider than the device offers", widest + 1, 0.5f, cudaAccessPropertyPersisting, cudaAccessPropertyNormal,
         cudaErrorInvalidValue},
        {"a hit ratio above 1", 256, 1.5f, cudaAccessPropertyPersisting, cudaAccessPropertyNormal,
         cudaErrorInvalidValue},
        {"a negative hit ratio", 256, -0.1f, cudaAccessPropertyPersisting, cudaAccessPropertyNormal,
         cudaErrorInvalidValue},
        {"a hit ratio that is no number", 256, std::numeric_limits<float>::quiet_NaN(), cudaAccessPropertyPersisting,
         cudaAccessPropertyNormal, cudaErrorInvalidValue},
        {"misses that persist", 256, 0.5f, cudaAccessPropertyNormal, cudaAccessPropertyPersisting,
         cudaErrorInvalidValue},
        {"a property there is not", 256, 0.5f, 3, cudaAccessPropertyNormal, cudaErrorInvalidValue},
    };
    // The rows build on each other. The first two are accepted and leave a window of 0 bytes, so
    // after each refused row, with its 256 or widest + 1 bytes, the stream must still report 0.
    for (const auto& c : cases) {
      const cudaAccessPolicyWindow before = window_of(s);
      cudaStreamAttrValue x = {};
      x.accessPolicyWindow.base_ptr = data.data();
      x.accessPolicyWindow.num_bytes = c.num_bytes;
      x.accessPolicyWindow.hitRatio = c.hit_ratio;
      x.accessPolicyWindow.hitProp = cudaAccessProperty(c.hit);
      x.accessPolicyWindow.missProp = cudaAccessProperty(c.miss);
      EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &x), c.want) << c.what;
      const cudaAccessPolicyWindow after = window_of(s);
      EXPECT_EQ(after.num_bytes, c.want == cudaSuccess ? c.num_bytes : before.num_bytes) << c.what;
    }
  }
  ASSERT_EQ(cudaStreamDestroy(made), cudaSuccess);
  // Clears the error that the refused sets left on this thread.
  cudaGetLastError();
}

TEST_F(CpuRuntimeAttributes, TheOtherStreamAttributes) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // A union: each call reads or writes the member that belongs to its attribute, so v is reused
  // below and every assignment replaces what it held before.
  cudaStreamAttrValue v = {};
  ASSERT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributeSynchronizationPolicy, &v), cudaSuccess);
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyAuto);
  // 0 and 5 lie just outside the enum's values, one on either side.
  const struct {
    int policy;
    cudaError_t want;
  } policies[] = {
      {cudaSyncPolicySpin, cudaSuccess},     {cudaSyncPolicyYield, cudaSuccess},
      {cudaSyncPolicyBlockingSync, cudaSuccess}, {0, cudaErrorInvalidValue},
      {5, cudaErrorInvalidValue},
  };
  for (const auto& c : policies) {
    v.syncPolicy = cudaSynchronizationPolicy(c.policy);
    EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeSynchronizationPolicy, &v), c.want) << c.policy;
  }
  // The two refused policies came last in the table, so this read also shows that they did not
  // replace the blocking one.
  ASSERT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributeSynchronizationPolicy, &v), cudaSuccess);
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyBlockingSync) << "the last one taken";

  // The priority attribute is the stream's priority, within the range.
  int least = 0, greatest = 0;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  // A lower number is a higher priority, so greatest is the smaller of the two. Values beyond
  // either end are not refused but pulled back to it: greatest - 5 reads back as greatest, and
  // least + 5 as least.
  const struct {
    int set, want;
  } priorities[] = {{greatest, greatest}, {least, least}, {greatest - 5, greatest}, {least + 5, least}};
  for (const auto& c : priorities) {
    v.priority = c.set;
    ASSERT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributePriority, &v), cudaSuccess);
    // Neither 99 here nor the value left in v can stand in for an answer, as both calls must
    // report the clamped priority.
    int got = 99;
    ASSERT_EQ(cudaStreamGetPriority(s, &got), cudaSuccess);
    EXPECT_EQ(got, c.want) << c.set;
    ASSERT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributePriority, &v), cudaSuccess);
    EXPECT_EQ(v.priority, c.want) << c.set;
  }

  // One memory synchronisation domain.
  v.memSyncDomain = cudaLaunchMemSyncDomainRemote;
  // The remote domain is a logical name, so it may be chosen even on a device with a single
  // hardware domain.
  ASSERT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeMemSyncDomain, &v), cudaSuccess);
  ASSERT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributeMemSyncDomain, &v), cudaSuccess);
  EXPECT_EQ(v.memSyncDomain, cudaLaunchMemSyncDomainRemote);
  // Maps the default domain to hardware domain 0 and the remote one to 1. Hardware domains are
  // numbered from 0, so with a count of 1 only 0 exists.
  v.memSyncDomainMap = cudaLaunchMemSyncDomainMap{0, 1};
  EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeMemSyncDomainMap, &v), cudaErrorInvalidValue)
      << "domain 1 of a device with one";
  EXPECT_EQ(device_attr(cudaDevAttrMemSyncDomainCount), 1);

  // Attributes of launches only, and made-up ones.
  for (cudaLaunchAttributeID a : {cudaLaunchAttributeCooperative, cudaLaunchAttributeClusterDimension,
                                  cudaLaunchAttributeIgnore, cudaLaunchAttributeID(15)}) {
    // Refused for the attribute's id, both when setting and when reading, whatever v happens to
    // hold.
    EXPECT_EQ(cudaStreamSetAttribute(s, a, &v), cudaErrorInvalidValue) << int(a);
    EXPECT_EQ(cudaStreamGetAttribute(s, a, &v), cudaErrorInvalidValue) << int(a);
  }
  EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributePriority, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributePriority, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // With valid arguments otherwise, the stale handle is what must be reported, and as a resource
  // error, not as a bad value.
  EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributePriority, &v), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributePriority, &v), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

TEST_F(CpuRuntimeAttributes, AttributesCopyBetweenStreamsOfADevice) {
  int data[64];
  cudaStream_t from = nullptr, to = nullptr;
  // Differs from the target stream in both flags and priority, so the checks below can tell what a
  // copy carries over and what it leaves.
  ASSERT_EQ(cudaStreamCreateWithPriority(&from, cudaStreamNonBlocking, -1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&to), cudaSuccess);
  cudaStreamAttrValue v = {};
  v.accessPolicyWindow = cudaAccessPolicyWindow{data, sizeof data, 0.25f, cudaAccessPropertyStreaming,
                                                cudaAccessPropertyNormal};
  ASSERT_EQ(cudaStreamSetAttribute(from, cudaStreamAttributeAccessPolicyWindow, &v), cudaSuccess);
  // Overwrites the window in v. That the window still arrives intact below shows that the stream
  // took its own copy when it was set.
  v.syncPolicy = cudaSyncPolicyYield;
  ASSERT_EQ(cudaStreamSetAttribute(from, cudaStreamAttributeSynchronizationPolicy, &v), cudaSuccess);
  // The destination comes first.
  ASSERT_EQ(cudaStreamCopyAttributes(to, from), cudaSuccess);
  const cudaAccessPolicyWindow w = window_of(to);
  EXPECT_EQ(w.base_ptr, data);
  EXPECT_EQ(w.num_bytes, sizeof data);
  EXPECT_EQ(w.hitRatio, 0.25f);
  EXPECT_EQ(w.hitProp, cudaAccessPropertyStreaming);
  ASSERT_EQ(cudaStreamGetAttribute(to, cudaStreamAttributeSynchronizationPolicy, &v), cudaSuccess);
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyYield);
  int priority = 0;
  ASSERT_EQ(cudaStreamGetPriority(to, &priority), cudaSuccess);
  // The priority given at creation travels as an attribute, though it was never set through
  // cudaStreamSetAttribute.
  EXPECT_EQ(priority, -1);
  unsigned flags = 99;
  ASSERT_EQ(cudaStreamGetFlags(to, &flags), cudaSuccess);
  // The source is non-blocking; the target must stay as it was created.
  EXPECT_EQ(flags, unsigned(cudaStreamDefault)) << "flags are no attribute";

  hooks::set_device_count(2);
  // A stream belongs to the device that is current when it is made, so the switch to device 1 has
  // to come before the create.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaStreamCopyAttributes(other, from), cudaErrorInvalidValue) << "streams of two devices";
  ASSERT_EQ(cudaStreamDestroy(other), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(from), cudaSuccess);
  // from is already destroyed here, so a handle that is no longer live is refused as a source too.
  EXPECT_EQ(cudaStreamCopyAttributes(to, from), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaStreamDestroy(to), cudaSuccess);
  cudaGetLastError();
}

// The persisting part of L2: its limit is set and reported within what the
// device says it has; the reset of persisting lines has nothing to do here.
TEST_F(CpuRuntimeAttributes, ThePersistingL2Limit) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // Again one limit with two sources that must match.
  EXPECT_EQ(device_attr(cudaDevAttrMaxPersistingL2CacheSize), p.persistingL2CacheMaxSize);
  EXPECT_LE(p.persistingL2CacheMaxSize, p.l2CacheSize);
  const size_t most = size_t(p.persistingL2CacheMaxSize);
  // Starts at 99 so that the 0 expected below has to be written by the call.
  size_t v = 99;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitPersistingL2CacheSize), cudaSuccess);
  EXPECT_EQ(v, 0u);
  // The limit is inclusive: the full persisting size is accepted, and one byte more is refused.
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, most), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitPersistingL2CacheSize), cudaSuccess);
  EXPECT_EQ(v, most);
  EXPECT_EQ(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, most + 1), cudaErrorInvalidValue);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitPersistingL2CacheSize), cudaSuccess);
  EXPECT_EQ(v, most) << "a refused limit changes nothing";
  EXPECT_EQ(cudaCtxResetPersistingL2Cache(), cudaSuccess);
  // A reset puts the limit back to its initial 0, which is why this comes after the checks of the
  // stored value.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitPersistingL2CacheSize), cudaSuccess);
  EXPECT_EQ(v, 0u) << "reset with the device";
  hooks::set_device_count(0);
  EXPECT_EQ(cudaCtxResetPersistingL2Cache(), cudaErrorNoDevice);
  cudaStreamAttrValue a = {};
  // Null names the default stream of the current device, so without a device there is no stream to
  // ask.
  EXPECT_EQ(cudaStreamSetAttribute(nullptr, cudaStreamAttributePriority, &a), cudaErrorNoDevice);
  EXPECT_EQ(cudaStreamGetAttribute(nullptr, cudaStreamAttributePriority, &a), cudaErrorNoDevice);
  // Puts the device back before the test ends.
  hooks::set_device_count(1);
  cudaGetLastError();
}

// Every emulated device reaches the others' memory; access is enabled and
// disabled with CUDA's errors, per direction, and goes with a reset.
TEST_F(CpuRuntimeAttributes, PeerAccessBetweenTwoDevices) {
  int can = -1;
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 0), cudaSuccess);
  EXPECT_EQ(can, 0) << "a device is not its own peer";
  // Only device 0 exists at this point, so 1 is no valid peer, neither to ask about nor to enable.
  EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceCanAccessPeer(nullptr, 0, 0), cudaErrorInvalidValue);

  hooks::set_device_count(2);
  // Once there are two devices each can reach the other, and still not itself.
  const struct {
    int device, peer, want;
  } pairs[] = {{0, 1, 1}, {1, 0, 1}, {0, 0, 0}, {1, 1, 0}};
  for (const auto& c : pairs) {
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, c.device, c.peer), cudaSuccess);
    EXPECT_EQ(can, c.want) << c.device << " -> " << c.peer;
  }
  // A sequence, not a set of separate cases: each row relies on the mappings the rows before it
  // left. Device 0 enables 1 and is refused a second time, device 1 still has nothing to disable
  // until it enables 0 itself, and dropping 0 -> 1 leaves 1 -> 0 alone. The last row enables 0 ->
  // 1 again, so both directions are on when the reset below is made.
  const struct {
    int device;
    bool enable;
    int peer;
    unsigned flags;
    cudaError_t want;
  } steps[] = {
      {0, true, 1, 1, cudaErrorInvalidValue},  // flags must be 0
      {0, true, 0, 0, cudaErrorInvalidDevice},
      {0, true, 2, 0, cudaErrorInvalidDevice},
      {0, false, 1, 0, cudaErrorPeerAccessNotEnabled},
      {0, true, 1, 0, cudaSuccess},
      {0, true, 1, 0, cudaErrorPeerAccessAlreadyEnabled},
      {1, false, 0, 0, cudaErrorPeerAccessNotEnabled},  // each direction on its own
      {1, true, 0, 0, cudaSuccess},
      {0, false, 1, 0, cudaSuccess},
      {0, false, 1, 0, cudaErrorPeerAccessNotEnabled},
      {0, false, 0, 0, cudaErrorInvalidDevice},
      {0, true, 1, 0, cudaSuccess},
  };
  for (const auto& c : steps) {
    // Peer access is granted to the current device, so the device that acts has to be selected
    // first.
    ASSERT_EQ(cudaSetDevice(c.device), cudaSuccess);
    const cudaError_t e = c.enable ? cudaDeviceEnablePeerAccess(c.peer, c.flags) : cudaDeviceDisablePeerAccess(c.peer);
    EXPECT_EQ(e, c.want) << c.device << (c.enable ? " enables " : " disables ") << c.peer;
  }
  // A reset of device 1 takes its mappings both ways.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // Resets the current device, which is 1.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // The mapping device 1 had made is gone, and so is the one device 0 had made to it, although
  // device 0 was not reset.
  EXPECT_EQ(cudaDeviceDisablePeerAccess(0), cudaErrorPeerAccessNotEnabled);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaErrorPeerAccessNotEnabled);

  const struct {
    cudaDeviceP2PAttr attr;
    int want;
  } attrs[] = {
      {cudaDevP2PAttrPerformanceRank, 0},
      {cudaDevP2PAttrAccessSupported, 1},
      {cudaDevP2PAttrNativeAtomicSupported, 1},
      {cudaDevP2PAttrCudaArrayAccessSupported, 0},
  };
  for (const auto& c : attrs) {
    int v = -1;
    ASSERT_EQ(cudaDeviceGetP2PAttribute(&v, c.attr, 0, 1), cudaSuccess) << int(c.attr);
    EXPECT_EQ(v, c.want) << int(c.attr);
    // The attribute describes a link, so it needs two different devices that exist: 0 with itself
    // and 0 with 2 are both refused.
    EXPECT_EQ(cudaDeviceGetP2PAttribute(&v, c.attr, 0, 0), cudaErrorInvalidDevice) << int(c.attr);
    EXPECT_EQ(cudaDeviceGetP2PAttribute(&v, c.attr, 0, 2), cudaErrorInvalidDevice) << int(c.attr);
  }
  int v = 0;
  // The id lies just past the last attribute of the enum.
  EXPECT_EQ(cudaDeviceGetP2PAttribute(&v, cudaDeviceP2PAttr(5), 0, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetP2PAttribute(nullptr, cudaDevP2PAttrAccessSupported, 0, 1), cudaErrorInvalidValue);
  hooks::set_device_count(0);
  // The arguments were valid with two devices; the lack of a device is what is reported now.
  EXPECT_EQ(cudaDeviceGetP2PAttribute(&v, cudaDevP2PAttrAccessSupported, 0, 1), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaErrorNoDevice);
  hooks::set_device_count(1);
  cudaGetLastError();
}

// Copies between the devices' blocks, a pool's among them, checked against
// the devices named.
TEST_F(CpuRuntimeAttributes, PeerCopies) {
  hooks::set_device_count(2);
  const int n = 4096;
  std::vector<int> h(n), back(n, 0);
  // Distinct values, so a copy that is shifted or cut short does not compare equal.
  for (int i = 0; i < n; ++i) h[i] = 7 * i;
  int *on0 = nullptr, *on1 = nullptr;
  // Taken from device 0's pool, as device 0 is current and null is its default stream.
  ASSERT_EQ(cudaMallocAsync(&on0, n * sizeof(int), nullptr), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // The plain allocation and the stream s are made on device 1, so the copy below goes from an
  // ordinary block to a pool's block on the other device.
  ASSERT_EQ(cudaMalloc(&on1, n * sizeof(int)), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(on1, h.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  // The order is destination, its device, source, its device. The copy is queued on device 1's
  // stream, so the wait on s is needed before device 0's block is read.
  ASSERT_EQ(cudaMemcpyPeerAsync(on0, 0, on1, 1, n * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), on0, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, h);
  // The first two rows name the wrong device for a real block, the third passes host memory as a
  // device's, and the fourth names a device that does not exist, which has an error of its own.
  const struct {
    void* dst;
    int dst_device;
    const void* src;
    int src_device;
    cudaError_t want;
  } wrong[] = {
      {on0, 1, on1, 1, cudaErrorInvalidValue},  // on0 is device 0's
      {on0, 0, on1, 0, cudaErrorInvalidValue},
      {on0, 0, h.data(), 1, cudaErrorInvalidValue},
      {on0, 0, on1, 2, cudaErrorInvalidDevice},
  };
  // One int fits every buffer involved, so the size can never be the reason for a refusal.
  for (const auto& c : wrong)
    EXPECT_EQ(cudaMemcpyPeer(c.dst, c.dst_device, c.src, c.src_device, sizeof(int)), c.want)
        << c.dst_device << " <- " << c.src_device;
  // Device 0 is current again, so null means the same stream the block was allocated on.
  ASSERT_EQ(cudaFreeAsync(on0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaFree(on1), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  cudaGetLastError();
}

// A stream's number and device, the devices' own calls.
TEST_F(CpuRuntimeAttributes, StreamsAndDevicesSayWhatTheyAre) {
  hooks::set_device_count(2);
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // All start at 0, and the calls must make the ids of different streams differ.
  unsigned long long ida = 0, idb = 0, idl = 0, idl2 = 0;
  ASSERT_EQ(cudaStreamGetId(a, &ida), cudaSuccess);
  ASSERT_EQ(cudaStreamGetId(b, &idb), cudaSuccess);
  ASSERT_EQ(cudaStreamGetId(nullptr, &idl), cudaSuccess);
  ASSERT_EQ(cudaStreamGetId(cudaStreamLegacy, &idl2), cudaSuccess);
  EXPECT_NE(ida, idb);
  EXPECT_NE(ida, idl);
  EXPECT_EQ(idl, idl2) << "two names of one stream";
  int device = -1;
  ASSERT_EQ(cudaStreamGetDevice(b, &device), cudaSuccess);
  // The answer is the device the stream was made on: device 0 is current at this point.
  EXPECT_EQ(device, 1);
  ASSERT_EQ(cudaStreamGetDevice(a, &device), cudaSuccess);
  EXPECT_EQ(device, 0);
  ASSERT_EQ(cudaStreamGetDevice(nullptr, &device), cudaSuccess);
  EXPECT_EQ(device, 0) << "the current device's default stream";
  EXPECT_EQ(cudaStreamGetId(a, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(cudaStreamDestroy(a), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(b), cudaSuccess);
  EXPECT_EQ(cudaStreamGetId(a, &ida), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamGetDevice(b, &device), cudaErrorInvalidResourceHandle);

  // cudaInitDevice takes the flags cudaSetDeviceFlags takes, when told to.
  ASSERT_EQ(cudaInitDevice(1, cudaDeviceScheduleYield, 0), cudaSuccess);
  ASSERT_EQ(cudaInitDevice(1, cudaDeviceScheduleSpin, cudaInitDeviceFlagsAreValid), cudaSuccess);
  // cudaInitDevice does not make its device current, and cudaGetDeviceFlags reports on the current
  // one, so device 1 has to be selected to see the flag.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  unsigned flags = 0;
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  // The mask leaves just the bits that say how to wait, so other flags of the device do not
  // matter.
  EXPECT_EQ(flags & cudaDeviceScheduleMask, unsigned(cudaDeviceScheduleSpin));
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // 0x6 is yield (0x2) together with blocking sync (0x4).
  EXPECT_EQ(cudaInitDevice(1, 0x6, cudaInitDeviceFlagsAreValid), cudaErrorInvalidValue) << "two ways to wait";
  // The last argument has one defined flag, with value 1, so 2 is refused.
  EXPECT_EQ(cudaInitDevice(0, 0, 2), cudaErrorInvalidValue);
  EXPECT_EQ(cudaInitDevice(2, 0, 0), cudaErrorInvalidDevice);

  // No GPUDirect RDMA, so no flush of its writes.
  EXPECT_EQ(device_attr(cudaDevAttrGPUDirectRDMASupported), 0);
  EXPECT_EQ(device_attr(cudaDevAttrGPUDirectRDMAFlushWritesOptions), 0);
  // Arguments are judged before support: a valid target and scope give "not supported", while the
  // made-up scope 1 in the next call is an invalid value.
  EXPECT_EQ(cudaDeviceFlushGPUDirectRDMAWrites(cudaFlushGPUDirectRDMAWritesTargetCurrentDevice,
                                               cudaFlushGPUDirectRDMAWritesToOwner),
            cudaErrorNotSupported);
  EXPECT_EQ(cudaDeviceFlushGPUDirectRDMAWrites(cudaFlushGPUDirectRDMAWritesTargetCurrentDevice,
                                               cudaFlushGPUDirectRDMAWritesScope(1)),
            cudaErrorInvalidValue);
  // Pools in device memory, none shared with other processes.
  EXPECT_EQ(device_attr(cudaDevAttrMemoryPoolsSupported), 1);
  EXPECT_EQ(device_attr(cudaDevAttrMemoryPoolSupportedHandleTypes), 0);
  hooks::set_device_count(0);
  // Even the default stream has no number without a device.
  EXPECT_EQ(cudaStreamGetId(nullptr, &ida), cudaErrorNoDevice);
  EXPECT_EQ(cudaInitDevice(0, 0, 0), cudaErrorNoDevice);
  hooks::set_device_count(1);
  cudaGetLastError();
}

// Parameter lists laid out as a GPU lays them out, up to 32,764 bytes.
struct wide {
  // 8000 ints of 4 bytes.
  int v[8000];  // 32,000 bytes
};
// Fills the limit alone. Its alignment is 1, so no padding enters the sums below.
struct widest {
  char bytes[32764];
};
// The char takes offset 0 and the double starts at 8, so 16 bytes are used where the sizes alone
// add up to 9.
static_assert(kylcu_cpurt::param_bytes<char, double>() == 16, "a double at its alignment");
// The chars take offsets 0 and 1 and the int starts at 4, which gives 8 and not 6.
static_assert(kylcu_cpurt::param_bytes<char, char, int>() == 8, "");
static_assert(kylcu_cpurt::params_fit<widest>, "the limit itself");
// 32,764 + 1 = 32,765 bytes, too many in either order.
static_assert(!kylcu_cpurt::params_fit<widest, char>, "a byte more");
static_assert(!kylcu_cpurt::params_fit<char, widest>, "");
// 32,000 + 8 + 4 = 32,012 bytes with 8-byte pointers, so wide_kf's own list fits.
static_assert(kylcu_cpurt::params_fit<wide, int*, int>, "");

__global__ void wide_kf(__grid_constant__ const wide w, int* out, int n) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  __syncthreads();  // on the threads' own fibers, each with its copy
  // Reads an element near the front and the very last one, so a parameter copy cut short would
  // give a wrong sum.
  if (i < n) out[i] = w.v[i] + w.v[7999];
}

TEST_F(CpuRuntimeAttributes, KernelsTakeParameterListsUpToTheLimit) {
  // Static, which keeps its 32,000 bytes off the stack.
  static wide w;
  for (int i = 0; i < 8000; ++i) w.v[i] = 3 * i;
  // The 2 blocks of 256 threads launched below, one result for each thread.
  const int n = 512;
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, n * sizeof(int)), cudaSuccess);
  std::vector<int> h(n);
  KYLCU_LAUNCH(wide_kf, 2, 256)(w, out, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // A copy to the host on the default stream waits for the kernel queued there, so no synchronize
  // is needed before h is read.
  ASSERT_EQ(cudaMemcpy(h.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  // Element 7999 holds 23,997, so for example h[10] must be 30 + 23,997 = 24,027.
  for (int i = 0; i < n; ++i) ASSERT_EQ(h[i], 3 * i + 3 * 7999) << i;
  // By argument array, the launch's copy taken when it is made.
  int count = n;
  // One address for each parameter, in the kernel's order. The launch reads the values through
  // them, which is why the int n is given as the variable count.
  void* args[] = {&w, &out, &count};
  ASSERT_EQ(cudaLaunchKernel(wide_kf, dim3(2), dim3(256), args), cudaSuccess);
  // Changed after the launch but before anything waits for it. A kernel that still read w through
  // its address could see 0 here and give 3 * i alone.
  w.v[7999] = 0;
  ASSERT_EQ(cudaMemcpy(h.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(h[i], 3 * i + 3 * 7999) << i;
  const char* name = nullptr;
  // The address of ordinary data is no kernel, and it is refused with the error for functions.
  EXPECT_EQ(cudaFuncGetName(&name, reinterpret_cast<const void*>(&w)), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncGetName(nullptr, wide_kf), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncGetName(&name, wide_kf), cudaSuccess);
  EXPECT_NE(name, nullptr);
  ASSERT_EQ(cudaFree(out), cudaSuccess);
  cudaGetLastError();
}

}  // namespace
