// CUDA arrays, 3-D copies, and texture and surface objects. An array's
// elements live in a cudaMalloc block, so that the copy checks and the
// hooks' live blocks know them; copies to and from arrays are the 2-D copies
// of their rows. Texture and surface objects are slots of one table that the
// fetch functions read (cpurt/device/texture.hpp).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cpurt/host/internal.hpp"

namespace tex = kylcu_cpurt::tex;

// One array, or one level of a mipmapped array. The struct has no destructor, so deleting it
// leaves the block at img.data allocated, and every path that drops an array has to deal with that
// block separately.
struct cudaArray {
  tex::image img;
  cudaChannelFormatDesc desc{};
  tex::format fmt{};
  // Keeps the caller's zeros: a 1-D array of width 64 has extent (64, 0, 0) here, while img has
  // height 1 and depth 1. cudaArrayGetInfo hands this one back, and address arithmetic uses img.
  cudaExtent extent{};  // as allocated
  unsigned flags = 0;
  tex::shape form = tex::shape::d1;
  bool level = false;  // a level of a mipmapped array, freed with it
  int device = 0;
};

// The levels are stored by value, so a pointer to one points into this struct and dies with it.
// Only the first levels entries are set up; the rest keep their defaults.
struct cudaMipmappedArray {
  cudaArray level[tex::max_levels];
  unsigned levels = 0;
};

namespace kylcu_cpurt {
namespace tex {

// A slot is null until its first use. After that its object is reused and never deleted, and a
// serial of 0 marks it as empty.
std::atomic<object*> g_objects[max_objects];

namespace {

// The bookkeeping behind every handle check in this file. mu guards all the other members, and
// also the changes to the objects in g_objects. It is not recursive, so code holding it must not
// call a function that takes it again.
struct registry {
  std::mutex mu;
  // The value is true for an array that stands alone and false for a level. cudaFreeArray and
  // release_textures delete only entries marked true, because a level is part of its mipmapped
  // array's storage.
  std::map<const cudaArray*, bool> arrays;  // every live array, levels too
  std::map<const cudaMipmappedArray*, bool> mipmapped;
  // Slots whose object was destroyed; add_object takes from here before it opens a new slot.
  std::vector<size_t> free_slots;
  // The device that was current when the slot was last filled, so that release_textures can tell
  // whose objects to drop.
  std::vector<int> slot_device = std::vector<int>(max_objects, 0);
  // Slots from here on were never used and their pointers are null. Counting starts at 1 because
  // live_object treats slot 0 as no object.
  size_t next_slot = 1;
  unsigned serial = 0;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: usable during static teardown
  return *r;
}

cudaError_t fail(cudaError_t e, const std::string& what) { return set_error(e, what); }
cudaError_t fail(cudaError_t e) { return set_error(e); }

// An element format from a channel description, as CUDA accepts them: one,
// two or four channels of the same width, 8, 16 or 32 bits for integers,
// 16 or 32 for floats.
cudaError_t format_of(const cudaChannelFormatDesc& d, const char* call, format* f) {
  const int bits[4] = {d.x, d.y, d.z, d.w};
  // n counts the leading non-zero channels. The loop below then demands that they all match x and
  // that the rest are zero, so (8, 8, 8, 8) gives n = 4, while (16, 0, 16, 0) stops at n = 1 and
  // fails on the third channel.
  int n = 0;
  while (n < 4 && bits[n] != 0) ++n;
  bool ok = n == 1 || n == 2 || n == 4;
  for (int k = 0; k < 4; ++k) ok = ok && (k < n ? bits[k] == d.x : bits[k] == 0);
  channel c = channel::f32;
  // The last branch of each conditional also catches widths that are not allowed; c means
  // something only if ok is still true after the switch.
  switch (d.f) {
    case cudaChannelFormatKindSigned:
      c = d.x == 8 ? channel::s8 : d.x == 16 ? channel::s16 : channel::s32;
      ok = ok && (d.x == 8 || d.x == 16 || d.x == 32);
      break;
    case cudaChannelFormatKindUnsigned:
      c = d.x == 8 ? channel::u8 : d.x == 16 ? channel::u16 : channel::u32;
      ok = ok && (d.x == 8 || d.x == 16 || d.x == 32);
      break;
    case cudaChannelFormatKindFloat:
      c = d.x == 16 ? channel::f16 : channel::f32;
      ok = ok && (d.x == 16 || d.x == 32);
      break;
    default: ok = false;
  }
  if (!ok) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%s: channels (%d, %d, %d, %d) of kind %d: the CPU runtime takes 1, 2 or 4 equal channels, "
                  "signed or unsigned of 8, 16 or 32 bits, or float of 16 or 32",
                  call, d.x, d.y, d.z, d.w, int(d.f));
    return fail(cudaErrorInvalidChannelDescriptor, buf);
  }
  // f is written only on success. Four 16-bit channels give elem = 4 * 16 / 8 = 8 bytes.
  f->type = c;
  f->channels = n;
  f->elem = unsigned(n * d.x / 8);
  return cudaSuccess;
}

// The shape of an array of this extent and these flags, and its image
// without memory.
cudaError_t shape_of(cudaExtent e, unsigned flags, const char* call, shape* s, image* im) {
  constexpr unsigned known = cudaArrayLayered | cudaArraySurfaceLoadStore | cudaArrayCubemap |
                             cudaArrayTextureGather | cudaArrayColorAttachment;
  // These flags are named apart from the unknown ones below so that the caller learns they are
  // unsupported rather than invalid.
  if (flags & (cudaArraySparse | cudaArrayDeferredMapping))
    return fail(cudaErrorNotSupported, std::string(call) + ": the CPU runtime has no sparse or deferred-mapping arrays");
  if (flags & ~known) return fail(cudaErrorInvalidValue);
  if (e.width == 0) return fail(cudaErrorInvalidValue, std::string(call) + ": an array's width is at least 1");
  const bool layered = flags & cudaArrayLayered, cube = flags & cudaArrayCubemap;
  // A zero height or depth means the dimension is absent. The image stores 1 instead, so that
  // pitch * height * depth is right for every shape; the tests below read e, where the zero still
  // tells 1-D from 2-D.
  im->width = e.width;
  im->height = e.height == 0 ? 1 : e.height;
  im->depth = e.depth == 0 ? 1 : e.depth;
  if (cube) {
    // Height 0 fails here too, as the width is at least 1 by now. A layered cubemap of 3 layers
    // has depth 18; without the layered flag only depth 6 passes.
    if (e.width != e.height || e.depth == 0 || e.depth % 6 != 0 || (!layered && e.depth != 6))
      return fail(cudaErrorInvalidValue,
                  std::string(call) + ": a cubemap's faces are square and its depth is 6 (6 a layer when layered)");
    *s = layered ? shape::cube_layered : shape::cube;
  } else if (layered) {
    // For layered arrays the depth is the number of layers, and a zero height makes each layer one
    // row.
    if (e.depth == 0) return fail(cudaErrorInvalidValue, std::string(call) + ": a layered array has depth layers");
    *s = e.height == 0 ? shape::layered1 : shape::layered2;
  } else if (e.depth != 0) {
    if (e.height == 0) return fail(cudaErrorInvalidValue);
    *s = shape::d3;
  } else {
    *s = e.height == 0 ? shape::d1 : shape::d2;
  }
  // The device's limits (cudaDeviceProp's maxTexture...).
  struct limit {
    size_t w, h, d;
  };
  // Indexed by the integer value of the shape, so the rows must stay in the order of the shape
  // enumerators. Row 0 is all zeros and would refuse any width.
  static const limit limits[] = {{0, 0, 0},         {131072, 1, 1},     {131072, 65536, 1},  {16384, 16384, 16384},
                                 {32768, 1, 2048},  {32768, 32768, 2048}, {32768, 32768, 6},   {32768, 32768, 6 * 2046}};
  const limit& lim = limits[int(*s)];
  if (im->width > lim.w || im->height > lim.h || im->depth > lim.d)
    return fail(cudaErrorInvalidValue, std::string(call) + ": the extent exceeds the device's texture limits");
  // Tested last because it needs the shape worked out above.
  if ((flags & cudaArrayTextureGather) && *s != shape::d2)
    return fail(cudaErrorInvalidValue, std::string(call) + ": cudaArrayTextureGather is for 2-D arrays");
  return cudaSuccess;
}

// Fills in the layout and the memory of an image whose width, height and depth are already set.
// Rows are packed without padding, which span relies on: 100 x 50 elements of 4 bytes give a pitch
// of 400 and a slice of 20000.
cudaError_t allocate_image(image* im, const format& f) {
  im->pitch = im->width * f.elem;
  im->slice = im->pitch * im->height;
  // Dividing back shows whether the product wrapped around.
  if (im->height != 0 && im->pitch / f.elem != im->width) return fail(cudaErrorMemoryAllocation);
  if (im->depth != 0 && im->slice * im->depth / im->depth != im->slice) return fail(cudaErrorMemoryAllocation);
  void* p = nullptr;
  if (const cudaError_t e = cudaMalloc(&p, im->slice * im->depth)) return e;
  im->data = static_cast<char*>(p);
  return cudaSuccess;
}

// The caller must hold r.mu. The pointer is only looked up, never followed, so a stale or foreign
// pointer can be tested.
bool live_array(registry& r, const cudaArray* a) { return a != nullptr && r.arrays.count(a) != 0; }

// The same test for callers without the lock. It takes the lock itself, so code that already holds
// it has to use live_array.
const cudaArray* array_or_null(const cudaArray* a) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  return live_array(r, a) ? a : nullptr;
}

