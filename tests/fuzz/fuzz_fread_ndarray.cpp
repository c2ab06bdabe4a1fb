// libFuzzer target for the ndarray reader: any byte string, read as one or
// more records through a seekable stream or a pipe-like one, must give a
// clean status and no crash, leak or oversized allocation.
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

template <class T>
void read_all(FILE* fp) {
  kylcuda::cuarray<int> shape;
  kylcuda::cuarray<T> data;
  for (int i = 0; i < 8 && kylcuda::fread_ndarray(fp, &shape, &data) == 1; ++i) {
    long p = shape.length > 0 ? 1 : 0;
    for (int d = 0; d < shape.length; ++d) p = shape.data[d] > 0 && p > 0 ? p * shape.data[d] : 0;
    if (shape.length > 0 && p != data.length) __builtin_trap();  // a record must be consistent
  }
}

}  // namespace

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
    read_all<int>(fp);
  else
    read_all<float>(fp);
  std::fclose(fp);
  return 0;
}
