#include "dumps/follow.hpp"

#include "dumps/dump_json.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dumps {

namespace {

constexpr std::size_t kReadSize = 256u << 10;
// The longest a followed file waits unread when no change was signalled (inotify
// may be missing, exhausted, or silent on a network file system).
constexpr auto kFollowPause = std::chrono::milliseconds(100);
// A live stream that trickles (a read brought less than kTrickle) is read again
// only after kGather: what the writer adds meanwhile comes in one read, instead
// of a wake-up and a read for each of its writes (a busy service writes its
// dumps thousands of times a second). A stream that comes fast fills the
// reads and is read without pause.
constexpr std::size_t kTrickle = 16u << 10;
constexpr auto kGather = std::chrono::milliseconds(1);

// Whether fd has bytes to read now (or is at its end).
bool readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// Reads up to out.size() bytes at offset; how many were read (fewer at the end),
// or -1 on an error.
ssize_t readAt(int fd, std::string& out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Wakes a follower when the file or the folder it lies in changes (written,
// truncated, moved, created anew), or after a bound at the latest.
class ChangeWatch {
public:
  explicit ChangeWatch(const std::string& name) : name_(name) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const auto slash = name.rfind('/');
    const std::string folder = slash == std::string::npos
                                   ? std::string(".")
                                   : name.substr(0, std::max<std::size_t>(slash, 1));
    // The name coming and going; changes to the file itself are the file's watch's.
    ::inotify_add_watch(fd_, folder.c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    watchFile();
  }
  ~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Watches the file the name stands for now (after another took its place).
  void watchFile() {
    if (fd_ < 0) return;
    const int wd = ::inotify_add_watch(fd_, name_.c_str(),
                                       IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (fileWatch_ >= 0 && wd != fileWatch_) ::inotify_rm_watch(fd_, fileWatch_);
    fileWatch_ = wd;
  }

  // Until something changed, or the bound passed.
  void wait(std::chrono::milliseconds bound) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(bound);
      return;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(bound.count())) <= 0) return;
    // Which change it was does not matter: the follower looks at the file anew.
    alignas(inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {}
  }

private:
  std::string name_;
  int fd_ = -1;
  int fileWatch_ = -1;
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

} // namespace

FollowedFile::FollowedFile(std::string name, std::string shown, int fd, SourceSink& sink)
    : name_(std::move(name)), shown_(std::move(shown)), fd_(fd), sink_(sink),
      reader_(std::make_unique<http::DumpStreamReader>()), buf_(kReadSize, '\0') {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  sink_.startStream(shown_);
}

FollowedFile::~FollowedFile() { ::close(fd_); }

bool FollowedFile::readAvailable() {
  while (true) {
    if (read_ > 0 && rewrittenInPlace()) continueInCopies();
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      sink_.report(fmt::format("{}: {}", shown_, http::errorText(errno)));
      return false;
    }
    if (n > 0) {
      take(static_cast<std::size_t>(n));
      continue;
    }
    const int next = replacement();
    if (next < 0) return true;
    // Bytes the old file got after the end just seen are read before the new file.
    ssize_t more;
    while ((more = ::read(fd_, buf_.data(), buf_.size())) > 0 || (more < 0 && errno == EINTR))
      if (more > 0) take(static_cast<std::size_t>(more));
    ::close(fd_);
    fd_ = next;
    struct stat st {};
    ::fstat(fd_, &st);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    ++replacements_;
    nextStream(shown_);
  }
}

void FollowedFile::take(std::size_t n) {
  const std::string_view bytes(buf_.data(), n);
  const std::int64_t received = nowMicros();
  read_ += n;
  if (start_.size() < kStartKept) start_.append(bytes.substr(0, kStartKept - start_.size()));
  if (!sink_.takeBytes(bytes, received)) reader_->push(bytes);
  sink_.take(*reader_, received);
}

bool FollowedFile::rewrittenInPlace() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) < read_) return true;
  return !startsAsRead(fd_);
}

bool FollowedFile::startsAsRead(int fd) {
  startNow_.resize(start_.size());
  return readAt(fd, startNow_, 0) == static_cast<ssize_t>(start_.size()) && startNow_ == start_;
}

