#include "server/io/turn_output.hpp"

#include "server/core/chunked.hpp"
#include "server/io/loop_wake.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace http {

namespace {

// Held for the whole of one write of dumps made in place (a single write(2)
// larger than PIPE_BUF is not atomic on a pipe or a socket, and a short write's
// rest must follow it directly), and to change handedOver: while the writer
// thread has batches, it alone writes, without the lock. A write to a regular
// file that leaves in one call holds it shared: the file takes each such call
// whole and never among another's bytes (the kernel serializes writes to one
// file and takes a buffered write whole unless it fails, as when the disk is
// full), so the loops' writes to a file wait on no lock of each other's, and
// none of them sleeps on one while another writes.
struct OutputLock {
  std::shared_mutex m;
  std::condition_variable_any idle; // handedOver fell to 0
  std::size_t handedOver = 0;       // guarded by m: batches queued or being written
};

// Never destroyed: a loop may still run while the process exits.
OutputLock& outputLock() {
  static OutputLock& l = *new OutputLock;
  return l;
}

// Set once by abandonOutput: nothing more is written.
std::atomic<bool> abandoned{false};

bool abandoning() { return abandoned.load(std::memory_order_acquire); }

// Sent to the writer thread to interrupt a write (or a wait for its descriptor)
// once the output is abandoned; its handler does nothing, and is installed
// without SA_RESTART, so that the call returns.
int interruptSignal() { return SIGRTMIN; }

// How long abandonOutput waits, at most, for the writer thread to stop, and how
// often it interrupts it meanwhile (a signal that comes just before the thread
// enters its next write does not interrupt that write).
constexpr auto kHaltWait = std::chrono::seconds(5);
constexpr auto kInterruptEvery = std::chrono::milliseconds(1);

// Waits until fd takes more bytes; false when it cannot be waited for, or the
// output was abandoned meanwhile.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && (errno != EINTR || abandoning())) return false;
  }
}

// Steps past done bytes written from iov[first] on: first passes the ranges
// written whole, and a range written in part is left holding its rest.
void stepPast(std::vector<iovec>& iov, std::size_t& first, std::size_t done) {
  while (done > 0) {
    iovec& v = iov[first];
    if (done < v.iov_len) {
      v.iov_base = static_cast<char*>(v.iov_base) + done;
      v.iov_len -= done;
      return;
    }
    done -= v.iov_len;
    ++first;
  }
}

// The most one sendfile call is asked for, and the buffer of the copying way for
// descriptors that sendfile refuses (a file opened for appending, a terminal).
constexpr std::size_t kSendStep = 1u << 30;
constexpr std::size_t kCopyStep = 64u << 10;

// How a descriptor takes bytes, which decides where a batch for it is written.
enum class Sink : std::uint8_t {
  Discard, // the null device: in place, no lock (nothing to interleave with)
  File,    // a regular file: in place under the lock, it waits for no reader
  Pipe,    // pipes, sockets: in place as far as they take bytes without waiting
  Socket,
  Other, // terminals and the rest: as pipes, but handed over when that cannot be told
};

Sink classify(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Sink::Other;
  if (S_ISREG(st.st_mode)) return Sink::File;
  if (S_ISFIFO(st.st_mode)) return Sink::Pipe;
  if (S_ISSOCK(st.st_mode)) return Sink::Socket;
  // The null device and the zero device discard what is written to them.
  if (S_ISCHR(st.st_mode) && (st.st_rdev == makedev(1, 3) || st.st_rdev == makedev(1, 5)))
    return Sink::Discard;
  return Sink::Other;
}

// One loop's dumps of one or more turns. The parts from `from` on, less the
// first skip bytes, are what the writer thread writes once it is handed over.
struct Batch {
  std::vector<OutputBytes> parts;
  std::vector<int> fds; // the descriptor of each part
  std::size_t from = 0;
  std::uint64_t skip = 0;
  int wakeFd = -1; // signalled once the batch is written
  // Set by the writer thread once every part was written (or dropped).
  std::atomic<bool> written{false};
};

// Lets go of an empty batch's room.
void dropRoom(Batch& b) {
  std::vector<OutputBytes>().swap(b.parts);
  std::vector<int>().swap(b.fds);
}

