/*
 * Checks cuarray first on the host, where resize and move are judged by data, length and contents,
 * then on the device, where a sent copy is judged by what a kernel reads through its descriptor.
 * The device tests follow one path: fill a host array, send it through a handle, run
 * read_on_device on that handle, then free it. They compare live block and byte counts with the
 * fixture's blocks0_ and bytes0_. Injected faults are shared state, so each is armed just before
 * the call under test and cleared before later device work.
 */
#include "array/kylcuarray.cuh"

#include <gtest/gtest.h>

#include <vector>

#include "support/kylcu_test_support.hpp"

using kylcuda::cuarray;
namespace hooks = kylcu_cpurt::hooks;

namespace {

// An empty v still goes through resize(0), so the result owns a zero-length block and differs from
// a default-constructed array, whose data is null.
cuarray<float> make_array(const std::vector<float>& v) {
  cuarray<float> a;
  // EXPECT, not ASSERT: a fatal assertion needs a function returning void.
  EXPECT_EQ(a.resize(int(v.size())), kylcuda::kylcu_success);
  for (size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
  return a;
}

// After a negative resize this forms nullptr + 0, which is valid and gives an empty vector.
std::vector<float> contents(const cuarray<float>& a) { return std::vector<float>(a.data, a.data + a.length); }

// What a kernel sees through a device descriptor.
__global__ void read_descriptor_kf(const cuarray<float>* d, int* len, int* has_data, float* out, int cap) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  // One thread alone writes the two scalars, so no two threads write the same address.
  if (i == 0) {
    *len = d->length;
    *has_data = d->data != nullptr;
  }
  // Grid-stride loop: with 8 threads in all, thread 3 copies elements 3, 11, 19 and so on. The cap
  // test keeps out in bounds, and at length 0 d->data is never dereferenced.
  for (int k = i; k < d->length && k < cap; k += int(blockDim.x * gridDim.x)) out[k] = d->data[k];
}

struct seen {
  // No array has this length, so a failed copy back shows as -7 instead of passing for an empty
  // array.
  int length = -7;
  bool has_data = false;
  std::vector<float> values;
};

// dev is a device address, passed on to the kernel and never dereferenced here. An array longer
// than cap comes back with its length but no values.
seen read_on_device(const cuarray<float>* dev, int cap = 64) {
  int* dlen = nullptr;
  int* dhas = nullptr;
  float* dout = nullptr;
  EXPECT_EQ(cudaMalloc(&dlen, sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dhas, sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dout, sizeof(float) * size_t(cap)), cudaSuccess);
  KYLCU_LAUNCH(read_descriptor_kf, 2, 4)(dev, dlen, dhas, dout, cap);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Also demands that no earlier error is pending, so a test that injected a failure must read the
  // error off before calling this.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  seen s;
  int has = 0;
  cudaMemcpy(&s.length, dlen, sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(&has, dhas, sizeof(int), cudaMemcpyDeviceToHost);
  s.has_data = has != 0;
  // Keeps a negative length from turning into a huge size_t, and a length above cap from reading
  // past dout.
  if (s.length > 0 && s.length <= cap) {
    s.values.resize(size_t(s.length));
    cudaMemcpy(s.values.data(), dout, sizeof(float) * size_t(s.length), cudaMemcpyDeviceToHost);
  }
  // The helper's own three blocks must go, or later live_blocks checks would count them.
  cudaFree(dlen);
  cudaFree(dhas);
  cudaFree(dout);
  return s;
}

TEST(CuarrayResize, TableOfCases) {
  struct tcase {
    const char* name;
    std::vector<float> before;
    int n;
    int status;
    std::vector<float> after;
  };
  const std::vector<tcase> cases = {
      {"empty to 100", {}, 100, 1, std::vector<float>(100, 0.0f)},
      {"grow 3 to 5", {1, 2, 3}, 5, 1, {1, 2, 3, 0, 0}},
      {"shrink 5 to 2", {1, 2, 3, 4, 5}, 2, 1, {1, 2}},
      {"to zero", {1, 2, 3}, 0, 1, {}},
      {"negative", {1, 2, 3}, -1, -1, {}},
      {"negative on empty", {}, -5, -1, {}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    cuarray<float> a = make_array(c.before);
    EXPECT_EQ(a.resize(c.n), c.status);
    EXPECT_EQ(contents(a), c.after);
    // Both n = 0 and n < 0 end with length 0; only the data pointer tells them apart.
    if (c.n < 0) {
      EXPECT_EQ(a.data, nullptr);
    } else {
      EXPECT_NE(a.data, nullptr) << "a resize to n >= 0 leaves a block";
    }
  }
}

TEST(CuarrayResize, SameLengthKeepsBlockAndContents) {
  cuarray<float> a = make_array({4, 5, 6});
  float* block = a.data;
  EXPECT_EQ(a.resize(3), kylcuda::kylcu_success);
  EXPECT_EQ(a.data, block);
  EXPECT_EQ(contents(a), (std::vector<float>{4, 5, 6}));
}

TEST(CuarrayResize, GrowingReplacesTheBlockAndValueInitialises) {
  cuarray<int> a;
  ASSERT_EQ(a.resize(2), 1);
  a.data[0] = 7;
  a.data[1] = 8;
  ASSERT_EQ(a.resize(1000), 1);
  EXPECT_EQ(a.data[0], 7);
  EXPECT_EQ(a.data[1], 8);
  // ASSERT stops at the first wrong element instead of reporting up to 998 of them.
  for (int i = 2; i < 1000; ++i) ASSERT_EQ(a.data[i], 0) << i;
}

TEST(CuarrayMove, TransfersOwnershipAndEmptiesTheSource) {
  cuarray<float> a = make_array({1, 2});
  float* block = a.data;
  cuarray<float> b(std::move(a));
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.length, 2);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
  // c owns a block of its own here, so the assignment is tried on a target that is not empty.
  cuarray<float> c = make_array({9, 9, 9});
  c = std::move(b);
  EXPECT_EQ(c.data, block);
  EXPECT_EQ(c.length, 2);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0);
  static_assert(!std::is_copy_constructible_v<cuarray<float>>);
  static_assert(!std::is_copy_assignable_v<cuarray<float>>);
}

class CuarrayDevice : public kylcu_test::DeviceTest {};

TEST_F(CuarrayDevice, EmptyFormSendsALengthZeroDescriptor) {
  cuarray<float> a;
  cuarray<float>* h = nullptr;
  EXPECT_EQ(a.device_send(&h), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1) << "only the descriptor";
  const seen s = read_on_device(h);
  EXPECT_EQ(s.length, 0);
  EXPECT_FALSE(s.has_data);
  a.device_free(&h);
  EXPECT_EQ(h, nullptr);
}

// The host data pointer is non-null here, yet the device must see a null one, just as for an array
// that was never resized.
TEST_F(CuarrayDevice, ZeroLengthBlockSendsALengthZeroDescriptor) {
  cuarray<float> a;
  ASSERT_EQ(a.resize(0), 1);
  cuarray<float>* h = nullptr;
  EXPECT_EQ(a.device_send(&h), 1);
  const seen s = read_on_device(h);
  EXPECT_EQ(s.length, 0);
  EXPECT_FALSE(s.has_data);
  a.device_free(&h);
}

TEST_F(CuarrayDevice, FreshCopyIsWhatTheKernelReads) {
  cuarray<float> a = make_array({1.5f, -2.0f, 3.25f, 0.0f, 7.0f});
  cuarray<float>* h = nullptr;
  EXPECT_EQ(a.device_send(&h), 1);
  ASSERT_NE(h, nullptr);
  // One block for the descriptor and one for the elements.
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 2);
  a.data[0] = 100.0f;  // the device copy is independent of later host changes
  const seen s = read_on_device(h);
  EXPECT_EQ(s.length, 5);
  EXPECT_EQ(s.values, (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, 7.0f}));
  a.device_free(&h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(hooks::live_blocks(), blocks0_);
}

