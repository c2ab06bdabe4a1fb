// Textures and surfaces: fetches at edges and between texels in every
// address mode and filter, checked against the texture-fetching appendix's
// formulas written out here on their own; normalised and sRGB reads;
// layered, cube, 3-D and mipmapped fetches; gathers; linear and pitched
// memory; arrays and their copies; surfaces in each boundary mode; and the
// errors of bad descriptions and of accesses a GPU would fault on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/kylcu_backend.cuh"
#include "cpurt/host/hooks.hpp"
#include "cpurt/test_cpurt_api_fixture.hpp"

namespace {

// Fixture for the texture and surface tests. The fetch tests share one path: fill an array or
// device block, wrap it in a texture object, run a kernel over a list of queries, and compare with
// values worked out on the host. Objects are destroyed before the memory they refer to is freed.
class CpuRuntimeTextures : public kylcu_test::ApiTest {};

// --- the appendix, on its own ---------------------------------------------------

// A coordinate in texels: normalised ones wrapped (frac) or mirrored (frac,
// or 1 - frac where floor is odd), then scaled by the size. Wrap and mirror
// are for normalised coordinates only; otherwise the hardware clamps.
double ref_texels(double x, int n, bool normalized, cudaTextureAddressMode m) {
  // Returned unchanged, so the caller must already have turned wrap and mirror into clamp with
  // effective().
  if (!normalized) return x;
  if (m == cudaAddressModeWrap) x -= std::floor(x);
  if (m == cudaAddressModeMirror) {
    const double f = std::floor(x);
    x -= f;
    // Tests against zero because the remainder of a negative odd number is -1 in C++. For n = 8, x
    // = 1.25 has floor 1 and becomes 0.75, texel coordinate 6; x = -0.25 has floor -1 and fraction
    // 0.75, becomes 0.25 and gives 2.
    if (static_cast<long long>(f) % 2 != 0) x = 1 - x;
  }
  // A mirrored x can be exactly 1, as for x = 1, which gives n, one past the last texel; ref_tap
  // folds that index back to n - 1.
  return x * n;
}

// Applies to both the coordinate and the taps, so the two steps must be given the same effective
// mode. Border is kept for unnormalised coordinates.
cudaTextureAddressMode effective(cudaTextureAddressMode m, bool normalized) {
  return !normalized && (m == cudaAddressModeWrap || m == cudaAddressModeMirror) ? cudaAddressModeClamp : m;
}

// T[i] after the address mode; the border value outside in border mode.
double ref_tap(const std::vector<double>& t, long long i, cudaTextureAddressMode m, double border) {
  // The texel list must not be empty: the wrap and mirror branches divide by its size.
  const long long n = static_cast<long long>(t.size());
  if (i < 0 || i >= n) {
    switch (m) {
      case cudaAddressModeBorder: return border;
      // The remainder of a negative index is negative, so n is added and the remainder taken
      // again. With n = 8, -1 becomes 7 and 8 becomes 0.
      case cudaAddressModeWrap: i = ((i % n) + n) % n; break;
      case cudaAddressModeMirror: {
        // Mirroring repeats every 2n texels, the second half running backwards. With n = 8, -1
        // gives r = 15 and texel 0, and 8 gives r = 8 and texel 7, so the edge texel appears twice
        // in a row.
        const long long r = ((i % (2 * n)) + 2 * n) % (2 * n);
        i = r < n ? r : 2 * n - 1 - r;
        break;
      }
      // Clamp: an index below zero takes the first texel and one past the end takes the last.
      default: i = i < 0 ? 0 : n - 1;
    }
  }
  return t[static_cast<size_t>(i)];
}

// alpha = frac(x_B) held in 9-bit fixed point with 8 fractional bits.
double fixed_1_8(double frac) { return std::floor(frac * 256 + 0.5) / 256; }

// Works in double and returns the unrounded result; callers convert it to float once, at the
// comparison.
double ref_fetch_1d(const std::vector<double>& t, double x, cudaTextureAddressMode mode, cudaTextureFilterMode filter,
                    bool normalized, double border) {
  const cudaTextureAddressMode m = effective(mode, normalized);
  const double u = ref_texels(x, int(t.size()), normalized, m);
  // Point filtering takes the texel that contains the coordinate, with no half-texel shift.
  if (filter == cudaFilterModePoint) return ref_tap(t, static_cast<long long>(std::floor(u)), m, border);
  // Texel i has its centre at i + 0.5, so after the shift the whole part names the left neighbour
  // and the fraction is the weight of the right one.
  const double xb = u - 0.5;
  const long long i = static_cast<long long>(std::floor(xb));
  // The weight is rounded to 1/256 and may reach exactly 1. For texels 16i + 3 at x = 1.3333, the
  // fraction 0.8333 becomes 213/256, and texels 3 and 19 blend to 3 + 16 * 213/256 = 16.3125.
  const double a = fixed_1_8(xb - std::floor(xb));
  // Both taps pass through the address mode on their own, so at an edge one may come from the
  // border or the far side while the other is inside.
  return (1 - a) * ref_tap(t, i, m, border) + a * ref_tap(t, i + 1, m, border);
}

// A 2-D texture as rows of texels, fetched by the same rules on both axes.
struct ref_image {
  int w, h;
  // Must hold w * h values, since at() slices it without a check.
  std::vector<double> v;  // row after row
  double at(long long i, long long j, cudaTextureAddressMode m, double border) const {
    // The row index first, as a 1-D lookup over the column's rows.
    std::vector<double> rows(static_cast<size_t>(h), 0);
    // Row r holds the value r, so the one-dimensional lookup returns which row the address mode
    // picks rather than a texel.
    for (int r = 0; r < h; ++r) rows[size_t(r)] = r;
    // -1 serves as the border value because no row has that number.
    const double row = ref_tap(rows, j, m, -1);
    // A row outside in border mode gives the border whatever the column is.
    if (row < 0) return border;
    std::vector<double> line(v.begin() + long(row) * w, v.begin() + long(row) * w + w);
    // The chosen row is then an ordinary one-dimensional texture for the column index.
    return ref_tap(line, i, m, border);
  }
};

// Both axes use the same address mode and the same normalisation, as make_texture sets them.
double ref_fetch_2d(const ref_image& im, double x, double y, cudaTextureAddressMode mode, cudaTextureFilterMode filter,
                    bool normalized, double border) {
  const cudaTextureAddressMode m = effective(mode, normalized);
  const double u = ref_texels(x, im.w, normalized, m), v = ref_texels(y, im.h, normalized, m);
  if (filter == cudaFilterModePoint)
    return im.at(static_cast<long long>(std::floor(u)), static_cast<long long>(std::floor(v)), m, border);
  const double xb = u - 0.5, yb = v - 0.5;
  const long long i = static_cast<long long>(std::floor(xb)), j = static_cast<long long>(std::floor(yb));
  // The two weights are rounded separately, before they are multiplied.
  const double a = fixed_1_8(xb - std::floor(xb)), b = fixed_1_8(yb - std::floor(yb));
  // The four products add up to 1. For texels 4i + 40j + 1 at (1.3333, 0.8), a = 213/256 and b =
  // 77/256, giving 1 + 3.328125 + 12.03125 = 16.359375.
  return (1 - a) * (1 - b) * im.at(i, j, m, border) + a * (1 - b) * im.at(i + 1, j, m, border) +
         (1 - a) * b * im.at(i, j + 1, m, border) + a * b * im.at(i + 1, j + 1, m, border);
}

// --- kernels ----------------------------------------------------------------------

enum class fetch { tex1d, tex2d, tex3d, layered1d, layered2d, cube, cube_layered, lod1d, lod2d, grad2d, gather,
                   linear, lod3d, cube_lod };

// Carries the arguments of any fetch; a fetch ignores the fields it has no use for. level is the
// level of detail, comp the channel of a gather, and dx and dy the gradients.
struct query {
  float x, y, z, level;
  int layer, comp;
  float2 dx, dy;
};

__global__ void fetch_kf(cudaTextureObject_t t, fetch f, const query* q, float4* out, int n) {
  // Numbers the threads across blocks, so one launch serves a query list of any length.
  const int k = int(blockIdx.x * blockDim.x + threadIdx.x);
  // The last block may have more threads than queries left; the surplus ones must touch neither q
  // nor out.
  if (k >= n) return;
  const query c = q[k];
  // Single-channel fetches set x and leave the other three at zero; the gather fills all four.
  float4 r = make_float4(0, 0, 0, 0);
  switch (f) {
    case fetch::tex1d: r.x = tex1D<float>(t, c.x); break;
    case fetch::tex2d: r.x = tex2D<float>(t, c.x, c.y); break;
    case fetch::tex3d: r.x = tex3D<float>(t, c.x, c.y, c.z); break;
    case fetch::layered1d: r.x = tex1DLayered<float>(t, c.x, c.layer); break;
    case fetch::layered2d: r.x = tex2DLayered<float>(t, c.x, c.y, c.layer); break;
    case fetch::cube: r.x = texCubemap<float>(t, c.x, c.y, c.z); break;
    case fetch::cube_layered: r.x = texCubemapLayered<float>(t, c.x, c.y, c.z, c.layer); break;
    case fetch::lod1d: r.x = tex1DLod<float>(t, c.x, c.level); break;
    case fetch::lod2d: r.x = tex2DLod<float>(t, c.x, c.y, c.level); break;
    case fetch::grad2d: r.x = tex2DGrad<float>(t, c.x, c.y, c.dx, c.dy); break;
    case fetch::gather: r = tex2Dgather<float4>(t, c.x, c.y, c.comp); break;
    // The index travels as a float and is cut back to an int, which is exact for the small indices
    // used here, -1 included.
    case fetch::linear: tex1Dfetch(&r.x, t, int(c.x)); break;
    case fetch::lod3d: r.x = tex3DLod<float>(t, c.x, c.y, c.z, c.level); break;
    case fetch::cube_lod: r.x = texCubemapLod<float>(t, c.x, c.y, c.z, c.level); break;
  }
  out[k] = r;
}

// Runs one fetch for each query and returns the results in the same order. Tests of failing
// fetches pass the error they await in expect; it is checked at the synchronisation, not at the
// launch.
std::vector<float4> run_fetches(cudaTextureObject_t t, fetch f, const std::vector<query>& qs,
                                cudaError_t expect = cudaSuccess) {
  const int n = int(qs.size());
  query* dq = nullptr;
  float4* dout = nullptr;
  // EXPECT rather than ASSERT here and below: a fatal assertion returns without a value, which a
  // function with a result cannot do.
  EXPECT_EQ(cudaMalloc(&dq, qs.size() * sizeof(query)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dout, qs.size() * sizeof(float4)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(dq, qs.data(), qs.size() * sizeof(query), cudaMemcpyHostToDevice), cudaSuccess);
  // Gives the output defined contents even when the launch fails before a thread has stored its
  // result.
  EXPECT_EQ(cudaMemset(dout, 0, qs.size() * sizeof(float4)), cudaSuccess);
  // Rounds the number of blocks up: 90 queries take 2 blocks of 64, and the last 38 threads return
  // at once.
  KYLCU_LAUNCH(fetch_kf, (n + 63) / 64, 64)(t, f, dq, dout, n);
  EXPECT_EQ(cudaDeviceSynchronize(), expect);
  std::vector<float4> out(qs.size());
  // Comes after the synchronisation, and is made for a failed launch too, so the function has one
  // way out that frees both blocks.
  EXPECT_EQ(cudaMemcpy(out.data(), dout, qs.size() * sizeof(float4), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(dq);
  cudaFree(dout);
  return out;
}

// Fills in the coordinates alone; tests set the layer, level, component or gradients afterwards.
query at(float x, float y = 0, float z = 0) { return query{x, y, z, 0, 0, 0, {}, {}}; }

// The caller owns the returned object and must destroy it. If creation fails the expectation
// records it and the result stays 0.
cudaTextureObject_t make_texture(cudaArray_t a, cudaTextureAddressMode mode, cudaTextureFilterMode filter,
                                 bool normalized, cudaTextureReadMode read = cudaReadModeElementType,
                                 float border = 0) {
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = a;
  cudaTextureDesc d = {};
  // One mode serves all three axes, so the same helper suits 1-D, 2-D and 3-D arrays.
  d.addressMode[0] = d.addressMode[1] = d.addressMode[2] = mode;
  d.filterMode = filter;
  d.readMode = read;
  d.normalizedCoords = normalized;
  // Sets the four channels alike; single-channel textures use the first.
  for (float& b : d.borderColor) b = border;
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaCreateTextureObject(&t, &res, &d, nullptr), cudaSuccess);
  return t;
}

const cudaTextureAddressMode kModes[] = {cudaAddressModeWrap, cudaAddressModeClamp, cudaAddressModeMirror,
                                         cudaAddressModeBorder};
// The mode tests take every pairing with kModes, once with plain and once with normalised
// coordinates: 4 * 2 * 2 = 16 textures.
const cudaTextureFilterMode kFilters[] = {cudaFilterModePoint, cudaFilterModeLinear};

// Texel coordinates at edges, centres and between texels, inside and out;
// 1.0 + 1/3 puts a weight between two of the fixed-point steps.
const float kCoords[] = {-9.5f, -1.25f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f + 1.0f / 3, 1.3125f,
                         2.5f,  3.7f,   7.5f,  7.75f,  8.0f, 8.5f,  9.25f, 15.9f, 17.0f};

// --- 1-D and 2-D fetches in every mode -----------------------------------------------

TEST_F(CpuRuntimeTextures, OneDimensionalFetchesFollowTheAppendixInEveryModeAndFilter) {
  constexpr int n = 8;
  std::vector<float> texels(n);
  std::vector<double> ref(n);
  // Steps of 16 times a weight in 256ths are multiples of 1/16, which float holds exactly, so
  // results can be compared for equality.
  for (int i = 0; i < n; ++i) ref[size_t(i)] = texels[size_t(i)] = float(16 * i + 3);
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, n), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, texels.data(), n * 4, n * 4, 1, cudaMemcpyHostToDevice), cudaSuccess);
  // Lies outside the first few texels' range but between others, and differs from all of them: the
  // texels are 3, 19, 35 and so on up to 115.
  const float border = 100.0f;
  for (cudaTextureAddressMode mode : kModes)
    for (cudaTextureFilterMode filter : kFilters)
      for (bool normalized : {false, true}) {
        std::vector<query> qs;
        // Dividing by 8 loses no bits, so the normalised query scales back to the very coordinate
        // in the list.
        for (float c : kCoords) qs.push_back(at(normalized ? c / n : c));
        const cudaTextureObject_t t = make_texture(a, mode, filter, normalized, cudaReadModeElementType, border);
        const std::vector<float4> got = run_fetches(t, fetch::tex1d, qs);
        for (size_t k = 0; k < qs.size(); ++k) {
          // The reference is given the stored float from the query, so both sides start from the
          // same rounded input.
          const double want = ref_fetch_1d(ref, qs[k].x, mode, filter, normalized, border);
          EXPECT_EQ(got[k].x, float(want)) << "mode " << mode << ", filter " << filter << ", normalised "
                                           << normalized << ", x = " << qs[k].x;
        }
        EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
      }
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, LinearWeightsHaveEightFractionalBits) {
  // 0 and 256 a texel apart: the result is the weight itself, times 256.
  const float texels[2] = {0.0f, 256.0f};
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, 2), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToArray(a, 0, 0, texels, sizeof texels, cudaMemcpyHostToDevice), cudaSuccess);
  const cudaTextureObject_t t = make_texture(a, cudaAddressModeClamp, cudaFilterModeLinear, false);
  // Texel 0 has its centre at 0.5, so x is 0.5 plus the weight being tried.
  struct {
    float x, want;
  } cases[] = {
      {0.5f, 0.0f},                 // on texel 0's centre
      {1.5f, 256.0f},               // on texel 1's centre
      {1.0f, 128.0f},               // halfway
      {0.5f + 1.0f / 3, 85.0f},     // 85.33 rounds to 85/256
      {0.5f + 2.0f / 3, 171.0f},    // 170.67 rounds to 171/256
      {0.5f + 0.001f, 0.0f},        // under half a step: still texel 0
      {0.5f + 0.003f, 1.0f},        // 0.768 of a step: one step
      {1.5f - 0.001f, 256.0f},      // 255.74 rounds up to the whole weight (the ninth bit)
  };
  std::vector<query> qs;
  for (const auto& c : cases) qs.push_back(at(c.x));
  const std::vector<float4> got = run_fetches(t, fetch::tex1d, qs);
  // No tolerance: a weight kept with more than eight fractional bits would give 85.33 rather than
  // 85.
  for (size_t k = 0; k < qs.size(); ++k) EXPECT_EQ(got[k].x, cases[k].want) << "x = " << cases[k].x;
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, TwoDimensionalFetchesFollowTheAppendixInEveryModeAndFilter) {
  // Rows are 1, 5, 9, 13 and 41, 45, 49, 53. The steps along x and y differ, so swapped axes
  // change the result.
  ref_image im{4, 2, {}};
  std::vector<float> texels;
  for (int j = 0; j < im.h; ++j)
    for (int i = 0; i < im.w; ++i) {
      texels.push_back(float(4 * i + 40 * j + 1));
      im.v.push_back(4 * i + 40 * j + 1);
    }
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, size_t(im.w), size_t(im.h)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, texels.data(), size_t(im.w) * 4, size_t(im.w) * 4, size_t(im.h),
                                cudaMemcpyHostToDevice),
            cudaSuccess);
  const float xs[] = {-1.25f, -0.5f, 0.0f, 0.5f, 1.0f + 1.0f / 3, 2.25f, 3.5f, 3.75f, 4.0f, 5.5f};
  const float ys[] = {-0.75f, 0.0f, 0.5f, 0.8f, 1.0f, 1.5f, 2.0f, 2.25f, 3.5f};
  for (cudaTextureAddressMode mode : kModes)
    for (cudaTextureFilterMode filter : kFilters)
      for (bool normalized : {false, true}) {
        std::vector<query> qs;
        // Width 4 and height 2 are powers of two, so the normalised coordinates are exact as well.
        for (float x : xs)
          for (float y : ys) qs.push_back(normalized ? at(x / float(im.w), y / float(im.h)) : at(x, y));
        // The border value 50 equals none of the texels.
        const cudaTextureObject_t t = make_texture(a, mode, filter, normalized, cudaReadModeElementType, 50.0f);
        const std::vector<float4> got = run_fetches(t, fetch::tex2d, qs);
        for (size_t k = 0; k < qs.size(); ++k) {
          const double want = ref_fetch_2d(im, qs[k].x, qs[k].y, mode, filter, normalized, 50.0);
          EXPECT_EQ(got[k].x, float(want)) << "mode " << mode << ", filter " << filter << ", normalised "
                                           << normalized << ", at (" << qs[k].x << ", " << qs[k].y << ")";
        }
        EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
      }
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

