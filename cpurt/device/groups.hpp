// Cooperative groups on the CPU runtime: the block, tiles of it, the
// threads of a warp that arrive together and partitions of them, the grid
// of a cooperative launch, and the type-erased thread_group every one of
// them converts to, with their synchronisations, shuffles, votes,
// reductions, scans and collective copies. Tiles up to a warp are warp
// operations over the tile's lanes; larger ones meet in the runtime's group
// synchronisation and exchange values through the block's scratch words.
// Included by cooperative_groups.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "cpurt/kylcu_cpurt.hpp"

namespace kylcu_cpurt {

// thread_block::barrier_arrive and barrier_wait: the block's split barrier
// (cpurt/device/block.cpp). An arrival returns its phase; a wait for it
// returns once every thread of the block has arrived in that phase.
unsigned block_arrive();
void block_wait(unsigned phase);

}  // namespace kylcu_cpurt

namespace kylcu_cpurt::groups {

inline unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned lane() { return block_rank() & 31u; }
inline unsigned lanes_below(unsigned l) { return (1u << l) - 1; }

// The lanes of the calling thread's warp that exist in this block.
inline unsigned warp_lanes() {
  const unsigned n = block_threads(), first = block_rank() & ~31u;
  const unsigned left = n - first;
  return left >= 32 ? 0xffffffffu : (1u << left) - 1;
}

// The lanes of the caller's aligned tile of n threads (n a power of two up
// to 32) that exist in this block.
inline unsigned tile_lanes(unsigned n) {
  const unsigned first = lane() & ~(n - 1);
  return (n >= 32 ? 0xffffffffu : ((1u << n) - 1) << first) & warp_lanes();
}

// The grid's linear block and thread ranks.
inline unsigned long long grid_block_rank() {
  return blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z);
}
inline unsigned long long grid_blocks() { return 1ull * gridDim.x * gridDim.y * gridDim.z; }

// A group used as CUDA does not allow: fails the launch at the calling
// thread, which unwinds as at a failed assert.
[[noreturn]] inline void refuse(const std::string& what) {
  const uint3 t = threadIdx, b = blockIdx;
  char where[96];
  std::snprintf(where, sizeof where, ", thread (%u,%u,%u) of block (%u,%u,%u)", t.x, t.y, t.z, b.x, b.y, b.z);
  if (t_block == nullptr) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
  }
  fail_launch(*t_block->launch, kylcuErrorWarpMask, what + where);
  throw block_cancelled();
}

// Values of any trivially copyable type through the warp, eight bytes at
// a time, as CUDA's group shuffles take any type.
template <class T>
T shfl_any(int kind, unsigned mask, const T& var, int param, int width) {
  static_assert(std::is_trivially_copyable<T>::value, "group shuffles move trivially copyable values");
  T out = var;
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

// A tile of more than a warp's threads: each thread writes its value to the
// block's scratch words, the tile meets, and each reads what it asks for.
template <class T>
T big_exchange(unsigned base, unsigned size, const T& var, unsigned src_rank) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                "shuffles over tiles larger than a warp move values of up to eight bytes, as CUDA's do");
  uint64_t* scratch = group_scratch();
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  scratch[block_rank()] = bits;
  group_sync(base, size);
  const uint64_t got = scratch[base + src_rank];
  group_sync(base, size);
  T out = var;
  std::memcpy(&out, &got, sizeof(T));
  return out;
}

}  // namespace kylcu_cpurt::groups

