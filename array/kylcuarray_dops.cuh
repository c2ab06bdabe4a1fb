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

}  // namespace kylcuda
