// Graphs and stream capture. A graph is nodes and edges on the host; its
// instantiation is a plan of steps made from it, immutable, which each
// launch takes as it is at the launch (an update or a node's new parameters
// make a new plan for later launches). A launch is one piece of work on its
// stream: it runs its steps once their dependencies have, independent ones
// on threads of its own at once, and a launch of an executable graph waits
// for the one before it, as CUDA orders them. Capture turns work queued on a
// capturing stream into nodes, each after what the stream last did (its
// frontier); an event recorded in a capture carries that frontier to the
// streams that wait for it, which join the capture.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpurt/check/hidden.hpp"
#include "cpurt/host/hooks.hpp"
#include "cpurt/host/internal.hpp"

using kylcu_cpurt::launch_job;
using kylcu_cpurt::memory_work;

// A host pointer with a destructor and one total of references. The caller's, the graphs' and the
// instantiations' references are all counted in refs, and release_object deletes the record and
// runs destroy once a release uses them up. The handle is good while it stands in
// registry::objects.
struct CUuserObject_st {
  void* ptr = nullptr;
  cudaHostFn_t destroy = nullptr;
  // For example: made with 1, retained by a graph without cudaGraphUserObjectMove it is 2, and
  // instantiating that graph makes it 3.
  unsigned long long refs = 0;
};

// Owns its nodes; the CUgraphNode_st pointers kept in edges, frontiers and the registry are
// borrowed, so they must be dropped before a node goes.
struct CUgraph_st {
  // A node's position here is also its step's position in a plan made from the graph: make_plan,
  // the index of an executable graph and the error node of an update rely on it.
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;  // in the order they were made
  // How many references the graph itself holds on each object. destroy_graph gives them back; a
  // clone or an instantiation adds its own to the object's total.
  std::map<CUuserObject_st*, unsigned long long> objects;
  bool owned = false;  // a child graph node's: destroyed with it
};

// One node of any kind: the fields that suit its type are filled in, the others keep their
// defaults. Steps copy what they need from it, so changing a node affects later instantiations and
// updates, not plans already made.
struct CUgraphNode_st {
  CUgraph_st* graph = nullptr;
  // Executable graphs look nodes up by this id and not by address, since memory of a destroyed
  // node may be handed out again for a new one.
  unsigned long long id = 0;           // never reused
  unsigned long long cloned_from = 0;  // the id of the node it is a clone of
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  // The two ends of an edge mirror each other: a is in b's deps exactly when b is in a's
  // dependents. Code that adds or removes an edge has to change both lists, or plans would count
  // dependencies that nobody releases.
  std::vector<CUgraphNode_st*> deps, dependents;
  // Shared with clones and plans. New parameters put another job in its place instead of editing
  // this one, so a launch in flight keeps reading the job it started with.
  std::shared_ptr<launch_job> job;  // a kernel's, never changed once made
  // These addresses lie inside the job, so they are refilled whenever the job is replaced (set_job
  // does both).
  std::vector<void*> args;          // where the job keeps its arguments
  memory_work work;                 // a copy's or set's
  bool known = false;               // its copy or set parameters are known (not captured)
  cudaMemcpy3DParms copy{};
  cudaMemsetParams set{};
  cudaHostNodeParams host{};
  cudaEvent_t event = nullptr;
  // Set for a child graph node: a private clone, whose nodes have handles of their own in the
  // registry.
  std::unique_ptr<CUgraph_st> child;
};

namespace kylcu_cpurt {
namespace {

// --- executable plans ------------------------------------------------------

struct plan;
// A node's content as it was when the plan was made. It holds no pointer back to the node, so the
// graph may be changed or destroyed while plans made from it still run.
struct step {
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  std::shared_ptr<launch_job> job;
  memory_work work;
  cudaHostNodeParams host{};
  cudaEvent_t event = nullptr;
  std::shared_ptr<const plan> child;
  std::vector<size_t> next;  // the steps that depend on this one
  // How many steps must finish first. The plan is shared and constant, so run_plan counts down in
  // a copy of its own.
  size_t ndeps = 0;
  // run_step looks at it for kernels, copies and sets. A disabled step still takes its place in
  // the order and releases the steps after it.
  bool enabled = true;
};

// Immutable once published through a plan_ptr, so many launches can read it without a lock. The
// steps must not move either: a launch keys its event marks by their addresses.
struct plan {
  std::vector<step> steps;  // in the graph's order of its nodes
  // Used as it stands when the plan is a chain; wider plans find their order at run time from the
  // dependency counts.
  std::vector<size_t> order;  // a topological order
  size_t width = 1;           // the most steps at one depth: how many may run at once
};
using plan_ptr = std::shared_ptr<const plan>;

// The references an executable graph holds on user objects. It is shared with the launches of that
// graph, so the references go back when the last of these lets go, even if the executable graph
// was destroyed before.
struct user_refs {
  std::map<CUuserObject_st*, unsigned long long> objects;
  ~user_refs();
};

// A ticket counter that puts the launches of one executable graph in line, on whatever streams
// they were queued. Launches hold it through a shared_ptr, as they may outlive the executable
// graph.
struct exec_order {
  std::mutex mu;
  std::condition_variable cv;
  // issued is the last ticket given out, finished the last one whose launch has run. Tickets start
  // at 1, so the first launch finds finished + 1 equal to its ticket at once.
  unsigned long long issued = 0, finished = 0;
};

}  // namespace
}  // namespace kylcu_cpurt

// A launchable snapshot of a graph. Its content is swapped plan by plan, while index, flags, order
// and objects stay as they were at the instantiation.
struct CUgraphExec_st {
  // Guards plan and updating. Where the registry's lock is needed as well, that one is taken
  // first.
  std::mutex mu;
  kylcu_cpurt::plan_ptr plan;
  // Covers the graph's own nodes, not those inside child graphs. It stays right after an update,
  // because an update is accepted only with the same number of steps, in the same places.
  std::map<unsigned long long, size_t> index;  // a node of the graph it was made from, by id: its step
  unsigned long long flags = 0;
  std::shared_ptr<kylcu_cpurt::exec_order> order = std::make_shared<kylcu_cpurt::exec_order>();
  std::shared_ptr<kylcu_cpurt::user_refs> objects;
  // While it is set, change_exec turns away a second change and cudaGraphLaunch a launch, though
  // the mutex itself is free.
  bool updating = false;  // an update or a node's new parameters are being made
};