namespace cooperative_groups {

template <unsigned int Size, class ParentT = void>
class thread_block_tile;
class thread_group;
class coalesced_group;
inline thread_group tiled_partition(const thread_group& parent, unsigned int tilesz);

namespace detail {

struct partitions;  // makes coalesced groups

// What a thread_group is at run time.
enum class kind : unsigned char {
  block,       // the thread block
  grid,        // the grid of a cooperative launch
  multi_grid,  // the same, seen as the one grid of a multi-grid launch
  tile,        // the block's threads [base, base + size), more than a warp
  lanes        // the lanes of mask in the caller's warp
};

struct make_tag {};

inline void sync_block(const char* file, int line) {
  const ::kylcu_cpurt::barrier_site site{file, line, 0};
  ::kylcu_cpurt::syncthreads_at(&site, 0);
}

}  // namespace detail

// Any group, its kind known at run time: every group converts to it.
class thread_group {
 public:
  void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    switch (kind_) {
      case detail::kind::block: detail::sync_block(file, line); break;
      case detail::kind::grid:
      case detail::kind::multi_grid: ::kylcu_cpurt::grid_sync_at(file, line); break;
      case detail::kind::tile: ::kylcu_cpurt::group_sync(base_, size_); break;
      case detail::kind::lanes: __syncwarp(mask_); break;
    }
  }
  unsigned long long num_threads() const {
    switch (kind_) {
      case detail::kind::block: return ::kylcu_cpurt::groups::block_threads();
      case detail::kind::grid:
      case detail::kind::multi_grid:
        return ::kylcu_cpurt::groups::grid_blocks() * ::kylcu_cpurt::groups::block_threads();
      default: return size_;
    }
  }
  unsigned long long size() const { return num_threads(); }
  unsigned long long thread_rank() const {
    const unsigned r = ::kylcu_cpurt::groups::block_rank();
    switch (kind_) {
      case detail::kind::block: return r;
      case detail::kind::grid:
      case detail::kind::multi_grid:
        return ::kylcu_cpurt::groups::grid_block_rank() * ::kylcu_cpurt::groups::block_threads() + r;
      case detail::kind::tile: return r - base_;
      default: return unsigned(__popc(mask_ & ::kylcu_cpurt::groups::lanes_below(r & 31u)));
    }
  }
  bool is_valid() const {
    if (kind_ == detail::kind::grid || kind_ == detail::kind::multi_grid)
      return ::kylcu_cpurt::in_cooperative_launch();
    return kind_ == detail::kind::block || size_ > 0;
  }

 protected:
  thread_group(detail::kind k, unsigned base, unsigned size, unsigned mask)
      : kind_(k), base_(base), size_(size), mask_(mask) {}

  detail::kind kind_;
  unsigned base_, size_, mask_;  // the first thread (tiles), threads (tiles, lanes), lanes (lanes)

  friend thread_group tiled_partition(const thread_group& parent, unsigned int tilesz);
};

class thread_block : public thread_group {
 public:
  // thread_block::barrier_arrive's result, for the barrier_wait that ends it.
  class arrival_token {
   public:
    arrival_token(arrival_token&&) = default;
    arrival_token& operator=(arrival_token&&) = default;

   private:
    explicit arrival_token(unsigned phase) : phase_(phase) {}
    unsigned phase_;
    friend class thread_block;
  };

  static void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    detail::sync_block(file, line);
  }
  // A split barrier: barrier_wait returns once every thread of the block
  // has arrived; the thread may work in between.
  static arrival_token barrier_arrive() { return arrival_token(::kylcu_cpurt::block_arrive()); }
  static void barrier_wait(arrival_token&& token) { ::kylcu_cpurt::block_wait(token.phase_); }

  static unsigned int thread_rank() { return ::kylcu_cpurt::groups::block_rank(); }
  static unsigned int size() { return ::kylcu_cpurt::groups::block_threads(); }
  static unsigned int num_threads() { return size(); }
  static dim3 group_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  static dim3 thread_index() { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
  static dim3 dim_threads() { return blockDim; }
  static dim3 group_dim() { return blockDim; }
  static bool is_valid() { return true; }

 private:
  thread_block() : thread_group(detail::kind::block, 0, 0, 0) {}
  friend thread_block this_thread_block();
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
  return this_thread_block();
}

