// The translation step, case by case: preprocessed text in (line markers
// as the preprocessor writes them), the C++ that kylcu-c++ compiles out, or
// the error that names the user's file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cpurt/translate/kylcu_translate.hpp"

namespace {

// Feeds preprocessed source text to kylcu_translate::translate and holds the result against text
// written out by hand. A table of rows covers one construct each, and a single test walks it: a
// row with an expected output must translate to exactly that text, and a row without one must fail
// with exactly the given messages. Two further tests build their own input, one for text that must
// pass through untouched and one for errors in two files at once. No kernel is compiled or
// launched here; strings alone are compared, so a change in the spacing of the generated code
// shows up as a failure.
struct translate_case {
  // Shown only in the trace of a failing check, since the rows share one test and have no test
  // names of their own. Keep it unique, or a failure cannot be tied to its row.
  const char* name;
  const char* in;
  // Compared character by character, blanks included. A removed qualifier leaves as many spaces as
  // it had letters: `__global__` becomes ten spaces, so the rest of a definition keeps its
  // columns. Numbers in generated names count too: "device_variables" has one kernel, numbered 0
  // although it comes last in the text, and eight variables, numbered 1 to 8 after it. A change in
  // the numbering order therefore means rewriting the expected texts.
  const char* out;    // null: the translation fails
  const char* error;  // the messages when it fails
};

// clang-format off
const translate_case cases[] = {
    // A template kernel's launch: no address (template), the name as written.
    {"template_kernel",
     R"tr(# 1 "t.cu"
template <class T, int N> __global__ void k(T* x) { x[0] = N; }
void f(float* x, dim3 g) { k<float, 4><<<g, 32>>>(x); }
)tr",
     R"tr(# 1 "t.cu"
template <class T, int N>            void k(T* x) { x[0] = N; }
void f(float* x, dim3 g) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(g, 32), "k<float, 4>"} << kylcu_bind_k<float, 4>(x)); }
)tr",
     nullptr},
    // Qualified names, spaced or not; the address of a kernel the file defines.
    {"qualified_names",
     R"tr(# 1 "t.cu"
namespace ns { namespace inner { __global__ void k(int* p, int n = 3) { p[0] = n; } } }
void f(int* p) { ::ns::inner::k<<<1, 2>>>(p); ns :: inner :: k <<<1, 2>>> (p, 4); }
)tr",
     R"tr(# 1 "t.cu"
namespace ns { namespace inner {            void k(int* p, int n = 3) { p[0] = n; } static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k"); } }
void f(int* p) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 2), "::ns::inner::k"} << ::ns::inner::kylcu_bind_k(p)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 2), "ns :: inner :: k"} << ns :: inner :: kylcu_bind_k (p, 4)); }
)tr",
     nullptr},
    // A launch over several lines keeps every line.
    {"several_lines",
     R"tr(# 1 "t.cu"
__global__ void k(int* p) {}
void f(int* p, cudaStream_t s) {
  k
    <<<dim3(4, 1),
       dim3(64),
       0, s>>>(p);
}
)tr",
     R"tr(# 1 "t.cu"
           void k(int* p) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
void f(int* p, cudaStream_t s) {
  
(::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(dim3(4, 1),
       dim3(64),
       0, s), "k"} << kylcu_bind_k(p));
}
)tr",
     nullptr},
    // A launch that came from a macro body, as the preprocessor expanded it.
    {"macro_body",
     R"tr(# 1 "t.cu"
__global__ void add(float* x, int n, float v = 1.0f) {}
void f(float* x, int n) {
  add<<<((n) + 127) / 128, 128>>>(x, n, 2.0f);
}
)tr",
     R"tr(# 1 "t.cu"
           void add(float* x, int n, float v = 1.0f) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(add, "add");
void f(float* x, int n) {
  (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(((n) + 127) / 128, 128), "add"} << kylcu_bind_add(x, n, 2.0f));
}
)tr",
     nullptr},
    // <<< inside literals, raw strings and comments is left alone.
    {"literals_and_comments",
     R"tr(# 1 "t.cu"
__global__ void k(int* p) {}
void f(int* p) {
  const char* a = "k<<<1, 1>>>(p)"; char b = '<'; // k<<<1, 1>>>(p)
  /* k<<<1, 1>>>(p)
     k<<<2, 2>>>(p) */ const char* c = R"x(k<<<1, 1>>>(p) ")" )x"; const char* d = u8"<<<";
  const char* e = R"(
k<<<1, 1>>>(p)
)";
}
)tr",
     R"tr(# 1 "t.cu"
           void k(int* p) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
void f(int* p) {
  const char* a = "k<<<1, 1>>>(p)"; char b = '<'; // k<<<1, 1>>>(p)
  /* k<<<1, 1>>>(p)
     k<<<2, 2>>>(p) */ const char* c = R"x(k<<<1, 1>>>(p) ")" )x"; const char* d = u8"<<<";
  const char* e = R"(
k<<<1, 1>>>(p)
)";
}
)tr",
     nullptr},
    // Commas inside parentheses and template arguments, in the kernel and the configuration.
    {"commas",
     R"tr(# 1 "t.cu"
template <class A, class B> __global__ void k(A a, B b) {}
void f(int n) { k<std::pair<int, int>, float><<<std::max<int>(n, 1), g(2, 3), (n, 0)>>>(p, 0.5f); }
)tr",
     R"tr(# 1 "t.cu"
template <class A, class B>            void k(A a, B b) {}
void f(int n) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(std::max<int>(n, 1), g(2, 3), (n, 0)), "k<std::pair<int, int>, float>"} << kylcu_bind_k<std::pair<int, int>, float>(p, 0.5f)); }
)tr",
     nullptr},
    // dim3 temporaries and a stream.
    {"dim3_temporaries",
     R"tr(# 1 "t.cu"
__global__ void k(float* x) {}
void f(float* x, int n, cudaStream_t s) { k<<<dim3((n + 255) / 256, 1, 1), dim3(256), 256 * sizeof(float), s>>>(x); }
)tr",
     R"tr(# 1 "t.cu"
           void k(float* x) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
