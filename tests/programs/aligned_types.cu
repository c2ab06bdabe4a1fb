// Aligned records and CUDA's vector types moved by kernels: __align__
// structs, float4 loads over a float array, uchar4 pixels, int2 and double2
// pairs. The alignments the device compiles with are checked against the
// host's and against the ones CUDA documents.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

struct __align__(16) Particle {
  float x, y, z;
  int id;
};

struct __align__(8) Tag {
  short kind;
  unsigned char flags;
  float weight;
};

struct __align__(16) Sample {
  double value;
  int count;
};

static_assert(alignof(Particle) == 16 && sizeof(Particle) == 16, "Particle");
static_assert(alignof(Tag) == 8 && sizeof(Tag) == 8, "Tag");
static_assert(alignof(Sample) == 16 && sizeof(Sample) == 16, "Sample");
static_assert(alignof(float4) == 16 && alignof(int4) == 16 && alignof(double2) == 16, "16-byte vectors");
static_assert(alignof(float2) == 8 && alignof(int2) == 8 && alignof(uchar4) == 4, "small vectors");
static_assert(alignof(float3) == 4 && sizeof(float3) == 12, "float3 is three floats");

constexpr int kTypes = 11;

// What the device compiler makes of each type: alignof, then sizeof.
__global__ void layout(unsigned* out) {
  const unsigned values[2 * kTypes] = {
      alignof(Particle), alignof(Tag),    alignof(Sample), alignof(float4), alignof(int4),
      alignof(double2),  alignof(float2), alignof(int2),   alignof(uchar4), alignof(float3),
      alignof(short2),   sizeof(Particle), sizeof(Tag),    sizeof(Sample),  sizeof(float4),
      sizeof(int4),      sizeof(double2), sizeof(float2), sizeof(int2),    sizeof(uchar4),
      sizeof(float3),    sizeof(short2)};
  const int i = threadIdx.x;
  if (i < 2 * kTypes)
    out[i] = values[i];
}

__global__ void move_particles(const Particle* in, Particle* out, Tag* tags, int n, float dt) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  Particle p = in[i];  // one 16-byte load
  p.x += dt;
  p.y -= 2.0f * dt;
  p.z *= 0.5f;
  out[i] = p;
  tags[i] = Tag{static_cast<short>(p.id % 3), static_cast<unsigned char>(p.id & 0xff), p.z};
}

// A float array read and written as float4: n4 = n / 4.
__global__ void scale4(const float* in, float* out, int n4, float k) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n4)
    return;
  const float4 v = reinterpret_cast<const float4*>(in)[i];
  reinterpret_cast<float4*>(out)[i] = make_float4(v.x * k, v.y * k, v.z * k, v.w * k);
}

__global__ void pixels_and_pairs(const uchar4* px, uchar4* inverted, const int2* pairs, int2* swapped,
                                 const double2* a, double2* sums, Sample* samples, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  const uchar4 p = px[i];
  inverted[i] = make_uchar4(255 - p.x, 255 - p.y, 255 - p.z, p.w);
  const int2 q = pairs[i];
  swapped[i] = make_int2(q.y, q.x);
  const double2 d = a[i];
  sums[i] = make_double2(d.x + d.y, d.x - d.y);
  samples[i] = Sample{d.x * 2.0, q.x + q.y};
}

template <typename T>
static T* device_copy(const std::vector<T>& h) {
  T* d;
  CHECK(cudaMalloc(&d, h.size() * sizeof(T)));
  CHECK(cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}

template <typename T>
static std::vector<T> host_copy(const T* d, size_t n) {
  std::vector<T> h(n);
  CHECK(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost));
  return h;
}

