#include "request_log/request_log.hpp"

#include "server/core/ascii.hpp"
#include "server/core/byte_writer.hpp"
#include "server/core/dump_stream.hpp"
#include "server/io/body.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/std_log.hpp"
#include "server/io/task.hpp"
#include "server/io/temp_file.hpp"
#include "server/io/turn_output.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include <errno.h>
#include <unistd.h>

namespace {

constexpr std::size_t kDumpChunk = 32'768;
constexpr std::size_t kReadStep = 64u << 10;

constexpr std::array<std::string_view, 3> kExcluded = {"Host", "Transfer-Encoding", "Trailer"};
constexpr std::string_view kDumpClose = "Connection: close\r\n";

std::atomic<int> dumpFd{1};

// A body is captured in memory up to the spill threshold; a longer one moves to
// an anonymous temporary file, written in steps of kSpillStep bytes read into
// one reused buffer, so that a body of any size costs bounded memory.
constexpr std::size_t kDefaultSpillThreshold = 4u << 20;
constexpr std::size_t kSpillStep = 256u << 10;
std::atomic<std::size_t> spillThreshold{kDefaultSpillThreshold};

// Followed by ": " and the system's error text.
constexpr std::string_view kErrCreateSpill = "create temporary file for request body";
constexpr std::string_view kErrWriteSpill = "write request body to temporary file";

std::string systemError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, http::errorText(err));
}

// The captured body: grown with realloc, so that growing neither zero-fills nor,
// for large sizes, copies (the pages are remapped). Once spilled, the file holds
// the body's bytes so far and the memory only those not yet written to it. Its
// memory, and a memory file's bytes, are charged against the memory budget.
struct Capture {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  int fd = -1; // the spill file
  bool inMemoryFile = false;
  std::uint64_t stored = 0; // the bytes in the file
  std::size_t charged = 0;  // capacity, and stored for a memory file
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    std::free(data);
    if (fd >= 0) ::close(fd);
    http::memoryBudget().release(charged);
  }
  void resize(std::size_t n) {
    void* p = std::realloc(data, n);
    if (p == nullptr && n > 0) throw std::bad_alloc();
    data = static_cast<char*>(p);
    charged = charged - capacity + n;
    if (n > capacity) http::memoryBudget().charge(n - capacity);
    else http::memoryBudget().release(capacity - n);
    capacity = n;
  }
  // Grows the memory to n bytes when the bodies kept in memory then stay within
  // half the budget; false otherwise.
  bool growWithinHalf(std::size_t n) {
    http::MemoryBudget& budget = http::memoryBudget();
    if (n <= capacity) return true;
    if (!budget.tryCharge(n - capacity, budget.limit() / 2)) return false;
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
    http::memoryBudget().release(capacity);
    charged -= capacity;
    size = capacity = 0;
  }
  std::string_view view() const { return {data, size}; }
  bool spilled() const { return fd >= 0; }
  // Appends the bytes in memory to the file; empty, or the error of the failure.
  // A memory file takes them only while the budget has room for them.
  std::optional<std::string> store() {
    if (inMemoryFile) {
      if (!http::memoryBudget().tryCharge(size, http::memoryBudget().limit()))
        return systemError(kErrCreateSpill, ENOSPC);
      charged += size;
    }
    if (int err = http::writeAllAt(fd, view(), stored)) return systemError(kErrWriteSpill, err);
    stored += size;
    size = 0;
    return std::nullopt;
  }
  // Moves the body to a new anonymous file, what memory holds of it first, and
  // keeps a buffer of step bytes in memory; empty, or the error of the failure.
  std::optional<std::string> spill(std::size_t step) {
    const http::AnonymousFile file = http::openAnonymousFile();
    if (file.fd < 0) return systemError(kErrCreateSpill, -file.fd);
    fd = file.fd;
    inMemoryFile = file.inMemory;
    if (auto err = store()) return err;
    resize(step);
    return std::nullopt;
  }
};

// The capture and the reader a handler reads the body through, in one block from
// the worker's frame store: a warm request with a body allocates nothing for them
// (the reader is reached through an aliasing pointer that shares the block's count).
struct CapturedBody {
  Capture capture;
  std::optional<http::MemoryBody> memory;
  std::optional<http::FileBody> file;
};