// All the threads of a cooperative launch (cudaLaunchCooperativeKernel).
class grid_group : public thread_group {
 public:
  static void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ::kylcu_cpurt::grid_sync_at(file, line);
  }
  static bool is_valid() { return ::kylcu_cpurt::in_cooperative_launch(); }
  static unsigned long long block_rank() { return ::kylcu_cpurt::groups::grid_block_rank(); }
  static unsigned long long num_blocks() { return ::kylcu_cpurt::groups::grid_blocks(); }
  static unsigned long long thread_rank() {
    return block_rank() * ::kylcu_cpurt::groups::block_threads() + ::kylcu_cpurt::groups::block_rank();
  }
  static unsigned long long num_threads() { return num_blocks() * ::kylcu_cpurt::groups::block_threads(); }
  static unsigned long long size() { return num_threads(); }
  static dim3 dim_blocks() { return gridDim; }
  static dim3 group_dim() { return gridDim; }
  static dim3 block_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  // The grid's extent in threads.
  static dim3 dim_threads() {
    return dim3(gridDim.x * blockDim.x, gridDim.y * blockDim.y, gridDim.z * blockDim.z);
  }

 private:
  grid_group() : thread_group(detail::kind::grid, 0, 0, 0) {}
  friend grid_group this_grid();
};

inline grid_group this_grid() { return grid_group(); }

// The grids of a multi-device launch: on the one device here, the grid of
// the cooperative launch alone.
class multi_grid_group : public thread_group {
 public:
  void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    ::kylcu_cpurt::grid_sync_at(file, line);
  }
  bool is_valid() const { return ::kylcu_cpurt::in_cooperative_launch(); }
  unsigned long long thread_rank() const { return grid_group::thread_rank(); }
  unsigned long long num_threads() const { return grid_group::num_threads(); }
  unsigned long long size() const { return num_threads(); }
  unsigned int grid_rank() const { return 0; }
  unsigned int num_grids() const { return 1; }

 private:
  multi_grid_group() : thread_group(detail::kind::multi_grid, 0, 0, 0) {}
  friend multi_grid_group this_multi_grid();
};

inline multi_grid_group this_multi_grid() { return multi_grid_group(); }

namespace detail {

template <unsigned int Size>
struct tile_shape {
  static_assert(Size >= 1 && Size <= 1024 && (Size & (Size - 1)) == 0,
                "a tile's size is a power of two up to 1024");
};

}  // namespace detail

// The members of every thread_block_tile<Size, ...>. Tiles are aligned in
// the block's thread ranks, so a thread's tile follows from its rank.
template <unsigned int Size>
class thread_block_tile_base : public thread_group, detail::tile_shape<Size> {
 public:
  static constexpr unsigned int num_threads_static = Size;

  void sync() const {
    if constexpr (Size <= 32)
      __syncwarp(mask_);
    else
      ::kylcu_cpurt::group_sync(base_, Size);
  }
  unsigned long long num_threads() const { return Size; }
  unsigned long long size() const { return Size; }
  unsigned long long thread_rank() const { return ::kylcu_cpurt::groups::block_rank() & (Size - 1); }
  unsigned long long meta_group_rank() const { return meta_rank_; }
  unsigned long long meta_group_size() const { return meta_size_; }
  bool is_valid() const { return true; }

