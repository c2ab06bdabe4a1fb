// The program end to end: run from a scratch build/ folder, with and without
// ../test_scripts/, and its device benchmarks in-process under the CPU
// runtime's hooks.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"
#include "support/kylcu_test_support.hpp"

#include "app/kylcu_outfile.cuh"
#include "app/kylcurandom_tests1.cuh"

namespace fs = std::filesystem;
namespace kr = kylcuda::random;
namespace hooks = kylcu_cpurt::hooks;
using kr::xs64ss_state;

namespace {

constexpr int N = 4096 * 4096;
constexpr uintmax_t file_size = 67108876;
const char* const names[4] = {"randf_array.bin", "randf_array2.bin", "randint_array.bin", "randint_array2.bin"};

#if !defined(_WIN32)
fs::path program() {
  // The test program sits in tests/ under the build folder, the program in
  // the build folder itself.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kylculib3_tests";
}

#endif

// root/build is the working directory; root/test_scripts exists on request.
struct scratch {
  kylcu_test::scratch_dir dir{"kylcu_program_"};
  fs::path root = dir.path();
  explicit scratch(bool with_scripts) {
    fs::create_directory(root / "build");
    if (with_scripts) fs::create_directory(root / "test_scripts");
  }
  fs::path file(int k) const { return root / "test_scripts" / names[k]; }
};

#if !defined(_WIN32)
struct running {
  FILE* pipe = nullptr;
  std::string out;
  int status = -1;
};

running start(const scratch& s) {
  const std::string cmd = "cd '" + (s.root / "build").string() + "' && exec '" + program().string() + "'";
  running r;
  r.pipe = popen(cmd.c_str(), "r");
  return r;
}

void finish(running* r) {
  if (r->pipe == nullptr) return;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, r->pipe)) > 0) r->out.append(buf, n);
  const int st = pclose(r->pipe);
  r->pipe = nullptr;
  r->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
#endif