// The place of a 2-D region of an array's first slice: x and width in bytes.
cudaError_t region(const cudaArray* a, size_t x, size_t y, size_t width, size_t height, const char* call, char** p) {
  // The handle is tested before a->img is read, since a pointer that is not registered may not
  // point to an array at all.
  if (array_or_null(a) == nullptr) return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live array");
  const image& im = a->img;
  // Each offset is tested first and the size is then compared with what remains, because x + width
  // could wrap around. With a pitch of 400, x = 396 and width = 8 fails, as only 4 bytes remain.
  if (x > im.pitch || width > im.pitch - x || y > im.height || height > im.height - y) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s: %zu bytes x %zu rows at (%zu, %zu) do not fit in the array's %zu x %zu", call,
                  width, height, x, y, im.pitch, im.height);
    return fail(cudaErrorInvalidValue, buf);
  }
  *p = im.data + y * im.pitch + x;
  return cudaSuccess;
}

// The contiguous range of count bytes from (x, y) on.
cudaError_t span(const cudaArray* a, size_t x, size_t y, size_t count, const char* call, char** p) {
  if (array_or_null(a) == nullptr) return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live array");
  const image& im = a->img;
  // Rows and slices follow each other without gaps, so a range may run on from one row, or one
  // slice, into the next.
  const size_t total = im.slice * im.depth;
  // y counts rows through all slices: in an array of 50 rows, y = 50 is the first row of the
  // second slice. The first two tests keep y * pitch + x below total, so the subtraction cannot
  // wrap.
  if (x >= im.pitch || y >= im.height * im.depth || count > total - (y * im.pitch + x))
    return fail(cudaErrorInvalidValue, std::string(call) + ": the bytes do not fit in the array");
  *p = im.data + y * im.pitch + x;
  return cudaSuccess;
}

// --- 3-D copies -------------------------------------------------------------

struct side3 {
  char* base = nullptr;
  size_t pitch = 0, stride = 0;  // bytes between rows, between slices
};