  template <class T>
  T shfl(T var, unsigned int src_rank) const {
    if constexpr (Size <= 32)
      return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src_rank), int(Size));
    else
      return ::kylcu_cpurt::groups::big_exchange(base_, Size, var, src_rank % Size);
  }
  template <class T>
  T shfl_up(T var, unsigned int delta) const {
    static_assert(Size <= 32, "shfl_up is over tiles of at most 32 threads, as in CUDA");
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_up, mask_, var, int(delta), int(Size));
  }
  template <class T>
  T shfl_down(T var, unsigned int delta) const {
    static_assert(Size <= 32, "shfl_down is over tiles of at most 32 threads, as in CUDA");
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_down, mask_, var, int(delta), int(Size));
  }
  template <class T>
  T shfl_xor(T var, unsigned int lane_mask) const {
    static_assert(Size <= 32, "shfl_xor is over tiles of at most 32 threads, as in CUDA");
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl_xor, mask_, var, int(lane_mask), int(Size));
  }
  int any(int predicate) const {
    if constexpr (Size <= 32)
      return __any_sync(mask_, predicate);
    else
      return count(predicate) > 0;
  }
  int all(int predicate) const {
    if constexpr (Size <= 32)
      return __all_sync(mask_, predicate);
    else
      return count(predicate) == Size;
  }
  unsigned int ballot(int predicate) const {
    static_assert(Size <= 32, "ballot is over tiles of at most 32 threads, as in CUDA");
    return __ballot_sync(mask_, predicate) >> lane_base();
  }
  template <class T>
  unsigned int match_any(T value) const {
    static_assert(Size <= 32, "match_any is over tiles of at most 32 threads, as in CUDA");
    return __match_any_sync(mask_, value) >> lane_base();
  }
  template <class T>
  unsigned int match_all(T value, int& pred) const {
    static_assert(Size <= 32, "match_all is over tiles of at most 32 threads, as in CUDA");
    return __match_all_sync(mask_, value, &pred) >> lane_base();
  }

  unsigned lanes() const { return mask_; }  // (up to a warp) the tile's lanes in its warp

 protected:
  thread_block_tile_base(unsigned meta_rank, unsigned meta_size)
      : thread_group(Size > 32 ? detail::kind::tile : detail::kind::lanes,
                     ::kylcu_cpurt::groups::block_rank() & ~(Size - 1), Size,
                     Size > 32 ? 0u : ::kylcu_cpurt::groups::tile_lanes(Size)),
        meta_rank_(meta_rank),
        meta_size_(meta_size) {}

  static unsigned lane_base() { return ::kylcu_cpurt::groups::lane() & ~(Size - 1); }

  // The vote of a tile of more than a warp: how many of its threads hold
  // the predicate.
  unsigned count(int predicate) const {
    uint64_t* scratch = ::kylcu_cpurt::group_scratch();
    scratch[::kylcu_cpurt::groups::block_rank()] = predicate != 0;
    ::kylcu_cpurt::group_sync(base_, Size);
    unsigned n = 0;
    for (unsigned k = 0; k < Size; ++k) n += unsigned(scratch[base_ + k]);
    ::kylcu_cpurt::group_sync(base_, Size);
    return n;
  }

  unsigned meta_rank_, meta_size_;
};

template <unsigned int Size, class ParentT>
class thread_block_tile : public thread_block_tile_base<Size> {
 public:
  thread_block_tile(detail::make_tag, unsigned meta_rank, unsigned meta_size)
      : thread_block_tile_base<Size>(meta_rank, meta_size) {}
};

template <unsigned int Size>
class thread_block_tile<Size, void> : public thread_block_tile_base<Size> {
 public:
  thread_block_tile(detail::make_tag, unsigned meta_rank, unsigned meta_size)
      : thread_block_tile_base<Size>(meta_rank, meta_size) {}
  template <class ParentT>
  thread_block_tile(const thread_block_tile<Size, ParentT>& t) : thread_block_tile_base<Size>(t) {}
};

namespace detail {

template <class G>
struct is_tile : std::false_type {};
template <unsigned int Size, class P>
struct is_tile<thread_block_tile<Size, P>> : std::true_type {};

template <class G>
inline constexpr bool is_tile_v = is_tile<std::decay_t<G>>::value;
template <class G>
inline constexpr bool is_coalesced_v = std::is_same<std::decay_t<G>, coalesced_group>::value;

// Tiles up to a warp and coalesced groups: the groups whose threads share
// one warp.
template <class G>
constexpr bool in_warp() {
  if constexpr (is_tile_v<G>)
    return std::decay_t<G>::num_threads_static <= 32;
  else
    return is_coalesced_v<G>;
}

// How many threads a group may hold: its values fit in arrays of this size.
template <class G>
constexpr unsigned capacity() {
  if constexpr (is_tile_v<G>)
    return std::decay_t<G>::num_threads_static;
  else
    return 32;
}

}  // namespace detail

