#include "server/io/descriptor_budget.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace http {

namespace {

// Descriptors the process opens now and then besides its connections (the
// binary read for a stack trace, a directory listing): kept free on top of
// what it held at the start.
constexpr long kSpare = 8;
// Closing starts within 5 % of the limit, never closer than kMinBand and never
// further than kMaxBand: under a large limit, a few hundred free descriptors
// are room enough, and idle clients are not closed thousands early.
constexpr long kMinBand = 16;
constexpr long kMaxBand = 256;
// A round closes at least this many connections, so that a burst of new
// clients does not start one round per connection.
constexpr long kMinBatch = 8;

// The kernel's cap on a process's descriptors, which an unlimited hard limit
// does not lift.
rlim_t perProcessMaximum() {
  rlim_t max = 1'048'576;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) max = static_cast<rlim_t>(v);
    std::fclose(f);
  }
  return max;
}

// The descriptors open in this process: counted in /proc/self/fd, or, without
// it, the lowest free descriptor (every one below it is taken).
long descriptorsHeld() {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    long n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1; // the listing's own
  }
  int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return 0;
  ::close(probe);
  return probe;
}

} // namespace

void guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself: every one below it is open by now.
    // Without /dev/null there is nothing to hold the number with; the process
    // goes on as before.
    int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

bool raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur == RLIM_INFINITY) return true;
  rlim_t want = l.rlim_max;
  if (want == RLIM_INFINITY) want = perProcessMaximum();
  if (l.rlim_cur >= want) return true;
  l.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

void DescriptorBudget::start(std::size_t limit) {
  if (limit == 0) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY) limit = l.rlim_cur;
    else limit = static_cast<std::size_t>(perProcessMaximum());
  }
  limit_ = static_cast<long>(std::min<std::size_t>(limit, LONG_MAX / 4));
  held_ = descriptorsHeld() + kSpare;
  const long band = std::clamp(limit_ / 20, kMinBand, kMaxBand);
  mark_ = limit_ - band;
  target_ = mark_ - std::max(band / 4, kMinBatch);
}

std::size_t DescriptorBudget::accepted(int fd) {
  long used = held_ + open_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Descriptors are handed out lowest first: every one below fd is taken, by
  // a connection or by anything else the process opened since the start.
  used = std::max(used, static_cast<long>(fd) + 1);
  lastUsed_ = static_cast<std::uint64_t>(used);
  return used >= mark_ ? static_cast<std::size_t>(used - target_) : 0;
}

std::size_t DescriptorBudget::exhausted() {
  // Every descriptor is taken, whatever the count says.
  lastUsed_ = static_cast<std::uint64_t>(limit_);
  return static_cast<std::size_t>(limit_ - target_);
}

bool DescriptorBudget::startRound(std::size_t loops) {
  if (roundsOut_.load(std::memory_order_acquire) != 0) return false;
  {
    std::lock_guard lock(roundMutex_);
    roundClosed_ = {};
    roundUsed_ = lastUsed_;
  }
  roundsOut_.store(loops, std::memory_order_relaxed);
  return true;
}

void DescriptorBudget::roundDone(const ReliefTally& closed) {
  ReliefTally total;
  std::uint64_t used = 0;
  bool last;
  {
    // Every loop's part is counted, and the last one takes the round's tally,
    // before the round ends: the next can start only once it has.
    std::lock_guard lock(roundMutex_);
    roundClosed_ += closed;
    last = roundsOut_.load(std::memory_order_relaxed) == 1;
    if (last) {
      total = roundClosed_;
      used = roundUsed_;
    }
    roundsOut_.fetch_sub(1, std::memory_order_release);
  }
  if (last)
    log_.pass(ReliefReason::DescriptorLimit, total, used, static_cast<std::uint64_t>(limit_));
}

} // namespace http