namespace kylcu_cpurt {
namespace {

// --- capture -------------------------------------------------------------

struct capture_seq {
  unsigned long long id = 0;
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  // Checked when the capture ends, unless it is relaxed, and by forbidding to tell a thread's own
  // capture from another's.
  std::thread::id thread;
  // Belongs to the capture until cudaStreamEndCapture hands it to the caller or destroys it;
  // cudaGraphDestroy refuses it until then.
  CUgraph_st* graph = nullptr;
  // cudaStreamEndCapture accepts this stream alone; the streams that joined by waiting for an
  // event cannot end the capture.
  unsigned long long origin = 0;  // the stream that began it, by serial
  int device = 0;
  // Once set it stays set: later captured work on its streams is refused, and the end of the
  // capture destroys the graph instead of returning it.
  bool invalidated = false;
  std::string why;  // what invalidated it
};
using seq_ptr = std::shared_ptr<capture_seq>;

// A stream's part in a capture. The stream is capturing exactly while it has an entry in
// registry::streams, and g_capturing counts those entries.
struct stream_capture {
  seq_ptr seq;
  // Empty at the start, so the first node captured is a root. Captured work replaces it by its own
  // node; waiting for another stream's event can leave several nodes here.
  std::vector<CUgraphNode_st*> frontier;  // what the stream's next work comes after
  // Whether the stream was made without cudaStreamNonBlocking; such a stream makes work on the
  // legacy default stream of its device an implicit join.
  bool blocking = true;
  int device = 0;
};

// A copy of the stream's frontier at the time of the record, so work captured on that stream later
// is not waited for.
struct event_capture {
  seq_ptr seq;
  std::vector<CUgraphNode_st*> frontier;
};

// Everything under one lock: the handles and the captures.
struct registry {
  // Guards the registry and also the contents of graphs, nodes and captures. It is not recursive:
  // code that holds it must not call an API function of this file that takes it, nor drop the last
  // user_refs.
  std::mutex mu;
  std::set<CUgraph_st*> graphs;
  std::set<CUgraphNode_st*> nodes;
  std::set<CUgraphExec_st*> execs;
  std::set<CUuserObject_st*> objects;
  // Counting starts at 1, which leaves a cloned_from of 0 to mean that the node is no clone.
  unsigned long long next_node = 1, next_capture = 1;
  std::map<unsigned long long, stream_capture> streams;  // capturing streams, by serial
  // An entry goes when the event is recorded again outside a capture or when its capture ends.
  std::map<cudaEvent_t, event_capture> events;           // events last recorded in a capture
  // Captures begun and not yet ended, in the order they began. Joined streams add nothing here, as
  // they share the first stream's capture.
  std::vector<seq_ptr> active;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: launches in flight outlive the statics
  return *r;
}

// Streams in a capture: zero for nearly every call, which then goes by at
// the cost of one load.
std::atomic<int> g_capturing{0};
// The job of the kernel node being made by hand on this thread.
thread_local std::unique_ptr<launch_job>* t_sink = nullptr;
// Set per thread by cudaThreadExchangeStreamCaptureMode. It says how far other captures restrict
// this thread's calls and is separate from the mode a capture was begun with.
thread_local cudaStreamCaptureMode t_mode = cudaStreamCaptureModeGlobal;
// Called by change_exec between marking an executable graph as updating and making its new plan, a
// moment at which no lock of that graph is held.
void (*g_update_hook)() = nullptr;

cudaError_t fail(cudaError_t e) { return set_error(e); }
cudaError_t fail(cudaError_t e, const std::string& why) { return set_error(e, why); }

// A null handle and cudaStreamLegacy name the same stream here.
bool legacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy; }

const char* mode_name(cudaStreamCaptureMode m) {
  switch (m) {
    case cudaStreamCaptureModeGlobal: return "cudaStreamCaptureModeGlobal";
    case cudaStreamCaptureModeThreadLocal: return "cudaStreamCaptureModeThreadLocal";
    default: return "cudaStreamCaptureModeRelaxed";
  }
}

void invalidate(const seq_ptr& seq, const std::string& why) {
  // The first reason is kept, since that is the call to look at; what fails later in the same
  // capture is often a consequence.
  if (seq->invalidated) return;
  seq->invalidated = true;
  seq->why = why;
}

// The capture that forbids this thread an unsafe call, or null: its own
// capture unless that one is relaxed, and in global mode another thread's
// global one; a thread in relaxed mode is forbidden nothing. Caller holds r.mu.
seq_ptr forbidding(registry& r) {
  if (t_mode == cudaStreamCaptureModeRelaxed) return nullptr;
  const std::thread::id me = std::this_thread::get_id();
  for (const seq_ptr& s : r.active) {
    // A thread's own capture restricts it under both remaining modes, as long as the capture
    // itself is not relaxed.
    if (s->thread == me && s->mode != cudaStreamCaptureModeRelaxed) return s;
    // Another thread's capture counts only if both sides are global: a thread in thread-local mode
    // passes by it, and so does a global thread if that capture is thread-local.
    if (t_mode == cudaStreamCaptureModeGlobal && s->thread != me && s->mode == cudaStreamCaptureModeGlobal) return s;
  }
  return nullptr;
}

// The capture that work on the legacy default stream of the current device
// would join implicitly (it waits for the blocking streams), or null.
seq_ptr implicit_join(registry& r) {
  const int device = current_device();
  // The device matters: a blocking stream capturing on device 1 does not hold up the legacy
  // default stream of device 0.
  for (auto& [serial, c] : r.streams)
    if (c.blocking && c.device == device) return c.seq;
  return nullptr;
}

// Refuses the call and spoils the capture too. The call is not made, but the capture can no longer
// succeed, and cudaStreamEndCapture will report this reason.
cudaError_t refuse_unsafe(const seq_ptr& seq, const char* call) {
  const std::string why = std::string(call) + " while a stream captures in " + mode_name(seq->mode) +
                          ": the call could wait for the work being captured (capture in "
                          "cudaStreamCaptureModeRelaxed, or make the call outside the capture)";
  invalidate(seq, why);
  return fail(cudaErrorStreamCaptureUnsupported, why);
}

cudaError_t refuse_implicit(const seq_ptr& seq, const char* call) {
  const std::string why = std::string(call) +
                          " on the legacy default stream while a blocking stream captures: it would wait for the "
                          "capture (use a stream made with cudaStreamNonBlocking, or cudaStreamPerThread)";
  invalidate(seq, why);
  return fail(cudaErrorStreamCaptureImplicit, why);
}

cudaError_t refuse_capturing(const seq_ptr& seq, const char* call) {
  const std::string why =
      std::string(call) + " on a stream that is capturing: its work is recorded, not run, until cudaStreamEndCapture";
  invalidate(seq, why);
  return fail(cudaErrorStreamCaptureUnsupported, why);
}

cudaError_t invalidated(const seq_ptr& seq) {
  // Repeats the stored reason, so that a failure far from the offending call still names it.
  return fail(cudaErrorStreamCaptureInvalidated, "the stream's capture was invalidated: " + seq->why);
}

// --- nodes ---------------------------------------------------------------

bool live(registry& r, CUgraph_st* g) { return g != nullptr && r.graphs.count(g) != 0; }
bool live(registry& r, CUgraphNode_st* n) { return n != nullptr && r.nodes.count(n) != 0; }

// Takes the graph's handles and those of its nodes out of the registry, going down into child
// graphs. It frees nothing; the memory goes with the owner afterwards.
void forget(registry& r, CUgraph_st* g) {
  r.graphs.erase(g);
  for (auto& n : g->nodes) {
    r.nodes.erase(n.get());
    if (n->child) forget(r, n->child.get());
  }
}

void release_object(registry& r, CUuserObject_st* o, unsigned long long count);

// Destroys a graph the caller owns. Caller holds r.mu.
void destroy_graph(registry& r, CUgraph_st* g) {
  // The handles go first: release_object may let the lock go below, and no other thread should
  // find this graph by then.
  forget(r, g);
  std::map<CUuserObject_st*, unsigned long long> objects;
  // The references are moved to a local map before they are released, so the loop does not walk a
  // map that belongs to the graph while a destructor runs unlocked.
  objects.swap(g->objects);
  for (auto& [o, n] : objects) release_object(r, o, n);
  delete g;
}

CUgraph_st* new_graph(registry& r) {
  auto* g = new CUgraph_st;
  r.graphs.insert(g);
  return g;
}

// The dependencies a node is to get: nodes of the graph, each once.
cudaError_t check_deps(registry& r, CUgraph_st* g, const cudaGraphNode_t* deps, size_t n) {
  // With n of 0 a null array is fine: the node becomes a root.
  if (n > 0 && deps == nullptr) return fail(cudaErrorInvalidValue);
  for (size_t i = 0; i < n; ++i) {
    // The order of the two tests matters: the node's graph may be read only once the node is known
    // to be live.
    if (!live(r, deps[i]) || deps[i]->graph != g) return fail(cudaErrorInvalidValue);
    // Compares with the entries before it. A repeated dependency would put the same edge in the
    // lists twice, while removing an edge takes out one entry.
    for (size_t k = 0; k < i; ++k)
      if (deps[k] == deps[i]) return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// Appends a node and links both ends of its edges. The dependencies must already be checked or
// come from a frontier of the same graph; caller holds r.mu.
CUgraphNode_st* add_node(registry& r, CUgraph_st* g, const std::vector<CUgraphNode_st*>& deps,
                         cudaGraphNodeType type) {
  auto node = std::make_unique<CUgraphNode_st>();
  CUgraphNode_st* n = node.get();
  n->graph = g;
  // One counter serves the whole registry, so ids are also distinct between graphs, which the DOT
  // file needs for its node names.
  n->id = r.next_node++;
  n->type = type;
  n->deps = deps;
  for (CUgraphNode_st* d : deps) d->dependents.push_back(n);
  g->nodes.push_back(std::move(node));
  r.nodes.insert(n);
  return n;
}

// A graph API call's common start: the device there, the graph live, the
// dependencies its nodes; the node made. Caller holds r.mu.
cudaError_t start_node(registry& r, cudaGraphNode_t* out, CUgraph_st* g, const cudaGraphNode_t* deps, size_t n,
                       cudaGraphNodeType type, CUgraphNode_st** made) {
  // Nothing is made until the checks have passed, so a refused call leaves the graph and the
  // caller's handle as they were.
  if (out == nullptr || !live(r, g)) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = check_deps(r, g, deps, n)) return e;
  *made = add_node(r, g, std::vector<CUgraphNode_st*>(deps, deps + n), type);
  *out = *made;
  return cudaSuccess;
}

// The kernel node's launch, made as a launch of the parameters would be
// (checked, its arguments copied) but kept instead of queued.
cudaError_t make_job(const cudaKernelNodeParams* p, std::shared_ptr<launch_job>* out) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  if (p->extra != nullptr)
    return fail(cudaErrorNotSupported,
                "a kernel node's arguments in `extra`: the CPU runtime takes them through kernelParams only");
  std::unique_ptr<launch_job> job;
  // With the sink set, capture_launch moves the job built by launch_registered into it and reports
  // success, before it looks at captures or queues anything. So the job comes back here although
  // the call names the null stream.
  t_sink = &job;
  const cudaError_t e =
      launch_registered(p->func, p->gridDim, p->blockDim, p->kernelParams, p->sharedMemBytes, nullptr, false);
  // The sink points to a local of this call, so it has to be cleared before returning; otherwise
  // the thread's next real launch would be moved there as well.
  t_sink = nullptr;
  if (e != cudaSuccess) return fail(e);
  // A success that handed over no job leaves nothing to put in a node.
  if (!job) return fail(cudaErrorInvalidValue);
  *out = std::shared_ptr<launch_job>(std::move(job));
  return cudaSuccess;
}

void set_job(CUgraphNode_st* n, std::shared_ptr<launch_job> job) {
  // The job must be in place first, as the addresses are asked from the node's new job.
  n->job = std::move(job);
  n->args = n->job->arg_addresses();
}

// A 3-D copy between pitched pointers, a 2-D copy per slice; CUDA arrays
// are the texture area's.
cudaError_t plan_copy_3d(const cudaMemcpy3DParms& p, memory_work* work) {
  if (p.srcArray != nullptr || p.dstArray != nullptr)
    return fail(cudaErrorNotSupported, "a graph's 3-D copy of a CUDA array: the CPU runtime copies pitched memory only");
  const cudaExtent e = p.extent;
  // An empty copy is valid and becomes a null work, which run_step passes over.
  if (e.width == 0 || e.height == 0 || e.depth == 0) {
    *work = nullptr;
    return cudaSuccess;
  }
  // With more than one slice, ysize is the number of rows from one slice to the next, so the rows
  // copied must fit in it: y of 2 and a height of 4 need a ysize of 6 or more. A single slice is
  // not held to this.
  if (e.depth > 1 && (p.srcPtr.ysize < p.srcPos.y + e.height || p.dstPtr.ysize < p.dstPos.y + e.height))
    return fail(cudaErrorInvalidValue);
  std::vector<memory_work> slices;
  for (size_t z = 0; z < e.depth; ++z) {
    // Slices lie pitch * ysize bytes apart. With a pitch of 64, ysize 4 and a position of x 8, y
    // 1, z 2, the first slice starts at (2 * 4 + 1) * 64 + 8 = 584 bytes and the next 256 bytes
    // further.
    char* dst = static_cast<char*>(p.dstPtr.ptr) +
                ((p.dstPos.z + z) * p.dstPtr.ysize + p.dstPos.y) * p.dstPtr.pitch + p.dstPos.x;
    const char* src = static_cast<const char*>(p.srcPtr.ptr) +
                      ((p.srcPos.z + z) * p.srcPtr.ysize + p.srcPos.y) * p.srcPtr.pitch + p.srcPos.x;
    memory_work w;
    bool pageable = false;
    if (p.dstPtr.ptr == nullptr || p.srcPtr.ptr == nullptr) return fail(cudaErrorInvalidValue);
    if (const cudaError_t err =
            plan_copy_2d(dst, p.dstPtr.pitch, src, p.srcPtr.pitch, e.width, e.height, p.kind, &w, &pageable))
      return err;
    // Every slice is planned and checked before the combined work exists, so a bad one fails the
    // call here and not halfway through a launch.
    slices.push_back(std::move(w));
  }
  *work = [slices] {
    for (const memory_work& w : slices)
      if (w) w();
  };
  return cudaSuccess;
}

// Describes a 1-D copy as a 3-D copy of one row, so that a node keeps one form of parameters
// however it was made. A count of 100 gives pitches of 100 and an extent of 100 x 1 x 1.
cudaMemcpy3DParms linear_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  cudaMemcpy3DParms p{};
  p.srcPtr = make_cudaPitchedPtr(const_cast<void*>(src), count, count, 1);
  p.dstPtr = make_cudaPitchedPtr(dst, count, count, 1);
  p.extent = make_cudaExtent(count, 1, 1);
  p.kind = kind;
  return p;
}

// A set of 1-, 2- or 4-byte elements, checked as cudaMemset2D checks its bytes.
cudaError_t plan_set_nodes(const cudaMemsetParams* p, memory_work* work) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  const unsigned es = p->elementSize;
  // Decided before the size is used: the loops below know how to write 2 and 4 bytes, and bytes go
  // to the plain set.
  if (es != 1 && es != 2 && es != 4) return fail(cudaErrorInvalidValue);
  // Width counts elements, the planner counts bytes: 3 elements of 4 bytes make a row of 12.
  const size_t row = p->width * es;
  // With one row or none the pitch is never stepped over, so one that is too small is raised to
  // the row's size instead of failing the check.
  const size_t pitch = p->height <= 1 ? std::max(p->pitch, row) : p->pitch;
  memory_work checked;
  // Planned as a byte set whatever the element size, for its checks of the target. Its work is
  // used as it is for 1-byte elements; for wider ones it tells whether there is anything to do.
  if (const cudaError_t e = plan_set_2d(p->dst, pitch, int(p->value & 0xff), row, p->height, &checked)) return e;
  // A success with no work means there is nothing to set; that null work is passed on as it is.
  if (es == 1 || !checked) {
    *work = std::move(checked);
    return cudaSuccess;
  }
  // What the work needs is copied out of p, whose memory is the caller's and may be gone when the
  // graph runs.
  char* dst = static_cast<char*>(p->dst);
  const size_t width = p->width, height = p->height;
  const uint32_t value = p->value;
  *work = [dst, pitch, width, height, value, es] {
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x) {
        if (es == 2) {
          // Keeps the low 16 bits: a value of 0x12345 is written as 0x2345.
          const uint16_t v = uint16_t(value);
          // Copied as bytes, so the target need not be aligned for the element type.
          std::memcpy(dst + y * pitch + x * 2, &v, 2);
        } else {
          std::memcpy(dst + y * pitch + x * 4, &value, 4);
        }
      }
  };
  return cudaSuccess;
}

// --- plans ---------------------------------------------------------------

// A step's work from its node. The plan of a child graph is made with it.
cudaError_t make_plan(const CUgraph_st* g, plan_ptr* out, const CUgraphNode_st** bad);

// Copies a node into a step. The job is shared, not duplicated, which is sound because a job does
// not change once made.
cudaError_t make_step(const CUgraphNode_st& n, step* s, const CUgraphNode_st** bad) {
  s->type = n.type;
  s->job = n.job;
  s->work = n.work;
  s->host = n.host;
  s->event = n.event;
  if (n.child) {
    // A child graph gets a complete plan of its own. If the cycle is inside it, bad names the node
    // there and not the child graph node around it.
    if (const cudaError_t e = make_plan(n.child.get(), &s->child, bad)) return e;
  }
  return cudaSuccess;
}

// Turns a graph into a plan in two passes: steps and edges by position first, then an order and a
// width from them. It fails only for a cycle, with one of the nodes left over in bad. Caller holds
// r.mu, as the nodes must stay put meanwhile.
cudaError_t make_plan(const CUgraph_st* g, plan_ptr* out, const CUgraphNode_st** bad) {
  auto p = std::make_shared<plan>();
  std::map<const CUgraphNode_st*, size_t> at;
  // Edges are pointers between nodes while a plan wants positions. The positions are all known
  // before the edges are turned, since an edge may lead to a node later in the list.
  for (size_t i = 0; i < g->nodes.size(); ++i) at[g->nodes[i].get()] = i;
  p->steps.resize(g->nodes.size());
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    const CUgraphNode_st& n = *g->nodes[i];
    if (const cudaError_t e = make_step(n, &p->steps[i], bad)) return e;
    p->steps[i].ndeps = n.deps.size();
    for (const CUgraphNode_st* d : n.dependents) p->steps[i].next.push_back(at.at(d));
  }
  // Kahn's order, with each step's depth; a cycle leaves steps out.
  std::vector<size_t> left(p->steps.size()), depth(p->steps.size(), 0);
  std::deque<size_t> ready;
  // Starts with the steps that wait for nothing. A graph where every step waits for another has
  // none, so the loop below does not run and the cycle is found at once.
  for (size_t i = 0; i < p->steps.size(); ++i)
    if ((left[i] = p->steps[i].ndeps) == 0) ready.push_back(i);
  while (!ready.empty()) {
    const size_t i = ready.front();
    ready.pop_front();
    p->order.push_back(i);
    for (size_t k : p->steps[i].next) {
      // The longest way from a root: a step that follows one at depth 0 and another at depth 2
      // gets depth 3. It is final when the last dependency has been taken, which is when the step
      // becomes ready.
      depth[k] = std::max(depth[k], depth[i] + 1);
      if (--left[k] == 0) ready.push_back(k);
    }
  }
  if (p->order.size() != p->steps.size()) {
    // Steps in a cycle, and those behind one, still have dependencies left. With A before B, B
    // before C and C before B, A is ordered and B is reported.
    for (size_t i = 0; i < p->steps.size(); ++i)
      if (left[i] != 0) {
        *bad = g->nodes[i].get();
        break;
      }
    return fail(cudaErrorInvalidValue, "cudaGraphInstantiate: the graph's dependencies make a cycle");
  }
  std::map<size_t, size_t> at_depth;
  // Counts steps of equal depth and keeps the largest count. In a diamond the depths are 0, 1, 1,
  // 2 and the width is 2; an empty graph keeps the width of 1.
  for (size_t d : depth) p->width = std::max(p->width, ++at_depth[d]);
  *out = p;
  return cudaSuccess;
}

