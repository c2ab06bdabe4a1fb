// Whole-array operations on cuarray values and device buffers: the ndarray
// file writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "array/kylcuarray.cuh"

namespace kylcuda {

// ndarray file: int32 ndims, then ndims int32 dimensions, then the elements
// (only when ndims > 0 and the shape product is not 0); host byte order.
//
// Writes one record at the stream's position; the caller opens and closes
// the stream. Returns 1 when the record was written, 0 otherwise (null
// stream, data length unequal to the shape product, or a failed write).
// Nothing is flushed: a record that fits in the stream's buffer reaches the
// file only at the caller's fflush or fclose, whose results tell whether it
// was written (a full disk fails there, after a result of 1).
// Instantiated for float, double and int.
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data);

// The most dimensions a record may have: fread_ndarray refuses more.
constexpr int32_t kylcu_ndarray_max_ndims = 32;

// fread_ndarray's result when the stream was at its end: not one byte was
// left where a record would start. The value of C's EOF.
constexpr int32_t kylcu_ndarray_eof = -1;

// Reads one record at the stream's position into shape and data, replacing
// their contents. A count of 0 or below is a record of those 4 bytes alone:
// shape and data come back empty. Returns
//   1                  a record was read;
//   kylcu_ndarray_eof  (-1) no byte was left: a clean end, nothing printed;
//   0                  a damaged or truncated record, a stream that cannot
//                      be read (a directory, a write-only stream) or too
//                      little memory: one line is printed.
// On any result but 1, shape and data are left as they were. Nothing is
// allocated beyond what the stream holds or has delivered so far, so a
// record that announces more fails as truncated, not as a huge allocation.
// Instantiated, as the writer, for float, double and int.
template <class T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* data);

// Reductions and fill over N elements already in device memory, for float,
// double and int. The reductions are two-stage: each device thread reduces
// its strided share to one partial in device scratch, the host finishes over
// the partials.

// On a runtime failure each prints one line naming the routine; the
// reductions then give 0.

// The sum, added in T; 0 for a null buffer or N <= 0.
template <class T>
T dbuff_sum(T* dbuf, int N);

// Smallest and largest element, stored through each non-null pointer; 0 for
// a null buffer or N <= 0. NaN for both exactly when element 0 is NaN; any
// other NaN is ignored.
template <class T>
void dbuff_minmax(T* dbuf, int N, T* min, T* max);

// Sets every element to value, whatever the launch size (grid-stride loop).
template <class T>
void dbuff_setall(T* dbuf, int N, T value, int nblocks = kylcu_defnblocks, int nthreads = kylcu_defnthreads);

template <class T>
__global__ void dbuff_sum_kf(const T* dbuf, int N, T* psums);
template <class T>
__global__ void dbuff_minmax_kf(const T* dbuf, int N, T* pmax, T* pmin);
template <class T>
__global__ void dbuff_setall_kf(T* dbuf, int N, T value);

// The same reductions and fill queued on a stream, for buffers of any
// length. Each returns once its kernels are queued: it allocates, copies and
// waits for nothing, and the results lie in device memory, ready when the
// stream's work up to here has finished.
//
// The reductions take device scratch from the caller, as CUB does: a call
// with a null temp only sets temp_bytes to what a call for N elements needs
// (never 0) and returns; a call with temp pointing to at least that many
// bytes of device memory, aligned as cudaMalloc aligns, queues the work. The
// partials are those of the forms above and are added in the same order, so
// with Acc = T the results are the same bits. Acc may be wider than T:
// double for float, long long for int.
//
// Each returns kylcu_success, or kylcu_failure with one line naming the
// routine: for a null buffer when N > 0, a null result, scratch that is too
// small or misaligned, memory that is not device memory (CPU runtime), or a
// refused launch (the runtime's text). A fault during a kernel shows at the
// caller's next synchronisation.

// *dresult = the sum of N elements, added in Acc; 0 for N = 0.
// Instantiated for <float, float>, <float, double>, <double, double>,
// <int, int> and <int, long long>.
template <class T, class Acc>
int dbuff_sum(void* temp, size_t& temp_bytes, const T* dbuf, size_t N, Acc* dresult, cudaStream_t stream);

// Smallest and largest element, stored through each non-null device
// pointer, with the NaN rule above; 0 for N = 0. For float, double and int.
template <class T>
int dbuff_minmax(void* temp, size_t& temp_bytes, const T* dbuf, size_t N, T* dmin, T* dmax, cudaStream_t stream);

// Sets every element to value; kylcu_defnblocks x kylcu_defnthreads threads.
template <class T>
int dbuff_setall(T* dbuf, size_t N, T value, cudaStream_t stream);

// Their kernels. The partial kernels are the ones above over a 64-bit
// length, with the sum's partials in Acc; the finishing kernels, one thread,
// combine the P partials in index order as the host does above.
template <class T, class Acc>
__global__ void dbuff_sum_partials_kf(const T* dbuf, int64_t N, Acc* psums);
template <class Acc>
__global__ void dbuff_sum_finish_kf(const Acc* psums, int P, Acc* dresult);
template <class T>
__global__ void dbuff_minmax_partials_kf(const T* dbuf, int64_t N, T* pmax, T* pmin);
template <class T>
__global__ void dbuff_minmax_finish_kf(const T* pmax, const T* pmin, int P, T* dmin, T* dmax);
template <class T>
__global__ void dbuff_setall_n64_kf(T* dbuf, int64_t N, T value);

}  // namespace kylcuda
