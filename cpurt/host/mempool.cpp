// Memory pools and the stream-ordered allocator: each device's default pool
// and the pools a program makes, the blocks they hand out in a stream's
// order, and the memory they keep for reuse up to their release thresholds.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/internal.hpp"
#include "cpurt/check/sanitizer.hpp"

#if defined(KYLCU_CPURT_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kylcu_cpurt {
namespace {

// A pool's memory comes in pieces of whole granules; a piece is reused for a
// block of at least half its size, so that a small block does not hold a
// large piece.
constexpr size_t granule = 256;

// Under AddressSanitizer the memory a pool keeps is poisoned, and so is the
// end of a piece beyond its block, so that a kernel's use after the free, or
// past the block's end, is reported as it is for cudaMalloc's blocks.
void poison(const void* p, size_t n) {
#if defined(KYLCU_CPURT_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
void unpoison(const void* p, size_t n) {
#if defined(KYLCU_CPURT_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

struct piece {
  size_t capacity = 0;
  size_t mapped = 0;
  bool in_use = false;
  // Free: the stream whose free gave it back (0 once that free has run, or
  // after cudaFree), which may take it again at once, and the free's mark.
  unsigned long long freed_on = 0;
  stream_mark freed;
  bool poisoned = false;
};

struct pool {
  int device = 0;
  bool is_default = false;
  cudaMemPoolProps props{};
  cuuint64_t threshold = 0;
  int follow_events = 1, opportunistic = 1, internal_deps = 1;
  size_t reserved = 0, used = 0, reserved_high = 0, used_high = 0;
  std::map<uintptr_t, piece> pieces;
  std::map<int, cudaMemAccessFlags> access;  // other devices'

  void reset_attributes() {
    threshold = 0;
    follow_events = opportunistic = internal_deps = 1;
    reserved_high = reserved;
    used_high = used;
    access.clear();
  }
};
using pool_ptr = std::shared_ptr<pool>;

// Handles are numbers never reused, as the streams' are.
struct pools_state {
  std::mutex mu;
  uintptr_t next = 0x20000;
  std::map<uintptr_t, pool_ptr> handles;
  std::map<int, uintptr_t> default_of;  // each device's default pool
  std::map<int, uintptr_t> current_of;  // a device's current pool, when not its default
  std::map<uintptr_t, pool_ptr> owner;  // each block handed out: its pool
  std::vector<pool_ptr> retired;        // destroyed pools that still hold memory
};

pools_state& the_pools() {
  static pools_state* s = new pools_state;  // never destroyed: usable during static teardown
  return *s;
}

cudaError_t fail(cudaError_t e) { return set_error(e); }

uintptr_t key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The device's default pool, made at its first use. Caller holds st.mu.
uintptr_t default_pool(pools_state& st, int device) {
  auto it = st.default_of.find(device);
  if (it != st.default_of.end()) return it->second;
  auto p = std::make_shared<pool>();
  p->device = device;
  p->is_default = true;
  p->props.allocType = cudaMemAllocationTypePinned;
  p->props.handleTypes = cudaMemHandleTypeNone;
  p->props.location = cudaMemLocation{cudaMemLocationTypeDevice, device};
  const uintptr_t k = st.next;
  st.next += 16;
  st.handles[k] = p;
  st.default_of[device] = k;
  return k;
}

uintptr_t current_pool(pools_state& st, int device) {
  auto it = st.current_of.find(device);
  return it != st.current_of.end() ? it->second : default_pool(st, device);
}

pool_ptr find_pool(pools_state& st, cudaMemPool_t handle) {
  auto it = st.handles.find(key(handle));
  return it == st.handles.end() ? nullptr : it->second;
}

// Whether a free piece may be taken by work on the stream `serial`: on the
// stream that freed it at once, on any other once the free has run. Caller
// holds st.mu.
bool reusable(const pool& p, piece& c, unsigned long long serial) {
  if (c.freed_on == 0) return true;
  if (c.freed_on == serial) return true;
  if (p.opportunistic == 0 || !mark_done(c.freed)) return false;
  c.freed_on = 0;
  c.freed = nullptr;
  return true;
}

// A free piece whose free has run: the memory no queued work can still use.
bool settled(piece& c) {
  if (c.in_use) return false;
  if (c.freed_on != 0 && !mark_done(c.freed)) return false;
  c.freed_on = 0;
  c.freed = nullptr;
  return true;
}

void release_piece(pool& p, std::map<uintptr_t, piece>::iterator it) {
  void* mem = reinterpret_cast<void*>(it->first);
  unpoison(mem, it->second.capacity);
  pool_memory_release(mem, it->second.mapped);
  unreserve_device_bytes(p.device, it->second.capacity);
  p.reserved -= it->second.capacity;
  p.pieces.erase(it);
}

// Gives back settled free memory while the pool holds more than keep bytes.
void trim(pool& p, size_t keep) {
  for (auto it = p.pieces.begin(); it != p.pieces.end() && p.reserved > keep;) {
    auto next = std::next(it);
    if (settled(it->second)) release_piece(p, it);
    it = next;
  }
}

// Every pool of the device (every device: -1), the destroyed ones too.
template <class F>
void for_pools(pools_state& st, int device, F f) {
  for (auto& [k, p] : st.handles)
    if (device < 0 || p->device == device) f(*p, false);
  for (const pool_ptr& p : st.retired)
    if (device < 0 || p->device == device) f(*p, true);
}

void drop_empty_retired(pools_state& st) {
  st.retired.erase(std::remove_if(st.retired.begin(), st.retired.end(),
                                  [](const pool_ptr& p) { return p->pieces.empty(); }),
                   st.retired.end());
}

void note_high(pool& p) {
  p.reserved_high = std::max(p.reserved_high, p.reserved);
  p.used_high = std::max(p.used_high, p.used);
}

// A block of size bytes from p for work on the stream `serial`. Caller holds
// st.mu.
cudaError_t take(pools_state& st, const pool_ptr& pp, size_t size, unsigned long long serial, void** out) {
  pool& p = *pp;
  if (size > SIZE_MAX - granule) return fail(cudaErrorMemoryAllocation);
  const size_t need = (size + granule - 1) / granule * granule;
  auto best = p.pieces.end();
  for (auto it = p.pieces.begin(); it != p.pieces.end(); ++it) {
    piece& c = it->second;
    if (c.in_use || c.capacity < need || c.capacity / 2 > need) continue;
    if (best != p.pieces.end() && best->second.capacity <= c.capacity) continue;
    if (reusable(p, c, serial)) best = it;
  }
  if (best == p.pieces.end()) {
    if (p.props.maxSize != 0 && (need > p.props.maxSize || p.reserved > p.props.maxSize - need)) {
      trim(p, p.props.maxSize - std::min(need, p.props.maxSize));
      if (need > p.props.maxSize || p.reserved > p.props.maxSize - need) return fail(cudaErrorMemoryAllocation);
    }
    if (reserve_device_bytes(p.device, need) != cudaSuccess) {
      // What the device's pools keep and no work can use goes first.
      for_pools(st, p.device, [](pool& q, bool) { trim(q, 0); });
      drop_empty_retired(st);
      if (const cudaError_t e = reserve_device_bytes(p.device, need)) return e;
    }
    size_t mapped = 0;
    void* mem = pool_memory(need, &mapped);
    if (mem == nullptr) {
      unreserve_device_bytes(p.device, need);
      return fail(cudaErrorMemoryAllocation);
    }
    piece c;
    c.capacity = need;
    c.mapped = mapped;
    best = p.pieces.emplace(key(mem), c).first;
    p.reserved += need;
  }
  piece& c = best->second;
  void* mem = reinterpret_cast<void*>(best->first);
  c.in_use = true;
  c.freed_on = 0;
  c.freed = nullptr;
  unpoison(mem, c.capacity);
  poison(static_cast<char*>(mem) + size, c.capacity - size);
  c.poisoned = false;
  p.used += c.capacity;
  note_high(p);
  register_pool_block(mem, size, p.device);
  st.owner[key(mem)] = pp;
  *out = mem;
  return cudaSuccess;
}

// The block goes back to its pool: reusable on `serial` at once (0: by any
// stream) and by the others once `mark` is done. Caller holds st.mu.
bool give_back(pools_state& st, void* ptr, unsigned long long serial, stream_mark mark) {
  auto o = st.owner.find(key(ptr));
  if (o == st.owner.end() || !forget_pool_block(ptr)) return false;
  pool& p = *o->second;
  piece& c = p.pieces.at(key(ptr));
  c.in_use = false;
  c.freed_on = serial;
  c.freed = std::move(mark);
  p.used -= c.capacity;
  st.owner.erase(o);
  return true;
}

cudaError_t alloc_from(void** ptr, size_t size, cudaMemPool_t handle, bool current, cudaStream_t stream) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (const auto c = capture_forbids("cudaMallocAsync (graph memory nodes, which the CPU runtime lacks)", stream, false))
    return *c;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = current ? st.handles.at(current_pool(st, stream_device(stream))) : find_pool(st, handle);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  if (take_fault(fault::alloc)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  return take(st, p, size, stream_serial(stream), ptr);
}

bool valid_int_attribute(cudaMemPoolAttr a) {
  return a == cudaMemPoolReuseFollowEventDependencies || a == cudaMemPoolReuseAllowOpportunistic ||
         a == cudaMemPoolReuseAllowInternalDependencies;
}

// A device location that names a device there is.
cudaError_t check_location(const cudaMemLocation& where) {
  if (where.type != cudaMemLocationTypeDevice) return fail(cudaErrorInvalidValue);
  return device_ready(where.id);
}

}  // namespace

bool pool_free_now(void* p) {
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  auto o = st.owner.find(key(p));
  if (o == st.owner.end()) return false;
  const pool_ptr owner = o->second;
  if (!give_back(st, p, 0, nullptr)) return false;
  // cudaFree waited for the device: a synchronisation.
  trim(*owner, owner->threshold);
  return true;
}

void pools_synchronised(int device) {
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  if (st.handles.empty() && st.retired.empty()) return;
  for_pools(st, device, [](pool& p, bool retired) {
    trim(p, retired ? 0 : size_t(std::min<cuuint64_t>(p.threshold, SIZE_MAX)));
    // What stays is poisoned once no work can use it.
    for (auto& [a, c] : p.pieces)
      if (!c.in_use && !c.poisoned && settled(c)) {
        poison(reinterpret_cast<void*>(a), c.capacity);
        c.poisoned = true;
      }
  });
  drop_empty_retired(st);
}

void reset_device_pools(int device) {
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  for_pools(st, device, [&](pool& p, bool) {
    for (auto it = p.pieces.begin(); it != p.pieces.end();) {
      auto next = std::next(it);
      if (it->second.in_use) {
        forget_pool_block(reinterpret_cast<void*>(it->first));
        st.owner.erase(it->first);
        it->second.in_use = false;
        p.used -= it->second.capacity;
      }
      it->second.freed_on = 0;
      it->second.freed = nullptr;
      release_piece(p, it);
      it = next;
    }
    p.reset_attributes();
    p.reserved_high = p.used_high = 0;
  });
  for (auto it = st.handles.begin(); it != st.handles.end();)
    it = it->second->device == device && !it->second->is_default ? st.handles.erase(it) : std::next(it);
  st.current_of.erase(device);
  drop_empty_retired(st);
}

void reset_pools() {
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  for_pools(st, -1, [](pool& p, bool) {
    trim(p, 0);
    if (p.is_default) p.reset_attributes();
  });
  st.current_of.clear();
  drop_empty_retired(st);
}

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t hStream) {
  return alloc_from(devPtr, size, nullptr, true, hStream);
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t memPool, cudaStream_t stream) {
  return alloc_from(ptr, size, memPool, false, stream);
}

// A block of cudaMalloc may be freed here too; it goes once the device is
// idle, as with cudaFree.
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(hStream)) return fail(cudaErrorInvalidResourceHandle);
  if (const auto c = capture_forbids("cudaFreeAsync (graph memory nodes, which the CPU runtime lacks)", hStream, false))
    return *c;
  if (devPtr == nullptr) return cudaSuccess;
  {
    pools_state& st = the_pools();
    hidden_lock l(st.mu);
    if (st.owner.count(key(devPtr)) != 0) {
      give_back(st, devPtr, stream_serial(hStream), enqueue_mark(hStream));
      return cudaSuccess;
    }
  }
  if (!in_device_block(devPtr, 1)) return fail(cudaErrorInvalidValue);
  return cudaFree(devPtr);
}