TEST_F(CuarrayDevice, SameLengthIsRewrittenInPlace) {
  cuarray<float> a = make_array({1, 2, 3});
  cuarray<float>* h = nullptr;
  ASSERT_EQ(a.device_send(&h), 1);
  cuarray<float>* const before = h;
  a.data[1] = 20.0f;
  a.data[2] = 30.0f;
  // No allocation may happen on this path: an armed allocation failure
  // would otherwise turn into a failed send.
  hooks::fail_nth_alloc(1);
  EXPECT_EQ(a.device_send(&h), 1);
  EXPECT_EQ(hooks::injected_failures(), 0);
  // Disarm before read_on_device, whose first cudaMalloc would otherwise take the failure.
  hooks::fail_nth_alloc(0);
  EXPECT_EQ(h, before);
  EXPECT_EQ(read_on_device(h).values, (std::vector<float>{1, 20, 30}));
  a.device_free(&h);
}

TEST_F(CuarrayDevice, DifferentLengthReplacesTheCopy) {
  cuarray<float> a = make_array({1, 2, 3});
  cuarray<float>* h = nullptr;
  ASSERT_EQ(a.device_send(&h), 1);
  ASSERT_EQ(a.resize(6), 1);
  a.data[5] = 6.0f;
  EXPECT_EQ(a.device_send(&h), 1);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 2) << "the old descriptor and block are freed";
  // The total proves the new size: one descriptor plus 6 floats, with nothing left of the 3-float
  // block.
  EXPECT_EQ(hooks::live_bytes(), bytes0_ + sizeof(cuarray<float>) + 6 * sizeof(float));
  const seen s = read_on_device(h);
  EXPECT_EQ(s.length, 6);
  EXPECT_EQ(s.values, (std::vector<float>{1, 2, 3, 0, 0, 6}));
  // Shrinking to an empty array replaces it by the empty form.
  cuarray<float> empty;
  // The handle is not tied to the array that filled it: empty replaces a's copy, and a later frees
  // empty's.
  EXPECT_EQ(empty.device_send(&h), 1);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 1);
  EXPECT_EQ(read_on_device(h).length, 0);
  a.device_free(&h);
  a.device_free(&h);  // a null handle is left alone
  EXPECT_EQ(h, nullptr);
}

