#include "server/io/turn_output.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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

// One loop's dumps of one or more turns, written in one go.
struct Batch {
  std::vector<OutputBytes> parts;
  std::vector<int> fds; // the descriptor of each part
  int wakeFd = -1;      // signalled once the batch is written
  // Set by the writer thread once every part was written (or dropped).
  std::atomic<bool> written{false};
};

struct TurnOutput {
  bool batching = false;
  int wakeFd = -1;
  // One batch fills while the other may be with the writer.
  Batch batches[2];
  unsigned open = 0;
  bool inFlight = false; // batches[open ^ 1] is with the writer
  std::uint64_t queued = 0;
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

// While the caller holds the output lock.
bool writeHeld(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov) {
  OutputWriter w(fd, iov);
  for (const OutputBytes& p : parts)
    if (!w.put(p)) return false;
  return w.flush();
}

bool writeLocked(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov) {
  std::lock_guard lock(outputLock());
  return writeHeld(fd, parts, iov);
}

// Writes a batch, each run of parts for one descriptor in one call; the rest of
// a run whose descriptor failed is dropped. held: the caller holds the lock.
void writeBatch(const Batch& b, std::vector<iovec>& iov, bool held = false) {
  const std::span<const OutputBytes> parts(b.parts);
  for (std::size_t i = 0; i < parts.size();) {
    std::size_t j = i + 1;
    while (j < parts.size() && b.fds[j] == b.fds[i]) ++j;
    if (held) writeHeld(b.fds[i], parts.subspan(i, j - i), iov);
    else writeLocked(b.fds[i], parts.subspan(i, j - i), iov);
    i = j;
  }
}

// Whether every part of b goes to a regular file, which takes bytes without
// waiting for a reader.
bool toFilesOnly(const Batch& b) {
  int seen = -1;
  for (int fd : b.fds) {
    if (fd == seen) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    seen = fd;
  }
  return true;
}

// The thread that writes the loops' batches, in the order they were handed over
// (a connection's dumps, all from its own loop, stay in order). It runs while
// loops run: the last loop to end stops it, once every batch is written.
struct Writer {
  std::mutex m;
  std::condition_variable work; // a batch was queued, or the thread is to stop
  std::condition_variable done; // a batch was written
  std::vector<Batch*> queue;    // guarded by m
  std::thread thread;           // guarded by m
  std::size_t loops = 0;        // guarded by m: loops running
  // Guarded by m: the threads started, and the last of them told to stop.
  std::uint64_t generation = 0;
  std::uint64_t stopped = 0;

  void run(std::uint64_t self) {
    std::vector<Batch*> taken;
    std::vector<iovec> iov;
    while (true) {
      {
        std::unique_lock lock(m);
        work.wait(lock, [&] { return !queue.empty() || stopped >= self; });
        if (stopped >= self) return;
        taken.swap(queue);
      }
      for (Batch* b : taken) {
        writeBatch(*b, iov);
        {
          // Under the lock, so that a loop that waits for its batch at its end
          // knows, once it holds the lock, that the batch is no longer touched.
          std::lock_guard lock(m);
          const int wake = b->wakeFd;
          b->written.store(true, std::memory_order_release);
          std::uint64_t one = 1;
          if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
            // The counter is saturated: the loop is woken anyway.
          }
        }
        done.notify_all();
      }
      taken.clear();
    }
  }
};

// Never destroyed: a loop may still run while the process exits.
Writer& writer() {
  static Writer& w = *new Writer;
  return w;
}

// Takes a written batch's storage back: its strings for reuse, what its parts
// kept alive (a spilled body's file among them) let go.
void recycle(TurnOutput& t, Batch& b) {
  for (OutputBytes& p : b.parts) {
    std::string& text = p.text();
    if (t.spare.size() == kSpareStrings || text.capacity() > kSpareCapacity) continue;
    text.clear();
    t.spare.push_back(std::move(text));
  }
  b.parts.clear();
  b.fds.clear();
  // A burst's worth of batch storage is not kept.
  if (b.parts.capacity() > 256) {
    std::vector<OutputBytes>().swap(b.parts);
    std::vector<int>().swap(b.fds);
  }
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
  Batch& b = t.batches[t.open];
  b.parts.push_back(std::move(bytes));
  b.fds.push_back(fd);
  ++t.queued;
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

void beginTurnOutput(int wakeFd) {
  TurnOutput& t = turn;
  if (!t.batching) {
    Writer& w = writer();
    std::lock_guard lock(w.m);
    ++w.loops;
  }
  t.batching = true;
  t.wakeFd = wakeFd;
}

std::uint64_t turnOutputQueued() { return turn.queued; }

unsigned openTurnBatch() { return turn.open; }

unsigned handOverTurnOutput() {
  TurnOutput& t = turn;
  Batch& b = t.batches[t.open];
  if (t.inFlight || b.parts.empty()) return 0;
  // Into files, while no other thread writes: at once, without a hand-over.
  if (toFilesOnly(b)) {
    std::unique_lock lock(outputLock(), std::try_to_lock);
    if (lock.owns_lock()) {
      writeBatch(b, t.iov, true);
      lock.unlock();
      recycle(t, b);
      return 1u << t.open;
    }
  }
  b.wakeFd = t.wakeFd;
  b.written.store(false, std::memory_order_relaxed);
  Writer& w = writer();
  {
    std::lock_guard lock(w.m);
    if (!w.thread.joinable()) w.thread = std::thread([&w, self = ++w.generation] { w.run(self); });
    w.queue.push_back(&b);
  }
  w.work.notify_one();
  t.inFlight = true;
  t.open ^= 1;
  return 0;
}

unsigned writtenTurnOutput() {
  TurnOutput& t = turn;
  if (!t.inFlight) return 0;
  const unsigned n = t.open ^ 1;
  Batch& b = t.batches[n];
  if (!b.written.load(std::memory_order_acquire)) return 0;
  t.inFlight = false;
  recycle(t, b);
  return 1u << n;
}

unsigned endTurnOutput() {
  TurnOutput& t = turn;
  unsigned written = 0;
  if (!t.batching) return written;
  Writer& w = writer();
  if (t.inFlight) {
    Batch& b = t.batches[t.open ^ 1];
    {
      std::unique_lock lock(w.m);
      w.done.wait(lock, [&] { return b.written.load(std::memory_order_acquire); });
    }
    written |= writtenTurnOutput();
  }
  Batch& open = t.batches[t.open];
  if (!open.parts.empty()) {
    writeBatch(open, t.iov);
    recycle(t, open);
    written |= 1u << t.open;
  }
  t.batching = false;
  t.wakeFd = -1;
  // The last loop stops the writer: every loop's batches are written by now.
  std::thread ending;
  {
    std::lock_guard lock(w.m);
    if (--w.loops == 0 && w.thread.joinable()) {
      w.stopped = w.generation;
      ending = std::move(w.thread);
    }
  }
  if (ending.joinable()) {
    w.work.notify_all();
    ending.join();
  }
  return written;
}

} // namespace http