cudaError_t side_of(const cudaArray* a, cudaPos pos, const cudaPitchedPtr& ptr, cudaExtent e, size_t elem,
                    const char* call, side3* s) {
  // The width of a row in bytes. For an array the position is in elements and is scaled below; for
  // pitched memory pos.x is already in bytes.
  const size_t wb = e.width * elem;
  if (a != nullptr) {
    if (array_or_null(a) == nullptr)
      return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live array");
    const image& im = a->img;
    // Positions and sizes are compared by subtraction, so huge values are refused instead of
    // wrapping around into range.
    if (pos.x > im.width || e.width > im.width - pos.x || pos.y > im.height || e.height > im.height - pos.y ||
        pos.z > im.depth || e.depth > im.depth - pos.z)
      return fail(cudaErrorInvalidValue, std::string(call) + ": the extent does not fit in the array");
    // With 4-byte elements, a pitch of 400 and a slice of 20000, position (5, 2, 1) is at byte
    // 20000 + 800 + 20 = 20820.
    s->base = im.data + pos.z * im.slice + pos.y * im.pitch + pos.x * a->fmt.elem;
    s->pitch = im.pitch;
    s->stride = im.slice;
    return cudaSuccess;
  }
  if (ptr.ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (pos.x > ptr.pitch || wb > ptr.pitch - pos.x) return fail(cudaErrorInvalidPitchValue);
  // Matters only with several slices: rows beyond ysize would run into the next slice, which the
  // same copy also covers.
  if (e.depth > 1 && (pos.y > ptr.ysize || e.height > ptr.ysize - pos.y))
    return fail(cudaErrorInvalidValue, std::string(call) + ": the rows do not fit in the pitched slices");
  // ysize is the number of rows in a slice of the allocation, not of the copied region, so that a
  // smaller region still steps by whole slices.
  const size_t stride = ptr.pitch * ptr.ysize;
  s->base = static_cast<char*>(ptr.ptr) + pos.z * stride + pos.y * ptr.pitch + pos.x;
  s->pitch = ptr.pitch;
  s->stride = stride;
  return cudaSuccess;
}

// Checks the whole copy first, so that a bad slice copies nothing.
cudaError_t copy3d(const cudaMemcpy3DParms* p, bool async, cudaStream_t stream) {
  // Array copies go through here for both the blocking and the stream call; only the name in
  // messages and the 2-D function called at the end differ.
  const char* call = async ? "cudaMemcpy3DAsync" : "cudaMemcpy3D";
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  // Each comparison is true when both the array and the pointer are given or when neither is, and
  // both cases are refused.
  if ((p->srcArray != nullptr) == (p->srcPtr.ptr != nullptr) || (p->dstArray != nullptr) == (p->dstPtr.ptr != nullptr))
    return fail(cudaErrorInvalidValue, std::string(call) + ": each side is an array or a pitched pointer");
  const cudaExtent e = p->extent;
  // An empty copy succeeds before any handle or position is looked at.
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  // The extent's width counts bytes when both sides are pitched memory, and elements when an array
  // takes part: width 8 with a 16-byte element makes rows of 128 bytes.
  size_t elem = 1;
  for (const cudaArray* a : {p->srcArray, p->dstArray})
    if (a != nullptr) {
      if (array_or_null(a) == nullptr)
        return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live array");
      if (elem != 1 && elem != a->fmt.elem)
        return fail(cudaErrorInvalidValue, std::string(call) + ": the arrays' elements differ in size");
      elem = a->fmt.elem;
    }
  side3 src, dst;
  if (const cudaError_t err = side_of(p->srcArray, p->srcPos, p->srcPtr, e, elem, call, &src)) return err;
  if (const cudaError_t err = side_of(p->dstArray, p->dstPos, p->dstPtr, e, elem, call, &dst)) return err;
  const size_t wb = e.width * elem;
  for (size_t z = 0; z < e.depth; ++z) {
    // w and pageable are thrown away; this pass wants only the error that planning the slice would
    // give.
    memory_work w;
    bool pageable = false;
    if (const cudaError_t err = plan_copy_2d(dst.base + z * dst.stride, dst.pitch, src.base + z * src.stride,
                                             src.pitch, wb, e.height, p->kind, &w, &pageable))
      return err;
  }
  // The real copies, one per slice. The asynchronous form puts each slice on the stream as a copy
  // of its own, and an error here leaves the earlier slices copied or queued.
  for (size_t z = 0; z < e.depth; ++z) {
    const cudaError_t err =
        async ? cudaMemcpy2DAsync(dst.base + z * dst.stride, dst.pitch, src.base + z * src.stride, src.pitch, wb,
                                  e.height, p->kind, stream)
              : cudaMemcpy2D(dst.base + z * dst.stride, dst.pitch, src.base + z * src.stride, src.pitch, wb,
                             e.height, p->kind);
    if (err) return err;
  }
  return cudaSuccess;
}

// Sets a box of bytes slice by slice, in the same two passes as copy3d. The width is in bytes, and
// the box starts at p.ptr, as there is no position to add.
cudaError_t set3d(cudaPitchedPtr p, int value, cudaExtent e, bool async, cudaStream_t stream) {
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  if (p.ptr == nullptr) return fail(cudaErrorInvalidValue);
  // A single slice may have more rows than ysize, since stride is then only ever multiplied by 0.
  if (e.depth > 1 && e.height > p.ysize)
    return fail(cudaErrorInvalidValue, "cudaMemset3D: the rows do not fit in the pitched slices");
  const size_t stride = p.pitch * p.ysize;
  for (size_t z = 0; z < e.depth; ++z) {
    memory_work w;
    if (const cudaError_t err = plan_set_2d(static_cast<char*>(p.ptr) + z * stride, p.pitch, value, e.width,
                                            e.height, &w))
      return err;
  }
  for (size_t z = 0; z < e.depth; ++z) {
    char* at = static_cast<char*>(p.ptr) + z * stride;
    const cudaError_t err = async ? cudaMemset2DAsync(at, p.pitch, value, e.width, e.height, stream)
                                  : cudaMemset2D(at, p.pitch, value, e.width, e.height);
    if (err) return err;
  }
  return cudaSuccess;
}

// --- objects ----------------------------------------------------------------

cudaError_t add_object(const object& made, unsigned long long* handle) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  size_t slot;
  // The slot freed last is reused first. Its old handles stay dead because the object gets a new
  // serial below.
  if (!r.free_slots.empty()) {
    slot = r.free_slots.back();
    r.free_slots.pop_back();
  } else if (r.next_slot < max_objects) {
    slot = r.next_slot++;
    // Allocated once for each slot; later users of the slot overwrite the same object.
    g_objects[slot].store(new object, std::memory_order_relaxed);
  } else {
    return fail(cudaErrorMemoryAllocation, "the CPU runtime holds at most 65535 texture and surface objects");
  }
  object& o = *g_objects[slot].load(std::memory_order_relaxed);
  r.slot_device[slot] = current_device();
  // The fields are copied one by one, and the serial is set separately below, so made.serial is
  // never used.
  o.surface = made.surface;
  o.mipmapped = made.mipmapped;
  o.form = made.form;
  o.fmt = made.fmt;
  o.flags = made.flags;
  o.levels = made.levels;
  for (int k = 0; k < max_levels; ++k) o.level[k] = made.level[k];
  o.res = made.res;
  o.desc = made.desc;
  // The count runs from 1 to 2^31 - 1 and then starts at 1 again. It skips 0, which marks an empty
  // slot, and so no handle is ever 0.
  if (++r.serial >= (1u << 31)) r.serial = 1;
  o.serial.store(r.serial, std::memory_order_relaxed);
  *handle = (static_cast<unsigned long long>(r.serial) << slot_bits) | slot;
  return cudaSuccess;
}