// Two plans of the same shape: the same steps, of the same types, with the
// same edges (and their children alike). Gives the first step that differs.
cudaGraphExecUpdateResult compare(const plan& a, const plan& b, size_t* where) {
  // With different numbers of steps, the place given is the first one that the shorter plan lacks:
  // 3 against 5 gives 3.
  if (a.steps.size() != b.steps.size()) {
    *where = std::min(a.steps.size(), b.steps.size());
    return cudaGraphExecUpdateErrorTopologyChanged;
  }
  for (size_t i = 0; i < a.steps.size(); ++i) {
    *where = i;
    const step &x = a.steps[i], &y = b.steps[i];
    if (x.type != y.type) return cudaGraphExecUpdateErrorNodeTypeChanged;
    // Sorted copies, because the order in which edges were added says nothing about the shape. The
    // positions themselves must agree, so the same graph built in another order of nodes counts as
    // changed.
    std::vector<size_t> xn = x.next, yn = y.next;
    std::sort(xn.begin(), xn.end());
    std::sort(yn.begin(), yn.end());
    if (x.ndeps != y.ndeps || xn != yn) return cudaGraphExecUpdateErrorTopologyChanged;
    // The types are equal by now, so if one has a child the other has too. A difference inside is
    // reported as one of topology, and where stays at the child graph node; the inner place is
    // dropped.
    if (x.child) {
      size_t inner = 0;
      if (compare(*x.child, *y.child, &inner) != cudaGraphExecUpdateSuccess)
        return cudaGraphExecUpdateErrorTopologyChanged;
    }
  }
  return cudaGraphExecUpdateSuccess;
}

// Carries each step's enabled state from an executable graph's old plan.
void keep_enabled(const plan& from, plan& to) {
  // Pairs steps by position, so it belongs after compare has found the two plans alike. Without it
  // an update would turn disabled nodes on again.
  for (size_t i = 0; i < from.steps.size() && i < to.steps.size(); ++i) to.steps[i].enabled = from.steps[i].enabled;
}

// --- launches ------------------------------------------------------------

struct launch_ctx {
  std::shared_ptr<execution_slot> slot;
  size_t stack = 0;
  int device = 0;  // the launching thread's, for the grids' device runtime
  // Keyed by the step's address, so the marks go with this very plan, which has to live as long as
  // the context is used.
  std::map<const step*, stream_mark> marks;  // the event steps' records and waits, taken at the launch
};

// The event steps' marks, as the launch finds the events: a wait takes the
// last record before the launch, a record begins one.
void take_marks(const plan& p, launch_ctx& ctx, bool records) {
  // Called twice for a launch, first for the waits and then for the records, both through child
  // graphs. If records were begun first, a wait for an event that the same graph records would
  // find this launch's own record and could wait for itself.
  for (const step& s : p.steps) {
    if (s.type == cudaGraphNodeTypeWaitEvent && !records) ctx.marks[&s] = event_record_mark(s.event);
    if (s.type == cudaGraphNodeTypeEventRecord && records) ctx.marks[&s] = begin_event_record(s.event);
    if (s.child) take_marks(*s.child, ctx, records);
  }
}

void run_plan(const plan& p, const launch_ctx& ctx);

// Runs one step to its end on the calling thread; when it returns, the steps that depend on it may
// start. An empty step does nothing and serves the order alone.
void run_step(const step& s, const launch_ctx& ctx) {
  switch (s.type) {
    case cudaGraphNodeTypeKernel:
      // The launch id is drawn when the step runs and not when the plan is made, because one plan
      // may be launched many times.
      if (s.enabled) run_launch(*s.job, *ctx.slot, next_launch_id(), ctx.stack, ctx.device);
      break;
    case cudaGraphNodeTypeMemcpy:
    case cudaGraphNodeTypeMemset:
      if (s.enabled && s.work) s.work();
      break;
    case cudaGraphNodeTypeHost: call_host_function([&] { s.host.fn(s.host.userData); }); break;
    // The child runs as a whole inside this step and shares the context, so steps after the child
    // graph node wait for its last step.
    case cudaGraphNodeTypeGraph: run_plan(*s.child, ctx); break;
    // take_marks has gone over the same plan and its children, so each event step has its mark
    // here.
    case cudaGraphNodeTypeEventRecord: complete_mark(ctx.marks.at(&s)); break;
    case cudaGraphNodeTypeWaitEvent: wait_mark(ctx.marks.at(&s)); break;
    default: break;
  }
}

// A chain runs on the calling thread; wider plans get as many threads as
// steps may run at once (at most 16), which take steps as they are ready.
void run_plan(const plan& p, const launch_ctx& ctx) {
  // A step at depth d follows one at depth d - 1. With a single step at each depth the plan is
  // therefore a chain, and threads would gain nothing.
  if (p.width <= 1) {
    for (size_t i : p.order) run_step(p.steps[i], ctx);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  // The counts are per run; the plan's own must not change, as other launches start from them.
  std::vector<size_t> left(p.steps.size());
  std::deque<size_t> ready;
  for (size_t i = 0; i < p.steps.size(); ++i)
    if ((left[i] = p.steps[i].ndeps) == 0) ready.push_back(i);
  size_t finished = 0;
  const auto worker = [&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      // A thread wakes for a ready step or for the end. Testing the queue alone would leave the
      // idle threads asleep after the last step.
      cv.wait(l, [&] { return !ready.empty() || finished == p.steps.size(); });
      // Past the wait, an empty queue can only mean that all steps are finished.
      if (ready.empty()) return;
      const size_t i = ready.front();
      ready.pop_front();
      // The step runs without the lock, else the other threads could not take theirs and nothing
      // would run side by side.
      l.unlock();
      run_step(p.steps[i], ctx);
      l.lock();
      ++finished;
      // Dependents are released only after the step has run. The last dependency to finish brings
      // the count to zero, so a step is queued once.
      for (size_t k : p.steps[i].next)
        if (--left[k] == 0) ready.push_back(k);
      // Wakes everyone, since one step may have readied several, or have been the last, which each
      // waiting thread must learn.
      cv.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread works too: a width of 3 starts 2 helpers, a width of 40
  // starts 15.
  for (size_t i = 1; i < std::min<size_t>(p.width, 16); ++i) helpers.emplace_back(worker);
  worker();
  // The helpers use locals of this call, so they must be joined before it returns.
  for (std::thread& t : helpers) t.join();
}

// --- user objects --------------------------------------------------------

// Caller holds r.mu; a destructor runs outside it.
void release_object(registry& r, CUuserObject_st* o, unsigned long long count) {
  // Some references remain only if there are more than are released: of 3, releasing 2 leaves 1,
  // and releasing 3 destroys the object.
  if (o->refs > count) {
    o->refs -= count;
    return;
  }
  // The handle goes before the lock does, so nobody can retain an object whose destructor has
  // begun.
  r.objects.erase(o);
  const cudaHostFn_t destroy = o->destroy;
  void* ptr = o->ptr;
  delete o;
  if (destroy != nullptr) {
    // The destructor is the program's code and may take its time or come back into this file,
    // which would block on the lock. Others may change the registry meanwhile, so callers must not
    // rely on iterators into it after a release.
    r.mu.unlock();
    destroy(ptr);
    r.mu.lock();
  }
}

// Takes the registry's lock, so the last holder has to let go of it without that lock.
// cudaGraphExecDestroy and cudaGraphLaunch keep their pointer in a local outside the locked block
// for this.
user_refs::~user_refs() {
  registry& r = reg();
  hidden_lock l(r.mu);
  for (auto& [o, n] : objects) release_object(r, o, n);
}

cudaError_t need_exec(registry& r, CUgraphExec_st* e) {
  return e != nullptr && r.execs.count(e) != 0 ? cudaSuccess : fail(cudaErrorInvalidValue);
}

std::string exec_busy(const char* call) {
  return std::string(call) +
         ": the executable graph is being updated (cudaGraphExecUpdate or a cudaGraphExec...SetParams) on another "
         "thread; CUDA's executable graphs are not to be used by two threads at once";
}

// Changes an executable graph's plan for later launches: f makes the new
// one from the old, outside the exec's lock (launches take the old one
// meanwhile; other changes are refused).
template <class F>
cudaError_t change_exec(CUgraphExec_st* exec, const char* call, F f) {
  // Holding the old plan here also keeps it alive while f copies from it.
  plan_ptr old;
  {
    // The lock is held just to claim the change and take the plan; the flag, not the lock, keeps
    // others out until the new plan is in place.
    std::lock_guard<std::mutex> l(exec->mu);
    if (exec->updating) return fail(cudaErrorIllegalState, exec_busy(call));
    exec->updating = true;
    old = exec->plan;
  }
  if (g_update_hook != nullptr) g_update_hook();
  plan_ptr next;
  const cudaError_t e = f(old, &next);
  std::lock_guard<std::mutex> l(exec->mu);
  // On failure the old plan stays in use. Either way the flag is cleared below, or the executable
  // graph would refuse launches and changes from then on.
  if (e == cudaSuccess) exec->plan = next;
  exec->updating = false;
  return e;
}

// The step of an executable graph that a node of its graph became, or
// nullptr. Caller holds r.mu.
const size_t* exec_step(CUgraphExec_st* exec, CUgraphNode_st* node) {
  // A node added to the graph after the instantiation, or one of another graph, is not in the
  // index and gives nullptr.
  auto it = exec->index.find(node->id);
  return it == exec->index.end() ? nullptr : &it->second;
}

// An executable graph's step replaced by one made from f. Checks the
// handles and the node's type first.
template <class F>
cudaError_t set_exec_step(CUgraphExec_st* exec, CUgraphNode_st* node, cudaGraphNodeType type, const char* call, F f) {
  // The handles are checked and the position read under the registry's lock, which is let go
  // before change_exec takes the executable graph's own.
  if (const cudaError_t e = device_ready()) return e;
  size_t at = 0;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (const cudaError_t e = need_exec(r, exec)) return e;
    // The node handle itself must still be live: once the node is destroyed, its step can no
    // longer be reached this way.
    if (!live(r, node) || node->type != type) return fail(cudaErrorInvalidValue);
    const size_t* i = exec_step(exec, node);
    if (i == nullptr) return fail(cudaErrorInvalidValue);
    // Copied out, since the pointer leads into the executable graph's map and the lock ends here.
    at = *i;
  }
  return change_exec(exec, call, [&](const plan_ptr& old, plan_ptr* next) {
    // Copies the whole plan and changes one step of the copy. Jobs and child plans are shared by
    // pointer, so kernels keep their arguments without copying them. Order and width still fit,
    // because no edge changes.
    auto p = std::make_shared<plan>(*old);
    if (const cudaError_t e = f(p->steps[at])) return e;
    *next = p;
    return cudaSuccess;
  });
}

}  // namespace

// --- the hooks -----------------------------------------------------------

std::optional<cudaError_t> capture_launch(std::unique_ptr<launch_job>& job) {
  // Comes before the look at captures, so a node made by hand is not recorded into one. In the
  // hooks an empty result means that the call should go on as usual; a value settles the call with
  // that code.
  if (t_sink != nullptr) {
    *t_sink = std::move(job);
    return cudaSuccess;
  }
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  // Streams are looked up by serial and not by handle.
  const unsigned long long serial = stream_serial(job->stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  if (it != r.streams.end()) {
    stream_capture& c = it->second;
    // Nothing more is recorded once the capture is spoiled; its graph would be thrown away at the
    // end anyhow.
    if (c.seq->invalidated) return invalidated(c.seq);
    // The new node follows all of the stream's frontier and then becomes the frontier, so work
    // captured on one stream makes a chain. After waits that left two nodes there, the next node
    // depends on both.
    CUgraphNode_st* n = add_node(r, c.seq->graph, c.frontier, cudaGraphNodeTypeKernel);
    set_job(n, std::shared_ptr<launch_job>(std::move(job)));
    c.frontier = {n};
    return cudaSuccess;
  }
  // Work on the legacy default stream waits for blocking streams, and one of those now holds work
  // that has not run.
  if (legacy(job->stream))
    if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, job->name);
  return std::nullopt;
}

std::optional<cudaError_t> capture_memory(cudaStream_t stream, const memory_work& work, bool synchronous,
                                          bool is_set) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  // A capturing stream comes first: even a synchronous call on it is recorded and returns without
  // having copied.
  if (it != r.streams.end()) {
    stream_capture& c = it->second;
    if (c.seq->invalidated) return invalidated(c.seq);
    CUgraphNode_st* n = add_node(r, c.seq->graph, c.frontier, is_set ? cudaGraphNodeTypeMemset : cudaGraphNodeTypeMemcpy);
    // The work is kept but not its parameters, so known stays false and reading them back from
    // this node is refused.
    n->work = work;
    c.frontier = {n};
    return cudaSuccess;
  }
  const char* call = is_set ? "a set (cudaMemset...)" : "a copy (cudaMemcpy...)";
  // A synchronous call outside the capturing streams makes its thread wait, which a capture may
  // forbid to the thread whatever stream is named. Asynchronous ones are held only to the rule for
  // the legacy default stream.
  if (synchronous)
    if (const seq_ptr s = forbidding(r)) return refuse_unsafe(s, is_set ? "cudaMemset" : "a synchronous copy (cudaMemcpy...)");
  if (legacy(stream))
    if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, call);
  return std::nullopt;
}

