/*
 * Checks how the CUDA-style runtime calls treat device blocks around and above 2 MiB: exact
 * bounds, byte and block accounting, the capacity limit, and use from several threads. Each test
 * allocates through cudaMalloc, then compares the results of later calls, and in most tests the
 * hooks counters, with what the requested size implies. Where KYLCU_TEST_LARGE_MAP is defined,
 * further tests ask Linux itself about alignment, residency and huge-page advice, and force an
 * allocation to fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "support/kylcu_test_support.hpp"

#include "cpurt/check/sanitizer.hpp"

// Where the runtime maps large blocks itself (under the sanitizers they stay
// malloc blocks).
#if defined(__linux__) && !defined(KYLCU_CPURT_ASAN) && !defined(KYLCU_CPURT_TSAN)
#define KYLCU_TEST_LARGE_MAP 1
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace hooks = kylcu_cpurt::hooks;

namespace {

class CpuRuntimeLargeBlocks : public kylcu_test::DeviceTest {};

constexpr size_t MiB = size_t(1) << 20;

TEST_F(CpuRuntimeLargeBlocks, KeepExactBoundsAndAccounting) {
  // Below, at and above the size from which blocks get their own mapping,
  // and sizes that do not fill the last page.
  const size_t sizes[] = {2 * MiB - 1, 2 * MiB, 3 * MiB + 5, 33 * MiB + 4095};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
    EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
    EXPECT_EQ(hooks::live_bytes(), bytes0_ + size) << "the block counts its size, not its mapping";
    EXPECT_TRUE(hooks::is_device_pointer(d + size - 1));
    EXPECT_FALSE(hooks::is_device_pointer(d + size));

    // The host buffers are one byte longer than the block, so the oversized copy below stays
    // inside host memory and only the device bound can be the reason to refuse it.
    std::vector<unsigned char> in(size + 1), out(size + 1, 0);
    // i * 131 alone repeats every 256 bytes, which would make all 4096-byte pages equal. Adding i
    // / 4096 shifts each page by one: byte 0 holds 0, byte 4096 holds 1, so a misplaced
    // neighbouring page shows up.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 131 + i / 4096);
    ASSERT_EQ(cudaMemcpy(d, in.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), d, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), size), 0);

    // One byte past the end is refused, even where the mapping goes on.
    EXPECT_EQ(cudaMemcpy(d, in.data(), size + 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(out.data(), d + size - 1, 2, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(d, 0, size + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidDevicePointer);
    // Resets the error left by the refused calls, so it does not carry over into later steps.
    cudaGetLastError();
    // The refused free must have left the block live: it is filled again up to its last byte.
    EXPECT_EQ(cudaMemset(d, 0x5A, size), cudaSuccess);
    unsigned char last = 0;
    ASSERT_EQ(cudaMemcpy(&last, d + size - 1, 1, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(last, 0x5A);

    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
    EXPECT_EQ(hooks::live_bytes(), bytes0_);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer) << "double free of a large block";
    cudaGetLastError();
  }
}

TEST_F(CpuRuntimeLargeBlocks, CapacityCountsLargeBlocks) {
  hooks::set_capacity(6 * MiB);
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 4 * MiB), cudaSuccess);
  // 4 MiB plus 2 MiB + 1 is one byte over the 6 MiB limit. The later request for exactly 6 MiB
  // must succeed, so the limit is inclusive and the free has returned its bytes.
  EXPECT_EQ(cudaMalloc(&b, 2 * MiB + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 6 * MiB), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  cudaGetLastError();
}

// Allocations and frees from several host threads at once, large and small
// mixed: the registry must end where it started and every call succeed.
TEST_F(CpuRuntimeLargeBlocks, ConcurrentAllocationsKeepTheAccounting) {
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, and the totals are read after
  // the joins, so no lock is needed.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 12; ++k) {
        // Sizes alternate by round, with neighbouring threads in opposite phase: in round 0 thread
        // 0 takes 1000 bytes while thread 1 takes 2 MiB + 3.
        const size_t size = (k + t) % 2 ? 2 * MiB + size_t(k) * 4096 + 3 : 1000 + size_t(k);
        unsigned char* d = nullptr;
        if (cudaMalloc(&d, size) != cudaSuccess) {
          ++failures[t];
          continue;
        }
        // k stays below 16, so every thread and round has its own value, at most 5 * 16 + 11 = 91.
        // A last byte overwritten by another block's fill is therefore noticed.
        const unsigned char v = static_cast<unsigned char>(t * 16 + k);
        unsigned char back = 0;
        if (cudaMemset(d, v, size) != cudaSuccess ||
            cudaMemcpy(&back, d + size - 1, 1, cudaMemcpyDeviceToHost) != cudaSuccess || back != v)
          ++failures[t];
        if (cudaFree(d) != cudaSuccess) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

#ifdef KYLCU_TEST_LARGE_MAP

// Whether the kernel lists the huge-page advice ("hg") for the mapping that
// holds p.
bool advised_for_huge_pages(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping header such as "lo-hi perms offset dev" has a space before its first colon, while
    // attribute lines start with "Name:". The addresses are hexadecimal without a prefix.
    if (line.find(':') > line.find(' ') && head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= a && a < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f)
        if (f == "hg") return true;
      return false;
    }
  }
  // Reached when no mapping holds p or its entry has no VmFlags line.
  return false;
}

TEST_F(CpuRuntimeLargeBlocks, LargeBlocksAreAlignedAdvisedAndBackedWhenReturned) {
  const char* pre = std::getenv("LD_PRELOAD");
  if (pre != nullptr && std::strstr(pre, "vgpreload") != nullptr)
    GTEST_SKIP() << "under valgrind blocks stay malloc blocks";
  const size_t size = 8 * MiB + 12345;
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % (2 * MiB), 0u);

  // Every page is resident before any kernel or copy touches the block.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds up so the partly used last page counts too: with 4096-byte pages, 8 MiB + 12345 bytes
  // need 2048 + 4 = 2052 entries. mincore also requires a page-aligned start, which the 2 MiB
  // alignment provides.
  std::vector<unsigned char> resident((size + page - 1) / page, 0);
  ASSERT_EQ(mincore(d, size, resident.data()), 0);
  size_t missing = 0;
  // Only the lowest bit of each mincore entry is defined, so the others are masked off.
  for (unsigned char r : resident) missing += (r & 1) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";

  // The file opens only where the kernel offers transparent huge pages; elsewhere the advice is
  // not checked.
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_TRUE(advised_for_huge_pages(d));
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(CpuRuntimeLargeBlocks, AFailedLargeAllocationGivesItsBytesBack) {
  // More than the address space holds: the mapping and the fallback fail.
  const size_t huge = size_t(1) << 62;
  // The capacity lies above the request, so the limit does not refuse it first and the failure
  // comes from getting the memory. The 3 MiB of slack is less than the 4 MiB requested next, so
  // that request would be refused if the huge reservation were still counted.
  hooks::set_capacity(huge + 3 * MiB);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, huge), cudaErrorMemoryAllocation);
  EXPECT_EQ(hooks::live_bytes(), bytes0_);
  ASSERT_EQ(cudaMalloc(&p, 4 * MiB), cudaSuccess) << "the failed allocation kept its reservation";
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  cudaGetLastError();
}

#endif

}  // namespace
