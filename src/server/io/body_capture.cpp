#include "server/io/body_capture.hpp"

#include "server/io/body.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/file_work.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/std_log.hpp"
#include "server/io/temp_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <cstdlib>
#include <new>

#include <errno.h>
#include <unistd.h>

namespace http {

namespace {

constexpr std::size_t kReadStep = 64u << 10;

// A body is captured in memory up to the spill threshold; a longer one moves to
// an anonymous temporary file, written in steps of kSpillStep bytes read into
// one reused buffer.
constexpr std::size_t kDefaultSpillThreshold = 4u << 20;
constexpr std::size_t kSpillStep = 256u << 10;
std::atomic<std::size_t> spillThreshold{kDefaultSpillThreshold};

// Followed by ": " and the system's error text.
constexpr std::string_view kErrCreateSpill = "create temporary file for request body";
constexpr std::string_view kErrWriteSpill = "write request body to temporary file";

std::string systemError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, errorText(err));
}

// The captured body: grown with realloc, so that growing neither zero-fills nor,
// for large sizes, copies (the pages are remapped). Once spilled, the file holds
// the body's bytes so far and the memory only those not yet written to it. Its
// memory, and a memory file's bytes, are charged against the memory budget.
//
// On a loop's thread the writes to the file are the file thread's: a full buffer
// is handed over (with its charge) and the buffer of the write before, once that
// is done, fills next, so that reading the body and writing it overlap and the
// loop never waits on the file.
struct Capture {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  int fd = -1; // the spill file
  bool inMemoryFile = false;
  bool handsOver = false;             // its writes go to the file thread
  std::size_t spillStep = 0;          // the buffer of a spilled body
  std::uint64_t stored = 0;           // the bytes written (or handed over) to the file
  std::size_t charged = 0;            // capacity
  std::size_t fileCharged = 0;        // a memory file's bytes
  std::shared_ptr<FileWrite> pending; // the last write handed over
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    std::free(data);
    memoryBudget().release(charged);
    bool writing = false;
    if (pending) {
      pending->wakeWhenDone(-1);
      writing = !pending->done();
    }
    // After the write still under way, if any: the descriptor stays its until then.
    closeBodyFile(fd, fileCharged, writing);
  }
  void resize(std::size_t n) {
    void* p = std::realloc(data, n);
    if (p == nullptr && n > 0) throw std::bad_alloc();
    data = static_cast<char*>(p);
    charged = charged - capacity + n;
    if (n > capacity) memoryBudget().charge(n - capacity);
    else memoryBudget().release(capacity - n);
    capacity = n;
  }
  // Grows the memory to n bytes when the budget lets a body in memory grow;
  // false otherwise.
  bool grow(std::size_t n) {
    MemoryBudget& budget = memoryBudget();
    if (n <= capacity) return true;
    if (!budget.tryChargeBody(n - capacity)) return false;
    void* p = std::realloc(data, n);
    if (p == nullptr) {
      budget.release(n - capacity);
      throw std::bad_alloc();
    }
    data = static_cast<char*>(p);
    charged += n - capacity;
    capacity = n;
    return true;
  }
  void release() {
    std::free(data);
    data = nullptr;
    memoryBudget().release(capacity);
    charged -= capacity;
    size = capacity = 0;
    pending.reset();
  }
  std::string_view view() const { return {data, size}; }
  bool spilled() const { return fd >= 0; }
  // Whether a write handed over is still under way.
  bool writing() const { return pending && !pending->done(); }
  // Takes the bytes in memory for the file: a memory file only while the budget
  // has room for them; empty, or the error of the failure.
  std::optional<std::string> chargeFile() {
    if (!inMemoryFile) return std::nullopt;
    if (!memoryBudget().tryChargeMemoryFile(size)) return systemError(kErrCreateSpill, ENOSPC);
    fileCharged += size;
    return std::nullopt;
  }
  // The failure of the last write handed over, once it is done; empty when it
  // wrote all.
  std::optional<std::string> writeFailure() const {
    if (pending && pending->error() != 0) return systemError(kErrWriteSpill, pending->error());
    return std::nullopt;
  }
  // Appends the bytes in memory to the file (hands them over to the file thread
  // when it writes, once the write before is done), and keeps a buffer of step
  // bytes; empty, or the error of the failure.
  std::optional<std::string> store(std::size_t step) {
    if (auto err = handsOver ? writeFailure() : std::nullopt) return err;
    if (auto err = chargeFile()) return err;
    if (!handsOver) {
      if (int err = writeAllAt(fd, view(), stored)) return systemError(kErrWriteSpill, err);
      stored += size;
      size = 0;
      if (capacity != step) resize(step);
      return std::nullopt;
    }
    if (!pending) pending = std::make_shared<FileWrite>();
    FileWrite& w = *pending;
    // The buffers change hands, each with its charge.
    std::swap(data, w.data);
    std::swap(capacity, w.capacity);
    std::swap(charged, w.charged);
    w.size = size;
    w.fd = fd;
    w.offset = stored;
    stored += size;
    size = 0;
    startFileWrite(pending);
    if (capacity != step) resize(step);
    return std::nullopt;
  }
  // Moves the body to a new anonymous file, what memory holds of it first, and
  // keeps a buffer of step bytes in memory; empty, or the error of the failure.
  std::optional<std::string> spill(std::size_t step) {
    const AnonymousFile file = openAnonymousFile();
    if (file.fd < 0) return systemError(kErrCreateSpill, -file.fd);
    fd = file.fd;
    inMemoryFile = file.inMemory;
    spillStep = step;
    if (size == 0) {
      if (capacity != step) resize(step);
      return std::nullopt;
    }
    return store(step);
  }
};