// Pools of device memory only: the device has no pools in host memory
// (cudaDevAttrHostMemoryPoolsSupported) and none shared between processes
// (cudaDevAttrMemoryPoolSupportedHandleTypes).
cudaError_t cudaMemPoolCreate(cudaMemPool_t* memPool, const cudaMemPoolProps* poolProps) {
  if (memPool == nullptr || poolProps == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  const cudaMemPoolProps& props = *poolProps;
  if (props.allocType != cudaMemAllocationTypePinned) return fail(cudaErrorInvalidValue);
  const cudaMemLocationType where = props.location.type;
  if (where == cudaMemLocationTypeHost || where == cudaMemLocationTypeHostNuma ||
      where == cudaMemLocationTypeHostNumaCurrent)
    return fail(cudaErrorNotSupported);
  if (const cudaError_t e = check_location(props.location)) return e;
  if (props.handleTypes != cudaMemHandleTypeNone) return fail(cudaErrorNotSupported);
  auto p = std::make_shared<pool>();
  p->device = props.location.id;
  p->props = props;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const uintptr_t k = st.next;
  st.next += 16;
  st.handles[k] = p;
  *memPool = reinterpret_cast<cudaMemPool_t>(k);
  return cudaSuccess;
}

// As in CUDA, a destroyed pool's blocks still in use stay valid, and its
// memory goes once they are freed.
cudaError_t cudaMemPoolDestroy(cudaMemPool_t memPool) {
  if (const cudaError_t e = device_ready()) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  auto it = st.handles.find(key(memPool));
  if (it == st.handles.end() || it->second->is_default) return fail(cudaErrorInvalidValue);
  const pool_ptr p = it->second;
  st.handles.erase(it);
  auto cur = st.current_of.find(p->device);
  if (cur != st.current_of.end() && cur->second == key(memPool)) st.current_of.erase(cur);
  trim(*p, 0);
  if (!p->pieces.empty()) st.retired.push_back(p);
  return cudaSuccess;
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  if (valid_int_attribute(attr)) {
    const int v = *static_cast<const int*>(value) != 0 ? 1 : 0;
    if (attr == cudaMemPoolReuseFollowEventDependencies) p->follow_events = v;
    if (attr == cudaMemPoolReuseAllowOpportunistic) p->opportunistic = v;
    if (attr == cudaMemPoolReuseAllowInternalDependencies) p->internal_deps = v;
    return cudaSuccess;
  }
  const cuuint64_t v = *static_cast<const cuuint64_t*>(value);
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold: p->threshold = v; return cudaSuccess;
    // The high-water marks may only be reset, to what is held now.
    case cudaMemPoolAttrReservedMemHigh:
      if (v != 0) return fail(cudaErrorInvalidValue);
      p->reserved_high = p->reserved;
      return cudaSuccess;
    case cudaMemPoolAttrUsedMemHigh:
      if (v != 0) return fail(cudaErrorInvalidValue);
      p->used_high = p->used;
      return cudaSuccess;
    default: return fail(cudaErrorInvalidValue);
  }
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  cuuint64_t v = 0;
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies: *static_cast<int*>(value) = p->follow_events; return cudaSuccess;
    case cudaMemPoolReuseAllowOpportunistic: *static_cast<int*>(value) = p->opportunistic; return cudaSuccess;
    case cudaMemPoolReuseAllowInternalDependencies: *static_cast<int*>(value) = p->internal_deps; return cudaSuccess;
    case cudaMemPoolAttrReleaseThreshold: v = p->threshold; break;
    case cudaMemPoolAttrReservedMemCurrent: v = p->reserved; break;
    case cudaMemPoolAttrReservedMemHigh: v = p->reserved_high; break;
    case cudaMemPoolAttrUsedMemCurrent: v = p->used; break;
    case cudaMemPoolAttrUsedMemHigh: v = p->used_high; break;
    default: return fail(cudaErrorInvalidValue);
  }
  *static_cast<cuuint64_t*>(value) = v;
  return cudaSuccess;
}

