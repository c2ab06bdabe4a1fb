// Cooperative groups on the CPU runtime: the block, tiles of it, the
// threads of a warp that arrive together, and the grid of a cooperative
// launch, with their synchronisations, shuffles, votes and reductions.
// Tiles up to a warp are warp operations over the tile's lanes; larger ones
// meet in the runtime's group synchronisation and exchange values through
// the block's scratch words. Included by cooperative_groups.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cpurt/kylcu_cpurt.hpp"

namespace kylcu_cpurt::groups {

inline unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }

// The lanes of the calling thread's warp that exist in this block.
inline unsigned warp_lanes() {
  const unsigned n = block_threads(), first = block_rank() & ~31u;
  const unsigned left = n - first;
  return left >= 32 ? 0xffffffffu : (1u << left) - 1;
}

// Values of any trivially copyable type through the warp, eight bytes at
// a time, as CUDA's group shuffles take any type.
template <class T>
T shfl_any(int kind, unsigned mask, const T& var, int param, int width) {
  static_assert(std::is_trivially_copyable<T>::value, "group shuffles move trivially copyable values");
  T out;
  unsigned char in[sizeof(T)], res[sizeof(T)];
  std::memcpy(in, &var, sizeof(T));
  for (size_t off = 0; off < sizeof(T); off += 8) {
    uint64_t bits = 0;
    const size_t n = sizeof(T) - off < 8 ? sizeof(T) - off : 8;
    std::memcpy(&bits, in + off, n);
    bits = warp_op(kind, mask, bits, param, width);
    std::memcpy(res + off, &bits, n);
  }
  std::memcpy(&out, res, sizeof(T));
  return out;
}

// The i-th set bit of m (i counted from 0), or 32.
inline unsigned nth_lane(unsigned m, unsigned i) {
  for (unsigned l = 0; l < 32; ++l)
    if ((m >> l & 1u) && i-- == 0) return l;
  return 32;
}

inline int popc(unsigned m) { return __popc(m); }

// A tile of more than a warp's threads: each thread writes its value to the
// block's scratch words, the tile meets, and each reads what it asks for.
template <class T>
T big_exchange(unsigned base, unsigned size, const T& var, unsigned src_rank, bool valid) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                "shuffles over tiles larger than a warp move values of up to eight bytes");
  uint64_t* scratch = group_scratch();
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  const unsigned me = block_rank();
  scratch[me] = bits;
  group_sync(base, size);
  const uint64_t got = scratch[base + (valid ? src_rank : me - base)];
  group_sync(base, size);
  T out;
  std::memcpy(&out, &got, sizeof(T));
  return out;
}

}  // namespace kylcu_cpurt::groups

namespace cooperative_groups {

class thread_block {
 public:
  static void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    const ::kylcu_cpurt::barrier_site site{file, line, 0};
    ::kylcu_cpurt::syncthreads_at(&site, 0);
  }
  static void barrier_wait(const char* file = __builtin_FILE(), int line = __builtin_LINE()) { sync(file, line); }
  static unsigned int thread_rank() { return ::kylcu_cpurt::groups::block_rank(); }
  static unsigned int size() { return ::kylcu_cpurt::groups::block_threads(); }
  static unsigned int num_threads() { return size(); }
  static dim3 group_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  static dim3 thread_index() { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
  static dim3 dim_threads() { return blockDim; }
  static dim3 group_dim() { return blockDim; }
  static bool is_valid() { return true; }
};

inline thread_block this_thread_block() { return thread_block(); }

// Room for tiles larger than a warp on older devices; the CPU runtime keeps
// its own.
template <unsigned int MaxBlockSize = 1024>
struct block_tile_memory {
  alignas(16) unsigned char reserved[16];
};
template <unsigned int MaxBlockSize>
thread_block this_thread_block(block_tile_memory<MaxBlockSize>&) {
  return thread_block();
}

// A group whose size is known at run time: a block, a tile of it, or a
// warp's coalesced threads.
class thread_group {
 public:
  thread_group(unsigned base, unsigned size, unsigned mask) : base_(base), size_(size), mask_(mask) {}

