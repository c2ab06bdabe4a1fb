#include "array/kylcuarray_dops.cuh"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kylcuda {

namespace {

// Shape product: a dimension <= 0 makes it 0 for good. Saturates at cap so
// that absurd shapes in a damaged file cannot overflow.
template <class L>
L ndarray_product(const int32_t* dims, int32_t ndims, L cap) {
  L p = 1;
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

enum class read_result { ok, truncated, failed, no_memory };

// Why fread gave fewer items than asked. Only a set end-of-file flag makes
// it an end: some C runtimes give nothing from a write-only stream while
// setting neither flag.
read_result short_read(FILE* fp) { return feof(fp) && !ferror(fp) ? read_result::truncated : read_result::failed; }

// Bytes between the stream's position and its end, or -1 when the stream
// cannot tell (a pipe).
long bytes_left(FILE* fp) {
  const long pos = ftell(fp);
  if (pos < 0 || fseek(fp, 0, SEEK_END) != 0) return -1;
  const long end = ftell(fp);
  if (fseek(fp, pos, SEEK_SET) != 0) return -1;
  return end < pos ? -1 : end - pos;
}

// Reads n elements into out; on a read error *err is the stream's errno.
// With a known size the count is checked first and one block is taken.
// Otherwise the block doubles from 64 Ki elements as the elements arrive,
// so that it never exceeds twice what the stream delivered: an absurd count
// on a pipe ends as truncated or out of memory, never as an exception.
template <class U>
read_result read_elements(FILE* fp, size_t n, long avail, cuarray<U>* out, int* err) {
  if (avail >= 0 && n > size_t(avail) / sizeof(U)) return read_result::truncated;
  constexpr size_t first = size_t(1) << 16;
  cuarray<U> a;
  size_t have = 0;
  while (have < n) {
    if (have == size_t(a.length)) {
      size_t next = avail >= 0 || n - have <= have ? n : 2 * have;
      if (next < first) next = n < first ? n : first;
      if (a.resize(int(next)) != kylcu_success) return read_result::no_memory;
    }
    const size_t want = size_t(a.length) - have;
    errno = 0;  // not a reason left from an earlier call
    const size_t got = fread(a.data + have, sizeof(U), want, fp);
    have += got;
    if (got < want) {
      *err = errno;
      return short_read(fp);
    }
  }
  *out = std::move(a);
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
  const long p = ndarray_product<long>(shape->data, ndims, LONG_MAX);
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
  errno = 0;
  const size_t got = fread(&ndims, 1, sizeof ndims, fp);
  int err = errno;
  read_result r = read_result::ok;
  if (got < sizeof ndims) {
    r = short_read(fp);
    if (r == read_result::truncated && got == 0) return kylcu_ndarray_eof;
  }
  // A count of 0 or below: a record without dimensions or data.
  cuarray<int> s;
  cuarray<T> d;
  if (r == read_result::ok && ndims > 0) r = read_elements(fp, size_t(ndims), bytes_left(fp), &s, &err);
  if (r == read_result::truncated) {
    printf("fread_ndarray: truncated header\n");
    return 0;
  }
  if (r == read_result::ok && ndims > 0) {
    // In 64 bits: the Windows build's long cannot hold the cap.
    const int64_t p = ndarray_product<int64_t>(s.data, s.length, int64_t(INT32_MAX) + 1);
    if (p > INT32_MAX) {
      printf("fread_ndarray: shape of %d dimensions is too large\n", int(ndims));
      return 0;
    }
    r = read_elements(fp, size_t(p), bytes_left(fp), &d, &err);
    if (r == read_result::truncated) {
      printf("fread_ndarray: truncated data, %lld elements expected\n", static_cast<long long>(p));
      return 0;
    }
  }
  if (r == read_result::failed) {
    printf("fread_ndarray: read failed: %s\n", err != 0 ? strerror(err) : "the stream gave neither data nor an end");
    return 0;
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
template int fwrite_ndarray<double>(FILE*, const cuarray<int>*, const cuarray<double>*);
template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);
template int fread_ndarray<double>(FILE*, cuarray<int>*, cuarray<double>*);
template int fread_ndarray<int>(FILE*, cuarray<int>*, cuarray<int>*);

namespace {

// Frees the device scratch of a reduction on every return path.
template <class T>
struct reduction_scratch {
  T* p = nullptr;
  ~reduction_scratch() {
    if (p != nullptr) cudaFree(p);
  }
};

template <class T>
__host__ __device__ inline bool reduction_isnan(T v) {
  if constexpr (std::is_floating_point<T>::value) {
    return v != v;
  } else {
    return false;
  }
}

// A buffer that is not N elements of one device block is refused with the
// routine's usual line before anything is launched; null buffers and N <= 0
// keep their own meaning.
template <class T>
bool dbuff_buffer_ok(const char* name, const T* dbuf, int N) {
  if (dbuf == nullptr || N <= 0) return true;
  const cudaError_t err = kylcu_check_device_range(dbuf, sizeof(T) * size_t(N));
  if (err == cudaSuccess) return true;
  printf("kylcu::%s error: %s\n", name, cudaGetErrorString(err));
  return false;
}

// Threads per block of a reduction over nblocks blocks: about sqrt(N /
// nblocks), so that device and host work both grow as sqrt(N).
int reduction_threads(int N, int nblocks) {
  const int t = int(sqrtf(float(N / nblocks)));
  return t < 1 ? 1 : (t > 512 ? 512 : t);
}

}  // namespace

template <class T>
__global__ void dbuff_sum_kf(const T* dbuf, int N, T* psums) {
  // 64-bit indices: the step past the last element may exceed INT_MAX.
  const int64_t I = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t S = int64_t(blockDim.x) * gridDim.x;
  T s = T(0);
  for (int64_t i = I; i < N; i += S) s += dbuf[i];
  psums[I] = s;
}

template <class T>
__global__ void dbuff_minmax_kf(const T* dbuf, int N, T* pmax, T* pmin) {
  const int64_t I = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (I >= N) return;
  const int64_t S = int64_t(blockDim.x) * gridDim.x;
  T mx = dbuf[I];
  T mn = mx;
  // Only element 0 may make the result NaN. Any other thread whose share
  // starts with NaN takes its next element instead, so that the rest of its
  // share still counts.
  const bool keep_nan = I == 0;
  for (int64_t i = I + S; i < N; i += S) {
    const T v = dbuf[i];
    if (v > mx || (!keep_nan && reduction_isnan(mx))) mx = v;
    if (v < mn || (!keep_nan && reduction_isnan(mn))) mn = v;
  }
  pmax[I] = mx;
  pmin[I] = mn;
}

template <class T>
__global__ void dbuff_setall_kf(T* dbuf, int N, T value) {
  const int64_t S = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < N; i += S) dbuf[i] = value;
}

template <class T>
T dbuff_sum(T* dbuf, int N) {
  if (!dbuff_buffer_ok("dbuff_sum", dbuf, N)) return T(0);
  if (dbuf == nullptr || N <= 0) return T(0);
  const int nblocks = N <= 100 ? 1 : 10;
  const int nthreads = N <= 100 ? 1 : reduction_threads(N, 10);
  const int P = nblocks * nthreads;
  std::unique_ptr<T[]> h(new (std::nothrow) T[P]());
  reduction_scratch<T> d;
  if (h == nullptr) {
    printf("kylcu::dbuff_sum error: %s\n", cudaGetErrorString(cudaErrorMemoryAllocation));
    return T(0);
  }
  if (cudaMalloc(&d.p, size_t(P) * sizeof(T)) != cudaSuccess) {
    d.p = nullptr;
    printf("kylcu::dbuff_sum error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return T(0);
  }
  KYLCU_LAUNCH(dbuff_sum_kf<T>, nblocks, nthreads)(dbuf, N, d.p);
  cudaDeviceSynchronize();
  // After a failed launch the partials were never written: report and
  // return 0 rather than a sum of whatever the scratch held.
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("kylcu::dbuff_sum error: %s\n", cudaGetErrorString(err));
    return T(0);
  }
  if (cudaMemcpy(h.get(), d.p, size_t(P) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
    printf("kylcu::dbuff_sum error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return T(0);
  }
  T s = T(0);
  for (int i = 0; i < P; ++i) s += h[i];
  return s;
}

template <class T>
void dbuff_minmax(T* dbuf, int N, T* min, T* max) {
  T mn = T(0), mx = T(0);
  auto store = [&] {
    if (min != nullptr) *min = mn;
    if (max != nullptr) *max = mx;
  };
  if (!dbuff_buffer_ok("dbuff_minmax", dbuf, N)) return store();
  if (dbuf == nullptr || N <= 0) return store();
  const int nblocks = N <= 25 ? 1 : 25;
  const int nthreads = N <= 25 ? 1 : reduction_threads(N, 25);
  const int P = nblocks * nthreads;
  std::unique_ptr<T[]> hmax(new (std::nothrow) T[P]());
  std::unique_ptr<T[]> hmin(new (std::nothrow) T[P]());
  reduction_scratch<T> dmax, dmin;
  if (hmax == nullptr || hmin == nullptr) {
    printf("kylcu::dbuff_minmax error: %s\n", cudaGetErrorString(cudaErrorMemoryAllocation));
    return store();
  }
  if (cudaMalloc(&dmax.p, size_t(P) * sizeof(T)) != cudaSuccess) dmax.p = nullptr;
  if (dmax.p == nullptr || cudaMalloc(&dmin.p, size_t(P) * sizeof(T)) != cudaSuccess) {
    dmin.p = nullptr;
    printf("kylcu::dbuff_minmax error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return store();
  }
  KYLCU_LAUNCH(dbuff_minmax_kf<T>, nblocks, nthreads)(dbuf, N, dmax.p, dmin.p);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    printf("kylcu::dbuff_minmax error: %s\n", cudaGetErrorString(err));
    return store();
  }
  if (cudaMemcpy(hmax.get(), dmax.p, size_t(P) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(hmin.get(), dmin.p, size_t(P) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
    printf("kylcu::dbuff_minmax error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return store();
  }
  mx = hmax[0];
  mn = hmin[0];
  for (int i = 1; i < P; ++i) {
    if (hmax[i] > mx) mx = hmax[i];
    if (hmin[i] < mn) mn = hmin[i];
  }
  store();
}

template <class T>
void dbuff_setall(T* dbuf, int N, T value, int nblocks, int nthreads) {
  if (!dbuff_buffer_ok("dbuff_setall", dbuf, N)) return;
  if (dbuf == nullptr || N <= 0) return;
  KYLCU_LAUNCH(dbuff_setall_kf<T>, nblocks, nthreads)(dbuf, N, value);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) printf("kylcu::dbuff_setall error: %s\n", cudaGetErrorString(err));
}

#define KYLCU_DOPS_REDUCTIONS(T)                                      \
  template T dbuff_sum<T>(T*, int);                                   \
  template void dbuff_minmax<T>(T*, int, T*, T*);                     \
  template void dbuff_setall<T>(T*, int, T, int, int);                \
  template __global__ void dbuff_sum_kf<T>(const T*, int, T*);        \
  template __global__ void dbuff_minmax_kf<T>(const T*, int, T*, T*); \
  template __global__ void dbuff_setall_kf<T>(T*, int, T);
KYLCU_DOPS_REDUCTIONS(float)
KYLCU_DOPS_REDUCTIONS(double)
KYLCU_DOPS_REDUCTIONS(int)
#undef KYLCU_DOPS_REDUCTIONS

}  // namespace kylcuda
