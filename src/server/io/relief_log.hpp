#pragma once
// The log entries of relief: what the passes that close connections to make
// room (near the descriptor limit, near the memory budget) closed and why, at
// most one entry a second for the whole server, however many workers relieve
// at once; the passes held back meanwhile are counted in the next entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace http {

// What one or more relief passes closed, by kind.
struct ReliefTally {
  std::size_t idle = 0;   // idle connections
  std::size_t heads = 0;  // partial heads past their grace
  std::size_t bodies = 0; // bodies arriving below the floor
  std::size_t total() const { return idle + heads + bodies; }
  ReliefTally& operator+=(const ReliefTally& o) {
    idle += o.idle;
    heads += o.heads;
    bodies += o.bodies;
    return *this;
  }
};

// Why a pass closed connections, and what its usage figures count.
enum class ReliefReason {
  DescriptorLimit, // descriptors in use, of the limit
  MemoryBudget,    // bytes held, of the budget
};

// The entry of a pass: "closed 12 idle connections near the descriptor limit
// (4,089 of 4,096 in use)", with "; also <what> in N more passes since the last
// entry" when passes were held back since the previous one.
std::string reliefEntry(ReliefReason why, const ReliefTally& closed, std::uint64_t used,
                        std::uint64_t limit, const ReliefTally& heldBack = {},
                        std::size_t heldBackPasses = 0);
// The entry of passes held back and not followed by another within a second:
// "closed 14 idle connections in 3 more passes since the last entry".
std::string heldBackEntry(const ReliefTally& closed, std::size_t passes);

// The server's one record of relief passes; any thread.
class ReliefLog {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{1};

  // A pass closed what closed says (nothing is logged of a pass that closed
  // nothing), with used of limit in use as it began: its entry is written
  // unless one was written less than a second ago; then it is held back.
  void pass(ReliefReason why, const ReliefTally& closed, std::uint64_t used, std::uint64_t limit,
            Clock::time_point now = Clock::now());
  // Writes the entry of the passes held back, once the last entry is a
  // second old (each loop calls this about once a second).
  void flush(Clock::time_point now = Clock::now());

private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_; // when the last entry was written
  ReliefTally heldBack_;
  std::size_t heldBackPasses_ = 0;
};

} // namespace http
