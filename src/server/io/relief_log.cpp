/*
 * Turns the tallies of relief passes into log text and limits how often that text is written. A
 * pass that closed something either writes its entry at once or, within a second of the last one,
 * is added to a held-back sum under the mutex. That sum goes out with the next pass's entry, or
 * through flush when no pass follows, and is cleared as it is taken, so no pass is reported twice.
 */
#include "server/io/relief_log.hpp"

#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace http {

namespace {

// 4096 as "4,096".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 4096, before the 0.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Bytes as mebibytes with one decimal: 7,864,320 as "7.5".
std::string mebibytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // Whole mebibytes are split off first so that the multiplication by ten cannot overflow. The
  // rest is rounded to the nearest tenth and may carry: 1,048,575 bytes give 10 tenths, "1.0".
  const std::uint64_t tenths = (bytes / kMiB) * 10 + ((bytes % kMiB) * 10 + kMiB / 2) / kMiB;
  return fmt::format("{}.{}", grouped(tenths / 10), tenths % 10);
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", grouped(n), n == 1 ? one : many);
}

// "3 idle connections, 2 stalled partial heads and 1 slow body".
std::string kinds(const ReliefTally& t) {
  std::vector<std::string> parts;
  if (t.idle > 0) parts.push_back(counted(t.idle, "idle connection", "idle connections"));
  if (t.heads > 0)
    parts.push_back(counted(t.heads, "stalled partial head", "stalled partial heads"));
  if (t.bodies > 0) parts.push_back(counted(t.bodies, "slow body", "slow bodies"));
  if (parts.empty()) return "0 connections";
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i)
    out += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return out;
}

// "14 idle connections in 3 more passes since the last entry".
std::string heldBackText(const ReliefTally& closed, std::size_t passes) {
  return fmt::format("{} in {} since the last entry", kinds(closed),
                     counted(passes, "more pass", "more passes"));
}

} // namespace

std::string reliefEntry(ReliefReason why, const ReliefTally& closed, std::uint64_t used,
                        std::uint64_t limit, const ReliefTally& heldBack,
                        std::size_t heldBackPasses) {
  std::string text = why == ReliefReason::DescriptorLimit
                         ? fmt::format("closed {} near the descriptor limit ({} of {} in use)",
                                       kinds(closed), grouped(used), grouped(limit))
                         : fmt::format("closed {} near the memory budget ({} of {} MiB in use)",
                                       kinds(closed), mebibytes(used), mebibytes(limit));
  if (heldBackPasses > 0) text += "; also " + heldBackText(heldBack, heldBackPasses);
  return text;
}

std::string heldBackEntry(const ReliefTally& closed, std::size_t passes) {
  return "closed " + heldBackText(closed, passes);
}

void ReliefLog::pass(ReliefReason why, const ReliefTally& closed, std::uint64_t used,
                     std::uint64_t limit, Clock::time_point now) {
  if (closed.total() == 0) return;
  std::string entry;
  {
    std::lock_guard lock(mutex_);
    // The caller's now is read before the lock, so it may be older than last_; the negative
    // difference also counts as within the second.
    if (last_ && now - *last_ < kEvery) {
      // Passes of both reasons share this sum, so a later entry's "also" part may include closures
      // made for the other reason.
      heldBack_ += closed;
      ++heldBackPasses_;
      return;
    }
    last_ = now;
    entry = reliefEntry(why, closed, used, limit, heldBack_, heldBackPasses_);
    heldBack_ = {};
    heldBackPasses_ = 0;
  }
  // Written outside the lock: other workers' passes are counted meanwhile.
  logEntry(entry);
}

void ReliefLog::flush(Clock::time_point now) {
  std::string entry;
  {
    std::lock_guard lock(mutex_);
    if (heldBackPasses_ == 0 || (last_ && now - *last_ < kEvery)) return;
    // This entry uses up the second too: a pass 0.3 s after it is held back.
    last_ = now;
    entry = heldBackEntry(heldBack_, heldBackPasses_);
    heldBack_ = {};
    heldBackPasses_ = 0;
  }
  logEntry(entry);
}

} // namespace http
