#include "server/io/turn_output.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace http {

namespace {

// Held for the whole of one write of dumps: a single write(2) larger than
// PIPE_BUF is not atomic on a pipe or a socket, and a short write's rest must
// follow it directly.
std::mutex& outputLock() {
  static std::mutex m;
  return m;
}

// Waits until fd takes more bytes; false when it cannot be waited for.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

constexpr char kCrLf[] = "\r\n";

// The bytes a chunked file range adds around its data: per block its length in
// hexadecimal and two CR LFs.
std::uint64_t hexDigits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 16) {
    n /= 16;
    ++d;
  }
  return d;
}

std::uint64_t chunkFraming(std::uint64_t length, std::uint64_t block) {
  const std::uint64_t rest = length % block;
  return length / block * (hexDigits(block) + 4) + (rest > 0 ? hexDigits(rest) + 4 : 0);
}

// The most one sendfile call is asked for, and the buffer of the copying way for
// descriptors that sendfile refuses (a file opened for appending, a terminal).
constexpr std::size_t kSendStep = 1u << 30;
constexpr std::size_t kCopyStep = 64u << 10;

struct TurnOutput {
  bool batching = false;
  int fd = -1;
  std::vector<OutputBytes> parts;
  std::vector<iovec> iov;
  std::vector<std::string> spare; // written parts kept for their storage
  std::size_t taken = 0;          // spare strings taken since the last trim
};

// Strings kept for reuse, and the largest one worth keeping.
constexpr std::size_t kSpareStrings = 64;
constexpr std::size_t kSpareCapacity = 64u << 10;
// What a quiet worker keeps: a few strings of the size of a short dump.
constexpr std::size_t kWarmStrings = 8;
constexpr std::size_t kWarmCapacity = 4096;

thread_local TurnOutput turn;

} // namespace