std::optional<cudaError_t> capture_host_function(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  // Recorded like a kernel or a copy; the function is called each time the graph runs, not during
  // the capture, and userData is kept as the bare pointer.
  if (it != r.streams.end()) {
    stream_capture& c = it->second;
    if (c.seq->invalidated) return invalidated(c.seq);
    CUgraphNode_st* n = add_node(r, c.seq->graph, c.frontier, cudaGraphNodeTypeHost);
    n->host = cudaHostNodeParams{fn, userData};
    c.frontier = {n};
    return cudaSuccess;
  }
  if (legacy(stream))
    if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, "cudaLaunchHostFunc");
  return std::nullopt;
}

// A record in a capture makes no node: the event carries the stream's
// frontier to the streams that wait for it. With cudaEventRecordExternal it
// is a record node, which records the event when the graph runs.
std::optional<cudaError_t> capture_event_record(cudaEvent_t event, cudaStream_t stream, unsigned flags) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const unsigned long long serial = stream_serial(stream);
  const bool known = valid_event(event);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  if (it == r.streams.end()) {
    // A record outside a capture makes the event an ordinary one again, so what it carried from an
    // earlier capture must not be found by later waits.
    r.events.erase(event);
    if (legacy(stream))
      if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, "cudaEventRecord");
    return std::nullopt;
  }
  // The event's validity is judged here only for a capturing stream; otherwise the call goes on
  // and is left to the usual path.
  if (!known) return fail(cudaErrorInvalidResourceHandle);
  stream_capture& c = it->second;
  if (c.seq->invalidated) return invalidated(c.seq);
  if ((flags & cudaEventRecordExternal) != 0) {
    CUgraphNode_st* n = add_node(r, c.seq->graph, c.frontier, cudaGraphNodeTypeEventRecord);
    n->event = event;
    c.frontier = {n};
  }
  // Done for both kinds of record. With the external flag the frontier is the new record node
  // itself, so a stream that waits for the event comes after that node.
  r.events[event] = event_capture{c.seq, c.frontier};
  return cudaSuccess;
}

// A wait for an event recorded in a capture joins the stream to it (or
// merges the frontiers of two of its streams); a capturing stream may wait
// for an event recorded outside only as a wait node (cudaEventWaitExternal).
std::optional<cudaError_t> capture_event_wait(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const unsigned long long serial = stream_serial(stream);
  const bool known = valid_event(event) && valid_stream(stream);
  const bool recorded = known && event_record_mark(event) != nullptr;
  registry& r = reg();
  hidden_lock l(r.mu);
  auto ev = r.events.find(event);
  auto st = r.streams.find(serial);
  // Neither side has to do with a capture, so this is a plain wait, unless it would join
  // implicitly.
  if (st == r.streams.end() && ev == r.events.end()) {
    if (legacy(stream))
      if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, "cudaStreamWaitEvent");
    return std::nullopt;
  }
  if (!known) return fail(cudaErrorInvalidResourceHandle);
  // The stream is not capturing here, so the event must be: the case where neither is was settled
  // above.
  if (st == r.streams.end()) {
    // An uncaptured stream joins the capture.
    if (legacy(stream)) return refuse_implicit(ev->second.seq, "cudaStreamWaitEvent");
    if (ev->second.seq->invalidated) return invalidated(ev->second.seq);
    unsigned int sflags = 0;
    cudaStreamGetFlags(stream, &sflags);
    stream_capture c;
    c.seq = ev->second.seq;
    // The stream starts from what the event carried, not from the other stream's present frontier,
    // which may have moved on since the record.
    c.frontier = ev->second.frontier;
    c.blocking = (sflags & cudaStreamNonBlocking) == 0;
    c.device = stream_device(stream);
    // The new entry and the count go together; cudaStreamEndCapture later takes both back for each
    // stream of the capture.
    r.streams[serial] = c;
    g_capturing.fetch_add(1, std::memory_order_release);
    return cudaSuccess;
  }
  stream_capture& c = st->second;
  if (c.seq->invalidated) return invalidated(c.seq);
  if (ev != r.events.end()) {
    // Nodes of two graphs cannot depend on each other, so streams of different captures cannot be
    // joined. The waiting stream's capture is the one that is spoiled.
    if (ev->second.seq != c.seq) {
      const std::string why = "cudaStreamWaitEvent would merge two captures: the event was recorded in another one";
      invalidate(c.seq, why);
      return fail(cudaErrorStreamCaptureMerge, why);
    }
    // Adds the nodes the stream does not have yet: a frontier of {B} waiting for an event with {A,
    // B} becomes {B, A}. Doubles would turn into double edges at the next node.
    for (CUgraphNode_st* n : ev->second.frontier)
      if (std::find(c.frontier.begin(), c.frontier.end(), n) == c.frontier.end()) c.frontier.push_back(n);
    return cudaSuccess;
  }
  // Makes a node that waits each time the graph runs, for the last record before that launch. It
  // is looked at after the event's captured state, so an event recorded in this capture joins
  // frontiers even with this flag.
  if ((flags & cudaEventWaitExternal) != 0) {
    CUgraphNode_st* n = add_node(r, c.seq->graph, c.frontier, cudaGraphNodeTypeWaitEvent);
    n->event = event;
    c.frontier = {n};
    return cudaSuccess;
  }
  if (!recorded) return cudaSuccess;  // nothing to wait for
  const std::string why =
      "cudaStreamWaitEvent in a capture for an event recorded outside it: the graph would depend on work it does "
      "not hold (wait with cudaEventWaitExternal for a wait node)";
  invalidate(c.seq, why);
  return fail(cudaErrorStreamCaptureIsolation, why);
}

std::optional<cudaError_t> capture_forbids(const char* call) {
  // For calls tied to no stream: they are refused only if a capture forbids them to this thread.
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const seq_ptr s = forbidding(r)) return refuse_unsafe(s, call);
  return std::nullopt;
}

std::optional<cudaError_t> capture_forbids(const char* call, cudaStream_t stream, bool unsafe) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  // Refused whatever unsafe says, since there is no node such a call could be recorded as. Even
  // asking in this way spoils the capture.
  if (it != r.streams.end()) return refuse_capturing(it->second.seq, call);
  if (unsafe)
    if (const seq_ptr s = forbidding(r)) return refuse_unsafe(s, call);
  if (legacy(stream))
    if (const seq_ptr s = implicit_join(r)) return refuse_implicit(s, call);
  return std::nullopt;
}

std::optional<cudaError_t> capture_forbids_event(const char* call, cudaEvent_t event, bool unsafe) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  registry& r = reg();
  hidden_lock l(r.mu);
  // A capture is not spoiled by this, unlike by the other refusals: the call fails and the capture
  // may go on.
  if (r.events.count(event) != 0)
    return fail(cudaErrorCapturedEvent, std::string(call) +
                                            " of an event last recorded in a capture: it stands for work that has "
                                            "not run (record it outside the capture to wait for it)");
  if (unsafe)
    if (const seq_ptr s = forbidding(r)) return refuse_unsafe(s, call);
  return std::nullopt;
}

// A wait for the whole device waits for its capturing streams too.
std::optional<cudaError_t> capture_forbids_device(const char* call) {
  if (g_capturing.load(std::memory_order_acquire) == 0) return std::nullopt;
  registry& r = reg();
  hidden_lock l(r.mu);
  const int device = current_device();
  // Goes by the device alone, so streams made non-blocking count here, and so do captures in
  // relaxed mode.
  for (auto& [serial, c] : r.streams)
    if (c.device == device) {
      const std::string why = std::string(call) +
                              " while a stream of the device captures: it would wait for work that is recorded, "
                              "not run, until cudaStreamEndCapture";
      invalidate(c.seq, why);
      return fail(cudaErrorStreamCaptureUnsupported, why);
    }
  if (const seq_ptr s = forbidding(r)) return refuse_unsafe(s, call);
  return std::nullopt;
}

// Captures end (their graphs go), the update hook goes, and the calling
// thread's capture mode is global again.
void reset_graphs() {
  registry& r = reg();
  hidden_lock l(r.mu);
  std::vector<seq_ptr> active;
  // The list is emptied before the graphs go, as destroy_graph may let the lock go for a user
  // object's destructor and others must not find these captures then.
  active.swap(r.active);
  for (const seq_ptr& s : active) destroy_graph(r, s->graph);
  r.streams.clear();
  r.events.clear();
  // Set together with clearing the streams, which it counts. If it stayed above zero, calls would
  // go on taking the slow way through the lock.
  g_capturing = 0;
  g_update_hook = nullptr;
  t_mode = cudaStreamCaptureModeGlobal;
}

namespace hooks {
void during_graph_update(void (*f)()) { g_update_hook = f; }
}  // namespace hooks

}  // namespace kylcu_cpurt

using namespace kylcu_cpurt;

