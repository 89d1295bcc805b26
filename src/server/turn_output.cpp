#include "server/turn_output.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include <errno.h>
#include <limits.h>
#include <poll.h>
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

struct TurnOutput {
  bool batching = false;
  int fd = -1;
  std::vector<OutputBytes> parts;
  std::vector<iovec> iov;
  std::vector<std::string> spare; // written parts kept for their storage
};

// Strings kept for reuse, and the largest one worth keeping.
constexpr std::size_t kSpareStrings = 64;
constexpr std::size_t kSpareCapacity = 64u << 10;

thread_local TurnOutput turn;

} // namespace

bool writeWhole(int fd, std::span<const iovec> parts) {
  // A copy to advance through as bytes go out.
  boost::container::small_vector<iovec, 4> left(parts.begin(), parts.end());
  std::size_t first = 0;
  const auto skipEmpty = [&] {
    while (first < left.size() && left[first].iov_len == 0) ++first;
  };
  skipEmpty();
  std::lock_guard lock(outputLock());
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

std::size_t OutputBytes::size() const {
  std::size_t n = text_.size();
  for (const Piece& p : pieces_) n += p.bytes.size();
  return n;
}

std::string OutputBytes::bytes() const {
  std::string out;
  out.reserve(size());
  std::size_t from = 0;
  for (const Piece& p : pieces_) {
    out.append(text_, from, p.at - from);
    out.append(p.bytes);
    from = p.at;
  }
  out.append(text_, from);
  return out;
}

void OutputBytes::appendTo(std::vector<iovec>& out) const {
  auto add = [&](const char* data, std::size_t n) {
    if (n > 0) out.push_back({const_cast<char*>(data), n});
  };
  std::size_t from = 0;
  for (const Piece& p : pieces_) {
    add(text_.data() + from, p.at - from);
    add(p.bytes.data(), p.bytes.size());
    from = p.at;
  }
  add(text_.data() + from, text_.size() - from);
}

void writeAtTurnEnd(int fd, OutputBytes bytes) {
  TurnOutput& t = turn;
  if (!t.batching) {
    std::vector<iovec> iov;
    bytes.appendTo(iov);
    writeWhole(fd, iov);
    return;
  }
  if (t.fd != fd) flushTurnOutput();
  t.fd = fd;
  t.parts.push_back(std::move(bytes));
}

std::string recycledString() {
  TurnOutput& t = turn;
  if (t.spare.empty()) return {};
  std::string s = std::move(t.spare.back());
  t.spare.pop_back();
  return s;
}

void beginTurnOutput() { turn.batching = true; }

void flushTurnOutput() {
  TurnOutput& t = turn;
  if (t.parts.empty()) return;
  t.iov.clear();
  for (const OutputBytes& p : t.parts) p.appendTo(t.iov);
  writeWhole(t.fd, t.iov);
  for (OutputBytes& p : t.parts) {
    std::string& text = p.text();
    if (t.spare.size() == kSpareStrings || text.capacity() > kSpareCapacity) continue;
    text.clear();
    t.spare.push_back(std::move(text));
  }
  t.parts.clear();
  // A burst's worth of batch storage is not kept.
  if (t.parts.capacity() > 256) {
    std::vector<OutputBytes>().swap(t.parts);
    std::vector<iovec>().swap(t.iov);
  }
}

} // namespace http