// Streams a file and compares it, chunk by chunk, with what next(buf, n)
// yields (next(buf, 0) says whether the end is expected); no 64 MiB copies.
template <class G>
bool file_matches(const fs::path& p, G next) {
  FILE* f = fopen(p.string().c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> buf(1 << 20), want(1 << 20);
  bool same = true;
  size_t n;
  while (same && (n = fread(buf.data(), 1, buf.size(), f)) > 0)
    same = next(want.data(), n) && std::memcmp(buf.data(), want.data(), n) == 0;
  fclose(f);
  return same && next(want.data(), 0);
}

// The ndarray record {4096, 4096} holding data, byte for byte.
template <class T>
bool file_holds(const fs::path& p, const std::vector<T>& data) {
  const int32_t head[3] = {2, 4096, 4096};
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t total = 12 + data.size() * sizeof(T);
  size_t pos = 0;
  return file_matches(p, [&](uint8_t* out, size_t n) {
    if (n == 0) return pos == total;
    if (pos + n > total) return false;
    for (size_t i = 0; i < n; ++i, ++pos) out[i] = pos < 12 ? h[pos] : d[pos - 12];
    return true;
  });
}

[[maybe_unused]] bool same_files(const fs::path& a, const fs::path& b) {
  FILE* fb = fopen(b.string().c_str(), "rb");
  if (fb == nullptr) return false;
  const bool same = file_matches(a, [&](uint8_t* out, size_t n) {
    if (n == 0) return fgetc(fb) == EOF;
    return fread(out, 1, n, fb) == n;
  });
  fclose(fb);
  return same;
}

// The device fills' interleaved mapping reproduced on the host.
template <class T, class D>
std::vector<T> interleaved(xs64ss_state s0, D draw) {
  const int S = ((N + 131072) / 131072) * 128;
  std::vector<T> out(static_cast<size_t>(N));
  for (int t = 0; t < S; ++t) {
    xs64ss_state st = s0;
    kr::rand_state_increment(t, &st);
    for (int i = t; i < N; i += S) out[size_t(i)] = draw(&st);
  }
  kr::rand_state_increment(S, &s0);
  return out;
}

// Replaces each figure of a timing line ("%1.3f") by T, so that the output
// can be compared exactly; a figure of another form is left in place.
std::string mask_times(const std::string& s) {
  const std::string key = " execution time: ";
  std::string out;
  size_t pos = 0;
  for (size_t k; (k = s.find(key, pos)) != std::string::npos;) {
    k += key.size();
    out += s.substr(pos, k - pos);
    size_t j = k;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    const bool whole = j > k && j < s.size() && s[j] == '.';
    size_t f = whole ? j + 1 : j;
    const size_t f0 = f;
    while (f < s.size() && std::isdigit(static_cast<unsigned char>(s[f]))) ++f;
    if (whole && f - f0 == 3) {
      out += "T";
      pos = f;
    } else {
      pos = k;
    }
  }
  return out + s.substr(pos);
}

const std::string t = " execution time: T msec\n";

#if !defined(_WIN32)  // the program is started through the POSIX shell
running run(const scratch& s) {
  running r = start(s);
  finish(&r);
  return r;
}

// Two runs at once, each in its own scratch folder: the banner, four timing
// lines, four files byte-identical between the runs and equal to the fills
// from the default state.
TEST(ProgramRun, TwoRunsWriteTheSameFourFilesOfTheFills) {
  const scratch a(true), b(true);
  running ra = start(a), rb = start(b);
  finish(&ra);
  finish(&rb);
  for (const running* r : {&ra, &rb}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(mask_times(r->out), "KYLCULIB3: Cuda Library Tests.\nhbuff_randf" + t + "dbuff_randf" + t +
                                      "hbuff_randint" + t + "dbuff_randint" + t);
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(names[k]);
    ASSERT_EQ(fs::file_size(a.file(k)), file_size);
    ASSERT_EQ(fs::file_size(b.file(k)), file_size);
    EXPECT_TRUE(same_files(a.file(k), b.file(k))) << "two runs differ";
  }

  // The program starts from xs64ss_state(0); each fill starts where the
  // previous one left it.
  xs64ss_state s(0u);
  std::vector<float> f(static_cast<size_t>(N));
  ASSERT_EQ(kr::hbuff_randf(f.data(), N, &s), 1);
  EXPECT_TRUE(file_holds(a.file(0), f)) << names[0];
  f = interleaved<float>(s, [](xs64ss_state* st) { return kr::randf(st); });
  kr::rand_state_increment(16512, &s);
  EXPECT_TRUE(file_holds(a.file(1), f)) << names[1];
  for (float v : f) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  f = {};
  std::vector<int> n(static_cast<size_t>(N));
  ASSERT_EQ(kr::hbuff_randint(n.data(), N, 0, 10, &s), 1);
  EXPECT_TRUE(file_holds(a.file(2), n)) << names[2];
  n = interleaved<int>(s, [](xs64ss_state* st) { return kr::randint(0, 10, st); });
  EXPECT_TRUE(file_holds(a.file(3), n)) << names[3];
  for (int v : n) ASSERT_TRUE(v >= 0 && v <= 9) << v;
}

TEST(ProgramRun, WithoutTestScriptsEveryBenchmarkReportsAndExitsZero) {
  const scratch none(false);
  const running r = run(none);
  EXPECT_EQ(r.status, 0);
  std::string want = "KYLCULIB3: Cuda Library Tests.\n";
  const char* fills[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  for (int k = 0; k < 4; ++k)
    want += std::string(fills[k]) + t + "kylcurand_tests2_" + std::to_string(k + 1) +
            " error: could not write ../test_scripts/" + names[k] + ": " + strerror(ENOENT) + "\n";
  EXPECT_EQ(mask_times(r.out), want);
  EXPECT_FALSE(fs::exists(none.root / "test_scripts"));
}

// The program started by hand, its output to root/out.txt; a file size
// limit (bytes, 0 for none) stands in for a full disk.
pid_t spawn(const scratch& s, rlim_t file_limit = 0) {
  const std::string prog = program().string(), out = (s.root / "out.txt").string(),
                    build = (s.root / "build").string();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || dup2(fd, 1) < 0 || chdir(build.c_str()) != 0) _exit(127);
  if (file_limit != 0) {
    // A write past the limit then fails with EFBIG instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{file_limit, file_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
  }
  execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

int wait_for(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// An earlier run's four files, each its own short text.
void put_earlier(const scratch& s) {
  for (int k = 0; k < 4; ++k) std::ofstream(s.file(k), std::ios::binary | std::ios::trunc) << "earlier " << names[k];
}

bool holds_earlier(const scratch& s, int k) { return slurp(s.file(k)) == std::string("earlier ") + names[k]; }

// Stopped with SIGKILL at moments spread over a whole run: each file is the
// earlier one or the complete new one, and no partial file is left.
TEST(ProgramRun, StoppedAtAnyMomentLeavesEachFileEarlierOrComplete) {
  const scratch ref(true);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn(ref)), 0);
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const scratch s(true);
  const std::set<std::string> four(std::begin(names), std::end(names));
  int replaced = 0, kept = 0;
  for (int step = 0; step < 8; ++step) {
    const double at = whole * (0.02 + 0.12 * step);
    SCOPED_TRACE("stopped after " + std::to_string(at) + " s");
    put_earlier(s);
    const pid_t pid = spawn(s);
    ASSERT_GT(pid, 0);
    const timespec pause{time_t(at), long((at - double(time_t(at))) * 1e9)};
    nanosleep(&pause, nullptr);
    kill(pid, SIGKILL);
    wait_for(pid);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      if (holds_earlier(s, k)) {
        ++kept;
      } else {
        ++replaced;
        EXPECT_TRUE(same_files(s.file(k), ref.file(k))) << "neither the earlier file nor the complete one";
      }
    }
    // A run stopped between naming a complete file and its rename leaves
    // that name behind; the file behind it is complete.
    for (const std::string& name : listing(s.root / "test_scripts")) {
      if (four.count(name) != 0) continue;
      const std::string of = name.substr(0, name.find(".bin") + 4);
      ASSERT_EQ(four.count(of), 1u) << name;
      EXPECT_EQ(fs::file_size(s.root / "test_scripts" / name), file_size) << "a partial file: " << name;
      fs::remove(s.root / "test_scripts" / name);
    }
  }
  EXPECT_GT(kept, 0) << "no stop came before a file was replaced";
}