struct TurnOutput {
  bool batching = false;
  int wakeFd = -1;
  // One batch fills while the other may be with the writer.
  Batch batches[2];
  unsigned open = 0;
  bool inFlight = false;       // batches[open ^ 1] is with the writer
  std::uint64_t queued = 0;    // parts queued so far
  std::uint64_t writtenTo = 0; // the parts before this one are written
  // The descriptor last classified, and how it takes bytes (looked at again
  // about once a second, in trimIdleOutput).
  int knownFd = -1;
  Sink known = Sink::Other;
  std::vector<iovec> iov;
  std::vector<std::string> spare; // written parts kept for their storage
  std::size_t taken = 0;          // spare strings taken since the last trim
};

// Strings kept for reuse, and the largest one worth keeping. Short ones (most
// dumps) are kept for a whole turn of pipelined requests, so that a busy worker
// takes no new storage for its dumps; at most kSpareStrings of them may be long.
constexpr std::size_t kSpareStrings = 64;
constexpr std::size_t kSpareCapacity = 64u << 10;
constexpr std::size_t kSpareShort = 1024;
constexpr std::size_t kShortCapacity = 1024;
// The parts a batch keeps room for from one turn to the next; a quiet worker
// keeps room for kWarmParts.
constexpr std::size_t kKeptParts = 4096;
constexpr std::size_t kWarmParts = 256;
// What a quiet worker keeps: a few strings of the size of a short dump.
constexpr std::size_t kWarmStrings = 8;
constexpr std::size_t kWarmCapacity = 4096;

thread_local TurnOutput turn;

} // namespace

template <class Sink>
bool OutputBytes::emit(Sink& sink) const {
  if (!extras_) return text_.empty() || sink.memory(text_.data(), text_.size());
  std::size_t from = 0;
  for (const Piece& p : extras_->pieces) {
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
      // The end of a block's data goes out with the next block's size line; the
      // file's bytes are read in between, block by block.
      char line[kChunkDataEnd.size() + ChunkSizeLine::kMaxSize];
      for (std::uint64_t done = 0; done < p.length;) {
        const std::uint64_t n = std::min<std::uint64_t>(p.block, p.length - done);
        std::size_t size = 0;
        if (done > 0) {
          kChunkDataEnd.copy(line, kChunkDataEnd.size());
          size = kChunkDataEnd.size();
        }
        const ChunkSizeLine sizeLine(n);
        size += sizeLine.view().copy(line + size, sizeLine.view().size());
        if (!sink.memory(line, size)) return false;
        if (!sink.file(p.fd, p.offset + done, n)) return false;
        done += n;
      }
      if (!sink.memory(kChunkDataEnd.data(), kChunkDataEnd.size())) return false;
      break;
    }
    }
  }
  if (from < text_.size()) return sink.memory(text_.data() + from, text_.size() - from);
  return true;
}

// Writes OutputBytes to one descriptor, by one writer at a time: memory ranges
// are gathered and leave in one writev (several when there are more than
// IOV_MAX), file ranges go from the file with sendfile. The first skip bytes
// are passed over (they left earlier). Without waiting (nowait), it writes only
// what the descriptor takes at once and stops at the first file range: stalled()
// then tells that the rest is still to be written.
class OutputWriter {
public:
  OutputWriter(int fd, std::vector<iovec>& iov, std::uint64_t skip = 0, bool nowait = false,
               Sink sink = Sink::Other)
      : fd_(fd), iov_(iov), skip_(skip), nowait_(nowait), sink_(sink) {
    iov_.clear();
  }

  bool put(const OutputBytes& b) { return b.emit(*this); }

  bool memory(const char* data, std::size_t n) {
    if (skip_ > 0) {
      const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= passed;
      data += passed;
      n -= passed;
      if (n == 0) return true;
    }
    iov_.push_back({const_cast<char*>(data), n});
    return true;
  }
  bool file(int in, std::uint64_t offset, std::uint64_t n) {
    if (skip_ > 0) {
      const std::uint64_t passed = std::min(skip_, n);
      skip_ -= passed;
      offset += passed;
      n -= passed;
      if (n == 0) return true;
    }
    if (!flush()) return false;
    if (nowait_) {
      stalled_ = true;
      return false;
    }
    return refused_ ? copyFile(in, offset, n) : sendFile(in, offset, n);
  }