// The live object of a handle, under the lock; null when there is none.
object* live_object(registry& r, unsigned long long h, bool surface) {
  (void)r;
  // Takes the handle apart as add_object put it together: the low slot_bits are the slot, the rest
  // is the serial.
  const size_t slot = size_t(h & ((1u << slot_bits) - 1));
  const unsigned serial = unsigned(h >> slot_bits);
  // The slot is checked before it is used as an index, and serial 0 is refused because it would
  // match every destroyed slot.
  if (slot == 0 || slot >= max_objects || serial == 0) return nullptr;
  object* o = g_objects[slot].load(std::memory_order_relaxed);
  // The serial rejects a handle whose slot was emptied or reused since, and the last test keeps a
  // surface handle from passing as a texture and the other way round.
  if (o == nullptr || o->serial.load(std::memory_order_relaxed) != serial || o->surface != surface) return nullptr;
  return o;
}

// Ends an object by clearing its serial, which kills the handle at once. The object itself stays
// in its slot for the next add_object. Handle 0 is accepted and does nothing, while destroying the
// same handle twice is an error.
cudaError_t destroy_object(unsigned long long h, bool surface) {
  if (h == 0) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  object* o = live_object(r, h, surface);
  if (o == nullptr) return fail(cudaErrorInvalidValue);
  o->serial.store(0, std::memory_order_relaxed);
  // Reached only for a live object, so a slot is never on the free list twice; if it were, two
  // objects would share it.
  r.free_slots.push_back(size_t(h & ((1u << slot_bits) - 1)));
  return cudaSuccess;
}

// Runs f on the live object of a handle while holding the lock, so the object cannot be destroyed
// or refilled while f copies from it. f must not call anything that takes the registry's lock.
template <class F>
cudaError_t with_object(unsigned long long h, bool surface, F f) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  const object* o = live_object(r, h, surface);
  if (o == nullptr) return fail(cudaErrorInvalidValue);
  f(*o);
  return cudaSuccess;
}

// The prefix that names the running kernel in a message. It is empty when the thread has no
// current block.
std::string in_kernel() {
  block_run* b = t_block;
  return b != nullptr ? std::string("kernel ") + b->job->name + ": " : std::string();
}

// The array or mipmapped array of a resource description, into an object.
cudaError_t array_resource(const cudaResourceDesc& res, const char* call, object* o) {
  // One lock covers both the lookup and the copying of the fields, so the array cannot be
  // unregistered in between. It is released on return, before the caller goes on to add_object,
  // which takes it again.
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (res.resType == cudaResourceTypeArray) {
    const cudaArray* a = res.res.array.array;
    if (!live_array(r, a)) return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live array");
    o->form = a->form;
    o->fmt = a->fmt;
    o->flags = a->flags;
    // The image is copied by value, so the object holds the data address and layout itself and
    // keeps no link to the cudaArray.
    o->level[0] = a->img;
    o->levels = 1;
    return cudaSuccess;
  }
  const cudaMipmappedArray* m = res.res.mipmap.mipmap;
  if (m == nullptr || r.mipmapped.count(m) == 0)
    return fail(cudaErrorInvalidResourceHandle, std::string(call) + ": no live mipmapped array");
  // All levels were made with the same shape, format and flags, so level 0 speaks for them; only
  // the images differ.
  o->form = m->level[0].form;
  o->fmt = m->level[0].fmt;
  o->flags = m->level[0].flags;
  o->mipmapped = true;
  o->levels = int(m->levels);
  for (unsigned k = 0; k < m->levels; ++k) o->level[k] = m->level[k].img;
  return cudaSuccess;
}

}  // namespace