void f(float* x, int n, cudaStream_t s) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(dim3((n + 255) / 256, 1, 1), dim3(256), 256 * sizeof(float), s), "k"} << kylcu_bind_k(x)); }
)tr",
     nullptr},
    // A parenthesised kernel expression: launched through the lambda, without an address.
    {"parenthesised_kernel",
     R"tr(# 1 "t.cu"
__global__ void a(int) {}
__global__ void b(int) {}
void f(bool c) { (c ? a : b)<<<1, 1>>>(1); (a)<<<1, 1>>>(2); }
)tr",
     R"tr(# 1 "t.cu"
           void a(int) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(a, "a");
           void b(int) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_1_(b, "b");
void f(bool c) { ::kylcu_cpurt::chevron_call(((c ? a : b)), ::kylcu_cpurt::chevron(1, 1), "(c ? a : b)")(1); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "(a)"} << kylcu_bind_a(2)); }
)tr",
     nullptr},
    // operator<<<T> is a call of a template operator, not a launch; << is left alone.
    {"operator_shift",
     R"tr(# 1 "t.cu"
struct S {};
template <class T> S& operator<<(S& s, T) { return s; }
void f(S& s) { operator<<<int>(s, 1); s << 1 << 2; int x = 1 << 3; }
)tr",
     R"tr(# 1 "t.cu"
struct S {};
template <class T> S& operator<<(S& s, T) { return s; }
void f(S& s) { operator<<<int>(s, 1); s << 1 << 2; int x = 1 << 3; }
)tr",
     nullptr},
    // extern __shared__ arrays, aligned or not, in any order, at block and namespace scope: the one dynamic buffer.
    {"extern_shared",
     R"tr(# 1 "t.cu"
extern __shared__ __attribute__((aligned(16))) float ns_buf[];
__global__ void k(float* x) {
  extern __shared__ float buf[];
  __shared__ extern volatile int ibuf[];
  extern __shared__ __attribute__((aligned(8))) unsigned char raw[];
  extern
    __shared__ double split[];
  x[0] = buf[0] + ns_buf[0] + reinterpret_cast<float*>(raw)[0];
}
)tr",
     R"tr(# 1 "t.cu"
