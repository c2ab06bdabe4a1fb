// The program's output files: a file is replaced only by a complete one, and
// a failure or a stop at any step leaves the earlier file whole.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/kylcu_test_support.hpp"

#include "app/kylcu_outfile.cuh"

namespace fs = std::filesystem;
using kylcuda::outfile;

namespace {

const std::string earlier = "an earlier run's file\n";
// Large enough to leave the stream's buffer before the flush.
const std::string record(300000, 'n');

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool write_record(outfile& out) {
  return out.stream() != nullptr && fwrite(record.data(), 1, record.size(), out.stream()) == record.size();
}

// The steps an outfile went through, and the one the hook fails.
std::vector<std::string> steps;
std::string failing;
int record_step(const char* step) {
  steps.push_back(step);
  return failing == step ? ENOSPC : 0;
}

struct OutfileTest : ::testing::Test {
  kylcu_test::scratch_dir dir{"kylcu_outfile_"};
  fs::path target = dir.path() / "randf_array.bin";
  void SetUp() override {
    steps.clear();
    failing.clear();
    kylcuda::set_outfile_hook(record_step);
  }
  void TearDown() override { kylcuda::set_outfile_hook(nullptr); }
};

TEST_F(OutfileTest, CommitPutsTheCompleteFileInPlace) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an earlier file" : "a new file");
    fs::remove(target);
    if (existed) put(target, earlier);
    steps.clear();
    {
      outfile out(target.string().c_str());
      ASSERT_TRUE(write_record(out));
      EXPECT_EQ(contents(target), existed ? earlier : "") << "nothing replaced before the commit";
      // An unnamed file shows no name while written; a named one only its
      // temporary name.
      std::set<std::string> others = listing(dir.path());
      others.erase("randf_array.bin");
      if (!others.empty()) {
        ASSERT_EQ(others.size(), 1u);
        const std::string& name = *others.begin();
        EXPECT_EQ(name.rfind("randf_array.bin.", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
      }
      ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(contents(target), record);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"randf_array.bin"});
    // An unnamed file gets its temporary name only once it is complete.
    const std::vector<std::string> named = {"open", "create", "flush", "close", "rename"};
    const std::vector<std::string> unnamed = {"open", "create", "flush", "link", "close", "rename"};
    EXPECT_TRUE(steps == named || steps == unnamed) << testing::PrintToString(steps);
  }
}

// A failure at any step leaves the earlier file, or none, and no other
// file; a stream that could not be opened is null, as fopen's would be.
TEST_F(OutfileTest, AFailedStepLeavesTheEarlierFileAndNoOther) {
  for (const char* step : {"open", "create", "flush", "link", "close", "rename"}) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(step) + (existed ? ", over an earlier file" : ", a new file"));
      fs::remove(target);
      if (existed) put(target, earlier);
      steps.clear();
      failing = step;
      bool committed = false;
      {
        outfile out(target.string().c_str());
        const bool opened = failing != "open" && failing != "create";
        if (!opened) {
          EXPECT_EQ(out.stream(), nullptr);
          EXPECT_EQ(errno, ENOSPC);
          EXPECT_FALSE(out.folder_refused());
        } else {
          ASSERT_TRUE(write_record(out));
        }
        committed = out.commit();
        if (!committed) {
          EXPECT_EQ(errno, opened ? ENOSPC : EBADF);
        }
      }
      const bool reached = std::find(steps.begin(), steps.end(), step) != steps.end();
      if (!reached) {
        // Only an unnamed file is linked.
        EXPECT_STREQ(step, "link");
        EXPECT_TRUE(committed);
        continue;
      }
      EXPECT_FALSE(committed);
      if (existed) {
        EXPECT_EQ(contents(target), earlier);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"randf_array.bin"});
      } else {
        EXPECT_TRUE(listing(dir.path()).empty());
      }
    }
  }
}