// --- read modes -----------------------------------------------------------------

template <class T>
float normalised_ref(T v) {
  // The largest value of the type: 255 or 65535 unsigned, 127 or 32767 signed, where the sign
  // takes one bit away.
  const float top = float((1ull << (8 * sizeof(T) - (std::is_signed<T>::value ? 1 : 0))) - 1);
  // A signed type reaches one step lower than it does high: -128/127 is about -1.008 and is held
  // at -1, so -128 and -127 read the same.
  return std::max(float(v) / top, -1.0f);
}

// Uses the thread number alone as the index, so it must be launched with one block of at least n
// threads.
__global__ void read_kf(cudaTextureObject_t t, float4* out, int n) {
  const int k = int(threadIdx.x);
  if (k < n) out[k] = tex1Dfetch<float4>(t, k);
}

// The same loop for an element-type read, which hands back the stored bytes instead of floats.
__global__ void read_uchar_kf(cudaTextureObject_t t, uchar4* out, int n) {
  const int k = int(threadIdx.x);
  if (k < n) out[k] = tex1Dfetch<uchar4>(t, k);
}

// Reads values through a linear texture in normalised mode and compares each with normalised_ref.
// The launch has one block of 64 threads, so more than 64 values would leave the rest unread. A
// failed ASSERT leaves this helper but not the test that called it.
template <class T>
void check_normalised(const std::vector<T>& values, cudaChannelFormatKind kind) {
  const int n = int(values.size());
  T* d = nullptr;
  float4* out = nullptr;
  ASSERT_EQ(cudaMalloc(&d, values.size() * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, values.size() * sizeof(float4)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = d;
  // One channel as wide as T. The kind has to agree with the sign of T, since the descriptor is
  // what tells the fetch how to read the bits.
  res.res.linear.desc = cudaCreateChannelDesc(int(8 * sizeof(T)), 0, 0, 0, kind);
  res.res.linear.sizeInBytes = values.size() * sizeof(T);
  cudaTextureDesc td = {};
  td.readMode = cudaReadModeNormalizedFloat;
  cudaTextureObject_t t = 0;
  ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
  KYLCU_LAUNCH(read_kf, 1, 64)(t, out, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float4> got(values.size());
  ASSERT_EQ(cudaMemcpy(got.data(), out, got.size() * sizeof(float4), cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t k = 0; k < values.size(); ++k)
    EXPECT_EQ(got[k].x, normalised_ref(values[k])) << int(8 * sizeof(T)) << "-bit value " << double(values[k]);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  cudaFree(d);
  cudaFree(out);
}

TEST_F(CpuRuntimeTextures, NormalisedReadsMapUnsignedToZeroOneAndSignedToMinusOneOne) {
  // The lists take in both ends of each range, where the mapping must reach exactly 0, 1 or -1.
  check_normalised<unsigned char>({0, 1, 127, 128, 200, 255}, cudaChannelFormatKindUnsigned);
  check_normalised<signed char>({-128, -127, -1, 0, 1, 64, 127}, cudaChannelFormatKindSigned);
  check_normalised<unsigned short>({0, 1, 32768, 65534, 65535}, cudaChannelFormatKindUnsigned);
  check_normalised<short>({-32768, -32767, -5, 0, 12345, 32767}, cudaChannelFormatKindSigned);
}

TEST_F(CpuRuntimeTextures, ElementReadsGiveTheStoredIntegersAndSrgbConvertsColourNotAlpha) {
  // The colour bytes fall on both sides of the sRGB curve's break, and the alphas differ from
  // texel to texel.
  const uchar4 texels[3] = {{0, 10, 128, 255}, {200, 3, 4, 5}, {255, 255, 255, 128}};
  uchar4* d = nullptr;
  uchar4* out_u = nullptr;
  float4* out_f = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof texels), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out_u, sizeof texels), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out_f, 3 * sizeof(float4)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, texels, sizeof texels, cudaMemcpyHostToDevice), cudaSuccess);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = d;
  res.res.linear.desc = cudaCreateChannelDesc<uchar4>();
  res.res.linear.sizeInBytes = sizeof texels;
  cudaTextureDesc td = {};
  cudaTextureObject_t element = 0, srgb = 0;
  // Made while td still asks for element reads; the changes below then describe a second view of
  // the same block.
  ASSERT_EQ(cudaCreateTextureObject(&element, &res, &td, nullptr), cudaSuccess);
  td.readMode = cudaReadModeNormalizedFloat;
  td.sRGB = 1;
  ASSERT_EQ(cudaCreateTextureObject(&srgb, &res, &td, nullptr), cudaSuccess);
  KYLCU_LAUNCH(read_uchar_kf, 1, 32)(element, out_u, 3);
  // Each launch has 32 threads for 3 texels, and the index test in the kernel stops the rest.
  KYLCU_LAUNCH(read_kf, 1, 32)(srgb, out_f, 3);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  uchar4 got_u[3];
  float4 got_f[3];
  ASSERT_EQ(cudaMemcpy(got_u, out_u, sizeof got_u, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(got_f, out_f, sizeof got_f, cudaMemcpyDeviceToHost), cudaSuccess);
  // The sRGB decoding written out again: a straight segment up to 0.04045, then a power curve.
  // Byte 10 is 0.0392 and uses the first; byte 128 is 0.502 and uses the second, giving about
  // 0.216.
  auto linear = [](unsigned char c) {
    const float v = float(c) / 255.0f;
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  };
  for (int k = 0; k < 3; ++k) {
    // Compares the four bytes of the texel at once.
    EXPECT_EQ(std::memcmp(&got_u[k], &texels[k], sizeof(uchar4)), 0) << "texel " << k;
    // Within a few units in the last place, since the power function may round differently on the
    // two sides; the alpha below is one division and is compared exactly.
    EXPECT_FLOAT_EQ(got_f[k].x, linear(texels[k].x)) << "texel " << k;
    EXPECT_FLOAT_EQ(got_f[k].y, linear(texels[k].y)) << "texel " << k;
    EXPECT_FLOAT_EQ(got_f[k].z, linear(texels[k].z)) << "texel " << k;
    EXPECT_EQ(got_f[k].w, float(texels[k].w) / 255.0f) << "alpha stays linear, texel " << k;
  }
  EXPECT_EQ(cudaDestroyTextureObject(element), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(srgb), cudaSuccess);
  cudaFree(d);
  cudaFree(out_u);
  cudaFree(out_f);
}

// --- linear and pitched memory ---------------------------------------------------------

TEST_F(CpuRuntimeTextures, LinearMemoryFetchesByIndexAndReadsZeroPastItsEnd) {
  const float texels[5] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof texels), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, texels, sizeof texels, cudaMemcpyHostToDevice), cudaSuccess);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = d;
  res.res.linear.desc = cudaCreateChannelDesc<float>();
  // The size in bytes sets the end of the texture: 20 bytes make 5 texels.
  res.res.linear.sizeInBytes = sizeof texels;
  cudaTextureDesc td = {};
  cudaTextureObject_t t = 0;
  ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
  // First, middle and last index, then the first one past the end, one before the start and one
  // far away.
  const int idx[] = {0, 2, 4, 5, -1, 1000};
  std::vector<query> qs;
  for (int i : idx) qs.push_back(at(float(i)));
  const std::vector<float4> got = run_fetches(t, fetch::linear, qs);
  for (size_t k = 0; k < qs.size(); ++k) {
    // Outside 0 to 4 the fetch must give zero, not the edge texel and not an error.
    const float want = idx[k] >= 0 && idx[k] < 5 ? texels[idx[k]] : 0.0f;
    EXPECT_EQ(got[k].x, want) << "index " << idx[k];
  }
  cudaResourceDesc back = {};
  // The object must hand back the description it was made from, pointer and size included.
  ASSERT_EQ(cudaGetTextureObjectResourceDesc(&back, t), cudaSuccess);
  EXPECT_EQ(back.resType, cudaResourceTypeLinear);
  EXPECT_EQ(back.res.linear.devPtr, d);
  EXPECT_EQ(back.res.linear.sizeInBytes, sizeof texels);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  cudaFree(d);
}

