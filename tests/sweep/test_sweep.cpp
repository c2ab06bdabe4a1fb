// Fault sweep: every routine that touches device memory is run again and
// again with its k-th allocation, copy or launch failing, k = 1, 2, ...,
// until a run meets no injected failure. Every run must print only the
// routine's own lines, give the status of a clean or of a failed call, and
// leave no device block and no host block behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "app/kylcurandom_tests1.cuh"
#include "array/kylcuarray.cuh"
#include "array/kylcuarray_dops.cuh"
#include "array/kylcurarray.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "support/kylcu_test_support.hpp"
#include "sweep/host_blocks.hpp"

namespace fs = std::filesystem;
namespace hooks = kylcu_cpurt::hooks;
namespace kr = kylcuda::random;
using kylcuda::cuarray;
using kylcuda::curarray;
using kylcuda::kylcu_failure;
using kylcuda::kylcu_success;

namespace {

enum class hook { alloc, copy, launch };
constexpr hook all_hooks[] = {hook::alloc, hook::copy, hook::launch};

const char* hook_name(hook h) {
  switch (h) {
    case hook::alloc: return "allocation";
    case hook::copy: return "copy";
    case hook::launch: return "launch";
  }
  return "?";
}

void arm(hook h, int k) {
  switch (h) {
    case hook::alloc: hooks::fail_nth_alloc(k); break;
    case hook::copy: hooks::fail_nth_copy(k); break;
    case hook::launch: hooks::fail_nth_launch(k); break;
  }
}

// Arms the hook for the routine's call alone, so that a row's own setup and
// read-back never meet an injected failure.
class armed_call {
 public:
  armed_call(hook h, int k) : h_(h), k_(k) {}
  template <class F>
  int operator()(F&& call) {
    arm(h_, k_);
    const int r = call();
    arm(h_, 0);
    return r;
  }

 private:
  hook h_;
  int k_;
};

// What a routine that returns nothing left behind.
constexpr int result_right = 1;     // its result, as on a clean run
constexpr int result_none = 0;      // what a failed call leaves: buffer untouched, zeros stored
constexpr int result_wrong = -100;  // anything else
int judge(bool right, bool none) { return right ? result_right : none ? result_none : result_wrong; }

// Expected from a failing step that a row does not list: the routine made a
// call that the row did not foresee.
constexpr int unforeseen_step = -1000;

using status_of_failure = std::function<int(hook, int)>;

status_of_failure always(int status) {
  return [status](hook, int) { return status; };
}

struct step {
  hook h;
  int k;
  int status;
};
status_of_failure by_step(std::vector<step> steps) {
  return [steps](hook h, int k) {
    for (const step& s : steps) {
      if (s.h == h && s.k == k) return s.status;
    }
    return unforeseen_step;
  };
}

// How many of the routine's error lines a failed run prints.
enum class reporting { silent, one_line, at_most_one };

struct sweep_row {
  const char* name;
  std::function<int(armed_call&)> run;  // setup, the armed call, read-back, release
  std::vector<const char*> lines;       // allowed on any run
  std::vector<const char*> error_lines;
  reporting report;
  int clean;
  status_of_failure failed;
};

// A device buffer of the row's own, filled before the armed call.
template <class T>
struct dev_buffer {
  T* p = nullptr;
  int n;
  dev_buffer(int count, T fill) : n(count) {
    cudaMalloc(&p, sizeof(T) * size_t(n));
    const std::vector<T> h(size_t(n), fill);
    cudaMemcpy(p, h.data(), sizeof(T) * size_t(n), cudaMemcpyHostToDevice);
  }
  dev_buffer(const dev_buffer&) = delete;
  dev_buffer& operator=(const dev_buffer&) = delete;
  ~dev_buffer() { cudaFree(p); }
  std::vector<T> host() const {
    std::vector<T> h(static_cast<size_t>(n));
    cudaMemcpy(h.data(), p, sizeof(T) * size_t(n), cudaMemcpyDeviceToHost);
    return h;
  }
};

template <class T, class P>
bool all_of(const std::vector<T>& v, P pred) {
  for (const T& x : v) {
    if (!pred(x)) return false;
  }
  return true;
}

constexpr int fill_n = 1000;
constexpr float sentinel = 1e30f;

template <class T, class F>
int fill_row(armed_call& call, F fill) {
  dev_buffer<T> d(fill_n, T(-7));
  kr::xs64ss_state s(7u);
  return call([&] { return fill(d.p, &s); });
}

template <bool Normal>
int lcg_row(armed_call& call) {
  dev_buffer<float> d(fill_n, sentinel);
  int seed = 15;
  call([&] {
    if (Normal) {
      kylcuda::dbuff_rand_dpr32n(d.p, fill_n, &seed, 4, 64);
    } else {
      kylcuda::dbuff_rand_dpr32(d.p, fill_n, &seed, 4, 64);
    }
    return 0;
  });
  const std::vector<float> h = d.host();
  const bool drawn = all_of(h, [](float v) { return v != sentinel && (Normal || (v >= 0.0f && v <= 1.0f)); });
  return judge(drawn, all_of(h, [](float v) { return v == sentinel; }));
}

cuarray<int> host_array(int n, int first) {
  cuarray<int> a;
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = first + i;
  return a;
}

constexpr int array_n = 8;

// Sub-array lengths of the mirrored array at its creation; one is empty.
const int mirror_lengths[] = {3, 0, 2, 5};
constexpr int mirror_n = 4;

void build(curarray<int>* a, const int* lengths) {
  a->resize(mirror_n);
  for (int i = 0; i < mirror_n; ++i) {
    a->resize_array(i, lengths[i]);
    for (int j = 0; j < lengths[i]; ++j) a->hostarrays[i][j] = 10 * i + j;
  }
}

constexpr uintmax_t bench_file_size = 67108876;

// The benchmark's file under the scratch folder: whole, or not written at
// all (removed before the run, so a failed benchmark must not create it).
int bench_row(armed_call& call, void (*bench)(), const char* file) {
  const fs::path path = fs::path("..") / "test_scripts" / file;
  std::error_code ec;
  fs::remove(path, ec);
  call([&] {
    bench();
    return 0;
  });
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size == bench_file_size) return result_right;
  return fs::exists(path, ec) ? result_wrong : result_none;
}