// Only memory whose frees have run can go: queued work may still use the rest.
cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, size_t minBytesToKeep) {
  if (const cudaError_t e = device_ready()) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  trim(*p, minBytesToKeep);
  return cudaSuccess;
}

// Kept and reported back: every device reaches every pool's memory here, as
// peers do. The pool's own device always reads and writes it; read-only
// access would let a write through unnoticed, so it is not offered.
cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool, const cudaMemAccessDesc* descList, size_t count) {
  if (const cudaError_t e = device_ready()) return e;
  if (count > 0 && descList == nullptr) return fail(cudaErrorInvalidValue);
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  for (size_t i = 0; i < count; ++i) {
    const cudaMemAccessDesc& d = descList[i];
    if (const cudaError_t e = check_location(d.location)) return e;
    if (d.flags != cudaMemAccessFlagsProtNone && d.flags != cudaMemAccessFlagsProtRead &&
        d.flags != cudaMemAccessFlagsProtReadWrite)
      return fail(cudaErrorInvalidValue);
    if (d.location.id == p->device && d.flags != cudaMemAccessFlagsProtReadWrite) return fail(cudaErrorInvalidValue);
    if (d.flags == cudaMemAccessFlagsProtRead) return fail(cudaErrorNotSupported);
  }
  for (size_t i = 0; i < count; ++i)
    if (descList[i].location.id != p->device) p->access[descList[i].location.id] = descList[i].flags;
  return cudaSuccess;
}

cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t memPool, cudaMemLocation* location) {
  if (flags == nullptr || location == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  if (const cudaError_t e = check_location(*location)) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  auto it = p->access.find(location->id);
  *flags = location->id == p->device ? cudaMemAccessFlagsProtReadWrite
           : it != p->access.end()   ? it->second
                                     : cudaMemAccessFlagsProtNone;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
  if (memPool == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  *memPool = reinterpret_cast<cudaMemPool_t>(default_pool(st, device));
  return cudaSuccess;
}

cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device) {
  if (memPool == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready(device)) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  *memPool = reinterpret_cast<cudaMemPool_t>(current_pool(st, device));
  return cudaSuccess;
}

// The pool must be one of that device's.
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
  if (const cudaError_t e = device_ready(device)) return e;
  pools_state& st = the_pools();
  hidden_lock l(st.mu);
  const pool_ptr p = find_pool(st, memPool);
  if (p == nullptr || p->device != device) return fail(cudaErrorInvalidValue);
  if (p->is_default)
    st.current_of.erase(device);
  else
    st.current_of[device] = key(memPool);
  return cudaSuccess;
}