// --- capture -------------------------------------------------------------

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  // Begins a capture with this stream as its origin. The handle and the flags are looked at before
  // the registry's lock is taken; a stream that captures already, by its own call or by joining,
  // is refused.
  if (const cudaError_t e = device_ready()) return e;
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed)
    return fail(cudaErrorInvalidValue);
  if (legacy(stream))
    return fail(cudaErrorStreamCaptureUnsupported,
                "cudaStreamBeginCapture on the legacy default stream, which CUDA cannot capture: capture a stream "
                "of your own");
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  unsigned int sflags = 0;
  cudaStreamGetFlags(stream, &sflags);
  const unsigned long long serial = stream_serial(stream);
  const int device = stream_device(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (r.streams.count(serial) != 0) return fail(cudaErrorIllegalState);
  auto seq = std::make_shared<capture_seq>();
  seq->id = r.next_capture++;
  seq->mode = mode;
  seq->thread = std::this_thread::get_id();
  // The graph is registered at once, so cudaStreamGetCaptureInfo can give out a handle that the
  // graph calls accept during the capture.
  seq->graph = new_graph(r);
  seq->origin = serial;
  seq->device = device;
  stream_capture c;
  c.seq = seq;
  c.blocking = (sflags & cudaStreamNonBlocking) == 0;
  c.device = device;
  r.streams[serial] = c;
  r.active.push_back(seq);
  // Last, after the entry it stands for. A thread that still reads zero goes by as if no stream
  // captured.
  g_capturing.fetch_add(1, std::memory_order_release);
  return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  if (pGraph == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  if (it == r.streams.end()) return fail(cudaErrorIllegalState);
  // A copy of the pointer and not a reference, because the entry it comes from is erased below.
  const seq_ptr seq = it->second.seq;
  // This and the thread check return before anything is torn down, so the capture goes on and can
  // still be ended properly.
  if (seq->origin != serial)
    return fail(cudaErrorStreamCaptureUnmatched,
                "cudaStreamEndCapture on a stream that joined the capture: end it on the stream that began it");
  if (seq->mode != cudaStreamCaptureModeRelaxed && seq->thread != std::this_thread::get_id())
    return fail(cudaErrorStreamCaptureWrongThread,
                "cudaStreamEndCapture on another thread than the one that began the capture (only a "
                "cudaStreamCaptureModeRelaxed capture may end elsewhere)");
  // Every stream that joined must have been joined back: its last work is
  // work the origin's frontier comes after.
  std::set<const CUgraphNode_st*> before;
  std::vector<const CUgraphNode_st*> todo(it->second.frontier.begin(), it->second.frontier.end());
  // Walks back from the origin's frontier over the dependencies until it has met everything that
  // comes before it.
  while (!todo.empty()) {
    const CUgraphNode_st* n = todo.back();
    todo.pop_back();
    // A node reached twice, such as the top of a diamond, is followed once. This also ends the
    // walk if edges added by hand made a cycle.
    if (!before.insert(n).second) continue;
    todo.insert(todo.end(), n->deps.begin(), n->deps.end());
  }
  bool unjoined = false;
  for (auto s = r.streams.begin(); s != r.streams.end();) {
    if (s->second.seq != seq) {
      ++s;
      continue;
    }
    // Say the origin ends at A and a joined stream went on to B after A: B is not before the
    // origin's end, so the capture is unjoined. Had the origin waited for an event recorded after
    // B, it would be.
    for (const CUgraphNode_st* n : s->second.frontier)
      if (before.count(n) == 0) unjoined = true;
    // All the capture's streams stop capturing here, whether or not the capture succeeds, and each
    // gives back its share of the count.
    s = r.streams.erase(s);
    g_capturing.fetch_sub(1, std::memory_order_release);
  }
  // Events that carried this capture's frontier must not outlive it: their nodes may be destroyed,
  // and a later wait would join a capture that has ended.
  for (auto e = r.events.begin(); e != r.events.end();) e = e->second.seq == seq ? r.events.erase(e) : std::next(e);
  r.active.erase(std::find(r.active.begin(), r.active.end(), seq));
  *pGraph = nullptr;
  // Comes before the unjoined case, so the caller learns what first went wrong. The graph goes in
  // both cases, and the caller's handle stays null.
  if (seq->invalidated) {
    destroy_graph(r, seq->graph);
    return invalidated(seq);
  }
  if (unjoined) {
    destroy_graph(r, seq->graph);
    return fail(cudaErrorStreamCaptureUnjoined,
                "cudaStreamEndCapture: a stream that joined the capture has work the capturing stream never waited "
                "for (record an event on it and make the capturing stream wait for it)");
  }
  *pGraph = seq->graph;
  // The graph is the caller's from now on. It has left the active list, so cudaGraphDestroy
  // accepts it.
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus) {
  if (pCaptureStatus == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  // A stream that does not capture gives the none status, except the legacy default stream where a
  // blocking stream captures: even asking is an error then, though it does not spoil the capture.
  if (it == r.streams.end()) {
    if (legacy(stream) && implicit_join(r) != nullptr)
      return fail(cudaErrorStreamCaptureImplicit,
                  "cudaStreamIsCapturing of the legacy default stream while a blocking stream captures");
    *pCaptureStatus = cudaStreamCaptureStatusNone;
  } else {
    *pCaptureStatus = it->second.seq->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
  }
  return cudaSuccess;
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out, cudaGraph_t* graph_out,
                                     const cudaGraphNode_t** dependencies_out,
                                     const cudaGraphEdgeData** edgeData_out, size_t* numDependencies_out) {
  if (captureStatus_out == nullptr) return fail(cudaErrorInvalidValue);
  // Takes and frees the registry's lock itself, so it must be called before the lock below.
  if (const cudaError_t e = cudaStreamIsCapturing(stream, captureStatus_out)) return e;
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  // The stream is looked up again, since its capture may have ended between the two locks. id_out
  // is left untouched when there is no capture.
  if (it == r.streams.end()) {
    if (graph_out != nullptr) *graph_out = nullptr;
    if (dependencies_out != nullptr) *dependencies_out = nullptr;
    if (edgeData_out != nullptr) *edgeData_out = nullptr;
    if (numDependencies_out != nullptr) *numDependencies_out = 0;
    return cudaSuccess;
  }
  const stream_capture& c = it->second;
  if (id_out != nullptr) *id_out = c.seq->id;
  if (graph_out != nullptr) *graph_out = c.seq->graph;
  // Valid until the stream's next captured work, as in CUDA.
  if (dependencies_out != nullptr) *dependencies_out = c.frontier.empty() ? nullptr : c.frontier.data();
  if (edgeData_out != nullptr) *edgeData_out = nullptr;  // every edge a default one
  // Set with or without a dependencies array, so callers can ask for the number alone.
  if (numDependencies_out != nullptr) *numDependencies_out = c.frontier.size();
  return cudaSuccess;
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out, cudaGraph_t* graph_out,
                                     const cudaGraphNode_t** dependencies_out, size_t* numDependencies_out) {
  return cudaStreamGetCaptureInfo(stream, captureStatus_out, id_out, graph_out, dependencies_out, nullptr,
                                  numDependencies_out);
}

cudaError_t cudaStreamGetCaptureInfo_v2(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                        unsigned long long* id_out, cudaGraph_t* graph_out,
                                        const cudaGraphNode_t** dependencies_out, size_t* numDependencies_out) {
  return cudaStreamGetCaptureInfo(stream, captureStatus_out, id_out, graph_out, dependencies_out, nullptr,
                                  numDependencies_out);
}

cudaError_t cudaStreamGetCaptureInfo_v3(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                        unsigned long long* id_out, cudaGraph_t* graph_out,
                                        const cudaGraphNode_t** dependencies_out,
                                        const cudaGraphEdgeData** edgeData_out, size_t* numDependencies_out) {
  return cudaStreamGetCaptureInfo(stream, captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out,
                                  numDependencies_out);
}

cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                size_t numDependencies, unsigned int flags) {
  if (flags != cudaStreamAddCaptureDependencies && flags != cudaStreamSetCaptureDependencies)
    return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  const unsigned long long serial = stream_serial(stream);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto it = r.streams.find(serial);
  if (it == r.streams.end()) return fail(cudaErrorIllegalState);
  stream_capture& c = it->second;
  if (c.seq->invalidated) return invalidated(c.seq);
  // The new dependencies must be nodes of the capture's own graph. They are checked before the
  // frontier is touched, so a refused call leaves it as it was.
  if (const cudaError_t e = check_deps(r, c.seq->graph, dependencies, numDependencies)) return e;
  // Setting starts from nothing, adding keeps what is there. Setting zero dependencies leaves an
  // empty frontier, and the next captured node is then a root.
  if (flags == cudaStreamSetCaptureDependencies) c.frontier.clear();
  for (size_t i = 0; i < numDependencies; ++i)
    if (std::find(c.frontier.begin(), c.frontier.end(), dependencies[i]) == c.frontier.end())
      c.frontier.push_back(dependencies[i]);
  return cudaSuccess;
}

cudaError_t cudaStreamUpdateCaptureDependencies_v2(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                   const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                                   unsigned int flags) {
  // A null dependencyData means default edges and skips the loop. The rest is the plain call's
  // work.
  for (size_t i = 0; dependencyData != nullptr && i < numDependencies; ++i)
    if (dependencyData[i].type != cudaGraphDependencyTypeDefault || dependencyData[i].from_port != 0 ||
        dependencyData[i].to_port != 0)
      return fail(cudaErrorNotSupported, "graph edges other than the default one (cudaGraphEdgeData)");
  return cudaStreamUpdateCaptureDependencies(stream, dependencies, numDependencies, flags);
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
  if (mode == nullptr) return fail(cudaErrorInvalidValue);
  if (*mode != cudaStreamCaptureModeGlobal && *mode != cudaStreamCaptureModeThreadLocal &&
      *mode != cudaStreamCaptureModeRelaxed)
    return fail(cudaErrorInvalidValue);
  // The caller gets the old mode back in the same variable, so a second call with that variable
  // restores it.
  std::swap(*mode, t_mode);
  return cudaSuccess;
}

// --- graphs --------------------------------------------------------------

cudaError_t cudaGraphCreate(cudaGraph_t* pGraph, unsigned int flags) {
  if (pGraph == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  *pGraph = new_graph(r);
  return cudaSuccess;
}

// A graph's executable graphs are its own: they stay.
cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // A child graph belongs to its node and goes with it; destroying it by the handle from
  // cudaGraphChildGraphNodeGetGraph would leave the node with a dangling pointer.
  if (!live(r, graph) || graph->owned) return fail(cudaErrorInvalidValue);
  // A graph still being captured is used by the streams' frontiers, so it can be destroyed only
  // once its capture has ended.
  for (const seq_ptr& s : r.active)
    if (s->graph == graph) return fail(cudaErrorInvalidValue);
  destroy_graph(r, graph);
  return cudaSuccess;
}

namespace {
// Makes a graph with new nodes and new ids that shares the jobs, which do not change. Parameters
// set on either graph later do not reach the other. Caller holds r.mu.
CUgraph_st* clone_graph(registry& r, const CUgraph_st& from) {
  CUgraph_st* g = new_graph(r);
  // From a node of the original to its copy, for turning the dependencies into those of the new
  // graph.
  std::map<const CUgraphNode_st*, CUgraphNode_st*> to;
  for (const auto& n : from.nodes) {
    std::vector<CUgraphNode_st*> deps;
    for (const CUgraphNode_st* d : n->deps) deps.push_back(to.at(d));
    CUgraphNode_st* c = add_node(r, g, deps, n->type);
    // The id of the direct source, which cudaGraphNodeFindInClone searches for.
    c->cloned_from = n->id;
    c->job = n->job;
    c->args = n->args;
    c->work = n->work;
    c->known = n->known;
    c->copy = n->copy;
    c->set = n->set;
    c->host = n->host;
    c->event = n->event;
    if (n->child) {
      // Child graphs are cloned too, since a node is the one owner of its child and deletes it.
      CUgraph_st* child = clone_graph(r, *n->child);
      child->owned = true;
      c->child.reset(child);
    }
    to[n.get()] = c;
  }
  for (auto& [o, count] : from.objects) {
    // The clone holds references of its own: if the original has 2 of an object with 3 in all, the
    // object has 5 afterwards, and either graph may go first.
    o->refs += count;
    g->objects[o] += count;
  }
  return g;
}
}  // namespace

cudaError_t cudaGraphClone(cudaGraph_t* pGraphClone, cudaGraph_t originalGraph) {
  if (pGraphClone == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, originalGraph)) return fail(cudaErrorInvalidValue);
  *pGraphClone = clone_graph(r, *originalGraph);
  return cudaSuccess;
}

cudaError_t cudaGraphNodeFindInClone(cudaGraphNode_t* pNode, cudaGraphNode_t originalNode, cudaGraph_t clonedGraph) {
  if (pNode == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, originalNode) || !live(r, clonedGraph)) return fail(cudaErrorInvalidValue);
  // Searches the clone's own nodes, not those in its child graphs. If node 5 was cloned as 9 and
  // that as 12, looking for 5 in the second clone fails, because 12 remembers 9.
  for (const auto& n : clonedGraph->nodes)
    if (n->cloned_from == originalNode->id) {
      *pNode = n.get();
      return cudaSuccess;
    }
  return fail(cudaErrorInvalidValue);
}

// --- nodes by kind -------------------------------------------------------

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                   const cudaKernelNodeParams* pNodeParams) {
  std::shared_ptr<launch_job> job;
  // Made before the registry's lock is taken: the kernel's parameters are checked and its
  // arguments copied first, and a failure leaves the graph untouched.
  if (const cudaError_t e = make_job(pNodeParams, &job)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e =
          start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeKernel, &n))
    return e;
  set_job(n, std::move(job));
  return cudaSuccess;
}

namespace {
// A node of the given type, live; caller holds r.mu.
cudaError_t need_node(registry& r, CUgraphNode_st* n, cudaGraphNodeType type) {
  return live(r, n) && n->type == type ? cudaSuccess : fail(cudaErrorInvalidValue);
}
}  // namespace

// Reads the parameters back from the job and not from the caller's struct, so the argument
// pointers lead to the job's copies of the values. They hold until the node gets other parameters
// or goes.
cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, cudaKernelNodeParams* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeKernel)) return e;
  const launch_job& j = *node->job;
  cudaKernelNodeParams p{};
  p.func = const_cast<void*>(j.kernel);
  p.gridDim = j.grid;
  p.blockDim = j.block;
  p.sharedMemBytes = unsigned(j.shmem);
  p.kernelParams = node->args.empty() ? nullptr : node->args.data();
  p.extra = nullptr;
  *pNodeParams = p;
  return cudaSuccess;
}

cudaError_t cudaGraphKernelNodeSetParams(cudaGraphNode_t node, const cudaKernelNodeParams* pNodeParams) {
  {
    // A first check, so that a bad handle is reported before a job is built for it. The lock is
    // not held while the job is made.
    registry& r = reg();
    hidden_lock l(r.mu);
    if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeKernel)) return e;
  }
  std::shared_ptr<launch_job> job;
  if (const cudaError_t e = make_job(pNodeParams, &job)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  // Checked again, because the node may have been destroyed while the lock was free.
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeKernel)) return e;
  set_job(node, std::move(job));
  return cudaSuccess;
}

cudaError_t cudaGraphAddMemcpyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                   const cudaMemcpy3DParms* pCopyParams) {
  if (pCopyParams == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  // The copy is planned and checked ahead of the lock; an error here adds no node.
  if (const cudaError_t e = plan_copy_3d(*pCopyParams, &w)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e =
          start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeMemcpy, &n))
    return e;
  n->work = std::move(w);
  n->known = true;
  n->copy = *pCopyParams;
  return cudaSuccess;
}

cudaError_t cudaGraphAddMemcpyNode1D(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                     const cudaGraphNode_t* pDependencies, size_t numDependencies, void* dst,
                                     const void* src, size_t count, cudaMemcpyKind kind) {
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy(dst, src, count, kind, &w, &pageable)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e =
          start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeMemcpy, &n))
    return e;
  n->work = std::move(w);
  n->known = true;
  // Kept in the 3-D form, so cudaGraphMemcpyNodeGetParams can answer for this node as well.
  n->copy = linear_copy(dst, src, count, kind);
  return cudaSuccess;
}

namespace {
// Refuses to give out parameters a captured node does not have. Setting new ones by the node calls
// makes them known from then on.
cudaError_t copy_params_known(const CUgraphNode_st* n) {
  return n->known ? cudaSuccess
                  : fail(cudaErrorNotSupported,
                         "the parameters of a copy or set captured from a stream: the CPU runtime keeps the "
                         "operation, not its parameters; build the node by hand to read or change them");
}
}  // namespace

cudaError_t cudaGraphMemcpyNodeGetParams(cudaGraphNode_t node, cudaMemcpy3DParms* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeMemcpy)) return e;
  if (const cudaError_t e = copy_params_known(node)) return e;
  *pNodeParams = node->copy;
  return cudaSuccess;
}

// Changes the node and not the plans made from it: an executable graph sees the new copy after
// cudaGraphExecUpdate, or directly by cudaGraphExecMemcpyNodeSetParams.
cudaError_t cudaGraphMemcpyNodeSetParams(cudaGraphNode_t node, const cudaMemcpy3DParms* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  memory_work w;
  if (const cudaError_t e = plan_copy_3d(*pNodeParams, &w)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeMemcpy)) return e;
  node->work = std::move(w);
  node->known = true;
  node->copy = *pNodeParams;
  return cudaSuccess;
}