TEST_F(CpuRuntimeTextures, PitchedMemoryIsATwoDimensionalTexture) {
  constexpr int w = 3, h = 4;
  float* d = nullptr;
  size_t pitch = 0;
  // The runtime picks the pitch, which may exceed the 12 bytes of a row, so later calls use pitch
  // and not the row width.
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, w * sizeof(float), h), cudaSuccess);
  ref_image im{w, h, {}};
  std::vector<float> host;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      host.push_back(float(10 * j + i));
      im.v.push_back(10 * j + i);
    }
  // Host rows are packed at 12 bytes while device rows are pitch apart, so the copy needs both
  // distances.
  ASSERT_EQ(cudaMemcpy2D(d, pitch, host.data(), w * sizeof(float), w * sizeof(float), h, cudaMemcpyHostToDevice),
            cudaSuccess);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypePitch2D;
  res.res.pitch2D.devPtr = d;
  res.res.pitch2D.desc = cudaCreateChannelDesc<float>();
  // Width is in texels here, while the pitch is in bytes.
  res.res.pitch2D.width = w;
  res.res.pitch2D.height = h;
  res.res.pitch2D.pitchInBytes = pitch;
  cudaTextureDesc td = {};
  td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
  td.filterMode = cudaFilterModeLinear;
  cudaTextureObject_t t = 0;
  ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
  // Texels are 10j + i. The corner centres give 0 and 32, (1, 2) averages four texels to 15.5, and
  // (-3, 9) clamps to column 0, row 3, which is 30.
  std::vector<query> qs = {at(0.5f, 0.5f), at(2.5f, 3.5f), at(1.0f, 2.0f), at(1.75f, 0.25f), at(-3, 9)};
  const std::vector<float4> got = run_fetches(t, fetch::tex2d, qs);
  for (size_t k = 0; k < qs.size(); ++k)
    EXPECT_EQ(got[k].x, float(ref_fetch_2d(im, qs[k].x, qs[k].y, cudaAddressModeClamp, cudaFilterModeLinear, false, 0)))
        << "at (" << qs[k].x << ", " << qs[k].y << ")";
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  cudaFree(d);
}