// A full disk (here a file size limit): every benchmark prints the
// writer's error and its failure line, and every earlier file stays.
TEST(ProgramRun, AFullDiskLeavesEveryEarlierFile) {
  const scratch s(true);
  put_earlier(s);
  ASSERT_EQ(wait_for(spawn(s, 100 * 1024)), 0);
  std::string want = "KYLCULIB3: Cuda Library Tests.\n";
  const char* fills[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  for (int k = 0; k < 4; ++k)
    want += std::string(fills[k]) + t + "fwrite_ndarray: write failed: " + strerror(EFBIG) + "\nkylcurand_tests2_" +
            std::to_string(k + 1) + " error: could not write ../test_scripts/" + names[k] + ": " + strerror(EFBIG) + "\n";
  EXPECT_EQ(mask_times(slurp(s.root / "out.txt")), want);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(holds_earlier(s, k)) << names[k];
  EXPECT_EQ(listing(s.root / "test_scripts"), std::set<std::string>(std::begin(names), std::end(names)));
}

// Files that are links to /dev/full: written in place, and every write is
// reported as failed; the links stay links.
TEST(ProgramRun, DevFullTargetsAreReportedAsFailures) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const scratch s(true);
  for (int k = 0; k < 4; ++k) fs::create_symlink("/dev/full", s.file(k));
  ASSERT_EQ(wait_for(spawn(s)), 0);
  std::string want = "KYLCULIB3: Cuda Library Tests.\n";
  const char* fills[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  for (int k = 0; k < 4; ++k)
    want += std::string(fills[k]) + t + "fwrite_ndarray: write failed: " + strerror(ENOSPC) + "\nkylcurand_tests2_" +
            std::to_string(k + 1) + " error: could not write ../test_scripts/" + names[k] + ": " + strerror(ENOSPC) +
            "\n";
  EXPECT_EQ(mask_times(slurp(s.root / "out.txt")), want);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(fs::is_symlink(s.file(k))) << names[k];
}

#endif  // !_WIN32
// The device benchmarks in this process, from a scratch build/ folder.
class DeviceBenchmark : public kylcu_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    saved_state_ = kr::global_randstate;
    cwd_ = fs::current_path();
    dir_ = std::make_unique<scratch>(true);
    fs::current_path(dir_->root / "build");
  }
  void TearDown() override {
    fs::current_path(cwd_);
    dir_.reset();
    kr::global_randstate = saved_state_;
    DeviceTest::TearDown();
  }
  xs64ss_state saved_state_;
  fs::path cwd_;
  std::unique_ptr<scratch> dir_;
};

