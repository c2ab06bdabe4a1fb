#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "array/kylcuarray_dops.cuh"
#include "support/kylcu_test_support.hpp"

using kylcuda::cuarray;
using kylcuda::fread_ndarray;
using kylcuda::fwrite_ndarray;
using kylcu_test::capture_stdout;

namespace {

template <class T>
cuarray<T> make(const std::vector<T>& v) {
  cuarray<T> a;
  EXPECT_EQ(a.resize(int(v.size())), 1);
  for (size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
  return a;
}

template <class T>
std::vector<T> contents(const cuarray<T>& a) {
  return std::vector<T>(a.data, a.data + a.length);
}

std::vector<uint8_t> file_bytes(FILE* fp) {
  std::fflush(fp);
  const long end = std::ftell(fp);
  std::vector<uint8_t> b(size_t(end > 0 ? end : 0));
  std::rewind(fp);
  EXPECT_EQ(std::fread(b.data(), 1, b.size(), fp), b.size());
  return b;
}

// Little-endian bytes of 32-bit words, as the file holds them.
template <class... W>
std::vector<uint8_t> words(W... w) {
  std::vector<uint8_t> out;
  for (uint32_t v : {uint32_t(w)...})
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
  return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An anonymous pipe, binary on every platform; a stream on it has no size.
#if defined(_WIN32)
int make_pipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY); }
long write_fd(int fd, const void* p, size_t n) { return _write(fd, p, static_cast<unsigned>(n)); }
void close_fd(int fd) { _close(fd); }
FILE* open_fd(int fd, const char* mode) { return _fdopen(fd, mode); }
#else
int make_pipe(int fds[2]) { return pipe(fds); }
long write_fd(int fd, const void* p, size_t n) { return static_cast<long>(write(fd, p, n)); }
void close_fd(int fd) { close(fd); }
FILE* open_fd(int fd, const char* mode) { return fdopen(fd, mode); }
#endif

FILE* file_with(const std::vector<uint8_t>& bytes) {
  FILE* fp = std::tmpfile();
  EXPECT_NE(fp, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  }
  std::rewind(fp);
  return fp;
}

TEST(NdarrayWrite, ByteLayouts) {
  struct tcase {
    const char* name;
    std::vector<int> shape;
    std::vector<float> data;
    std::vector<uint8_t> bytes;
  };
  const tcase cases[] = {
      {"2 x 3 is 36 bytes",
       {2, 3},
       {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.0f},
       words(2, 2, 3, 0x3F800000, 0x40000000, 0x40400000, 0xBF800000, 0x3F000000, 0)},
      {"a zero dimension writes the header only", {4, 0, 3}, {}, words(3, 4, 0, 3)},
      {"a negative dimension writes the header only", {-2, 5}, {}, words(2, -2, 5)},
      {"no dimensions: one element, not written", {}, {42.0f}, words(0)},
      {"one dimension", {1}, {2.0f}, words(1, 1, 0x40000000)},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    cuarray<int> shape = make(c.shape);
    cuarray<float> data = make(c.data);
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::string out;
    out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &data), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_bytes(fp), c.bytes);
    std::fclose(fp);
  }
}

TEST(NdarrayWrite, TwoRecordsBackToBack) {
  cuarray<int> s1 = make<int>({2, 2});
  cuarray<int> d1 = make<int>({1, 2, 3, 4});
  cuarray<int> s2 = make<int>({3});
  cuarray<int> d2 = make<int>({-1, -2, -3});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fwrite_ndarray(fp, &s1, &d1), 1);
  EXPECT_EQ(fwrite_ndarray(fp, &s2, &d2), 1);
  EXPECT_EQ(file_bytes(fp), cat(words(2, 2, 2, 1, 2, 3, 4), words(1, 3, -1, -2, -3)));
  std::fclose(fp);
}

TEST(NdarrayWrite, RefusalsPrintOneLineAndWriteNothing) {
  cuarray<int> shape = make<int>({2, 2});
  cuarray<float> six = make<float>({1, 2, 3, 4, 5, 6});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  std::string out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 6, while shape is size 4\n");
  cuarray<int> zero_shape = make<int>({3, 0});
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &zero_shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 6, while shape is size 0\n");
  cuarray<int> no_dims;
  cuarray<float> none;
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &no_dims, &none), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 0, while shape is size 1\n");
  EXPECT_TRUE(file_bytes(fp).empty());
  std::fclose(fp);
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray<float>(nullptr, &shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: fp=NULL\n");
}

TEST(NdarrayWrite, HugeShapeIsAMismatchNotAnOverflow) {
  cuarray<int> shape = make<int>({65536, 65536, 65536, 65536, 65536});
  cuarray<float> one = make<float>({1});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  std::string out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &one), 0); });
  EXPECT_EQ(out.rfind("fwrite_ndarray: buffer is size 1, while shape is size ", 0), 0u) << out;
  std::fclose(fp);
}

TEST(NdarrayWrite, ShortWriteToAFullDeviceIsReported) {
  // Unbuffered, so the small write reaches the device; and a buffered write
  // larger than the stream buffer, which the full device refuses too.
  struct tcase {
    const char* name;
    bool unbuffered;
    int n;
  };
  for (const tcase& c : {tcase{"unbuffered 2 x 3", true, 3}, tcase{"buffered 2 x 65536", false, 65536}}) {
    SCOPED_TRACE(c.name);
    FILE* fp = std::fopen("/dev/full", "wb");
    if (fp == nullptr) GTEST_SKIP() << "no /dev/full";
    if (c.unbuffered) std::setvbuf(fp, nullptr, _IONBF, 0);
    cuarray<int> shape = make<int>({2, c.n});
    cuarray<float> data;
    ASSERT_EQ(data.resize(2 * c.n), 1);
    const std::string out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &data), 0); });
    EXPECT_EQ(out.rfind("fwrite_ndarray: write failed", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    std::fclose(fp);
  }
}