// --- layered, cube, 3-D, mipmapped, gather ------------------------------------------

// A 3-D array of w x h x depth floats, texel (i, j, k) = 100 k + 10 j + i.
cudaArray_t filled_3d(size_t w, size_t h, size_t depth, unsigned flags) {
  // Built with x running fastest, then y, then z, the order in which a pitched 3-D copy reads it.
  std::vector<float> host;
  for (size_t k = 0; k < depth; ++k)
    for (size_t j = 0; j < h; ++j)
      for (size_t i = 0; i < w; ++i) host.push_back(float(100 * k + 10 * j + i));
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  // A layered 1-D array is asked for with height 0; height 1 would make it a 2-D one. The copy
  // below still uses height 1, as it has one row for each layer.
  EXPECT_EQ(cudaMalloc3DArray(&a, &ch, make_cudaExtent(w, (flags & cudaArrayLayered) && h == 1 ? 0 : h, depth), flags),
            cudaSuccess);
  cudaMemcpy3DParms p = {};
  // The pitch is the packed row size in bytes, while the two sizes after it give the row and slice
  // shape.
  p.srcPtr = make_cudaPitchedPtr(host.data(), w * sizeof(float), w, h);
  p.dstArray = a;
  // Counted in elements, not bytes, because an array takes part in the copy.
  p.extent = make_cudaExtent(w, h, depth);
  p.kind = cudaMemcpyHostToDevice;
  // The copy is synchronous, which matters because host is a local that goes away on return. The
  // caller frees the array.
  EXPECT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  return a;
}

