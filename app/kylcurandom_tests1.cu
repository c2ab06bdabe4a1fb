#include "app/kylcurandom_tests1.cuh"

#include <cstdio>

#include "array/kylcuarray.cuh"
#include "array/kylcuarray_dops.cuh"
#include "core/kylcu_backend.cuh"
#include "core/kylcu_util.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace kylcuda::random {

namespace {

constexpr int bench_side = 4096;
constexpr int bench_n = bench_side * bench_side;

template <class T>
struct device_block {
  T* p = nullptr;
  ~device_block() { cudaFree(p); }
};

// Zeroed host data of bench_n elements and the shape {4096, 4096}.
template <class T>
bool bench_arrays(cuarray<T>* data, cuarray<int>* shape) {
  if (data->resize(bench_n) != kylcu_success || shape->resize(2) != kylcu_success) return false;
  shape->data[0] = bench_side;
  shape->data[1] = bench_side;
  return true;
}

// Writes the record and closes the file; a file that could not be opened,
// written or closed gets the benchmark's failure line.
template <class T>
void bench_write(const char* name, const char* path, FILE* fp, const cuarray<int>& shape, const cuarray<T>& data) {
  bool ok = fwrite_ndarray(fp, &shape, &data) == 1;
  if (fp != nullptr && fclose(fp) != 0) ok = false;
  if (!ok) printf("%s error: could not write %s", name, path);
}

// fill(host block) is timed.
template <class T, class F>
void host_benchmark(const char* name, const char* path, const char* timing, F fill) {
  FILE* fp = fopen(path, "w+b");
  cuarray<T> data;
  cuarray<int> shape;
  if (!bench_arrays(&data, &shape)) {
    if (fp != nullptr) fclose(fp);
    printf("%s error: could not write %s", name, path);
    return;
  }
  const double t0 = util::time_msec();
  fill(data.data);
  const double t1 = util::time_msec();
  printf(timing, t1 - t0);
  bench_write(name, path, fp, shape, data);
}

// fill(device buffer) is timed; the buffer is then copied back and written.
template <class T, class F>
void device_benchmark(const char* name, const char* path, const char* timing, F fill) {
  FILE* fp = fopen(path, "w+b");
  cuarray<T> data;
  cuarray<int> shape;
  if (!bench_arrays(&data, &shape)) {
    if (fp != nullptr) fclose(fp);
    printf("%s error: could not write %s", name, path);
    return;
  }
  const size_t nbytes = sizeof(T) * size_t(bench_n);
  device_block<T> dbuf;
  if (cudaMalloc(&dbuf.p, nbytes) != cudaSuccess) dbuf.p = nullptr;
  const double t0 = util::time_msec();
  fill(dbuf.p);
  const double t1 = util::time_msec();
  printf(timing, t1 - t0);
  // Without a device buffer there is nothing to copy: the file gets zeros.
  if (dbuf.p != nullptr) cudaMemcpy(data.data, dbuf.p, nbytes, cudaMemcpyDeviceToHost);
  bench_write(name, path, fp, shape, data);
}

}  // namespace

void kylcurand_tests2_1() {
  host_benchmark<float>("kylcurand_tests2_1", "../test_scripts/randf_array.bin",
                        "hbuff_randf execution time: %1.3f msec\n",
                        [](float* h) { hbuff_randf(h, bench_n, nullptr); });
}

void kylcurand_tests2_2() {
  device_benchmark<float>("kylcurand_tests2_2", "../test_scripts/randf_array2.bin",
                          "dbuff_randf execution time: %1.3f msec\n",
                          [](float* d) { dbuff_randf(d, bench_n, nullptr); });
}

void kylcurand_tests2_3() {
  host_benchmark<int>("kylcurand_tests2_3", "../test_scripts/randint_array.bin",
                      "hbuff_randint execution time: %1.3f msec\n",
                      [](int* h) { hbuff_randint(h, bench_n, 0, 10, nullptr); });
}

void kylcurand_tests2_4() {
  device_benchmark<int>("kylcurand_tests2_4", "../test_scripts/randint_array2.bin",
                        "dbuff_randint execution time: %1.3f msec\n",
                        [](int* d) { dbuff_randint(d, bench_n, 0, 10, nullptr); });
}

void kylcurand_tests2() {
  kylcurand_tests2_1();
  kylcurand_tests2_2();
  kylcurand_tests2_3();
  kylcurand_tests2_4();
}

}  // namespace kylcuda::random
