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
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data);

// Reads one record at the stream's position into shape and data, replacing
// their contents. Returns 1 on success; on a damaged or truncated record
// prints one line, leaves shape and data as they were and returns 0.
template <class T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* data);

// Reductions and fill over N elements already in device memory. The
// reductions are two-stage: each device thread reduces its strided share to
// one partial in device scratch, the host finishes over the partials.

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