  void sync() const {
    if (size_ > 32)
      ::kylcu_cpurt::group_sync(base_, size_);
    else
      __syncwarp(mask_);
  }
  unsigned long long size() const { return size_; }
  unsigned long long num_threads() const { return size_; }
  unsigned long long thread_rank() const {
    if (size_ > 32) return ::kylcu_cpurt::groups::block_rank() - base_;
    const unsigned lane = ::kylcu_cpurt::groups::block_rank() & 31u;
    return unsigned(__popc(mask_ & ((1u << lane) - 1)));
  }
  bool is_valid() const { return size_ > 0; }

 protected:
  unsigned base_, size_, mask_;  // the first thread (tiles over a warp), threads, lanes (within a warp)
};

template <unsigned int Size, class ParentT = void>
class thread_block_tile;

namespace detail {

template <unsigned int Size>
struct tile_shape {
  static_assert(Size >= 1 && Size <= 1024 && (Size & (Size - 1)) == 0,
                "a tile's size is a power of two up to 1024");
  static constexpr bool in_warp = Size <= 32;
};

}  // namespace detail

// Tiles of at most a warp: the tile's lanes meet in warp operations.
template <unsigned int Size>
class thread_block_tile_base {
 public:
  static constexpr unsigned int num_threads_static = Size;

  void sync() const {
    if constexpr (Size <= 32)
      __syncwarp(mask());
    else
      ::kylcu_cpurt::group_sync(base(), Size);
  }
  unsigned long long size() const { return Size; }
  unsigned long long num_threads() const { return Size; }
  unsigned long long thread_rank() const { return ::kylcu_cpurt::groups::block_rank() & (Size - 1); }
  unsigned long long meta_group_rank() const { return ::kylcu_cpurt::groups::block_rank() / Size; }
  unsigned long long meta_group_size() const {
    return (::kylcu_cpurt::groups::block_threads() + Size - 1) / Size;
  }
  bool is_valid() const { return true; }

  template <class T>
  T shfl(T var, unsigned int src_rank) const {
    if constexpr (Size <= 32)
      return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask(), var, int(src_rank), int(Size));
    else
      return ::kylcu_cpurt::groups::big_exchange(base(), Size, var, src_rank % Size, true);
  }
  template <class T>
  T shfl_up(T var, unsigned int delta) const {
    if constexpr (Size <= 32) {
      return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_up, mask(), var, int(delta), int(Size));
    } else {
      const unsigned r = unsigned(thread_rank());
      return ::kylcu_cpurt::groups::big_exchange(base(), Size, var, r - delta, r >= delta);
    }
  }
  template <class T>
  T shfl_down(T var, unsigned int delta) const {
    if constexpr (Size <= 32) {
      return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_down, mask(), var, int(delta), int(Size));
    } else {
      const unsigned r = unsigned(thread_rank());
      return ::kylcu_cpurt::groups::big_exchange(base(), Size, var, r + delta, r + delta < Size);
    }
  }
  template <class T>
  T shfl_xor(T var, unsigned int lane_mask) const {
    if constexpr (Size <= 32) {
      return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_xor, mask(), var, int(lane_mask), int(Size));
    } else {
      const unsigned r = unsigned(thread_rank());
      return ::kylcu_cpurt::groups::big_exchange(base(), Size, var, r ^ lane_mask, (r ^ lane_mask) < Size);
    }
  }
  int any(int predicate) const {
    static_assert(Size <= 32, "votes are over tiles of at most a warp");
    return __any_sync(mask(), predicate);
  }
  int all(int predicate) const {
    static_assert(Size <= 32, "votes are over tiles of at most a warp");
    return __all_sync(mask(), predicate);
  }
  unsigned int ballot(int predicate) const {
    static_assert(Size <= 32, "votes are over tiles of at most a warp");
    return __ballot_sync(mask(), predicate) >> lane_base();
  }
  template <class T>
  unsigned int match_any(T value) const {
    static_assert(Size <= 32, "matches are over tiles of at most a warp");
    uint64_t bits = 0, all_bits[32];
    std::memcpy(&bits, &value, sizeof(T) < 8 ? sizeof(T) : 8);
    ::kylcu_cpurt::warp_gather(mask(), bits, all_bits);
    unsigned m = 0;
    for (unsigned l = 0; l < 32; ++l)
      if ((mask() >> l & 1u) && all_bits[l] == bits) m |= 1u << l;
    return m >> lane_base();
  }
  template <class T>
  unsigned int match_all(T value, int& pred) const {
    const unsigned m = match_any(value);
    pred = m == (mask() >> lane_base());
    return pred ? m : 0u;
  }

 protected:
  static unsigned lane_base() { return (::kylcu_cpurt::groups::block_rank() & 31u) & ~(Size - 1); }
  static unsigned mask() {
    const unsigned lanes = Size >= 32 ? 0xffffffffu : ((1u << Size) - 1) << lane_base();
    return lanes & ::kylcu_cpurt::groups::warp_lanes();
  }
  static unsigned base() { return ::kylcu_cpurt::groups::block_rank() & ~(Size - 1); }
};