TEST_F(CpuRuntimeTextures, LayeredFetchesReadTheirLayerOnly) {
  cudaArray_t l2 = filled_3d(2, 2, 3, cudaArrayLayered);
  cudaArray_t l1 = filled_3d(4, 1, 2, cudaArrayLayered);
  const cudaTextureObject_t t2 = make_texture(l2, cudaAddressModeClamp, cudaFilterModeLinear, false);
  const cudaTextureObject_t t1 = make_texture(l1, cudaAddressModeClamp, cudaFilterModePoint, false);
  std::vector<query> q2, q1;
  for (int layer = 0; layer < 3; ++layer) {
    // At (1, 1) both weights are one half, so layer 0 gives the mean of 0, 1, 10 and 11, which is
    // 5.5.
    query q = at(1.0f, 1.0f);  // the middle of a 2 x 2 layer: the mean of its texels
    q.layer = layer;
    q2.push_back(q);
  }
  for (int layer = 0; layer < 2; ++layer) {
    // Texel 3 of the row, so layer 1 must give 103.
    query q = at(3.5f);
    q.layer = layer;
    q1.push_back(q);
  }
  const std::vector<float4> g2 = run_fetches(t2, fetch::layered2d, q2);
  const std::vector<float4> g1 = run_fetches(t1, fetch::layered1d, q1);
  // Filtering stays within a layer: layer 2 gives 205.5, with nothing mixed in from layer 1.
  for (int layer = 0; layer < 3; ++layer) EXPECT_EQ(g2[size_t(layer)].x, 100.0f * float(layer) + 5.5f) << "layer " << layer;
  for (int layer = 0; layer < 2; ++layer) EXPECT_EQ(g1[size_t(layer)].x, 100.0f * float(layer) + 3) << "layer " << layer;
  // The objects go before the arrays they read.
  EXPECT_EQ(cudaDestroyTextureObject(t1), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(t2), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(l1), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(l2), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, ThreeDimensionalFetchesFilterTrilinearly) {
  // 4 wide, 3 high and 2 deep, so a mix-up of axes gives a different clamp.
  cudaArray_t a = filled_3d(4, 3, 2, 0);
  const cudaTextureObject_t point = make_texture(a, cudaAddressModeClamp, cudaFilterModePoint, false);
  const cudaTextureObject_t linear = make_texture(a, cudaAddressModeClamp, cudaFilterModeLinear, false);
  std::vector<query> qs = {at(0.5f, 0.5f, 0.5f), at(3.5f, 2.5f, 1.5f), at(1.0f, 1.0f, 1.0f), at(2.25f, 1.5f, 0.75f),
                           at(9, 9, 9)};
  const std::vector<float4> gp = run_fetches(point, fetch::tex3d, qs);
  const std::vector<float4> gl = run_fetches(linear, fetch::tex3d, qs);
  // Texel values are linear in i, j and k: trilinear filtering reproduces
  // that plane wherever no clamp applies, with the weights' fixed point.
  auto plane = [](double u, double v, double w) {
    // Shifts to texel centres, then clamps to 0 through n - 1, which makes the formula hold
    // outside the array as well.
    auto c = [](double t, double n) { return std::min(std::max(t - 0.5, 0.0), n - 1); };
    // At (2.25, 1.5, 0.75) the shifted coordinates are 1.75, 1 and 0.25, so the result is 25 + 10
    // + 1.75 = 36.75.
    return 100 * c(w, 2) + 10 * c(v, 3) + c(u, 4);
  };
  EXPECT_EQ(gp[0].x, 0.0f);
  EXPECT_EQ(gp[1].x, 123.0f);
  EXPECT_EQ(gp[2].x, 111.0f);
  // Point filtering takes the floor on each axis: (2.25, 1.5, 0.75) is texel (2, 1, 0), which
  // holds 12.
  EXPECT_EQ(gp[3].x, 12.0f);
  // Clamped on the three axes to the last texel, (3, 2, 1).
  EXPECT_EQ(gp[4].x, 123.0f);
  for (size_t k = 0; k < qs.size(); ++k)
    EXPECT_EQ(gl[k].x, float(plane(qs[k].x, qs[k].y, qs[k].z))) << "at " << qs[k].x << ", " << qs[k].y << ", " << qs[k].z;
  EXPECT_EQ(cudaDestroyTextureObject(point), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(linear), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

// The face and face coordinates of a direction, by the appendix's table.
int ref_face(float x, float y, float z, float* u, float* v) {
  // The direction must not be zero, since the largest magnitude divides the other two below. Its
  // length does not matter for the same reason.
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  struct row {
    float s, t, m;
  } r;
  int face;
  // Equal magnitudes go to x first and then to y over z. Faces 0 to 5 are +x, -x, +y, -y, +z, -z.
  if (ax >= ay && ax >= az) {
    face = x >= 0 ? 0 : 1;
    // s and t are the two minor coordinates with the signs of that face, and m is the major one.
    // For (2, 0.5, 1.5) they are -1.5, -0.5 and 2, so u = 0.125 and v = 0.375.
    r = x >= 0 ? row{-z, -y, ax} : row{z, -y, ax};
  } else if (ay >= az) {
    face = y >= 0 ? 2 : 3;
    r = y >= 0 ? row{x, z, ay} : row{x, -z, ay};
  } else {
    face = z >= 0 ? 4 : 5;
    r = z >= 0 ? row{x, -y, az} : row{-x, -y, az};
  }
  *u = (r.s / r.m + 1) / 2;
  *v = (r.t / r.m + 1) / 2;
  return face;
}

TEST_F(CpuRuntimeTextures, CubemapFetchesPickTheFaceOfTheMajorAxis) {
  // 4 x 4 faces, two layers: texel (i, j) of face f of layer l is 100 (6 l + f) + 10 j + i.
  cudaArray_t cube = filled_3d(4, 4, 6, cudaArrayCubemap);
  // A layered cubemap counts its faces in the depth: two layers of six make 12.
  cudaArray_t layered = filled_3d(4, 4, 12, cudaArrayCubemap | cudaArrayLayered);
  const cudaTextureObject_t tc = make_texture(cube, cudaAddressModeClamp, cudaFilterModePoint, true);
  const cudaTextureObject_t tl = make_texture(layered, cudaAddressModeClamp, cudaFilterModePoint, true);
  // Covers the six faces, two of them twice, with vectors that are not of unit length.
  const float dirs[][3] = {{1, 0.3f, -0.6f}, {-1, -0.9f, 0.1f}, {0.2f, 1, 0.7f},  {-0.4f, -1, 0.3f},
                           {0.6f, 0.2f, 1},  {-0.3f, 0.8f, -1}, {2, 0.5f, 1.5f}, {0.1f, 0.1f, -0.2f}};
  std::vector<query> qs;
  for (const auto& d : dirs) {
    query q = at(d[0], d[1], d[2]);
    // The plain cube fetch ignores the layer, so one query list serves both textures.
    q.layer = 1;
    qs.push_back(q);
  }
  const std::vector<float4> gc = run_fetches(tc, fetch::cube, qs);
  const std::vector<float4> gl = run_fetches(tl, fetch::cube_layered, qs);
  for (size_t k = 0; k < qs.size(); ++k) {
    float u, v;
    const int face = ref_face(qs[k].x, qs[k].y, qs[k].z, &u, &v);
    // Scales to the 4 x 4 face; the minimum keeps u or v of exactly 1 on the last texel. Direction
    // (2, 0.5, 1.5) lands on texel (0, 1) and gives 10, or 610 in layer 1.
    const double texel = 10 * std::min(std::floor(v * 4), 3.0f) + std::min(std::floor(u * 4), 3.0f);
    EXPECT_EQ(gc[k].x, float(100 * face + texel)) << "direction " << k;
    EXPECT_EQ(gl[k].x, float(100 * (6 + face) + texel)) << "direction " << k << " of layer 1";
  }
  EXPECT_EQ(cudaDestroyTextureObject(tc), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(tl), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(cube), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(layered), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, GatherReturnsTheBilinearFootprintsComponent) {
  std::vector<float2> host;
  // The second channel is the first one negated, so the sign shows which channel a gather
  // returned.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i) host.push_back(make_float2(float(10 * j + i), float(-(10 * j + i))));
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float2>();
  cudaArray_t a = nullptr, plain = nullptr;
  // Both arrays have the same shape and format and differ in the gather flag.
  ASSERT_EQ(cudaMallocArray(&a, &ch, 4, 3, cudaArrayTextureGather), cudaSuccess);
  ASSERT_EQ(cudaMallocArray(&plain, &ch, 4, 3), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, host.data(), 4 * sizeof(float2), 4 * sizeof(float2), 3,
                                cudaMemcpyHostToDevice),
            cudaSuccess);
  const cudaTextureObject_t t = make_texture(a, cudaAddressModeClamp, cudaFilterModePoint, false);
  // The footprint is the four texels a linear fetch would blend. At (2.75, 2.25) the shifted
  // position is (2.25, 1.75), so i = 2 and j = 1, and the result runs 22, 23, 13, 12.
  struct {
    float x, y;
    int comp;
    float4 want;  // (i, j+1), (i+1, j+1), (i+1, j), (i, j)
  } cases[] = {
      {1.0f, 1.0f, 0, {10, 11, 1, 0}},
      {2.75f, 2.25f, 0, {22, 23, 13, 12}},
      {1.0f, 1.0f, 1, {-10, -11, -1, -0}},
      {0.2f, 0.2f, 0, {0, 0, 0, 0}},  // clamped at the corner
      {4.0f, 1.5f, 0, {23, 23, 13, 13}},  // clamped at the right edge
  };
  std::vector<query> qs;
  for (const auto& c : cases) {
    query q = at(c.x, c.y);
    q.comp = c.comp;
    qs.push_back(q);
  }
  const std::vector<float4> got = run_fetches(t, fetch::gather, qs);
  for (size_t k = 0; k < qs.size(); ++k) {
    EXPECT_EQ(got[k].x, cases[k].want.x) << "case " << k;
    EXPECT_EQ(got[k].y, cases[k].want.y) << "case " << k;
    EXPECT_EQ(got[k].z, cases[k].want.z) << "case " << k;
    EXPECT_EQ(got[k].w, cases[k].want.w) << "case " << k;
  }
  // Gathers need the array's gather flag.
  const cudaTextureObject_t tp = make_texture(plain, cudaAddressModeClamp, cudaFilterModePoint, false);
  // Making the object succeeds without the flag; it is the fetch that fails the launch.
  run_fetches(tp, fetch::gather, {at(1, 1)}, cudaErrorLaunchFailure);
  // The message has to name the missing flag, so that a user can see what to change.
  EXPECT_NE(std::string(cudaGetErrorString(cudaErrorLaunchFailure)).find("cudaArrayTextureGather"), std::string::npos);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(tp), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(plain), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, MipmapLevelsFollowTheLevelOfDetailBiasAndClamps) {
  // Levels 8, 4, 2, 1 texels wide; every texel of level l holds 10 (l + 1).
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaMipmappedArray_t m = nullptr;
  // Asks for 10 levels of an 8 x 8 image, more than it can have. Height 8 with depth 0 makes it
  // two-dimensional.
  ASSERT_EQ(cudaMallocMipmappedArray(&m, &ch, make_cudaExtent(8, 8, 0), 10), cudaSuccess);
  unsigned levels = 0;
  // Has no upper bound: the first level that does not exist ends the loop, so the count measures
  // what the runtime allocated.
  for (unsigned l = 0;; ++l) {
    cudaArray_t a = nullptr;
    if (cudaGetMipmappedArrayLevel(&a, m, l) != cudaSuccess) break;
    cudaExtent e{};
    // The arguments for format and flags are null because the extent alone is wanted.
    ASSERT_EQ(cudaArrayGetInfo(nullptr, &e, nullptr, a), cudaSuccess);
    EXPECT_EQ(e.width, size_t(8) >> l);
    EXPECT_EQ(e.height, size_t(8) >> l);
    // A level of one value makes the position within it irrelevant, so the result depends on the
    // level choice alone.
    std::vector<float> host(e.width * e.height, float(10 * (l + 1)));
    ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, host.data(), e.width * 4, e.width * 4, e.height, cudaMemcpyHostToDevice),
              cudaSuccess);
    ++levels;
  }
  EXPECT_EQ(levels, 4u) << "numLevels is clamped to 1 + floor(log2(8))";
  // The failed lookup that ended the loop left an error behind.
  cudaGetLastError();
  // The bias is added to the level of detail and the sum is held within lo and hi. Point mode then
  // rounds to the nearest level: 0.4 stays on level 0 and 0.6 goes to level 1. Linear mode blends
  // two levels, with the weight in 256ths as for texels: 1/3 becomes 85/256, giving about 13.32. A
  // level past the last one, such as 7, reads level 3.
  struct {
    cudaTextureFilterMode mip;
    float bias, lo, hi;
    float lod;
    float want;
  } cases[] = {
      {cudaFilterModePoint, 0, 0, 10, 0.0f, 10},   {cudaFilterModePoint, 0, 0, 10, 0.4f, 10},
      {cudaFilterModePoint, 0, 0, 10, 0.6f, 20},   {cudaFilterModePoint, 0, 0, 10, 2.0f, 30},
      {cudaFilterModePoint, 0, 0, 10, 7.0f, 40},   {cudaFilterModePoint, 0, 0, 10, -3.0f, 10},
      {cudaFilterModeLinear, 0, 0, 10, 0.5f, 15},  {cudaFilterModeLinear, 0, 0, 10, 1.25f, 22.5f},
      {cudaFilterModeLinear, 0, 0, 10, 1.0f / 3, 10 + 10 * 85.0f / 256},
      {cudaFilterModePoint, 1, 0, 10, 0.0f, 20},   {cudaFilterModePoint, 0, 0, 1, 3.0f, 20},
      {cudaFilterModePoint, 0, 2, 10, 0.0f, 30},   {cudaFilterModeLinear, 0.5f, 0, 10, 0.0f, 15},
  };
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeMipmappedArray;
  res.res.mipmap.mipmap = m;
  for (const auto& c : cases) {
    cudaTextureDesc td = {};
    td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModeLinear;
    // Normalised coordinates name the same place in each level, whatever its size.
    td.normalizedCoords = 1;
    td.mipmapFilterMode = c.mip;
    td.mipmapLevelBias = c.bias;
    td.minMipmapLevelClamp = c.lo;
    // Has to be set: left at zero it would hold every fetch on level 0.
    td.maxMipmapLevelClamp = c.hi;
    cudaTextureObject_t t = 0;
    ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
    query q = at(0.3f, 0.6f);
    q.level = c.lod;
    // A gradient of 2^lod texels of level 0 asks for the same level.
    query g = at(0.3f, 0.6f);
    // Gradients are in normalised coordinates, so a step of 2^lod texels is divided by the width
    // of 8.
    g.dx = make_float2(std::exp2(c.lod) / 8, 0);
    // Half as long as dx, so the longer of the two must decide the level; taking dy or a mean
    // would come out too low.
    g.dy = make_float2(0, std::exp2(c.lod - 1) / 8);
    const std::vector<float4> lod = run_fetches(t, fetch::lod2d, {q});
    const std::vector<float4> grad = run_fetches(t, fetch::grad2d, {g});
    EXPECT_EQ(lod[0].x, c.want) << "lod " << c.lod << ", bias " << c.bias << ", clamps [" << c.lo << ", " << c.hi
                                << "], mip filter " << c.mip;
    // A small tolerance, since the level has to be recovered from the gradient by a logarithm.
    EXPECT_FLOAT_EQ(grad[0].x, c.want) << "gradient for lod " << c.lod;
    cudaTextureDesc back = {};
    ASSERT_EQ(cudaGetTextureObjectTextureDesc(&back, t), cudaSuccess);
    EXPECT_EQ(back.maxMipmapLevelClamp, c.hi);
    EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  }
  EXPECT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, MipmappedCubesAndVolumesReadTheirLevels) {
  // Every texel of slice k of level l holds 10 (l + 1) + k; a 3-D array's
  // depth halves with its levels, a cube keeps its six faces.
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  // Non-zero flags mark the cube in the checks below; the volume has none.
  struct {
    cudaExtent e;
    unsigned flags;
    fetch f;
  } shapes[] = {{{8, 8, 6}, cudaArrayCubemap, fetch::cube_lod}, {{8, 8, 8}, 0, fetch::lod3d}};
  for (const auto& sh : shapes) {
    cudaMipmappedArray_t m = nullptr;
    ASSERT_EQ(cudaMallocMipmappedArray(&m, &ch, sh.e, 3, sh.flags), cudaSuccess);
    for (unsigned l = 0; l < 3; ++l) {
      cudaArray_t a = nullptr;
      ASSERT_EQ(cudaGetMipmappedArrayLevel(&a, m, l), cudaSuccess);
      cudaExtent e{};
      ASSERT_EQ(cudaArrayGetInfo(nullptr, &e, nullptr, a), cudaSuccess);
      EXPECT_EQ(e.width, size_t(8) >> l);
      // The volume's depths are 8, 4 and 2, while the cube has 6 faces at each level.
      EXPECT_EQ(e.depth, sh.flags ? size_t(6) : size_t(8) >> l);
      std::vector<float> host;
      for (size_t k = 0; k < e.depth; ++k)
        for (size_t i = 0; i < e.width * e.height; ++i) host.push_back(float(10 * (l + 1) + k));
      cudaMemcpy3DParms p = {};
      p.srcPtr = make_cudaPitchedPtr(host.data(), e.width * sizeof(float), e.width, e.height);
      p.dstArray = a;
      // The extent read back from the level is used as it stands, so one copy call fits both
      // shapes.
      p.extent = e;
      p.kind = cudaMemcpyHostToDevice;
      ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
    }
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeMipmappedArray;
    res.res.mipmap.mipmap = m;
    cudaTextureDesc td = {};
    td.normalizedCoords = 1;
    // The zeroed description would clamp the level of detail to 0 and hide the smaller levels.
    td.maxMipmapLevelClamp = 10;
    cudaTextureObject_t t = 0;
    ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
    std::vector<query> qs;
    for (float lod : {0.0f, 1.0f, 2.0f}) {
      // A cube's -y face (3); the 3-D array's middle, slice 0.5 of its depth.
      query q = sh.flags ? at(0.2f, -1.0f, 0.3f) : at(0.5f, 0.5f, 0.3f);
      q.level = lod;
      qs.push_back(q);
    }
    const std::vector<float4> got = run_fetches(t, sh.f, qs);
    for (int l = 0; l < 3; ++l) {
      // The depth coordinate 0.3 falls in slice 2 of 8, 1 of 4 and 0 of 2, so the volume gives 12,
      // 21 and 30. The cube stays on face 3 and gives 13, 23 and 33.
      const float slice = sh.flags ? 3.0f : std::floor(0.3f * float(8 >> l));
      EXPECT_EQ(got[size_t(l)].x, float(10 * (l + 1)) + slice) << (sh.flags ? "cube" : "volume") << ", level " << l;
    }
    EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
    // The levels belong to the mipmapped array, so freeing it is enough; they are not freed one by
    // one.
    EXPECT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
  }
}

// --- arrays and copies ----------------------------------------------------------------

TEST_F(CpuRuntimeTextures, ArraysKeepTheirDescriptionAndCopyInEveryShape) {
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<short2>();
  EXPECT_EQ(ch.x, 16);
  EXPECT_EQ(ch.y, 16);
  EXPECT_EQ(ch.z, 0);
  EXPECT_EQ(ch.f, cudaChannelFormatKindSigned);
  cudaArray_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaMalloc3DArray(&a, &ch, make_cudaExtent(5, 3, 2), cudaArraySurfaceLoadStore), cudaSuccess);
  ASSERT_EQ(cudaMalloc3DArray(&b, &ch, make_cudaExtent(5, 3, 2)), cudaSuccess);
  cudaChannelFormatDesc got_ch{};
  cudaExtent e{};
  // Starts from a value that no flag check accepts, so a query that does not write it is noticed.
  unsigned flags = 99;
  ASSERT_EQ(cudaArrayGetInfo(&got_ch, &e, &flags, a), cudaSuccess);
  EXPECT_EQ(got_ch.x, 16);
  EXPECT_EQ(got_ch.f, cudaChannelFormatKindSigned);
  EXPECT_EQ(e.width, 5u);
  EXPECT_EQ(e.height, 3u);
  EXPECT_EQ(e.depth, 2u);
  EXPECT_EQ(flags, unsigned(cudaArraySurfaceLoadStore));
  // Host -> array a (pitched, with padding), a -> b, b -> device -> host.
  std::vector<short2> host(8 * 3 * 2);
  // Host rows are 8 elements long though the array takes 5, so element (x, y, z) holds (3z + y) *
  // 8 + x, and a copy that ignored the pitch would show.
  for (size_t k = 0; k < host.size(); ++k) host[k] = make_short2(short(k), short(-short(k)));
  cudaMemcpy3DParms p = {};
  p.srcPtr = make_cudaPitchedPtr(host.data(), 8 * sizeof(short2), 8, 3);
  p.dstArray = a;
  p.extent = make_cudaExtent(5, 3, 2);
  p.kind = cudaMemcpyHostToDevice;
  ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  cudaMemcpy3DParms q = {};
  q.srcArray = a;
  q.dstArray = b;
  q.extent = make_cudaExtent(5, 3, 2);
  q.kind = cudaMemcpyDeviceToDevice;
  // Queued on the default stream; the copy out of b below uses the same stream and so comes after
  // it.
  ASSERT_EQ(cudaMemcpy3DAsync(&q, nullptr), cudaSuccess);
  cudaPitchedPtr dev{};
  // Pitched device memory has its width in bytes, unlike an array.
  ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(5 * sizeof(short2), 3, 2)), cudaSuccess);
  // Fills the block with a short of 0x7f7f, which is 32639 and far above the copied values, so
  // untouched elements can be told apart.
  ASSERT_EQ(cudaMemset3D(dev, 0x7f, make_cudaExtent(5 * sizeof(short2), 3, 2)), cudaSuccess);
  cudaMemcpy3DParms r = {};
  r.srcArray = b;
  // A position in an array counts elements, so this is element 1 of row 1.
  r.srcPos = make_cudaPos(1, 1, 0);
  r.dstPtr = dev;
  // A position in pitched memory has its x in bytes, so this is also element 1, in slice 1.
  r.dstPos = make_cudaPos(sizeof(short2), 0, 1);
  r.extent = make_cudaExtent(3, 2, 1);
  r.kind = cudaMemcpyDeviceToDevice;
  ASSERT_EQ(cudaMemcpy3D(&r), cudaSuccess);
  std::vector<short2> back(5 * 3 * 2);
  // Two slices of three rows lie one after the other, so a 2-D copy of 6 rows brings back both.
  ASSERT_EQ(cudaMemcpy2D(back.data(), 5 * sizeof(short2), dev.ptr, dev.pitch, 5 * sizeof(short2), 6,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const short2 v = back[size_t((z * 3 + y) * 5 + x)];
        // The region of 3 x 2 x 1 placed at x = 1, y = 0, z = 1. The element at (1, 0) there came
        // from (1, 1) of the source and holds 9.
        const bool copied = z == 1 && y < 2 && x >= 1 && x < 4;
        // (x, y) of slice 1 came from (x, y + 1) of slice 0 of the source.
        const short want = copied ? short((y + 1) * 8 + x) : short(0x7f7f);
        EXPECT_EQ(v.x, want) << "at " << x << ", " << y << ", " << z;
      }
  // A region past the array's end copies nothing and fails.
  r.extent = make_cudaExtent(5, 2, 1);
  // It starts at x = 1, so 5 elements would end at 6 in a row of 5.
  EXPECT_EQ(cudaMemcpy3D(&r), cudaErrorInvalidValue);
  // A row is 20 bytes; 16 bytes from byte 8 would end at 24.
  EXPECT_EQ(cudaMemcpy2DFromArray(back.data(), 10, a, 8, 0, 16, 1, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  // Two rows from row 2 would need a fourth row, and the array has three.
  EXPECT_EQ(cudaMemcpy2DToArray(a, 0, 2, host.data(), 20, 20, 2, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // A host pointer where the kind says device memory fails as other copies do.
  EXPECT_EQ(cudaMemcpy2DToArray(a, 0, 0, host.data(), 20, 20, 1, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
  // Rows of the first slice, both ways, and the older linear forms.
  std::vector<short2> row(5);
  ASSERT_EQ(cudaMemcpy2DFromArray(row.data(), 5 * sizeof(short2), b, 0, 2, 5 * sizeof(short2), 1,
                                  cudaMemcpyDeviceToHost),
            cudaSuccess);
  // Row 2 of the host data starts at 2 * 8 = 16.
  for (int x = 0; x < 5; ++x) EXPECT_EQ(row[size_t(x)].x, short(16 + x));
  ASSERT_EQ(cudaMemcpyFromArray(row.data(), b, 4 * sizeof(short2), 0, 2 * sizeof(short2), cudaMemcpyDeviceToHost),
            cudaSuccess);
  // The offset is element 4, the last of row 0; the next element of the span is the first of row
  // 1, which holds 8.
  EXPECT_EQ(row[0].x, 4);
  EXPECT_EQ(row[1].x, 8) << "the span runs on into the next row";
  // Puts row 1 of a over row 0 of b, so b's first element changes from 0 to 8 and the read below
  // can tell.
  ASSERT_EQ(cudaMemcpy2DArrayToArray(b, 0, 0, a, 0, 1, 5 * sizeof(short2), 1), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DFromArrayAsync(row.data(), 5 * sizeof(short2), b, 0, 0, 5 * sizeof(short2), 1,
                                       cudaMemcpyDeviceToHost, nullptr),
            cudaSuccess);
  // row may not be read before the asynchronous copy has finished.
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(row[0].x, 8);
  // Drops the errors left by the refused copies above.
  cudaGetLastError();
  EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(b), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(a), cudaErrorInvalidValue) << "an array is freed once";
  cudaGetLastError();
}

TEST_F(CpuRuntimeTextures, BadDescriptionsAreRefused) {
  // The first rows have bad formats: three channels, a 24-bit channel, an 8-bit float, channels of
  // unequal width, and no kind. The next have shapes that do not fit their flags, such as a
  // cubemap that is not square or not 6 deep, or a layered array with no layers. The last three
  // are one past a size limit.
  struct {
    cudaChannelFormatDesc ch;
    cudaExtent e;
    unsigned flags;
    cudaError_t want;
  } arrays[] = {
      {cudaCreateChannelDesc(32, 32, 32, 0, cudaChannelFormatKindFloat), {4, 4, 0}, 0, cudaErrorInvalidChannelDescriptor},
      {cudaCreateChannelDesc(24, 0, 0, 0, cudaChannelFormatKindUnsigned), {4, 0, 0}, 0, cudaErrorInvalidChannelDescriptor},
      {cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindFloat), {4, 0, 0}, 0, cudaErrorInvalidChannelDescriptor},
      {cudaCreateChannelDesc(16, 8, 0, 0, cudaChannelFormatKindSigned), {4, 0, 0}, 0, cudaErrorInvalidChannelDescriptor},
      {cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindNone), {4, 0, 0}, 0, cudaErrorInvalidChannelDescriptor},
      {cudaCreateChannelDesc<float>(), {0, 4, 0}, 0, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 3, 6}, cudaArrayCubemap, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 5}, cudaArrayCubemap, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 0}, cudaArrayLayered, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 2}, cudaArrayTextureGather, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 0}, cudaArraySparse, cudaErrorNotSupported},
      {cudaCreateChannelDesc<float>(), {4, 4, 0}, 0x1000, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {131073, 1, 0}, 0, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 16385}, 0, cudaErrorInvalidValue},
      {cudaCreateChannelDesc<float>(), {4, 4, 2049}, cudaArrayLayered, cudaErrorInvalidValue},
  };
  for (const auto& c : arrays) {
    cudaArray_t a = nullptr;
    EXPECT_EQ(cudaMalloc3DArray(&a, &c.ch, c.e, c.flags), c.want)
        << c.ch.x << "/" << c.ch.y << "/" << c.ch.z << " kind " << c.ch.f << ", flags " << c.flags;
    // A refused allocation must leave the handle as it was.
    EXPECT_EQ(a, nullptr);
  }
  cudaGetLastError();

  cudaChannelFormatDesc u8 = cudaCreateChannelDesc<unsigned char>(), i32 = cudaCreateChannelDesc<int>();
  cudaArray_t bytes = nullptr, ints = nullptr;
  ASSERT_EQ(cudaMallocArray(&bytes, &u8, 4, 4), cudaSuccess);
  ASSERT_EQ(cudaMallocArray(&ints, &i32, 4, 4), cudaSuccess);
  // Returns the error alone and destroys an object that was made, so the checks below leave
  // nothing behind.
  auto create = [](cudaArray_t a, cudaTextureFilterMode f, cudaTextureReadMode r) {
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = a;
    cudaTextureDesc d = {};
    d.filterMode = f;
    d.readMode = r;
    cudaTextureObject_t t = 0;
    const cudaError_t e = cudaCreateTextureObject(&t, &res, &d, nullptr);
    if (e == cudaSuccess) cudaDestroyTextureObject(t);
    return e;
  };
  // Blending whole numbers gives fractions, so linear filtering needs a texture that reads as
  // float. The next line shows the same bytes accepted once they are normalised.
  EXPECT_EQ(create(bytes, cudaFilterModeLinear, cudaReadModeElementType), cudaErrorInvalidFilterSetting);
  EXPECT_EQ(create(bytes, cudaFilterModeLinear, cudaReadModeNormalizedFloat), cudaSuccess);
  // 32-bit integers have no normalised form, so the read mode is refused whatever the filter.
  EXPECT_EQ(create(ints, cudaFilterModePoint, cudaReadModeNormalizedFloat), cudaErrorInvalidNormSetting);
  EXPECT_EQ(create(ints, cudaFilterModePoint, cudaReadModeElementType), cudaSuccess);
  EXPECT_EQ(create(nullptr, cudaFilterModePoint, cudaReadModeElementType), cudaErrorInvalidResourceHandle);

  // Linear memory must be one live device block; a view is not offered.
  std::vector<float> host(16);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeLinear;
  // Host memory of the right size, so the place of the memory is the one thing wrong with this
  // description.
  res.res.linear.devPtr = host.data();
  res.res.linear.desc = cudaCreateChannelDesc<float>();
  res.res.linear.sizeInBytes = 64;
  cudaTextureDesc td = {};
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaErrorInvalidValue);
  res.resType = cudaResourceTypeArray;
  // The array replaces the linear description in the same union; res keeps this form for the rest
  // of the test.
  res.res.array.array = bytes;
  cudaResourceViewDesc view = {};
  // Even an empty view is refused, since it is the pointer being there that asks for one.
  EXPECT_EQ(cudaCreateTextureObject(&t, &res, &td, &view), cudaErrorNotSupported);
  // A surface needs cudaArraySurfaceLoadStore.
  cudaSurfaceObject_t s = 0;
  // bytes was allocated without flags, and the message must name the one it lacks.
  EXPECT_EQ(cudaCreateSurfaceObject(&s, &res), cudaErrorInvalidValue);
  EXPECT_NE(std::string(cudaGetErrorString(cudaErrorInvalidValue)).find("cudaArraySurfaceLoadStore"),
            std::string::npos);
  // A destroyed object is no object.
  ASSERT_EQ(cudaCreateTextureObject(&t, &res, &td, nullptr), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  // The handle is looked up rather than followed, so a second destroy is an error and not a crash.
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaErrorInvalidValue);
  cudaTextureDesc back = {};
  EXPECT_EQ(cudaGetTextureObjectTextureDesc(&back, t), cudaErrorInvalidValue);
  cudaGetLastError();
  EXPECT_EQ(cudaFreeArray(bytes), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(ints), cudaSuccess);
}

