#include "server/io/buffer_pool.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

namespace http {

namespace {

constexpr std::size_t kPage = 4096;
// Pages each thread keeps resident for reuse once it has gone quiet.
constexpr std::size_t kWarm = 24;
// Pages mapped at a time when the stores run dry.
constexpr std::size_t kRegionPages = 256;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer buffers stay on the heap, where overruns are caught.
constexpr bool kUsePages = false;
#else
constexpr bool kUsePages = true;
#endif

// Pages no thread holds: from exited threads, and fresh ones from new regions.
// Regions are never unmapped, since a page may outlive the thread that took it.
struct SharedPages {
  std::mutex mutex;
  std::vector<char*> spare;
  char* next = nullptr;
  char* end = nullptr;

  char* take() {
    std::lock_guard lock(mutex);
    if (!spare.empty()) {
      char* p = spare.back();
      spare.pop_back();
      return p;
    }
    if (next == end) {
      void* region = ::mmap(nullptr, kPage * kRegionPages, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (region == MAP_FAILED) throw std::bad_alloc();
      next = static_cast<char*>(region);
      end = next + kPage * kRegionPages;
    }
    char* p = next;
    next += kPage;
    return p;
  }
  void give(std::vector<char*>& pages) {
    std::lock_guard lock(mutex);
    spare.insert(spare.end(), pages.begin(), pages.end());
    pages.clear();
  }
};

SharedPages& shared() {
  static SharedPages* pages = new SharedPages; // lives as long as the process
  return *pages;
}

// Workers that took a buffer in their last trim period.
std::atomic<int> busyWorkers{0};

struct ThreadPages {
  std::vector<char*> warm; // resident
  std::vector<char*> cold; // handed back to the system, mapped still
  std::size_t takes = 0;   // since the last trim
  bool busy = false;       // counted in busyWorkers
  ~ThreadPages() {
    if (busy) busyWorkers.fetch_sub(1, std::memory_order_relaxed);
    shared().give(warm);
    shared().give(cold);
  }
  char* take() {
    ++takes;
    auto& list = !warm.empty() ? warm : cold;
    if (list.empty()) return shared().take();
    char* p = list.back();
    list.pop_back();
    return p;
  }
  void give(char* p) { warm.push_back(p); }
  // The worker went quiet or busy. The last worker to go quiet hands the free
  // pages of every arena back to the system: the blocks a burst freed (bodies,
  // dumps, connections) lie between live ones, where the allocator does not
  // return them by itself. Trimming locks each arena, so it waits until no
  // worker is busy.
  void changeOfPace(bool quiet) {
    busy = !quiet;
    if (busy) busyWorkers.fetch_add(1, std::memory_order_relaxed);
    else if (busyWorkers.fetch_sub(1, std::memory_order_relaxed) == 1) ::malloc_trim(0);
  }
  void trim() {
    bool quiet = takes == 0;
    takes = 0;
    if (quiet == busy) changeOfPace(quiet);
    if (!quiet) return;
    while (warm.size() > kWarm) {
      char* p = warm.back();
      warm.pop_back();
      ::madvise(p, kPage, MADV_DONTNEED);
      cold.push_back(p);
    }
  }
};

ThreadPages& threadPages() {
  thread_local ThreadPages pages;
  return pages;
}

bool paged(std::size_t size) { return kUsePages && size > 0 && size <= kPage; }

} // namespace

void trimIdlePages() { threadPages().trim(); }

// Buffers that are not pages: under the sanitizers the usual sizes too, from
// malloc, where overruns are caught (the store's pages stand in for them, so
// they are not counted as per-request allocations).
static char* heapBuffer(std::size_t size) {
  if (!kUsePages && size <= kPage) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return static_cast<char*>(p);
    throw std::bad_alloc();
  }
  return new char[size];
}

static void freeHeapBuffer(char* p, std::size_t size) {
  if (!kUsePages && size <= kPage) std::free(p);
  else delete[] p;
}

PooledBuffer::PooledBuffer(std::size_t size) : size_(size) {
  data_ = paged(size) ? threadPages().take() : heapBuffer(size);
}

void PooledBuffer::releaseHeld() {
  if (paged(size_)) threadPages().give(data_);
  else freeHeapBuffer(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

} // namespace http