cudaError_t cudaGraphMemcpyNodeSetParams1D(cudaGraphNode_t node, void* dst, const void* src, size_t count,
                                           cudaMemcpyKind kind) {
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy(dst, src, count, kind, &w, &pageable)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeMemcpy)) return e;
  node->work = std::move(w);
  node->known = true;
  // Work and description are replaced together, so what the getter tells stays what the node does.
  node->copy = linear_copy(dst, src, count, kind);
  return cudaSuccess;
}

cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                   const cudaMemsetParams* pMemsetParams) {
  if (const cudaError_t e = device_ready()) return e;
  memory_work w;
  // Also refuses a null pMemsetParams, which is why the struct may be read further down.
  if (const cudaError_t e = plan_set_nodes(pMemsetParams, &w)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e =
          start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeMemset, &n))
    return e;
  n->work = std::move(w);
  n->known = true;
  n->set = *pMemsetParams;
  return cudaSuccess;
}

cudaError_t cudaGraphMemsetNodeGetParams(cudaGraphNode_t node, cudaMemsetParams* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeMemset)) return e;
  if (const cudaError_t e = copy_params_known(node)) return e;
  *pNodeParams = node->set;
  return cudaSuccess;
}

cudaError_t cudaGraphMemsetNodeSetParams(cudaGraphNode_t node, const cudaMemsetParams* pNodeParams) {
  memory_work w;
  if (const cudaError_t e = plan_set_nodes(pNodeParams, &w)) return e;
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeMemset)) return e;
  node->work = std::move(w);
  // A set captured from a stream may be given parameters this way, and can then be read back.
  node->known = true;
  node->set = *pNodeParams;
  return cudaSuccess;
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDependencies,
                                 size_t numDependencies, const cudaHostNodeParams* pNodeParams) {
  // A null function is refused when the node is made or changed, because run_step calls it without
  // a test.
  if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e = start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeHost, &n))
    return e;
  n->host = *pNodeParams;
  return cudaSuccess;
}

cudaError_t cudaGraphHostNodeGetParams(cudaGraphNode_t node, cudaHostNodeParams* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeHost)) return e;
  *pNodeParams = node->host;
  return cudaSuccess;
}

cudaError_t cudaGraphHostNodeSetParams(cudaGraphNode_t node, const cudaHostNodeParams* pNodeParams) {
  if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeHost)) return e;
  node->host = *pNodeParams;
  return cudaSuccess;
}

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                  const cudaGraphNode_t* pDependencies, size_t numDependencies) {
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  // An empty node needs nothing beyond its edges; it can stand for the end of many nodes in front
  // of many others.
  return start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeEmpty, &n);
}

// The node holds a clone of the child graph, as in CUDA.
cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                       const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                       cudaGraph_t childGraph) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // A graph cannot be its own child. Since the node gets a clone, later changes to childGraph do
  // not reach it.
  if (!live(r, childGraph) || childGraph == graph) return fail(cudaErrorInvalidValue);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e =
          start_node(r, pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeGraph, &n))
    return e;
  CUgraph_st* child = clone_graph(r, *childGraph);
  // Marks the clone as the node's, so cudaGraphDestroy will not take it.
  child->owned = true;
  n->child.reset(child);
  return cudaSuccess;
}

cudaError_t cudaGraphChildGraphNodeGetGraph(cudaGraphNode_t node, cudaGraph_t* pGraph) {
  if (pGraph == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  // Gives out the node's own clone and not the graph it was made from. Changes to it show in later
  // instantiations; the handle ends with the node.
  if (const cudaError_t e = need_node(r, node, cudaGraphNodeTypeGraph)) return e;
  *pGraph = node->child.get();
  return cudaSuccess;
}

namespace {
cudaError_t add_event_node(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDependencies,
                           size_t numDependencies, cudaEvent_t event, cudaGraphNodeType type) {
  // The event is checked before the registry's lock, and the node keeps just its handle. Which
  // record it means is settled anew at each launch, by take_marks.
  if (!valid_event(event)) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  CUgraphNode_st* n = nullptr;
  if (const cudaError_t e = start_node(r, pGraphNode, graph, pDependencies, numDependencies, type, &n)) return e;
  n->event = event;
  return cudaSuccess;
}

cudaError_t get_event(cudaGraphNode_t node, cudaEvent_t* out, cudaGraphNodeType type) {
  if (out == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, type)) return e;
  *out = node->event;
  return cudaSuccess;
}

cudaError_t set_event(cudaGraphNode_t node, cudaEvent_t event, cudaGraphNodeType type) {
  if (!valid_event(event)) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_node(r, node, type)) return e;
  // Plans already made keep the event they were given; the executable graph's own setters change
  // those.
  node->event = event;
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaGraphAddEventRecordNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                        const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                        cudaEvent_t event) {
  return add_event_node(pGraphNode, graph, pDependencies, numDependencies, event, cudaGraphNodeTypeEventRecord);
}
cudaError_t cudaGraphEventRecordNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event_out) {
  return get_event(node, event_out, cudaGraphNodeTypeEventRecord);
}
cudaError_t cudaGraphEventRecordNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event) {
  return set_event(node, event, cudaGraphNodeTypeEventRecord);
}
cudaError_t cudaGraphAddEventWaitNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                      const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                      cudaEvent_t event) {
  return add_event_node(pGraphNode, graph, pDependencies, numDependencies, event, cudaGraphNodeTypeWaitEvent);
}
cudaError_t cudaGraphEventWaitNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event_out) {
  return get_event(node, event_out, cudaGraphNodeTypeWaitEvent);
}
cudaError_t cudaGraphEventWaitNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event) {
  return set_event(node, event, cudaGraphNodeTypeWaitEvent);
}

// Takes a node out of its graph without joining the ones around it: with A before B before C,
// destroying B leaves A and C independent. Executable graphs keep their step for it.
cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node) {
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, node)) return fail(cudaErrorInvalidValue);
  // Both ends are cleaned before the node is freed, otherwise its neighbours would keep pointers
  // to freed memory.
  for (CUgraphNode_st* d : node->deps) d->dependents.erase(std::find(d->dependents.begin(), d->dependents.end(), node));
  for (CUgraphNode_st* d : node->dependents) d->deps.erase(std::find(d->deps.begin(), d->deps.end(), node));
  r.nodes.erase(node);
  // The child's memory goes with the node, so its handles must leave the registry first.
  if (node->child) forget(r, node->child.get());
  // A capture's frontiers may name the node as well; the next captured work would depend on a
  // freed node if they kept it.
  for (auto& s : r.streams) {
    auto& f = s.second.frontier;
    f.erase(std::remove(f.begin(), f.end(), node), f.end());
  }
  for (auto& e : r.events) {
    auto& f = e.second.frontier;
    f.erase(std::remove(f.begin(), f.end(), node), f.end());
  }
  auto& nodes = node->graph->nodes;
  // Erasing the owning pointer frees the node, so this comes last.
  nodes.erase(std::find_if(nodes.begin(), nodes.end(), [&](const auto& p) { return p.get() == node; }));
  return cudaSuccess;
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType* pType) {
  if (pType == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, node)) return fail(cudaErrorInvalidValue);
  *pType = node->type;
  return cudaSuccess;
}

// --- structure -----------------------------------------------------------

namespace {
// CUDA's way with lists: a null array asks for the count; otherwise up to
// *count entries are filled, those past the list's end with nulls, and
// *count is the list's length.
template <class T>
cudaError_t fill_list(const std::vector<T>& list, T* out, size_t* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  if (out != nullptr) {
    // With 3 entries and *count of 5, the last two places get nulls and *count becomes 3. With
    // *count of 2, two are filled and *count stays 2.
    for (size_t i = 0; i < *count; ++i) out[i] = i < list.size() ? list[i] : T{};
    if (*count > list.size()) *count = list.size();
    return cudaSuccess;
  }
  *count = list.size();
  return cudaSuccess;
}

void default_edges(cudaGraphEdgeData* edgeData, size_t n) {
  if (edgeData != nullptr)
    for (size_t i = 0; i < n; ++i) edgeData[i] = cudaGraphEdgeData{};
}

cudaError_t node_list(cudaGraphNode_t node, cudaGraphNode_t* out, cudaGraphEdgeData* edgeData, size_t* count,
                      bool deps) {
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, node) || count == nullptr) return fail(cudaErrorInvalidValue);
  const cudaError_t e = fill_list(deps ? node->deps : node->dependents, out, count);
  // After fill_list, when *count is the number of entries given, so edgeData is not written past
  // those.
  if (out != nullptr) default_edges(edgeData, *count);
  return e;
}

// Edges between nodes of the graph, each once; all are checked before any
// changes.
cudaError_t change_edges(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                         const cudaGraphEdgeData* edgeData, size_t n, bool add) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // Null arrays are accepted when there are no edges to change.
  if (!live(r, graph) || (n > 0 && (from == nullptr || to == nullptr))) return fail(cudaErrorInvalidValue);
  for (size_t i = 0; i < n; ++i) {
    if (edgeData != nullptr && (edgeData[i].type != cudaGraphDependencyTypeDefault || edgeData[i].from_port != 0 ||
                                edgeData[i].to_port != 0))
      return fail(cudaErrorNotSupported, "graph edges other than the default one (cudaGraphEdgeData)");
    // An edge from a node to itself is refused here. Longer cycles pass and are found by make_plan
    // at the instantiation.
    if (!live(r, from[i]) || !live(r, to[i]) || from[i]->graph != graph || to[i]->graph != graph || from[i] == to[i])
      return fail(cudaErrorInvalidValue);
    const auto& d = to[i]->deps;
    const bool there = std::find(d.begin(), d.end(), from[i]) != d.end();
    // Adding needs the edge to be absent and removing needs it present, so one comparison covers
    // both mistakes.
    if (there == add) return fail(cudaErrorInvalidValue);
    // The lists do not change during the checks, so a pair given twice in one call would pass the
    // test above and has to be found among the entries before it.
    for (size_t k = 0; k < i; ++k)
      if (from[k] == from[i] && to[k] == to[i]) return fail(cudaErrorInvalidValue);
  }
  // From here on nothing can fail, so the call changes every edge or none.
  for (size_t i = 0; i < n; ++i) {
    auto& d = to[i]->deps;
    auto& o = from[i]->dependents;
    if (add) {
      d.push_back(from[i]);
      o.push_back(to[i]);
    } else {
      d.erase(std::find(d.begin(), d.end(), from[i]));
      o.erase(std::find(o.begin(), o.end(), to[i]));
    }
  }
  return cudaSuccess;
}

cudaError_t edges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to, cudaGraphEdgeData* edgeData,
                  size_t* numEdges) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // The two arrays come together or not at all; both null asks for the count.
  if (!live(r, graph) || numEdges == nullptr || (from == nullptr) != (to == nullptr))
    return fail(cudaErrorInvalidValue);
  std::vector<cudaGraphNode_t> a, b;
  // The two lists run in step: a[i] to b[i] is one edge, ordered by the node it leaves.
  for (const auto& n : graph->nodes)
    for (CUgraphNode_st* d : n->dependents) {
      a.push_back(n.get());
      b.push_back(d);
    }
  // fill_list overwrites the count it is given, so the first array uses a copy and the second
  // still sees the caller's capacity.
  size_t count = *numEdges;
  fill_list(a, from, &count);
  fill_list(b, to, numEdges);
  if (from != nullptr) default_edges(edgeData, *numEdges);
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes) {
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, graph)) return fail(cudaErrorInvalidValue);
  std::vector<cudaGraphNode_t> all;
  for (const auto& n : graph->nodes) all.push_back(n.get());
  return fill_list(all, nodes, numNodes);
}

cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t* pRootNodes, size_t* pNumRootNodes) {
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, graph)) return fail(cudaErrorInvalidValue);
  std::vector<cudaGraphNode_t> roots;
  // A root is a node with no dependencies, so a graph that is one closed cycle has none.
  for (const auto& n : graph->nodes)
    if (n->deps.empty()) roots.push_back(n.get());
  return fill_list(roots, pRootNodes, pNumRootNodes);
}

cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to, size_t* numEdges) {
  return edges(graph, from, to, nullptr, numEdges);
}
cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                              cudaGraphEdgeData* edgeData, size_t* numEdges) {
  return edges(graph, from, to, edgeData, numEdges);
}
cudaError_t cudaGraphGetEdges_v2(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                                 cudaGraphEdgeData* edgeData, size_t* numEdges) {
  return edges(graph, from, to, edgeData, numEdges);
}
cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* pDependencies,
                                         size_t* pNumDependencies) {
  return node_list(node, pDependencies, nullptr, pNumDependencies, true);
}
cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* pDependencies,
                                         cudaGraphEdgeData* edgeData, size_t* pNumDependencies) {
  return node_list(node, pDependencies, edgeData, pNumDependencies, true);
}
cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* pDependentNodes,
                                           size_t* pNumDependentNodes) {
  return node_list(node, pDependentNodes, nullptr, pNumDependentNodes, false);
}
cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* pDependentNodes,
                                           cudaGraphEdgeData* edgeData, size_t* pNumDependentNodes) {
  return node_list(node, pDependentNodes, edgeData, pNumDependentNodes, false);
}
cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                     size_t numDependencies) {
  return change_edges(graph, from, to, nullptr, numDependencies, true);
}
cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                     const cudaGraphEdgeData* edgeData, size_t numDependencies) {
  return change_edges(graph, from, to, edgeData, numDependencies, true);
}
cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                        size_t numDependencies) {
  return change_edges(graph, from, to, nullptr, numDependencies, false);
}
cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                        const cudaGraphEdgeData* edgeData, size_t numDependencies) {
  return change_edges(graph, from, to, edgeData, numDependencies, false);
}

