#pragma once
// The process's budget for memory held by request heads still arriving and by
// request bodies kept in memory (or in memory files): one total shared by every
// worker, charged and released in whole buffer growths with relaxed atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// The default budget: a quarter of the memory this process may use (its cgroup's
// limit where one is set, otherwise the machine's physical memory), at most 1 GiB.
std::size_t defaultMemoryBudget();

// The memory limit in a cgroup file's text ("max" or a byte count); nothing when
// unlimited or unreadable.
std::optional<std::uint64_t> parseCgroupLimit(std::string_view text);

// The budget's size and what is charged against it. Every decision taken on it
// is one of its functions below, each with its own threshold: the callers only
// ask.
class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Sets the size; returns the previous one.
  std::size_t setLimit(std::size_t bytes) {
    return limit_.exchange(bytes, std::memory_order_relaxed);
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Takes n bytes whatever the total.
  void charge(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back n bytes taken before.
  void release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // May a connection's read buffer grow by n bytes (for a long head, a long
  // chunk line)? Up to the mark where the relief starts, which leaves the rest
  // of the budget for what is not counted (every connection's own state). Takes
  // them when it may; otherwise notes the shortage (someone waits for room,
  // whatever the total says).
  bool tryChargeInput(std::size_t n) {
    if (tryCharge(n, nearMark())) return true;
    shortages_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The shortages noted so far.
  std::uint64_t shortages() const { return shortages_.load(std::memory_order_relaxed); }

  // May a body kept in memory grow by n bytes? While the bodies kept in memory
  // stay within half of the budget. Takes them when it may.
  bool tryChargeBody(std::size_t n) { return tryCharge(n, limit() / 2); }
  // May a file kept in memory take n more bytes? While the whole budget has room
  // for them. Takes them when it may.
  bool tryChargeMemoryFile(std::size_t n) { return tryCharge(n, limit()); }
  // Must a new body go to a file from its first byte? Past half of the budget.
  bool bodiesToFiles() const { return used() > limit() / 2; }

  // Must connections be closed to make room? Near the budget, partial heads that
  // have been coming for long are closed ...
  bool nearLimit() const { return used() > nearMark(); }
  // ... until the total is down to four fifths of it.
  bool relieved() const { return used() <= limit() / 10 * 8; }

private:
  std::size_t nearMark() const { return limit() / 10 * 9; }
  // Takes n bytes when the total stays within cap; false (nothing taken) otherwise.
  bool tryCharge(std::size_t n, std::size_t cap) {
    const std::size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= cap) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> shortages_{0};
};

// The process-wide budget (sized by defaultMemoryBudget until set).
MemoryBudget& memoryBudget();

} // namespace http
