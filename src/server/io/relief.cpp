#include "server/io/relief.hpp"

#include "server/io/body.hpp"
#include "server/io/connection_state.hpp"
#include "server/io/descriptor_budget.hpp"
#include "server/io/memory_budget.hpp"

#include <algorithm>

namespace http {

namespace {

// How often, at most, the memory relief looks over the partial heads.
constexpr auto kReliefEvery = std::chrono::milliseconds(50);
// Body rates a loop keeps for reuse once their bodies have ended.
constexpr std::size_t kSpareRates = 64;

} // namespace

ReliefTally Relief::makeRoom(std::size_t n) {
  const auto now = std::chrono::steady_clock::now();
  auto closeOldest = [&](AgeList& list, std::chrono::milliseconds grace) {
    std::size_t closed = 0;
    while (n > 0 && list.oldest != nullptr && list.oldest->since + grace <= now) {
      // An idle connection has no coroutine; a partial head's waits and is
      // dropped.
      loop_.dropPartialHead(*list.oldest);
      --n;
      ++closed;
    }
    return closed;
  };
  ReliefTally closed;
  closed.idle = closeOldest(idle, policy_.idleGrace);
  closed.heads = closeOldest(heads, policy_.headGrace);
  if (n > 0) closed.bodies = closeSlowBodies(n, now);
  return closed;
}

std::size_t Relief::closeSlowBodies(std::size_t n, std::chrono::steady_clock::time_point now) {
  struct Slow {
    std::uint64_t perSecond;
    Connection* c;
  };
  std::vector<Slow> slow;
  for (Connection* c = bodies.oldest; c != nullptr; c = c->newer) {
    // Only a body whose reader waits for the client's next bytes: one that
    // waits on the server (its answer leaving, a file being written) is not
    // slow by its client's doing.
    if (!c->inputWaiter || !c->out.idle() || c->body == nullptr || !c->body->inProgress()) continue;
    auto rate =
        c->bodyRate->perSecond(now, c->in.received(), policy_.bodyWindow, policy_.bodyGrace);
    if (rate && *rate < policy_.bodyFloor) slow.push_back({*rate, c});
  }
  // The list is oldest first, and the sort keeps that order among equals.
  std::stable_sort(slow.begin(), slow.end(),
                   [](const Slow& a, const Slow& b) { return a.perSecond < b.perSecond; });
  if (slow.size() > n) slow.resize(n);
  for (const Slow& s : slow) loop_.dropBody(*s.c);
  return slow.size();
}

void Relief::memoryPass(std::chrono::steady_clock::time_point now) {
  // Near the budget, or a head somewhere waits for room in it.
  const MemoryBudget& budget = memoryBudget();
  const std::uint64_t shortages = budget.shortages();
  if (budget.nearLimit() || shortages != shortagesSeen_) relieveMemory();
  shortagesSeen_ = shortages;
  nextPass_ = now + kReliefEvery;
}

void Relief::relieveMemory() {
  MemoryBudget& budget = memoryBudget();
  const auto now = std::chrono::steady_clock::now();
  std::vector<Connection*>& old = candidates_;
  for (Connection* c = heads.oldest; c != nullptr && c->since + policy_.headGrace <= now;
       c = c->newer)
    if (loop_.inputCharged(*c) > 0) old.push_back(c);
  // Buffers grow by doubling, so many are of one size: among those, age decides.
  std::stable_sort(old.begin(), old.end(), [this](const Connection* a, const Connection* b) {
    return loop_.inputCharged(*a) > loop_.inputCharged(*b);
  });
  const std::size_t used = budget.used();
  ReliefTally closed;
  for (Connection* c : old) {
    if (budget.relieved()) break;
    loop_.dropPartialHead(*c);
    // Its input is nobody's now: the budget gets it back at once.
    loop_.dropInput(*c);
    ++closed.heads;
  }
  old.clear();
  if (policy_.budget != nullptr)
    policy_.budget->reliefLog().pass(ReliefReason::MemoryBudget, closed, used, budget.limit());
}

void Relief::noteBodyRates(std::chrono::steady_clock::time_point now) {
  for (Connection* c = bodies.oldest; c != nullptr; c = c->newer)
    c->bodyRate->note(now, c->in.received(), policy_.bodyWindow);
}

void Relief::lendRate(Connection& c, std::chrono::steady_clock::time_point now) {
  if (!c.bodyRate) {
    if (spareRates_.empty()) {
      c.bodyRate = std::make_unique<BodyRate>();
    } else {
      c.bodyRate = std::move(spareRates_.back());
      spareRates_.pop_back();
    }
  }
  c.bodyRate->start(now, c.in.received());
}

void Relief::takeRate(Connection& c) {
  if (spareRates_.size() < kSpareRates) spareRates_.push_back(std::move(c.bodyRate));
  else c.bodyRate.reset();
}

} // namespace http