template <class Sink>
bool OutputBytes::emit(Sink& sink) const {
  std::size_t from = 0;
  for (const Piece& p : pieces_) {
    if (p.at > from && !sink.memory(text_.data() + from, p.at - from)) return false;
    from = p.at;
    if (p.length == 0) continue;
    switch (p.kind) {
    case Kind::Memory:
      if (!sink.memory(p.data, p.length)) return false;
      break;
    case Kind::File:
      if (!sink.file(p.fd, p.offset, p.length)) return false;
      break;
    case Kind::ChunkedFile: {
      // The CR LF that ends a block goes out with the next block's length line.
      char line[2 + 16 + 2];
      for (std::uint64_t done = 0; done < p.length;) {
        const std::uint64_t n = std::min<std::uint64_t>(p.block, p.length - done);
        char* end = line;
        if (done > 0) {
          *end++ = '\r';
          *end++ = '\n';
        }
        end = std::to_chars(end, line + sizeof line - 2, n, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        if (!sink.memory(line, static_cast<std::size_t>(end - line))) return false;
        if (!sink.file(p.fd, p.offset + done, n)) return false;
        done += n;
      }
      if (!sink.memory(kCrLf, 2)) return false;
      break;
    }
    }
  }
  if (from < text_.size()) return sink.memory(text_.data() + from, text_.size() - from);
  return true;
}

// Writes OutputBytes to one descriptor while the caller holds the output lock:
// memory ranges are gathered and leave in one writev (several when there are
// more than IOV_MAX), file ranges go from the file with sendfile.
class OutputWriter {
public:
  OutputWriter(int fd, std::vector<iovec>& iov) : fd_(fd), iov_(iov) { iov_.clear(); }

  bool put(const OutputBytes& b) { return b.emit(*this); }

  bool memory(const char* data, std::size_t n) {
    iov_.push_back({const_cast<char*>(data), n});
    return true;
  }
  bool file(int in, std::uint64_t offset, std::uint64_t n) {
    return flush() && (refused_ ? copyFile(in, offset, n) : sendFile(in, offset, n));
  }

  // Writes what was gathered, whole.
  bool flush() {
    std::size_t first = 0;
    const auto skipEmpty = [&] {
      while (first < iov_.size() && iov_[first].iov_len == 0) ++first;
    };
    skipEmpty();
    while (first < iov_.size()) {
      const std::size_t count = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
      const ssize_t n = count == 1 ? ::write(fd_, iov_[first].iov_base, iov_[first].iov_len)
                                   : ::writev(fd_, &iov_[first], static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd_)) continue;
        return false;
      }
      if (n == 0) return false;
      auto done = static_cast<std::size_t>(n);
      while (done > 0) {
        iovec& v = iov_[first];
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
    iov_.clear();
    return true;
  }

private:
  bool sendFile(int in, std::uint64_t offset, std::uint64_t n) {
    auto at = static_cast<off_t>(offset);
    while (n > 0) {
      const ssize_t got = ::sendfile(fd_, in, &at, std::min<std::uint64_t>(n, kSendStep));
      if (got < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd_)) continue;
        if (errno == EINVAL || errno == ENOSYS) {
          // Nothing of this call went out: the rest goes the copying way, and so
          // does every later range of this write.
          refused_ = true;
          return copyFile(in, static_cast<std::uint64_t>(at), n);
        }
        return false;
      }
      if (got == 0) return false; // the file is shorter than the range
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool copyFile(int in, std::uint64_t offset, std::uint64_t n) {
    // One buffer for the process: only the holder of the output lock uses it.
    static std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kCopyStep);
    while (n > 0) {
      const ssize_t got = ::pread(in, buffer.get(), std::min<std::uint64_t>(n, kCopyStep),
                                  static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!memory(buffer.get(), static_cast<std::size_t>(got)) || !flush()) return false;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  int fd_;
  std::vector<iovec>& iov_;
  bool refused_ = false; // sendfile refused fd_
};

namespace {

bool writeLocked(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov) {
  std::lock_guard lock(outputLock());
  OutputWriter w(fd, iov);
  for (const OutputBytes& p : parts)
    if (!w.put(p)) return false;
  return w.flush();
}

} // namespace

bool writeWhole(int fd, std::span<const OutputBytes> parts) {
  std::vector<iovec> iov;
  return writeLocked(fd, parts, iov);
}

std::uint64_t OutputBytes::size() const {
  std::uint64_t n = text_.size();
  for (const Piece& p : pieces_) {
    n += p.length;
    if (p.kind == Kind::ChunkedFile) n += chunkFraming(p.length, p.block);
  }
  return n;
}

std::string OutputBytes::bytes() const {
  struct Collect {
    std::string& out;
    bool memory(const char* data, std::size_t n) {
      out.append(data, n);
      return true;
    }
    bool file(int fd, std::uint64_t offset, std::uint64_t n) {
      std::size_t at = out.size();
      out.resize(at + n);
      while (n > 0) {
        const ssize_t got = ::pread(fd, out.data() + at, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
      }
      return true;
    }
  };
  std::string out;
  out.reserve(size());
  Collect sink{out};
  if (!emit(sink)) out.clear();
  return out;
}

void writeAtTurnEnd(int fd, OutputBytes bytes) {
  TurnOutput& t = turn;
  if (!t.batching) {
    writeWhole(fd, std::span(&bytes, 1));
    return;
  }
  if (t.fd != fd) flushTurnOutput();
  t.fd = fd;
  t.parts.push_back(std::move(bytes));
}

std::string recycledString() {
  TurnOutput& t = turn;
  ++t.taken;
  if (t.spare.empty()) return {};
  std::string s = std::move(t.spare.back());
  t.spare.pop_back();
  return s;
}

void trimIdleOutput() {
  TurnOutput& t = turn;
  const bool quiet = t.taken == 0;
  t.taken = 0;
  if (!quiet) return;
  std::erase_if(t.spare, [](const std::string& s) { return s.capacity() > kWarmCapacity; });
  if (t.spare.size() > kWarmStrings) t.spare.resize(kWarmStrings);
  t.spare.shrink_to_fit();
}

void beginTurnOutput() { turn.batching = true; }

void flushTurnOutput() {
  TurnOutput& t = turn;
  if (t.parts.empty()) return;
  writeLocked(t.fd, t.parts, t.iov);
  for (OutputBytes& p : t.parts) {
    std::string& text = p.text();
    if (t.spare.size() == kSpareStrings || text.capacity() > kSpareCapacity) continue;
    text.clear();
    t.spare.push_back(std::move(text));
  }
  // The parts let go of what they kept alive (a spilled body's file among them).
  t.parts.clear();
  // A burst's worth of batch storage is not kept.
  if (t.parts.capacity() > 256) {
    std::vector<OutputBytes>().swap(t.parts);
    std::vector<iovec>().swap(t.iov);
  }
}

} // namespace http
