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
  const long start = ftell(fp);
  errno = 0;
  const size_t got = fread(&ndims, 1, sizeof ndims, fp);
  int err = errno;
  read_result r = read_result::ok;
  if (got < sizeof ndims) {
    r = short_read(fp);
    if (r == read_result::truncated && got == 0) return kylcu_ndarray_eof;
  }
  // NumPy's own limit in its 1.x releases, so that test_scripts/ndarray.py
  // reads every record this reader takes; a first count above it is most
  // likely some other file.
  if (r == read_result::ok && ndims > kylcu_ndarray_max_ndims) {
    printf("fread_ndarray: no array has %d dimensions (at most %d)%s\n", int(ndims), int(kylcu_ndarray_max_ndims),
           start <= 0 ? ": this is likely not an ndarray file" : "");
    return 0;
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
int reduction_threads(int64_t N, int nblocks) {
  const int t = int(sqrtf(float(N / nblocks)));
  return t < 1 ? 1 : (t > 512 ? 512 : t);
}

// The launch of each reduction, one for both forms, so that the stream forms
// make the same partials and add them in the same order.
struct reduction_plan {
  int nblocks, nthreads;
  int partials() const { return nblocks * nthreads; }
};
reduction_plan sum_plan(int64_t N) {
  return N <= 100 ? reduction_plan{1, 1} : reduction_plan{10, reduction_threads(N, 10)};
}
reduction_plan minmax_plan(int64_t N) {
  return N <= 25 ? reduction_plan{1, 1} : reduction_plan{25, reduction_threads(N, 25)};
}

// Thread I's partial sum: its strided share added in Acc, in index order;
// threads past the end store 0.
template <class T, class Acc>
__host__ __device__ inline void sum_share(const T* dbuf, int64_t N, Acc* psums) {
  // 64-bit indices: the step past the last element may exceed INT_MAX.
  const int64_t I = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t S = int64_t(blockDim.x) * gridDim.x;
  Acc s = Acc(0);
  for (int64_t i = I; i < N; i += S) s += Acc(dbuf[i]);
  psums[I] = s;
}

template <class T>
__host__ __device__ inline void minmax_share(const T* dbuf, int64_t N, T* pmax, T* pmin) {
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
__host__ __device__ inline void setall_share(T* dbuf, int64_t N, T value) {
  const int64_t S = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < N; i += S) dbuf[i] = value;
}

}  // namespace

template <class T>
__global__ void dbuff_sum_kf(const T* dbuf, int N, T* psums) {
  sum_share<T, T>(dbuf, N, psums);
}

template <class T>
__global__ void dbuff_minmax_kf(const T* dbuf, int N, T* pmax, T* pmin) {
  minmax_share(dbuf, N, pmax, pmin);
}

template <class T>
__global__ void dbuff_setall_kf(T* dbuf, int N, T value) {
  setall_share(dbuf, N, value);
}

template <class T>
T dbuff_sum(T* dbuf, int N) {
  if (!dbuff_buffer_ok("dbuff_sum", dbuf, N)) return T(0);
  if (dbuf == nullptr || N <= 0) return T(0);
  const reduction_plan plan = sum_plan(N);
  const int nblocks = plan.nblocks, nthreads = plan.nthreads;
  const int P = plan.partials();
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
  const reduction_plan plan = minmax_plan(N);
  const int nblocks = plan.nblocks, nthreads = plan.nthreads;
  const int P = plan.partials();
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

template <class T, class Acc>
__global__ void dbuff_sum_partials_kf(const T* dbuf, int64_t N, Acc* psums) {
  sum_share(dbuf, N, psums);
}

// One thread, so that the partials are added in index order whatever the
// device: the same bits as the host's loop above.
template <class Acc>
__global__ void dbuff_sum_finish_kf(const Acc* psums, int P, Acc* dresult) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Acc s = Acc(0);
  for (int i = 0; i < P; ++i) s += psums[i];
  *dresult = s;
}

template <class T>
__global__ void dbuff_minmax_partials_kf(const T* dbuf, int64_t N, T* pmax, T* pmin) {
  minmax_share(dbuf, N, pmax, pmin);
}