// An outfile that is dropped without a commit (a failed write) removes its
// temporary file and leaves the earlier one.
TEST_F(OutfileTest, DroppedWithoutACommitLeavesTheEarlierFile) {
  put(target, earlier);
  {
    outfile out(target.string().c_str());
    ASSERT_TRUE(write_record(out));
  }
  EXPECT_EQ(contents(target), earlier);
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"randf_array.bin"});
}

// A folder that refuses new files (no write permission, immutable,
// read-only) while the earlier file itself is writable: that file is kept
// as it was, not written in place where a stop would leave it truncated.
TEST_F(OutfileTest, AFolderThatRefusesNewFilesKeepsTheEarlierFile) {
  for (int err : {EACCES, EPERM, EROFS}) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(strerror(err)) + (existed ? ", over an earlier file" : ", a new file"));
      fs::remove(target);
      if (existed) put(target, earlier);
      static int refusal;
      refusal = err;
      kylcuda::set_outfile_hook([](const char* s) { return std::string(s) == "create" ? refusal : 0; });
      {
        outfile out(target.string().c_str());
        EXPECT_EQ(out.stream(), nullptr);
        EXPECT_EQ(errno, err);
        EXPECT_EQ(out.folder_refused(), existed);
        EXPECT_FALSE(out.commit());
      }
      if (existed) {
        EXPECT_EQ(contents(target), earlier);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"randf_array.bin"});
      } else {
        EXPECT_TRUE(listing(dir.path()).empty());
      }
    }
  }
}

TEST_F(OutfileTest, AMissingFolderGivesANullStream) {
  outfile out((dir.path() / "none" / "randf_array.bin").string().c_str());
  EXPECT_EQ(out.stream(), nullptr);
  EXPECT_FALSE(out.commit());
  EXPECT_TRUE(listing(dir.path()).empty());
}

#if !defined(_WIN32)
// The process stopped (SIGKILL) at each step: the target keeps the earlier
// file until the rename, and no partial file is left anywhere. Between the
// link of an unnamed file and the rename its temporary name exists, but the
// file behind it is already complete.
TEST_F(OutfileTest, StoppedAtAnyStepLeavesTheEarlierFileWhole) {
  kylcuda::set_outfile_hook(nullptr);
  for (const char* step : {"open", "create", "flush", "link", "close", "rename"}) {
    SCOPED_TRACE(step);
    put(target, earlier);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static const char* stop_at;
      stop_at = step;
      kylcuda::set_outfile_hook([](const char* s) {
        if (std::string(s) == stop_at) raise(SIGKILL);
        return 0;
      });
      outfile out(target.string().c_str());
      if (out.stream() != nullptr) fwrite(record.data(), 1, record.size(), out.stream());
      out.commit();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      // The step never came: only an unnamed file is linked.
      EXPECT_STREQ(step, "link");
      EXPECT_EQ(contents(target), record);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(contents(target), earlier);
    }
    for (const std::string& name : listing(dir.path())) {
      if (name == "randf_array.bin") continue;
      EXPECT_EQ(contents(dir.path() / name), record) << "a partial file: " << name;
      fs::remove(dir.path() / name);
    }
  }
}

// The replacement keeps the earlier file's permissions, and a link to a
// regular file stays a link whose target is replaced.
TEST_F(OutfileTest, PermissionsAndLinksAreKept) {
  put(target, earlier);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const fs::path link = dir.path() / "link.bin";
  fs::create_symlink(target, link);
  {
    outfile out(link.c_str());
    ASSERT_TRUE(write_record(out));
    ASSERT_TRUE(out.commit());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(target), record);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"link.bin", "randf_array.bin"}));
}

// A device is written in place: a write to /dev/full fails at the latest
// when the stream is flushed, and commit says so.
TEST_F(OutfileTest, ADeviceIsWrittenInPlaceAndItsFailureReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const fs::path link = dir.path() / "full.bin";
  fs::create_symlink("/dev/full", link);
  for (size_t n : {size_t(8), record.size()}) {
    SCOPED_TRACE(n);
    outfile out(link.c_str());
    ASSERT_NE(out.stream(), nullptr);
    fwrite(record.data(), 1, n, out.stream());
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"full.bin"});
}
#endif

}  // namespace