// --- the DOT file ----------------------------------------------------------

namespace {
const char* type_name(cudaGraphNodeType t) {
  switch (t) {
    case cudaGraphNodeTypeKernel: return "KERNEL";
    case cudaGraphNodeTypeMemcpy: return "MEMCPY";
    case cudaGraphNodeTypeMemset: return "MEMSET";
    case cudaGraphNodeTypeHost: return "HOST";
    case cudaGraphNodeTypeGraph: return "CHILD_GRAPH";
    case cudaGraphNodeTypeEmpty: return "EMPTY";
    case cudaGraphNodeTypeWaitEvent: return "WAIT_EVENT";
    case cudaGraphNodeTypeEventRecord: return "EVENT_RECORD";
    default: return "NODE";
  }
}

// Builds the text of a DOT label. Type, id and a kernel's name are there with any flags; the
// verbose flag turns on the parameters of every kind, the others those of one kind.
std::string node_label(const CUgraphNode_st& n, unsigned flags) {
  char buf[256];
  std::string s = type_name(n.type);
  // The backslash is written to the file as it is: DOT itself reads \n in a label as a line break.
  s += "\\nnode " + std::to_string(n.id);
  const bool verbose = (flags & cudaGraphDebugDotFlagsVerbose) != 0;
  switch (n.type) {
    case cudaGraphNodeTypeKernel: {
      const launch_job& j = *n.job;
      s += std::string("\\n") + j.name;
      if (verbose || (flags & cudaGraphDebugDotFlagsKernelNodeParams) != 0) {
        // The numbers go through the fixed buffer; the kernel's name, whose length is not bounded,
        // was appended to the string directly.
        std::snprintf(buf, sizeof buf, "\\ngrid (%u,%u,%u) block (%u,%u,%u) shared %zu", j.grid.x, j.grid.y,
                      j.grid.z, j.block.x, j.block.y, j.block.z, j.shmem);
        s += buf;
      }
      break;
    }
    case cudaGraphNodeTypeMemcpy:
      // Nodes captured from a stream have no known parameters, and their labels stop at the id.
      if (n.known && (verbose || (flags & cudaGraphDebugDotFlagsMemcpyNodeParams) != 0)) {
        std::snprintf(buf, sizeof buf, "\\n%p <- %p\\n%zu x %zu x %zu bytes", n.copy.dstPtr.ptr, n.copy.srcPtr.ptr,
                      n.copy.extent.width, n.copy.extent.height, n.copy.extent.depth);
        s += buf;
      }
      break;
    case cudaGraphNodeTypeMemset:
      if (n.known && (verbose || (flags & cudaGraphDebugDotFlagsMemsetNodeParams) != 0)) {
        std::snprintf(buf, sizeof buf, "\\n%p = 0x%x\\n%zu x %zu of %u bytes", n.set.dst, n.set.value, n.set.width,
                      n.set.height, n.set.elementSize);
        s += buf;
      }
      break;
    case cudaGraphNodeTypeHost:
      if (verbose || (flags & cudaGraphDebugDotFlagsHostNodeParams) != 0) {
        std::snprintf(buf, sizeof buf, "\\nfn %p data %p", reinterpret_cast<void*>(n.host.fn), n.host.userData);
        s += buf;
      }
      break;
    case cudaGraphNodeTypeEventRecord:
    case cudaGraphNodeTypeWaitEvent:
      if (verbose || (flags & cudaGraphDebugDotFlagsEventNodeParams) != 0) {
        std::snprintf(buf, sizeof buf, "\\nevent %p", static_cast<void*>(n.event));
        s += buf;
      }
      break;
    default: break;
  }
  return s;
}

// Writes the nodes and then the edges of one graph, calling itself for child graphs. depth sets
// the indentation, and cluster counts on through the whole file so that each child graph gets its
// own name.
void print_graph(std::FILE* f, const CUgraph_st& g, unsigned flags, int depth, int* cluster) {
  const std::string pad(size_t(2 * depth), ' ');
  for (const auto& n : g.nodes) {
    if (n->child) {
      std::fprintf(f, "%ssubgraph cluster_%d {\n%s  label=\"%s\";\n", pad.c_str(), ++*cluster, pad.c_str(),
                   node_label(*n, flags).c_str());
      // DOT edges join nodes and not clusters, so a child graph node is also a point inside its
      // cluster, and edges to and from it end there.
      std::fprintf(f, "%s  \"node_%llu\" [shape=point];\n", pad.c_str(), n->id);
      print_graph(f, *n->child, flags, depth + 1, cluster);
      std::fprintf(f, "%s}\n", pad.c_str());
    } else {
      std::fprintf(f, "%s\"node_%llu\" [shape=box, label=\"%s\"];\n", pad.c_str(), n->id,
                   node_label(*n, flags).c_str());
    }
  }
  // After the nodes, so that an edge does not introduce a node before its shape and label are
  // given.
  for (const auto& n : g.nodes)
    for (const CUgraphNode_st* d : n->dependents)
      std::fprintf(f, "%s\"node_%llu\" -> \"node_%llu\";\n", pad.c_str(), n->id, d->id);
}
}  // namespace

cudaError_t cudaGraphDebugDotPrint(cudaGraph_t graph, const char* path, unsigned int flags) {
  if (path == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, graph)) return fail(cudaErrorInvalidValue);
  // An existing file is overwritten, but only once the graph's handle has been found good.
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return fail(cudaErrorOperatingSystem, std::string("cudaGraphDebugDotPrint: cannot write ") + path);
  std::fprintf(f, "digraph dot {\n");
  int cluster = 0;
  print_graph(f, *graph, flags, 1, &cluster);
  std::fprintf(f, "}\n");
  // Output is buffered, so a full disk may show no earlier than at the closing; its result decides
  // the call's.
  const bool ok = std::fclose(f) == 0;
  return ok ? cudaSuccess : fail(cudaErrorOperatingSystem, std::string("cudaGraphDebugDotPrint: cannot write ") + path);
}

// --- executable graphs -----------------------------------------------------

namespace {
cudaError_t instantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags,
                        cudaGraphNode_t* bad_out, cudaGraphInstantiateResult* result) {
  // Set before the first check, so each early return leaves an error there unless it has a closer
  // reason to give.
  if (result != nullptr) *result = cudaGraphInstantiateError;
  if (pGraphExec == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = device_ready()) return e;
  const unsigned long long known = cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagUpload |
                                   cudaGraphInstantiateFlagDeviceLaunch | cudaGraphInstantiateFlagUseNodePriority;
  // Unknown bits are refused. Of the known flags only the device launch changes the outcome; the
  // others are stored and can be read back.
  if ((flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  if ((flags & cudaGraphInstantiateFlagDeviceLaunch) != 0) {
    if (result != nullptr) *result = cudaGraphInstantiateNodeOperationNotSupported;
    return fail(cudaErrorNotSupported,
                "cudaGraphInstantiateFlagDeviceLaunch: the CPU runtime launches graphs from the host only");
  }
  registry& r = reg();
  hidden_lock l(r.mu);
  if (!live(r, graph)) return fail(cudaErrorInvalidValue);
  plan_ptr p;
  const CUgraphNode_st* bad = nullptr;
  if (const cudaError_t e = make_plan(graph, &p, &bad)) {
    // The caller gets a node that cannot be ordered, possibly one in a child graph.
    if (bad_out != nullptr) *bad_out = const_cast<CUgraphNode_st*>(bad);
    if (result != nullptr) *result = cudaGraphInstantiateInvalidStructure;
    return e;
  }
  auto* exec = new CUgraphExec_st;
  exec->plan = p;
  exec->flags = flags;
  // The positions are those make_plan just used, and the lock has been held since, so index and
  // plan agree.
  for (size_t i = 0; i < graph->nodes.size(); ++i) exec->index[graph->nodes[i]->id] = i;
  exec->objects = std::make_shared<user_refs>();
  for (auto& [o, count] : graph->objects) {
    // The executable graph takes references of its own, so the objects stay when the graph is
    // destroyed before it.
    o->refs += count;
    exec->objects->objects[o] += count;
  }
  r.execs.insert(exec);
  *pGraphExec = exec;
  if (result != nullptr) *result = cudaGraphInstantiateSuccess;
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return instantiate(pGraphExec, graph, flags, nullptr, nullptr);
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, cudaGraphNode_t* pErrorNode,
                                 char* pLogBuffer, size_t bufferSize) {
  if (pErrorNode != nullptr) *pErrorNode = nullptr;
  const cudaError_t e = instantiate(pGraphExec, graph, 0, pErrorNode, nullptr);
  // The log gets the error's text, or an empty string on success; snprintf cuts it to the buffer
  // and ends it with a zero.
  if (pLogBuffer != nullptr && bufferSize > 0)
    std::snprintf(pLogBuffer, bufferSize, "%s", e == cudaSuccess ? "" : cudaGetErrorString(e));
  return e;
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return instantiate(pGraphExec, graph, flags, nullptr, nullptr);
}

cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams* instantiateParams) {
  if (instantiateParams == nullptr) return fail(cudaErrorInvalidValue);
  instantiateParams->errNode_out = nullptr;
  const unsigned long long flags = instantiateParams->flags;
  // The stream is checked but nothing is queued on it, since a plan needs no upload.
  if ((flags & cudaGraphInstantiateFlagUpload) != 0 && !valid_stream(instantiateParams->uploadStream)) {
    instantiateParams->result_out = cudaGraphInstantiateError;
    return fail(cudaErrorInvalidResourceHandle);
  }
  // errNode_out was cleared above, so it names a node only if the graph has a cycle.
  return instantiate(pGraphExec, graph, flags, &instantiateParams->errNode_out, &instantiateParams->result_out);
}

cudaError_t cudaGraphExecGetFlags(cudaGraphExec_t graphExec, unsigned long long* flags) {
  if (flags == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_exec(r, graphExec)) return e;
  *flags = graphExec->flags;
  return cudaSuccess;
}

// One piece of work on the stream; it waits for the executable graph's
// launch before it, wherever that was queued.
cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  // With unsafe false, only a capturing stream or the legacy default stream's implicit wait
  // refuses it: a launch does not make the calling thread wait.
  if (const auto c = capture_forbids("cudaGraphLaunch (a graph launch into a capture, which the CPU runtime does "
                                     "not record; add the graph as a child graph node)",
                                     stream, false))
    return *c;
  plan_ptr p;
  std::shared_ptr<exec_order> order;
  std::shared_ptr<user_refs> objects;
  unsigned long long ticket = 0;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (const cudaError_t e = need_exec(r, graphExec)) return e;
    // The second of three locks, taken in the order registry, executable graph, order.
    std::lock_guard<std::mutex> el(graphExec->mu);
    // A launch that comes while a change is being made is refused, not given the old plan.
    if (graphExec->updating) return fail(cudaErrorIllegalState, exec_busy("cudaGraphLaunch"));
    // The launch takes its own hold on the plan, the order and the objects, so it can run after a
    // later update or after the executable graph is destroyed.
    p = graphExec->plan;
    order = graphExec->order;
    objects = graphExec->objects;
    std::lock_guard<std::mutex> ol(order->mu);
    // Drawn in the same locked stretch as the plan, so tickets follow the order in which the plans
    // were taken.
    ticket = ++order->issued;
  }
  // What depends on the calling thread is settled here, as the work itself runs later and
  // elsewhere. It is shared, so that the queued function stays cheap to copy.
  auto ctx = std::make_shared<launch_ctx>();
  ctx->slot = execution_slot_here();
  ctx->stack = stack_size_limit();
  ctx->device = current_device();
  take_marks(*p, *ctx, false);
  take_marks(*p, *ctx, true);
  // Runs on the stream when its turn comes. It is mutable because it lets go of the plan and the
  // context before it ends.
  enqueue(stream, [p, order, objects, ticket, ctx]() mutable {
    {
      std::unique_lock<std::mutex> l(order->mu);
      // A launch with ticket 3 waits until finished is 2, even if launches 1 and 2 were queued on
      // other streams.
      order->cv.wait(l, [&] { return order->finished + 1 == ticket; });
    }
    run_plan(*p, *ctx);
    {
      // The plan and the launch's context are the runtime's, made by the
      // host's thread and handed over by the hidden queue: their last
      // release here is no access of the program's.
      [[maybe_unused]] const hidden_sync h;
      p.reset();
      ctx.reset();
    }
    // The turn is passed on after the plan has run and been released, so two launches of one
    // executable graph do not overlap.
    std::lock_guard<std::mutex> l(order->mu);
    order->finished = ticket;
    // Launches with different tickets may wait on this one variable, so all are woken and each
    // looks for its own turn.
    order->cv.notify_all();
  });
  return cudaSuccess;
}

