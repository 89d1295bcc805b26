#include "request_log/request_log.hpp"

#include "server/std_log.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kDumpChunk = 32'768;
// A declared length reserves at most this much before any byte has arrived.
constexpr std::size_t kMaxReserve = 64u << 20;
constexpr std::size_t kReadStep = 64u << 10;

constexpr std::array<std::string_view, 3> kExcluded = {"Host", "Transfer-Encoding", "Trailer"};
constexpr std::array<std::string_view, 3> kRedacted = {"Authorization", "Proxy-Authorization",
                                                       "Cookie"};
constexpr std::string_view kRedactedValue = "[redacted]";

std::atomic<int> dumpFd{1};

// Held for the whole of one dump's write (or one batch's): a single write(2) larger
// than PIPE_BUF is not atomic on a pipe or a socket, and a short write's rest must
// follow it directly.
constinit std::mutex dumpWriteMutex;

// Waits until fd takes more bytes; false when it cannot be waited for.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The captured body: grown with realloc, so that growing neither zero-fills nor,
// for large sizes, copies (the pages are remapped).
struct Capture {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { std::free(data); }
  void grow(std::size_t n) {
    if (n <= capacity) return;
    void* p = std::realloc(data, n);
    if (p == nullptr) throw std::bad_alloc();
    data = static_cast<char*>(p);
    capacity = n;
  }
  std::string_view view() const { return {data, size}; }
};

bool isCleanSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendCleanValue(std::string& out, std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && isCleanSpace(v[b])) ++b;
  while (e > b && isCleanSpace(v[e - 1])) --e;
  for (char c : v.substr(b, e - b)) out += (c == '\r' || c == '\n') ? ' ' : c;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

} // namespace

int setDumpDescriptor(int fd) { return dumpFd.exchange(fd); }

boost::asio::awaitable<DumpResult> renderRequestDump(http::IncomingRequest& r) {
  using Status = http::BodyRead::Status;
  std::shared_ptr<Capture> captured;
  const bool sharedEmpty = r.body().isSharedEmpty();
  if (!sharedEmpty) {
    captured = std::make_shared<Capture>();
    if (r.contentLength && *r.contentLength > 0)
      captured->grow(std::min<std::size_t>(static_cast<std::size_t>(*r.contentLength), kMaxReserve));
    while (true) {
      if (captured->size == captured->capacity) captured->grow(std::max(captured->capacity * 2, kReadStep));
      http::BodyRead got = co_await r.body().read(
          {captured->data + captured->size, captured->capacity - captured->size});
      captured->size += got.n;
      if (got.status == Status::Error) co_return DumpResult{{}, got.error};
      if (got.status == Status::Eof) break;
    }
    r.body().close();
  }

  std::string out;
  std::size_t headGuess = 256 + r.target.size();
  for (const auto& f : r.header)
    for (const auto& v : f.values) headGuess += f.name.size() + v.size() + 4;
  std::string_view body = captured ? captured->view() : std::string_view();
  std::size_t bodySize = body.size();
  if (r.chunked()) bodySize += (bodySize / kDumpChunk + 2) * 12;
  out.reserve(headGuess + bodySize + 2);

  out += r.method.empty() ? std::string_view("GET") : std::string_view(r.method);
  out += ' ';
  out += r.target;
  out += " HTTP/";
  if (r.major >= 0 && r.major <= 9 && r.minor >= 0 && r.minor <= 9) {
    out += static_cast<char>('0' + r.major);
    out += '.';
    out += static_cast<char>('0' + r.minor);
  } else {
    fmt::format_to(std::back_inserter(out), "{}.{}", r.major, r.minor);
  }
  out += "\r\n";
  const bool absolute = r.target.starts_with("http://") || r.target.starts_with("https://");
  if (!absolute && !r.host.empty()) {
    out += "Host: ";
    out += r.host;
    out += "\r\n";
  }
  if (!r.transferCodings.empty()) {
    out += "Transfer-Encoding: ";
    for (std::size_t i = 0; i < r.transferCodings.size(); ++i) {
      if (i > 0) out += ',';
      out += r.transferCodings[i];
    }
    out += "\r\n";
  }
  if (r.close) out += "Connection: close\r\n";

  boost::container::small_vector<const http::HeaderField*, 32> fields;
  for (const auto& f : r.header)
    if (!contains(kExcluded, f.name)) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(),
            [](const http::HeaderField* a, const http::HeaderField* b) { return a->name < b->name; });
  for (const http::HeaderField* f : fields) {
    const bool redact = contains(kRedacted, f->name);
    for (const std::string& v : f->values) {
      out += f->name;
      out += ": ";
      if (redact) out += kRedactedValue;
      else appendCleanValue(out, v);
      out += "\r\n";
    }
  }
  out += "\r\n";

  if (r.chunked()) {
    for (std::size_t off = 0; off < body.size(); off += kDumpChunk) {
      std::string_view block = body.substr(off, kDumpChunk);
      fmt::format_to(std::back_inserter(out), "{:x}\r\n", block.size());
      out += block;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += body;
  }

  if (!sharedEmpty) r.setBody(std::make_unique<http::MemoryBody>(captured, body));
  co_return DumpResult{std::move(out), std::nullopt};
}

void logRequestDebug(std::string data, std::optional<std::string> err) {
  if (err) {
    http::logEntry(fmt::format("{}\n\n", *err));
    return;
  }
  data += "\n\n";
  // The outcome is ignored: a dump that cannot be written is dropped.
  writeWholeLocked(dumpFd.load(std::memory_order_relaxed), data);
}

bool writeWholeLocked(int fd, std::string_view bytes) {
  const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return writeWholeLocked(fd, std::span<const iovec>(&piece, 1));
}

bool writeWholeLocked(int fd, std::span<const iovec> pieces) {
  // A copy to advance through as bytes go out.
  boost::container::small_vector<iovec, 4> left(pieces.begin(), pieces.end());
  std::size_t first = 0;
  const auto skipEmpty = [&] {
    while (first < left.size() && left[first].iov_len == 0) ++first;
  };
  skipEmpty();
  std::lock_guard lock(dumpWriteMutex);
  while (first < left.size()) {
    const std::size_t count = std::min<std::size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = count == 1 ? ::write(fd, left[first].iov_base, left[first].iov_len)
                                 : ::writev(fd, &left[first], static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
      return false;
    }
    if (n == 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (done > 0) {
      iovec& v = left[first];
      if (done < v.iov_len) {
        v.iov_base = static_cast<char*>(v.iov_base) + done;
        v.iov_len -= done;
        break;
      }
      done -= v.iov_len;
      ++first;
    }
    skipEmpty();
  }
  return true;
}