// cudaDeviceReset: the device's arrays and objects go (their memory goes
// with the device's blocks).
void release_textures(int device) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  // Mipmapped arrays go first: their levels have to leave r.arrays before the struct that holds
  // them is deleted, or the map would keep pointers into freed memory.
  for (auto it = r.mipmapped.begin(); it != r.mipmapped.end();) {
    const cudaMipmappedArray* m = it->first;
    // The levels were all made in one call, so the device of level 0 is taken for the whole
    // mipmapped array.
    if (m->levels == 0 || m->level[0].device != device) {
      ++it;
      continue;
    }
    for (unsigned k = 0; k < m->levels; ++k) r.arrays.erase(&m->level[k]);
    delete m;
    it = r.mipmapped.erase(it);
  }
  for (auto it = r.arrays.begin(); it != r.arrays.end();) {
    // Levels still in the map belong to mipmapped arrays of other devices and are passed over, as
    // they cannot be deleted on their own.
    if (!it->second || it->first->device != device) {
      ++it;
      continue;
    }
    delete it->first;
    it = r.arrays.erase(it);
  }
  // Every slot below next_slot has an object, so the pointer needs no null test.
  for (size_t slot = 1; slot < r.next_slot; ++slot) {
    object* o = g_objects[slot].load(std::memory_order_relaxed);
    // Skipping empty slots matters: they are on the free list already, and pushing one again would
    // hand it out twice.
    if (o->serial.load(std::memory_order_relaxed) == 0 || r.slot_device[slot] != device) continue;
    o->serial.store(0, std::memory_order_relaxed);
    r.free_slots.push_back(slot);
  }
}

// Reports a handle that is not live as an illegal address on the calling thread, with the kernel's
// name in front when there is one.
void bad_object(unsigned long long handle, bool surface, const char* call) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %#llx is no live %s object", call, handle, surface ? "surface" : "texture");
  fail_thread(cudaErrorIllegalAddress, in_kernel() + buf);
}

void bad_use(const char* call, const std::string& what) {
  fail_thread(cudaErrorLaunchFailure, in_kernel() + call + " " + what);
}

// Builds the message in two parts, since the row and the slice appear only where they apply: the
// row from two dimensions on, the slice for every shape other than d1 and d2. x is in bytes, while
// the width printed is in elements beside their size.
void surface_out_of_bounds(const char* call, const object& o, long long x, long long y, long long z, int dims,
                           size_t bytes) {
  // Surfaces are made over single arrays, whose image is in level 0.
  const image& im = o.level[0];
  char buf[320];
  const int n = std::snprintf(buf, sizeof buf, "%s of %zu bytes at byte %lld", call, bytes, x);
  std::string where(buf, size_t(n));
  if (dims >= 2) where += ", row " + std::to_string(y);
  if (o.form != shape::d1 && o.form != shape::d2) where += ", slice " + std::to_string(z);
  std::snprintf(buf, sizeof buf,
                " lies outside the surface (%zu elements of %u bytes, %zu rows, %zu slices) with "
                "cudaBoundaryModeTrap",
                im.width, o.fmt.elem, im.height, im.depth);
  fail_thread(cudaErrorIllegalAddress, in_kernel() + where + buf);
}

}  // namespace tex
}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;
using tex::fail;

// --- arrays -------------------------------------------------------------------

cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                              unsigned int flags) {
  if (array == nullptr || desc == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  tex::format f;
  if (const cudaError_t e = tex::format_of(*desc, "cudaMalloc3DArray", &f)) return e;
  // Owns the struct until it is registered, so that the early returns below delete it.
  auto a = std::make_unique<cudaArray>();
  if (const cudaError_t e = tex::shape_of(extent, flags, "cudaMalloc3DArray", &a->form, &a->img)) return e;
  // The last step that returns an error, so no return after it has a block to give back.
  if (const cudaError_t e = tex::allocate_image(&a->img, f)) return e;
  a->desc = *desc;
  a->fmt = f;
  a->extent = extent;
  a->flags = flags;
  a->device = current_device();
  tex::registry& r = tex::reg();
  std::lock_guard<std::mutex> l(r.mu);
  // Registered as standing alone, which is what lets cudaFreeArray accept it.
  r.arrays[a.get()] = true;
  *array = a.release();
  return cudaSuccess;
}

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
  if (flags & (cudaArrayLayered | cudaArrayCubemap))
    return fail(cudaErrorInvalidValue, "cudaMallocArray: layered and cubemap arrays come from cudaMalloc3DArray");
  // Depth 0 leaves only the 1-D and 2-D shapes: height 0 gives a 1-D array, any other height a 2-D
  // one.
  return cudaMalloc3DArray(array, desc, make_cudaExtent(width, height, 0), flags);
}

cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmappedArray, const cudaChannelFormatDesc* desc,
                                     cudaExtent extent, unsigned int numLevels, unsigned int flags) {
  if (mipmappedArray == nullptr || desc == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  tex::format f;
  if (const cudaError_t e = tex::format_of(*desc, "cudaMallocMipmappedArray", &f)) return e;
  tex::shape form;
  tex::image im0;
  if (const cudaError_t e = tex::shape_of(extent, flags, "cudaMallocMipmappedArray", &form, &im0)) return e;
  // Layers and faces keep their count on every level; width, height and a
  // 3-D depth halve down to 1.
  const bool halves_depth = form == tex::shape::d3;
  // The longest side that shrinks sets how many levels there can be. A layer or face count is left
  // out, as it stays the same on every level.
  size_t longest = std::max(im0.width, im0.height);
  if (halves_depth) longest = std::max(longest, im0.depth);
  // Counts the levels down to size 1: for a longest side of 16 the loop ends at 5, for 16, 8, 4, 2
  // and 1. max_levels caps it, as the struct has room for no more.
  unsigned most = 1;
  while ((longest >> most) != 0 && most < unsigned(tex::max_levels)) ++most;
  // A request for 0 levels gives 1, and one for more than the size allows is cut to most without
  // an error, so the count may be lower than numLevels.
  const unsigned n = std::min(std::max(numLevels, 1u), most);
  auto m = std::make_unique<cudaMipmappedArray>();
  for (unsigned k = 0; k < n; ++k) {
    cudaArray& a = m->level[k];
    // A side that has reached 1 stays there while the longer ones go on halving: 8 x 2 becomes 4 x
    // 1, 2 x 1 and 1 x 1.
    a.img.width = std::max<size_t>(1, im0.width >> k);
    a.img.height = extent.height == 0 ? 1 : std::max<size_t>(1, im0.height >> k);
    a.img.depth = halves_depth ? std::max<size_t>(1, im0.depth >> k) : im0.depth;
    if (const cudaError_t e = tex::allocate_image(&a.img, f)) {
      // Frees the blocks of the levels before k; level k has none, as its own allocation failed.
      // Deleting m alone would not free them.
      for (unsigned j = 0; j < k; ++j) cudaFree(m->level[j].img.data);
      return e;
    }
    a.desc = *desc;
    a.fmt = f;
    // Dimensions that were 0 in the request stay 0 on every level, so that each level describes
    // the same kind of array as the whole.
    a.extent = make_cudaExtent(a.img.width, extent.height == 0 ? 0 : a.img.height,
                               extent.depth == 0 ? 0 : a.img.depth);
    a.flags = flags;
    a.form = form;
    a.level = true;
    a.device = current_device();
  }
  m->levels = n;
  tex::registry& r = tex::reg();
  std::lock_guard<std::mutex> l(r.mu);
  // Registered as levels: they can be copied to, queried and bound like other arrays, but
  // cudaFreeArray refuses them.
  for (unsigned k = 0; k < n; ++k) r.arrays[&m->level[k]] = false;
  r.mipmapped[m.get()] = true;
  *mipmappedArray = m.release();
  return cudaSuccess;
}

cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* levelArray, cudaMipmappedArray_const_t mipmappedArray,
                                       unsigned int level) {
  if (levelArray == nullptr) return fail(cudaErrorInvalidValue);
  tex::registry& r = tex::reg();
  std::lock_guard<std::mutex> l(r.mu);
  // The lookup comes before levels is read, since the pointer may be stale.
  if (mipmappedArray == nullptr || r.mipmapped.count(mipmappedArray) == 0) return fail(cudaErrorInvalidResourceHandle);
  if (level >= mipmappedArray->levels) return fail(cudaErrorInvalidValue);
  *levelArray = const_cast<cudaArray*>(&mipmappedArray->level[level]);
  return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
  if (array == nullptr) return cudaSuccess;
  {
    // The entry is removed under the lock and the memory is freed after it is released. Once the
    // entry is gone no other call finds the array, and a second free of the same pointer fails at
    // the lookup.
    tex::registry& r = tex::reg();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.arrays.find(array);
    if (it == r.arrays.end() || !it->second) return fail(cudaErrorInvalidValue);
    r.arrays.erase(it);
  }
  // The struct goes even if cudaFree fails, as the array is no longer registered; the caller still
  // gets the error.
  const cudaError_t e = cudaFree(array->img.data);
  delete array;
  return e;
}

cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray) {
  if (mipmappedArray == nullptr) return cudaSuccess;
  {
    tex::registry& r = tex::reg();
    std::lock_guard<std::mutex> l(r.mu);
    // Erasing serves as the liveness test too: a count of 0 means the pointer was not registered,
    // and nothing has been changed.
    if (r.mipmapped.erase(mipmappedArray) == 0) return fail(cudaErrorInvalidValue);
    for (unsigned k = 0; k < mipmappedArray->levels; ++k) r.arrays.erase(&mipmappedArray->level[k]);
  }
  cudaError_t e = cudaSuccess;
  // Goes on after a failure so that the remaining levels are still freed; the last error is the
  // one returned.
  for (unsigned k = 0; k < mipmappedArray->levels; ++k)
    if (const cudaError_t f = cudaFree(mipmappedArray->level[k].img.data)) e = f;
  delete mipmappedArray;
  return e;
}

// Each output may be null and is then left out.
cudaError_t cudaArrayGetInfo(cudaChannelFormatDesc* desc, cudaExtent* extent, unsigned int* flags,
                             cudaArray_t array) {
  if (tex::array_or_null(array) == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (desc != nullptr) *desc = array->desc;
  if (extent != nullptr) *extent = array->extent;
  if (flags != nullptr) *flags = array->flags;
  return cudaSuccess;
}

cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, cudaArray_const_t array) {
  if (desc == nullptr) return fail(cudaErrorInvalidValue);
  if (tex::array_or_null(array) == nullptr) return fail(cudaErrorInvalidResourceHandle);
  *desc = array->desc;
  return cudaSuccess;
}

