// The runtime API's memory: page-locked and registered host memory,
// managed and pitched blocks, 2-D and peer copies and their bounds, what
// cudaMemcpyDefault infers, pointer attributes and the managed-memory hints.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

// These tests drive the cuda memory calls of a runtime that runs on the host and compare return
// codes, contents and the live counters kept in hooks. A typical test allocates one block of each
// kind it needs, does a copy that must work, and then runs a table of calls that must be refused.
// Counters are compared with baselines such as host0_ and blocks0_, taken in SetUp, and TearDown
// compares host allocations and registrations again, so a test has to release what it acquired.
// Tests that provoke errors mostly end with cudaGetLastError, which resets the recorded error to
// success.
class CpuRuntimeApiMemory : public kylcu_test::ApiTest {};

// --- page-locked host memory ----------------------------------------------------

TEST_F(CpuRuntimeApiMemory, HostAllocFlagsAreKeptAndOthersRefused) {
  // The last entry combines the three flag bits, so the test also shows that a combination comes
  // back whole from cudaHostGetFlags and not just one bit of it.
  const unsigned valid[] = {cudaHostAllocDefault, cudaHostAllocPortable, cudaHostAllocMapped,
                            cudaHostAllocWriteCombined,
                            cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined};
  for (unsigned f : valid) {
    char* p = nullptr;
    ASSERT_EQ(cudaHostAlloc(&p, 1000, f), cudaSuccess) << f;
    ASSERT_NE(p, nullptr);
    // Callers get at least 256-byte alignment, even for a size such as 1000 that is no multiple of
    // 256.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(hooks::live_host_allocations(), host0_ + 1);
    std::memset(p, 0x5A, 1000);  // the host's own memory
    // 99 is none of the flag values tried here, so a call that reported success without writing
    // its result would fail the comparison below.
    unsigned got = 99;
    ASSERT_EQ(cudaHostGetFlags(&got, p + 999), cudaSuccess) << "any address inside the allocation";
    EXPECT_EQ(got, f);
    void* dev = nullptr;
    // The query keeps the offset: asking about p + 10 must give p + 10, not the start of the
    // allocation.
    ASSERT_EQ(cudaHostGetDevicePointer(&dev, p + 10, 0), cudaSuccess);
    EXPECT_EQ(dev, p + 10) << "with unified addressing the device uses the host address";
    EXPECT_FALSE(kylcu_cpurt::in_device_block(p, 1)) << "page-locked memory is host memory";
    EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
  }
  // These bits lie outside the portable, mapped and write-combined flags. One unknown bit is
  // enough to refuse the whole call.
  for (unsigned f : {0x08u, 0x10u, 0x80000000u}) {
    // The address 1 is a marker that is never dereferenced. It shows that a refused call leaves
    // the caller's pointer as it was, which a null start value could not tell apart from a call
    // that wrote null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaHostAlloc(&p, 100, f), cudaErrorInvalidValue) << f;
    EXPECT_EQ(p, reinterpret_cast<void*>(1));
  }
  EXPECT_EQ(cudaHostAlloc(static_cast<void**>(nullptr), 100, 0), cudaErrorInvalidValue);
  float* typed = nullptr;
  // The typed overload still takes its size in bytes, so ten floats are asked for as 10 *
  // sizeof(float), not as 10.
  ASSERT_EQ(cudaMallocHost(&typed, 10 * sizeof(float), cudaHostAllocMapped), cudaSuccess);
  unsigned got = 0;
  ASSERT_EQ(cudaHostGetFlags(&got, typed), cudaSuccess);
  EXPECT_EQ(got, unsigned(cudaHostAllocMapped));
  EXPECT_EQ(cudaFreeHost(typed), cudaSuccess);
  cudaGetLastError();
}

// The refused frees run while h and d are both live, and the counter is read after them, so a call
// that returned an error but released the block anyway would be noticed. Freeing null succeeds and
// does nothing.
TEST_F(CpuRuntimeApiMemory, FreeHostTakesOnlyThePageLockedAllocationsStart) {
  char* h = nullptr;
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&h), 64), cudaSuccess);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  char plain[64];
  EXPECT_EQ(cudaFreeHost(h + 1), cudaErrorInvalidValue) << "interior address";
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue) << "device block";
  EXPECT_EQ(cudaFreeHost(plain), cudaErrorInvalidValue) << "ordinary host memory";
  EXPECT_EQ(cudaFree(h), cudaErrorInvalidDevicePointer) << "cudaFree of page-locked memory";
  EXPECT_EQ(hooks::live_host_allocations(), host0_ + 1);
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  // The first free removed the address from the set of known allocations, so the second is refused
  // just like an address that was never allocated.
  EXPECT_EQ(cudaFreeHost(h), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  // A request for zero bytes succeeds but has to store null. Starting from the marker 1 proves
  // that the call wrote the null itself, and there is nothing to free afterwards.
  void* none = reinterpret_cast<void*>(1);
  ASSERT_EQ(cudaMallocHost(&none, 0), cudaSuccess);
  EXPECT_EQ(none, nullptr);
  cudaGetLastError();
}

