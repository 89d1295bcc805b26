#pragma once
// Relief: which connections an event loop closes to make room, near the
// process's descriptor limit (asked by the descriptor budget) and near the
// memory budget (looked at every relief period), and in which order. The loop
// keeps the lists by calling relist; the relief chooses from them and has the
// loop close what it chose. Internal to the server layer.

#include "server/io/loop_side.hpp"
#include "server/io/relief_log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace http {

class DescriptorBudget;

// How long a connection is left alone near the descriptor limit. Idle: the
// first bytes of a new connection, and a keep-alive client's next request,
// normally come within this. Partial head: a head still incomplete after this
// is sent slowly on purpose, or stuck. Far from the limit nothing is closed, so
// a request typed by hand is lost only when the process is out of descriptors.
inline constexpr std::chrono::milliseconds kIdleGrace{1000};
inline constexpr std::chrono::milliseconds kHeadGrace{5000};
// A body in progress is judged by the rate its bytes arrived at over the last
// window; a younger one over its life so far, but only once it is bodyGrace
// old: the first round trips of a body (a 100-continue, a slow start) say
// little of its rate, and a head gets as long before it may be dropped. Any
// client sending a body for real keeps far above the floor: at the floor, a
// 1 MiB upload takes 17 minutes.
inline constexpr std::chrono::milliseconds kBodyGrace{5000};
inline constexpr std::chrono::milliseconds kBodyWindow{10000};
inline constexpr std::uint64_t kBodyFloor = 1024; // bytes per second

// Which connections a loop may close to make room for new ones: idle ones
// (waiting for the first byte of a request) after idleGrace, then those that
// sent only part of a head, headGrace after they started it, then bodies in
// progress that arrive slower than bodyFloor, slowest first. Closed
// descriptors are counted in budget.
struct RoomPolicy {
  DescriptorBudget* budget = nullptr;
  std::chrono::milliseconds idleGrace = kIdleGrace;
  std::chrono::milliseconds headGrace = kHeadGrace;
  std::chrono::milliseconds bodyGrace = kBodyGrace;
  std::chrono::milliseconds bodyWindow = kBodyWindow;
  std::uint64_t bodyFloor = kBodyFloor;
};

// What the relief asks of the loop whose connections it closes.
class ReliefTarget {
public:
  // Closes, without an answer, a connection that is idle or has sent only
  // part of a head.
  virtual void dropPartialHead(Connection& c) = 0;
  // Ends c's body as a reset by its peer would: the read waiting for its bytes
  // fails, and nothing more is sent.
  virtual void dropBody(Connection& c) = 0;
  // What c's input (its reader, and what the backend holds for it) holds of
  // the memory budget, and letting go of it once c is closed.
  virtual std::size_t inputCharged(const Connection& c) const = 0;
  virtual void dropInput(Connection& c) = 0;

protected:
  ReliefTarget() = default;
  ~ReliefTarget() = default;
  ReliefTarget(const ReliefTarget&) = delete;
  ReliefTarget& operator=(const ReliefTarget&) = delete;
};

// One loop's relief, on the loop's thread.
class Relief {
public:
  Relief(ReliefTarget& loop, const RoomPolicy& policy) : loop_(loop), policy_(policy) {}

  // The connections it may close, each list oldest first: idle ones, partial
  // heads, bodies in progress.
  AgeList idle;
  AgeList heads;
  AgeList bodies;

  // Closes up to n connections that may go (RoomPolicy); what it closed.
  ReliefTally makeRoom(std::size_t n);
  // Once a relief period is over: near the memory budget, or once a head
  // somewhere has waited for room in it, closes partial heads past their
  // grace, those holding most first, oldest first among equals, until the
  // process is well within the budget again; the pass is logged when it closed
  // any.
  void watchMemory(std::chrono::steady_clock::time_point now) {
    if (now >= nextPass_) memoryPass(now);
  }
  // About once a second: notes how far each body in progress has come.
  void noteBodyRates(std::chrono::steady_clock::time_point now);
  // Lends c the rate of the body it starts reading, and takes it back at the
  // body's end.
  void lendRate(Connection& c, std::chrono::steady_clock::time_point now);
  void takeRate(Connection& c);

private:
  // Closes up to n bodies in progress that arrive below the floor, slowest
  // first, then oldest first; how many it closed.
  std::size_t closeSlowBodies(std::size_t n, std::chrono::steady_clock::time_point now);
  // watchMemory's pass, once its period is over.
  void memoryPass(std::chrono::steady_clock::time_point now);
  void relieveMemory();

  ReliefTarget& loop_;
  const RoomPolicy& policy_;
  std::vector<Connection*> candidates_; // relieveMemory's working copy
  // Body rates given back by connections whose body has ended, for the next
  // ones.
  std::vector<std::unique_ptr<BodyRate>> spareRates_;
  std::chrono::steady_clock::time_point nextPass_;
  std::uint64_t shortagesSeen_ = 0;
};

} // namespace http