// --- copies -------------------------------------------------------------------

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind) {
  char* p = nullptr;
  // Must come before dst->img is read below, as it proves that dst is live. Offsets and width are
  // in bytes, so the left edge at element 5 of a 4-byte format is wOffset 20.
  if (const cudaError_t e = tex::region(dst, wOffset, hOffset, width, height, "cudaMemcpy2DToArray", &p)) return e;
  return cudaMemcpy2D(p, dst->img.pitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                                  size_t width, size_t height, cudaMemcpyKind kind) {
  char* p = nullptr;
  if (const cudaError_t e = tex::region(src, wOffset, hOffset, width, height, "cudaMemcpy2DFromArray", &p)) return e;
  return cudaMemcpy2D(dst, dpitch, p, src->img.pitch, width, height, kind);
}

cudaError_t cudaMemcpy2DArrayToArray(cudaArray_t dst, size_t wOffsetDst, size_t hOffsetDst, cudaArray_const_t src,
                                     size_t wOffsetSrc, size_t hOffsetSrc, size_t width, size_t height,
                                     cudaMemcpyKind kind) {
  char *d = nullptr, *s = nullptr;
  // Both regions are checked before anything is copied. The sizes are in bytes, and the formats of
  // the two arrays are not compared.
  if (const cudaError_t e = tex::region(dst, wOffsetDst, hOffsetDst, width, height, "cudaMemcpy2DArrayToArray", &d))
    return e;
  if (const cudaError_t e = tex::region(src, wOffsetSrc, hOffsetSrc, width, height, "cudaMemcpy2DArrayToArray", &s))
    return e;
  return cudaMemcpy2D(d, dst->img.pitch, s, src->img.pitch, width, height, kind);
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream) {
  char* p = nullptr;
  if (const cudaError_t e = tex::region(dst, wOffset, hOffset, width, height, "cudaMemcpy2DToArrayAsync", &p))
    return e;
  return cudaMemcpy2DAsync(p, dst->img.pitch, src, spitch, width, height, kind, stream);
}

cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                       size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream) {
  char* p = nullptr;
  if (const cudaError_t e = tex::region(src, wOffset, hOffset, width, height, "cudaMemcpy2DFromArrayAsync", &p))
    return e;
  return cudaMemcpy2DAsync(dst, dpitch, p, src->img.pitch, width, height, kind, stream);
}

cudaError_t cudaMemcpyToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t count,
                              cudaMemcpyKind kind) {
  char* p = nullptr;
  // A plain run of bytes, which may cross row ends, so a one-dimensional copy is enough here where
  // cudaMemcpy2DToArray needs a pitch.
  if (const cudaError_t e = tex::span(dst, wOffset, hOffset, count, "cudaMemcpyToArray", &p)) return e;
  return cudaMemcpy(p, src, count, kind);
}

cudaError_t cudaMemcpyFromArray(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset, size_t count,
                                cudaMemcpyKind kind) {
  char* p = nullptr;
  if (const cudaError_t e = tex::span(src, wOffset, hOffset, count, "cudaMemcpyFromArray", &p)) return e;
  return cudaMemcpy(dst, p, count, kind);
}

cudaError_t cudaMemcpyToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t count,
                                   cudaMemcpyKind kind, cudaStream_t stream) {
  char* p = nullptr;
  if (const cudaError_t e = tex::span(dst, wOffset, hOffset, count, "cudaMemcpyToArrayAsync", &p)) return e;
  return cudaMemcpyAsync(p, src, count, kind, stream);
}

cudaError_t cudaMemcpyFromArrayAsync(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                                     size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  char* p = nullptr;
  if (const cudaError_t e = tex::span(src, wOffset, hOffset, count, "cudaMemcpyFromArrayAsync", &p)) return e;
  return cudaMemcpyAsync(dst, p, count, kind, stream);
}

// --- 3-D memory ---------------------------------------------------------------

cudaError_t cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent) {
  if (pitchedDevPtr == nullptr) return fail(cudaErrorInvalidValue);
  // Keeps the product height * depth below from wrapping around to a small allocation.
  if (extent.depth != 0 && extent.height > SIZE_MAX / extent.depth) return fail(cudaErrorMemoryAllocation);
  void* p = nullptr;
  size_t pitch = 0;
  if (const cudaError_t e = cudaMallocPitch(&p, &pitch, extent.width, extent.height * extent.depth)) return e;
  *pitchedDevPtr = make_cudaPitchedPtr(p, pitch, extent.width, extent.height);
  return cudaSuccess;
}

cudaError_t cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent) {
  return tex::set3d(pitchedDevPtr, value, extent, false, nullptr);
}

cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent, cudaStream_t stream) {
  return tex::set3d(pitchedDevPtr, value, extent, true, stream);
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) { return tex::copy3d(p, false, nullptr); }

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
  return tex::copy3d(p, true, stream);
}