static thread_local float* const ns_buf = static_cast<float*>(::kylcu_cpurt::dynamic_shared_memory());
           void k(float* x) {
  float* const buf = static_cast<float*>(::kylcu_cpurt::dynamic_shared_memory());
  volatile int* const ibuf = static_cast<volatile int*>(::kylcu_cpurt::dynamic_shared_memory());
  unsigned char* const raw = static_cast<unsigned char*>(::kylcu_cpurt::dynamic_shared_memory());
  double* const split = static_cast<double*>(::kylcu_cpurt::dynamic_shared_memory());

  x[0] = buf[0] + ns_buf[0] + reinterpret_cast<float*>(raw)[0];
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // Other __shared__ variables are per block: thread-local on the worker. __device__ __shared__ is no device variable.
    {"static_shared",
     R"tr(# 1 "t.cu"
__shared__ int ns_count;
__device__ __shared__ int both;
__global__ void k() {
  __shared__ float tile[32][33];
  static __shared__ int count;
  __shared__
    int multi;
  __device__ __shared__ int inner[2];
}
)tr",
     R"tr(# 1 "t.cu"
static thread_local int ns_count;
           static thread_local int both;
           void k() {
  static thread_local float tile[32][33];
  static thread_local int count;
  static thread_local
    int multi;
             static thread_local int inner[2];
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // Under AddressSanitizer (the runtime's pragma): each __shared__ variable a reference to a heap block of its
    // own, its type and alignment from the declaration as written; the dynamic buffer's arrays named.
    {"shared_on_heap",
     R"tr(# 1 "t.cu"
#pragma kylcu_cpurt shared_on_heap
__shared__ int ns_count;
namespace n { __device__ __shared__ float in_ns[4], *p; }
template <class T, int N> __device__ T f(T v) {
  __shared__ volatile T part[N][N + 1], last;
  static __shared__ __attribute__((aligned(16))) T aligned[N];
  __shared__ alignas(8) char raw[3] __attribute__((aligned(32)));
  return part[0][0] + last + aligned[0] + raw[0];
}
__global__ void k() {
  __shared__
    std::pair<int, float> pairs[2];
  extern __shared__ double dyn[];
}
)tr",
     R"tr(# 1 "t.cu"

namespace { struct kylcu_shared_ns_count_2_ {            int ns_count; }; } static thread_local decltype(kylcu_shared_ns_count_2_::ns_count)& ns_count = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_ns_count_2_::ns_count), alignof(kylcu_shared_ns_count_2_)>("ns_count", "t.cu", 2);
namespace n { namespace { struct kylcu_shared_in_ns_3_ {                       float in_ns[4], *p; }; } static thread_local decltype(kylcu_shared_in_ns_3_::in_ns)& in_ns = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_in_ns_3_::in_ns), alignof(kylcu_shared_in_ns_3_)>("in_ns", "t.cu", 3); static thread_local decltype(kylcu_shared_in_ns_3_::p)& p = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_in_ns_3_::p), alignof(kylcu_shared_in_ns_3_)>("p", "t.cu", 3); }
template <class T, int N>            T f(T v) {
  struct kylcu_shared_part_5_ {            volatile T part[N][N + 1], last; }; static thread_local decltype(kylcu_shared_part_5_::part)& part = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_part_5_::part), alignof(kylcu_shared_part_5_)>("part", "t.cu", 5); static thread_local decltype(kylcu_shared_part_5_::last)& last = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_part_5_::last), alignof(kylcu_shared_part_5_)>("last", "t.cu", 5);
  struct kylcu_shared_aligned_6_ {                   __attribute__((aligned(16))) T aligned[N]; }; static thread_local decltype(kylcu_shared_aligned_6_::aligned)& aligned = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_aligned_6_::aligned), alignof(kylcu_shared_aligned_6_)>("aligned", "t.cu", 6);
  struct kylcu_shared_raw_7_ {            alignas(8) char raw[3] __attribute__((aligned(32))); }; static thread_local decltype(kylcu_shared_raw_7_::raw)& raw = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_raw_7_::raw), alignof(kylcu_shared_raw_7_)>("raw", "t.cu", 7);
  return part[0][0] + last + aligned[0] + raw[0];
}
           void k() {
  struct kylcu_shared_pairs_12_ {           
    std::pair<int, float> pairs[2]; }; static thread_local decltype(kylcu_shared_pairs_12_::pairs)& pairs = ::kylcu_cpurt::shared_variable<decltype(kylcu_shared_pairs_12_::pairs), alignof(kylcu_shared_pairs_12_)>("pairs", "t.cu", 12);
  double* const dyn = static_cast<double*>(::kylcu_cpurt::dynamic_shared_memory("dyn", "t.cu", 13));
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // What has no such form keeps the plain one: an initializer, a declarator whose name is not plain.
    {"shared_on_heap_plain_forms",
     R"tr(# 1 "t.cu"
#pragma kylcu_cpurt shared_on_heap
__global__ void k() {
  __shared__ int counted = 0;
  __shared__ void (*fp)(int);
  __shared__ int a, (b);
}
)tr",
     R"tr(# 1 "t.cu"

           void k() {
  static thread_local int counted = 0;
  static thread_local void (*fp)(int);
  static thread_local int a, (b);
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // Non-template kernel definitions are registered (overloads by their type); declarations and templates are not.
    {"kernel_registrations",
     R"tr(# 1 "t.cu"
__global__ void decl(int*);
__global__ void decl(int* q) { q[0] = 1; }
template <class T> __global__ void tk(T*) {}
template <> __global__ void tk<int>(int*) {}
template __global__ void tk<float>(float*);
__global__ void over(int) {}
__global__ void over(float x) {}
extern "C" __global__ void __attribute__((used)) ck(const float* __restrict a, unsigned n) {}
struct S { int v; };
__global__ static void sk(S s,
                          int n) {
}
void f(int* p) { decl<<<1, 1>>>(p); over<<<1, 1>>>(1); tk<<<1, 1>>>(p); sk<<<1, 1>>>(S{}, 1); }
)tr",
     R"tr(# 1 "t.cu"
           void decl(int*);
           void decl(int* q) { q[0] = 1; } static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(decl, "decl");
template <class T>            void tk(T*) {}
template <>            void tk<int>(int*) {}
template            void tk<float>(float*);
           void over(int) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_1_(static_cast<void (*)(int)>(over), "over");
           void over(float x) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_2_(static_cast<void (*)(float)>(over), "over");
extern "C"            void __attribute__((used)) ck(const float* __restrict a, unsigned n) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_3_(ck, "ck");
struct S { int v; };
           static void sk(S s,
                          int n) {
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_4_(sk, "sk");
void f(int* p) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "decl"} << kylcu_bind_decl(p)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "over"} << kylcu_bind_over(1)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "tk"} << kylcu_bind_tk(p)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "sk"} << kylcu_bind_sk(S{}, 1)); }
)tr",
     nullptr},
    // Device, constant and managed variables at namespace scope are registered, one per declarator; functions, extern and template variables are not.
    {"device_variables",
     R"tr(# 1 "t.cu"
__device__ int a, b[3] = {1, 2, 3}, c = 4;
__constant__ float coef[4];
static __device__ __attribute__((aligned(16))) float v[4];
__managed__ unsigned long long counter = 0;
extern __device__ int elsewhere;
template <class T> __device__ T tv;
__device__ __constant__ std::pair<int, int> pr{1, 2};
__device__ float twice(float x) { return 2 * x; }
__host__ __device__ inline float half(float x) { return x / 2; }
namespace n { __device__ int in_ns; }
struct S { __device__ int get() const { return 1; } };
__global__ void k() { auto l = [] __device__ (int x) { return x; }; }
)tr",
     R"tr(# 1 "t.cu"
           int a, b[3] = {1, 2, 3}, c = 4; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_1_(a, "a", ::kylcu_cpurt::symbol_kind::device); static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_2_(b, "b", ::kylcu_cpurt::symbol_kind::device); static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_3_(c, "c", ::kylcu_cpurt::symbol_kind::device);
             float coef[4]; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_4_(coef, "coef", ::kylcu_cpurt::symbol_kind::constant);
static            __attribute__((aligned(16))) float v[4]; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_5_(v, "v", ::kylcu_cpurt::symbol_kind::device);
            unsigned long long counter = 0; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_6_(counter, "counter", ::kylcu_cpurt::symbol_kind::managed);
extern            int elsewhere;
template <class T>            T tv;
                        std::pair<int, int> pr{1, 2}; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_7_(pr, "pr", ::kylcu_cpurt::symbol_kind::constant);
           float twice(float x) { return 2 * x; }
                    inline float half(float x) { return x / 2; }
namespace n {            int in_ns; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_8_(in_ns, "in_ns", ::kylcu_cpurt::symbol_kind::device); }
struct S {            int get() const { return 1; } };
           void k() { auto l = []            (int x) { return x; }; } static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // A template kernel cast to an address is registered on the way; a plain kernel is registered by its definition.
    {"template_kernel_casts",
     R"tr(# 1 "t.cu"
template <class T, int N> __global__ void tk(T*) {}
__global__ void k(int*) {}
void f(void** args) {
  cudaLaunchKernel((void*)tk<float, 2>, 1, 1, args, 0, 0);
  cudaLaunchKernel((const void*)tk<int, 1>, 1, 1, args);
  cudaLaunchKernel(reinterpret_cast<void*>(tk<float, 3>), 1, 1, args);
  cudaLaunchKernel(reinterpret_cast<const void*>(&tk<double, 3>), 1, 1, args);
  cudaLaunchKernel((void *)k, 1, 1, args);
}
)tr",
     R"tr(# 1 "t.cu"