template <unsigned int Size, class ParentT>
class thread_block_tile : public thread_block_tile_base<Size> {
 public:
  operator thread_group() const {
    if (Size > 32) return thread_group(this->base(), Size, 0);
    return thread_group(0, Size, this->mask());
  }
  operator thread_block_tile<Size, void>() const { return thread_block_tile<Size, void>(); }
};

template <unsigned int Size>
class thread_block_tile<Size, void> : public thread_block_tile_base<Size> {
 public:
  operator thread_group() const {
    if (Size > 32) return thread_group(this->base(), Size, 0);
    return thread_group(0, Size, this->mask());
  }
};

template <unsigned int Size, class ParentT>
thread_block_tile<Size, ParentT> tiled_partition(const ParentT&) {
  (void)detail::tile_shape<Size>{};
  return thread_block_tile<Size, ParentT>();
}

// A tile of a size known at run time: a power of two up to the block.
inline thread_group tiled_partition(const thread_group& parent, unsigned int tilesz) {
  (void)parent;
  const unsigned rank = ::kylcu_cpurt::groups::block_rank();
  if (tilesz > 32) return thread_group(rank & ~(tilesz - 1), tilesz, 0);
  const unsigned base = (rank & 31u) & ~(tilesz - 1);
  const unsigned lanes = tilesz >= 32 ? 0xffffffffu : ((1u << tilesz) - 1) << base;
  return thread_group(0, tilesz, lanes & ::kylcu_cpurt::groups::warp_lanes());
}
inline thread_group tiled_partition(const thread_block&, unsigned int tilesz) {
  return tiled_partition(thread_group(0, ::kylcu_cpurt::groups::block_threads(), 0), tilesz);
}

inline thread_block_tile<1> this_thread() { return thread_block_tile<1>(); }

// The threads of the warp that reach this place together.
class coalesced_group {
 public:
  explicit coalesced_group(unsigned mask) : mask_(mask) {}

  void sync() const { __syncwarp(mask_); }
  unsigned long long size() const { return unsigned(__popc(mask_)); }
  unsigned long long num_threads() const { return size(); }
  unsigned long long thread_rank() const { return unsigned(__popc(mask_ & ((1u << lane()) - 1))); }
  unsigned long long meta_group_rank() const { return 0; }
  unsigned long long meta_group_size() const { return 1; }
  bool is_valid() const { return mask_ != 0; }