// Nothing to upload: the plan is ready once instantiated.
cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (const cudaError_t e = device_ready()) return e;
  if (!valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  registry& r = reg();
  hidden_lock l(r.mu);
  return need_exec(r, graphExec);
}

// Launches in flight hold what they run.
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  // Declared outside the locked block so that it is released after the lock is: dropping the last
  // hold runs ~user_refs, which takes the registry's lock.
  std::shared_ptr<user_refs> objects;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (const cudaError_t e = need_exec(r, graphExec)) return e;
    // The handle is dead from here on; launches queued earlier have their own holds and run to
    // their end.
    r.execs.erase(graphExec);
    objects = std::move(graphExec->objects);
  }
  delete graphExec;
  return cudaSuccess;
}

namespace {
cudaError_t exec_update(cudaGraphExec_t exec, cudaGraph_t graph, cudaGraphExecUpdateResultInfo* info) {
  cudaGraphExecUpdateResultInfo out{cudaGraphExecUpdateError, nullptr, nullptr};
  // Filled in ahead of the checks, so the caller reads an error and no node if the call stops
  // early.
  if (info != nullptr) *info = out;
  if (const cudaError_t e = device_ready()) return e;
  plan_ptr made;
  std::vector<cudaGraphNode_t> nodes;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (const cudaError_t e = need_exec(r, exec)) return e;
    if (!live(r, graph)) return fail(cudaErrorInvalidValue);
    const CUgraphNode_st* bad = nullptr;
    // The new plan is made from the graph under the registry's lock; comparing it with the old one
    // needs no such lock, since plans do not change.
    if (make_plan(graph, &made, &bad) != cudaSuccess) {
      out.errorNode = const_cast<CUgraphNode_st*>(bad);
      if (info != nullptr) *info = out;
      return fail(cudaErrorGraphExecUpdateFailure, "cudaGraphExecUpdate: the graph's dependencies make a cycle");
    }
    // Kept by position, to name the node at the place that compare gives. The pointers are handed
    // out and not followed.
    for (const auto& n : graph->nodes) nodes.push_back(n.get());
  }
  const cudaError_t e = change_exec(exec, "cudaGraphExecUpdate", [&](const plan_ptr& old, plan_ptr* next) {
    size_t where = 0;
    out.result = compare(*old, *made, &where);
    if (out.result != cudaGraphExecUpdateSuccess) {
      // If the graph has fewer nodes than the executable graph, the place may lie past its end and
      // no node is named. If it has more, the first extra one is.
      out.errorNode = where < nodes.size() ? nodes[where] : nullptr;
      return fail(cudaErrorGraphExecUpdateFailure,
                  std::string("cudaGraphExecUpdate: the graph is not the executable graph's: ") +
                      (out.result == cudaGraphExecUpdateErrorNodeTypeChanged ? "a node's type changed"
                                                                              : "its nodes or edges changed"));
    }
    // A copy, because made is constant and the enabled states have yet to be put in.
    auto p = std::make_shared<plan>(*made);
    keep_enabled(*old, *p);
    *next = p;
    return cudaSuccess;
  });
  if (info != nullptr) *info = out;
  return e;
}
}  // namespace

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t hGraphExec, cudaGraph_t hGraph,
                                cudaGraphExecUpdateResultInfo* resultInfo) {
  return exec_update(hGraphExec, hGraph, resultInfo);
}

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t hGraphExec, cudaGraph_t hGraph, cudaGraphNode_t* hErrorNode_out,
                                cudaGraphExecUpdateResult* updateResult_out) {
  // The older form of the call: it goes the same way and splits the result into two optional
  // outputs.
  cudaGraphExecUpdateResultInfo info{};
  const cudaError_t e = exec_update(hGraphExec, hGraph, &info);
  if (hErrorNode_out != nullptr) *hErrorNode_out = info.errorNode;
  if (updateResult_out != nullptr) *updateResult_out = info.result;
  return e;
}

cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams* pNodeParams) {
  std::shared_ptr<launch_job> job;
  // The job is built before the handles are looked at, so bad parameters are reported ahead of a
  // bad executable graph.
  if (const cudaError_t e = make_job(pNodeParams, &job)) return e;
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeKernel, "cudaGraphExecKernelNodeSetParams", [&](step& s) {
    // Replaces the job in the new plan only. The graph's node keeps its own, and a later
    // cudaGraphExecUpdate from that graph brings the node's job back.
    s.job = job;
    return cudaSuccess;
  });
}

cudaError_t cudaGraphExecMemcpyNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaMemcpy3DParms* pNodeParams) {
  if (pNodeParams == nullptr) return fail(cudaErrorInvalidValue);
  memory_work w;
  // Planning comes before the change begins, so a bad copy does not even mark the executable graph
  // as updating.
  if (const cudaError_t e = plan_copy_3d(*pNodeParams, &w)) return e;
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeMemcpy, "cudaGraphExecMemcpyNodeSetParams", [&](step& s) {
    s.work = w;
    return cudaSuccess;
  });
}

cudaError_t cudaGraphExecMemcpyNodeSetParams1D(cudaGraphExec_t hGraphExec, cudaGraphNode_t node, void* dst,
                                               const void* src, size_t count, cudaMemcpyKind kind) {
  memory_work w;
  bool pageable = false;
  if (const cudaError_t e = plan_copy(dst, src, count, kind, &w, &pageable)) return e;
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeMemcpy, "cudaGraphExecMemcpyNodeSetParams1D", [&](step& s) {
    // The step holds the planned work and no parameters, so there is nothing else to bring in
    // line.
    s.work = w;
    return cudaSuccess;
  });
}

cudaError_t cudaGraphExecMemsetNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaMemsetParams* pNodeParams) {
  memory_work w;
  if (const cudaError_t e = plan_set_nodes(pNodeParams, &w)) return e;
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeMemset, "cudaGraphExecMemsetNodeSetParams", [&](step& s) {
    // An empty set gives a null work; the step stays in the plan and does nothing.
    s.work = w;
    return cudaSuccess;
  });
}

cudaError_t cudaGraphExecHostNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                           const cudaHostNodeParams* pNodeParams) {
  // As in the node calls, a null function must not get into a plan, where it would be called.
  if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return fail(cudaErrorInvalidValue);
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeHost, "cudaGraphExecHostNodeSetParams", [&](step& s) {
    s.host = *pNodeParams;
    return cudaSuccess;
  });
}

// The new child graph must have the shape of the one the node was made with.
cudaError_t cudaGraphExecChildGraphNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                                 cudaGraph_t childGraph) {
  plan_ptr made;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (!live(r, childGraph)) return fail(cudaErrorInvalidValue);
    const CUgraphNode_st* bad = nullptr;
    // The plan is made from childGraph as it is now; no clone is needed, since a plan does not
    // refer to the graph.
    if (const cudaError_t e = make_plan(childGraph, &made, &bad)) return e;
  }
  return set_exec_step(hGraphExec, node, cudaGraphNodeTypeGraph, "cudaGraphExecChildGraphNodeSetParams",
                       [&](step& s) {
                         size_t where = 0;
                         // The old child plan's place in the step is kept only for an equal shape.
                         // The parameters may differ, which is the use of the call.
                         if (compare(*s.child, *made, &where) != cudaGraphExecUpdateSuccess)
                           return fail(cudaErrorInvalidValue,
                                       "cudaGraphExecChildGraphNodeSetParams: the child graph's nodes or edges "
                                       "are not those the node was instantiated with");
                         s.child = made;
                         return cudaSuccess;
                       });
}

cudaError_t cudaGraphExecEventRecordNodeSetEvent(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode,
                                                 cudaEvent_t event) {
  if (!valid_event(event)) return fail(cudaErrorInvalidValue);
  return set_exec_step(hGraphExec, hNode, cudaGraphNodeTypeEventRecord, "cudaGraphExecEventRecordNodeSetEvent",
                       [&](step& s) {
                         // The next launch takes its mark from this event; launches already queued
                         // took theirs when they were launched.
                         s.event = event;
                         return cudaSuccess;
                       });
}

cudaError_t cudaGraphExecEventWaitNodeSetEvent(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode,
                                               cudaEvent_t event) {
  if (!valid_event(event)) return fail(cudaErrorInvalidValue);
  return set_exec_step(hGraphExec, hNode, cudaGraphNodeTypeWaitEvent, "cudaGraphExecEventWaitNodeSetEvent",
                       [&](step& s) {
                         s.event = event;
                         return cudaSuccess;
                       });
}

namespace {
// The kinds for which run_step looks at the enabled flag. For the others the flag would have no
// effect, so the calls refuse them.
bool can_disable(cudaGraphNodeType t) {
  return t == cudaGraphNodeTypeKernel || t == cudaGraphNodeTypeMemcpy || t == cudaGraphNodeTypeMemset;
}
}  // namespace

// A disabled node runs as an empty one.
cudaError_t cudaGraphNodeSetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int isEnabled) {
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  {
    registry& r = reg();
    hidden_lock l(r.mu);
    if (!live(r, hNode) || !can_disable(hNode->type)) return fail(cudaErrorInvalidValue);
    // The type is read under the lock and given to set_exec_step, which checks the handle and the
    // type once more on its own.
    type = hNode->type;
  }
  return set_exec_step(hGraphExec, hNode, type, "cudaGraphNodeSetEnabled", [&](step& s) {
    // Held by the executable graph's step and not by the node, so one graph's instantiations can
    // differ. It lives through later updates by keep_enabled.
    s.enabled = isEnabled != 0;
    return cudaSuccess;
  });
}

cudaError_t cudaGraphNodeGetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int* isEnabled) {
  if (isEnabled == nullptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (const cudaError_t e = need_exec(r, hGraphExec)) return e;
  if (!live(r, hNode) || !can_disable(hNode->type)) return fail(cudaErrorInvalidValue);
  const size_t* at = exec_step(hGraphExec, hNode);
  if (at == nullptr) return fail(cudaErrorInvalidValue);
  // The plan can be swapped by a change on another thread, so it is read under the executable
  // graph's own lock, taken after the registry's.
  std::lock_guard<std::mutex> el(hGraphExec->mu);
  *isEnabled = hGraphExec->plan->steps[*at].enabled ? 1 : 0;
  return cudaSuccess;
}

// --- user objects --------------------------------------------------------

// The destructor runs on the thread that lets go of the last reference
// (CUDA's runs on a thread of its own; neither may call CUDA).
cudaError_t cudaUserObjectCreate(cudaUserObject_t* object_out, void* ptr, cudaHostFn_t destroy,
                                 unsigned int initialRefcount, unsigned int flags) {
  // A destructor is required and a count of zero refused, as an object without references could
  // not be released. The one flag accepted is also mandatory.
  if (object_out == nullptr || destroy == nullptr || initialRefcount == 0 || flags != cudaUserObjectNoDestructorSync)
    return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  auto* o = new CUuserObject_st;
  o->ptr = ptr;
  o->destroy = destroy;
  // These first references are the caller's, to release or to move into a graph.
  o->refs = initialRefcount;
  r.objects.insert(o);
  *object_out = o;
  return cudaSuccess;
}

cudaError_t cudaUserObjectRetain(cudaUserObject_t object, unsigned int count) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // Membership is tested before the object is touched, so a handle whose last reference has gone
  // is refused.
  if (count == 0 || r.objects.count(object) == 0) return fail(cudaErrorInvalidValue);
  object->refs += count;
  return cudaSuccess;
}

cudaError_t cudaUserObjectRelease(cudaUserObject_t object, unsigned int count) {
  registry& r = reg();
  hidden_lock l(r.mu);
  // Releasing more than there are is refused as a whole and changes nothing. At exactly the number
  // left, the destructor runs before this call returns.
  if (count == 0 || r.objects.count(object) == 0 || object->refs < count) return fail(cudaErrorInvalidValue);
  release_object(r, object, count);
  return cudaSuccess;
}

cudaError_t cudaGraphRetainUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count,
                                      unsigned int flags) {
  if (flags != 0 && flags != cudaGraphUserObjectMove) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  hidden_lock l(r.mu);
  if (count == 0 || !live(r, graph) || r.objects.count(object) == 0) return fail(cudaErrorInvalidValue);
  // A move takes the caller's references; otherwise the graph takes new ones.
  if (flags == cudaGraphUserObjectMove) {
    if (object->refs < count) return fail(cudaErrorInvalidValue);
  } else {
    object->refs += count;
  }
  // Counts add up over calls: retaining 1 and then 2 leaves the graph with 3 to give back. After a
  // move the object's total is unchanged, as the references merely have another holder.
  graph->objects[object] += count;
  return cudaSuccess;
}

cudaError_t cudaGraphReleaseUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count) {
  registry& r = reg();
  hidden_lock l(r.mu);
  if (count == 0 || !live(r, graph)) return fail(cudaErrorInvalidValue);
  auto it = graph->objects.find(object);
  // A graph can give back only what it holds itself, whatever the object's total is.
  if (it == graph->objects.end() || it->second < count) return fail(cudaErrorInvalidValue);
  // An entry at zero is removed, so clones and instantiations do not take up an object the graph
  // no longer holds.
  if ((it->second -= count) == 0) graph->objects.erase(it);
  // Comes after the graph's own count is settled, because it may delete the object and let the
  // lock go while the destructor runs.
  release_object(r, object, count);
  return cudaSuccess;
}