template <class T, int N>            void tk(T*) {}
           void k(int*) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
void f(void** args) {
  cudaLaunchKernel((void*)::kylcu_cpurt::kernel_address(tk<float, 2>), 1, 1, args, 0, 0);
  cudaLaunchKernel((const void*)::kylcu_cpurt::kernel_address(tk<int, 1>), 1, 1, args);
  cudaLaunchKernel(reinterpret_cast<void*>(const_cast<void*>(::kylcu_cpurt::kernel_address(tk<float, 3>))), 1, 1, args);
  cudaLaunchKernel(reinterpret_cast<const void*>(::kylcu_cpurt::kernel_address(&tk<double, 3>)), 1, 1, args);
  cudaLaunchKernel((void *)k, 1, 1, args);
}
)tr",
     nullptr},
    // __noinline__ outside an attribute, the user's asserts (not the system header's, not a declaration), nvcc's pragmas.
    {"noinline_asserts_pragmas",
     R"tr(# 1 "t.cu"
#pragma GCC diagnostic push
# 1 "/usr/include/assert.h" 1 3 4
extern "C" void __assert_fail (const char *__assertion, const char *__file, unsigned int __line, const char *__function) noexcept (true) __attribute__ ((__noreturn__));
inline void sys() { (static_cast <bool> (1) ? void (0) : __assert_fail ("1", "s.h", 1, __extension__ __PRETTY_FUNCTION__)); }
# 4 "t.cu" 2
__noinline__ int slow(int x) { return x; }
__attribute__((__noinline__)) int slow2(int x) { return x; }
__global__ void k(int n) {
#pragma unroll
  for (int i = 0; i < 4; ++i) {}
#pragma unroll 4
  for (int i = 0; i < 4; ++i) {}
  #pragma nv_diag_suppress 177
#pragma diag_suppress 2361
 
# 14 "t.cu" 3 4
 (static_cast <bool> (
# 14 "t.cu"
 n > 0
# 14 "t.cu" 3 4
 ) ? void (0) : __assert_fail (
# 14 "t.cu"
 "n > 0"
# 14 "t.cu" 3 4
 , "t.cu", 14, __extension__ __PRETTY_FUNCTION__))
# 14 "t.cu"
              ;
  if (n == 3) ::__assert_fail("n == 3", "t.cu", 15, "k");
}
)tr",
     R"tr(# 1 "t.cu"
#pragma GCC diagnostic push
# 1 "/usr/include/assert.h" 1 3 4
extern "C" void __assert_fail (const char *__assertion, const char *__file, unsigned int __line, const char *__function) noexcept (true) __attribute__ ((__noreturn__));
inline void sys() { (static_cast <bool> (1) ? void (0) : __assert_fail ("1", "s.h", 1, __extension__ __PRETTY_FUNCTION__)); }
# 4 "t.cu" 2
__attribute__((noinline)) int slow(int x) { return x; }
__attribute__((__noinline__)) int slow2(int x) { return x; }
           void k(int n) {

  for (int i = 0; i < 4; ++i) {}

  for (int i = 0; i < 4; ++i) {}
  

 
# 14 "t.cu" 3 4
 (static_cast <bool> (
# 14 "t.cu"
 n > 0
# 14 "t.cu" 3 4
 ) ? void (0) : ::kylcu_cpurt::assert_fail (
# 14 "t.cu"
 "n > 0"
# 14 "t.cu" 3 4
 , "t.cu", 14, __extension__ __PRETTY_FUNCTION__))
# 14 "t.cu"
              ;
  if (n == 3) ::kylcu_cpurt::assert_fail("n == 3", "t.cu", 15, "k");
} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
)tr",
     nullptr},
    // Kernels and launches in a system header are translated too.
    // A library's header (-isystem): its kernels, launches and device
    // code's asserts translated; its host code's asserts left to the C library.
    {"system_header_kernels",
     R"tr(# 1 "t.cu"
# 1 "/opt/lib/include/lib.cuh" 1 3
__global__ void lib_k(int* p) { p[0] = 1; (static_cast<bool> (p) ? void (0) : __assert_fail ("p", "lib.cuh", 2, __extension__ __PRETTY_FUNCTION__)); }
__device__ void lib_d(int* p) { (static_cast<bool> (p) ? void (0) : __assert_fail ("p", "lib.cuh", 3, __extension__ __PRETTY_FUNCTION__)); }
inline void lib_run(int* p) { lib_k<<<1, 1>>>(p); (static_cast<bool> (p) ? void (0) : __assert_fail ("p", "lib.cuh", 4, __extension__ __PRETTY_FUNCTION__)); }
# 5 "t.cu" 2
)tr",
     R"tr(# 1 "t.cu"
# 1 "/opt/lib/include/lib.cuh" 1 3
           void lib_k(int* p) { p[0] = 1; (static_cast<bool> (p) ? void (0) : ::kylcu_cpurt::assert_fail ("p", "lib.cuh", 2, __extension__ __PRETTY_FUNCTION__)); } static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(lib_k, "lib_k");
           void lib_d(int* p) { (static_cast<bool> (p) ? void (0) : ::kylcu_cpurt::assert_fail ("p", "lib.cuh", 3, __extension__ __PRETTY_FUNCTION__)); }
