// A launch is a call: the arguments are converted to the kernel's parameter
// types once, at the launch, as a call converts them, and the kernel
// expression is evaluated once, like a callee.
#include <cstdio>
#include <cstring>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      return 1;                                                                         \
    }                                                                                   \
  } while (0)

static int failures = 0;
static void expect(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what);
  }
}

// An optional pointer, and a default argument.
__global__ void scale(int* out, const int* in, int by = 2) { out[threadIdx.x] = (in ? in[threadIdx.x] : 1) * by; }

// Overloads: the launch picks the one a call would pick.
__global__ void which(int* out, int) { out[0] = 1; }
__global__ void which(int* out, double) { out[0] = 2; }
// A host function of the same name takes no part.
void which(const char*) {}

template <class T>
__global__ void store(T* out, T v) {
  out[0] = v;
}

// A parameter type complete only after the kernel's declaration.
struct late;
__global__ void take_late(int* out, late l);
struct late {
  int a, b;
};
__global__ void take_late(int* out, late l) { out[0] = l.a * 10 + l.b; }

// A buffer that converts to its pointer and frees it when it goes: passed
// to a float* parameter it is converted once and never copied.
struct device_buffer {
  float* p = nullptr;
  explicit device_buffer(size_t n) { cudaMalloc(&p, n * sizeof(float)); }
  device_buffer(const device_buffer&) = delete;
  ~device_buffer() { cudaFree(p); }
  operator float*() const { return p; }
};
__global__ void fill(float* p, float v) { p[threadIdx.x] = v; }

struct flags {
  unsigned small : 3;
  unsigned big : 5;
};
struct limits {
  static const int N = 7;  // no definition outside the class
};

// One thread writes: the launches of many threads must not race.
__global__ void one(int* out) {
  if (threadIdx.x == 0 && blockIdx.x == 0) out[0] = 100;
}
__global__ void two(int* out) {
  if (threadIdx.x == 0 && blockIdx.x == 0) out[0] = 200;
}
typedef void (*kernel_t)(int*);
kernel_t g_kernel = one;
static int picks = 0;
kernel_t pick() {
  ++picks;
  return two;
}
struct holder {
  kernel_t k;
};

namespace lib {
__global__ void tagged(int* out) { out[0] = 300; }
}  // namespace lib

extern "C" __global__ void c_kernel(int* out, int v) { out[0] = v; }

// A launch in a global initializer.
static int* early_buffer() {
  static int* p = nullptr;
  if (p == nullptr) cudaMallocManaged(&p, sizeof(int));
  return p;
}
static const bool early_launched = (one<<<1, 1>>>(early_buffer()), true);

// Names that hide a kernel's: a parameter, a member, locals.
void by_parameter(kernel_t one, int* out) { one<<<1, 1>>>(out); }
struct member_launcher {
  kernel_t one = two;
  void go(int* out) { one<<<1, 1>>>(out); }
};

__global__ void slow(int* out, int spins) {
  volatile int x = 0;
  for (int i = 0; i < spins; ++i) x = x + 1;
  out[1] = x;
}

int main() {
  int* d = nullptr;
  CHECK(cudaMalloc(&d, 64 * sizeof(int)));
  int h[64];
  auto first = [&] {
    cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost);
    return h[0];
  };

  scale<<<1, 4>>>(d, NULL, 5);
  expect(first() == 5, "NULL for a pointer parameter");
  scale<<<1, 4>>>(d, 0);
  expect(first() == 2, "0 for a pointer parameter, the default argument");
  which<<<1, 1>>>(d, 3);
  expect(first() == 1, "the int overload");
  which<<<1, 1>>>(d, 3.5);
  expect(first() == 2, "the double overload");
  store<<<1, 1>>>(d, 41);
  expect(first() == 41, "template argument deduction");
  int wide = 70000;
  store<short><<<1, 1>>>(reinterpret_cast<short*>(d), wide);  // converted to short, as a call converts it
  short s = 0;
  cudaMemcpy(&s, d, sizeof s, cudaMemcpyDeviceToHost);
  expect(s == short(wide), "an explicit template argument converts the value");
  take_late<<<1, 1>>>(d, {4, 2});
  expect(first() == 42, "a braced list for a parameter of a type completed later");
  const flags f{5, 17};
  scale<<<1, 1>>>(d, nullptr, f.big);
  expect(first() == 17, "a bit-field argument");
  scale<<<1, 1>>>(d, nullptr, limits::N);
  expect(first() == 7, "a static const member without a definition");
  {
    device_buffer buf(4);
    fill<<<1, 4>>>(buf, 2.5f);
    float got[4] = {0, 0, 0, 0};
    cudaMemcpy(got, buf.p, sizeof got, cudaMemcpyDeviceToHost);
    expect(got[3] == 2.5f, "a class converted to the kernel's pointer once");
  }
  expect(cudaDeviceSynchronize() == cudaSuccess, "the buffer freed once");

  // The kernel expression is evaluated at the launch: changing the pointer
  // afterwards, while the stream is still busy, launches nothing else.
  slow<<<1, 1>>>(d, 2000000);
  g_kernel<<<1, 1>>>(d);
  g_kernel = two;
  expect(first() == 100, "a kernel pointer read at the launch");
  (pick())<<<64, 128>>>(d);
  expect(first() == 200 && picks == 1, "a call for the kernel, made once");
  kernel_t table[2] = {one, two};
  int i = 0;
  table[i++]<<<1, 1>>>(d);
  expect(first() == 100 && i == 1, "an element of an array of kernels");
  holder hk{two};
  holder* hp = &hk;
  hk.k<<<1, 1>>>(d);
  expect(first() == 200, "a member");
  hp->k<<<1, 1>>>(d);
  expect(first() == 200, "a member through a pointer");
  kernel_t none = nullptr;
  none<<<1, 1>>>(d);
  expect(cudaGetLastError() == cudaErrorInvalidDeviceFunction, "a null kernel is refused");
  {
    using namespace lib;
    tagged<<<1, 1>>>(d);
    expect(first() == 300, "a kernel found through a using-directive");
  }
  {
    using lib::tagged;
    tagged<<<1, 1>>>(d + 1);
    int got = 0;
    cudaMemcpy(&got, d + 1, sizeof got, cudaMemcpyDeviceToHost);
    expect(got == 300, "a kernel named through a using-declaration");
  }
  cudaDeviceSynchronize();
  expect(early_launched && *early_buffer() == 100, "a launch at namespace scope");
  {
    kernel_t one = two;
    one<<<1, 1>>>(d);
    expect(first() == 200, "a local pointer hiding a kernel's name");
  }
  one<<<1, 1>>>(d);
  expect(first() == 100, "the kernel again once the local is gone");
  {
    void (*one)(int*) = two;
    one<<<1, 1>>>(d);
    expect(first() == 200, "a local declared as a function pointer");
  }
  {
    auto one = two;
    one<<<1, 1>>>(d);
    expect(first() == 200, "an auto local");
  }
  by_parameter(two, d);
  expect(first() == 200, "a parameter hiding a kernel's name");
  member_launcher{}.go(d);
  expect(first() == 200, "a member hiding a kernel's name");
  c_kernel<<<1, 1>>>(d, 9);
  expect(first() == 9, "an extern \"C\" kernel");
  which("host");

  expect(cudaGetLastError() == cudaSuccess, "no error left");
  CHECK(cudaFree(d));
  if (failures != 0) {
    std::printf("launch_forms: %d checks failed\n", failures);
    return 1;
  }
  std::printf("launch_forms: PASS\n");
  return 0;
}