  template <class T>
  T shfl(T var, unsigned int src_rank) const {
    const unsigned src = ::kylcu_cpurt::groups::nth_lane(mask_, src_rank % unsigned(size()));
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  template <class T>
  T shfl_up(T var, unsigned int delta) const {
    const unsigned r = unsigned(thread_rank());
    const unsigned src = r >= delta ? ::kylcu_cpurt::groups::nth_lane(mask_, r - delta) : lane();
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  template <class T>
  T shfl_down(T var, unsigned int delta) const {
    const unsigned r = unsigned(thread_rank());
    const unsigned src = r + delta < size() ? ::kylcu_cpurt::groups::nth_lane(mask_, r + delta) : lane();
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  int any(int predicate) const { return __any_sync(mask_, predicate); }
  int all(int predicate) const { return __all_sync(mask_, predicate); }
  // Bit i for the thread of rank i.
  unsigned int ballot(int predicate) const {
    const unsigned v = __ballot_sync(mask_, predicate);
    unsigned out = 0, i = 0;
    for (unsigned l = 0; l < 32; ++l)
      if (mask_ >> l & 1u) out |= ((v >> l) & 1u) << i++;
    return out;
  }
  template <class T>
  unsigned int match_any(T value) const {
    uint64_t bits = 0, all_bits[32];
    std::memcpy(&bits, &value, sizeof(T) < 8 ? sizeof(T) : 8);
    ::kylcu_cpurt::warp_gather(mask_, bits, all_bits);
    unsigned out = 0, i = 0;
    for (unsigned l = 0; l < 32; ++l)
      if (mask_ >> l & 1u) out |= unsigned(all_bits[l] == bits) << i++;
    return out;
  }
  template <class T>
  unsigned int match_all(T value, int& pred) const {
    const unsigned m = match_any(value);
    const unsigned full = size() >= 32 ? 0xffffffffu : (1u << size()) - 1;
    pred = m == full;
    return pred ? m : 0u;
  }

  unsigned lanes() const { return mask_; }

  operator thread_group() const { return thread_group(0, unsigned(size()), mask_); }

 private:
  static unsigned lane() { return ::kylcu_cpurt::groups::block_rank() & 31u; }
  unsigned mask_;
};

__attribute__((always_inline)) inline coalesced_group coalesced_threads(const char* file = __builtin_FILE(),
                                                                        int line = __builtin_LINE()) {
  return coalesced_group(::kylcu_cpurt::activemask_at(file, line, __builtin_return_address(0)));
}

// All the threads of a cooperative launch (cudaLaunchCooperativeKernel).
class grid_group {
 public:
  static void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ::kylcu_cpurt::grid_sync_at(file, line);
  }
  static bool is_valid() { return ::kylcu_cpurt::in_cooperative_launch(); }
  static unsigned long long block_rank() {
    return blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z);
  }
  static unsigned long long num_blocks() { return 1ull * gridDim.x * gridDim.y * gridDim.z; }
  static unsigned long long thread_rank() {
    return block_rank() * ::kylcu_cpurt::groups::block_threads() + ::kylcu_cpurt::groups::block_rank();
  }
  static unsigned long long size() { return num_blocks() * ::kylcu_cpurt::groups::block_threads(); }
  static unsigned long long num_threads() { return size(); }
  static dim3 group_dim() { return gridDim; }
  static dim3 dim_blocks() { return gridDim; }
  static dim3 block_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
};

inline grid_group this_grid() { return grid_group(); }

template <class Group>
void sync(const Group& g) {
  g.sync();
}
inline void sync(const thread_block&, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  thread_block::sync(file, line);
}
inline void sync(const grid_group&, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  grid_group::sync(file, line);
}

template <class Group>
unsigned long long thread_rank(const Group& g) {
  return g.thread_rank();
}
template <class Group>
unsigned long long group_size(const Group& g) {
  return g.size();
}

// Collective copies finish by cg::wait; here the copy is made at once by
// one thread of the group, and the wait is the group's synchronisation.
template <class Group>
void memcpy_async(const Group& g, void* dst, const void* src, size_t bytes) {
  if (g.thread_rank() == 0) std::memcpy(dst, src, bytes);
}
template <class Group, class T>
void memcpy_async(const Group& g, T* dst, const T* src, size_t bytes) {
  memcpy_async(g, static_cast<void*>(dst), static_cast<const void*>(src), bytes);
}
template <class Group>
void wait(const Group& g) {
  g.sync();
}
template <unsigned int N, class Group>
void wait_prior(const Group& g) {
  g.sync();
}

// The functions cg::reduce and the scans combine with.
template <class T>
struct plus {
  T operator()(T a, T b) const { return a + b; }
};
template <class T>
struct less {
  T operator()(T a, T b) const { return b < a ? b : a; }
};
template <class T>
struct greater {
  T operator()(T a, T b) const { return a < b ? b : a; }
};
template <class T>
struct bit_and {
  T operator()(T a, T b) const { return a & b; }
};
template <class T>
struct bit_or {
  T operator()(T a, T b) const { return a | b; }
};
template <class T>
struct bit_xor {
  T operator()(T a, T b) const { return a ^ b; }
};

namespace detail {

// The lanes a group of at most a warp spans, in rank order, and the other
// lanes' values gathered in one meeting.
template <class Group>
unsigned lanes_of(const Group& g) {
  if constexpr (std::is_same<Group, coalesced_group>::value) {
    return g.lanes();
  } else {
    const unsigned n = unsigned(g.size()), lane = ::kylcu_cpurt::groups::block_rank() & 31u;
    const unsigned base = lane & ~(n - 1);
    return (n >= 32 ? 0xffffffffu : ((1u << n) - 1) << base) & ::kylcu_cpurt::groups::warp_lanes();
  }
}

template <class T>
uint64_t to_bits(const T& v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}
template <class T>
T from_bits(uint64_t b) {
  T v;
  std::memcpy(&v, &b, sizeof(T));
  return v;
}

// The values of the group's threads in rank order: n of them in out.
template <class Group, class T>
unsigned gather(const Group& g, const T& val, T* out) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                "group reductions and scans combine values of up to eight bytes");
  const unsigned rank = ::kylcu_cpurt::groups::block_rank();
  if (g.size() > 32) {
    const unsigned n = unsigned(g.size()), base = rank & ~(n - 1);
    uint64_t* scratch = ::kylcu_cpurt::group_scratch();
    scratch[rank] = to_bits(val);
    ::kylcu_cpurt::group_sync(base, n);
    for (unsigned i = 0; i < n; ++i) out[i] = from_bits<T>(scratch[base + i]);
    ::kylcu_cpurt::group_sync(base, n);
    return n;
  }
  const unsigned mask = lanes_of(g);
  uint64_t all[32];
  ::kylcu_cpurt::warp_gather(mask, to_bits(val), all);
  unsigned n = 0;
  for (unsigned l = 0; l < 32; ++l)
    if (mask >> l & 1u) out[n++] = from_bits<T>(all[l]);
  return n;
}

}  // namespace detail