  // Writes what was gathered, whole (as far as it is taken at once, nowait).
  bool flush() {
    std::size_t first = 0;
    const auto skipEmpty = [&] {
      while (first < iov_.size() && iov_[first].iov_len == 0) ++first;
    };
    skipEmpty();
    while (first < iov_.size()) {
      // A write that may wait stops once the output is abandoned.
      if (!nowait_ && abandoning()) return false;
      const std::size_t count = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
      const ssize_t n = nowait_      ? writeNow(&iov_[first], count)
                        : count == 1 ? ::write(fd_, iov_[first].iov_base, iov_[first].iov_len)
                                     : ::writev(fd_, &iov_[first], static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (nowait_) {
            stalled_ = true;
            return false;
          }
          if (waitWritable(fd_)) continue;
        }
        return false;
      }
      if (n == 0) return false;
      written_ += static_cast<std::size_t>(n);
      stepPast(iov_, first, static_cast<std::size_t>(n));
      skipEmpty();
    }
    iov_.clear();
    return true;
  }

  // The bytes written so far, and whether the write stopped because the
  // descriptor would have made it wait.
  std::uint64_t written() const { return written_; }
  bool stalled() const { return stalled_; }

private:
  // One gather write that does not wait: RWF_NOWAIT where the descriptor
  // honours it, else at most as many bytes as it is known to have room for.
  ssize_t writeNow(iovec* v, std::size_t count) {
    if (!noNowait_) {
      const ssize_t n = ::pwritev2(fd_, v, static_cast<int>(count), -1, RWF_NOWAIT);
      if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL)) return n;
      noNowait_ = true;
      room_ = roomLeft();
    }
    if (room_ == 0) {
      errno = EAGAIN;
      return -1;
    }
    // The gather ends where the room does: the last range cut short for the call.
    std::size_t used = 0, c = 0;
    while (c < count && used + v[c].iov_len <= room_) used += v[c++].iov_len;
    const std::size_t cut = c < count ? static_cast<std::size_t>(room_ - used) : 0;
    const std::size_t len = c < count ? v[c].iov_len : 0;
    if (cut > 0) v[c++].iov_len = cut;
    if (c == 0) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = ::writev(fd_, v, static_cast<int>(c));
    if (cut > 0) v[c - 1].iov_len = len;
    if (n > 0) room_ -= static_cast<std::uint64_t>(n);
    return n;
  }

  // The bytes fd takes without waiting, for a descriptor that refuses
  // RWF_NOWAIT: a pipe's free pages (the one being filled and the one being read
  // counted as full), a socket's send buffer left (half of it, for the kernel's
  // accounting); nothing for anything else.
  std::uint64_t roomLeft() const {
    int queued = 0;
    if (sink_ == Sink::Pipe) {
      const int size = ::fcntl(fd_, F_GETPIPE_SZ);
      if (size <= 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) return 0;
      const long page = ::sysconf(_SC_PAGESIZE);
      const std::uint64_t full =
          (static_cast<std::uint64_t>(queued) + static_cast<std::uint64_t>(page) - 1) /
              static_cast<std::uint64_t>(page) +
          1;
      const std::uint64_t pages = static_cast<std::uint64_t>(size / page);
      return pages > full ? (pages - full) * static_cast<std::uint64_t>(page) : 0;
    }
    if (sink_ == Sink::Socket) {
      int size = 0;
      socklen_t len = sizeof size;
      if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 ||
          ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || size <= queued)
        return 0;
      return static_cast<std::uint64_t>(size - queued) / 2;
    }
    return 0;
  }

  bool sendFile(int in, std::uint64_t offset, std::uint64_t n) {
    auto at = static_cast<off_t>(offset);
    while (n > 0) {
      if (abandoning()) return false;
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
      written_ += static_cast<std::uint64_t>(got);
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool copyFile(int in, std::uint64_t offset, std::uint64_t n) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyStep);
    while (n > 0) {
      const ssize_t got = ::pread(in, buffer_.get(), std::min<std::uint64_t>(n, kCopyStep),
                                  static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!memory(buffer_.get(), static_cast<std::size_t>(got)) || !flush()) return false;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  int fd_;
  std::vector<iovec>& iov_;
  std::uint64_t skip_;
  bool nowait_;
  Sink sink_;
  bool refused_ = false;  // sendfile refused fd_
  bool noNowait_ = false; // fd_ refused RWF_NOWAIT: room_ bounds what is written
  bool stalled_ = false;
  std::uint64_t room_ = 0;
  std::uint64_t written_ = 0;
  std::unique_ptr<char[]> buffer_; // the copying way's
};

namespace {

// Writes parts to fd, whole; false when the descriptor failed (what was left
// is dropped). The caller makes sure nobody else writes meanwhile.
bool writeParts(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov,
                std::uint64_t skip = 0) {
  OutputWriter w(fd, iov, skip);
  for (const OutputBytes& p : parts)
    if (!w.put(p)) return false;
  return w.flush();
}

// Counts n parts that a loop dropped once the output was abandoned.
void noteDropped(std::size_t n);

// Waits until the writer thread has nothing, then writes under the lock.
bool writeLocked(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov) {
  OutputLock& l = outputLock();
  std::unique_lock lock(l.m);
  l.idle.wait(lock, [&] { return l.handedOver == 0 || abandoning(); });
  if (abandoning()) {
    lock.unlock();
    noteDropped(parts.size());
    return false;
  }
  return writeParts(fd, parts, iov);
}

// The end of the run of parts from i on that go to the descriptor of part i.
std::size_t runEnd(const Batch& b, std::size_t i) {
  std::size_t j = i + 1;
  while (j < b.fds.size() && b.fds[j] == b.fds[i]) ++j;
  return j;
}

// Where the writer thread stopped in a batch once the output was abandoned:
// the parts from b.from on written whole, and the bytes written of the next
// one, of its size.
struct StoppedAt {
  std::size_t whole = 0;
  std::uint64_t into = 0;
  std::uint64_t size = 0;
};

// Writes the batch from b.from on, each run of parts for one descriptor in one
// call; the rest of a run whose descriptor failed is dropped. False when the
// output was abandoned before the batch was written (at says where it stopped).
bool writeBatch(const Batch& b, std::vector<iovec>& iov, StoppedAt& at) {
  const std::span<const OutputBytes> parts(b.parts);
  std::uint64_t skip = b.skip;
  for (std::size_t i = b.from; i < parts.size();) {
    const std::size_t j = runEnd(b, i);
    OutputWriter w(b.fds[i], iov, skip);
    bool ok = true;
    for (std::size_t k = i; k < j && ok; ++k) ok = w.put(parts[k]);
    if (ok) ok = w.flush();
    if (!ok && abandoning()) {
      std::uint64_t done = skip + w.written();
      std::size_t k = i;
      while (k < j && parts[k].size() <= done) done -= parts[k++].size();
      at = {k - b.from, done, k < j ? parts[k].size() : 0};
      return false;
    }
    skip = 0;
    i = j;
  }
  return true;
}

// The thread that writes the batches handed over by the loops, in the order
// they came (a connection's dumps, all from its own loop, stay in order). It
// runs while loops run: the last loop to end stops it, once every batch is
// written.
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
  // Guarded by m: the thread has stopped for good, the output abandoned.
  bool halted = false;
  // Guarded by m: the parts handed over, those written (or dropped with a
  // descriptor that failed), those the loops dropped once the output was
  // abandoned, and the part cut then.
  std::uint64_t queuedParts = 0;
  std::uint64_t writtenParts = 0;
  std::uint64_t droppedParts = 0;
  std::uint64_t cutAfter = 0;
  std::uint64_t cutSize = 0;

  // Under m: the thread stops for good, and tells whoever waits for it.
  void halt() {
    halted = true;
    done.notify_all();
  }

  void run(std::uint64_t self) {
    std::vector<Batch*> taken;
    std::vector<iovec> iov;
    while (true) {
      {
        std::unique_lock lock(m);
        work.wait(lock, [&] { return !queue.empty() || stopped >= self || abandoning(); });
        if (abandoning()) {
          halt();
          return;
        }
        // Stopped once every loop had its batches written: what is queued now
        // is for the thread that a new loop started.
        if (stopped >= self) return;
        taken.swap(queue);
      }
      for (Batch* b : taken) {
        // No lock held while the descriptor makes this wait: the loops write
        // nothing in place while a batch is handed over.
        StoppedAt at;
        if (!writeBatch(*b, iov, at)) {
          // Abandoned: the batch, and those behind it, are not touched again.
          std::lock_guard lock(m);
          writtenParts += at.whole;
          if (at.into > 0 && cutSize == 0) {
            cutAfter = at.into;
            cutSize = at.size;
          }
          halt();
          return;
        }
        {
          OutputLock& l = outputLock();
          std::lock_guard lock(l.m);
          if (--l.handedOver == 0) l.idle.notify_all();
        }
        {
          // Under m, so that a loop that waits for its batch at its end knows,
          // once it holds m, that the batch is no longer touched.
          std::lock_guard lock(m);
          writtenParts += b->parts.size() - b->from;
          const int wake = b->wakeFd;
          b->written.store(true, std::memory_order_release);
          wakeLoop(wake);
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

void noteDropped(std::size_t n) {
  Writer& w = writer();
  std::lock_guard lock(w.m);
  w.droppedParts += n;
}

// Queues b for the writer thread (starting it when it is not running); the
// caller holds the output lock.
void handOver(Batch& b, int wakeFd) {
  b.wakeFd = wakeFd;
  b.written.store(false, std::memory_order_relaxed);
  ++outputLock().handedOver;
  Writer& w = writer();
  {
    std::lock_guard lock(w.m);
    if (!w.thread.joinable()) w.thread = std::thread([&w, self = ++w.generation] { w.run(self); });
    w.queue.push_back(&b);
    w.queuedParts += b.parts.size() - b.from;
    // Handed over just as the output was abandoned: a part begun in place
    // stays cut.
    if (abandoning() && b.skip > 0 && w.cutSize == 0) {
      w.cutAfter = b.skip;
      w.cutSize = b.parts[b.from].size();
    }
  }
  w.work.notify_one();
}

} // namespace

bool writeWhole(int fd, std::span<const OutputBytes> parts) {
  std::vector<iovec> iov;
  return writeLocked(fd, parts, iov);
}

std::uint64_t OutputBytes::size() const {
  std::uint64_t n = text_.size();
  if (!extras_) return n;
  for (const Piece& p : extras_->pieces) {
    n += p.length;
    if (p.kind == Kind::ChunkedFile) n += chunkFramingSize(p.length, p.block);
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

void writeAtTurnEnd(int fd, const OutputBytes& bytes) { writeAtTurnEnd(fd, OutputBytes(bytes)); }

void writeAtTurnEnd(int fd, OutputBytes&& bytes) {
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
  // A descriptor may have been replaced under its number.
  t.knownFd = -1;
  const bool quiet = t.taken == 0;
  t.taken = 0;
  if (!quiet) return;
  std::erase_if(t.spare, [](const std::string& s) { return s.capacity() > kWarmCapacity; });
  if (t.spare.size() > kWarmStrings) t.spare.resize(kWarmStrings);
  t.spare.shrink_to_fit();
  // The room of a burst's batches goes too (not of one still with the writer).
  for (unsigned n = 0; n < 2; ++n) {
    Batch& b = t.batches[n];
    if ((t.inFlight && n != t.open) || !b.parts.empty() || b.parts.capacity() <= kWarmParts)
      continue;
    dropRoom(b);
  }
  if (t.iov.empty() && t.iov.capacity() > kWarmParts) std::vector<iovec>().swap(t.iov);
}

namespace {

// Takes a written batch's storage back: its strings for reuse, what its parts
// kept alive (a spilled body's file among them) let go.
void recycle(TurnOutput& t, Batch& b) {
  for (OutputBytes& p : b.parts) {
    std::string& text = p.text();
    const std::size_t keep = text.capacity() <= kShortCapacity ? kSpareShort : kSpareStrings;
    if (t.spare.size() >= keep || text.capacity() > kSpareCapacity) continue;
    text.clear();
    t.spare.push_back(std::move(text));
  }
  b.parts.clear();
  b.fds.clear();
  b.from = 0;
  b.skip = 0;
  // A burst beyond a turn of pipelined requests keeps no room.
  if (b.parts.capacity() > kKeptParts) {
    dropRoom(b);
    std::vector<iovec>().swap(t.iov);
  }
}

Sink sinkOf(TurnOutput& t, int fd) {
  if (fd != t.knownFd) {
    t.known = classify(fd);
    t.knownFd = fd;
  }
  return t.known;
}

// Whether every part is a text alone, with no range spliced in.
bool textsOnly(std::span<const OutputBytes> parts) {
  for (const OutputBytes& p : parts)
    if (p.memoryRanges() != 1) return false;
  return true;
}

// Writes parts that are texts alone to fd, whole, in one gather write as far as
// the descriptor takes them (more calls beyond IOV_MAX, or after a short write);
// false when the descriptor failed or the output is abandoned. The caller makes
// sure nobody else writes meanwhile, or that the descriptor takes each call
// whole.
bool writeTexts(int fd, std::span<const OutputBytes> parts, std::vector<iovec>& iov) {
  // Once the output is abandoned nothing more is written.
  if (abandoning()) return false;
  if (parts.size() == 1) {
    // One text (a turn of one request): written as it lies.
    std::string_view text = parts.front().text();
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR && !abandoning()) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !abandoning() && waitWritable(fd))
          continue;
        return false;
      }
      if (n == 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  iov.clear();
  for (const OutputBytes& p : parts) {
    const std::string& text = p.text();
    if (!text.empty()) iov.push_back({const_cast<char*>(text.data()), text.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const std::size_t count = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = count == 1 ? ::write(fd, iov[first].iov_base, iov[first].iov_len)
                                 : ::writev(fd, &iov[first], static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR && !abandoning()) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !abandoning() && waitWritable(fd)) continue;
      break;
    }
    if (n == 0) break;
    stepPast(iov, first, static_cast<std::size_t>(n));
  }
  const bool whole = first == iov.size();
  iov.clear();
  return whole;
}

// Whether parts leave in one gather write: no file range among them, and no
// more memory ranges than one call takes.
bool leavesInOneCall(std::span<const OutputBytes> parts) {
  std::size_t ranges = 0;
  for (const OutputBytes& p : parts) {
    const std::size_t n = p.memoryRanges();
    if (n == 0) return false;
    ranges += n;
    if (ranges > IOV_MAX) return false;
  }
  return true;
}

// Whether every part of b goes where it is written in place without waiting
// (the null device, regular files), with nothing handed over before it.
bool writesAtOnce(TurnOutput& t, const Batch& b) {
  if (t.inFlight) return false;
  for (int fd : b.fds) {
    const Sink sink = sinkOf(t, fd);
    if (sink != Sink::Discard && sink != Sink::File) return false;
  }
  OutputLock& l = outputLock();
  std::shared_lock lock(l.m);
  return l.handedOver == 0;
}

// Takes the batch handed over back once the writer thread has written it.
void takeWritten(TurnOutput& t) {
  if (!t.inFlight) return;
  Batch& b = t.batches[t.open ^ 1];
  if (!b.written.load(std::memory_order_acquire)) return;
  t.inFlight = false;
  recycle(t, b);
  t.writtenTo = t.queued - t.batches[t.open].parts.size();
}

} // namespace

void beginTurnOutput(int wakeFd) {
  TurnOutput& t = turn;
  if (!t.batching) {
    Writer& w = writer();
    // In the order handOver takes them.
    OutputLock& l = outputLock();
    std::lock_guard held(l.m);
    std::lock_guard lock(w.m);
    // The first loop after an abandoned output (a server started again in
    // the same process): the writer thread has ended, and output starts anew.
    if (w.loops == 0 && abandoning() && !w.thread.joinable()) {
      l.handedOver = 0;
      w.queue.clear();
      w.halted = false;
      w.queuedParts = w.writtenParts = w.droppedParts = w.cutAfter = w.cutSize = 0;
      abandoned.store(false, std::memory_order_release);
    }
    ++w.loops;
  }
  t.batching = true;
  t.wakeFd = wakeFd;
  t.knownFd = -1;
}

std::uint64_t turnOutputQueued() { return turn.queued; }

const std::uint64_t& turnOutputQueuedCount() { return turn.queued; }

std::uint64_t turnOutputWritten() { return turn.writtenTo; }

std::uint64_t flushTurnOutput() {
  TurnOutput& t = turn;
  takeWritten(t);
  Batch& b = t.batches[t.open];
  if (abandoning() && !b.parts.empty() && !writesAtOnce(t, b)) {
    // Nothing more is written that could wait: what is queued stays
    // unwritten, and so do the answers that wait for it.
    noteDropped(b.parts.size());
    recycle(t, b);
    return t.writtenTo;
  }
  // Behind a batch still with the writer, the open one keeps filling.
  if (t.inFlight || b.parts.empty()) return t.writtenTo;
  const std::uint64_t base = t.queued - b.parts.size();
  const std::size_t count = b.parts.size();
  OutputLock& l = outputLock();
  std::unique_lock<std::shared_mutex> lock;
  std::size_t i = 0;
  std::uint64_t skip = 0;
  while (i < count) {
    const int fd = b.fds[i];
    const std::size_t j = runEnd(b, i);
    const std::span<const OutputBytes> run(b.parts.data() + i, j - i);
    const Sink sink = sinkOf(t, fd);
    if (sink == Sink::Discard) {
      if (textsOnly(run)) writeTexts(fd, run, t.iov);
      else writeParts(fd, run, t.iov);
      i = j;
      continue;
    }
    if (sink == Sink::File && leavesInOneCall(run)) {
      std::shared_lock shared(l.m);
      if (l.handedOver == 0) {
        if (textsOnly(run)) writeTexts(fd, run, t.iov);
        else writeParts(fd, run, t.iov);
        i = j;
        continue;
      }
    }
    lock = std::unique_lock(l.m);
    // Behind what another loop handed over: to the writer as well.
    if (l.handedOver > 0) break;
    if (sink == Sink::File) {
      writeParts(fd, run, t.iov);
      lock.unlock();
      i = j;
      continue;
    }
    OutputWriter w(fd, t.iov, 0, true, sink);
    bool ok = true;
    for (const OutputBytes& p : run)
      if (!(ok = w.put(p))) break;
    if (ok) ok = w.flush();
    if (!w.stalled()) {
      // Written, or dropped with a descriptor that failed.
      lock.unlock();
      i = j;
      continue;
    }
    // What it took: whole parts, and the first bytes of the next one.
    std::uint64_t left = w.written();
    while (i < j) {
      const std::uint64_t n = b.parts[i].size();
      if (n > left) break;
      left -= n;
      ++i;
    }
    skip = left;
    break;
  }
  t.writtenTo = base + i;
  if (i == count) {
    recycle(t, b);
    return t.writtenTo;
  }
  // The rest goes to the writer thread; the lock is still held, so that no loop
  // writes in place before it is queued.
  b.from = i;
  b.skip = skip;
  handOver(b, t.wakeFd);
  lock.unlock();
  t.inFlight = true;
  t.open ^= 1;
  return t.writtenTo;
}

void endTurnOutput() {
  TurnOutput& t = turn;
  if (!t.batching) return;
  Writer& w = writer();
  // What is left goes behind what is with the writer, and the loop waits for
  // both: nothing is cut when it ends.
  for (int round = 0; round < 2; ++round) {
    if (t.inFlight) {
      // Abandoned, the writer thread no longer touches the batch once it has
      // stopped.
      Batch& b = t.batches[t.open ^ 1];
      std::unique_lock lock(w.m);
      w.done.wait(lock, [&] { return b.written.load(std::memory_order_acquire) || w.halted; });
    }
    flushTurnOutput();
  }
  if (abandoning()) {
    // What the stopped writer thread left goes now, while what its parts hold
    // (bodies in the worker's frame store) can still be given back.
    for (Batch& b : t.batches) recycle(t, b);
    t.inFlight = false;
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
}

void abandonOutput() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(interruptSignal(), &sa, nullptr);
  });
  abandoned.store(true, std::memory_order_release);
  OutputLock& l = outputLock();
  Writer& w = writer();
  // Whoever waits for the output looks again (under the locks, so that no
  // wait misses it).
  { std::lock_guard lock(l.m); }
  l.idle.notify_all();
  std::unique_lock lock(w.m);
  w.work.notify_all();
  w.done.notify_all();
  const auto giveUp = std::chrono::steady_clock::now() + kHaltWait;
  while (w.thread.joinable() && !w.halted && std::chrono::steady_clock::now() < giveUp) {
    ::pthread_kill(w.thread.native_handle(), interruptSignal());
    w.done.wait_for(lock, kInterruptEvery);
  }
}

UnwrittenOutput unwrittenOutput() {
  if (!abandoning()) return {};
  Writer& w = writer();
  std::lock_guard lock(w.m);
  return {w.queuedParts - w.writtenParts + w.droppedParts, w.cutAfter, w.cutSize};
}

} // namespace http
