// Whole-array operations on cuarray values and device buffers: the ndarray
// file writer and reader.
#pragma once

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

}  // namespace kylcuda