inline void lib_run(int* p) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "lib_k"} << kylcu_bind_lib_k(p)); (static_cast<bool> (p) ? void (0) : __assert_fail ("p", "lib.cuh", 4, __extension__ __PRETTY_FUNCTION__)); }
# 5 "t.cu" 2
)tr",
     nullptr},
    // A device variable that points to a function, declared without a typedef.
    {"function_pointer_variable",
     R"tr(# 1 "t.cu"
__device__ int twice(int x) { return 2 * x; }
__device__ int (*fp)(int) = twice;
)tr",
     R"tr(# 1 "t.cu"
           int twice(int x) { return 2 * x; }
           int (*fp)(int) = twice; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_0_(fp, "fp", ::kylcu_cpurt::symbol_kind::device);
)tr",
     nullptr},
    {"no_closing",
     R"tr(# 1 "t.cu"
__global__ void k(int) {}
void f() {
  k<<<1, 2 (3);
}
)tr",
     nullptr,
     R"tr(t.cu:3: error: cannot translate this kernel launch: `<<<` without its closing `>>>`
)tr"},
    {"no_arguments",
     R"tr(# 1 "t.cu"
__global__ void k(int) {}
# 7 "inc/user.cuh" 1
void f() {
  k<<<1, 2>>>;
}
)tr",
     nullptr,
     R"tr(inc/user.cuh:8: error: cannot translate this kernel launch: no argument list `(...)` after `>>>`
)tr"},
    {"no_kernel",
     R"tr(# 1 "t.cu"
void f() {
  <<<1, 2>>>(3);
}
)tr",
     nullptr,
     R"tr(t.cu:2: error: cannot translate this kernel launch: no kernel name or parenthesised kernel expression before `<<<`
)tr"},
    // Any expression whose value is a kernel, evaluated once at the launch:
    // a member, through a pointer, an element, a call's result.
    {"kernel_expressions",
     R"tr(# 1 "t.cu"
struct S { void (*k)(int); };
void f(S s, S* ps, void (**ks)(int), int i) {
  s.k<<<1, 2>>>(3);
  ps->k<<<1, 2>>>(3);
  ks[i++]<<<1, 2>>>(3);
  get()<<<1, 2>>>(3);
  (table[i])<<<1, 2>>>(3);
}
)tr",
     R"tr(# 1 "t.cu"
struct S { void (*k)(int); };
void f(S s, S* ps, void (**ks)(int), int i) {
  ::kylcu_cpurt::chevron_call((s.k), ::kylcu_cpurt::chevron(1, 2), "s.k")(3);
  ::kylcu_cpurt::chevron_call((ps->k), ::kylcu_cpurt::chevron(1, 2), "ps->k")(3);
  ::kylcu_cpurt::chevron_call((ks[i++]), ::kylcu_cpurt::chevron(1, 2), "ks[i++]")(3);
  ::kylcu_cpurt::chevron_call((get()), ::kylcu_cpurt::chevron(1, 2), "get()")(3);
  ::kylcu_cpurt::chevron_call(((table[i])), ::kylcu_cpurt::chevron(1, 2), "(table[i])")(3);
}
)tr",
     nullptr},
    {"extern_shared_forms",
     R"tr(# 1 "t.cu"
__global__ void k() {
  extern __shared__ float s[4];
  extern __shared__ float a[], b[];
}
)tr",
     nullptr,
     R"tr(t.cu:2: error: cannot translate this extern __shared__ declaration: expected `extern __shared__ T name[];`
t.cu:3: error: cannot translate this extern __shared__ declaration: expected `extern __shared__ T name[];`
)tr"},
    {"error_among_launches",
     R"tr(# 1 "t.cu"
__global__ void k(int) {}
void f() {
  k<<<1, 2>>>(1);
  k<<<1, 2>>>;
  k<<<1, 2>>>(2);
}
)tr",
     nullptr,
     R"tr(t.cu:4: error: cannot translate this kernel launch: no argument list `(...)` after `>>>`
)tr"},
    // Inline PTX in device code is refused where it stands; a compiler
    // barrier and a __host__ __device__ function's host text are not PTX.
    {"inline_ptx",
     R"tr(# 1 "p.cu"
__device__ unsigned lane() { unsigned r; asm("mov.u32 %0, %%laneid;" : "=r"(r)); return r; }
__global__ void k() { asm volatile("" ::: "memory"); }
__host__ __device__ int hd() { asm("nop"); return 0; }
__global__ void k2(int* p) {
  asm volatile("st.global.u32 [%0], 1;" :: "l"(p));
}
)tr",
     nullptr,
     R"tr(p.cu:5: error: inline PTX (`asm`) in device code: the CPU runtime runs kernels as host code and cannot run PTX; write it in CUDA C++
p.cu:1: error: inline PTX (`asm`) in device code: the CPU runtime runs kernels as host code and cannot run PTX; write it in CUDA C++
)tr"},
};
// clang-format on

long lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// The text with its line markers joined to the line before: a rewrite that
// moves the rest of its line puts that rest behind a marker, at its own
// column, which the cases below do not spell out.
std::string joined(const std::string& s) {
  static const std::regex marker("\n# [0-9]+ \"[^\"]*\"( 3)?\n[ \t]*");
  return std::regex_replace(s, marker, "");
}

// Lines less two for each line marker: a marker that puts the rest of a
// line at its column breaks that line once more.
long user_lines(const std::string& s) {
  static const std::regex marker("(^|\n)# [0-9]+ \"");
  const long markers = std::distance(std::sregex_iterator(s.begin(), s.end(), marker), std::sregex_iterator());
  return lines(s) - 2 * markers;
}