// As the host's loop above: strict comparisons, so only partial 0 can leave
// NaN; no partials (N = 0) give 0.
template <class T>
__global__ void dbuff_minmax_finish_kf(const T* pmax, const T* pmin, int P, T* dmin, T* dmax) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  T mx = T(0), mn = T(0);
  if (P > 0) {
    mx = pmax[0];
    mn = pmin[0];
  }
  for (int i = 1; i < P; ++i) {
    if (pmax[i] > mx) mx = pmax[i];
    if (pmin[i] < mn) mn = pmin[i];
  }
  if (dmin != nullptr) *dmin = mn;
  if (dmax != nullptr) *dmax = mx;
}

template <class T>
__global__ void dbuff_setall_n64_kf(T* dbuf, int64_t N, T value) {
  setall_share(dbuf, N, value);
}

namespace {

// The stream forms refuse bad arguments with the routine's usual line and
// the runtime's invalid-value text.
int stream_refused(const char* name) {
  printf("kylcu::%s error: %s\n", name, cudaGetErrorString(cudaErrorInvalidValue));
  return kylcu_failure;
}

// No buffer of N elements of this size fits an address space.
bool stream_length_ok(const char* name, size_t N, size_t size) {
  if (N <= size_t(PTRDIFF_MAX) / size) return true;
  stream_refused(name);
  return false;
}

// [p, p + bytes) in one device block, where the runtime can tell.
bool stream_device_ok(const char* name, const void* p, size_t bytes) {
  const cudaError_t err = kylcu_check_device_range(p, bytes);
  if (err == cudaSuccess) return true;
  printf("kylcu::%s error: %s\n", name, cudaGetErrorString(err));
  return false;
}

// Scratch that holds need bytes aligned for its partials.
bool stream_scratch_ok(const char* name, const void* temp, size_t temp_bytes, size_t need, size_t align) {
  if (temp_bytes < need || reinterpret_cast<uintptr_t>(temp) % align != 0) {
    stream_refused(name);
    return false;
  }
  return stream_device_ok(name, temp, need);
}

// What the launch just made reported, without waiting for anything.
bool stream_launched(const char* name) {
  const cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return true;
  printf("kylcu::%s error: %s\n", name, cudaGetErrorString(err));
  return false;
}

}  // namespace

template <class T, class Acc>
int dbuff_sum(void* temp, size_t& temp_bytes, const T* dbuf, size_t N, Acc* dresult, cudaStream_t stream) {
  const char* const name = "dbuff_sum";
  if (!stream_length_ok(name, N, sizeof(T))) return kylcu_failure;
  const reduction_plan plan = sum_plan(int64_t(N));
  const size_t need = size_t(plan.partials()) * sizeof(Acc);
  if (temp == nullptr) {
    temp_bytes = need;
    return kylcu_success;
  }
  if (!stream_scratch_ok(name, temp, temp_bytes, need, alignof(Acc))) return kylcu_failure;
  if ((dbuf == nullptr && N > 0) || dresult == nullptr) return stream_refused(name);
  if (N > 0 && !stream_device_ok(name, dbuf, N * sizeof(T))) return kylcu_failure;
  if (!stream_device_ok(name, dresult, sizeof(Acc))) return kylcu_failure;

  Acc* const psums = static_cast<Acc*>(temp);
  int P = 0;
  if (N > 0) {
    void (*const partials)(const T*, int64_t, Acc*) = &dbuff_sum_partials_kf<T, Acc>;
    KYLCU_LAUNCH(partials, plan.nblocks, plan.nthreads, 0, stream)(dbuf, int64_t(N), psums);
    if (!stream_launched(name)) return kylcu_failure;
    P = plan.partials();
  }
  KYLCU_LAUNCH(dbuff_sum_finish_kf<Acc>, 1, 1, 0, stream)(psums, P, dresult);
  return stream_launched(name) ? kylcu_success : kylcu_failure;
}