// --- texture and surface objects -----------------------------------------------

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const cudaResourceViewDesc* pResViewDesc) {
  constexpr const char* call = "cudaCreateTextureObject";
  if (pTexObject == nullptr || pResDesc == nullptr || pTexDesc == nullptr) return fail(cudaErrorInvalidValue);
  if (pResViewDesc != nullptr)
    return fail(cudaErrorNotSupported, "cudaCreateTextureObject: the CPU runtime has no resource views");
  if (const cudaError_t e = device_ready()) return e;
  const cudaTextureDesc& d = *pTexDesc;
  // The casts to unsigned make negative values large, so one comparison refuses both ends of the
  // range. All three modes are checked, even when the texture has fewer dimensions.
  for (int a = 0; a < 3; ++a)
    if (unsigned(d.addressMode[a]) > unsigned(cudaAddressModeBorder))
      return fail(cudaErrorInvalidValue, std::string(call) + ": an address mode is none of CUDA's");
  if (unsigned(d.filterMode) > 1u || unsigned(d.mipmapFilterMode) > 1u || unsigned(d.readMode) > 1u)
    return fail(cudaErrorInvalidValue, std::string(call) + ": a filter or read mode is none of CUDA's");
  // Built on the stack and copied into a slot only when every check has passed, so a failed call
  // uses up no slot.
  tex::object o;
  o.res = *pResDesc;
  o.desc = d;
  const cudaResourceDesc& r = *pResDesc;
  switch (r.resType) {
    case cudaResourceTypeArray:
    case cudaResourceTypeMipmappedArray:
      if (const cudaError_t e = tex::array_resource(r, call, &o)) return e;
      break;
    case cudaResourceTypeLinear: {
      if (const cudaError_t e = tex::format_of(r.res.linear.desc, call, &o.fmt)) return e;
      const uintptr_t a = reinterpret_cast<uintptr_t>(r.res.linear.devPtr);
      // The whole range has to lie in one live block, and its start must be a multiple of the
      // element size.
      if (!in_device_block(r.res.linear.devPtr, r.res.linear.sizeInBytes) || a % o.fmt.elem != 0)
        return fail(cudaErrorInvalidValue,
                    std::string(call) + ": the linear memory is not an aligned range of one live device block");
      o.form = tex::shape::linear;
      o.level[0].data = static_cast<char*>(r.res.linear.devPtr);
      // Rounds down: 10 bytes of 4-byte elements make a width of 2, and the last 2 bytes are not
      // counted.
      o.level[0].width = r.res.linear.sizeInBytes / o.fmt.elem;
      o.level[0].pitch = o.level[0].slice = r.res.linear.sizeInBytes;
      break;
    }
    case cudaResourceTypePitch2D: {
      const auto& p = r.res.pitch2D;
      if (const cudaError_t e = tex::format_of(p.desc, call, &o.fmt)) return e;
      // The pitch must be a multiple of the element size as well, so that every row starts on an
      // element once the first one does.
      if (p.width == 0 || p.height == 0 || p.pitchInBytes < p.width * o.fmt.elem || p.pitchInBytes % o.fmt.elem)
        return fail(cudaErrorInvalidValue, std::string(call) + ": the pitched memory's width, height or pitch");
      // The last row needs only its elements, not a full pitch: 3 rows of 60 4-byte elements at a
      // pitch of 256 need 2 * 256 + 240 = 752 bytes.
      if (!in_device_block(p.devPtr, (p.height - 1) * p.pitchInBytes + p.width * o.fmt.elem) ||
          reinterpret_cast<uintptr_t>(p.devPtr) % o.fmt.elem != 0)
        return fail(cudaErrorInvalidValue,
                    std::string(call) + ": the pitched memory is not an aligned range of one live device block");
      o.form = tex::shape::d2;
      o.level[0].data = static_cast<char*>(p.devPtr);
      o.level[0].width = p.width;
      o.level[0].height = p.height;
      o.level[0].pitch = p.pitchInBytes;
      o.level[0].slice = p.pitchInBytes * p.height;
      break;
    }
    default: return fail(cudaErrorInvalidValue, std::string(call) + ": the resource type is none of CUDA's");
  }
  // These checks come after the switch because only then is the format known, whether from an
  // array or from the description.
  const tex::channel c = o.fmt.type;
  const bool floats = c == tex::channel::f16 || c == tex::channel::f32;
  const bool wide = c == tex::channel::s32 || c == tex::channel::u32;
  if (d.readMode == cudaReadModeNormalizedFloat && wide)
    return fail(cudaErrorInvalidNormSetting,
                std::string(call) + ": cudaReadModeNormalizedFloat reads 8- and 16-bit integers only");
  // Filtering blends neighbouring values into fractions, which an integer result could not hold.
  // The filter between levels counts only for mipmapped arrays.
  if (!floats && d.readMode == cudaReadModeElementType &&
      (d.filterMode == cudaFilterModeLinear || (o.mipmapped && d.mipmapFilterMode == cudaFilterModeLinear)))
    return fail(cudaErrorInvalidFilterSetting,
                std::string(call) + ": linear filtering of integers needs cudaReadModeNormalizedFloat");
  return tex::add_object(o, pTexObject);
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) { return tex::destroy_object(texObject, false); }

cudaError_t cudaGetTextureObjectResourceDesc(cudaResourceDesc* pResDesc, cudaTextureObject_t texObject) {
  if (pResDesc == nullptr) return fail(cudaErrorInvalidValue);
  return tex::with_object(texObject, false, [&](const tex::object& o) { *pResDesc = o.res; });
}

cudaError_t cudaGetTextureObjectTextureDesc(cudaTextureDesc* pTexDesc, cudaTextureObject_t texObject) {
  if (pTexDesc == nullptr) return fail(cudaErrorInvalidValue);
  return tex::with_object(texObject, false, [&](const tex::object& o) { *pTexDesc = o.desc; });
}

cudaError_t cudaGetTextureObjectResourceViewDesc(cudaResourceViewDesc* pResViewDesc, cudaTextureObject_t texObject) {
  if (pResViewDesc == nullptr) return fail(cudaErrorInvalidValue);
  // No object has a view: the description says none.
  return tex::with_object(texObject, false, [&](const tex::object&) { *pResViewDesc = cudaResourceViewDesc{}; });
}

cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* pSurfObject, const cudaResourceDesc* pResDesc) {
  constexpr const char* call = "cudaCreateSurfaceObject";
  if (pSurfObject == nullptr || pResDesc == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  // A mipmapped array is refused as a whole, but one level from cudaGetMipmappedArrayLevel is
  // accepted, as levels are registered arrays too.
  if (pResDesc->resType != cudaResourceTypeArray)
    return fail(cudaErrorInvalidValue, std::string(call) + ": a surface is over an array");
  tex::object o;
  o.surface = true;
  o.res = *pResDesc;
  if (const cudaError_t e = tex::array_resource(*pResDesc, call, &o)) return e;
  // Can be tested only now, as array_resource has just copied the array's flags into o.
  if ((o.flags & cudaArraySurfaceLoadStore) == 0)
    return fail(cudaErrorInvalidValue, std::string(call) + ": the array was made without cudaArraySurfaceLoadStore");
  return tex::add_object(o, pSurfObject);
}

cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surfObject) { return tex::destroy_object(surfObject, true); }

cudaError_t cudaGetSurfaceObjectResourceDesc(cudaResourceDesc* pResDesc, cudaSurfaceObject_t surfObject) {
  if (pResDesc == nullptr) return fail(cudaErrorInvalidValue);
  return tex::with_object(surfObject, true, [&](const tex::object& o) { *pResDesc = o.res; });
}