// The length stays 2, a case device_send would rewrite in place. The count of two blocks after the
// second call shows that the first copy was freed.
TEST_F(CuarrayDevice, OverwriteAlwaysBuildsANewCopy) {
  cuarray<float> a = make_array({1, 2});
  cuarray<float>* h = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&h), 1);
  a.data[0] = 5.0f;
  ASSERT_EQ(a._device_send_overwrite(&h), 1);
  EXPECT_EQ(hooks::live_blocks(), blocks0_ + 2);
  EXPECT_EQ(read_on_device(h).values, (std::vector<float>{5, 2}));
  a.device_free(&h);
}

TEST_F(CuarrayDevice, SendCopyUpdatesElementsOnly) {
  cuarray<float> a = make_array({1, 2, 3});
  cuarray<float>* h = nullptr;
  ASSERT_EQ(a.device_send(&h), 1);
  a.data[0] = -1.0f;
  // Takes the handle by value, so it cannot replace the descriptor.
  EXPECT_EQ(a._device_send_copy(h), 1);
  EXPECT_EQ(read_on_device(h).values, (std::vector<float>{-1, 2, 3}));
  EXPECT_EQ(a._device_send_copy(nullptr), -1) << "no descriptor, no element block";
  a.device_free(&h);
}

TEST_F(CuarrayDevice, FailureStatusesLeaveNothingBehind) {
  struct tcase {
    const char* name;
    bool empty;
    bool prior_copy;
    // 0 arms no failure. A fresh send allocates the descriptor, then the element block.
    int fail_alloc;  // k-th allocation of the send fails
    // A fresh send copies the descriptor, then the elements, so the element copy is number 2, or 3
    // after a prior copy's descriptor read.
    int fail_copy;   // k-th copy of the send fails
    int status;
    bool handle_null;
  };
  // With a prior copy the send starts with device_free's descriptor read,
  // which is one more copy but no allocation.
  const tcase cases[] = {
      {"descriptor alloc", false, false, 1, 0, -1, true},
      {"descriptor alloc, prior copy freed", false, true, 1, 0, -1, true},
      {"element block alloc", false, false, 2, 0, -2, true},
      {"element block alloc, prior copy freed", false, true, 2, 0, -2, true},
      {"element copy", false, false, 0, 2, -3, false},
      {"element copy, prior copy freed", false, true, 0, 3, -3, false},
      {"empty-form descriptor alloc", true, false, 1, 0, -4, true},
      {"empty-form descriptor alloc, prior copy freed", true, true, 1, 0, -4, true},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    cuarray<float> a = make_array({1, 2, 3, 4});
    cuarray<float> e;
    cuarray<float>& src = c.empty ? e : a;
    cuarray<float>* h = nullptr;
    if (c.prior_copy) {
      // The host array dies at the end of this block while its device copy lives on through h.
      cuarray<float> other = make_array({9, 9});
      ASSERT_EQ(other.device_send(&h), 1);
    }
    // Armed after the prior send, so that counting starts with the call under test.
    hooks::fail_nth_alloc(c.fail_alloc);
    hooks::fail_nth_copy(c.fail_copy);
    EXPECT_EQ(src._device_send_overwrite(&h), c.status);
    EXPECT_EQ(hooks::injected_failures(), 1);
    EXPECT_EQ(h == nullptr, c.handle_null);
    // Reading the error also clears it, which read_on_device below depends on.
    EXPECT_NE(cudaGetLastError(), cudaSuccess) << "the runtime saw the failure";
    if (c.status == -3) {
      const seen s = read_on_device(h);
      EXPECT_EQ(s.length, 4) << "the descriptor was written";
    }
    src.device_free(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(hooks::live_blocks(), blocks0_);
    EXPECT_EQ(hooks::live_bytes(), bytes0_);
    hooks::reset();
  }
}

TEST_F(CuarrayDevice, SendCopyReportsAFailedElementCopy) {
  cuarray<float> a = make_array({1, 2, 3});
  cuarray<float>* h = nullptr;
  ASSERT_EQ(a.device_send(&h), 1);
  hooks::fail_nth_copy(2);  // the descriptor read succeeds, the element copy fails
  // _device_send_overwrite also returns -1, when it gets no descriptor; the handle that stays
  // non-null shows that this is the in-place path.
  EXPECT_EQ(a.device_send(&h), -1);
  EXPECT_NE(h, nullptr);
  a.device_free(&h);
}

TEST_F(CuarrayDevice, NoDeviceFailsWithoutLeaking) {
  hooks::set_device_count(0);
  cuarray<float> a = make_array({1, 2});
  cuarray<float>* h = nullptr;
  // With no device the first allocation fails, so the statuses match the descriptor failures in
  // the table above: -1 with elements, -4 without.
  EXPECT_EQ(a.device_send(&h), -1);
  EXPECT_EQ(h, nullptr);
  cuarray<float> e;
  EXPECT_EQ(e.device_send(&h), -4);
  EXPECT_EQ(h, nullptr);
  a.device_free(&h);
  // Clears the pending error so that it does not reach a later test.
  cudaGetLastError();
}

}  // namespace