TEST_F(CpuRuntimeApiMemory, FailedHostAllocationsLeaveNothing) {
  // The argument counts allocations from here, so 1 makes the very next one fail. The
  // injected_failures check below confirms that the error came from this hook, and TearDown
  // confirms that no live allocation was left on the books.
  hooks::fail_nth_alloc(1);
  void* p = nullptr;
  EXPECT_EQ(cudaMallocHost(&p, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hooks::injected_failures(), 1);
  cudaGetLastError();
}

// One registration, bytes 1024 to 2047 of buf, stays in place while the table tries ranges around
// it. The free bytes on both sides allow overlaps at either end, and they let the flag cases use a
// range that is not itself registered.
TEST_F(CpuRuntimeApiMemory, RegistrationsFollowCudasRules) {
  static char buf[4096];
  ASSERT_EQ(cudaHostRegister(buf + 1024, 1024, cudaHostRegisterMapped), cudaSuccess);
  EXPECT_EQ(hooks::live_host_registrations(), registered0_ + 1);
  void* dev = nullptr;
  // Offset 1500 lies inside the registered bytes 1024 to 2047, so an interior address is accepted
  // here, although cudaHostUnregister below insists on the exact start.
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, buf + 1500, 0), cudaSuccess);
  EXPECT_EQ(dev, buf + 1500);
  unsigned flags = 0;
  EXPECT_EQ(cudaHostGetFlags(&flags, buf + 1024), cudaErrorInvalidValue) << "only cudaHostAlloc memory has flags";

  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 256), cudaSuccess);
  // Sharing a single byte counts as overlap: 100 bytes from offset 1000 reach 1099 and so cross
  // 1024, and 100 bytes from 2000 reach 2099 and so begin before 2048. The flag cases use offsets
  // 0 to 15, clear of the registration, so their errors can come only from the flag. An unknown
  // flag is an invalid value, while the read-only and I/O flags are known but not supported.
  const struct {
    const char* what;
    void* p;
    size_t n;
    unsigned flags;
    cudaError_t e;
  } cases[] = {
      {"the same range again", buf + 1024, 1024, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"overlapping the start", buf + 1000, 100, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"overlapping the end", buf + 2000, 100, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"inside", buf + 1100, 10, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"around", buf, 4096, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"page-locked already", pinned, 256, 0, cudaErrorHostMemoryAlreadyRegistered},
      {"a device block", d, 256, 0, cudaErrorInvalidValue},
      {"null", nullptr, 16, 0, cudaErrorInvalidValue},
      {"empty", buf, 0, 0, cudaErrorInvalidValue},
      {"unknown flag", buf, 16, 0x10, cudaErrorInvalidValue},
      {"read-only", buf, 16, cudaHostRegisterReadOnly, cudaErrorNotSupported},
      {"I/O memory", buf, 16, cudaHostRegisterIoMemory, cudaErrorNotSupported},
  };
  // The count is compared after each case, so a refused call that still recorded its range is
  // reported under the case that caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(cudaHostRegister(c.p, c.n, c.flags), c.e) << c.what;
    EXPECT_EQ(hooks::live_host_registrations(), registered0_ + 1) << c.what;
  }
  // Next to it is free.
  ASSERT_EQ(cudaHostRegister(buf + 2048, 16, cudaHostRegisterPortable), cudaSuccess);

  // Unregistering looks for the exact start of a registration. Offset 1025 is inside one but is
  // not its start, and buf itself lies before the first registered byte.
  EXPECT_EQ(cudaHostUnregister(buf + 1025), cudaErrorHostMemoryNotRegistered) << "interior address";
  EXPECT_EQ(cudaHostUnregister(buf), cudaErrorHostMemoryNotRegistered) << "never registered";
  EXPECT_EQ(cudaHostUnregister(pinned), cudaErrorHostMemoryNotRegistered) << "an allocation, not a registration";
  EXPECT_EQ(cudaHostUnregister(buf + 1024), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(buf + 1024), cudaErrorHostMemoryNotRegistered) << "twice";
  EXPECT_EQ(cudaHostUnregister(buf + 2048), cudaSuccess);
  // Offset 1500 resolved while the range was registered, so this shows that unregistering really
  // took the range out of the lookup.
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, buf + 1500, 0), cudaErrorInvalidValue) << "no longer page-locked";
  // pinned is still allocated at this point, so the nonzero flag is the one thing left to refuse.
  // This check has to stay ahead of cudaFreeHost.
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, pinned, 1), cudaErrorInvalidValue) << "flags must be 0";
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// Page-locked and registered memory are host memory to the copies.
TEST_F(CpuRuntimeApiMemory, PageLockedAndRegisteredMemoryCopyAsHostMemory) {
  int* d = nullptr;
  int* pinned = nullptr;
  static int registered[16];
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 16 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(registered, sizeof registered, 0), cudaSuccess);
  // The values 100 to 115 travel from pinned through the device block into registered, so the loop
  // below checks both directions at once.
  std::iota(pinned, pinned + 16, 100);
  ASSERT_EQ(cudaMemcpy(d, pinned, 16 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(registered, d, 16 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(registered[i], 100 + i);
  // Elements 8 to 15 of registered hold 108 to 115, and they land at the start of pinned. Its
  // first element was 100 before, so reading 108 proves the copy took place.
  ASSERT_EQ(cudaMemcpy(pinned, registered + 8, 8 * sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(pinned[0], 108);
  // The kind has to agree with where the memory is: page-locked memory cannot pass as a device
  // source, and in the next line a device block cannot pass as a host source.
  EXPECT_EQ(cudaMemcpy(d, pinned, 4 * sizeof(int), cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(pinned, d, 4 * sizeof(int), cudaMemcpyHostToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(pinned, 0, 4), cudaErrorInvalidValue) << "cudaMemset takes device memory";
  EXPECT_EQ(cudaHostUnregister(registered), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// --- managed memory ---------------------------------------------------------------

__global__ void scale_kf(float* v, int n, float k) {
  // This is the thread's index over the whole grid. With 128 threads a block, thread 5 of block 2
  // gets 2 * 128 + 5 = 261.
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // The launch rounds up to whole blocks, so some threads have no element. For n = 1000 there are
  // 8 blocks and 1024 threads, and without this test the last 24 would write past the array.
  if (i < n) v[i] *= k;
}

// Managed memory is counted as a device block of exactly the size requested, 4000 bytes here, yet
// the host reads and writes it through the same pointer with no copy in between.
TEST_F(CpuRuntimeApiMemory, ManagedMemoryIsADeviceBlockTheHostTouches) {
  const int n = 1000;
  float* m = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(float)), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
  EXPECT_EQ(hooks::live_bytes(), bytes0_ + n * sizeof(float));
  EXPECT_TRUE(kylcu_cpurt::in_device_block(m, n * sizeof(float)));
  // One byte more than the request is already outside, so the block's recorded end is exact and
  // not rounded up.
  EXPECT_FALSE(kylcu_cpurt::in_device_block(m, n * sizeof(float) + 1));
  for (int i = 0; i < n; ++i) m[i] = float(i);
  KYLCU_LAUNCH(scale_kf, (n + 127) / 128, 128)(m, n, 2.0f);
  // A launch may return before the kernel has finished, so the host has to wait here before it
  // reads m.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(m[i], 2.0f * float(i)) << i;
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
}

// The flags must be exactly one of global and host: zero, single, both together and an unknown bit
// are refused. A size of zero is an error here, whereas cudaMallocHost accepts it and stores null.
TEST_F(CpuRuntimeApiMemory, ManagedAllocationChecksItsArguments) {
  void* p = nullptr;
  ASSERT_EQ(cudaMallocManaged(&p, 16, cudaMemAttachHost), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  const struct {
    size_t n;
    unsigned flags;
  } bad[] = {{16, 0}, {16, cudaMemAttachSingle}, {16, cudaMemAttachGlobal | cudaMemAttachHost}, {16, 0x10},
             {0, cudaMemAttachGlobal}};
  for (const auto& c : bad) {
    p = nullptr;
    EXPECT_EQ(cudaMallocManaged(&p, c.n, c.flags), cudaErrorInvalidValue) << c.n << " bytes, flags " << c.flags;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(cudaMallocManaged(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
  // With room for 100 bytes, a request for 101 is the smallest that must fail. The error is one of
  // memory, not of arguments, and no block may be left behind.
  hooks::set_capacity(100);
  EXPECT_EQ(cudaMallocManaged(&p, 101), cudaErrorMemoryAllocation) << "managed blocks count against the device";
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  cudaGetLastError();
}

// Managed memory may stand on either side of a copy, whatever the kind says.
TEST_F(CpuRuntimeApiMemory, ManagedMemoryCopiesInEveryDirection) {
  int* m = nullptr;
  int* d = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, 8 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 8 * sizeof(int)), cudaSuccess);
  int host[8];
  const cudaMemcpyKind kinds[] = {cudaMemcpyHostToHost, cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost,
                                  cudaMemcpyDeviceToDevice, cudaMemcpyDefault};
  for (cudaMemcpyKind k : kinds) {
    // Each kind gets its own run of values, starting at ten times its number, so data left in m or
    // d by the previous round cannot pass for this round's copy.
    std::iota(host, host + 8, 10 * int(k));
    // The other side is what the kind names; managed memory takes the rest.
    const bool src_dev = k == cudaMemcpyDeviceToHost || k == cudaMemcpyDeviceToDevice;
    const bool dst_dev = k == cudaMemcpyHostToDevice || k == cudaMemcpyDeviceToDevice;
    // When the kind names a device source, the values must first be put into d by a plain upload,
    // as the copy under test will read them from there.
    if (src_dev) {
      ASSERT_EQ(cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
    }
    const void* src = src_dev ? static_cast<const void*>(d) : static_cast<const void*>(host);
    ASSERT_EQ(cudaMemcpy(m, src, sizeof host, k), cudaSuccess) << "into managed, kind " << int(k);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m[i], 10 * int(k) + i) << int(k);
    // The host changes m directly, so the copy out carries a value that the copy in never held.
    // Finding -1 at the other end proves that the second copy ran and that it saw the host's
    // write.
    m[0] = -1;
    void* dst = dst_dev ? static_cast<void*>(d) : static_cast<void*>(host);
    ASSERT_EQ(cudaMemcpy(dst, m, sizeof host, k), cudaSuccess) << "out of managed, kind " << int(k);
    int back[8];
    // dst is either d or the host array, so the kind of this read-back follows dst_dev. It does
    // not use the kind under test, which keeps the check independent of it.
    ASSERT_EQ(cudaMemcpy(back, dst, sizeof back, dst_dev ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost),
              cudaSuccess);
    EXPECT_EQ(back[0], -1) << int(k);
  }
  // Nine ints are 36 bytes and the block holds 32. Being reachable from both sides does not relax
  // the size check.
  EXPECT_EQ(cudaMemcpy(m, host, 9 * sizeof(int), cudaMemcpyHostToDevice), cudaErrorInvalidValue)
      << "still bounded by the block";
  EXPECT_EQ(cudaMemset(m, 0, 8 * sizeof(int)), cudaSuccess);
  EXPECT_EQ(m[7], 0);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// --- pitched memory and 2-D copies ------------------------------------------------

TEST_F(CpuRuntimeApiMemory, PitchIsAMultipleOf512CoveringTheRow) {
  // The widths sit on both sides of the 512 boundary. Being a multiple of 512, at least the width
  // and less than the width plus 512 leaves one possible pitch: 1, 511 and 512 give 512, 513 and
  // 1000 give 1024, and 4096 stays 4096.
  for (size_t width : {size_t(1), size_t(511), size_t(512), size_t(513), size_t(1000), size_t(4096)}) {
    void* p = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, width, 7), cudaSuccess) << width;
    EXPECT_EQ(pitch % 512, 0u) << width;
    EXPECT_GE(pitch, width);
    EXPECT_LT(pitch, width + 512);
    EXPECT_EQ(hooks::live_bytes(), bytes0_ + pitch * 7) << "the block holds every row with its padding";
    EXPECT_TRUE(kylcu_cpurt::in_device_block(p, pitch * 7));
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  float* typed = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&typed, &pitch, 3 * sizeof(float), 0), cudaSuccess);
  EXPECT_EQ(typed, nullptr) << "no rows, no block";
  void* p = nullptr;
  EXPECT_EQ(cudaMallocPitch(&p, nullptr, 16, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocPitch(nullptr, &pitch, 16, 16), cudaErrorInvalidValue);
  // Four rows of about half the address range do not fit in size_t. Rounded up to a multiple of
  // 512 the pitch would be 2^63 on a 64-bit host, and four times that wraps to 0, so the product
  // has to be checked before it is used as a size.
  EXPECT_EQ(cudaMallocPitch(&p, &pitch, SIZE_MAX / 2, 4), cudaErrorMemoryAllocation);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
  cudaGetLastError();
}

// The copies go from packed host rows to pitched device rows and back. The block is first filled
// with 0xEE and later read raw, padding included, because a 2-D read-back would skip the very
// bytes that must stay untouched.
TEST_F(CpuRuntimeApiMemory, TwoDimensionalCopiesMoveTheRowsAndKeepThePadding) {
  const size_t w = 10, h = 6;
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, w, h), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0xEE, pitch * h), cudaSuccess);
  std::vector<unsigned char> in(w * h), out(w * h, 0);
  // For the 60 bytes used, i * 7 + 1 modulo 256 never repeats and never gives 0 or 0xEE. A
  // misplaced byte, an unwritten one and a cleared one can therefore each be told from the right
  // value.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (unsigned char)(i * 7 + 1);
  ASSERT_EQ(cudaMemcpy2D(d, pitch, in.data(), w, w, h, cudaMemcpyHostToDevice), cudaSuccess);
  std::vector<unsigned char> raw(pitch * h);
  ASSERT_EQ(cudaMemcpy(raw.data(), d, raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < w; ++c) ASSERT_EQ(raw[r * pitch + c], in[r * w + c]) << r << "," << c;
    for (size_t c = w; c < pitch; ++c) ASSERT_EQ(raw[r * pitch + c], 0xEE) << "padding written at " << r << "," << c;
  }
  ASSERT_EQ(cudaMemcpy2D(out.data(), w, d, pitch, w, h, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out, in);
  // A column band, device to device, into a second pitched block.
  unsigned char* d2 = nullptr;
  size_t pitch2 = 0;
  ASSERT_EQ(cudaMallocPitch(&d2, &pitch2, w, h), cudaSuccess);
  // This clears the w visible columns and leaves the padding of d2 undefined, which does no harm
  // because the read-back below takes w bytes a row.
  ASSERT_EQ(cudaMemset2D(d2, pitch2, 0, w, h), cudaSuccess);
  // Both pointers start two columns in and the width is 3, so columns 2, 3 and 4 of each row move,
  // and the other columns of d2 must still read 0.
  ASSERT_EQ(cudaMemcpy2D(d2 + 2, pitch2, d + 2, pitch, 3, h, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2D(out.data(), w, d2, pitch2, w, h, cudaMemcpyDefault), cudaSuccess);
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) EXPECT_EQ(out[r * w + c], c >= 2 && c < 5 ? in[r * w + c] : 0) << r << "," << c;
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d2), cudaSuccess);
}

// Every row of a 2-D copy is checked as a plain copy is, before any row moves.
TEST_F(CpuRuntimeApiMemory, TwoDimensionalCopiesOutOfBoundsCopyNothing) {
  const size_t w = 16, h = 4;
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, w, h), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0x11, pitch * h), cudaSuccess);
  unsigned char* other = nullptr;
  ASSERT_EQ(cudaMalloc(&other, 64), cudaSuccess);
  // The host array has room for h + 2 full pitches, so cases with too many rows fail on the device
  // block's bounds and not for lack of host memory.
  std::vector<unsigned char> host(pitch * (h + 2), 0x22);
  unsigned char* hp = host.data();
  // In the case of the last row, each row starts pitch - w + 1 bytes in, so the final row ends
  // exactly one byte past the block while the earlier rows fit. Rows of 16 bytes at pitch 32 in
  // the 64-byte block start at 0, 32 and 64, so the third is outside. The pitch limit holds even
  // for a single row, where the pitch is never used to step.
  const struct {
    const char* what;
    void* dst;
    size_t dpitch;
    const void* src;
    size_t spitch, width, height;
    cudaMemcpyKind kind;
    cudaError_t e;
  } cases[] = {
      {"one row too many", d, pitch, hp, w, w, h + 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"last row past the end", d + pitch - w + 1, pitch, hp, w, w, h, cudaMemcpyHostToDevice,
       cudaErrorInvalidValue},
      {"rows from a device block read past it", hp, w, other, 32, 16, 3, cudaMemcpyDeviceToHost,
       cudaErrorInvalidValue},
      {"the second row wholly past the block", hp, w, other, 64, 16, 2, cudaMemcpyDeviceToHost,
       cudaErrorInvalidValue},
      {"host rows into a host array", hp, w, hp + 100, w, w, 2, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"device rows named as host", hp, w, d, pitch, w, h, cudaMemcpyHostToHost, cudaErrorInvalidValue},
      {"width beyond the destination pitch", d, 8, hp, w, w, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
      {"width beyond the source pitch", d, pitch, hp, 8, w, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
      {"pitch beyond the widest", d, size_t(1) << 31, hp, w, w, 1, cudaMemcpyHostToDevice,
       cudaErrorInvalidPitchValue},
      {"null source", d, pitch, nullptr, w, w, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"rows across the address space", d, SIZE_MAX / 4, hp, w, w, 8, cudaMemcpyHostToDevice,
       cudaErrorInvalidPitchValue},
      {"no such kind", d, pitch, hp, w, w, 1, cudaMemcpyKind(7), cudaErrorInvalidMemcpyDirection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cudaMemcpy2D(c.dst, c.dpitch, c.src, c.spitch, c.width, c.height, c.kind), c.e) << c.what;
    // Reading the error also resets it, so each round sees the code of its own call and not one
    // left by an earlier case.
    EXPECT_EQ(cudaGetLastError(), c.e) << c.what;
  }
  std::vector<unsigned char> back(pitch * h);
  ASSERT_EQ(cudaMemcpy(back.data(), d, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  // The device block holds 0x11 and the host array 0x22, so even one row moved between them before
  // the refusal would show, such as the four good rows of the case with one too many.
  for (unsigned char b : back) ASSERT_EQ(b, 0x11) << "a refused 2-D copy wrote into the block";
  for (unsigned char b : host) ASSERT_EQ(b, 0x22) << "a refused 2-D copy wrote into host memory";
  // An empty copy is a success, not an error, whether the width or the height is zero.
  EXPECT_EQ(cudaMemcpy2D(d, pitch, hp, w, 0, h, cudaMemcpyHostToDevice), cudaSuccess) << "nothing to copy";
  EXPECT_EQ(cudaMemcpy2D(d, pitch, hp, w, w, 0, cudaMemcpyHostToDevice), cudaSuccess) << "nothing to copy";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(other), cudaSuccess);
}

TEST_F(CpuRuntimeApiMemory, Memset2DFillsTheRowsOnly) {
  const size_t w = 5, h = 3;
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, w, h), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, pitch * h), cudaSuccess);
  ASSERT_EQ(cudaMemset2D(d, pitch, 0x7F, w, h), cudaSuccess);
  std::vector<unsigned char> raw(pitch * h);
  ASSERT_EQ(cudaMemcpy(raw.data(), d, raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < pitch; ++c) ASSERT_EQ(raw[r * pitch + c], c < w ? 0x7F : 0) << r << "," << c;
  unsigned char host[64];
  // The fourth row would start at pitch * 3, which is exactly the end of the block.
  EXPECT_EQ(cudaMemset2D(d, pitch, 1, w, h + 1), cudaErrorInvalidValue) << "a row past the block";
  // cudaMemset2D reports a pitch that is too small as an invalid value, while cudaMemcpy2D has a
  // separate pitch error for it.
  EXPECT_EQ(cudaMemset2D(d, 2, 1, w, h), cudaErrorInvalidValue) << "width beyond the pitch";
  EXPECT_EQ(cudaMemset2D(host, 8, 1, 8, 2), cudaErrorInvalidValue) << "host memory";
  EXPECT_EQ(cudaMemset2D(nullptr, 8, 1, 8, 2), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset2D(d, pitch, 1, 0, h), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(raw.data(), d, raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  // Column w is the first padding byte. Had the fill with pitch 2 gone ahead, its rows would start
  // at bytes 0, 2 and 4 and run over byte 5 of the first row, leaving a 1 there.
  for (size_t r = 0; r < h; ++r) EXPECT_EQ(raw[r * pitch + w], 0) << "a refused fill wrote";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// --- what cudaMemcpyDefault infers -------------------------------------------------

TEST_F(CpuRuntimeApiMemory, DefaultCopiesInferEveryKindOfMemory) {
  int *d = nullptr, *m = nullptr, *pinned = nullptr;
  static int registered[4];
  int plain[4];
  ASSERT_EQ(cudaMalloc(&d, sizeof plain), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, sizeof plain), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof plain), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(registered, sizeof registered, 0), cudaSuccess);
  // The order matches names, which the failure messages index with the same a and b.
  int* const all[] = {d, m, pinned, registered, plain};
  const char* names[] = {"device", "managed", "page-locked", "registered", "plain"};
  int stamp = 0;
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b) {
      if (a == b) continue;
      // Each of the 20 ordered pairs gets a new stamp, so a value left over from an earlier pair
      // cannot pass. The stamp is first and its negative last, so a copy cut short at either end
      // is caught.
      const int v[4] = {++stamp, 0, 0, -stamp};
      ASSERT_EQ(cudaMemcpy(all[a], v, sizeof v, cudaMemcpyDefault), cudaSuccess) << names[a];
      ASSERT_EQ(cudaMemcpy(all[b], all[a], sizeof v, cudaMemcpyDefault), cudaSuccess)
          << names[a] << " to " << names[b];
      int back[4];
      ASSERT_EQ(cudaMemcpy(back, all[b], sizeof back, cudaMemcpyDefault), cudaSuccess);
      EXPECT_EQ(back[0], stamp) << names[a] << " to " << names[b];
      EXPECT_EQ(back[3], -stamp) << names[a] << " to " << names[b];
    }
  // Past the end of a block, or across two, is still refused.
  EXPECT_EQ(cudaMemcpy(plain, d + 1, sizeof plain, cudaMemcpyDefault), cudaErrorInvalidValue);
  // Sixteen bytes starting one int into a 16-byte block would end at byte 20, so an inferred
  // direction is still held to the block's size.
  EXPECT_EQ(cudaMemcpy(m + 1, plain, sizeof plain, cudaMemcpyDefault), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(registered), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// --- peer copies -------------------------------------------------------------------

TEST_F(CpuRuntimeApiMemory, PeerCopiesNameTheDevicesOfBothSides) {
  hooks::set_device_count(2);
  int *on0 = nullptr, *on1 = nullptr, *m = nullptr;
  ASSERT_EQ(cudaMalloc(&on0, 16), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, 16), cudaSuccess);
  // A block belongs to the device that is current when it is allocated, so on0 is made before this
  // switch and on1 after it.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&on1, 16), cudaSuccess);
  const int v[4] = {1, 2, 3, 4};
  ASSERT_EQ(cudaMemcpy(on1, v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeer(on0, 0, on1, 1, sizeof v), cudaSuccess);
  // The values have now gone from v to on1, on to on0 and from there to m, so finding 4 in the
  // last element checks the whole chain.
  ASSERT_EQ(cudaMemcpyPeer(m, 1, on0, 0, sizeof v), cudaSuccess) << "managed memory is on every device";
  EXPECT_EQ(m[3], 4);
  ASSERT_EQ(cudaMemcpyPeer(on0, 0, on0, 0, 8), cudaSuccess) << "a device with itself";
  int host[4];
  // The valid call would be on0, 0, on1, 1, 16, and each case departs from it in one argument. A
  // wrong but existing device is an invalid value, because the block is not there, while 2 and -1
  // are no devices at all when the count is 2.
  const struct {
    const char* what;
    void* dst;
    int dd;
    const void* src;
    int sd;
    size_t n;
    cudaError_t e;
  } cases[] = {
      {"destination on the other device", on0, 1, on1, 1, 16, cudaErrorInvalidValue},
      {"source on the other device", on0, 0, on1, 0, 16, cudaErrorInvalidValue},
      {"host destination", host, 0, on1, 1, 16, cudaErrorInvalidValue},
      {"past the end", on0, 0, on1, 1, 17, cudaErrorInvalidValue},
      {"no such device", on0, 2, on1, 1, 16, cudaErrorInvalidDevice},
      {"negative device", on0, 0, on1, -1, 16, cudaErrorInvalidDevice},
  };
  for (const auto& c : cases) EXPECT_EQ(cudaMemcpyPeer(c.dst, c.dd, c.src, c.sd, c.n), c.e) << c.what;
  // on1 is released while device 1 is still current, and the blocks made on device 0 after
  // switching back.
  EXPECT_EQ(cudaFree(on1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFree(on0), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  cudaGetLastError();
}

// --- pointer attributes --------------------------------------------------------------

TEST_F(CpuRuntimeApiMemory, PointerAttributesTellWhatMemoryIs) {
  hooks::set_device_count(2);
  char *d = nullptr, *m = nullptr, *pinned = nullptr, *d1 = nullptr;
  static char registered[32];
  char plain[32];
  ASSERT_EQ(cudaMalloc(&d, 32), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, 32), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 32), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(registered, sizeof registered, 0), cudaSuccess);
  // d1 must be allocated with device 1 current, so that the table can tell the device a block
  // belongs to from the device in use when the query is made.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d1, 32), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 32), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  // Offset 31 is the last byte of the 32 and offset 32 the first one past it, which pins the end
  // of a registration. Managed, page-locked and registered memory have both pointers, a device
  // block has no host pointer, and null has neither.
  const struct {
    const char* what;
    const char* p;
    cudaMemoryType type;
    int device;
    bool on_device, on_host;
  } cases[] = {
      {"device block", d, cudaMemoryTypeDevice, 0, true, false},
      {"inside a device block", d + 31, cudaMemoryTypeDevice, 0, true, false},
      {"device block of device 1", d1, cudaMemoryTypeDevice, 1, true, false},
      {"managed", m + 5, cudaMemoryTypeManaged, 0, true, true},
      {"page-locked", pinned + 8, cudaMemoryTypeHost, 0, true, true},
      {"registered", registered + 31, cudaMemoryTypeHost, 0, true, true},
      {"just past the registration", registered + 32, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, false, true},
      {"plain host", plain, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, false, true},
      {"null", nullptr, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, false, false},
  };
  for (const auto& c : cases) {
    cudaPointerAttributes a;
    // Filling the structure with 0xAB first means that a field the call forgot to set cannot match
    // the expected value by luck, least of all an expected null.
    std::memset(&a, 0xAB, sizeof a);
    ASSERT_EQ(cudaPointerGetAttributes(&a, c.p), cudaSuccess) << c.what;
    EXPECT_EQ(a.type, c.type) << c.what;
    EXPECT_EQ(a.device, c.device) << c.what;
    // The pointer reported is the address asked about, offset included, and not the start of its
    // block.
    EXPECT_EQ(a.devicePointer, c.on_device ? c.p : nullptr) << c.what;
    EXPECT_EQ(a.hostPointer, c.on_host ? c.p : nullptr) << c.what;
  }
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, freed), cudaSuccess);
  EXPECT_NE(a.type, cudaMemoryTypeDevice) << "a freed block is no device memory";
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, d), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(registered), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaFree(d1), cudaSuccess);
  cudaGetLastError();
}

