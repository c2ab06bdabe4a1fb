#include "array/kylcuarray_dops.cuh"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kylcuda {

namespace {

// Shape product: a dimension <= 0 makes it 0 for good. Saturates at cap so
// that absurd shapes in a damaged file cannot overflow.
long ndarray_product(const int32_t* dims, int32_t ndims, long cap) {
  long p = 1;
  bool zero = false;
  for (int32_t i = 0; i < ndims; ++i) {
    if (dims[i] <= 0) {
      zero = true;
    } else if (p > cap / dims[i]) {
      p = cap;
    } else {
      p *= dims[i];
    }
  }
  return zero ? 0 : p;
}

enum class read_result { ok, truncated, no_memory };

// Bytes between the stream's position and its end, or -1 when the stream
// cannot tell (a pipe).
long bytes_left(FILE* fp) {
  const long pos = ftell(fp);
  if (pos < 0 || fseek(fp, 0, SEEK_END) != 0) return -1;
  const long end = ftell(fp);
  if (fseek(fp, pos, SEEK_SET) != 0) return -1;
  return end < pos ? -1 : end - pos;
}

// Reads n elements into out. Nothing is allocated beyond what the stream
// can hold: with a known size the count is checked first, otherwise the
// elements are gathered in chunks as they arrive.
template <class U>
read_result read_elements(FILE* fp, size_t n, long avail, cuarray<U>* out) {
  if (avail >= 0) {
    if (n > size_t(avail) / sizeof(U)) return read_result::truncated;
    if (out->resize(int(n)) != kylcu_success) return read_result::no_memory;
    if (n > 0 && fread(out->data, sizeof(U), n, fp) != n) return read_result::truncated;
    return read_result::ok;
  }
  constexpr size_t chunk = size_t(1) << 16;
  std::vector<U> buf;
  while (buf.size() < n) {
    const size_t want = n - buf.size() < chunk ? n - buf.size() : chunk;
    const size_t have = buf.size();
    buf.resize(have + want);
    if (fread(buf.data() + have, sizeof(U), want, fp) != want) return read_result::truncated;
  }
  if (out->resize(int(n)) != kylcu_success) return read_result::no_memory;
  if (n > 0) std::memcpy(out->data, buf.data(), n * sizeof(U));
  return read_result::ok;
}

}  // namespace

template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data) {
  if (fp == nullptr) {
    printf("fwrite_ndarray: fp=NULL\n");
    return 0;
  }
  const int32_t ndims = shape->length;
  const long p = ndarray_product(shape->data, ndims, LONG_MAX);
  // The Windows build's long is 32 bits: compare in 64 bits.
  if (int64_t(data->length) != int64_t(p)) {
    printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n", long(data->length), p);
    return 0;
  }
  bool ok = fwrite(&ndims, sizeof ndims, 1, fp) == 1;
  if (ok && ndims > 0) {
    ok = fwrite(shape->data, sizeof(int32_t), size_t(ndims), fp) == size_t(ndims);
    if (ok && p != 0) ok = fwrite(data->data, sizeof(T), size_t(data->length), fp) == size_t(data->length);
  }
  if (!ok) {
    printf("fwrite_ndarray: write failed: %s\n", strerror(errno));
    return 0;
  }
  return 1;
}

template <class T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* data) {
  if (fp == nullptr) {
    printf("fread_ndarray: fp=NULL\n");
    return 0;
  }
  int32_t ndims = 0;
  if (fread(&ndims, sizeof ndims, 1, fp) != 1) {
    printf("fread_ndarray: truncated header\n");
    return 0;
  }
  // The writer never produces a negative count: the record is damaged.
  if (ndims < 0) {
    printf("fread_ndarray: negative ndims %d\n", int(ndims));
    return 0;
  }
  cuarray<int> s;
  read_result r = read_elements(fp, size_t(ndims), bytes_left(fp), &s);
  if (r == read_result::truncated) {
    printf("fread_ndarray: truncated header\n");
    return 0;
  }
  cuarray<T> d;
  if (r == read_result::ok) {
    // A record without dimensions carries no element.
    const long p = ndims == 0 ? 0 : ndarray_product(s.data, s.length, long(INT32_MAX) + 1);
    if (p > INT32_MAX) {
      printf("fread_ndarray: shape of %d dimensions is too large\n", int(ndims));
      return 0;
    }
    r = read_elements(fp, size_t(p), bytes_left(fp), &d);
    if (r == read_result::truncated) {
      printf("fread_ndarray: truncated data, %ld elements expected\n", p);
      return 0;
    }
  }
  if (r == read_result::no_memory) {
    printf("fread_ndarray: out of memory\n");
    return 0;
  }
  *shape = std::move(s);
  *data = std::move(d);
  return 1;
}

template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);
template int fread_ndarray<int>(FILE*, cuarray<int>*, cuarray<int>*);

}  // namespace kylcuda