// Waits, holding no worker, until the file thread is done with a write.
struct FileWriteDone {
  const LoopHandle& loop;
  FileWrite& w;
  bool await_ready() const { return w.done(); }
  void await_suspend(std::coroutine_handle<> h) const { loop.awaitFileWrite(w, h); }
  void await_resume() const {}
};

// The capture and the reader a handler reads the body through, in one block from
// the worker's frame store: a warm request with a body allocates nothing for them
// (the reader is reached through an aliasing pointer that shares the block's count).
struct CaptureBlock {
  Capture capture;
  std::optional<MemoryBody> memory;
  std::optional<FileBody> file;
};

template <class T>
struct FrameStoreAllocator {
  using value_type = T;
  FrameStoreAllocator() = default;
  template <class U>
  FrameStoreAllocator(const FrameStoreAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(FrameStore::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FrameStore::release(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const FrameStoreAllocator<U>&) const {
    return true;
  }
};

// A body that could not be captured: nothing but the error.
CapturedBody failed(std::optional<std::string> err) {
  CapturedBody b;
  b.error = std::move(err);
  return b;
}

} // namespace

Task<CapturedBody> captureBody(IncomingRequest& r) {
  using Status = BodyRead::Status;
  auto block = std::allocate_shared<CaptureBlock>(FrameStoreAllocator<CaptureBlock>());
  Capture& c = block->capture;
  // Memory is taken as bytes arrive, never more than a declared length: a
  // length announced and not sent costs nothing.
  const std::size_t declared =
      r.contentLength ? static_cast<std::size_t>(*r.contentLength) : SIZE_MAX;
  const std::size_t threshold = spillThreshold.load(std::memory_order_relaxed);
  // The buffer of a spilled body: one step, or what is left of a declared length.
  auto stepFor = [&](std::size_t step) {
    const std::uint64_t have = c.stored + c.size;
    return declared > have
               ? static_cast<std::size_t>(std::min<std::uint64_t>(step, declared - have))
               : std::size_t{1};
  };
  // On a loop, the file thread writes the file.
  const LoopHandle* loop = fileWorkOffLoop() ? bodyOf(r).loop() : nullptr;
  c.handsOver = loop != nullptr;
  // A body that must go to its file from its first byte keeps a buffer of one
  // read in memory; one whose declared length is past the threshold one step.
  if (memoryBudget().bodiesToFiles()) {
    if (auto err = c.spill(stepFor(kReadStep))) co_return failed(std::move(err));
  } else if (declared != SIZE_MAX && declared > threshold) {
    if (auto err = c.spill(stepFor(kSpillStep))) co_return failed(std::move(err));
  }
  while (true) {
    if (c.size == c.capacity) {
      if (c.spilled()) {
        if (c.writing()) co_await FileWriteDone{*loop, *c.pending};
        if (auto err = c.store(stepFor(c.spillStep))) co_return failed(std::move(err));
      } else {
        std::size_t next = std::min(std::max(c.capacity * 2, kReadStep), threshold);
        if (declared > c.capacity) next = std::min(next, declared);
        // The body outgrows memory (its own share, or what the budget leaves
        // bodies): what it holds goes to the file, and the memory shrinks to
        // the buffer of one step.
        if (c.capacity >= threshold || !c.grow(next))
          if (auto err = c.spill(stepFor(kSpillStep))) co_return failed(std::move(err));
      }
    }
    BodyRead got = co_await bodyOf(r).read({c.data + c.size, c.capacity - c.size});
    c.size += got.n;
    if (got.status == Status::Error) co_return failed(got.error);
    if (got.status == Status::Eof) break;
  }
  if (c.spilled()) {
    // Every byte is in the file before the body is read from it.
    if (c.writing()) co_await FileWriteDone{*loop, *c.pending};
    if (c.size > 0) {
      if (auto err = c.store(0)) co_return failed(std::move(err));
      if (c.writing()) co_await FileWriteDone{*loop, *c.pending};
    }
    if (auto err = c.writeFailure()) co_return failed(std::move(err));
    c.release();
  }
  bodyOf(r).close();

  // The handler reads the body from the capture itself (its memory or its
  // file), which the dump is written from as well.
  CapturedBody out;
  if (c.spilled()) {
    out.fd = c.fd;
    out.fileSize = c.stored;
    r.setBody(std::shared_ptr<BodyReader>(
        block, &block->file.emplace(std::shared_ptr<const void>(), c.fd, c.stored)));
  } else {
    out.memory = c.view();
    r.setBody(std::shared_ptr<BodyReader>(
        block, &block->memory.emplace(std::shared_ptr<const void>(), out.memory)));
  }
  out.owner = std::move(block);
  co_return out;
}

bool hasBodyToCapture(const IncomingRequest& r) { return !bodyOf(r).isSharedEmpty(); }

std::size_t setCaptureSpillThreshold(std::size_t bytes) { return spillThreshold.exchange(bytes); }

} // namespace http