TEST_F(CpuRuntimeTextures, FetchesOfAStaleOrMismatchedObjectFailTheLaunch) {
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, 4, 4), cudaSuccess);
  const cudaTextureObject_t t = make_texture(a, cudaAddressModeClamp, cudaFilterModePoint, false);
  // The object is live but its array has the wrong number of dimensions, which shows when the
  // kernel fetches; the launch fails.
  run_fetches(t, fetch::tex1d, {at(0)}, cudaErrorLaunchFailure);
  EXPECT_NE(std::string(cudaGetErrorString(cudaErrorLaunchFailure)).find("tex1D reads a 1-D array but the object is over a 2-D"),
            std::string::npos)
      << cudaGetErrorString(cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  // The same handle after its destruction: a different error, since no object is behind it now. It
  // also shows that the runtime takes launches after the failure above.
  run_fetches(t, fetch::tex2d, {at(0, 0)}, cudaErrorIllegalAddress);
  const std::string text = cudaGetErrorString(cudaErrorIllegalAddress);
  EXPECT_NE(text.find("kernel fetch_kf: tex2D"), std::string::npos) << text;
  EXPECT_NE(text.find("no live texture object"), std::string::npos) << text;
  // One query means that the first thread of the first block makes the fetch.
  EXPECT_NE(text.find("thread (0,0,0) of block (0,0,0)"), std::string::npos) << text;
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

#if defined(KYLCU_CPURT_ASAN)
// A fetch is a plain load of the texture's memory: one from linear memory
// freed since the texture was made is the sanitizer's to report.
TEST_F(CpuRuntimeTextures, AFetchOfFreedLinearMemoryIsReportedByTheSanitizer) {
  // The child process runs the test program afresh instead of going on from a fork, which would
  // carry over just one of the runtime's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole sequence runs in the child, so the parent's memory is untouched; the pattern is
  // looked for in what the child wrote to its error output.
  EXPECT_DEATH(
      {
        float* d = nullptr;
        cudaMalloc(&d, 64 * sizeof(float));
        cudaResourceDesc res = {};
        res.resType = cudaResourceTypeLinear;
        res.res.linear.devPtr = d;
        res.res.linear.desc = cudaCreateChannelDesc<float>();
        res.res.linear.sizeInBytes = 64 * sizeof(float);
        cudaTextureDesc td = {};
        cudaTextureObject_t t = 0;
        cudaCreateTextureObject(&t, &res, &td, nullptr);
        cudaFree(d);
        run_fetches(t, fetch::linear, {at(3)});
      },
      "heap-use-after-free");
}
#endif

TEST_F(CpuRuntimeTextures, DeviceResetTakesTheArraysAndObjectsWithIt) {
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a = nullptr;
  cudaMipmappedArray_t m = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, 8, 8, cudaArraySurfaceLoadStore), cudaSuccess);
  ASSERT_EQ(cudaMallocMipmappedArray(&m, &ch, make_cudaExtent(8, 8, 0), 2), cudaSuccess);
  const cudaTextureObject_t t = make_texture(a, cudaAddressModeClamp, cudaFilterModePoint, false);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = a;
  cudaSurfaceObject_t s = 0;
  ASSERT_EQ(cudaCreateSurfaceObject(&s, &res), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // Compares with the fixture's count blocks0_, so it catches a block of the array or the
  // mipmapped array that outlived the reset.
  EXPECT_EQ(kylcu_cpurt::hooks::live_blocks(), blocks0_) << "the arrays' blocks went with the device";
  // The handles from before the reset are refused like destroyed ones, so a late clean-up gives an
  // error and frees nothing twice. This is why the test ends without the usual releases.
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDestroySurfaceObject(s), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeArray(a), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeMipmappedArray(m), cudaErrorInvalidValue);
  cudaGetLastError();
}

