// The process's replaced global operator new and delete, every form, backed by malloc and free,
// counting while alloc_counter::start is in force.
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef TQ580_BENCH_ALLOC_TRACE
#include <execinfo.h>
#include <unistd.h>
#endif

namespace {

// Replaces the global allocation operators so that each new made while a switch is on adds one to
// a shared counter. The operators funnel into one plain and one aligned helper; both report to the
// same hook before they ask the C library for memory, and the throwing forms then turn null into
// an exception. A caller brackets the measured code with start and stop, which flip the switch and
// reset or read the counter. In a tracing build the hook also stores a few call stacks, which
// outlive stop and are printed separately.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

#ifdef TQ580_BENCH_ALLOC_TRACE
constexpr int kFrames = 24;
constexpr int kTraces = 32;
constexpr int kTracesPerLabel = 4;

struct Trace {
  const char* label;
  std::size_t size;
  int depth;
  void* frames[kFrames];
};

// Written only by the measuring thread; malloc-free so that recording never recurses.
Trace traces[kTraces];
// Never reset, so traces from several start/stop rounds pile up and are printed together.
int trace_count = 0;
const char* current_label = nullptr;
thread_local bool inside_trace = false;

// Keeps at most 4 traces a label and 32 in all, so eight labels with 4 traces each fill the table
// and later allocations are only counted.
void record(std::size_t size) {
  if (inside_trace || trace_count == kTraces) return;
  int same_label = 0;
  // Labels are compared by pointer, not by text, and the pointer is kept, so a label must outlive
  // print_traces.
  for (int i = 0; i < trace_count; ++i) same_label += traces[i].label == current_label ? 1 : 0;
  if (same_label >= kTracesPerLabel) return;
  // An operator new reached from inside backtrace on this thread would come back here; the flag
  // makes that inner call return at once.
  inside_trace = true;
  Trace& t = traces[trace_count++];
  t.label = current_label;
  t.size = size;
  t.depth = backtrace(t.frames, kFrames);
  inside_trace = false;
}
#endif

// Runs before the memory is requested, so a request that then fails is counted too.
void note(std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
#ifdef TQ580_BENCH_ALLOC_TRACE
  record(size);
#else
  (void)size;
#endif
}

void* allocate(std::size_t size) {
  note(size);
  // malloc(0) may give null; operator new must not.
  return std::malloc(size == 0 ? 1 : size);
}

// Returns null on failure, like allocate, and leaves it to the calling operator whether to throw.
void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note(size);
  void* p = nullptr;
  const auto alignment = static_cast<std::size_t>(align);
  // posix_memalign accepts only a power of two that is a multiple of the pointer size, so with
  // 8-byte pointers an alignment of 4 is raised to 8 while 64 passes unchanged.
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return p;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace alloc_counter {

void start(const char* label) {
#ifdef TQ580_BENCH_ALLOC_TRACE
  current_label = label;
  // backtrace loads its unwinder on first use; do that before anything is measured.
  void* warm[1];
  inside_trace = true;
  backtrace(warm, 1);
  inside_trace = false;
#else
  (void)label;
#endif
  // Zeroed before the switch goes on; the other way round, an allocation landing between the two
  // stores would be lost.
  allocations.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_seq_cst);
}

// Leaves the counter as it is, so a second stop without a start returns the same number again.
std::uint64_t stop() {
  counting.store(false, std::memory_order_seq_cst);
  return allocations.load(std::memory_order_relaxed);
}

bool tracing() {
#ifdef TQ580_BENCH_ALLOC_TRACE
  return true;
#else
  return false;
#endif
}

void print_traces(std::FILE* out) {
#ifdef TQ580_BENCH_ALLOC_TRACE
  std::fflush(out);
  for (int i = 0; i < trace_count; ++i) {
    const Trace& t = traces[i];
    std::fprintf(out, "allocation %d in %s: %zu bytes\n", i + 1, t.label ? t.label : "?", t.size);
    // backtrace_symbols_fd writes straight to the descriptor, past the stdio buffer; without this
    // flush the heading could appear after its own frames.
    std::fflush(out);
    backtrace_symbols_fd(t.frames, t.depth, fileno(out));
  }
  if (trace_count == 0) std::fprintf(out, "no allocation recorded while counting\n");
  // Hidden functions of a module print as module(+offset).
  if (trace_count > 0) std::fprintf(out, "resolve module(+offset) with: addr2line -Cfipe MODULE OFFSET\n");
#else
  (void)out;
#endif
}

}  // namespace alloc_counter

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
// The nothrow forms hand the null on, as their callers test for it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return or_throw(allocate_aligned(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return or_throw(allocate_aligned(size, align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}

// Each delete form can end in free, because memory from malloc and from posix_memalign is both
// released that way; size and alignment are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