// A static tile of a block or of a larger tile.
template <unsigned int Size, class ParentT>
thread_block_tile<Size, ParentT> tiled_partition(const ParentT& parent) {
  static_assert(std::is_same<ParentT, thread_block>::value || detail::is_tile_v<ParentT>,
                "tiled_partition<N> partitions a thread_block or a thread_block_tile");
  if constexpr (detail::is_tile_v<ParentT>)
    static_assert(Size <= ParentT::num_threads_static, "a tile is at most as large as the tile it partitions");
  (void)detail::tile_shape<Size>{};
  const unsigned rank = unsigned(parent.thread_rank()), n = unsigned(parent.num_threads());
  return thread_block_tile<Size, ParentT>(detail::make_tag{}, rank / Size, (n + Size - 1) / Size);
}

inline thread_block_tile<1> this_thread() {
  return thread_block_tile<1>(detail::make_tag{}, ::kylcu_cpurt::groups::block_rank(),
                              ::kylcu_cpurt::groups::block_threads());
}

// The threads of a warp that reach a place together, or a partition of
// them; ranks count its lanes from the lowest.
class coalesced_group : public thread_group {
 public:
  void sync() const { __syncwarp(mask_); }
  unsigned long long num_threads() const { return size_; }
  unsigned long long size() const { return size_; }
  unsigned long long thread_rank() const {
    return unsigned(__popc(mask_ & ::kylcu_cpurt::groups::lanes_below(::kylcu_cpurt::groups::lane())));
  }
  unsigned long long meta_group_rank() const { return meta_rank_; }
  unsigned long long meta_group_size() const { return meta_size_; }