int main() {
  const int n = 1 << 16;
  int failures = 0;
  auto expect = [&failures](bool good, const char* what) {
    if (!good) {
      std::printf("wrong: %s\n", what);
      ++failures;
    }
  };

  // Layouts as the device sees them.
  unsigned* d_layout;
  CHECK(cudaMalloc(&d_layout, 2 * kTypes * sizeof(unsigned)));
  layout<<<1, 32>>>(d_layout);
  CHECK(cudaGetLastError());
  const std::vector<unsigned> seen = host_copy(d_layout, 2 * kTypes);
  const unsigned host_layout[2 * kTypes] = {
      alignof(Particle), alignof(Tag),    alignof(Sample), alignof(float4), alignof(int4),
      alignof(double2),  alignof(float2), alignof(int2),   alignof(uchar4), alignof(float3),
      alignof(short2),   sizeof(Particle), sizeof(Tag),    sizeof(Sample),  sizeof(float4),
      sizeof(int4),      sizeof(double2), sizeof(float2), sizeof(int2),    sizeof(uchar4),
      sizeof(float3),    sizeof(short2)};
  const unsigned documented[2 * kTypes] = {16, 8, 16, 16, 16, 16, 8, 8, 4, 4, 4,
                                           16, 8, 16, 16, 16, 16, 8, 8, 4, 12, 4};
  bool layout_ok = true;
  for (int k = 0; k < 2 * kTypes; ++k)
    layout_ok = layout_ok && seen[k] == host_layout[k] && seen[k] == documented[k];
  expect(layout_ok, "alignof/sizeof on the device");

  std::vector<Particle> particles(n);
  for (int i = 0; i < n; ++i)
    particles[i] = Particle{i * 0.5f, i * 0.25f, static_cast<float>(i), i};
  Particle* d_particles = device_copy(particles);
  Particle* d_moved;
  Tag* d_tags;
  CHECK(cudaMalloc(&d_moved, n * sizeof(Particle)));
  CHECK(cudaMalloc(&d_tags, n * sizeof(Tag)));
  expect(reinterpret_cast<std::uintptr_t>(d_moved) % alignof(Particle) == 0,
         "cudaMalloc alignment");
  move_particles<<<(n + 255) / 256, 256>>>(d_particles, d_moved, d_tags, n, 0.125f);
  CHECK(cudaGetLastError());
  {
    const std::vector<Particle> moved = host_copy(d_moved, n);
    const std::vector<Tag> tags = host_copy(d_tags, n);
    bool good = true;
    for (int i = 0; i < n; ++i) {
      const Particle& p = particles[i];
      const Particle& m = moved[i];
      good = good && m.x == p.x + 0.125f && m.y == p.y - 0.25f && m.z == p.z * 0.5f && m.id == i &&
             tags[i].kind == i % 3 && tags[i].flags == (i & 0xff) && tags[i].weight == m.z;
    }
    expect(good, "Particle and Tag records");
  }

  std::vector<float> floats(4 * n);
  for (int i = 0; i < 4 * n; ++i)
    floats[i] = static_cast<float>(i % 1000) * 0.5f;
  float* d_floats = device_copy(floats);
  float* d_scaled;
  CHECK(cudaMalloc(&d_scaled, 4 * n * sizeof(float)));
  scale4<<<(n + 255) / 256, 256>>>(d_floats, d_scaled, n, 3.0f);
  CHECK(cudaGetLastError());
  {
    const std::vector<float> scaled = host_copy(d_scaled, 4 * n);
    bool good = true;
    for (int i = 0; i < 4 * n; ++i)
      good = good && scaled[i] == floats[i] * 3.0f;
    expect(good, "float4 loads and stores");
  }

  std::vector<uchar4> px(n);
  std::vector<int2> pairs(n);
  std::vector<double2> dbl(n);
  for (int i = 0; i < n; ++i) {
    px[i] = make_uchar4(i & 0xff, (i >> 8) & 0xff, (i * 7) & 0xff, 42);
    pairs[i] = make_int2(i, -i * 3);
    dbl[i] = make_double2(i * 0.5, 1.0 / (i + 1));
  }
  uchar4* d_px = device_copy(px);
  int2* d_pairs = device_copy(pairs);
  double2* d_dbl = device_copy(dbl);
  uchar4* d_inverted;
  int2* d_swapped;
  double2* d_sums;
  Sample* d_samples;
  CHECK(cudaMalloc(&d_inverted, n * sizeof(uchar4)));
  CHECK(cudaMalloc(&d_swapped, n * sizeof(int2)));
  CHECK(cudaMalloc(&d_sums, n * sizeof(double2)));
  CHECK(cudaMalloc(&d_samples, n * sizeof(Sample)));
  pixels_and_pairs<<<(n + 127) / 128, 128>>>(d_px, d_inverted, d_pairs, d_swapped, d_dbl, d_sums,
                                             d_samples, n);
  CHECK(cudaGetLastError());
  {
    const std::vector<uchar4> inv = host_copy(d_inverted, n);
    const std::vector<int2> sw = host_copy(d_swapped, n);
    const std::vector<double2> sums = host_copy(d_sums, n);
    const std::vector<Sample> samples = host_copy(d_samples, n);
    bool good_px = true, good_pairs = true, good_dbl = true, good_samples = true;
    for (int i = 0; i < n; ++i) {
      good_px = good_px && inv[i].x == 255 - px[i].x && inv[i].y == 255 - px[i].y &&
                inv[i].z == 255 - px[i].z && inv[i].w == 42;
      good_pairs = good_pairs && sw[i].x == pairs[i].y && sw[i].y == pairs[i].x;
      good_dbl = good_dbl && sums[i].x == dbl[i].x + dbl[i].y && sums[i].y == dbl[i].x - dbl[i].y;
      good_samples = good_samples && samples[i].value == dbl[i].x * 2.0 &&
                     samples[i].count == pairs[i].x + pairs[i].y;
    }
    expect(good_px, "uchar4 pixels");
    expect(good_pairs, "int2 pairs");
    expect(good_dbl, "double2 pairs");
    expect(good_samples, "Sample records");
  }
  CHECK(cudaDeviceSynchronize());

  for (void* p : {static_cast<void*>(d_layout), static_cast<void*>(d_particles),
                  static_cast<void*>(d_moved), static_cast<void*>(d_tags),
                  static_cast<void*>(d_floats), static_cast<void*>(d_scaled),
                  static_cast<void*>(d_px), static_cast<void*>(d_pairs), static_cast<void*>(d_dbl),
                  static_cast<void*>(d_inverted), static_cast<void*>(d_swapped),
                  static_cast<void*>(d_sums), static_cast<void*>(d_samples)})
    CHECK(cudaFree(p));
  std::printf("aligned_types: %s (%d records of each kind; %d checks failed)\n",
              failures ? "FAIL" : "PASS", n, failures);
  return failures ? 1 : 0;
}