// The text without the kernels' binders (` extern "C++" { ... kylcu_bind_... }`
// after each kernel's first declaration), which Translate.Binders shows whole.
std::string without_binders(const std::string& s) {
  const std::string key = " extern \"C++\" { ";
  std::string out;
  size_t i = 0;
  for (size_t j; (j = s.find(key, i)) != std::string::npos;) {
    out.append(s, i, j - i);
    size_t k = j + key.size() - 2;  // its {
    for (int depth = 0;; ++k) {
      depth += s[k] == '{' ? 1 : s[k] == '}' ? -1 : 0;
      if (depth == 0) break;
    }
    i = k + 1;
  }
  return out.append(s, i, std::string::npos);
}

TEST(Translate, Cases) {
  for (const translate_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, errors;
    const bool ok = kylcu_translate::translate(c.in, out, errors);
    if (c.out != nullptr) {
      ASSERT_TRUE(ok) << errors;
      EXPECT_EQ(joined(without_binders(out)), joined(c.out));
      // Every rewritten span keeps its newlines: the compiler's lines are the user's.
      EXPECT_EQ(user_lines(out), user_lines(c.in));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(errors, c.error);
    }
  }
}

// Text without any of nvcc's constructs comes out byte for byte.
TEST(Translate, PlainCxxUnchanged) {
  // Each line comes close to a launch without being one: `<` in a template head and in a
  // comparison, `<<` and `>>` as shifts, `>>` closing two nested template lists, and last a
  // complete launch with its qualifier, but inside a raw string. These are ordinary literals, so
  // `\n` is a real newline and the inner quotes are escaped. The raw string in the text has no
  // delimiter of its own and ends at the first `)"`, after the empty argument list.
  const std::string in =
      "# 1 \"plain.cpp\"\n"
      "template <class T> struct less { bool operator()(T a, T b) const { return a < b; } };\n"
      "int shift(int x) { return x << 2 >> 1; }\n"
      "std::vector<std::vector<int>> v; auto s = R\"(__global__ k<<<1,1>>>())\";\n";
  // Both start empty, so an output equal to the input must have been written by the call below.
  // The errors string serves only for the failure message here and is not compared with anything.
  std::string out, errors;
  // Stops the test on failure, since comparing an output that was never completed would only add a
  // second, misleading report. A failure here would mean that ordinary C++ was taken for a kernel
  // launch or another construct, and the message tells which line was.
  ASSERT_TRUE(kylcu_translate::translate(in, out, errors)) << errors;
  // Compared with the input itself and not with a second copy, so the sample can be extended in
  // one place. The comparison includes the line marker at the top and the last newline, which must
  // be handed on as they came.
  EXPECT_EQ(out, in);
}

// Each failing construct is reported, not only the first.
TEST(Translate, EveryErrorReported) {
  // Two different mistakes in two different files. The first launch has no argument list after
  // `>>>`; the second has a `.` before its kernel, so it counts as a member access and not as a
  // kernel name. The marker in the middle makes the last line number 20 of b.cuh although it is
  // the fourth line of this text, so a translator that counted lines of the text itself would name
  // the wrong place.
  const std::string in =
      "# 1 \"a.cu\"\n"
      "void f() { k<<<1, 1>>>; }\n"
      "# 20 \"b.cuh\" 1\n"
      "void g() { .k<<<1, 1>>>(); }\n";
  // One string collects the messages of both files, which is why the checks below search it for
  // each position instead of comparing it as a whole.
  std::string out, errors;
  // Not fatal, so that the two searches below still run and show which of the messages is there
  // when the return value is wrong.
  EXPECT_FALSE(kylcu_translate::translate(in, out, errors));
  // Looks for the file, the line and the word error alone. The wording after them is fixed by the
  // table's rows, so rewording a message does not touch this test. On a miss, the complete
  // messages are printed.
  EXPECT_NE(errors.find("a.cu:1: error:"), std::string::npos) << errors;
  // Fails if the translator stops at the first error, or if it does not follow the marker to the
  // new file and its line number. Finding both positions says nothing about their order; for two
  // errors in one file, the order is fixed by "extern_shared_forms" in the table.
  EXPECT_NE(errors.find("b.cuh:20: error:"), std::string::npos) << errors;
}

// A file whose text depends on __CUDA_ARCH__ is translated for each side.
// The host side declares the kernels and the device-only functions (its
// launches and registrations reach the device side's definitions), defines
// device variables weakly and keeps __host__ __device__ functions; the
// device side keeps everything, emits each kernel however it is used, marks
// device-only functions protected and registers nothing. Neither keeps a
// kernel or device variable local.
TEST(Translate, TwoSides) {
  const std::string in = R"tr(# 1 "t.cu"
__device__ int v = 1;
static __constant__ float c[2];
__device__ const int k3 = 3;
__device__ float twice(float x) { return 2 * x; }
__host__ __device__ float half(float x) { return x / 2; }
struct P { __device__ P() : w{1} {} __device__ int get() const { return w; } int w; };
static __global__ void k(int* p) {
  __shared__ int s;
  s = v + k3 + int(twice(half(1)));
  p[0] = s;
}
template <class T> __global__ void kt(T* p) { p[0] = T(1); }
template __global__ void kt<float>(float*);
void f(int* p) { k<<<1, 1>>>(p); auto l = [] __device__ (int x) { return x; }; (void)l; }
)tr";
  const std::string tail =
      R"tr(void f(int* p) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "k"} << kylcu_bind_k(p)); auto l = []            (int x) { return x; }; (void)l; }
)tr";
  const struct {
    kylcu_translate::side side;
    std::string out;
    long extra_lines;  // before the first line marker
  } sides[] = {
      {kylcu_translate::side::host, R"tr(#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
# 1 "t.cu"
__attribute__((weak))            int v = 1; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_1_(v, "v", ::kylcu_cpurt::symbol_kind::device);
__attribute__((weak))                     float c[2]; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_2_(c, "c", ::kylcu_cpurt::symbol_kind::constant);
           const int k3 = 3; static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_3_(k3, "k3", ::kylcu_cpurt::symbol_kind::device);
           float twice(float x) ;
                    float half(float x) { return x / 2; }
struct P {            P() ;            int get() const ; int w; };
                  void k(int* p) ;



 static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
template <class T>            void kt(T* p) ;
extern template            void kt<float>(float*);
)tr" + tail, 2},
      {kylcu_translate::side::device, R"tr(# 1 "t.cu"
           int v = 1;
                    float c[2];
           const int k3 = 3;
__attribute__((visibility("protected"))) float twice(float x) { return 2 * x; }
                    float half(float x) { return x / 2; }
struct P { __attribute__((visibility("protected"))) P() : w{1} {} __attribute__((visibility("protected"))) int get() const { return w; } int w; };
       __attribute__((used)) void k(int* p) {
  static thread_local int s;
  s = v + k3 + int(twice(half(1)));
  p[0] = s;
}
template <class T> __attribute__((used)) void kt(T* p) { p[0] = T(1); }
template __attribute__((used)) void kt<float>(float*);
)tr" + tail, 0},
  };
  for (const auto& c : sides) {
    SCOPED_TRACE(c.side == kylcu_translate::side::host ? "host" : "device");
    std::string out, errors;
    ASSERT_TRUE(kylcu_translate::translate(in, out, errors, c.side)) << errors;
    EXPECT_EQ(joined(without_binders(out)), joined(c.out));
    EXPECT_EQ(user_lines(out), user_lines(in) + c.extra_lines);
  }
}

