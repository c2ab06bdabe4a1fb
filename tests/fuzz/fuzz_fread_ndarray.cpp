// libFuzzer target for the ndarray reader: any byte string, read as one or
// more records through a seekable stream or a pipe-like one, must give the
// records, the clean end or the damage that the format itself says it
// holds, with no crash, leak or oversized allocation.
#define _GNU_SOURCE 1
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "array/kylcuarray_dops.cuh"

namespace {

struct cursor {
  const uint8_t* data;
  size_t size, pos;
};

ssize_t cursor_read(void* c, char* buf, size_t n) {
  cursor* k = static_cast<cursor*>(c);
  const size_t left = k->size - k->pos;
  if (n > left) n = left;
  std::memcpy(buf, k->data + k->pos, n);
  k->pos += n;
  return static_cast<ssize_t>(n);
}

// A read-only stream without seek, so the reader cannot learn its size.
FILE* open_pipe_like(cursor* c) {
  cookie_io_functions_t io{};
  io.read = cursor_read;
  return fopencookie(c, "r", io);
}

int32_t word_at(const uint8_t* p) {
  uint32_t w = 0;
  for (int k = 3; k >= 0; --k) w = (w << 8) | p[k];
  return static_cast<int32_t>(w);
}

// The format read on its own, from the bytes: what the record at *pos is.
// 1 a record (its dimensions from dims, its element bytes at *elems), -1 no
// byte left, 0 damage; *pos moves past a record.
int model_next(const uint8_t* b, size_t size, size_t elem, size_t* pos, const uint8_t** dims, size_t* ndims,
               const uint8_t** elems, size_t* count) {
  size_t left = size - *pos;
  if (left == 0) return -1;
  if (left < 4) return 0;
  const int32_t n = word_at(b + *pos);
  left -= 4;
  *dims = b + *pos + 4;
  *ndims = 0;
  *count = 0;
  *elems = *dims;
  if (n <= 0) {
    *pos += 4;
    return 1;
  }
  if (n > kylcuda::kylcu_ndarray_max_ndims) return 0;  // no array has more dimensions
  if (size_t(n) > left / 4) return 0;
  left -= 4 * size_t(n);
  // A dimension of 0 or below makes the product 0; no product that passes
  // 2^32 is followed further, as it is too large either way.
  bool zero = false;
  uint64_t p = 1;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = word_at(*dims + 4 * size_t(i));
    if (d <= 0)
      zero = true;
    else if (p <= (uint64_t(1) << 32))
      p *= uint64_t(d);
  }
  if (zero) p = 0;
  if (p > uint64_t(INT32_MAX)) return 0;
  if (p > left / elem) return 0;
  *ndims = size_t(n);
  *count = size_t(p);
  *elems = *dims + 4 * size_t(n);
  *pos += 4 + 4 * size_t(n) + elem * size_t(p);
  return 1;
}

template <class T>
void read_all(FILE* fp, const uint8_t* bytes, size_t size) {
  kylcuda::cuarray<int> shape;
  kylcuda::cuarray<T> data;
  size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    const int32_t* shape_before = shape.data;
    const T* data_before = data.data;
    const int32_t slen = shape.length, dlen = data.length;
    const int r = kylcuda::fread_ndarray(fp, &shape, &data);
    const uint8_t *dims, *elems;
    size_t ndims, count;
    const int m = model_next(bytes, size, sizeof(T), &pos, &dims, &ndims, &elems, &count);
    if (r != m) __builtin_trap();  // the result the bytes call for
    if (r != 1) {
      // Nothing changed by a failed read or a clean end.
      if (shape.data != shape_before || data.data != data_before || shape.length != slen || data.length != dlen)
        __builtin_trap();
      return;
    }
    if (size_t(shape.length) != ndims || size_t(data.length) != count) __builtin_trap();
    if (ndims > 0 && std::memcmp(shape.data, dims, 4 * ndims) != 0) __builtin_trap();
    if (count > 0 && std::memcmp(data.data, elems, sizeof(T) * count) != 0) __builtin_trap();
  }
}

}  // namespace

// The first byte chooses the stream (bit 0: pipe-like) and the element type
// (bit 1: int, else bit 2: double, else float).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = bytes[0];
  cursor c{bytes + 1, size - 1, 0};
  FILE* fp = (mode & 1) ? open_pipe_like(&c) : fmemopen(const_cast<uint8_t*>(c.data), c.size ? c.size : 1, "rb");
  if (fp == nullptr) return 0;
  if (c.size == 0 && !(mode & 1)) {
    std::fclose(fp);
    return 0;
  }
  if (mode & 2)
    read_all<int>(fp, c.data, c.size);
  else if (mode & 4)
    read_all<double>(fp, c.data, c.size);
  else
    read_all<float>(fp, c.data, c.size);
  std::fclose(fp);
  return 0;
}