// --- surfaces -------------------------------------------------------------------------

struct surf_op {
  int x, y;  // x in bytes
  cudaSurfaceBoundaryMode mode;
  // Zero asks for a read and anything else is the value to write, so this kernel cannot write a
  // zero.
  int value;
};

// Does one operation for each thread. A read is stored at the place of its operation in ops, and a
// write leaves its slot in reads alone. It needs one block of at least n threads.
__global__ void surf_write_kf(cudaSurfaceObject_t s, const surf_op* ops, int* reads, int n) {
  const int k = int(threadIdx.x);
  if (k >= n) return;
  const surf_op op = ops[k];
  if (op.value != 0)
    surf2Dwrite(op.value, s, op.x, op.y, op.mode);
  else
    reads[k] = surf2Dread<int>(s, op.x, op.y, op.mode);
}

TEST_F(CpuRuntimeTextures, SurfaceAccessesHonourEachBoundaryMode) {
  constexpr int w = 4, h = 3;
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<int>();
  cudaArray_t a = nullptr;
  ASSERT_EQ(cudaMallocArray(&a, &ch, w, h, cudaArraySurfaceLoadStore), cudaSuccess);
  cudaResourceDesc res = {};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = a;
  cudaSurfaceObject_t s = 0;
  ASSERT_EQ(cudaCreateSurfaceObject(&s, &res), cudaSuccess);
  // Byte offsets divide by 4 to give the column: 12 is column 3, the last, and 16 is the first
  // past the row. In clamp mode byte -8 in row 5 lands on column 0 of row 2; in zero mode an
  // outside write is dropped and an outside read gives 0.
  struct {
    surf_op op;
    int wx, wy;  // the element it lands on or reads; -1: none
    int read;    // what a read gives
  } cases[] = {
      {{0, 0, cudaBoundaryModeTrap, 5}, 0, 0, 0},       {{12, 2, cudaBoundaryModeTrap, 6}, 3, 2, 0},
      {{16, 0, cudaBoundaryModeZero, 7}, -1, -1, 0},    {{-4, 1, cudaBoundaryModeZero, 7}, -1, -1, 0},
      {{16, 1, cudaBoundaryModeClamp, 8}, 3, 1, 0},     {{-8, 5, cudaBoundaryModeClamp, 9}, 0, 2, 0},
      {{4, 9, cudaBoundaryModeClamp, 10}, 1, 2, 0},     {{12, 2, cudaBoundaryModeZero, 0}, 3, 2, 6},
      {{40, 2, cudaBoundaryModeZero, 0}, -1, -1, 0},    {{40, 1, cudaBoundaryModeClamp, 0}, 3, 1, 8},
  };
  int* reads = nullptr;
  surf_op* ops = nullptr;
  constexpr int n = int(sizeof cases / sizeof cases[0]);
  ASSERT_EQ(cudaMalloc(&reads, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&ops, n * sizeof(surf_op)), cudaSuccess);
  // Sets the slots to -1, so a read that gives 0 differs from one that did not happen.
  ASSERT_EQ(cudaMemset(reads, 0xff, n * sizeof(int)), cudaSuccess);
  std::vector<int> zeros(w * h, 0);
  // A new array has no defined contents, and the comparison below covers every element.
  ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, zeros.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice), cudaSuccess);
  // Writes first, then reads of what they left.
  std::vector<int> want(w * h, 0);
  // Two launches with a synchronisation between them, since operations within one launch have no
  // order. It also makes it possible to fill ops again for the second.
  for (int phase = 0; phase < 2; ++phase) {
    std::vector<surf_op> host;
    for (const auto& c : cases)
      if ((c.op.value != 0) == (phase == 0)) host.push_back(c.op);
    ASSERT_EQ(cudaMemcpy(ops, host.data(), host.size() * sizeof(surf_op), cudaMemcpyHostToDevice), cudaSuccess);
    KYLCU_LAUNCH(surf_write_kf, 1, 32)(s, ops, reads, int(host.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  for (const auto& c : cases)
    if (c.op.value != 0 && c.wx >= 0) want[size_t(c.wy * w + c.wx)] = c.op.value;
  std::vector<int> got(w * h);
  ASSERT_EQ(cudaMemcpy2DFromArray(got.data(), w * 4, a, 0, 0, w * 4, h, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(got, want);
  std::vector<int> got_reads(n);
  ASSERT_EQ(cudaMemcpy(got_reads.data(), reads, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  // The second launch received the reads packed together, so their results sit at 0, 1 and 2
  // rather than at their places in cases.
  int r = 0;
  for (const auto& c : cases)
    if (c.op.value == 0) {
      EXPECT_EQ(got_reads[size_t(r)], c.read) << "read at byte " << c.op.x << ", row " << c.op.y;
      ++r;
    }

  // Trap: the launch fails at the next synchronisation, naming the access,
  // the kernel, the thread and the block; the process goes on.
  const surf_op bad[2] = {{0, 0, cudaBoundaryModeTrap, 1}, {14, 1, cudaBoundaryModeTrap, 2}};
  // Thread 0 stays inside; thread 1 writes 4 bytes at byte 14 of a 16-byte row, so its access runs
  // to byte 18.
  ASSERT_EQ(cudaMemcpy(ops, bad, sizeof bad, cudaMemcpyHostToDevice), cudaSuccess);
  KYLCU_LAUNCH(surf_write_kf, 1, 2)(s, ops, reads, 2);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string text = cudaGetErrorString(cudaErrorIllegalAddress);
  EXPECT_NE(text.find("kernel surf_write_kf: surf2Dwrite of 4 bytes at byte 14, row 1"), std::string::npos) << text;
  EXPECT_NE(text.find("thread (1,0,0) of block (0,0,0)"), std::string::npos) << text;
  // Reading the last error also clears it, so the synchronisation on the next line starts clean.
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "the synchronisation set it as the last error";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the failure is reported once";

  cudaResourceDesc back = {};
  ASSERT_EQ(cudaGetSurfaceObjectResourceDesc(&back, s), cudaSuccess);
  EXPECT_EQ(back.res.array.array, a);
  EXPECT_EQ(cudaDestroySurfaceObject(s), cudaSuccess);
  cudaFree(reads);
  cudaFree(ops);
  EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

// Writes through four surface shapes and reads back through the same ones. Must run as one block
// of two threads, since the neighbour is found modulo 2.
__global__ void surf_shapes_kf(cudaSurfaceObject_t s1, cudaSurfaceObject_t s3, cudaSurfaceObject_t sl,
                               cudaSurfaceObject_t sc, float* out) {
  const int x = int(threadIdx.x);
  // The first coordinate is in bytes, so thread x writes float x. The base of 0, 100, 200 or 300
  // shows which surface a value came from.
  surf1Dwrite(float(x), s1, x * 4);
  surf3Dwrite(float(100 + x), s3, x * 4, 1, 2);
  surf2DLayeredwrite(float(200 + x), sl, x * 4, 0, 1);
  // Row 1 of face 5, the last face, so the face number has to count for the write to land there.
  surfCubemapwrite(float(300 + x), sc, x * 4, 1, 5);
  // Without this a thread could read before its neighbour has written.
  __syncthreads();
  // Each thread reads its neighbour's writes back through the same shapes.
  const int y = (x + 1) % 2;
  out[x * 4 + 0] = surf1Dread<float>(s1, y * 4);
  float v = 0;
  // The form that returns through a pointer; the other reads here return the value.
  surf3Dread(&v, s3, y * 4, 1, 2);
  out[x * 4 + 1] = v;
  out[x * 4 + 2] = surf2DLayeredread<float>(sl, y * 4, 0, 1);
  out[x * 4 + 3] = surfCubemapread<float>(sc, y * 4, 1, 5);
}

TEST_F(CpuRuntimeTextures, SurfacesOfEveryShapeWriteWhereTheyRead) {
  cudaChannelFormatDesc ch = cudaCreateChannelDesc<float>();
  cudaArray_t a1 = nullptr, a3 = nullptr, al = nullptr, ac = nullptr;
  // Height 0 makes it one-dimensional, as surf1Dwrite needs.
  ASSERT_EQ(cudaMallocArray(&a1, &ch, 2, 0, cudaArraySurfaceLoadStore), cudaSuccess);
  ASSERT_EQ(cudaMalloc3DArray(&a3, &ch, make_cudaExtent(2, 2, 3), cudaArraySurfaceLoadStore), cudaSuccess);
  // Height 1, not 0, makes it a 2-D layered array of one row, to match the 2-D layered calls.
  ASSERT_EQ(cudaMalloc3DArray(&al, &ch, make_cudaExtent(2, 1, 2), cudaArraySurfaceLoadStore | cudaArrayLayered),
            cudaSuccess);
  ASSERT_EQ(cudaMalloc3DArray(&ac, &ch, make_cudaExtent(2, 2, 6), cudaArraySurfaceLoadStore | cudaArrayCubemap),
            cudaSuccess);
  cudaSurfaceObject_t s[4] = {};
  // Keeps the order of the kernel's surface arguments.
  cudaArray_t arrays[4] = {a1, a3, al, ac};
  for (int k = 0; k < 4; ++k) {
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = arrays[k];
    ASSERT_EQ(cudaCreateSurfaceObject(&s[k], &res), cudaSuccess);
  }
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 8 * sizeof(float)), cudaSuccess);
  KYLCU_LAUNCH(surf_shapes_kf, 1, 2)(s[0], s[1], s[2], s[3], out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  float got[8];
  ASSERT_EQ(cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int x = 0; x < 2; ++x) {
    const int y = (x + 1) % 2;
    // Thread 0 must hold 1, 101, 201 and 301, and thread 1 must hold 0, 100, 200 and 300.
    EXPECT_EQ(got[x * 4 + 0], float(y));
    EXPECT_EQ(got[x * 4 + 1], float(100 + y));
    EXPECT_EQ(got[x * 4 + 2], float(200 + y));
    EXPECT_EQ(got[x * 4 + 3], float(300 + y));
  }
  // The 3-D write went to slice 2, row 1: a 3-D copy out finds it there.
  float slab[2] = {0, 0};
  cudaMemcpy3DParms p = {};
  p.srcArray = a3;
  // Column 0, row 1, slice 2, in elements. Reading by another route shows that the surface wrote
  // to the right place, which a read through the same shape cannot.
  p.srcPos = make_cudaPos(0, 1, 2);
  p.dstPtr = make_cudaPitchedPtr(slab, sizeof slab, 2, 1);
  p.extent = make_cudaExtent(2, 1, 1);
  p.kind = cudaMemcpyDeviceToHost;
  ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  EXPECT_EQ(slab[0], 100.0f);
  EXPECT_EQ(slab[1], 101.0f);
  for (cudaSurfaceObject_t o : s) EXPECT_EQ(cudaDestroySurfaceObject(o), cudaSuccess);
  for (cudaArray_t a : arrays) EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
  cudaFree(out);
}

}  // namespace