std::vector<sweep_row> rows() {
  using h = hook;
  std::vector<sweep_row> r;

  // The counted array. A send's steps: descriptor allocation, element block
  // allocation, descriptor write, element copy; device_send and device_free
  // first read the descriptor already there.
  r.push_back({"cuarray device_send, fresh copy",
               [](armed_call& call) {
                 cuarray<int> a = host_array(array_n, 1);
                 cuarray<int>* dev = nullptr;
                 const int s = call([&] { return a.device_send(&dev); });
                 a.device_free(&dev);
                 return s;
               },
               {}, {}, reporting::silent, 1,
               // An unwritten descriptor is no device copy: reported like a
               // descriptor that could not be allocated.
               by_step({{h::alloc, 1, -1}, {h::alloc, 2, -2}, {h::copy, 1, -1}, {h::copy, 2, -3}})});
  r.push_back({"cuarray device_send, in place",
               [](armed_call& call) {
                 cuarray<int> a = host_array(array_n, 1);
                 cuarray<int>* dev = nullptr;
                 a.device_send(&dev);
                 const int s = call([&] { return a.device_send(&dev); });
                 a.device_free(&dev);
                 return s;
               },
               {}, {}, reporting::silent, 1,
               // An unread descriptor looks like one of another length: the
               // copy is rebuilt.
               by_step({{h::copy, 1, 1}, {h::copy, 2, -1}, {h::copy, 3, -1}})});
  r.push_back({"cuarray device_send, new length",
               [](armed_call& call) {
                 cuarray<int> a = host_array(array_n, 1);
                 cuarray<int> before = host_array(3, 100);
                 cuarray<int>* dev = nullptr;
                 before.device_send(&dev);
                 const int s = call([&] { return a.device_send(&dev); });
                 a.device_free(&dev);
                 return s;
               },
               // A previous copy that cannot be freed is kept, and the send
               // fails at its first step.
               {}, {}, reporting::silent, 1,
               by_step({{h::alloc, 1, -1},
                        {h::alloc, 2, -2},
                        {h::copy, 1, 1},
                        {h::copy, 2, -1},
                        {h::copy, 3, -1},
                        {h::copy, 4, -3}})});
  r.push_back({"cuarray _device_send_overwrite, empty form",
               [](armed_call& call) {
                 cuarray<int> a;
                 cuarray<int>* dev = nullptr;
                 const int s = call([&] { return a._device_send_overwrite(&dev); });
                 a.device_free(&dev);
                 return s;
               },
               {}, {}, reporting::silent, 1, by_step({{h::alloc, 1, -4}, {h::copy, 1, -4}})});
  r.push_back({"cuarray _device_send_copy",
               [](armed_call& call) {
                 cuarray<int> a = host_array(array_n, 1);
                 cuarray<int>* dev = nullptr;
                 a.device_send(&dev);
                 const int s = call([&] { return a._device_send_copy(dev); });
                 a.device_free(&dev);
                 return s;
               },
               {}, {}, reporting::silent, 1, by_step({{h::copy, 1, -1}, {h::copy, 2, -1}})});
  r.push_back({"cuarray device_free",
               [](armed_call& call) {
                 cuarray<int> a = host_array(array_n, 1);
                 cuarray<int>* dev = nullptr;
                 a.device_send(&dev);
                 const int s = call([&] {
                   a.device_free(&dev);
                   return dev == nullptr ? 1 : 0;
                 });
                 a.device_free(&dev);
                 return s;
               },
               // Without the descriptor the element block cannot be found:
               // the handle is kept so that a later free releases both.
               {}, {}, reporting::silent, 1, by_step({{h::copy, 1, 0}})});

  // The five xoroshiro fills: kylcu_failure after any CUDA error.
  r.push_back({"dbuff_randf",
               [](armed_call& call) {
                 return fill_row<float>(call, [](float* d, kr::xs64ss_state* s) { return kr::dbuff_randf(d, fill_n, s); });
               },
               {}, {"dbuff_randf: cuda error *"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"dbuff_rand",
               [](armed_call& call) {
                 return fill_row<double>(call, [](double* d, kr::xs64ss_state* s) { return kr::dbuff_rand(d, fill_n, s); });
               },
               {}, {"dbuff_rand: cuda error *"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"dbuff_randnf",
               [](armed_call& call) {
                 return fill_row<float>(call, [](float* d, kr::xs64ss_state* s) { return kr::dbuff_randnf(d, fill_n, s); });
               },
               {}, {"dbuff_randnf: cuda error *"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"dbuff_randn",
               [](armed_call& call) {
                 return fill_row<double>(call, [](double* d, kr::xs64ss_state* s) { return kr::dbuff_randn(d, fill_n, s); });
               },
               {}, {"dbuff_randn: cuda error *"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"dbuff_randint",
               [](armed_call& call) {
                 return fill_row<int>(call,
                                      [](int* d, kr::xs64ss_state* s) { return kr::dbuff_randint(d, fill_n, 0, 10, s); });
               },
               {}, {"dbuff_randint: cuda error *"}, reporting::one_line, kylcu_success, always(kylcu_failure)});

  // The LCG fills return nothing: the buffer tells. Every failing step comes
  // before the kernel or is the launch itself, so nothing is drawn.
  r.push_back({"dbuff_rand_dpr32", lcg_row<false>, {}, {"kylcu::dbuff_rand_dpr32 error: *"}, reporting::one_line,
               result_right, always(result_none)});
  r.push_back({"dbuff_rand_dpr32n", lcg_row<true>, {}, {"kylcu::dbuff_rand_dpr32n error: *"}, reporting::one_line,
               result_right, always(result_none)});

  // Reductions give 0 after a failure; the fill leaves the buffer alone.
  r.push_back({"dbuff_sum",
               [](armed_call& call) {
                 dev_buffer<float> d(fill_n, 1.0f);
                 float sum = -1.0f;
                 call([&] {
                   sum = kylcuda::dbuff_sum(d.p, fill_n);
                   return 0;
                 });
                 return judge(sum == float(fill_n), sum == 0.0f);
               },
               {}, {"kylcu::dbuff_sum error: *"}, reporting::one_line, result_right, always(result_none)});
  r.push_back({"dbuff_minmax",
               [](armed_call& call) {
                 dev_buffer<float> d(fill_n, 1.0f);
                 const float top = 5.0f;
                 cudaMemcpy(d.p + fill_n / 2, &top, sizeof top, cudaMemcpyHostToDevice);
                 float mn = -1.0f, mx = -1.0f;
                 call([&] {
                   kylcuda::dbuff_minmax(d.p, fill_n, &mn, &mx);
                   return 0;
                 });
                 return judge(mn == 1.0f && mx == top, mn == 0.0f && mx == 0.0f);
               },
               {}, {"kylcu::dbuff_minmax error: *"}, reporting::one_line, result_right, always(result_none)});
  r.push_back({"dbuff_setall",
               [](armed_call& call) {
                 dev_buffer<float> d(fill_n, 0.0f);
                 call([&] {
                   kylcuda::dbuff_setall(d.p, fill_n, 2.5f, 4, 32);
                   return 0;
                 });
                 const std::vector<float> h = d.host();
                 return judge(all_of(h, [](float v) { return v == 2.5f; }), all_of(h, [](float v) { return v == 0.0f; }));
               },
               {}, {"kylcu::dbuff_setall error: *"}, reporting::one_line, result_right, always(result_none)});

  // The mirrored array: new and delete print nothing (new leaves the error
  // pending for its caller), push and pull report through the error trap.
  r.push_back({"curarray_device_new",
               [](armed_call& call) {
                 curarray<int> a;
                 build(&a, mirror_lengths);
                 const int s = call([&] { return kylcuda::curarray_device_new(&a); });
                 const bool host_only = a.devptr == nullptr && a.devicenum == -1;
                 kylcuda::curarray_device_delete(&a);
                 return s == kylcu_failure && !host_only ? result_wrong : s;
               },
               {}, {}, reporting::silent, kylcu_success, always(kylcu_failure)});
  r.push_back({"curarray_push",
               [](armed_call& call) {
                 curarray<int> a;
                 build(&a, mirror_lengths);
                 kylcuda::curarray_device_new(&a);
                 const int changed[] = {4, 2, 2, 0};  // grown, made non-empty, kept, emptied
                 for (int i = 0; i < mirror_n; ++i) a.resize_array(i, changed[i]);
                 return call([&] { return kylcuda::curarray_push(&a); });
               },
               {}, {"curarray_push cuda error: :*"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"curarray_pull",
               [](armed_call& call) {
                 curarray<int> a;
                 build(&a, mirror_lengths);
                 kylcuda::curarray_device_new(&a);
                 const int changed[] = {1, 4, 2, 5};  // the device's lengths win
                 for (int i = 0; i < mirror_n; ++i) a.resize_array(i, changed[i]);
                 return call([&] { return kylcuda::curarray_pull(&a); });
               },
               {}, {"dbg1 :*", "dbg2 :*", "dbg3 :*", "# dbg # :*"}, reporting::one_line, kylcu_success, always(kylcu_failure)});
  r.push_back({"curarray_device_delete",
               [](armed_call& call) {
                 curarray<int> a;
                 build(&a, mirror_lengths);
                 kylcuda::curarray_device_new(&a);
                 return call([&] { return kylcuda::curarray_device_delete(&a); });
               },
               // The index arrays are named only by the device descriptor:
               // unread, the mirror is kept for a later delete (the
               // destructor's here).
               {}, {}, reporting::silent, kylcu_success, always(kylcu_failure)});

  // The program's benchmarks, whole size, from the scratch folder: a device
  // benchmark whose fill or copy failed prints its failure line and writes
  // no file (the line ends without a newline, so it is the output's last).
  r.push_back({"kylcurand_tests2_1",
               [](armed_call& call) { return bench_row(call, kr::kylcurand_tests2_1, "randf_array.bin"); },
               {"hbuff_randf execution time: #.??? msec"}, {}, reporting::silent, result_right,
               always(result_right)});
  r.push_back({"kylcurand_tests2_2",
               [](armed_call& call) { return bench_row(call, kr::kylcurand_tests2_2, "randf_array2.bin"); },
               {"dbuff_randf execution time: #.??? msec",
                "kylcurand_tests2_2 error: could not write ../test_scripts/randf_array2.bin: the device gave no data"},
               {"dbuff_randf: cuda error *"}, reporting::at_most_one, result_right, always(result_none)});
  r.push_back({"kylcurand_tests2_3",
               [](armed_call& call) { return bench_row(call, kr::kylcurand_tests2_3, "randint_array.bin"); },
               {"hbuff_randint execution time: #.??? msec"}, {}, reporting::silent, result_right,
               always(result_right)});
  r.push_back({"kylcurand_tests2_4",
               [](armed_call& call) { return bench_row(call, kr::kylcurand_tests2_4, "randint_array2.bin"); },
               {"dbuff_randint execution time: #.??? msec",
                "kylcurand_tests2_4 error: could not write ../test_scripts/randint_array2.bin: the device gave no data"},
               {"dbuff_randint: cuda error *"}, reporting::at_most_one, result_right, always(result_none)});
  return r;
}

const std::vector<sweep_row>& table() {
  static const std::vector<sweep_row> t = rows();
  return t;
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Line patterns: '*' stands for one or more characters, '#' for one or more
// digits, '?' for exactly one digit; everything else is itself.
bool matches(const char* p, const char* s) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (*p == '\0') return *s == '\0';
  if (*p == '*' || *p == '#') {
    for (const char* t = s; *t != '\0'; ++t) {
      if (*p == '#' && !digit(*t)) return false;
      if (matches(p + 1, t + 1)) return true;
    }
    return false;
  }
  if (*p == '?') return digit(*s) && matches(p + 1, s + 1);
  return *p == *s && matches(p + 1, s + 1);
}

bool matches_any(const std::string& line, const std::vector<const char*>& patterns) {
  for (const char* p : patterns) {
    if (matches(p, line.c_str())) return true;
  }
  return false;
}

// How many steps of each kind every row reached, printed once at the end.
std::vector<std::vector<int>>& reached() {
  static std::vector<std::vector<int>> r(table().size());
  return r;
}

class sweep_summary : public ::testing::Environment {
 public:
  void TearDown() override {
    size_t swept = 0;
    for (const std::vector<int>& k : reached()) swept += k.empty() ? 0 : 1;
    if (swept == 0) return;
    std::printf("fault sweep: %d of %d rows; failing steps reached (allocation, copy, launch)\n", int(swept),
                int(table().size()));
    for (size_t i = 0; i < table().size(); ++i) {
      const std::vector<int>& k = reached()[i];
      if (!k.empty()) std::printf("  %-44s %4d %4d %4d\n", table()[i].name, k[0], k[1], k[2]);
    }
  }
};
const ::testing::Environment* const summary = ::testing::AddGlobalTestEnvironment(new sweep_summary);

// Every row runs with a scratch folder as working directory: run/ inside it,
// and test_scripts/ beside run/ for the program's files.
class FaultSweep : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() {
    // The CPU runtime's registry and worker pool are made on first use and
    // kept: make them before any host block is counted.
    dev_buffer<float> d(1024, 0.0f);
    kylcuda::dbuff_setall(d.p, d.n, 1.0f, 8, 32);
    hooks::reset();
  }
  void SetUp() override {
    std::random_device rd;
    do {
      root_ = fs::temp_directory_path() / ("kylcu_sweep_" + std::to_string(rd()));
    } while (!fs::create_directory(root_));
    fs::create_directory(root_ / "run");
    fs::create_directory(root_ / "test_scripts");
    cwd_ = fs::current_path();
    fs::current_path(root_ / "run");
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(cwd_, ec);
    fs::remove_all(root_, ec);
    hooks::reset();
  }
  fs::path root_, cwd_;
};

TEST_P(FaultSweep, EveryFailingStepIsSurvived) {
  const sweep_row& row = table()[GetParam()];
  std::vector<int> steps;
  constexpr int max_steps = 1000;
  for (hook h : all_hooks) {
    int k = 1;
    for (;; ++k) {
      ASSERT_LE(k, max_steps) << "the sweep does not end";
      SCOPED_TRACE(std::string(hook_name(h)) + " " + std::to_string(k) + " fails");
      hooks::reset();
      const size_t blocks0 = hooks::live_blocks(), bytes0 = hooks::live_bytes();
      long host0 = 0, host1 = 0;
      int status = 0;
      armed_call call(h, k);
      const std::string out = kylcu_test::capture_stdout([&] {
        host0 = kylcu_sweep::live_host_blocks();
        status = row.run(call);
        host1 = kylcu_sweep::live_host_blocks();
      });
      const int injected = hooks::injected_failures();
      EXPECT_LE(injected, 1);
      int error_lines = 0;
      for (const std::string& line : split_lines(out)) {
        if (matches_any(line, row.lines)) continue;
        if (injected > 0 && matches_any(line, row.error_lines)) {
          ++error_lines;
          continue;
        }
        ADD_FAILURE() << "stray line: " << line;
      }
      if (injected > 0 && row.report == reporting::one_line) {
        EXPECT_EQ(error_lines, 1) << out;
      }
      if (row.report == reporting::at_most_one) {
        EXPECT_LE(error_lines, 1) << out;
      }
      EXPECT_EQ(status, injected > 0 ? row.failed(h, k) : row.clean);
      EXPECT_EQ(hooks::live_blocks(), blocks0) << "device blocks leaked";
      EXPECT_EQ(hooks::live_bytes(), bytes0) << "device bytes leaked";
      // The CPU runtime keeps a host record per device block: a device leak
      // would be counted twice.
      if (hooks::live_blocks() == blocks0) {
        EXPECT_EQ(host1, host0) << "host blocks leaked";
      }
      if (injected == 0) break;
    }
    steps.push_back(k - 1);
  }
  reached()[GetParam()] = steps;
  RecordProperty("allocations", steps[0]);
  RecordProperty("copies", steps[1]);
  RecordProperty("launches", steps[2]);
}

std::string row_id(const ::testing::TestParamInfo<size_t>& info) {
  std::string id;
  for (const char* c = table()[info.param].name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      id += *c;
    } else if (!id.empty() && id.back() != '_') {
      id += '_';
    }
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultSweep, ::testing::Range(size_t(0), table().size()), row_id);

}  // namespace