  template <class T>
  T shfl(T var, unsigned int src_rank) const {
    const unsigned src = ::kylcu_cpurt::groups::nth_lane(mask_, src_rank % size_);
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  template <class T>
  T shfl_up(T var, unsigned int delta) const {
    const unsigned r = unsigned(thread_rank());
    const unsigned src = r >= delta ? ::kylcu_cpurt::groups::nth_lane(mask_, r - delta) : ::kylcu_cpurt::groups::lane();
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  template <class T>
  T shfl_down(T var, unsigned int delta) const {
    const unsigned r = unsigned(thread_rank());
    const unsigned src =
        r + delta < size_ ? ::kylcu_cpurt::groups::nth_lane(mask_, r + delta) : ::kylcu_cpurt::groups::lane();
    return ::kylcu_cpurt::groups::shfl_any(::kylcu_cpurt::warp_shfl, mask_, var, int(src), 32);
  }
  int any(int predicate) const { return __any_sync(mask_, predicate); }
  int all(int predicate) const { return __all_sync(mask_, predicate); }
  // Bit i for the thread of rank i.
  unsigned int ballot(int predicate) const { return to_ranks(__ballot_sync(mask_, predicate)); }
  template <class T>
  unsigned int match_any(T value) const {
    return to_ranks(__match_any_sync(mask_, value));
  }
  template <class T>
  unsigned int match_all(T value, int& pred) const {
    return to_ranks(__match_all_sync(mask_, value, &pred));
  }

  unsigned lanes() const { return mask_; }  // the group's lanes in its warp

 private:
  explicit coalesced_group(unsigned mask, unsigned meta_rank = 0, unsigned meta_size = 1)
      : thread_group(detail::kind::lanes, 0, unsigned(__popc(mask)), mask),
        meta_rank_(meta_rank),
        meta_size_(meta_size) {}

  // Lane bits to rank bits.
  unsigned to_ranks(unsigned lane_bits) const {
    unsigned out = 0, i = 0;
    for (unsigned l = 0; l < 32; ++l)
      if (mask_ >> l & 1u) out |= ((lane_bits >> l) & 1u) << i++;
    return out;
  }

  unsigned meta_rank_, meta_size_;

  friend struct detail::partitions;
};

namespace detail {

struct partitions {
  static coalesced_group of(unsigned mask, unsigned meta_rank = 0, unsigned meta_size = 1) {
    return coalesced_group(mask, meta_rank, meta_size);
  }
};

}  // namespace detail

__attribute__((always_inline)) inline coalesced_group coalesced_threads(const char* file = __builtin_FILE(),
                                                                        int line = __builtin_LINE()) {
  return detail::partitions::of(::kylcu_cpurt::activemask_at(file, line, __builtin_return_address(0)));
}

namespace detail {

// The lanes of a group of at most a warp, in its warp.
template <class G>
unsigned lanes_of(const G& g) {
  static_assert(in_warp<G>(), "this is over coalesced groups and tiles of at most 32 threads");
  return g.lanes();
}

inline void check_tile_size(unsigned tilesz, unsigned parent, unsigned most) {
  if (tilesz == 0 || (tilesz & (tilesz - 1)) != 0 || tilesz > most || tilesz > parent)
    ::kylcu_cpurt::groups::refuse("tiled_partition: a tile of " + std::to_string(tilesz) + " threads of a group of " +
                                  std::to_string(parent) + " (tiles are powers of two up to the group's size, at most " +
                                  std::to_string(most) + ")");
}

}  // namespace detail

// A tile of a size known at run time. Of a block, a grid or a tile: the
// block's aligned tiles; of the lanes of a coalesced group: its ranks
// taken tilesz at a time.
inline thread_group tiled_partition(const thread_group& parent, unsigned int tilesz) {
  using ::kylcu_cpurt::groups::block_rank;
  using ::kylcu_cpurt::groups::block_threads;
  switch (parent.kind_) {
    case detail::kind::lanes: {
      detail::check_tile_size(tilesz, parent.size_, 32);
      const unsigned rank = unsigned(parent.thread_rank()), first = rank & ~(tilesz - 1);
      unsigned mask = 0;
      for (unsigned i = first; i < first + tilesz && i < parent.size_; ++i)
        mask |= 1u << ::kylcu_cpurt::groups::nth_lane(parent.mask_, i);
      return thread_group(detail::kind::lanes, 0, unsigned(__popc(mask)), mask);
    }
    case detail::kind::tile: detail::check_tile_size(tilesz, parent.size_, 1024); break;
    default: detail::check_tile_size(tilesz, block_threads(), 1024); break;
  }
  if (tilesz > 32) return thread_group(detail::kind::tile, block_rank() & ~(tilesz - 1), tilesz, 0);
  return thread_group(detail::kind::lanes, block_rank() & ~(tilesz - 1), tilesz,
                      ::kylcu_cpurt::groups::tile_lanes(tilesz));
}
inline thread_group tiled_partition(const thread_block& parent, unsigned int tilesz) {
  return tiled_partition(static_cast<const thread_group&>(parent), tilesz);
}
inline coalesced_group tiled_partition(const coalesced_group& parent, unsigned int tilesz) {
  const unsigned n = unsigned(parent.num_threads());
  detail::check_tile_size(tilesz, n, 32);
  const unsigned rank = unsigned(parent.thread_rank()), first = rank & ~(tilesz - 1);
  unsigned mask = 0;
  for (unsigned i = first; i < first + tilesz && i < n; ++i)
    mask |= 1u << ::kylcu_cpurt::groups::nth_lane(parent.lanes(), i);
  return detail::partitions::of(mask, rank / tilesz, (n + tilesz - 1) / tilesz);
}

// The threads of the group whose predicate is as the caller's.
inline coalesced_group binary_partition(const coalesced_group& g, bool pred) {
  const unsigned m = g.lanes(), yes = __ballot_sync(m, pred);
  return detail::partitions::of(pred ? yes : m & ~yes);
}
template <unsigned int Size, class ParentT>
coalesced_group binary_partition(const thread_block_tile<Size, ParentT>& g, bool pred) {
  static_assert(Size <= 32, "binary_partition is over tiles of at most 32 threads, as in CUDA");
  const unsigned m = g.lanes(), yes = __ballot_sync(m, pred);
  return detail::partitions::of(pred ? yes : m & ~yes);
}

// The threads of the group whose label is the caller's.
template <class Group, class Label>
coalesced_group labeled_partition(const Group& g, Label label) {
  static_assert(std::is_integral<Label>::value, "labeled_partition's label is of an integral type");
  static_assert(detail::in_warp<Group>(),
                "labeled_partition is over coalesced groups and tiles of at most 32 threads, as in CUDA");
  const unsigned m = detail::lanes_of(g);
  uint64_t all[32];
  const uint64_t mine = uint64_t(static_cast<unsigned long long>(label));
  ::kylcu_cpurt::warp_gather(m, mine, all);
  unsigned same = 0;
  for (unsigned l = 0; l < 32; ++l)
    if ((m >> l & 1u) && all[l] == mine) same |= 1u << l;
  return detail::partitions::of(same);
}

// One thread of the group (its rank 0) calls fn.
template <class Group, class Fn, class... Args>
void invoke_one(const Group& g, Fn&& fn, Args&&... args) {
  static_assert(detail::in_warp<Group>(),
                "invoke_one is over coalesced groups and tiles of at most 32 threads, as in CUDA");
  if (g.thread_rank() == 0) std::forward<Fn>(fn)(std::forward<Args>(args)...);
}
// The same, and every thread of the group gets its result.
template <class Group, class Fn, class... Args>
auto invoke_one_broadcast(const Group& g, Fn&& fn, Args&&... args)
    -> decltype(std::forward<Fn>(fn)(std::forward<Args>(args)...)) {
  using R = decltype(std::forward<Fn>(fn)(std::forward<Args>(args)...));
  static_assert(detail::in_warp<Group>(),
                "invoke_one_broadcast is over coalesced groups and tiles of at most 32 threads, as in CUDA");
  static_assert(!std::is_void<R>::value, "invoke_one_broadcast needs a result to send; invoke_one calls without");
  static_assert(std::is_trivially_copyable<R>::value, "invoke_one_broadcast sends a trivially copyable result");
  struct bytes {
    unsigned char b[sizeof(R)];
  } in{};
  if (g.thread_rank() == 0) {
    const R r = std::forward<Fn>(fn)(std::forward<Args>(args)...);
    std::memcpy(in.b, &r, sizeof(R));
  }
  const bytes got = g.shfl(in, 0);
  alignas(R) unsigned char out[sizeof(R)];
  std::memcpy(out, got.b, sizeof(R));
  return *std::launder(reinterpret_cast<R*>(out));
}

namespace detail {

// A group's synchronisation, naming the caller's place where a barrier
// needs one.
template <class Group>
void sync_at(const Group& g, const char* file, int line) {
  if constexpr (std::is_same<Group, thread_block>::value || std::is_same<Group, grid_group>::value ||
                std::is_same<Group, thread_group>::value || std::is_same<Group, multi_grid_group>::value)
    g.sync(file, line);
  else
    g.sync();
}

}  // namespace detail

template <class Group>
void sync(const Group& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  detail::sync_at(g, file, line);
}

template <class Group>
unsigned long long thread_rank(const Group& g) {
  return g.thread_rank();
}
template <class Group>
unsigned long long group_size(const Group& g) {
  return g.num_threads();
}

// Collective copies finish by cg::wait; here the copy is made at once by
// the group's thread of rank 0, and the wait is the group's synchronisation,
// which orders the copy before every thread's reads.
template <class Group>
void memcpy_async(const Group& g, void* dst, const void* src, size_t bytes) {
  if (g.thread_rank() == 0) std::memcpy(dst, src, bytes);
}
template <class Group>
void wait(const Group& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  detail::sync_at(g, file, line);
}
template <unsigned int N, class Group>
void wait_prior(const Group& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  detail::sync_at(g, file, line);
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

// The values of the group's threads in rank order, n of them in out,
// eight bytes at a time: in one warp meeting per word up to a warp, through
// the block's scratch words above.
template <class Group, class T>
unsigned gather(const Group& g, const T& val, T* out) {
  static_assert(is_tile_v<Group> || is_coalesced_v<Group>,
                "cg::reduce and the scans are over thread_block_tile and coalesced_group, as in CUDA");
  static_assert(std::is_trivially_copyable<T>::value, "cg::reduce and the scans combine trivially copyable values");
  constexpr size_t words = (sizeof(T) + 7) / 8;
  uint64_t mine[words] = {};
  std::memcpy(mine, &val, sizeof(T));
  const unsigned n = unsigned(g.num_threads());
  if constexpr (capacity<Group>() > 32) {
    const unsigned rank = ::kylcu_cpurt::groups::block_rank(), base = rank & ~(n - 1);
    uint64_t* scratch = ::kylcu_cpurt::group_scratch();
    for (size_t w = 0; w < words; ++w) {
      scratch[rank] = mine[w];
      ::kylcu_cpurt::group_sync(base, n);
      for (unsigned i = 0; i < n; ++i)
        std::memcpy(reinterpret_cast<unsigned char*>(out + i) + 8 * w, &scratch[base + i],
                    w + 1 < words ? 8 : sizeof(T) - 8 * w);
      ::kylcu_cpurt::group_sync(base, n);
    }
    return n;
  } else {
    const unsigned mask = lanes_of(g);
    unsigned k = 0;
    for (size_t w = 0; w < words; ++w) {
      uint64_t all[32];
      ::kylcu_cpurt::warp_gather(mask, mine[w], all);
      k = 0;
      for (unsigned l = 0; l < 32; ++l)
        if (mask >> l & 1u)
          std::memcpy(reinterpret_cast<unsigned char*>(out + k++) + 8 * w, &all[l],
                      w + 1 < words ? 8 : sizeof(T) - 8 * w);
    }
    return k;
  }
}

}  // namespace detail

// Every thread of the group gets op over all its threads' values: for
// power-of-two groups in the order of a butterfly of exchanges, as a warp
// computes it, otherwise in rank order.
template <class Group, class T, class Op>
std::decay_t<T> reduce(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[detail::capacity<Group>()];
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

// Each thread gets op over the values of the ranks up to its own.
template <class Group, class T, class Op>
std::decay_t<T> inclusive_scan(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[detail::capacity<Group>()];
  detail::gather(g, V(val), v);
  const unsigned r = unsigned(g.thread_rank());
  V acc = v[0];
  for (unsigned i = 1; i <= r; ++i) acc = op(acc, v[i]);
  return acc;
}
template <class Group, class T>
std::decay_t<T> inclusive_scan(const Group& g, T&& val) {
  return inclusive_scan(g, std::forward<T>(val), plus<std::decay_t<T>>());
}

// Each thread gets op over the values of the ranks below its own; rank 0
// gets the type's default (zero for numbers).
template <class Group, class T, class Op>
std::decay_t<T> exclusive_scan(const Group& g, T&& val, Op&& op) {
  using V = std::decay_t<T>;
  V v[detail::capacity<Group>()];
  detail::gather(g, V(val), v);
  const unsigned r = unsigned(g.thread_rank());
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