// A file the device never produced data for is not replaced: a failed fill
// or copy gets the fill's error line, the timing line and the benchmark's
// failure line with its reason, and an earlier file is
// left byte for byte; without an earlier file none is created.
TEST_F(DeviceBenchmark, AFailedFillOrCopyLeavesTheFileAsItWas) {
  const std::string nodev = cudaGetErrorString(cudaErrorNoDevice);
  const std::string nomem = cudaGetErrorString(cudaErrorMemoryAllocation);
  struct tcase {
    const char* name;
    void (*arm)();
    void (*run)();
    const char* fill;
    int file;
    std::string fill_line;  // what the fill prints, if anything
  };
  const tcase cases[] = {
      {"no device", [] { hooks::set_device_count(0); }, kr::kylcurand_tests2_2, "dbuff_randf", 1,
       "dbuff_randf: cuda error " + nodev + "\n"},
      {"no device", [] { hooks::set_device_count(0); }, kr::kylcurand_tests2_4, "dbuff_randint", 3,
       "dbuff_randint: cuda error " + nodev + "\n"},
      {"buffer allocation fails", [] { hooks::fail_nth_alloc(1); }, kr::kylcurand_tests2_2, "dbuff_randf", 1,
       "dbuff_randf: cuda error " + nomem + "\n"},
      // The fill derives its states in the kernel and copies nothing: the
      // benchmark's copy back is the first copy.
      {"copy back fails", [] { hooks::fail_nth_copy(1); }, kr::kylcurand_tests2_4, "dbuff_randint", 3, ""},
  };
  const std::string earlier = "an earlier run's file";
  for (const tcase& c : cases) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + ", " + c.fill + (existed ? ", file existed" : ", no file"));
      const fs::path f = dir_->file(c.file);
      fs::remove(f);
      if (existed) {
        FILE* fp = fopen(f.string().c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fputs(earlier.c_str(), fp);
        fclose(fp);
      }
      const xs64ss_state before = kr::global_randstate;
      c.arm();
      const std::string out = kylcu_test::capture_stdout(c.run);
      hooks::reset();
      EXPECT_EQ(mask_times(out), c.fill_line + c.fill + t + "kylcurand_tests2_" + std::to_string(c.file + 1) +
                                     " error: could not write ../test_scripts/" + names[c.file] +
                                     ": the device gave no data\n");
      if (existed) {
        ASSERT_EQ(fs::file_size(f), earlier.size());
        FILE* fp = fopen(f.string().c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        char buf[64] = {};
        EXPECT_EQ(fread(buf, 1, sizeof buf, fp), earlier.size());
        fclose(fp);
        EXPECT_EQ(std::string(buf), earlier);
      } else {
        EXPECT_FALSE(fs::exists(f));
      }
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "no error left for the next benchmark";
      kr::global_randstate = before;
    }
  }
}

// A folder that takes no new file beside a writable earlier file: the
// benchmark says so on one line and the earlier file is kept.
TEST_F(DeviceBenchmark, AFolderThatRefusesNewFilesKeepsTheEarlierFile) {
  FILE* fp = fopen(dir_->file(1).string().c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("old", fp);
  fclose(fp);
  const xs64ss_state s0 = kr::global_randstate;
  kylcuda::set_outfile_hook([](const char* step) { return std::string(step) == "create" ? EACCES : 0; });
  const std::string out = kylcu_test::capture_stdout(kr::kylcurand_tests2_2);
  kylcuda::set_outfile_hook(nullptr);
  kr::global_randstate = s0;
  EXPECT_EQ(mask_times(out), "dbuff_randf" + t + "kylcurand_tests2_2 error: could not write ../test_scripts/" +
                                 names[1] + ": " + strerror(EACCES) +
                                 ": its folder takes no new file, the earlier file is kept\n");
  std::ifstream in(dir_->file(1), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "old");
}

// With a device the file is written as usual, over an earlier one.
TEST_F(DeviceBenchmark, ASuccessfulFillReplacesTheFile) {
  FILE* fp = fopen(dir_->file(1).string().c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("old", fp);
  fclose(fp);
  const xs64ss_state s0 = kr::global_randstate;
  const std::string out = kylcu_test::capture_stdout(kr::kylcurand_tests2_2);
  EXPECT_EQ(mask_times(out), "dbuff_randf" + t);
  EXPECT_TRUE(file_holds(dir_->file(1), interleaved<float>(s0, [](xs64ss_state* st) { return kr::randf(st); })));
}

}  // namespace
