// The generator diagnostics: their printouts, the state they leave, and the
// LCG file test's two records against a host reproduction of the fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/kylcurandom_tests1.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcurandom1.cuh"
#include "support/kylcu_test_support.hpp"

namespace fs = std::filesystem;
namespace kr = kylcuda::random;
namespace lcg = kylcuda::random::lcg;
namespace hooks = kylcu_cpurt::hooks;
using kr::xs64ss_state;

namespace {

// Rebuilds on the host what the generator diagnostics should print, leave in the default state or
// write to disk, then compares that with a real run. The statistics tests replay the draws on a
// private state and check both the exact text and the final generator state. The file tests run
// inside a scratch directory, replay the per-thread seed chain and compare both records element by
// element. Timings vary between runs, so they are masked before the text is compared.
std::string format(const char* fmt, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

bool same_state(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

// The default state is shared by the whole program: put it back.
class DefaultState : public ::testing::Test {
 protected:
  // Saved and restored around each test, because the diagnostics reseed this state and a later
  // test would otherwise start from whatever they left.
  void SetUp() override { saved_ = kr::global_randstate; }
  void TearDown() override { kr::global_randstate = saved_; }
  xs64ss_state saved_;
};

// The expected printout of one statistics run, with the generator state right after its last draw.
struct stats {
  std::string text;
  xs64ss_state after;
};

// The statistics block worked out from its definition on a private state:
// min and max over x0 and the N draws, deltas between consecutive draws from
// x0 on, mean and population deviation over the N draws alone.
template <class R, class D>
stats reference_stats(D draw, const char* name, const char* g) {
  xs64ss_state s(2u);
  const int N = 100000;
  // Two draws more than N: x[0] seeds the minimum and maximum, and x[1] enters only the deltas.
  // The loop from k = 2 then covers exactly N = 100000 values for the sums, so the state ends
  // 100002 draws after seed 2.
  std::vector<R> x(N + 2);
  for (R& v : x) v = draw(&s);
  R mn = x[0], mx = x[0], dmin = std::abs(x[1] - x[0]), dmax = dmin, sum = 0, sumsq = 0;
  for (int k = 2; k < N + 2; ++k) {
    const R d = std::abs(x[k] - x[k - 1]);
    // Summed in R rather than always in double, so the float block carries float rounding into its
    // printed digits.
    sum = sum + x[k];
    sumsq = x[k] * x[k] + sumsq;
    mn = std::min(mn, x[k]);
    mx = std::max(mx, x[k]);
    dmin = std::min(dmin, d);
    dmax = std::max(dmax, d);
  }
  const R mean = sum / R(N);
  const R stdev = std::sqrt((sumsq - sum * sum / R(N)) / R(N));
  // Whatever the exact figures, the draws are standard normal.
  EXPECT_LT(std::abs(double(mean)), 0.02) << name;
  // With N = 100000 the standard error of the mean is about 0.003 and that of the deviation about
  // 0.002, so 0.02 leaves wide room for a correct generator.
  EXPECT_NEAR(double(stdev), 1.0, 0.02) << name;
  // The precision is spliced in, giving "%1.3g\n" for g = "3"; the line end travels with the
  // format.
  const std::string f = std::string("%1.") + g + "g\n";
  std::string t = "from seed 2...\nStatistics for " + std::string(name) + " N=100000\n";
  t += "\tmin: " + format(f.c_str(), double(mn));
  t += "\tmax: " + format(f.c_str(), double(mx));
  t += "\tmean: " + format(f.c_str(), double(mean));
  t += "\tstdev: " + format(f.c_str(), double(stdev));
  t += "\tmindelta: " + format(f.c_str(), double(dmin));
  t += "\tmaxdelta: " + format(f.c_str(), double(dmax));
  return {t, s};
}

TEST_F(DefaultState, BasicTestPrintsTheKnownDrawsThenBothStatisticsBlocks) {
  kr::rand_seed(77);  // the routine must reseed, not draw on from here
  const std::string out = kylcu_test::capture_stdout(kr::kylcurand_tests1);
  const xs64ss_state left = kr::global_randstate;

  // The raw outputs of seed 1, straight from the generator core; the first
  // three are the known ones.
  std::vector<uint32_t> u;
  xs64ss_state s1(1u);
  for (int j = 0; j < 10; ++j) u.push_back(kr::xoroshiro::xs64ss_next(&s1));
  ASSERT_EQ(u[0], 3308818989u);
  ASSERT_EQ(u[1], 2919225448u);
  ASSERT_EQ(u[2], 1885241192u);
  // These are the raw outputs above scaled by 2^-32 and printed to three decimals: 3308818989 /
  // 4294967296 = 0.7704 gives "0.770". A change in the scaling would show here while the randui32
  // lines still matched.
  const char* const seed1[10] = {"0.770", "0.680", "0.439", "0.731", "0.837",
                                 "0.481", "0.178", "0.464", "0.064", "0.104"};
  const char* const seed0[10] = {"0.995", "0.218", "0.501", "0.495", "0.515",
                                 "0.591", "0.373", "0.031", "0.031", "0.546"};
  std::string want = "Random number generator basic function test:\nfrom seed 1...\n";
  for (int j = 0; j < 10; ++j) want += "randui32[" + std::to_string(j) + "] = " + std::to_string(u[j]) + "\n";
  want += "from seed 1...\n";
  for (int j = 0; j < 10; ++j) want += "randf[" + std::to_string(j) + "] = " + seed1[j] + "\n";
  want += "from seed 0...\n";
  for (int j = 0; j < 10; ++j) want += "rand[" + std::to_string(j) + "] = " + seed0[j] + "\n";
  const stats f = reference_stats<float>([](xs64ss_state* s) { return kr::randnf(s); }, "randnf()", "3");
  const stats d = reference_stats<double>([](xs64ss_state* s) { return kr::randn(s); }, "randn()", "6");
  want += f.text + d.text;
  EXPECT_EQ(out, want);
  // Nothing is drawn after the last statistics draw.
  EXPECT_TRUE(same_state(left, d.after)) << std::hex << left.s[0] << " " << left.s[1];
}

TEST_F(DefaultState, EachStatisticsRunReseedsAndPrintsItsOwnBlock) {
  struct tcase {
    void (*run)();
    std::string want;
    xs64ss_state after;
  };
  const stats f = reference_stats<float>([](xs64ss_state* s) { return kr::randnf(s); }, "randnf()", "3");
  const stats d = reference_stats<double>([](xs64ss_state* s) { return kr::randn(s); }, "randn()", "6");
  for (const tcase& c : {tcase{kr::kylcurand_tests1_randstat1, f.text, f.after},
                         tcase{kr::kylcurand_tests1_randstat2, d.text, d.after}}) {
    // Seed 5 differs from the seed 2 of the expected block, so text and final state match only if
    // the routine reseeds by itself.
    kr::rand_seed(5);
    EXPECT_EQ(kylcu_test::capture_stdout(c.run), c.want);
    EXPECT_TRUE(same_state(kr::global_randstate, c.after));
  }
}

TEST_F(DefaultState, TheDprgEntryPointsDoNothing) {
  const long long launches = hooks::launch_count();
  const xs64ss_state before = kr::global_randstate;
  for (void (*f)() : {lcg::test_dprg32, lcg::test_dprg64}) EXPECT_EQ(kylcu_test::capture_stdout(f), "");
  EXPECT_EQ(hooks::launch_count(), launches);
  EXPECT_TRUE(same_state(kr::global_randstate, before));
}

constexpr int side = 5000;
// 25,000,000 elements over 131072 threads: the first 96320 threads make 191 draws each and the
// others 190.
constexpr int n = side * side;
constexpr int stride = 256 * 512;
// Two records, each a header of three int32 (12 bytes) and 25,000,000 floats: 2 * (12 +
// 100,000,000) = 200000024.
constexpr uintmax_t file_size = 200000024;
const char* const file_name = "test_dbuff_rand_dpr32.bin";

// The figures of "%1.3f msec" become T; a figure of another form stays.
std::string mask_times(const std::string& s) {
  const std::string unit = " msec";
  std::string out;
  size_t pos = 0;
  for (size_t k; (k = s.find(unit, pos)) != std::string::npos; pos = k + unit.size()) {
    // Walks back over digits and dots to the start of the figure, stopping at pos so that it
    // cannot reach into text already copied.
    size_t b = k;
    while (b > pos && (std::isdigit(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '.')) --b;
    const std::string fig = s.substr(b, k - b);
    const size_t dot = fig.find('.');
    // Requires one dot, something before it and exactly three digits after it. "12.345" has size 6
    // and its dot at 2, and 6 - 2 = 4, so it becomes T; "0.5" is kept and makes the comparison
    // fail.
    const bool three = dot != std::string::npos && dot > 0 && fig.size() - dot == 4 && fig.rfind('.') == dot;
    out += s.substr(pos, b - pos) + (three ? "T" : fig) + unit;
  }
  return out + s.substr(pos);
}

const std::string banner = "Tests of dbuff_rand_dpr32...\n";
const std::string timings =
    "dbuff_rand_dpr32 exec time: T msec\ncopy (5000,5000) to host time: T msec\n"
    "dbuff_rand_dpr32n exec time: T msec\ncopy (5000,5000) to host time: T msec\n";

// The per-thread seed chain of one fill; *seed becomes the last thread's.
std::vector<int> seed_chain(int* seed) {
  std::vector<int> chain(stride);
  int f = *seed;
  for (int j = 0; j < stride; ++j) {
    // The addition is done unsigned because the chain may pass INT_MAX, where signed overflow
    // would be undefined. Starting from 15, thread 0 steps 15 + 0 + 1 = 16 and gets 402193; thread
    // 1 then steps 402193 + 2.
    f = int(uint32_t(f) + uint32_t(j) + 1u);
    lcg::dpr32_nextseed(&f);
    chain[size_t(j)] = f;
  }
  *seed = f;
  return chain;
}

// Reads one {5000, 5000} record and compares it with the fill of the chain:
// element i is the next draw of thread i mod stride. Counts mismatches.
template <class D>
long long record_mismatches(FILE* fp, std::vector<int> chain, D draw) {
  int32_t head[3] = {0, 0, 0};
  // A wrong header or a short read returns -1, which callers expecting 0 mismatches also see as a
  // failure.
  if (fread(head, sizeof head, 1, fp) != 1 || head[0] != 2 || head[1] != side || head[2] != side) return -1;
  std::vector<float> buf(1 << 20);
  long long bad = 0;
  for (int i = 0; i < n;) {
    const size_t k = std::min(buf.size(), size_t(n - i));
    if (fread(buf.data(), sizeof(float), k, fp) != k) return -1;
    for (size_t m = 0; m < k; ++m, ++i) {
      // Each draw advances that thread's seed in place, so elements must be visited in file order
      // across buffer refills. The chain is taken by value, which leaves the caller's seeds
      // untouched.
      const float want = draw(&chain[size_t(i % stride)]);
      if (kylcu_test::bits(buf[m]) != kylcu_test::bits(want)) ++bad;
    }
  }
  return bad;
}

// A scratch working directory, with or without ./test_scripts/.
class LcgFileTest : public kylcu_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    saved_state_ = kr::global_randstate;
    cwd_ = fs::current_path();
    dir_ = std::make_unique<kylcu_test::scratch_dir>("kylcu_dpr32_");
    root_ = dir_->path();
    // The routine opens ./test_scripts/ relative to the working directory, so moving here keeps
    // its output inside the scratch directory.
    fs::current_path(root_);
  }
  void TearDown() override {
    // The working directory is left before the scratch directory object is destroyed, since some
    // systems refuse to remove a directory in use.
    fs::current_path(cwd_);
    dir_.reset();
    EXPECT_TRUE(same_state(kr::global_randstate, saved_state_)) << "the default state was touched";
    kr::global_randstate = saved_state_;
    DeviceTest::TearDown();
  }
  fs::path file() const { return root_ / "test_scripts" / file_name; }
  std::unique_ptr<kylcu_test::scratch_dir> dir_;
  fs::path cwd_, root_;
  xs64ss_state saved_state_;
};

TEST_F(LcgFileTest, WritesTheUniformThenTheNormalRecordOfTheSeedChain) {
  fs::create_directory(root_ / "test_scripts");
  const std::string out = kylcu_test::capture_stdout(kylcuda::test_dbuff_rand_dpr32);
  EXPECT_EQ(mask_times(out), banner + timings);
  const hooks::launch_record last = hooks::last_launch();
  EXPECT_EQ(last.grid.x, 256u);
  EXPECT_EQ(last.block.x, 512u);
  ASSERT_EQ(fs::file_size(file()), file_size);

  int seed = 15;
  const std::vector<int> uniform = seed_chain(&seed);
  const std::vector<int> first = {402193, 446299300, 171002360, 297902397, 97198499};
  ASSERT_EQ(std::vector<int>(uniform.begin(), uniform.begin() + 5), first);
  // Continues from the last seed of the uniform fill rather than from 15 again, so seed must pass
  // through both calls in this order.
  const std::vector<int> normal = seed_chain(&seed);

  std::unique_ptr<FILE, int (*)(FILE*)> fp(fopen(file().string().c_str(), "rb"), fclose);
  ASSERT_NE(fp, nullptr);
  // The first call leaves the file position at the second record's header, so the two comparisons
  // must follow the order in the file.
  EXPECT_EQ(record_mismatches(fp.get(), uniform, [](int* s) { return lcg::dpr32_randf(s); }), 0) << "uniform";
  EXPECT_EQ(record_mismatches(fp.get(), normal, [](int* s) { return lcg::dpr32_randnf(s); }), 0) << "normal";
  // Closed before the removal below, because Windows does not normally delete an open file.
  fp.reset();
  EXPECT_TRUE(fs::remove(file()));
}

TEST_F(LcgFileTest, WithoutTheFolderOnlyTheBannerAndTheErrorLineAndNoAllocation) {
  hooks::fail_nth_alloc(1);  // any device allocation would be counted
  const long long launches = hooks::launch_count();
  const size_t blocks = hooks::live_blocks();
  const std::string out = kylcu_test::capture_stdout(kylcuda::test_dbuff_rand_dpr32);
  EXPECT_EQ(out, banner + "Error: Could not open ./test_scripts/" + file_name + " for writing.\n");
  // The failure armed above serves as a tripwire: a count still at zero shows that the folder was
  // checked before any device memory was requested.
  EXPECT_EQ(hooks::injected_failures(), 0) << "a device block was requested";
  EXPECT_EQ(hooks::live_blocks(), blocks);
  EXPECT_EQ(hooks::launch_count(), launches);
  EXPECT_FALSE(fs::exists(root_ / "test_scripts"));
}

TEST_F(LcgFileTest, AMissingDeviceBufferIsReportedAndZerosAreWritten) {
  fs::create_directory(root_ / "test_scripts");
  hooks::fail_nth_alloc(1);  // the 100 MB device buffer
  const std::string out = kylcu_test::capture_stdout(kylcuda::test_dbuff_rand_dpr32);
  EXPECT_EQ(mask_times(out), banner + "test_dbuff_rand_dpr32 error: " + cudaGetErrorString(cudaErrorMemoryAllocation) +
                                 "\n" + timings);
  ASSERT_EQ(fs::file_size(file()), file_size);
  std::unique_ptr<FILE, int (*)(FILE*)> fp(fopen(file().string().c_str(), "rb"), fclose);
  ASSERT_NE(fp, nullptr);
  // The draw ignores its seed, but the chain still needs stride entries because record_mismatches
  // takes the address of element i % stride.
  const std::vector<int> any(stride, 0);
  for (int r = 0; r < 2; ++r) EXPECT_EQ(record_mismatches(fp.get(), any, [](int*) { return 0.0f; }), 0) << r;
  fp.reset();
  EXPECT_TRUE(fs::remove(file()));
}

}  // namespace