// Every thread of the group gets op over all its threads' values: for
// power-of-two groups in the order of a butterfly of exchanges, as a warp
// computes it, otherwise in rank order.
template <class Group, class T, class Op>
std::decay_t<T> reduce(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[1024];
  const unsigned n = detail::gather(g, V(val), v);
  if ((n & (n - 1)) == 0) {
    for (unsigned w = n; w > 1; w /= 2)
      for (unsigned i = 0; i < w / 2; ++i) v[i] = op(v[i], v[i + w / 2]);
    return v[0];
  }
  V r = v[0];
  for (unsigned i = 1; i < n; ++i) r = op(r, v[i]);
  return r;
}

template <class Group, class T, class Op>
std::decay_t<T> inclusive_scan(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[1024];
  const unsigned n = detail::gather(g, V(val), v), r = unsigned(g.thread_rank());
  (void)n;
  V acc = v[0];
  for (unsigned i = 1; i <= r; ++i) acc = op(acc, v[i]);
  return acc;
}
template <class Group, class T>
std::decay_t<T> inclusive_scan(const Group& g, T&& val) {
  return inclusive_scan(g, std::forward<T>(val), plus<std::decay_t<T>>());
}

// The first thread's value is the type's default (zero for numbers).
template <class Group, class T, class Op>
std::decay_t<T> exclusive_scan(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[1024];
  const unsigned n = detail::gather(g, V(val), v), r = unsigned(g.thread_rank());
  (void)n;
  if (r == 0) return V();
  V acc = v[0];
  for (unsigned i = 1; i < r; ++i) acc = op(acc, v[i]);
  return acc;
}
template <class Group, class T>
std::decay_t<T> exclusive_scan(const Group& g, T&& val) {
  return exclusive_scan(g, std::forward<T>(val), plus<std::decay_t<T>>());
}

}  // namespace cooperative_groups
