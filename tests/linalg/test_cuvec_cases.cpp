/*
 * Runs the check tables of cuvec_cases on the host and again inside a kernel, and expects neither
 * run to log a failure. Both paths meet in kat_log: the tables record failures there, the tests
 * read its count, and describe turns the stored entries into the message. The host path walks the
 * groups array with a separate log for each entry, while the kernel path makes one run_all call on
 * a log in device memory. That log has to be seeded before the launch and copied back after the
 * synchronize.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/kylcu_backend.cuh"
#include "linalg/cuvec_cases.cuh"
#include "support/kylcu_test_support.hpp"

namespace {

using cuvec_cases::kat_log;

// Only thread 0 of block 0 runs the tables. The launched threads share one log, so if they all ran
// them they would write the same count and entries at once.
__global__ void cuvec_cases_kf(kat_log *log) {
  if (blockIdx.x == 0 && threadIdx.x == 0) cuvec_cases::run_all(*log);
}

std::string describe(const kat_log &log) {
  std::string s;
  for (int k = 0; k < log.count && k < kat_log::cap; ++k)
    s += " line " + std::to_string(log.f[k].line) + " case " + std::to_string(log.f[k].index) + ";";
  return s;
}

// A plain function pointer lets template instantiations and ordinary functions share one table.
struct group {
  const char *name;
  void (*run)(kat_log &);
};

// Each group on its own, so that a failure names the table it came from.
const group groups[] = {
    {"vector rules cuvec2", cuvec_cases::vector_rules<kylcuda::cuvec2>},
    {"vector rules cuvec2f", cuvec_cases::vector_rules<kylcuda::cuvec2f>},
    {"vector rules cuvec2i", cuvec_cases::vector_rules<kylcuda::cuvec2i>},
    {"vector rules cuvec3", cuvec_cases::vector_rules<kylcuda::cuvec3>},
    {"vector rules cuvec3f", cuvec_cases::vector_rules<kylcuda::cuvec3f>},
    {"vector rules cuvec3i", cuvec_cases::vector_rules<kylcuda::cuvec3i>},
    {"vector rules cuvec4", cuvec_cases::vector_rules<kylcuda::cuvec4>},
    {"vector rules cuvec4f", cuvec_cases::vector_rules<kylcuda::cuvec4f>},
    {"vector rules cuvec4i", cuvec_cases::vector_rules<kylcuda::cuvec4i>},
    {"integer division", cuvec_cases::integer_division},
    {"self scaling cuvec2", cuvec_cases::self_scaling<kylcuda::cuvec2, 2>},
    {"self scaling cuvec3f", cuvec_cases::self_scaling<kylcuda::cuvec3f, 3>},
    {"self scaling cuvec4i", cuvec_cases::self_scaling<kylcuda::cuvec4i, 4>},
    {"self scaling cumat2", cuvec_cases::self_scaling<kylcuda::cumat2, 4>},
    {"self scaling cumat2f", cuvec_cases::self_scaling<kylcuda::cumat2f, 4>},
    {"self scaling cumat3", cuvec_cases::self_scaling<kylcuda::cumat3, 9>},
    {"self scaling cumat3f", cuvec_cases::self_scaling<kylcuda::cumat3f, 9>},
    {"self scaling cumat4", cuvec_cases::self_scaling<kylcuda::cumat4, 16>},
    {"self scaling cumat4f", cuvec_cases::self_scaling<kylcuda::cumat4f, 16>},
    {"negation cuvec2", cuvec_cases::negation_gives_negative_zero<kylcuda::cuvec2>},
    {"negation cuvec3f", cuvec_cases::negation_gives_negative_zero<kylcuda::cuvec3f>},
    {"negation cuvec4", cuvec_cases::negation_gives_negative_zero<kylcuda::cuvec4>},
    {"layout cumat2", cuvec_cases::matrix_layout<kylcuda::cumat2>},
    {"layout cumat2f", cuvec_cases::matrix_layout<kylcuda::cumat2f>},
    {"layout cumat3", cuvec_cases::matrix_layout<kylcuda::cumat3>},
    {"layout cumat3f", cuvec_cases::matrix_layout<kylcuda::cumat3f>},
    {"layout cumat4", cuvec_cases::matrix_layout<kylcuda::cumat4>},
    {"layout cumat4f", cuvec_cases::matrix_layout<kylcuda::cumat4f>},
    {"products cumat2", cuvec_cases::products<kylcuda::cumat2>},
    {"products cumat2f", cuvec_cases::products<kylcuda::cumat2f>},
    {"products cumat3", cuvec_cases::products<kylcuda::cumat3>},
    {"products cumat3f", cuvec_cases::products<kylcuda::cumat3f>},
    {"products cumat4", cuvec_cases::products<kylcuda::cumat4>},
    {"products cumat4f", cuvec_cases::products<kylcuda::cumat4f>},
    {"determinants cumat2", cuvec_cases::determinants<kylcuda::cumat2>},
    {"determinants cumat2f", cuvec_cases::determinants<kylcuda::cumat2f>},
    {"determinants cumat3", cuvec_cases::determinants<kylcuda::cumat3>},
    {"determinants cumat3f", cuvec_cases::determinants<kylcuda::cumat3f>},
    {"determinants cumat4", cuvec_cases::determinants<kylcuda::cumat4>},
    {"determinants cumat4f", cuvec_cases::determinants<kylcuda::cumat4f>},
    {"norms", cuvec_cases::norms},
    {"normalize and project", cuvec_cases::normalize_and_project},
    {"cross and hodge", cuvec_cases::cross_and_hodge},
    {"rotations", cuvec_cases::rotations},
};

TEST(CuvecCases, EveryTableOnTheHost) {
  for (const group &g : groups) {
    // Zeroed for each group, so that one group's failures are not charged to the next.
    kat_log log{};
    g.run(log);
    EXPECT_EQ(log.count, 0) << g.name << ":" << describe(log);
  }
}

using CuvecCasesDevice = kylcu_test::DeviceTest;

// The same tables through a kernel launch, as a GPU runs them.
TEST_F(CuvecCasesDevice, EveryTableInAKernel) {
  kat_log *d_log = nullptr;
  ASSERT_EQ(cudaMalloc(&d_log, sizeof(kat_log)), cudaSuccess);
  kat_log h_log{};
  h_log.count = -1;  // stays -1 if the kernel never runs
  // Memory from cudaMalloc has no defined content, so the seed must be in place before the launch.
  ASSERT_EQ(cudaMemcpy(d_log, &h_log, sizeof h_log, cudaMemcpyHostToDevice), cudaSuccess);
  KYLCU_LAUNCH(cuvec_cases_kf, 2, 32)(d_log);
  // The kernel may still be running when the launch returns, so the wait comes before the log is
  // read back and freed.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(&h_log, d_log, sizeof h_log, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaFree(d_log), cudaSuccess);
  // Passes only if the kernel turned the seeded -1 into 0. A count still at -1 fails with an empty
  // description.
  EXPECT_EQ(h_log.count, 0) << describe(h_log);
}

}  // namespace
