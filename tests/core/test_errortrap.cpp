/*
 * Checks that cuda_errortrap turns a pending CUDA error into one printed line and a result of 1,
 * clears it, and otherwise prints nothing and returns 0.
 */
#include <gtest/gtest.h>

#include "core/kylcu_cudafunctions.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using kylcu_test::capture_stdout;

class ErrorTrap : public kylcu_test::DeviceTest {};

TEST_F(ErrorTrap, SilentAndZeroWithoutPendingError) {
  // A start value that is neither 0 nor 1 shows that the result was really assigned.
  int rc = -7;
  const std::string out = capture_stdout([&] { rc = kylcuda::cuda_errortrap("step"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

TEST_F(ErrorTrap, PrintsLabelAndTextThenClears) {
  void* p = nullptr;
  // Freeing an address that was not allocated leaves an error pending for the trap to find.
  ASSERT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidDevicePointer);
  int rc = -7;
  const std::string out = capture_stdout([&] { rc = kylcuda::cuda_errortrap("curarray_push"); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, std::string("curarray_push :") + cudaGetErrorString(cudaErrorInvalidDevicePointer) + "\n");
  // This call itself resets the error, so it comes directly after the trap.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(kylcuda::cuda_errortrap("again"), 0);
  (void)p;
}

}  // namespace