template <class T>
int dbuff_minmax(void* temp, size_t& temp_bytes, const T* dbuf, size_t N, T* dmin, T* dmax, cudaStream_t stream) {
  const char* const name = "dbuff_minmax";
  if (!stream_length_ok(name, N, sizeof(T))) return kylcu_failure;
  const reduction_plan plan = minmax_plan(int64_t(N));
  const size_t P = size_t(plan.partials());
  const size_t need = 2 * P * sizeof(T);
  if (temp == nullptr) {
    temp_bytes = need;
    return kylcu_success;
  }
  if (!stream_scratch_ok(name, temp, temp_bytes, need, alignof(T))) return kylcu_failure;
  if (dbuf == nullptr && N > 0) return stream_refused(name);
  if (N > 0 && !stream_device_ok(name, dbuf, N * sizeof(T))) return kylcu_failure;
  if (dmin != nullptr && !stream_device_ok(name, dmin, sizeof(T))) return kylcu_failure;
  if (dmax != nullptr && !stream_device_ok(name, dmax, sizeof(T))) return kylcu_failure;
  if (dmin == nullptr && dmax == nullptr) return kylcu_success;  // nothing asked for

  T* const pmax = static_cast<T*>(temp);
  T* const pmin = pmax + P;
  if (N > 0) {
    KYLCU_LAUNCH(dbuff_minmax_partials_kf<T>, plan.nblocks, plan.nthreads, 0, stream)(dbuf, int64_t(N), pmax, pmin);
    if (!stream_launched(name)) return kylcu_failure;
  }
  KYLCU_LAUNCH(dbuff_minmax_finish_kf<T>, 1, 1, 0, stream)(pmax, pmin, N > 0 ? int(P) : 0, dmin, dmax);
  return stream_launched(name) ? kylcu_success : kylcu_failure;
}

template <class T>
int dbuff_setall(T* dbuf, size_t N, T value, cudaStream_t stream) {
  const char* const name = "dbuff_setall";
  if (!stream_length_ok(name, N, sizeof(T))) return kylcu_failure;
  if (N == 0) return kylcu_success;
  if (dbuf == nullptr) return stream_refused(name);
  if (!stream_device_ok(name, dbuf, N * sizeof(T))) return kylcu_failure;
  KYLCU_LAUNCH(dbuff_setall_n64_kf<T>, kylcu_defnblocks, kylcu_defnthreads, 0, stream)(dbuf, int64_t(N), value);
  return stream_launched(name) ? kylcu_success : kylcu_failure;
}

#define KYLCU_DOPS_REDUCTIONS(T)                                                         \
  template T dbuff_sum<T>(T*, int);                                                      \
  template void dbuff_minmax<T>(T*, int, T*, T*);                                        \
  template void dbuff_setall<T>(T*, int, T, int, int);                                   \
  template __global__ void dbuff_sum_kf<T>(const T*, int, T*);                           \
  template __global__ void dbuff_minmax_kf<T>(const T*, int, T*, T*);                    \
  template __global__ void dbuff_setall_kf<T>(T*, int, T);                               \
  template int dbuff_minmax<T>(void*, size_t&, const T*, size_t, T*, T*, cudaStream_t);  \
  template int dbuff_setall<T>(T*, size_t, T, cudaStream_t);                             \
  template __global__ void dbuff_minmax_partials_kf<T>(const T*, int64_t, T*, T*);       \
  template __global__ void dbuff_minmax_finish_kf<T>(const T*, const T*, int, T*, T*);   \
  template __global__ void dbuff_setall_n64_kf<T>(T*, int64_t, T);
KYLCU_DOPS_REDUCTIONS(float)
KYLCU_DOPS_REDUCTIONS(double)
KYLCU_DOPS_REDUCTIONS(int)
#undef KYLCU_DOPS_REDUCTIONS

#define KYLCU_DOPS_STREAM_SUM(T, Acc)                                                      \
  template int dbuff_sum<T, Acc>(void*, size_t&, const T*, size_t, Acc*, cudaStream_t); \
  template __global__ void dbuff_sum_partials_kf<T, Acc>(const T*, int64_t, Acc*);
KYLCU_DOPS_STREAM_SUM(float, float)
KYLCU_DOPS_STREAM_SUM(float, double)
KYLCU_DOPS_STREAM_SUM(double, double)
KYLCU_DOPS_STREAM_SUM(int, int)
KYLCU_DOPS_STREAM_SUM(int, long long)
#undef KYLCU_DOPS_STREAM_SUM
template __global__ void dbuff_sum_finish_kf<float>(const float*, int, float*);
template __global__ void dbuff_sum_finish_kf<double>(const double*, int, double*);
template __global__ void dbuff_sum_finish_kf<int>(const int*, int, int*);
template __global__ void dbuff_sum_finish_kf<long long>(const long long*, int, long long*);

}  // namespace kylcuda
