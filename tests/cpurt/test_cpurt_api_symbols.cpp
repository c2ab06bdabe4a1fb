// Device variables as the translation step registers them: copies to and
// from them, their addresses and sizes, and their bytes as device memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace hooks = kylcu_cpurt::hooks;

namespace {

// What the translation step writes after each definition.
__constant__ float c_table[8];
// Ties the variable's address to a name and a kind, which is how the symbol calls find it. The
// size is not written out, yet cudaGetSymbolSize must report it. The entries have static storage,
// so they are in place before a test body runs.
static const kylcu_cpurt::symbol_entry c_table_entry_(c_table, "c_table", kylcu_cpurt::symbol_kind::constant);
__device__ int d_counter;
static const kylcu_cpurt::symbol_entry d_counter_entry_(d_counter, "d_counter", kylcu_cpurt::symbol_kind::device);
__managed__ double m_value = 2.5;
// The kind matters to callers: the tests expect this address to be reported as managed memory and
// that of c_table as device memory.
static const kylcu_cpurt::symbol_entry m_value_entry_(m_value, "m_value", kylcu_cpurt::symbol_kind::managed);
// Not registered: a host variable.
float plain_table[8];

// Adds nothing to the shared fixture. The registered variables live for the whole program and keep
// their contents from one test to the next, so a test has to write a value before it relies on it.
class CpuRuntimeApiSymbols : public kylcu_test::ApiTest {};

// Indexes by thread only, so it must be launched as one block of at most eight threads. The
// doubling tells the kernel's output from a plain copy of the table.
__global__ void table_kf(float* out) { out[threadIdx.x] = c_table[threadIdx.x] * 2.0f; }

TEST_F(CpuRuntimeApiSymbols, CopiesToAVariableReachTheKernels) {
  const float t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpyToSymbol(c_table, t, sizeof t), cudaSuccess);
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof t), cudaSuccess);
  KYLCU_LAUNCH(table_kf, 1, 8)(out);
  float back[8];
  ASSERT_EQ(cudaMemcpy(back, out, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], 2.0f * t[i]);
  // With an offset, and back out; the C form takes the address.
  const float two[2] = {-1, -2};
  // Offsets are in bytes: 3 * 4 = 12 puts the two values into elements 3 and 4. The cast to a
  // pointer selects the form that takes an address instead of the variable.
  ASSERT_EQ(cudaMemcpyToSymbol(static_cast<const void*>(c_table), two, sizeof two, 3 * sizeof(float)), cudaSuccess);
  float part[3];
  // Starts at byte 8, so it reads element 2, which was left alone, and then the two new ones: 3,
  // -1, -2.
  ASSERT_EQ(cudaMemcpyFromSymbol(part, c_table, sizeof part, 2 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(part[0], 3.0f);
  EXPECT_EQ(part[1], -1.0f);
  EXPECT_EQ(part[2], -2.0f);
  // Device to device, both ways.
  ASSERT_EQ(cudaMemcpyToSymbol(c_table, out, sizeof t, 0, cudaMemcpyDeviceToDevice), cudaSuccess);
  // Puts the undoubled values back into out, so that the doubled ones expected at the end can only
  // have come from the variable.
  ASSERT_EQ(cudaMemcpy(out, t, sizeof t, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(out, c_table, sizeof t, 0, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back, out, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], 2.0f * t[i]);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// A copy must lie within the variable and go the way its kind says; a
// refused one writes nothing.
TEST_F(CpuRuntimeApiSymbols, SymbolCopiesAreBoundedAndDirected) {
  // A known value that none of the refused copies would write, as their source holds 1 to 4.
  const int start = 11;
  ASSERT_EQ(cudaMemcpyToSymbol(d_counter, &start, sizeof start), cudaSuccess);
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
  const int big[4] = {1, 2, 3, 4};
  // The variable is 4 bytes long. An offset of 4 is allowed with a count of 0, but not with 1
  // byte, and an offset of 5 is refused even for 0 bytes. The huge offset guards against
  // wrap-around: SIZE_MAX - 2 + 4 wraps to 1, which a check on the plain sum would accept. A
  // symbol is found by its starting address only, so &c_table[1] is unknown although it lies
  // within a registered variable.
  const struct {
    const char* what;
    cudaError_t got, want;
  } to[] = {
      {"two ints into one", cudaMemcpyToSymbol(d_counter, big, 2 * sizeof(int)), cudaErrorInvalidValue},
      {"one byte past", cudaMemcpyToSymbol(d_counter, big, 1, sizeof(int)), cudaErrorInvalidValue},
      {"offset past the end", cudaMemcpyToSymbol(d_counter, big, 0, sizeof(int) + 1), cudaErrorInvalidValue},
      {"huge offset", cudaMemcpyToSymbol(d_counter, big, 4, SIZE_MAX - 2), cudaErrorInvalidValue},
      {"out of the variable", cudaMemcpyToSymbol(d_counter, big, 4, 0, cudaMemcpyDeviceToHost),
       cudaErrorInvalidMemcpyDirection},
      {"host to host", cudaMemcpyToSymbol(d_counter, big, 4, 0, cudaMemcpyHostToHost),
       cudaErrorInvalidMemcpyDirection},
      {"a device source named host", cudaMemcpyToSymbol(d_counter, d, 4, 0, cudaMemcpyHostToDevice),
       cudaErrorInvalidValue},
      {"a host source named device", cudaMemcpyToSymbol(d_counter, big, 4, 0, cudaMemcpyDeviceToDevice),
       cudaErrorInvalidValue},
      {"a null source", cudaMemcpyToSymbol(d_counter, nullptr, 4), cudaErrorInvalidValue},
      {"an unregistered variable", cudaMemcpyToSymbol(plain_table, big, 4), cudaErrorInvalidSymbol},
      {"inside a variable", cudaMemcpyToSymbol(static_cast<const void*>(&c_table[1]), big, 4),
       cudaErrorInvalidSymbol},
      {"a device block", cudaMemcpyToSymbol(static_cast<const void*>(d), big, 4), cudaErrorInvalidSymbol},
      {"nothing", cudaMemcpyToSymbol(d_counter, big, 0, sizeof(int)), cudaSuccess},
  };
  for (const auto& c : to) EXPECT_EQ(c.got, c.want) << c.what;
  // The zero-byte copy succeeded and the others were refused, so the variable must still hold 11.
  int now = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&now, d_counter, sizeof now), cudaSuccess);
  EXPECT_EQ(now, start) << "a refused copy wrote into the variable";

  int host[4] = {-7, -7, -7, -7};
  // For c_table the offset is 7 * 4 + 1 = 29, and 29 + 4 = 33 is one byte more than its 32. The
  // direction has to agree with where the destination really is, not merely be one that leaves the
  // variable.
  const struct {
    const char* what;
    cudaError_t got, want;
  } from[] = {
      {"two ints out of one", cudaMemcpyFromSymbol(host, d_counter, 2 * sizeof(int)), cudaErrorInvalidValue},
      {"past the end", cudaMemcpyFromSymbol(host, c_table, 4, 7 * sizeof(float) + 1), cudaErrorInvalidValue},
      {"into the variable", cudaMemcpyFromSymbol(host, d_counter, 4, 0, cudaMemcpyHostToDevice),
       cudaErrorInvalidMemcpyDirection},
      {"a host destination named device", cudaMemcpyFromSymbol(host, d_counter, 4, 0, cudaMemcpyDeviceToDevice),
       cudaErrorInvalidValue},
      {"a device destination named host", cudaMemcpyFromSymbol(d, d_counter, 4, 0, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"an unregistered variable", cudaMemcpyFromSymbol(host, plain_table, 4), cudaErrorInvalidSymbol},
  };
  for (const auto& c : from) EXPECT_EQ(c.got, c.want) << c.what;
  // The unused elements count too: the refused 8-byte copy would have reached host[1].
  for (int v : host) EXPECT_EQ(v, -7) << "a refused copy wrote into host memory";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// The variable's address is device memory: plain copies, fills and the
// device routines' check take it.
TEST_F(CpuRuntimeApiSymbols, AVariablesAddressIsDeviceMemory) {
  void* p = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&p, c_table), cudaSuccess);
  EXPECT_EQ(p, static_cast<void*>(c_table));
  size_t n = 0;
  ASSERT_EQ(cudaGetSymbolSize(&n, c_table), cudaSuccess);
  EXPECT_EQ(n, sizeof c_table);
  ASSERT_EQ(cudaGetSymbolSize(&n, m_value), cudaSuccess);
  EXPECT_EQ(n, sizeof(double));
  // The range check is exact: 32 bytes from the start fit and 33 do not.
  EXPECT_TRUE(kylcu_cpurt::in_device_block(p, sizeof c_table));
  EXPECT_FALSE(kylcu_cpurt::in_device_block(p, sizeof c_table + 1));
  EXPECT_FALSE(kylcu_cpurt::in_device_block(plain_table, 4));
  EXPECT_TRUE(hooks::is_device_pointer(&d_counter));
  // blocks0_ comes from the fixture and is compared with the live count, so registering a variable
  // must not count as allocating memory.
  EXPECT_EQ(hooks::live_blocks(), blocks0_) << "variables are not allocations";
  const float t[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(cudaMemcpy(p, t, sizeof t, cudaMemcpyHostToDevice), cudaSuccess);
  // Asks for 36 bytes where both the variable and t have 32, so the refusal has to come before
  // anything is copied.
  EXPECT_EQ(cudaMemcpy(p, t, sizeof t + 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(p, t, sizeof t, cudaMemcpyHostToHost), cudaErrorInvalidValue) << "it is not host memory";
  // Clears elements 4 to 7 through the plain address. Reading back through the symbol then shows 8
  // in element 0 from the copy and 0 in element 4, which held 4.
  ASSERT_EQ(cudaMemset(static_cast<float*>(p) + 4, 0, 4 * sizeof(float)), cudaSuccess);
  float back[8];
  ASSERT_EQ(cudaMemcpyFromSymbol(back, c_table, sizeof back), cudaSuccess);
  EXPECT_EQ(back[0], 8.0f);
  EXPECT_EQ(back[4], 0.0f);
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  ASSERT_EQ(cudaPointerGetAttributes(&a, &m_value), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeManaged);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidDevicePointer) << "a variable is not freed";
  EXPECT_EQ(cudaGetSymbolAddress(&p, plain_table), cudaErrorInvalidSymbol);
  EXPECT_EQ(cudaGetSymbolSize(&n, plain_table), cudaErrorInvalidSymbol);
  EXPECT_EQ(cudaGetSymbolAddress(nullptr, c_table), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetSymbolSize(nullptr, c_table), cudaErrorInvalidValue);
  cudaGetLastError();
}

// A managed variable is managed memory: the host reads it, copies go either way.
TEST_F(CpuRuntimeApiSymbols, AManagedVariableIsManagedMemory) {
  const double v = 4.25;
  ASSERT_EQ(cudaMemcpyToSymbol(m_value, &v, sizeof v), cudaSuccess);
  // Read directly by the host, with no copy back from the device.
  EXPECT_EQ(m_value, 4.25);
  double back = 0;
  // Host to host is accepted here, whereas the same direction is refused for the address of
  // c_table, which is device memory only.
  ASSERT_EQ(cudaMemcpy(&back, &m_value, sizeof back, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(back, 4.25);
  EXPECT_EQ(cudaMemPrefetchAsync(&m_value, sizeof m_value, 0), cudaSuccess);
  // Restores the initial value, because the variable outlives this test.
  m_value = 2.5;
}

TEST_F(CpuRuntimeApiSymbols, AsyncFormsCheckTheStream) {
  const int v = 5;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(d_counter, &v, sizeof v, 0, cudaMemcpyHostToDevice, s), cudaSuccess);
  int back = 0;
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&back, d_counter, sizeof back, 0, cudaMemcpyDeviceToHost, s), cudaSuccess);
  // Needs no synchronise, as back is ordinary pageable memory and the copy out is complete on
  // return; it also shows that the copy in ran first on the same stream.
  EXPECT_EQ(back, 5);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // Arguments are the same as in the successful call, so the destroyed stream is the only reason
  // to refuse.
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_counter, &v, sizeof v, 0, cudaMemcpyHostToDevice, s),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyFromSymbolAsync(&back, d_counter, sizeof back, 0, cudaMemcpyDeviceToHost, s),
            cudaErrorInvalidResourceHandle);
  // Two ints do not fit into one. No stream is named, so the default one is used and the bound is
  // what fails.
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_counter, &v, 2 * sizeof v), cudaErrorInvalidValue);
  cudaGetLastError();
}

// An inline variable is registered by every file that uses it; the first
// registration stands.
TEST_F(CpuRuntimeApiSymbols, RegisteringAVariableTwiceKeepsOneEntry) {
  // Static storage keeps the address given to the registry valid after the test returns.
  static int twice[3];
  const kylcu_cpurt::symbol_entry first(twice, "twice", kylcu_cpurt::symbol_kind::device);
  const kylcu_cpurt::symbol_entry again(twice, "twice", kylcu_cpurt::symbol_kind::device);
  size_t n = 0;
  ASSERT_EQ(cudaGetSymbolSize(&n, twice), cudaSuccess);
  // Three ints, 12 bytes: the second registration neither replaces nor adds to the size.
  EXPECT_EQ(n, sizeof twice);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
}

}  // namespace
