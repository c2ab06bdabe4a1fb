/*
 * These tests pin the byte format and the failure behaviour of fwrite_ndarray and fread_ndarray: a
 * 32-bit count of dimensions, the dimensions, then the raw elements. Expected bytes are spelled
 * out with words and cat, put behind a stream by file_with or stream_with, and compared together
 * with whatever was printed, caught by capture_stdout. Many read tests run the same bytes through
 * a seekable file and a pipe, since only the file has a size to ask for. Refused reads must leave
 * both arrays alone, so those tests fill shape and data with marker values first.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "alloc_cap.hpp"
#include "array/kylcuarray_dops.cuh"
#include "support/kylcu_test_support.hpp"

using kylcuda::cuarray;
using kylcuda::fread_ndarray;
using kylcuda::fwrite_ndarray;
using kylcuda::kylcu_ndarray_eof;
using kylcu_test::alloc_cap;
using kylcu_test::capture_stdout;

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// An empty vector still goes through resize(0), which has to return 1 as well.
template <class T>
cuarray<T> make(const std::vector<T>& v) {
  cuarray<T> a;
  EXPECT_EQ(a.resize(int(v.size())), 1);
  for (size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
  return a;
}

// Copies out exactly length elements, so one vector comparison checks both the length and the
// values.
template <class T>
std::vector<T> contents(const cuarray<T>& a) {
  return std::vector<T>(a.data, a.data + a.length);
}

// Returns the bytes from the start up to the current position, so call it right after writing,
// before any seek. A failed ftell gives -1, which is treated as an empty file. The rewind is also
// the repositioning that C requires between writing and reading one stream.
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
  // The cast wraps negative values, so -2 becomes 0xFFFFFFFE and is stored as FE FF FF FF, while 2
  // is stored as 02 00 00 00. At least one argument is needed, because the loop cannot deduce a
  // type from empty braces.
  for (uint32_t v : {uint32_t(w)...})
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
  return out;
}

// Takes the first part by value, so a record passed in stays unchanged and can be the prefix of
// several cases.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An anonymous pipe, binary on every platform; a stream on it has no size.
#if defined(_WIN32)
int make_pipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY); }
// Like its POSIX twin, returns the number of bytes taken, which may be less than n, or -1 on
// failure; callers compare the result with what they asked for.
long write_fd(int fd, const void* p, size_t n) { return _write(fd, p, static_cast<unsigned>(n)); }
void close_fd(int fd) { _close(fd); }
FILE* open_fd(int fd, const char* mode) { return _fdopen(fd, mode); }
#else
int make_pipe(int fds[2]) { return pipe(fds); }
long write_fd(int fd, const void* p, size_t n) { return static_cast<long>(write(fd, p, n)); }
void close_fd(int fd) { close(fd); }
// The stream takes over the descriptor: fclose on it closes the descriptor too, so close_fd must
// not follow.
FILE* open_fd(int fd, const char* mode) { return fdopen(fd, mode); }
#endif

// Returns a stream positioned at byte 0, which the caller closes. The write is skipped for no
// bytes, since an empty vector may hand out a null pointer.
FILE* file_with(const std::vector<uint8_t>& bytes) {
  FILE* fp = std::tmpfile();
  EXPECT_NE(fp, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  }
  std::rewind(fp);
  return fp;
}

// The bytes through a seekable file or a pipe (whose buffer holds them all).
FILE* stream_with(const std::vector<uint8_t>& bytes, bool through_pipe) {
  if (!through_pipe) return file_with(bytes);
  int fds[2];
  // The null result is caught by the ASSERT_NE in the calling test.
  if (make_pipe(fds) != 0) return nullptr;
  if (!bytes.empty()) {
    // Nobody is reading yet, so content larger than the pipe's buffer would block here for good.
    EXPECT_EQ(write_fd(fds[1], bytes.data(), bytes.size()), long(bytes.size()));
  }
  // Without this close the reader would wait for more bytes after the last one instead of seeing
  // the end of the stream.
  close_fd(fds[1]);
  return open_fd(fds[0], "rb");
}

// The first case adds up to 4 bytes for the count, 2 * 4 for the dimensions and 6 * 4 for the
// floats, 36 in all. With no dimensions the product of the shape is 1, so the writer accepts one
// element, yet the file gets only the zero count.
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
    // A new file for each case, because file_bytes returns everything from the start of the file.
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::string out;
    out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &data), 1); });
    // A successful write prints nothing.
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_bytes(fp), c.bytes);
    std::fclose(fp);
  }
}

// The first record is 7 words, so the second must start at byte 28 with no padding or separator
// between them.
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

// Three refusals share one stream, which is checked for emptiness once at the end, so a stray
// header from one of them would show up there.
TEST(NdarrayWrite, RefusalsPrintOneLineAndWriteNothing) {
  cuarray<int> shape = make<int>({2, 2});
  cuarray<float> six = make<float>({1, 2, 3, 4, 5, 6});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  std::string out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 6, while shape is size 4\n");
  // A zero dimension makes the expected size 0 but does not switch the size check off: six
  // elements are still a mismatch.
  cuarray<int> zero_shape = make<int>({3, 0});
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &zero_shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 6, while shape is size 0\n");
  // An empty shape stands for one element, so an empty buffer is refused here, while ByteLayouts
  // has one element accepted for the same shape.
  cuarray<int> no_dims;
  cuarray<float> none;
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &no_dims, &none), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: buffer is size 0, while shape is size 1\n");
  EXPECT_TRUE(file_bytes(fp).empty());
  std::fclose(fp);
  out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray<float>(nullptr, &shape, &six), 0); });
  EXPECT_EQ(out, "fwrite_ndarray: fp=NULL\n");
}

// The product is 2^80, which would wrap to 0 in 32-bit or 64-bit unsigned arithmetic. The size
// printed for the shape is left open: rfind with position 0 only tests how the line begins.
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
  // The buffered case carries 2 * 65536 floats, 512 KiB, so the stream has to pass data on to the
  // device during the write itself.
  for (const tcase& c : {tcase{"unbuffered 2 x 3", true, 3}, tcase{"buffered 2 x 65536", false, 65536}}) {
    SCOPED_TRACE(c.name);
    FILE* fp = std::fopen("/dev/full", "wb");
    if (fp == nullptr) GTEST_SKIP() << "no /dev/full";
    // Must come before any other operation on the stream, or the C library need not honour it.
    if (c.unbuffered) std::setvbuf(fp, nullptr, _IONBF, 0);
    cuarray<int> shape = make<int>({2, c.n});
    cuarray<float> data;
    // The element values are left unset because only the failure matters.
    ASSERT_EQ(data.resize(2 * c.n), 1);
    const std::string out = capture_stdout([&] { EXPECT_EQ(fwrite_ndarray(fp, &shape, &data), 0); });
    EXPECT_EQ(out.rfind("fwrite_ndarray: write failed", 0), 0u) << out;
    // The prefix check leaves the rest of the message open, so the newline count is what holds it
    // to one line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    std::fclose(fp);
  }
}

#if !defined(_WIN32)
// A record that fits in the stream's buffer reaches the device only at the
// flush: the writer has nothing to report, and the caller's fflush and
// fclose are where a full disk shows, as the reference says.
TEST(NdarrayWrite, ABufferedRecordFailsAtTheCallersFlushAndClose) {
  // The records take 4 + 4 + 8 = 16 and 4 + 4 + 4000 = 4008 bytes, both small enough to stay in
  // the stream's buffer until the flush.
  for (int n : {2, 1000}) {
    SCOPED_TRACE(n);
    FILE* fp = std::fopen("/dev/full", "wb");
    if (fp == nullptr) GTEST_SKIP() << "no /dev/full";
    cuarray<int> shape = make<int>({n});
    cuarray<float> data;
    ASSERT_EQ(data.resize(n), 1);
    // Not under capture_stdout: its flush of every stream would be the one
    // to fail.
    EXPECT_EQ(fwrite_ndarray(fp, &shape, &data), 1);
    // Cleared first, so that ENOSPC below can only come from the flush.
    errno = 0;
    EXPECT_NE(std::fflush(fp), 0);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(fp);
  }
  // The same failure without an fflush before it. The stream is gone after fclose even when that
  // reports an error, so it must not be closed again.
  FILE* fp = std::fopen("/dev/full", "wb");
  ASSERT_NE(fp, nullptr);
  cuarray<int> shape = make<int>({2});
  cuarray<float> data;
  ASSERT_EQ(data.resize(2), 1);
  ASSERT_EQ(fwrite_ndarray(fp, &shape, &data), 1);
  errno = 0;
  EXPECT_NE(std::fclose(fp), 0) << "fclose flushes and fails";
  EXPECT_EQ(errno, ENOSPC);
}
#endif

// Four records in one file, so each read must stop exactly at the end of its own record or the
// next one comes out wrong. The second has no elements and the third no dimensions.
TEST(NdarrayRead, RoundTripsRecordsInTurn) {
  cuarray<int> s1 = make<int>({2, 3});
  cuarray<float> d1 = make<float>({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  cuarray<int> s2 = make<int>({2, 0});
  cuarray<float> d2;
  ASSERT_EQ(d2.resize(0), 1);
  cuarray<int> s3;
  // The writer wants one element for an empty shape, or it would refuse the record.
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
  // The same two arrays take every record, starting from a marker and then shrinking and growing,
  // so each read has to replace both contents and length.
  cuarray<int> shape = make<int>({77});
  cuarray<float> data = make<float>({77});
  for (const want& w : wants) {
    EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1);
    EXPECT_EQ(contents(shape), w.shape);
    EXPECT_EQ(contents(data), w.data);
  }
  // Past the last record the result is kylcu_ndarray_eof, not the 0 that stands for damage.
  const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), kylcu_ndarray_eof); });
  EXPECT_EQ(out, "") << "a clean end of file";
  std::fclose(fp);
}

TEST(NdarrayRead, IntRoundTripThroughAPipe) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  FILE* w = open_fd(fds[1], "wb");
  FILE* r = open_fd(fds[0], "rb");
  ASSERT_TRUE(w != nullptr && r != nullptr);
  // The record is 4 + 8 + 48 = 60 bytes, so one thread can write all of it before it reads.
  cuarray<int> shape = make<int>({3, 4});
  cuarray<int> data = make<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11});
  ASSERT_EQ(fwrite_ndarray(w, &shape, &data), 1);
  // Flushes the record into the pipe and closes the write end; without it the reader would wait.
  std::fclose(w);
  cuarray<int> s, d;
  EXPECT_EQ(fread_ndarray(r, &s, &d), 1);
  EXPECT_EQ(contents(s), contents(shape));
  EXPECT_EQ(contents(d), contents(data));
  std::fclose(r);
}

// One damaged stream and the exact output, newline included, that the reader must print for it.
struct damaged {
  const char* name;  // a test name: letters and digits only
  std::vector<uint8_t> bytes;
  const char* line;
};

// The reader checks the count, then the dimensions, then the product, then the data, and each case
// stops at one of these. "KYLC" read as a little-endian word is 0x434C594B, or 1129077067. The
// 33-dimension case carries enough bytes for its whole header, so the limit refuses it, not a lack
// of data. 2^31 - 1 elements still fit an int and fail only for missing data, while 65536 * 65536
// = 2^32 does not fit. The last product is near 2^124, beyond 64 bits as well.
const damaged damaged_cases[] = {
    {"TwoBytesOfNdims", {2, 0}, "fread_ndarray: truncated header\n"},
    {"MissingDimension", words(3, 4, 4), "fread_ndarray: truncated header\n"},
    {"AbsurdNdims", words(0x7FFFFFFF, 1),
     "fread_ndarray: no array has 2147483647 dimensions (at most 32): this is likely not an ndarray file\n"},
    {"Text", {'K', 'Y', 'L', 'C', 'U', '\n'},
     "fread_ndarray: no array has 1129077067 dimensions (at most 32): this is likely not an ndarray file\n"},
    {"ThirtyThreeDimensions", cat(words(33), std::vector<uint8_t>(33 * 4 + 4, 1)),
     "fread_ndarray: no array has 33 dimensions (at most 32): this is likely not an ndarray file\n"},
    {"TruncatedData", words(2, 2, 2, 1, 2, 3), "fread_ndarray: truncated data, 4 elements expected\n"},
    {"AbsurdDimension", words(1, 0x7FFFFFFF, 5), "fread_ndarray: truncated data, 2147483647 elements expected\n"},
    {"ProductBeyondAnArray", words(2, 65536, 65536, 1), "fread_ndarray: shape of 2 dimensions is too large\n"},
    {"ProductOverflows", words(4, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF),
     "fread_ndarray: shape of 4 dimensions is too large\n"},
};

class NdarrayDamaged : public ::testing::TestWithParam<damaged> {};

// Arrays and stream are made anew for each pass, so a change left by the file pass cannot hide one
// from the pipe pass.
TEST_P(NdarrayDamaged, RejectedWithOneLineAndNothingChanged) {
  const damaged& c = GetParam();
  for (bool through_pipe : {false, true}) {
    SCOPED_TRACE(through_pipe ? "pipe" : "file");
    FILE* fp = stream_with(c.bytes, through_pipe);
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

// The lambda puts the case's name into the test's name, so names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, NdarrayDamaged, ::testing::ValuesIn(damaged_cases),
                         [](const ::testing::TestParamInfo<damaged>& i) { return std::string(i.param.name); });

// The zero makes the whole product 0, so the two huge dimensions beside it must not be reported as
// too large, and the file ends right after the header.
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

// A count of 0 or below is a record of its 4 bytes alone: no dimensions, no
// data, and the next record starts right after it.
TEST(NdarrayRead, NonPositiveNdimsIsAnEmptyRecord) {
  // INT32_MIN is included because its negation does not fit in 32 bits.
  for (int32_t ndims : {0, -1, -7, INT32_MIN}) {
    SCOPED_TRACE(ndims);
    // The second record starts at byte 4; reading it correctly proves that the count alone was
    // consumed.
    const std::vector<uint8_t> bytes = cat(words(ndims), words(1, 2, 5, -6));
    for (bool through_pipe : {false, true}) {
      SCOPED_TRACE(through_pipe ? "pipe" : "file");
      FILE* fp = stream_with(bytes, through_pipe);
      ASSERT_NE(fp, nullptr);
      // Filled beforehand, so the empty record has to clear both arrays.
      cuarray<int> shape = make<int>({3});
      cuarray<int> data = make<int>({1, 2, 3});
      std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1); });
      EXPECT_EQ(out, "");
      EXPECT_EQ(shape.length, 0);
      EXPECT_EQ(data.length, 0);
      out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1); });
      EXPECT_EQ(out, "");
      EXPECT_EQ(contents(shape), (std::vector<int>{2}));
      EXPECT_EQ(contents(data), (std::vector<int>{5, -6}));
      std::fclose(fp);
    }
  }
}


// Each element type the library writes, through a file and a pipe: the
// values come back bit for bit, the bytes are the type's own, and the end
// of the stream is a clean end.
template <class T>
class NdarrayTypes : public ::testing::Test {};
using ndarray_types = ::testing::Types<float, double, int>;
TYPED_TEST_SUITE(NdarrayTypes, ndarray_types);

TYPED_TEST(NdarrayTypes, RoundTripBitForBit) {
  using T = TypeParam;
  using lim = std::numeric_limits<T>;
  // Eight values for the 2 x 4 shape. For float and double, min() is the smallest positive normal
  // value and lowest() the most negative; for int the two are equal, and 0.1 and 1e-7 both become
  // 0.
  const std::vector<T> values = {T(0.1), T(-3), lim::max(), lim::lowest(), lim::min(), T(7), T(1e-7), T(42)};
  cuarray<int> shape = make<int>({2, 4});
  cuarray<T> data = make<T>(values);
  for (bool through_pipe : {false, true}) {
    SCOPED_TRACE(through_pipe ? "pipe" : "file");
    FILE* w = std::tmpfile();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fwrite_ndarray(w, &shape, &data), 1);
    const std::vector<uint8_t> bytes = file_bytes(w);
    std::fclose(w);
    // The header is 12 bytes, a count and two dimensions of 4 bytes each, so the double record is
    // 12 + 8 * 8 = 76 bytes.
    ASSERT_EQ(bytes.size(), 12 + values.size() * sizeof(T));
    EXPECT_EQ(std::memcmp(bytes.data() + 12, values.data(), values.size() * sizeof(T)), 0);
    FILE* fp = stream_with(bytes, through_pipe);
    ASSERT_NE(fp, nullptr);
    cuarray<int> s;
    cuarray<T> d;
    EXPECT_EQ(fread_ndarray(fp, &s, &d), 1);
    EXPECT_EQ(contents(s), (std::vector<int>{2, 4}));
    // Has to stop the test on a mismatch, or the memcmp below could read past the end of d.
    ASSERT_EQ(d.length, int(values.size()));
    EXPECT_EQ(std::memcmp(d.data, values.data(), values.size() * sizeof(T)), 0);
    const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &s, &d), kylcu_ndarray_eof); });
    EXPECT_EQ(out, "");
    std::fclose(fp);
  }
}

// Where the stream ends decides the result: at a record's boundary it is a
// clean end, silent, and stays one; inside a record it is damage.
TEST(NdarrayRead, CleanEndIsToldFromDamage) {
  const std::vector<uint8_t> record = words(1, 2, 5, -6);
  struct tcase {
    const char* name;
    std::vector<uint8_t> bytes;
    int records;  // read before the end
    // What the read after those records must return: kylcu_ndarray_eof or 0.
    int end;
    const char* line;
  };
  const tcase cases[] = {
      {"empty stream", {}, 0, kylcu_ndarray_eof, ""},
      {"after a record", record, 1, kylcu_ndarray_eof, ""},
      {"after an empty record", cat(record, words(0)), 2, kylcu_ndarray_eof, ""},
      {"one byte after a record", cat(record, {7}), 1, 0, "fread_ndarray: truncated header\n"},
      {"three bytes after a record", cat(record, {1, 0, 0}), 1, 0, "fread_ndarray: truncated header\n"},
      {"dimensions cut short", cat(record, words(2, 3)), 1, 0, "fread_ndarray: truncated header\n"},
      {"data cut short", cat(record, words(1, 3, 1)), 1, 0, "fread_ndarray: truncated data, 3 elements expected\n"},
  };
  for (const tcase& c : cases) {
    for (bool through_pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (through_pipe ? ", pipe" : ", file"));
      FILE* fp = stream_with(c.bytes, through_pipe);
      ASSERT_NE(fp, nullptr);
      cuarray<int> shape;
      cuarray<int> data;
      for (int k = 0; k < c.records; ++k) EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1);
      // Set only after the good records are read, since those reads overwrite both arrays.
      shape = make<int>({9});
      data = make<int>({9, 9});
      std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), c.end); });
      EXPECT_EQ(out, c.line);
      if (c.end == kylcu_ndarray_eof) {
        out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), kylcu_ndarray_eof); });
        EXPECT_EQ(out, "") << "reading again at the end";
      }
      EXPECT_EQ(contents(shape), (std::vector<int>{9}));
      EXPECT_EQ(contents(data), (std::vector<int>{9, 9}));
      std::fclose(fp);
    }
  }
}

// A stream that cannot be read is not an empty one: one line with the
// system's reason, and nothing changed.
TEST(NdarrayRead, UnreadableStreamIsReported) {
  kylcu_test::scratch_dir dir;
  const std::string file = (dir.path() / "out.bin").string();
  struct tcase {
    const char* name;
    std::string path;
    const char* mode;
    int err;  // the reason on POSIX systems
  };
  // POSIX systems let a directory be opened for reading and fail at the first read, so the error
  // appears inside fread_ndarray and not at fopen.
  const tcase cases[] = {
      {"a directory", dir.path().string(), "rb", EISDIR},
      {"a write-only stream", file, "wb", EBADF},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* fp = std::fopen(c.path.c_str(), c.mode);
    // Windows opens no directory as a stream: nothing to read from there.
    if (fp == nullptr) continue;
    cuarray<int> shape = make<int>({1});
    cuarray<float> data = make<float>({5.0f});
    const std::string out = capture_stdout([&] { EXPECT_EQ(fread_ndarray(fp, &shape, &data), 0); });
#if defined(_WIN32)
    EXPECT_EQ(out.rfind("fread_ndarray: read failed: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
#else
    // The expected text is built with strerror at run time, so it follows the system's own
    // wording.
    EXPECT_EQ(out, std::string("fread_ndarray: read failed: ") + std::strerror(c.err) + "\n");
#endif
    EXPECT_EQ(contents(shape), (std::vector<int>{1}));
    EXPECT_EQ(contents(data), (std::vector<float>{5.0f}));
    std::fclose(fp);
  }
}

// A pipe fed from another thread: a header, then zeros until `zeros` bytes
// have gone, then its end. Whatever the reader leaves is drained, so the
// writer always finishes.
class fed_pipe {
 public:
  // If no pipe can be made, read_ stays null and no thread starts; callers must check get() first.
  fed_pipe(std::vector<uint8_t> header, size_t zeros) {
    int fds[2];
    if (make_pipe(fds) != 0) return;
    read_ = open_fd(fds[0], "rb");
    const int wfd = fds[1];
    // Everything is captured by value, because the thread goes on after the constructor's
    // arguments are gone.
    writer_ = std::thread([wfd, header, zeros] {
      if (write_fd(wfd, header.data(), header.size()) == long(header.size())) {
        const std::vector<uint8_t> block(size_t(1) << 16, 0);
        for (size_t sent = 0; sent < zeros;) {
          // Sends blocks of 64 KiB and a shorter last one if needed; 5 MiB makes 80 blocks.
          const size_t n = std::min(block.size(), zeros - sent);
          const long w = write_fd(wfd, block.data(), n);
          if (w <= 0) break;
          sent += size_t(w);
        }
      }
      close_fd(wfd);
    });
  }
  // The order matters. Joining before draining could wait forever on a writer blocked by a full
  // pipe, and closing before draining would make its next write fail, on POSIX with a SIGPIPE.
  ~fed_pipe() {
    if (read_ != nullptr) {
      char sink[1 << 14];
      while (std::fread(sink, 1, sizeof sink, read_) > 0) {
      }
      std::fclose(read_);
    }
    if (writer_.joinable()) writer_.join();
  }
  // The stream stays owned by this object, so callers must not close it.
  FILE* get() const { return read_; }

 private:
  FILE* read_ = nullptr;
  std::thread writer_;
};

// A record that announces far more than arrives, under a cap on memory: the
// reader's memory follows what the stream delivered (at most three times
// it, while a block doubles), the announced 8 GiB are never asked for, and
// running out is a line and a result, never an exception.
TEST(NdarrayRead, AnnouncedSizeIsNotTakenOnTrust) {
  constexpr size_t MiB = size_t(1) << 20;
  struct tcase {
    const char* name;
    std::vector<uint8_t> header;
    size_t zeros;
    size_t cap;
    const char* line;
  };
  // 2^31 - 1 floats are 4 bytes short of 8 GiB. The first two cases end for lack of data well
  // below their cap; the last two meet the cap first, the fourth although its 4 MiB arrive in
  // full.
  const tcase cases[] = {
      {"2^31 - 1 floats announced, 5 MiB arrive", words(1, 0x7FFFFFFF), 5 * MiB, 256 * MiB,
       "fread_ndarray: truncated data, 2147483647 elements expected\n"},
      {"2^31 - 1 floats as 3 dimensions, 1 MiB arrives", words(3, 0x7FFFFFFF, 1, 1), MiB, 256 * MiB,
       "fread_ndarray: truncated data, 2147483647 elements expected\n"},
      {"2^31 - 1 floats announced, 48 MiB of zeros stream under a 32 MiB cap", words(1, 0x7FFFFFFF), 48 * MiB,
       32 * MiB, "fread_ndarray: out of memory\n"},
      {"1 Mi floats that all arrive, under a 2 MiB cap", words(1, 1 << 20), 4 * MiB, 2 * MiB,
       "fread_ndarray: out of memory\n"},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    fed_pipe pipe(c.header, c.zeros);
    ASSERT_NE(pipe.get(), nullptr);
    cuarray<int> shape = make<int>({1});
    cuarray<float> data = make<float>({5.0f});
    size_t peak = 0;
    const std::string out = capture_stdout([&] {
      alloc_cap cap(c.cap);
      // Turns an escaping exception into a test failure, so the remaining checks still run.
      EXPECT_NO_THROW(EXPECT_EQ(fread_ndarray(pipe.get(), &shape, &data), 0));
      // Read here because cap exists only inside the lambda.
      peak = cap.peak();
    });
    EXPECT_EQ(out, c.line);
    // For 5 MiB delivered the limit is 3 * 5 + 1 = 16 MiB, far below the 256 MiB cap; for 48 MiB
    // the 32 MiB cap is the smaller one.
    EXPECT_LE(peak, std::min(c.cap, 3 * c.zeros + MiB));
    EXPECT_EQ(contents(shape), (std::vector<int>{1}));
    EXPECT_EQ(contents(data), (std::vector<float>{5.0f}));
  }
}

// A file whose size the reader knows: a record that fits the file but not
// the memory fails with the same line.
TEST(NdarrayRead, OutOfMemoryFromAFile) {
  // The record needs 512 * 512 floats, 1 MiB, while the file holds 4 MiB of zeros, so the file's
  // size gives no reason to refuse it.
  FILE* fp = file_with(cat(words(2, 512, 512), std::vector<uint8_t>(size_t(4) << 20, 0)));
  ASSERT_NE(fp, nullptr);
  cuarray<int> shape;
  cuarray<float> data;
  const std::string out = capture_stdout([&] {
    // As large as the data alone; the cap ends with the lambda, so the second read below runs
    // without it.
    alloc_cap cap(size_t(1) << 20);
    EXPECT_EQ(fread_ndarray(fp, &shape, &data), 0);
  });
  EXPECT_EQ(out, "fread_ndarray: out of memory\n");
  EXPECT_EQ(shape.length, 0);
  EXPECT_EQ(data.length, 0);
  // The failed read has already moved past the header, so the retry must go back to the record's
  // start.
  std::rewind(fp);
  EXPECT_EQ(fread_ndarray(fp, &shape, &data), 1) << "the same record with memory to spare";
  EXPECT_EQ(data.length, 512 * 512);
  std::fclose(fp);
}

}  // namespace
