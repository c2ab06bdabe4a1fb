#include "app/kylcurandom_tests1.cuh"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/kylcu_outfile.cuh"
#include "array/kylcuarray.cuh"
#include "array/kylcuarray_dops.cuh"
#include "core/kylcu_backend.cuh"
#include "core/kylcu_util.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcurandom1.cuh"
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

// The benchmark's failure line: the file and why.
void write_failed(const char* name, const char* path, const char* why) {
  printf("%s error: could not write %s: %s\n", name, path, why);
}

// Writes the record under a temporary name and puts it in place of the
// file only once it is written and closed, so that a run that fails or is
// stopped half-way leaves an earlier file whole; a file that could not be
// opened, written or closed gets the benchmark's failure line.
template <class T>
void bench_write(const char* name, const char* path, const cuarray<int>& shape, const cuarray<T>& data) {
  outfile out(path);
  if (out.stream() == nullptr) {
    const int err = errno;
    if (out.folder_refused()) {
      printf("%s error: could not write %s: %s: its folder takes no new file, the earlier file is kept\n", name,
             path, strerror(err));
    } else {
      write_failed(name, path, strerror(err));
    }
    return;
  }
  if (fwrite_ndarray(out.stream(), &shape, &data) != 1) {
    write_failed(name, path, strerror(errno != 0 ? errno : EIO));
    return;
  }
  if (!out.commit()) write_failed(name, path, strerror(errno));
}

// fill(host block) is timed.
template <class T, class F>
void host_benchmark(const char* name, const char* path, const char* timing, F fill) {
  cuarray<T> data;
  cuarray<int> shape;
  if (!bench_arrays(&data, &shape)) {
    write_failed(name, path, strerror(ENOMEM));
    return;
  }
  const double t0 = util::time_msec();
  fill(data.data);
  const double t1 = util::time_msec();
  printf(timing, t1 - t0);
  bench_write(name, path, shape, data);
}

// fill(device buffer) is timed; the buffer is then copied back and written.
// A fill or copy that failed (no device, say) gets the failure line and
// leaves an earlier file as it was, rather than replacing it with zeros the
// device never produced.
template <class T, class F>
void device_benchmark(const char* name, const char* path, const char* timing, F fill) {
  cuarray<T> data;
  cuarray<int> shape;
  if (!bench_arrays(&data, &shape)) {
    write_failed(name, path, strerror(ENOMEM));
    return;
  }
  const size_t nbytes = sizeof(T) * size_t(bench_n);
  device_block<T> dbuf;
  if (cudaMalloc(&dbuf.p, nbytes) != cudaSuccess) dbuf.p = nullptr;
  const double t0 = util::time_msec();
  const int filled = fill(dbuf.p);
  const double t1 = util::time_msec();
  printf(timing, t1 - t0);
  if (filled != kylcu_success || dbuf.p == nullptr ||
      cudaMemcpy(data.data, dbuf.p, nbytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    // The copy's error is this benchmark's; the next fill must not report it.
    cudaGetLastError();
    write_failed(name, path, "the device gave no data");
    return;
  }
  bench_write(name, path, shape, data);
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
                          [](float* d) { return dbuff_randf(d, bench_n, nullptr); });
}

void kylcurand_tests2_3() {
  host_benchmark<int>("kylcurand_tests2_3", "../test_scripts/randint_array.bin",
                      "hbuff_randint execution time: %1.3f msec\n",
                      [](int* h) { hbuff_randint(h, bench_n, 0, 10, nullptr); });
}

void kylcurand_tests2_4() {
  device_benchmark<int>("kylcurand_tests2_4", "../test_scripts/randint_array2.bin",
                        "dbuff_randint execution time: %1.3f msec\n",
                        [](int* d) { return dbuff_randint(d, bench_n, 0, 10, nullptr); });
}

void kylcurand_tests2() {
  kylcurand_tests2_1();
  kylcurand_tests2_2();
  kylcurand_tests2_3();
  kylcurand_tests2_4();
}

namespace {

constexpr int stat_n = 100000;

// One statistics run in the arithmetic of R: x0 counts for min and max, x1
// only as the first previous value; sums and deltas cover the stat_n draws
// after them.
template <class R, class D>
void randstat(D draw, const char* heading, const char* const (&lines)[6]) {
  rand_seed(2);
  printf("from seed %u...\n", 2u);
  const R x0 = draw();
  const R x1 = draw();
  R min = x0, max = x0, prev = x1;
  R mindelta = std::abs(x1 - x0), maxdelta = mindelta;
  R sum = 0, sumsq = 0;
  for (int k = 0; k < stat_n; ++k) {
    const R x = draw();
    const R d = std::abs(x - prev);
    prev = x;
    sum = sum + x;
    sumsq = x * x + sumsq;
    if (x > max) max = x;
    if (x < min) min = x;
    if (d < mindelta) mindelta = d;
    if (d > maxdelta) maxdelta = d;
  }
  const R mean = sum / R(stat_n);
  const R variance = (sumsq - sum * sum / R(stat_n)) / R(stat_n);
  const R stdev = std::sqrt(variance);
  printf(heading, stat_n);
  printf(lines[0], double(min));
  printf(lines[1], double(max));
  printf(lines[2], double(mean));
  printf(lines[3], double(stdev));
  printf(lines[4], double(mindelta));
  printf(lines[5], double(maxdelta));
}

}  // namespace