template <class T>
struct FrameStoreAllocator {
  using value_type = T;
  FrameStoreAllocator() = default;
  template <class U>
  FrameStoreAllocator(const FrameStoreAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(http::FrameStore::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { http::FrameStore::release(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const FrameStoreAllocator<U>&) const {
    return true;
  }
};

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

// What a header field contributes to the dump.
enum class FieldKind { Written, Excluded, Redacted };

// Inline (forced): the dump asks it twice for every field, once as it counts and
// once as it writes.
[[gnu::always_inline]] inline FieldKind fieldKind(std::string_view name) {
  // The names' lengths tell them apart before any bytes are compared.
  switch (name.size()) {
  case 4:
  case 7:
  case 17: return contains(kExcluded, name) ? FieldKind::Excluded : FieldKind::Written;
  case 6:
  case 13:
  case 19: return contains(http::kRedactedFields, name) ? FieldKind::Redacted : FieldKind::Written;
  default: return FieldKind::Written;
  }
}

bool absoluteTarget(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://");
}

} // namespace

int setDumpDescriptor(int fd) { return dumpFd.exchange(fd); }

std::size_t setSpillThreshold(std::size_t bytes) { return spillThreshold.exchange(bytes); }

namespace {

// The result of a dump that could not be made: no bytes, the error.
DumpResult failed(std::optional<std::string> err) { return {http::OutputBytes(), std::move(err)}; }

http::Task<DumpResult> captureAndRender(http::IncomingRequest& r) {
  using Status = http::BodyRead::Status;
  auto captured = std::allocate_shared<CapturedBody>(FrameStoreAllocator<CapturedBody>());
  {
    Capture& c = captured->capture;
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
    // Past half the memory budget, a body goes to its file from its first byte,
    // with a buffer of one read in memory.
    if (http::memoryBudget().pastHalf())
      if (auto err = c.spill(stepFor(kReadStep))) co_return failed(std::move(err));
    while (true) {
      if (c.size == c.capacity) {
        if (c.spilled()) {
          if (auto err = c.store()) co_return failed(std::move(err));
        } else {
          std::size_t next = std::min(std::max(c.capacity * 2, kReadStep), threshold);
          if (declared > c.capacity) next = std::min(next, declared);
          // The body outgrows memory (its own share, or what the budget leaves
          // bodies): what it holds goes to the file, and the memory shrinks to
          // the buffer of one step.
          if (c.capacity >= threshold || !c.growWithinHalf(next))
            if (auto err = c.spill(stepFor(kSpillStep))) co_return failed(std::move(err));
        }
      }
      http::BodyRead got = co_await http::bodyOf(r).read({c.data + c.size, c.capacity - c.size});
      c.size += got.n;
      if (got.status == Status::Error) co_return failed(got.error);
      if (got.status == Status::Eof) break;
    }
    if (c.spilled()) {
      if (auto err = c.store()) co_return failed(std::move(err));
      c.release();
    }
    http::bodyOf(r).close();
  }

  http::OutputBytes out(http::recycledString());
  // A large body is written from the capture itself (its memory or its file),
  // which the handler can still read after the dump.
  const Capture& c = captured->capture;
  if (c.spilled()) {
    formatRequestDump(r, c.fd, c.stored, out);
    r.setBody(std::shared_ptr<http::BodyReader>(
        captured, &captured->file.emplace(std::shared_ptr<const void>(), c.fd, c.stored)));
  } else {
    const std::string_view body = c.view();
    formatRequestDump(r, body, out);
    r.setBody(std::shared_ptr<http::BodyReader>(
        captured, &captured->memory.emplace(std::shared_ptr<const void>(), body)));
  }
  out.keepAlive(std::move(captured));
  co_return DumpResult{std::move(out), std::nullopt};
}

} // namespace

http::Soon<DumpResult> renderRequestDump(http::IncomingRequest& r) {
  if (!http::bodyOf(r).isSharedEmpty()) return captureAndRender(r);
  http::OutputBytes out(http::recycledString());
  formatRequestDump(r, std::string_view(), out);
  return DumpResult{std::move(out), std::nullopt};
}

namespace {

// Bodies from this size on are spliced into the dump rather than copied.
constexpr std::size_t kSpliceFrom = 64u << 10;

// The body a dump is formed with: bytes in memory, or the first fileSize bytes
// of the file fd.
struct DumpBody {
  std::string_view memory;
  int fd = -1;
  std::uint64_t fileSize = 0;
};

// The dump's head is written in three parts, each by one template that both
// counts its bytes (the size of the dump, worked out as the fields are gathered)
// and writes them into the room made for them.

// What the start of the dump's head is written from, worked out once.
struct DumpStart {
  explicit DumpStart(const http::IncomingRequest& r) : r(r) {}
  const http::IncomingRequest& r;
  // " HTTP/x.y" and CRLF: one digit each (the common case, filled in), or formatted.
  char versionLine[12] = " HTTP/1.1\r\n";
  fmt::basic_memory_buffer<char, 32> versionBuffer;
  std::string_view version;
  bool hostLine = false;
};

// The request line, host, codings and close.
template <class Out>
void writeDumpStart(const DumpStart& h, Out& w) {
  const http::IncomingRequest& r = h.r;
  w.append(r.method.empty() ? std::string_view("GET") : std::string_view(r.method));
  w.append(' ');
  w.append(r.target);
  w.append(h.version);
  if (h.hostLine) w.appendLine("Host", r.host);
  if (!r.transferCodings.empty()) {
    w.append("Transfer-Encoding: ");
    for (std::size_t i = 0; i < r.transferCodings.size(); ++i) {
      if (i > 0) w.append(',');
      w.append(r.transferCodings[i]);
    }
    w.append("\r\n");
  }
  if (r.close) w.append(kDumpClose);
}

// A field's lines: credentials redacted; other values trimmed of spaces, tabs,
// CRs and LFs at both ends, with CR and LF within as spaces.
template <class Out>
void writeDumpField(const http::HeaderField& f, bool redact, Out& w) {
  for (const std::string& v : f.values) {
    if (redact) {
      w.appendLine(f.name, http::kRedactedValue);
      continue;
    }
    w.append(f.name);
    w.append(": ");
    w.appendSpaced(http::ascii::trimLineSpace(v));
    w.append("\r\n");
  }
}

// The empty line that ends the head.
template <class Out>
void writeDumpEnd(Out& w) {
  w.append("\r\n");
}

// The dump into out; body bytes appended, or spliced into spliced when given and
// the body is large or lies in a file (which needs spliced).
void formatDump(const http::IncomingRequest& r, const DumpBody& from, std::string& out,
                http::OutputBytes* spliced) {
  const std::string_view body = from.memory;
  const bool inFile = from.fd >= 0;
  assert(!inFile || spliced != nullptr);
  const bool splice = spliced != nullptr && (inFile || body.size() >= kSpliceFrom);
  const bool chunked = r.chunked();
  DumpStart start{r};
  if (r.major >= 0 && r.major <= 9 && r.minor >= 0 && r.minor <= 9) {
    start.versionLine[6] = static_cast<char>('0' + r.major);
    start.versionLine[8] = static_cast<char>('0' + r.minor);
    start.version = {start.versionLine, sizeof start.versionLine - 1};
  } else {
    fmt::format_to(std::back_inserter(start.versionBuffer), " HTTP/{}.{}\r\n", r.major, r.minor);
    start.version = {start.versionBuffer.data(), start.versionBuffer.size()};
  }
  start.hostLine = !absoluteTarget(r.target) && !r.host.empty();

  // The written fields, sorted by name only when they did not arrive in order,
  // and the head's size.
  http::CountingWriter count;
  writeDumpStart(start, count);
  boost::container::small_vector<const http::HeaderField*, 32> fields;
  bool ordered = true;
  for (const http::HeaderField& f : r.header) {
    const FieldKind kind = fieldKind(f.name);
    if (kind == FieldKind::Excluded) continue;
    if (!fields.empty() && f.name < fields.back()->name) ordered = false;
    fields.push_back(&f);
    writeDumpField(f, kind == FieldKind::Redacted, count);
  }
  writeDumpEnd(count);
  if (!ordered)
    std::sort(
        fields.begin(), fields.end(),
        [](const http::HeaderField* a, const http::HeaderField* b) { return a->name < b->name; });
  std::size_t bodySize = splice ? 0 : body.size();
  if (inFile) bodySize += chunked ? 5 : 0; // the framing is the file range's
  else if (chunked) bodySize += (body.size() / kDumpChunk + 1) * 12 + 5;

  // The head is written into room made for it, the body appended after it; two
  // more bytes are kept for the line feeds that logRequestDebug adds.
  const std::size_t base = out.size();
  out.reserve(base + count.size + bodySize + 2);
  out.resize(base + count.size);
  http::RoomWriter w{out.data() + base, out.data() + out.size()};
  writeDumpStart(start, w);
  for (const http::HeaderField* f : fields)
    writeDumpField(*f, fieldKind(f->name) == FieldKind::Redacted, w);
  writeDumpEnd(w);
  assert(!w.overflow && w.at == out.data() + out.size());

  if (inFile) {
    spliced->spliceFile(from.fd, 0, from.fileSize, chunked ? kDumpChunk : 0);
    if (chunked) out.append("0\r\n\r\n");
  } else if (chunked) {
    for (std::size_t off = 0; off < body.size(); off += kDumpChunk) {
      const std::string_view block = body.substr(off, kDumpChunk);
      char line[24];
      auto [end, ec] = std::to_chars(line, line + sizeof line - 2, block.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      out.append(line, static_cast<std::size_t>(end - line));
      if (splice) spliced->splice(block);
      else out.append(block);
      out.append("\r\n");
    }
    out.append("0\r\n\r\n");
  } else if (splice) {
    spliced->splice(body);
  } else {
    out.append(body);
  }
}

} // namespace

void formatRequestDump(const http::IncomingRequest& r, std::string_view body, std::string& out) {
  formatDump(r, DumpBody{body}, out, nullptr);
}

void formatRequestDump(const http::IncomingRequest& r, std::string_view body,
                       http::OutputBytes& out) {
  formatDump(r, DumpBody{body}, out.text(), &out);
}

void formatRequestDump(const http::IncomingRequest& r, int fd, std::uint64_t size,
                       http::OutputBytes& out) {
  formatDump(r, DumpBody{{}, fd, size}, out.text(), &out);
}

void logRequestDebug(http::OutputBytes data, std::optional<std::string> err) {
  if (err) {
    http::logEntry(fmt::format("{}\n\n", *err));
    return;
  }
  data.text() += "\n\n";
  // Written whole with the turn's other dumps; a dump that cannot be written is
  // dropped.
  http::writeAtTurnEnd(dumpFd.load(std::memory_order_relaxed), std::move(data));
}