// Each kernel's first declaration is followed by its binder: the kernel's
// parameter list (names made up, default arguments kept), as a template so
// that a non-template kernel's parameter types may be incomplete there, and
// with the kernel's template parameters for a template kernel. Later
// declarations, specializations and explicit instantiations get none.
TEST(Translate, Binders) {
  const std::string in = R"tr(# 1 "t.cu"
struct S;
__global__ void k(S, const int* = nullptr);
namespace ns { template <class T, int N = 2, class... R> __global__ void t(T* x, R... rest); }
extern "C" __global__ void c(float (*f)(float), int a[3]);
__global__ void k(S s, const int* q) {}
template <> __global__ void ns::t<int, 2>(int* x) {}
void f(S s, int* p) { k<<<1, 1>>>(s); ns::t<int><<<1, 1>>>(p); c<<<1, 1>>>(nullptr, p); }
)tr";
  const std::string want = R"tr(# 1 "t.cu"
struct S;
           void k(S, const int* = nullptr); extern "C++" { template <int... kylcu_none_> static inline auto kylcu_bind_k(typename ::kylcu_cpurt::param_of<S, kylcu_none_...>::type kylcu_p0_, typename ::kylcu_cpurt::param_of<const int*, kylcu_none_...>::type kylcu_p1_ = nullptr) { return ::kylcu_cpurt::bind_kernel(static_cast<void (*)(S, const int*)>(&k), static_cast<decltype(kylcu_p0_)&&>(kylcu_p0_), static_cast<decltype(kylcu_p1_)&&>(kylcu_p1_)); } }
namespace ns { template <class T, int N = 2, class... R>            void t(T* x, R... rest); extern "C++" { template <class T, int N = 2, class... R> static inline auto kylcu_bind_t(::kylcu_cpurt::type_t<T*> kylcu_p0_, ::kylcu_cpurt::type_t<R>... kylcu_p1_) { return ::kylcu_cpurt::bind_kernel(static_cast<void (*)(T*, R...)>(&t<T, N, R...>), static_cast<decltype(kylcu_p0_)&&>(kylcu_p0_), static_cast<decltype(kylcu_p1_)&&>(kylcu_p1_)...); } } }
extern "C"            void c(float (*f)(float), int a[3]); extern "C++" { template <int... kylcu_none_> static inline auto kylcu_bind_c(typename ::kylcu_cpurt::param_of<float(*)(float), kylcu_none_...>::type kylcu_p0_, typename ::kylcu_cpurt::param_of<int[3], kylcu_none_...>::type kylcu_p1_) { return ::kylcu_cpurt::bind_kernel(static_cast<void (*)(float(*)(float), int[3])>(&c), static_cast<decltype(kylcu_p0_)&&>(kylcu_p0_), static_cast<decltype(kylcu_p1_)&&>(kylcu_p1_)); } }
           void k(S s, const int* q) {} static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_0_(k, "k");
template <>            void ns::t<int, 2>(int* x) {}
void f(S s, int* p) { (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "k"} << kylcu_bind_k(s)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "ns::t<int>"} << ns::kylcu_bind_t<int>(p)); (::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron(1, 1), "c"} << kylcu_bind_c(nullptr, p)); }
)tr";
  std::string out, errors;
  ASSERT_TRUE(kylcu_translate::translate(in, out, errors)) << errors;
  EXPECT_EQ(joined(out), joined(want));
  EXPECT_EQ(user_lines(out), user_lines(in));
}

