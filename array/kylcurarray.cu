#include "array/kylcurarray.cuh"

#include <cstdio>
#include <memory>
#include <new>

#include "core/kylcu_cudafunctions.cuh"

namespace kylcuda {

namespace {

// A host record holding a copy of a device descriptor; detached before it
// is destroyed so that none of the device addresses is released as host
// memory.
template <class T>
struct staging {
  curarray<T> rec;
  ~staging() { rec.detach(); }
};

// Makes a device current for the life of the guard, then restores the
// caller's.
struct device_switch {
  int saved = 0;
  bool restore = false;
  explicit device_switch(int to) {
    restore = cudaGetDevice(&saved) == cudaSuccess;
    cudaSetDevice(to);
  }
  ~device_switch() {
    if (restore) cudaSetDevice(saved);
  }
};

template <class T>
size_t nbytes(int n) {
  return size_t(n) * sizeof(T);
}

// Releases the mirror. When its descriptor cannot be read back, delete
// keeps everything for a later attempt; a caller with no later (clear) asks
// for what can still be freed: the sub-array blocks named by the host's
// entries and the descriptor. The two index arrays are named only by the
// unread descriptor and stay behind.
template <class T>
int delete_mirror(curarray<T>* a, bool keep_if_unread) {
  if (a == nullptr || a->devptr == nullptr) return kylcu_success;
  device_switch sw(a->devicenum);
  staging<T> st;
  const bool read = cudaMemcpy(&st.rec, a->devptr, sizeof(curarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess;
  if (!read && keep_if_unread) return kylcu_failure;
  for (int i = 0; i < a->narrays; ++i) {
    if (a->devarrays[i] != nullptr) {
      cudaFree(a->devarrays[i]);
      a->devarrays[i] = nullptr;
    }
  }
  if (read) {
    cudaFree(st.rec.devarrays);
    cudaFree(st.rec.lengths);
  }
  cudaFree(a->devptr);
  a->devicenum = -1;
  a->devptr = nullptr;
  a->unpushed = 0;
  return read ? kylcu_success : kylcu_failure;
}

}  // namespace

template <class T>
void curarray<T>::clear() {
  delete_mirror(this, false);
  devicenum = -1;
  for (int i = 0; i < narrays; ++i) {
    delete[] hostarrays[i];
    hostarrays[i] = nullptr;
    devarrays[i] = nullptr;
    lengths[i] = 0;
  }
  delete[] lengths;
  delete[] hostarrays;
  delete[] devarrays;
  detach();
}

template <class T>
int curarray<T>::resize(int n) {
  clear();
  if (n <= 0) return n == 0 ? kylcu_success : kylcu_failure;
  std::unique_ptr<int32_t[]> l(new (std::nothrow) int32_t[size_t(n)]());
  std::unique_ptr<T*[]> h(new (std::nothrow) T*[size_t(n)]());
  std::unique_ptr<T*[]> d(new (std::nothrow) T*[size_t(n)]());
  if (l == nullptr || h == nullptr || d == nullptr) return kylcu_failure;
  lengths = l.release();
  hostarrays = h.release();
  devarrays = d.release();
  narrays = n;
  return kylcu_success;
}

template <class T>
int curarray<T>::resize_array(int i, int n) {
  if (i < 0 || i >= narrays) return kylcu_failure;
  const int old = lengths[i];
  if (n == old) return kylcu_success;
  if (n <= 0) {
    delete[] hostarrays[i];
    hostarrays[i] = nullptr;
    lengths[i] = 0;
    return kylcu_success;
  }
  T* block = new (std::nothrow) T[size_t(n)];
  if (block == nullptr) return kylcu_failure;
  const int keep = old < n ? old : n;
  for (int k = 0; k < keep; ++k) block[k] = hostarrays[i][k];
  for (int k = keep; k < n; ++k) block[k] = T();
  delete[] hostarrays[i];
  hostarrays[i] = block;
  lengths[i] = n;
  return kylcu_success;
}

template <class T>
int curarray_device_new(curarray<T>* a) {
  if (a == nullptr) return kylcu_failure;
  if (a->devptr != nullptr && curarray_device_delete(a) != kylcu_success) return kylcu_failure;
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) return kylcu_failure;
  const int n = a->narrays;

  // A mirror that is only partly built would later be trusted by push and
  // delete, so every step is checked and a failure unwinds the lot.
  staging<T> st;
  curarray<T>* desc = nullptr;
  auto unwind = [&] {
    for (int i = 0; i < n; ++i) {
      cudaFree(a->devarrays[i]);
      a->devarrays[i] = nullptr;
    }
    cudaFree(st.rec.lengths);
    cudaFree(st.rec.devarrays);
    cudaFree(desc);
    a->devicenum = -1;
    return kylcu_failure;
  };
  a->devicenum = dev;
  if (cudaMalloc(&st.rec.lengths, nbytes<int32_t>(n)) != cudaSuccess) {
    st.rec.lengths = nullptr;
    return unwind();
  }
  if (cudaMemcpy(st.rec.lengths, a->lengths, nbytes<int32_t>(n), cudaMemcpyHostToDevice) != cudaSuccess) {
    return unwind();
  }
  for (int i = 0; i < n; ++i) {
    if (a->devarrays[i] != nullptr) {
      cudaFree(a->devarrays[i]);
      a->devarrays[i] = nullptr;
    }
    if (a->lengths[i] > 0) {
      if (cudaMalloc(&a->devarrays[i], nbytes<T>(a->lengths[i])) != cudaSuccess) {
        a->devarrays[i] = nullptr;
        return unwind();
      }
      if (cudaMemcpy(a->devarrays[i], a->hostarrays[i], nbytes<T>(a->lengths[i]), cudaMemcpyHostToDevice) !=
          cudaSuccess) {
        return unwind();
      }
    }
  }
  if (cudaMalloc(&st.rec.devarrays, nbytes<T*>(n)) != cudaSuccess) {
    st.rec.devarrays = nullptr;
    return unwind();
  }
  if (cudaMemcpy(st.rec.devarrays, a->devarrays, nbytes<T*>(n), cudaMemcpyHostToDevice) != cudaSuccess) {
    return unwind();
  }
  if (cudaMalloc(&desc, sizeof(curarray<T>)) != cudaSuccess) {
    desc = nullptr;
    return unwind();
  }
  st.rec.devicenum = dev;
  st.rec.narrays = n;
  if (cudaMemcpy(desc, &st.rec, sizeof(curarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) return unwind();
  a->devptr = desc;
  a->unpushed = 0;
  return kylcu_success;
}

template <class T>
int curarray_push(curarray<T>* a) {
  if (a == nullptr || a->devptr == nullptr) return kylcu_failure;
  device_switch sw(a->devicenum);
  const int n = a->narrays;
  std::unique_ptr<T*[]> addr(new (std::nothrow) T*[size_t(n)]());
  std::unique_ptr<int32_t[]> lens(new (std::nothrow) int32_t[size_t(n)]());
  if (addr == nullptr || lens == nullptr) {
    printf("kylcu::curarray_push error: out of host memory\n");
    return kylcu_failure;
  }
  staging<T> st;
  // Without the descriptor the device's index arrays cannot be reached:
  // stop, and keep the host's data from the next pull.
  bool have = cudaMemcpy(&st.rec, a->devptr, sizeof(curarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess;
  // The device's view of the blocks: after a push that failed half-way it
  // may name blocks already freed, so then every block is replaced and only
  // the host's entries, which follow every allocation and release, are
  // freed.
  const bool trust = have && a->unpushed == 0;
  if (trust) {
    have = cudaMemcpy(addr.get(), st.rec.devarrays, nbytes<T*>(n), cudaMemcpyDeviceToHost) == cudaSuccess &&
           cudaMemcpy(lens.get(), st.rec.lengths, nbytes<int32_t>(n), cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  bool written = false;
  if (have) {
    for (int i = 0; i < n; ++i) {
      const int len = a->lengths[i];
      if (!trust || len != lens[i] || a->devarrays[i] != addr[i]) {
        cudaFree(trust ? addr[i] : a->devarrays[i]);
        addr[i] = nullptr;
        a->devarrays[i] = nullptr;
        lens[i] = 0;
        if (len > 0) {
          if (cudaMalloc(&a->devarrays[i], nbytes<T>(len)) == cudaSuccess) {
            addr[i] = a->devarrays[i];
            lens[i] = len;
          } else {
            a->devarrays[i] = nullptr;
          }
        }
      }
      if (len > 0 && a->devarrays[i] != nullptr &&
          cudaMemcpy(a->devarrays[i], a->hostarrays[i], nbytes<T>(len), cudaMemcpyHostToDevice) != cudaSuccess) {
        // A block the host could not copy into holds nothing of ours: drop
        // it, so that no pull brings its contents back over the host's.
        cudaFree(a->devarrays[i]);
        addr[i] = nullptr;
        a->devarrays[i] = nullptr;
        lens[i] = 0;
      }
    }
    // The noted lengths equal the host's except where a block could not be
    // obtained or filled; there the device sees an empty sub-array, never a
    // length without a block, and the host keeps its data for the next push.
    st.rec.devicenum = a->devicenum;
    st.rec.narrays = a->narrays;
    st.rec.devptr = nullptr;
    st.rec.hostarrays = nullptr;
    st.rec.unpushed = 0;
    written = cudaMemcpy(st.rec.lengths, lens.get(), nbytes<int32_t>(n), cudaMemcpyHostToDevice) == cudaSuccess &&
              cudaMemcpy(st.rec.devarrays, a->devarrays, nbytes<T*>(n), cudaMemcpyHostToDevice) == cudaSuccess &&
              cudaMemcpy(a->devptr, &st.rec, sizeof(curarray<T>), cudaMemcpyHostToDevice) == cudaSuccess;
  }
  // Only a complete write makes the device's view whole again.
  a->unpushed = written ? 0 : 1;
  const int err = cuda_errortrap("curarray_push cuda error:");
  return written && err == 0 ? kylcu_success : kylcu_failure;
}

template <class T>
int curarray_pull(curarray<T>* a) {
  if (a == nullptr || a->devptr == nullptr) return kylcu_failure;
  if (a->unpushed != 0) {
    printf("kylcu::curarray_pull error: the last push did not reach the device; the host keeps its data\n");
    return kylcu_failure;
  }
  device_switch sw(a->devicenum);
  cuda_errortrap("dbg1");
  const int n = a->narrays;
  staging<T> st;
  cudaMemcpy(&st.rec, a->devptr, sizeof(curarray<T>), cudaMemcpyDeviceToHost);
  std::unique_ptr<T*[]> addr(new (std::nothrow) T*[size_t(n)]());
  std::unique_ptr<int32_t[]> lens(new (std::nothrow) int32_t[size_t(n)]());
  if (addr == nullptr || lens == nullptr) {
    printf("kylcu::curarray_pull error: out of host memory\n");
    return kylcu_failure;
  }
  // Adopting an unread device view would drop every host block: stop.
  if (cuda_errortrap("dbg2") != 0) return kylcu_failure;
  cudaMemcpy(addr.get(), st.rec.devarrays, nbytes<T*>(n), cudaMemcpyDeviceToHost);
  cudaMemcpy(lens.get(), st.rec.lengths, nbytes<int32_t>(n), cudaMemcpyDeviceToHost);
  if (cuda_errortrap("dbg3") != 0) return kylcu_failure;

  int status = kylcu_success;
  for (int i = 0; i < n; ++i) {
    // Host data with no block on either side is what a failed push left
    // behind: the device holds no copy of it, so there is nothing to adopt.
    if (a->lengths[i] > 0 && a->devarrays[i] == nullptr && addr[i] == nullptr && lens[i] == 0) continue;
    a->devarrays[i] = addr[i];
    const int len = lens[i];
    if (len != a->lengths[i]) {
      delete[] a->hostarrays[i];
      a->hostarrays[i] = nullptr;
      a->lengths[i] = 0;
      if (len <= 0) continue;
      a->hostarrays[i] = new (std::nothrow) T[size_t(len)]();
      if (a->hostarrays[i] == nullptr) {
        printf("kylcu::curarray_pull error: out of host memory\n");
        status = kylcu_failure;
        continue;
      }
      a->lengths[i] = len;
    }
    if (a->hostarrays[i] != nullptr && a->devarrays[i] != nullptr) {
      if (cudaMemcpy(a->hostarrays[i], a->devarrays[i], nbytes<T>(len), cudaMemcpyDeviceToHost) != cudaSuccess) {
        status = kylcu_failure;
      }
      char label[50];
      snprintf(label, sizeof label, "%d dbg %d", i, int(a->lengths[i]));
      cuda_errortrap(label);
    }
  }
  return status;
}

template <class T>
int curarray_device_delete(curarray<T>* a) {
  return delete_mirror(a, true);
}

#define KYLCU_CURARRAY(T)                                 \
  template struct curarray<T>;                            \
  template int curarray_device_new<T>(curarray<T>*);      \
  template int curarray_push<T>(curarray<T>*);            \
  template int curarray_pull<T>(curarray<T>*);            \
  template int curarray_device_delete<T>(curarray<T>*);
KYLCU_CURARRAY(int)
KYLCU_CURARRAY(float)
KYLCU_CURARRAY(double)
#undef KYLCU_CURARRAY

__global__ void test_kylcurarray1_kf1(curarray<int>* d) {
  // 64-bit indices: the step past the last sub-array may exceed INT_MAX.
  const int64_t stride = int64_t(blockDim.x) * gridDim.x;
  for (int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < d->narrays; i += stride) {
    int* block = d->devarrays[i];
    const int n = d->lengths[i];
    for (int j = 0; j < n; ++j) block[j] = j;
  }
}

void test_kylcurarray1() {
  printf("test_kylcurarray1:\n");
  int dev = 0;
  cudaGetDevice(&dev);
  std::unique_ptr<curarray<int>> a(new (std::nothrow) curarray<int>());
  if (a == nullptr) return;
  // resize() starts from an empty array, devicenum included.
  a->resize(100);
  a->devicenum = dev;
  curarray_device_new(a.get());
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) printf("debug error trap 1: %s\n", cudaGetErrorString(err));

  for (int j = 0; j < a->narrays; ++j) a->resize_array(j, 5);
  curarray_push(a.get());
  curarray_pull(a.get());
  cuda_errortrap("debug: error trap 2");
  for (int j = 0; j < 5 && j < a->narrays; ++j) printf("array[%d], size %d\n", j, a->lengths[j]);

  for (int j = 0; j < a->narrays; ++j) {
    a->resize_array(j, j % 5);
    cuda_errortrap("debug: error trap resize2");
  }
  curarray_push(a.get());
  curarray_pull(a.get());
  // Without a mirror the kernel would read its descriptor from nowhere. No
  // synchronisation: the pull's blocking copies wait for the kernel.
  if (a->devptr != nullptr) KYLCU_LAUNCH(test_kylcurarray1_kf1, 128, 1)(a->devptr);
  cuda_errortrap("debug: error trap kf1");
  curarray_pull(a.get());
  cuda_errortrap("debug: error trap pull2");
  for (int j = 0; j < 5 && j < a->narrays; ++j) printf("array[%d], size %d\n", j, a->lengths[j]);

  if (a->devicenum >= 0) {
    int saved = 0;
    const bool restore = cudaGetDevice(&saved) == cudaSuccess;
    cudaSetDevice(a->devicenum);
    a.reset();
    if (restore) cudaSetDevice(saved);
  }
  a.reset();
  cuda_errortrap("debug: error trap 3");
}

}  // namespace kylcuda