void FollowedFile::continueInCopies() {
  // NAME.1, NAME.2, ... up to the copy of this generation; the ones before it were
  // rotated after it, unread.
  std::vector<std::pair<int, std::string>> newer;
  std::vector<FileId> seen{{dev_, ino_}};
  int own = -1;
  for (int k = 1; k <= kCopiesSearched && own < 0; ++k) {
    std::string copy = fmt::format("{}.{}", name_, k);
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    struct stat st {};
    // The same file twice (a shift of the copies between two looks) is read once.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        std::find(seen.begin(), seen.end(), FileId{st.st_dev, st.st_ino}) != seen.end()) {
      ::close(fd);
      continue;
    }
    seen.push_back({st.st_dev, st.st_ino});
    if (startsAsRead(fd)) own = fd;
    else newer.emplace_back(fd, std::move(copy));
  }
  if (own >= 0) {
    // The copy holds the same bytes at the same offsets: the stream goes on in it.
    readCopy(own, read_, shown_);
    ::close(own);
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
      nextStream(it->second);
      readCopy(it->first, 0, it->second);
    }
  }
  for (auto& [fd, copy] : newer) ::close(fd);
  nextStream(shown_);
  ::lseek(fd_, 0, SEEK_SET);
}

bool FollowedFile::readCopy(int fd, std::uint64_t offset, const std::string& shown) {
  while (true) {
    const ssize_t n = ::pread(fd, buf_.data(), buf_.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sink_.report(fmt::format("{}: {}", shown, http::errorText(errno)));
      return false;
    }
    if (n == 0) return true;
    const std::int64_t received = nowMicros();
    offset += static_cast<std::uint64_t>(n);
    const std::string_view bytes(buf_.data(), static_cast<std::size_t>(n));
    if (!sink_.takeBytes(bytes, received)) reader_->push(bytes);
    sink_.take(*reader_, received);
  }
}

int FollowedFile::replacement() {
  struct stat named {};
  if (::stat(name_.c_str(), &named) != 0 || (named.st_dev == dev_ && named.st_ino == ino_))
    return -1;
  return ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
}

void FollowedFile::nextStream(std::string shown) {
  reader_->finish();
  sink_.take(*reader_, kNoTime);
  reader_ = std::make_unique<http::DumpStreamReader>();
  read_ = 0;
  start_.clear();
  sink_.startStream(std::move(shown));
}

bool readSource(const std::string& name, bool follow, SourceSink& sink, Output& out) {
  const bool stdinSource = name == "-";
  const std::string shown = stdinSource ? "standard input" : name;
  // Watching starts before the first read, so that no change after it goes unseen.
  std::unique_ptr<ChangeWatch> watch;
  if (follow && !stdinSource) watch = std::make_unique<ChangeWatch>(name);
  int fd = stdinSource ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sink.report(fmt::format("{}: {}", shown, http::errorText(errno)));
    return false;
  }
  struct stat st {};
  if (follow && !stdinSource && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FollowedFile file(name, shown, fd, sink);
    std::uint64_t replacements = 0;
    while (file.readAvailable()) {
      out.flush();
      if (file.replacements() != replacements) {
        replacements = file.replacements();
        watch->watchFile();
      }
      watch->wait(kFollowPause);
    }
    return false;
  }
  watch.reset();
  // To its end: standard input, a pipe, or a file read once. What a file holds
  // was written before it is read, at times the dumps do not say: only what
  // arrives through a pipe, a socket or a terminal is stamped as it is read.
  const bool timed = ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  auto reader = std::make_unique<http::DumpStreamReader>();
  sink.startStream(shown);
  std::string buf(kReadSize, '\0');
  bool ok = true;
  std::int64_t received = kNoTime;
  bool trickling = false;
  while (!sink.take(*reader, received)) {
    // Shown as soon as the input pauses: a live stream is seen live.
    if (!out.empty() && !readable(fd)) out.flush();
    if (std::exchange(trickling, false)) std::this_thread::sleep_for(kGather);
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.report(fmt::format("{}: {}", shown, http::errorText(errno)));
      ok = false;
      break;
    }
    if (timed) received = nowMicros();
    trickling = timed && n > 0 && static_cast<std::size_t>(n) < kTrickle;
    const std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
    if (n == 0) reader->finish();
    else if (!sink.takeBytes(bytes, received)) reader->push(bytes);
  }
  if (!stdinSource) ::close(fd);
  return ok;
}

} // namespace dumps
