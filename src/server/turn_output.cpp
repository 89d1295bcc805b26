#include "server/turn_output.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace http {

namespace {

std::mutex& outputLock() {
  static std::mutex m;
  return m;
}

struct TurnOutput {
  bool batching = false;
  int fd = -1;
  std::vector<std::string> parts;
  std::vector<iovec> iov;
  std::vector<std::string> spare; // written parts kept for their storage
};

// Strings kept for reuse, and the largest one worth keeping.
constexpr std::size_t kSpareStrings = 64;
constexpr std::size_t kSpareCapacity = 64u << 10;

thread_local TurnOutput turn;

} // namespace

bool writeWhole(int fd, std::span<const iovec> parts) {
  std::lock_guard lock(outputLock());
  std::size_t at = 0;  // the first part not yet written whole
  std::size_t off = 0; // bytes of parts[at] already written
  while (at < parts.size()) {
    iovec vec[IOV_MAX];
    int n = 0;
    for (std::size_t i = at; i < parts.size() && n < IOV_MAX; ++i, ++n) {
      vec[n] = parts[i];
      if (i == at) {
        vec[n].iov_base = static_cast<char*>(vec[n].iov_base) + off;
        vec[n].iov_len -= off;
      }
    }
    ssize_t w = ::writev(fd, vec, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (at < parts.size() && left >= parts[at].iov_len - off) {
      left -= parts[at].iov_len - off;
      off = 0;
      ++at;
    }
    off += left;
  }
  return true;
}

void writeAtTurnEnd(int fd, std::string bytes) {
  TurnOutput& t = turn;
  if (!t.batching) {
    iovec v{bytes.data(), bytes.size()};
    writeWhole(fd, {&v, 1});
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
  for (std::string& p : t.parts) t.iov.push_back({p.data(), p.size()});
  writeWhole(t.fd, t.iov);
  for (std::string& p : t.parts) {
    if (t.spare.size() == kSpareStrings || p.capacity() > kSpareCapacity) continue;
    p.clear();
    t.spare.push_back(std::move(p));
  }
  t.parts.clear();
  // A burst's worth of batch storage is not kept.
  if (t.parts.capacity() > 256) {
    std::vector<std::string>().swap(t.parts);
    std::vector<iovec>().swap(t.iov);
  }
}

} // namespace http
