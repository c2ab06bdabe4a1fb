// Writes small ndarray files with the library's writer, so that the Python
// reader is tested against files the C++ side produced; reads a file with
// the library's reader, so that both readers run the same cases. The values follow
// formulas that tests/python/test_ndarray.py computes on its own.
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "array/kylcuarray_dops.cuh"

namespace {

struct file_closer {
  void operator()(FILE* fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

template <class T>
bool fill(kylcuda::cuarray<T>* a, const std::vector<T>& v) {
  if (a->resize(int(v.size())) != 1) return false;
  for (size_t i = 0; i < v.size(); ++i) a->data[i] = v[i];
  return true;
}

template <class T>
bool write_record(FILE* fp, const std::vector<int>& dims, const std::vector<T>& values) {
  kylcuda::cuarray<int> shape;
  kylcuda::cuarray<T> data;
  return fill(&shape, dims) && fill(&data, values) && kylcuda::fwrite_ndarray(fp, &shape, &data) == 1;
}

float float_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// 15 floats: five special values, then (k - 6.5) / 4.
std::vector<float> sample_floats() {
  std::vector<float> v(15);
  for (int k = 0; k < 15; ++k) v[size_t(k)] = (float(k) - 6.5f) * 0.25f;
  v[0] = -0.0f;
  v[1] = float_bits(0x7f800000u);  // +inf
  v[2] = float_bits(0x7fc12345u);  // NaN with a payload
  v[3] = float_bits(0x00000001u);  // smallest subnormal
  v[4] = FLT_MAX;
  return v;
}

// 15 ints: INT_MIN, INT_MAX, -1, then (k - 7) * 100003.
std::vector<int> sample_ints() {
  std::vector<int> v(15);
  for (int k = 0; k < 15; ++k) v[size_t(k)] = (k - 7) * 100003;
  v[0] = INT_MIN;
  v[1] = INT_MAX;
  v[2] = -1;
  return v;
}

double double_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// 15 doubles: five special values, then (k - 6.5) / 3, which no float holds.
std::vector<double> sample_doubles() {
  std::vector<double> v(15);
  for (int k = 0; k < 15; ++k) v[size_t(k)] = (double(k) - 6.5) / 3.0;
  v[0] = -0.0;
  v[1] = double_bits(0x7ff0000000000000u);  // +inf
  v[2] = double_bits(0x7ff8000000012345u);  // NaN with a payload
  v[3] = double_bits(0x0000000000000001u);  // smallest subnormal
  v[4] = DBL_MAX;
  return v;
}

// n floats 1000 * r + k for record r.
std::vector<float> counting(int r, int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) v[size_t(k)] = float(1000 * r + k);
  return v;
}

bool write_kind(FILE* fp, const char* kind) {
  if (std::strcmp(kind, "float") == 0) return write_record(fp, {3, 5}, sample_floats());
  if (std::strcmp(kind, "int") == 0) return write_record(fp, {3, 5}, sample_ints());
  if (std::strcmp(kind, "double") == 0) return write_record(fp, {3, 5}, sample_doubles());
  // A record, then a shape without dimensions: the file ends in four zero
  // bytes, the whole of the second record.
  if (std::strcmp(kind, "shapeless_last") == 0)
    return write_record(fp, {2}, counting(0, 2)) && write_record(fp, {}, counting(1, 1));
  // Two records one after the other, as the LCG diagnostic writes them.
  if (std::strcmp(kind, "records") == 0)
    return write_record(fp, {4, 3}, counting(0, 12)) && write_record(fp, {2, 3, 4}, counting(1, 24));
  // Records without data between two with data: a zero dimension, a
  // negative one, and no dimensions at all (whose one element is dropped).
  if (std::strcmp(kind, "empty") == 0)
    return write_record(fp, {1, 2}, counting(0, 2)) && write_record(fp, {3, 0, 2}, std::vector<float>()) &&
           write_record(fp, {-4, 2}, std::vector<float>()) && write_record(fp, {}, counting(3, 1)) &&
           write_record(fp, {2, 1}, counting(4, 2));
  return false;
}

}  // namespace

// Reads every record of PATH as floats with the library's reader: "PATH: N
// records" and 0, or the reader's line, "PATH: record K refused" and 1.
int read_all(const char* path) {
  file_ptr fp(std::fopen(path, "rb"));
  if (!fp) {
    std::printf("write_ndarray_sample: cannot open %s\n", path);
    return 1;
  }
  kylcuda::cuarray<int> shape;
  kylcuda::cuarray<float> data;
  for (int k = 0;; ++k) {
    const int r = kylcuda::fread_ndarray(fp.get(), &shape, &data);
    if (r == kylcuda::kylcu_ndarray_eof) {
      std::printf("%s: %d records\n", path, k);
      return 0;
    }
    if (r != 1) {
      std::printf("%s: record %d refused\n", path, k);
      return 1;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: write_ndarray_sample float|int|double|records|empty|shapeless_last|read PATH\n");
    return 2;
  }
  if (std::strcmp(argv[1], "read") == 0) return read_all(argv[2]);
  file_ptr fp(std::fopen(argv[2], "w+b"));
  if (!fp) {
    std::printf("write_ndarray_sample: cannot open %s\n", argv[2]);
    return 1;
  }
  if (!write_kind(fp.get(), argv[1])) {
    std::printf("write_ndarray_sample: could not write %s records to %s\n", argv[1], argv[2]);
    return 1;
  }
  return std::fclose(fp.release()) == 0 ? 0 : 1;
}
