// A ragged array: sub-arrays of independent lengths on the host, with an
// optional mirror on one CUDA device that a kernel reaches through one
// descriptor pointer.
#pragma once

#include <cstdint>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda {

// The mirror is a device copy of this record (the descriptor) whose
// lengths and devarrays point at device index arrays, plus one device block
// per non-empty sub-array. The record travels as raw bytes, so its layout is
// the same in host and device compilation. T must be trivially copyable.
//
// The number of sub-arrays must not change while a mirror exists; resize()
// therefore releases the mirror. Lengths may change freely between pushes.
template <class T>
struct curarray {
  int32_t devicenum;      // device holding the mirror, -1 without one
  curarray<T>* devptr;    // device address of the descriptor
  int32_t narrays;
  int32_t* lengths;       // narrays host lengths
  T** hostarrays;         // narrays host blocks, null when empty
  T** devarrays;          // narrays device block addresses, kept on the host
  // Host only, 0 on the device: 1 after a push that could not read or write
  // the device's descriptor or index arrays. The host then holds data the
  // mirror lacks, and the device's view of its blocks may be out of date.
  int32_t unpushed;

  __host__ __device__ curarray()
      : devicenum(-1),
        devptr(nullptr),
        narrays(0),
        lengths(nullptr),
        hostarrays(nullptr),
        devarrays(nullptr),
        unpushed(0) {}
  // On the host releases everything, mirror included; in device code a
  // record owns nothing and is only reset.
  __host__ __device__ ~curarray();

  curarray(const curarray&) = delete;
  curarray& operator=(const curarray&) = delete;

  // n empty sub-arrays; whatever the array held before is released first.
  // Returns kylcu_failure when n < 0 or the index arrays cannot be obtained
  // (the array is then empty).
  int resize(int n);
  // Sets sub-array i's host length to n, keeping the common prefix and
  // zeroing new elements; the mirror is not touched. Out-of-range i or a
  // failed allocation leaves the sub-array unchanged (kylcu_failure).
  int resize_array(int i, int n);

  // Forgets every field without releasing anything: for host records that
  // held a copy of a device descriptor.
  __host__ __device__ void detach() {
    devicenum = -1;
    devptr = nullptr;
    narrays = 0;
    lengths = nullptr;
    hostarrays = nullptr;
    devarrays = nullptr;
    unpushed = 0;
  }

  // Releases everything, mirror included, and leaves the array empty.
  void clear();
};

template <class T>
__host__ __device__ curarray<T>::~curarray() {
#if KYLCU_DEVICE_PASS
  detach();
#else
  clear();
#endif
}

// Creates the mirror on the current device, replacing an existing one.
// Status kylcu_success, or kylcu_failure with the array left host-only and
// the runtime's error pending for the caller.
template <class T>
int curarray_device_new(curarray<T>* a);

// Brings the mirror up to date with the host: device blocks are replaced
// only where a sub-array's length changed. A sub-array whose block cannot
// be obtained or filled is left empty on the device. A push that cannot
// read or write the descriptor or the index arrays sets unpushed; the next
// push then replaces every block from the host's data, trusting nothing the
// device's index arrays say. Runtime errors are printed with the label
// "curarray_push cuda error:".
template <class T>
int curarray_push(curarray<T>* a);

// Brings the host up to date with the mirror. A sub-array that the last
// push could not place on the device (no block there, none known to the
// host) keeps its host data. After a push that left unpushed set nothing is
// pulled: the host keeps all its data, and one line says so
// (kylcu_failure).
template <class T>
int curarray_pull(curarray<T>* a);

// Releases the mirror; does nothing without one. When the mirror's
// descriptor cannot be read back it is kept, for a later delete to release,
// and kylcu_failure is returned. Destruction and resize() have no later:
// they free the sub-array blocks and the descriptor even then.
template <class T>
int curarray_device_delete(curarray<T>* a);

// Push, pull and delete work on the array's device and restore the
// caller's current device before they return.

// Diagnostic: 100 sub-arrays mirrored on the current device, resized to 5
// and then to j mod 5, filled by a kernel and pulled back; prints the first
// five lengths twice and any runtime error.
void test_kylcurarray1();
// Grid-stride over the sub-arrays: element j of each becomes j.
__global__ void test_kylcurarray1_kf1(curarray<int>* d);

}  // namespace kylcuda