// Where a rewrite moves the rest of its line, the compiler still sees each
// of the user's tokens at the user's line and column (as GCC counts them,
// tabs to multiples of 8): each name below stands once in the input and
// once in the output.
TEST(Translate, TokensKeepTheirColumns) {
  struct where {
    long line, column;
    bool operator==(const where& o) const { return line == o.line && column == o.column; }
  };
  // The line and column of s's first `name`, by the line markers before it.
  auto locate = [](const std::string& s, const std::string& name) {
    const size_t at = s.find(name);
    where w{-1, -1};
    if (at == std::string::npos) return w;
    long line = 0;
    size_t line_begin = 0;
    for (size_t p = 0; p < at;) {
      const size_t e = s.find('\n', p);
      if (e >= at) break;
      if (s.compare(p, 2, "# ") == 0) line = std::stol(s.substr(p + 2)) - 1;
      ++line;
      p = line_begin = e + 1;
    }
    long col = 0;
    for (size_t q = line_begin; q < at; ++q) col = s[q] == '\t' ? (col / 8 + 1) * 8 : col + 1;
    return where{line, col + 1};
  };
  const struct {
    const char* name;
    const char* in;
    std::vector<std::string> names;
  } cases[] = {
      {"launch arguments and what follows",
       "# 1 \"t.cu\"\n__global__ void k(int* p, int n) {}\n"
       "void f(int* arg_p) { k<<<grid_g, 32>>>(arg_p, arg_n + 1); after_a = 1; }\n",
       {"grid_g", "arg_p, arg_n", "arg_n", "after_a"}},
      {"a launch over several lines",
       "# 1 \"t.cu\"\n__global__ void k(int* p) {}\nvoid f() {\n  k<<<dim3(grid_x),\n      block_y>>>(\n     arg_z); after_b();\n}\n",
       {"grid_x", "block_y", "arg_z", "after_b"}},
      {"tabs before a launch",
       "# 1 \"t.cu\"\n__global__ void k(int* p) {}\nvoid f() {\n\t\tk<<<1, 1>>>(arg_t);\tafter_t();\n}\n",
       {"arg_t", "after_t"}},
      {"a kernel's address",
       "# 1 \"t.cu\"\n__global__ void k(int* p) {}\nvoid f() { cudaFuncGetAttributes(&attr_a, k); after_c(); }\n",
       {"attr_a", "after_c"}},
      {"shared memory, then code",
       "# 1 \"t.cu\"\n__global__ void k() { __shared__ float tile_s[4]; tile_s[0] = value_v; }\n",
       {"value_v"}},
      {"a file entered from another, as a system header",
       "# 1 \"t.cu\"\n# 1 \"sys.h\" 1 3\n__global__ void k(int* p) {}\nvoid g() { k<<<1, 1>>>(arg_s); after_s(); }\n"
       "# 2 \"t.cu\" 2\nvoid f() { k<<<1, 1>>>(arg_u); }\n",
       {"arg_s", "after_s", "arg_u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, errors;
    ASSERT_TRUE(kylcu_translate::translate(c.in, out, errors)) << errors;
    for (const std::string& n : c.names) {
      const where want = locate(c.in, n), got = locate(out, n);
      EXPECT_TRUE(got == want) << n << " at " << got.line << ":" << got.column << ", not " << want.line << ":"
                               << want.column << "\n"
                               << out;
    }
  }
  // The marker of a system header's line keeps its flag.
  std::string out, errors;
  ASSERT_TRUE(kylcu_translate::translate(cases[5].in, out, errors)) << errors;
  EXPECT_NE(out.find("\n# 2 \"sys.h\" 3\n"), std::string::npos) << out;
}

// The preprocessor folds the spaces between tokens and drops comments; the
// user's line comes back wherever it holds the same tokens, and nowhere
// else. Each case is one line of u.cu (line 3) and what the compiler gets.
TEST(Translate, ColumnsRestoredFromTheUsersLines) {
  const struct {
    const char* name;
    std::string source;  // line 3 of u.cu
    std::string preprocessed;
    std::string want;
  } cases[] = {
      {"spaces between tokens", "  int  a =   b;", "  int a = b;", "  int  a =   b;"},
      {"comments blanked", "int a = /* n */ b; // tail", "int a = b;", "int a =         b; "},
      {"tabs kept", "\tint\ta\t= b;", "\tint a = b;", "\tint\ta\t= b;"},
      {"a string's spaces and slashes", "f(\"a  // b\",   'x');", "f(\"a  // b\", 'x');", "f(\"a  // b\",   'x');"},
      {"digit separators", "int  n = 1'000'000;", "int n = 1'000'000;", "int  n = 1'000'000;"},
      {"a macro expanded on the line", "int a = TWICE(b);", "int a = ((b) * 2);", "int a = ((b) * 2);"},
      {"a continued line", "int a = \\", "int a = b;", "int a = b;"},
      {"a comment left open", "int a = b; /* more", "int a = b;", "int a = b;"},
      {"a raw string", "auto r = R\"(x  y)\";", "auto r = R\"(x  y)\";", "auto r = R\"(x  y)\";"},
      {"tokens the preprocessor spaced apart", "a+ +b;", "a+ +b;", "a+ +b;"},
      {"different tokens", "int  a = b;", "int a = c;", "int a = c;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "// one\n// two\n" + c.source + "\n";
    std::vector<std::string> asked;
    auto read = [&](const std::string& path, std::string& text) {
      asked.push_back(path);
      if (path != "u.cu") return false;
      text = file;
      return true;
    };
    const std::string in = "# 1 \"u.cu\"\n\n\n" + c.preprocessed + "\n# 1 \"sys.h\" 1 3\n" + c.preprocessed +
                           "\n# 4 \"u.cu\" 2\n";
    const std::string want = "# 1 \"u.cu\"\n\n\n" + c.want + "\n# 1 \"sys.h\" 1 3\n" + c.preprocessed +
                             "\n# 4 \"u.cu\" 2\n";
    EXPECT_EQ(kylcu_translate::restore_columns(in, read), want);
    // A system header is never read; the user's file at most once.
    EXPECT_LE(asked.size(), 1u);
    for (const std::string& a : asked) EXPECT_EQ(a, "u.cu");
  }
  // The line a marker names, in a file that cannot be read, and past its end.
  const std::string in = "# 2 \"u.cu\"\nint a = b;\n# 1 \"gone.cu\"\nint  c = d;\n# 9 \"u.cu\"\nint e;\n";
  auto read = [](const std::string& path, std::string& text) {
    text = "int x;\nint   a = b;\n";
    return path == "u.cu";
  };
  EXPECT_EQ(kylcu_translate::restore_columns(in, read),
            "# 2 \"u.cu\"\nint   a = b;\n# 1 \"gone.cu\"\nint  c = d;\n# 9 \"u.cu\"\nint e;\n");
}

}  // namespace