TEST(NdarrayRead, RoundTripsRecordsInTurn) {
  cuarray<int> s1 = make<int>({2, 3});
  cuarray<float> d1 = make<float>({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  cuarray<int> s2 = make<int>({2, 0});
  cuarray<float> d2;
  ASSERT_EQ(d2.resize(0), 1);
  cuarray<int> s3;
  cuarray<float> d3 = make<float>({9.0f});
  cuarray<int> s4 = make<int>({5});
  cuarray<float> d4 = make<float>({-1, -2, -3, -4, -5});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fwrite_ndarray(fp, &s1, &d1), 1);
  ASSERT_EQ(fwrite_ndarray(fp, &s2, &d2), 1);
  ASSERT_EQ(fwrite_ndarray(fp, &s3, &d3), 1);
  ASSERT_EQ(fwrite_ndarray(fp, &s4, &d4), 1);
  std::rewind(fp);
  struct want {
    std::vector<int> shape;
    std::vector<float> data;
  };
  // The record without dimensions reads back without its element: the
  // writer does not store it.
  const want wants[] = {{{2, 3}, contents(d1)}, {{2, 0}, {}}, {{}, {}}, {{5}, contents(d4)}};
  cuarray<int> shape = make<int>({77});
  cuarray<float> data = make<float>({77});
  for (const want& w : wants) {
    EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1);
    EXPECT_EQ(contents(shape), w.shape);
    EXPECT_EQ(contents(data), w.data);
  }
  const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), 0); });
  EXPECT_EQ(out, "fread_ndarray: truncated header\n") << "end of file";
  std::fclose(fp);
}

TEST(NdarrayRead, IntRoundTripThroughAPipe) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  FILE* w = open_fd(fds[1], "wb");
  FILE* r = open_fd(fds[0], "rb");
  ASSERT_TRUE(w != nullptr && r != nullptr);
  cuarray<int> shape = make<int>({3, 4});
  cuarray<int> data = make<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11});
  ASSERT_EQ(fwrite_ndarray(w, &shape, &data), 1);
  std::fclose(w);
  cuarray<int> s, d;
  EXPECT_EQ(fread_ndarray(r, &s, &d), 1);
  EXPECT_EQ(contents(s), contents(shape));
  EXPECT_EQ(contents(d), contents(data));
  std::fclose(r);
}

struct damaged {
  const char* name;  // a test name: letters and digits only
  std::vector<uint8_t> bytes;
  const char* line;
};

const damaged damaged_cases[] = {
    {"EmptyFile", {}, "fread_ndarray: truncated header\n"},
    {"TwoBytesOfNdims", {2, 0}, "fread_ndarray: truncated header\n"},
    {"MissingDimension", words(3, 4, 4), "fread_ndarray: truncated header\n"},
    {"NegativeNdims", words(-1, 4, 4), "fread_ndarray: negative ndims -1\n"},
    {"AbsurdNdims", words(0x7FFFFFFF, 1), "fread_ndarray: truncated header\n"},
    {"TruncatedData", words(2, 2, 2, 1, 2, 3), "fread_ndarray: truncated data, 4 elements expected\n"},
    {"AbsurdDimension", words(1, 0x7FFFFFFF, 5), "fread_ndarray: truncated data, 2147483647 elements expected\n"},
    {"ProductBeyondAnArray", words(2, 65536, 65536, 1), "fread_ndarray: shape of 2 dimensions is too large\n"},
    {"ProductOverflows", words(4, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF),
     "fread_ndarray: shape of 4 dimensions is too large\n"},
};

class NdarrayDamaged : public ::testing::TestWithParam<damaged> {};

TEST_P(NdarrayDamaged, RejectedWithOneLineAndNothingChanged) {
  const damaged& c = GetParam();
  for (bool through_pipe : {false, true}) {
    SCOPED_TRACE(through_pipe ? "pipe" : "file");
    FILE* fp = nullptr;
    if (through_pipe) {
      int fds[2];
      ASSERT_EQ(make_pipe(fds), 0);
      if (!c.bytes.empty()) {
        ASSERT_EQ(write_fd(fds[1], c.bytes.data(), c.bytes.size()), long(c.bytes.size()));
      }
      close_fd(fds[1]);
      fp = open_fd(fds[0], "rb");
    } else {
      fp = file_with(c.bytes);
    }
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape = make<int>({1, 2});
    cuarray<float> data = make<float>({3.0f, 4.0f});
    const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), 0); });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(contents(shape), (std::vector<int>{1, 2}));
    EXPECT_EQ(contents(data), (std::vector<float>{3.0f, 4.0f}));
    std::fclose(fp);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NdarrayDamaged, ::testing::ValuesIn(damaged_cases),
                         [](const ::testing::TestParamInfo<damaged>& i) { return std::string(i.param.name); });

TEST(NdarrayRead, ZeroDimensionsNeedNoData) {
  FILE* fp = file_with(words(3, 0x7FFFFFFF, 0, 0x7FFFFFFF));
  cuarray<int> shape;
  cuarray<float> data;
  EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1);
  EXPECT_EQ(contents(shape), (std::vector<int>{0x7FFFFFFF, 0, 0x7FFFFFFF}));
  EXPECT_EQ(data.length, 0);
  std::fclose(fp);
  const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray<float>(nullptr, &shape, &data), 0); });
  EXPECT_EQ(out, "fread_ndarray: fp=NULL\n");
}

}  // namespace