void kylcurand_tests1_randstat1() {
  static const char* const lines[6] = {"\tmin: %1.3g\n",   "\tmax: %1.3g\n",      "\tmean: %1.3g\n",
                                       "\tstdev: %1.3g\n", "\tmindelta: %1.3g\n", "\tmaxdelta: %1.3g\n"};
  randstat<float>([] { return randnf(nullptr); }, "Statistics for randnf() N=%d\n", lines);
}

void kylcurand_tests1_randstat2() {
  static const char* const lines[6] = {"\tmin: %1.6g\n",   "\tmax: %1.6g\n",      "\tmean: %1.6g\n",
                                       "\tstdev: %1.6g\n", "\tmindelta: %1.6g\n", "\tmaxdelta: %1.6g\n"};
  randstat<double>([] { return randn(nullptr); }, "Statistics for randn() N=%d\n", lines);
}

void kylcurand_tests1() {
  printf("Random number generator basic function test:\n");
  rand_seed(1);
  printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) printf("randui32[%d] = %u\n", j, randui32(nullptr));
  rand_seed(1);
  printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) printf("randf[%d] = %1.3f\n", j, double(randf(nullptr)));
  // The double draw, labelled as such; to three decimals it shows the same
  // values randf would.
  rand_seed(0);
  printf("from seed 0...\n");
  for (int j = 0; j < 10; ++j) printf("rand[%d] = %1.3f\n", j, rand(nullptr));
  kylcurand_tests1_randstat1();
  kylcurand_tests1_randstat2();
}

}  // namespace kylcuda::random

namespace kylcuda::random::lcg {

void test_dprg32() {}

void test_dprg64() {}

}  // namespace kylcuda::random::lcg

namespace kylcuda {

namespace {

constexpr int lcg_side = 5000;
constexpr int lcg_n = lcg_side * lcg_side;

struct file_closer {
  void operator()(FILE* fp) const { fclose(fp); }
};

double msec(clock_t from, clock_t to) { return double(to - from) / CLOCKS_PER_SEC * 1000.0; }

}  // namespace

void test_dbuff_rand_dpr32() {
  printf("Tests of dbuff_rand_dpr32...\n");
  int seed = 15;
  const char* const path = "./test_scripts/test_dbuff_rand_dpr32.bin";
  // Binary: a text-mode stream would expand the 0x0A bytes of the floats.
  std::unique_ptr<FILE, file_closer> fp(fopen(path, "w+b"));
  if (fp == nullptr) {
    printf("Error: Could not open %s for writing.\n", path);
    return;
  }
  cuarray<float> data;
  cuarray<int> shape;
  if (data.resize(lcg_n) != kylcu_success || shape.resize(2) != kylcu_success) return;
  shape.data[0] = lcg_side;
  shape.data[1] = lcg_side;
  const size_t nbytes = sizeof(float) * size_t(lcg_n);
  random::device_block<float> dbuf;
  // The fills do nothing on a null buffer, so this is the only report of a
  // missing one; the file then gets zeros.
  if (cudaMalloc(&dbuf.p, nbytes) != cudaSuccess) {
    dbuf.p = nullptr;
    printf("test_dbuff_rand_dpr32 error: %s\n", cudaGetErrorString(cudaGetLastError()));
  }

  const clock_t t0 = clock();
  dbuff_rand_dpr32(dbuf.p, lcg_n, &seed, kylcu_defnblocks, kylcu_defnthreads);
  const clock_t t1 = clock();
  if (dbuf.p != nullptr) cudaMemcpy(data.data, dbuf.p, nbytes, cudaMemcpyDeviceToHost);
  const clock_t t2 = clock();
  printf("dbuff_rand_dpr32 exec time: %1.3f msec\n", msec(t0, t1));
  printf("copy (%d,%d) to host time: %1.3f msec\n", lcg_side, lcg_side, msec(t1, t2));
  fwrite_ndarray(fp.get(), &shape, &data);

  // Continues from the seed the first fill left.
  const clock_t t3 = clock();
  dbuff_rand_dpr32n(dbuf.p, lcg_n, &seed, kylcu_defnblocks, kylcu_defnthreads);
  const clock_t t4 = clock();
  if (dbuf.p != nullptr) cudaMemcpy(data.data, dbuf.p, nbytes, cudaMemcpyDeviceToHost);
  const clock_t t5 = clock();
  printf("dbuff_rand_dpr32n exec time: %1.3f msec\n", msec(t3, t4));
  printf("copy (%d,%d) to host time: %1.3f msec\n", lcg_side, lcg_side, msec(t4, t5));
  fwrite_ndarray(fp.get(), &shape, &data);
}

}  // namespace kylcuda