// --- memory information and the managed-memory hints ------------------------------------

TEST_F(CpuRuntimeApiMemory, MemGetInfoCountsWhatTheDeviceHolds) {
  // The capacity set here is what cudaMemGetInfo reports as the total, so the expected figure does
  // not depend on the host's memory.
  hooks::set_capacity(size_t(1) << 20);
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(1) << 20);
  void *a = nullptr, *m = nullptr, *h = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&m, 500), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&h, 5000), cudaSuccess);
  size_t free1 = 0;
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // The comparison uses the drop in free memory, so blocks that existed before do not matter. The
  // device and managed blocks take 1000 + 500 bytes and the 5000 page-locked bytes take none.
  EXPECT_EQ(free0 - free1, 1500u) << "page-locked memory is the host's";
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemGetInfo(&free1, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  cudaGetLastError();
}

// The hints validate the range, the place and the stream but move no data, so the test looks at
// return codes and then at the unchanged contents of m.
TEST_F(CpuRuntimeApiMemory, PrefetchAndAdviceAreCheckedAndChangeNothing) {
  float *m = nullptr, *d = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, 64 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
  for (int i = 0; i < 64; ++i) m[i] = float(i);
  float host[64];
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const cudaMemLocation on0{cudaMemLocationTypeDevice, 0}, on_host{cudaMemLocationTypeHost, 0},
      on9{cudaMemLocationTypeDevice, 9}, nowhere{cudaMemLocationTypeInvalid, 0};
  const size_t all = 64 * sizeof(float);
  // Unlike the other tables, this one holds results: the calls run in order while the array is
  // being initialised, and the loop below merely compares. So m, d and s must be ready before this
  // point. Read-mostly advice ignores its location and accepts even an invalid one, while a
  // preferred location has to exist.
  const struct {
    const char* what;
    cudaError_t got, want;
  } cases[] = {
      {"prefetch to the device", cudaMemPrefetchAsync(m, all, on0, 0, s), cudaSuccess},
      {"prefetch to the host", cudaMemPrefetchAsync(m, all, on_host, 0), cudaSuccess},
      {"prefetch, CUDA 12's form", cudaMemPrefetchAsync(m + 8, 16, 0, s), cudaSuccess},
      {"prefetch to the CPU, CUDA 12's form", cudaMemPrefetchAsync(m, all, cudaCpuDeviceId), cudaSuccess},
      {"prefetch nothing", cudaMemPrefetchAsync(m, 0, 0), cudaSuccess},
      {"prefetch past the end", cudaMemPrefetchAsync(m, all + 1, 0), cudaErrorInvalidValue},
      {"prefetch device memory", cudaMemPrefetchAsync(d, all, 0), cudaErrorInvalidValue},
      {"prefetch host memory", cudaMemPrefetchAsync(host, sizeof host, 0), cudaErrorInvalidValue},
      {"prefetch to no device", cudaMemPrefetchAsync(m, all, on9, 0), cudaErrorInvalidDevice},
      {"prefetch to device 1 of 1", cudaMemPrefetchAsync(m, all, 1), cudaErrorInvalidDevice},
      {"prefetch to no place", cudaMemPrefetchAsync(m, all, nowhere, 0), cudaErrorInvalidValue},
      {"prefetch with flags", cudaMemPrefetchAsync(m, all, on0, 1), cudaErrorInvalidValue},
      {"prefetch on no stream", cudaMemPrefetchAsync(m, all, 0, reinterpret_cast<cudaStream_t>(0x77)),
       cudaErrorInvalidResourceHandle},
      {"read mostly", cudaMemAdvise(m, all, cudaMemAdviseSetReadMostly, 0), cudaSuccess},
      {"read mostly, any location", cudaMemAdvise(m, all, cudaMemAdviseUnsetReadMostly, nowhere), cudaSuccess},
      {"preferred on the host", cudaMemAdvise(m, all, cudaMemAdviseSetPreferredLocation, cudaCpuDeviceId),
       cudaSuccess},
      {"accessed by the device", cudaMemAdvise(m, all, cudaMemAdviseSetAccessedBy, on0), cudaSuccess},
      {"unset accessed by", cudaMemAdvise(m, all, cudaMemAdviseUnsetAccessedBy, on_host), cudaSuccess},
      {"no such advice", cudaMemAdvise(m, all, cudaMemoryAdvise(7), 0), cudaErrorInvalidValue},
      {"advice zero", cudaMemAdvise(m, all, cudaMemoryAdvise(0), 0), cudaErrorInvalidValue},
      {"advise device memory", cudaMemAdvise(d, all, cudaMemAdviseSetReadMostly, 0), cudaErrorInvalidValue},
      {"advise past the end", cudaMemAdvise(m, all + 4, cudaMemAdviseSetReadMostly, 0), cudaErrorInvalidValue},
      {"preferred on no device", cudaMemAdvise(m, all, cudaMemAdviseSetPreferredLocation, 3),
       cudaErrorInvalidDevice},
      {"preferred nowhere", cudaMemAdvise(m, all, cudaMemAdviseSetPreferredLocation, nowhere),
       cudaErrorInvalidValue},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(m[i], float(i)) << "a hint changed the data";
  // The stream is destroyed after the table, since two of its prefetches were issued on it.
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(m), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

}  // namespace
