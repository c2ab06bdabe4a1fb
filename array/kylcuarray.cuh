// The library's owning array: an element count and a host block, with the
// operations that build, refresh and free a copy of it in device memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/kylcu_backend.cuh"
#include "core/kylculib3.cuh"

namespace kylcuda {

// T must be trivially copyable: elements and descriptors travel between host
// and device memory as raw bytes. The record layout (length, then data) is
// the same in host and device compilation.
template <class T>
struct cuarray {
  int32_t length;
  T* data;

  __host__ __device__ cuarray() : length(0), data(nullptr) {}
  __host__ __device__ ~cuarray();

  // Copies would share or duplicate the block behind the caller's back;
  // moves hand it over and leave the source empty.
  cuarray(const cuarray&) = delete;
  cuarray& operator=(const cuarray&) = delete;
  cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
    other.length = 0;
    other.data = nullptr;
  }
  cuarray& operator=(cuarray&& other) noexcept;

  int resize(int n);

  int device_send(cuarray<T>** handle);
  // 1, or -1/-4 when the descriptor could not be allocated or written (the
  // handle is then null, or still names an old copy that could not be
  // read back to free it), -2 element block, -3 element copy.
  int _device_send_overwrite(cuarray<T>** handle);
  int _device_send_copy(cuarray<T>* dev);
  // Frees both device blocks and nulls the handle. When the descriptor
  // cannot be read back, the element block's address is unknown: the handle
  // is kept so that a later free releases both.
  void device_free(cuarray<T>** handle);
};

namespace detail {

// A host record that temporarily holds a device descriptor's fields. It is
// detached before destruction so that no device address reaches the host
// heap.
template <class T>
struct cuarray_staging {
  cuarray<T> rec;
  ~cuarray_staging() {
    rec.data = nullptr;
    rec.length = 0;
  }
};

}  // namespace detail

template <class T>
__host__ __device__ cuarray<T>::~cuarray() {
  if (data != nullptr) {
#if KYLCU_DEVICE_PASS
    free(data);
#else
    delete[] data;
#endif
  }
  data = nullptr;
  length = 0;
}

template <class T>
cuarray<T>& cuarray<T>::operator=(cuarray&& other) noexcept {
  if (this != &other) {
    delete[] data;
    length = other.length;
    data = other.data;
    other.length = 0;
    other.data = nullptr;
  }
  return *this;
}

template <class T>
int cuarray<T>::resize(int n) {
  if (n == length) return kylcu_success;
  if (n <= 0) {
    delete[] data;
    data = nullptr;
    length = 0;
    if (n < 0) return kylcu_failure;
    data = new (std::nothrow) T[0]();
    return kylcu_success;
  }
  T* block = new (std::nothrow) T[size_t(n)]();
  if (block == nullptr) return kylcu_failure;
  if (data != nullptr) {
    const int keep = length < n ? length : n;
    for (int i = 0; i < keep; ++i) block[i] = data[i];
    delete[] data;
  }
  data = block;
  length = n;
  return kylcu_success;
}

template <class T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** handle) {
  if (*handle != nullptr) {
    device_free(handle);
    if (*handle != nullptr) return length < 0 || data == nullptr ? -4 : -1;
  }
  detail::cuarray_staging<T> stage;
  if (length < 0 || data == nullptr) {
    // A failed cudaMalloc may leave anything in *handle; keep it null so a
    // later device_free cannot free an address that is not ours.
    if (cudaMalloc(reinterpret_cast<void**>(handle), sizeof(cuarray<T>)) != cudaSuccess) {
      *handle = nullptr;
      return -4;
    }
    if (cudaMemcpy(*handle, &stage.rec, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaFree(*handle);
      *handle = nullptr;
      return -4;
    }
    return 1;
  }
  if (cudaMalloc(reinterpret_cast<void**>(handle), sizeof(cuarray<T>)) != cudaSuccess) {
    *handle = nullptr;
    return -1;
  }
  const size_t nbytes = size_t(int64_t(length)) * sizeof(T);
  if (cudaMalloc(reinterpret_cast<void**>(&stage.rec.data), nbytes) != cudaSuccess) {
    // The descriptor was never written: release it rather than leave a
    // handle whose contents device_free would trust.
    cudaFree(*handle);
    *handle = nullptr;
    return -2;
  }
  stage.rec.length = length;
  if (cudaMemcpy(*handle, &stage.rec, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(stage.rec.data);
    cudaFree(*handle);
    *handle = nullptr;
    return -1;
  }
  if (cudaMemcpy(stage.rec.data, data, nbytes, cudaMemcpyHostToDevice) != cudaSuccess) return -3;
  return 1;
}

template <class T>
int cuarray<T>::device_send(cuarray<T>** handle) {
  if (*handle == nullptr) return _device_send_overwrite(handle);
  detail::cuarray_staging<T> stage;
  cudaMemcpy(&stage.rec, *handle, sizeof(cuarray<T>), cudaMemcpyDeviceToHost);
  if (length == 0 || stage.rec.length != length) return _device_send_overwrite(handle);
  return _device_send_copy(*handle);
}

template <class T>
int cuarray<T>::_device_send_copy(cuarray<T>* dev) {
  detail::cuarray_staging<T> stage;
  if (dev != nullptr) cudaMemcpy(&stage.rec, dev, sizeof(cuarray<T>), cudaMemcpyDeviceToHost);
  const size_t nbytes = size_t(int64_t(length)) * sizeof(T);
  if (cudaMemcpy(stage.rec.data, data, nbytes, cudaMemcpyHostToDevice) != cudaSuccess) return -1;
  return 1;
}

template <class T>
void cuarray<T>::device_free(cuarray<T>** handle) {
  if (*handle == nullptr) return;
  detail::cuarray_staging<T> stage;
  if (cudaMemcpy(&stage.rec, *handle, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) != cudaSuccess) return;
  if (stage.rec.data != nullptr) cudaFree(stage.rec.data);
  cudaFree(*handle);
  *handle = nullptr;
}

extern template struct cuarray<int>;
extern template struct cuarray<float>;
extern template struct cuarray<double>;

// Diagnostics: send a 100-element array 0, 1, ..., 99 to the device and sum
// it there, printing the length, the send status and the sum.
void test_cuarray();
// Sends q, sums it on the device in one thread and returns the sum (0 when
// the sum could not be computed); prints the send status and any runtime
// error.
float test_cuarray_sum(cuarray<float>* q);
// One thread: *out = q->data[0] + ... in index order, in float.
__global__ void test_cuarray_sum_kf(cuarray<float>* q, float* out);

}  // namespace kylcuda
