#include "server/io/event_loop.hpp"

#include "server/io/buffer_pool.hpp"
#include "server/io/connection.hpp"
#include "server/io/descriptor_budget.hpp"
#include "server/io/event_loop_backends.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/turn_output.hpp"

#include <algorithm>
#include <cerrno>

#ifdef HITHERE_HAVE_VALGRIND
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <sys/eventfd.h>
#include <unistd.h>

namespace http {

namespace {

constexpr auto kTrimEvery = std::chrono::seconds(1);
// How often a head waiting for room in the memory budget tries again.
constexpr auto kMemoryRetry = std::chrono::milliseconds(50);
// How often, at most, the memory relief looks over the partial heads.
constexpr auto kReliefEvery = std::chrono::milliseconds(50);
// How often a clean stop looks for new connections that have not sent anything.
constexpr int kDrainTickMs = 50;
// Body rates a loop keeps for reuse once their bodies have ended.
constexpr std::size_t kSpareRates = 64;
// How long, at most, a loop with parked coroutines waits for completions or
// events: a quiet loop lets them go soon after their grace turn.
constexpr auto kParkedWait = std::chrono::milliseconds(1);

bool later(const auto& a, const auto& b) { return a.at > b.at; }

} // namespace

// ---- EventLoop

std::unique_ptr<EventLoop> EventLoop::create(Backend wanted, const RouteTable& routes,
                                             std::string* text) {
  // A loop that could not be set up is none; why says why.
  auto ready = [](std::unique_ptr<EventLoop> loop, std::string* why) {
    std::string err = loop->setUp();
    if (err.empty()) return loop;
    if (why != nullptr) *why = std::move(err);
    return std::unique_ptr<EventLoop>();
  };
  std::string why;
  // valgrind does not follow a ring's shared queues: the automatic choice is
  // epoll there.
  if (wanted == Backend::Auto && RUNNING_ON_VALGRIND) wanted = Backend::Epoll;
  if (wanted != Backend::Epoll) {
    if (auto loop = ready(newUringLoop(routes), &why)) return loop;
    if (wanted == Backend::Uring) {
      if (text != nullptr) *text = why;
      return nullptr;
    }
  }
  return ready(newEpollLoop(routes), text);
}

void AgeList::append(Connection& c, std::chrono::steady_clock::time_point since) {
  c.ageList = this;
  c.since = since;
  c.older = newest;
  c.newer = nullptr;
  if (newest != nullptr) newest->newer = &c;
  else oldest = &c;
  newest = &c;
}

void AgeList::remove(Connection& c) {
  if (c.older != nullptr) c.older->newer = c.newer;
  else oldest = c.newer;
  if (c.newer != nullptr) c.newer->older = c.older;
  else newest = c.older;
  c.older = c.newer = nullptr;
  c.ageList = nullptr;
}

EventLoop::EventLoop(const RouteTable& routes)
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), routes_(routes) {
  // The per-turn lists swap their storage each turn: room up front for both.
  for (auto* v : {&sendList_, &sending_, &graveyard_, &heldSends_, &releasedSends_}) v->reserve(64);
  for (auto* v : {&afterDumps_, &heldWaiters_, &releasedWaiters_}) v->reserve(64);
  resuming_.reserve(64);
  timers_.reserve(64);
}

EventLoop::~EventLoop() {
  // Coroutines first: their frames still refer to their connections.
  for (Connection* c = first_; c != nullptr; c = c->next) c->task.reset();
  while (first_ != nullptr) {
    Connection* c = first_;
    first_ = c->next;
    if (c->fd >= 0) {
      ::close(c->fd);
      if (policy_.budget != nullptr) policy_.budget->closed();
    }
    delete c;
  }
  for (Connection* c : graveyard_) delete c;
  for (auto& [fd, addr] : inbox_) {
    ::close(fd);
    if (policy_.budget != nullptr) policy_.budget->closed();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventLoop::adopt(int fd, std::string remoteAddr) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = inbox_.empty();
    inbox_.emplace_back(fd, std::move(remoteAddr));
  }
  std::uint64_t one = 1;
  if (wake && ::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is saturated: the loop is woken anyway.
  }
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // As above.
  }
}

void EventLoop::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // As in adopt().
  }
}

void EventLoop::reclaim(std::size_t n) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = inbox_.empty() && reclaimRounds_ == 0;
    reclaim_ += n;
    ++reclaimRounds_;
  }
  std::uint64_t one = 1;
  if (wake && ::write(wakeFd_, &one, sizeof one) < 0) {
    // As in adopt().
  }
}

void EventLoop::takeAdopted() {
  std::vector<std::pair<int, std::string>> taken;
  std::size_t toClose, rounds;
  bool wasDraining;
  {
    std::lock_guard lock(mutex_);
    taken.swap(inbox_);
    stopSeen_ = stopping_;
    wasDraining = drainSeen_;
    drainSeen_ = draining_;
    toClose = std::exchange(reclaim_, 0);
    rounds = std::exchange(reclaimRounds_, 0);
  }
  // What each connection has read when the stop begins bounds the requests it
  // still serves (those handed over from now on have read nothing yet).
  if (drainSeen_ && !wasDraining)
    for (Connection* c = first_; c != nullptr; c = c->next) c->stopMark = c->in.received();
  // Room first: the connections handed over now are the newest of all.
  ReliefTally closed;
  if (toClose > 0) closed = makeRoom(toClose);
  if (policy_.budget != nullptr)
    for (; rounds > 0; --rounds) policy_.budget->roundDone(std::exchange(closed, {}));
  for (auto& [fd, addr] : taken) {
    Connection* c = newConnection(fd, std::move(addr)).release();
    c->next = first_;
    if (first_ != nullptr) first_->prev = c;
    first_ = c;
    attach(*c);
    relist(*c);
  }
}

void EventLoop::run() {
  woke();
  beginTurnOutput(wakeFd_);
  nextTrim_ = std::chrono::steady_clock::now() + kTrimEvery;
  armWake();
  takeAdopted();
  while (!stopSeen_) {
    endTurn();
    if (drainSeen_ && drainStep()) break;
    int timeout = timeoutMs();
    if (drainSeen_ && (timeout < 0 || timeout > kDrainTickMs)) timeout = kDrainTickMs;
    wait(timeout);
    runTimers();
    auto now = std::chrono::steady_clock::now();
    if (!memoryWaiters_.empty() && now >= nextMemoryRetry_) retryMemoryWaiters();
    if (now >= nextRelief_) {
      // Near the budget, or a head somewhere waits for room in it.
      const MemoryBudget& budget = memoryBudget();
      const std::uint64_t shortages = budget.shortages();
      if (budget.nearLimit() || shortages != shortagesSeen_) relieveMemory();
      shortagesSeen_ = shortages;
      nextRelief_ = now + kReliefEvery;
    }
    if (now >= nextTrim_) {
      FrameStore::trimIdle();
      trimIdleOutput();
      trimIdle();
      trimIdlePages();
      noteBodyRates(now);
      if (policy_.budget != nullptr) policy_.budget->reliefLog().flush();
      nextTrim_ = now + kTrimEvery;
    }
    releaseParked(false);
  }
  endTurn();
  // What waits for the last dumps leaves once they are written.
  endTurnOutput();
  endTurn();
}

void EventLoop::endTurn() {
  std::vector<Connection*>& sending = sending_;
  auto& waiting = resuming_;
  do {
    // The dumps of this turn's requests go out before their answers and closes;
    // those of connections whose dumps wait for the writer thread are held.
    flushTurnOutput();
    if (turnOutputWritten() != dumpsWritten_) {
      dumpsWritten_ = turnOutputWritten();
      releaseHeld();
    }
    waiting.swap(afterDumps_);
    for (auto [c, h] : waiting) {
      if (c->dumpSeq > dumpsWritten_) heldWaiters_.emplace_back(c, h);
      else resume(*c, h);
    }
    waiting.clear();
    sending.swap(sendList_);
    for (Connection* c : sending) {
      c->sendListed = false;
      if (!c->buried) send(*c);
    }
    sending.clear();
  } while (!sendList_.empty() || !afterDumps_.empty());
  for (Connection* c : graveyard_) delete c;
  graveyard_.clear();
}

bool EventLoop::holdSend(Connection& c) {
  if (c.dumpSeq <= dumpsWritten_) return false;
  if (!c.sendListed) {
    c.sendListed = true;
    heldSends_.push_back(&c);
  }
  return true;
}

void EventLoop::releaseHeld() {
  auto& waiters = releasedWaiters_;
  waiters.swap(heldWaiters_);
  for (auto [c, h] : waiters) {
    if (c->dumpSeq <= dumpsWritten_) resume(*c, h);
    else if (!c->buried) heldWaiters_.emplace_back(c, h);
  }
  waiters.clear();
  auto& sends = releasedSends_;
  sends.swap(heldSends_);
  for (Connection* c : sends) {
    if (c->buried) continue;
    c->sendListed = false;
    // Held again if its coroutine has queued a dump since.
    send(*c);
  }
  sends.clear();
}

void EventLoop::wantSend(Connection& c) {
  if (c.sendListed || c.buried) return;
  c.sendListed = true;
  sendList_.push_back(&c);
}

void EventLoop::awaitInput(Connection& c, std::coroutine_handle<> h) {
  c.inputWaiter = h;
  wantInput(c);
}

void EventLoop::park(Connection& c, std::coroutine_handle<> h) {
  c.parked = true;
  awaitInput(c, h);
  relist(c);
}

void EventLoop::releaseParked(bool all) {
  const auto mark = all ? now_ : std::exchange(parkMark_, now_);
  while (Connection* c = parked_.oldest) {
    if (c->since > mark) break;
    const auto since = c->since;
    parked_.remove(*c);
    c->parked = false;
    // Idle since it parked (or since its answer left, if that was later).
    if (c->out.idle() || c->out.failed()) idle_.append(*c, since);
    if (c->inputWaiter) resume(*c, std::exchange(c->inputWaiter, nullptr));
    // Input it found after all keeps it busy.
    if (c->task) relist(*c);
  }
}

void EventLoop::awaitDrain(Connection& c, std::coroutine_handle<> h) { c.drainWaiter = h; }

void EventLoop::afterDumps(Connection& c, std::coroutine_handle<> h) {
  afterDumps_.emplace_back(&c, h);
}

void EventLoop::sleepFor(Connection& c, std::chrono::milliseconds d, std::coroutine_handle<> h) {
  timers_.push_back({std::chrono::steady_clock::now() + d, &c, h});
  std::push_heap(timers_.begin(), timers_.end(), later<Timer, Timer>);
}

int EventLoop::timeoutMs() {
  auto now = std::chrono::steady_clock::now();
  auto until = nextTrim_;
  if (!timers_.empty()) until = std::min(until, timers_.front().at);
  if (!memoryWaiters_.empty()) until = std::min(until, nextMemoryRetry_);
  if (parked_.oldest != nullptr) until = std::min(until, now + kParkedWait);
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(ms);
}

void EventLoop::runTimers() {
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.front().at <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), later<Timer, Timer>);
    Timer t = timers_.back();
    timers_.pop_back();
    resume(*t.c, t.h);
  }
}

void EventLoop::inputArrived(Connection& c, bool readerChanged) {
  if (!c.task) {
    startServing(c);
  } else if (readerChanged && c.inputWaiter) {
    if (c.parked) {
      // Its next request: busy again.
      c.parked = false;
      relist(c);
    }
    resume(c, std::exchange(c.inputWaiter, nullptr));
  }
}

std::size_t EventLoop::inputCharged(const Connection& c) const { return c.in.charged(); }

void EventLoop::dropInput(Connection& c) { c.in.dropAll(); }

void EventLoop::outputDone(Connection& c) {
  if (c.drainWaiter) {
    resume(c, std::exchange(c.drainWaiter, nullptr));
    return;
  }
  if (!c.task) c.out.releaseIfEmpty();
  // A parked coroutine's client can send its next request only once it has
  // the answer: its turn of grace starts again now.
  if (c.parked && c.ageList == &parked_) parked_.remove(c);
  // An answer that was still leaving kept the connection off its age list.
  relist(c);
}

void EventLoop::startServing(Connection& c) {
  // The coroutine marks the connection no longer fresh as it starts.
  c.task.emplace(serveWhileBusy(c, routes_));
  // Busy now: out of the idle list (a head read at once never joins the heads').
  relist(c);
  resume(c, c.task->handle());
}

void EventLoop::resume(Connection& c, std::coroutine_handle<> h) {
  const std::uint64_t queued = turnOutputQueued();
  h.resume();
  // A dump it queued holds its output until it is written.
  if (const std::uint64_t now = turnOutputQueued(); now != queued) c.dumpSeq = now;
  if (c.task && c.task->done()) taskEnded(c);
}

void EventLoop::taskEnded(Connection& c) {
  const bool failed = c.task->failed();
  c.task.reset();
  if (c.closing || failed || c.in.ended()) {
    c.inputWaiter = c.drainWaiter = nullptr;
    detach(c);
    return;
  }
  wantInput(c); // idle: the next request's bytes start a new coroutine
  relist(c);
}

void EventLoop::headStarted(Connection& c) {
  c.readingHead = true;
  relist(c);
}

void EventLoop::headEnded(Connection& c) {
  c.readingHead = false;
  relist(c);
}

void EventLoop::bodyStarted(Connection& c) {
  c.readingBody = true;
  if (!c.bodyRate) {
    if (spareRates_.empty()) {
      c.bodyRate = std::make_unique<BodyRate>();
    } else {
      c.bodyRate = std::move(spareRates_.back());
      spareRates_.pop_back();
    }
  }
  c.bodyRate->start(now_, c.in.received());
  relist(c);
}

void EventLoop::bodyEnded(Connection& c) {
  if (!c.readingBody) return;
  c.readingBody = false;
  if (spareRates_.size() < kSpareRates) spareRates_.push_back(std::move(c.bodyRate));
  else c.bodyRate.reset();
  relist(c);
}

void EventLoop::relist(Connection& c) {
  AgeList* want = nullptr;
  if (c.fd >= 0 && !c.buried) {
    // A body's rate is followed from its start to its end, whatever its
    // connection sends meanwhile.
    if (c.readingBody) {
      want = &bodies_;
    } else if (c.parked) {
      want = &parked_;
    } else if (c.out.idle() || c.out.failed()) {
      // A connection whose answer is still leaving is busy: it is in no list.
      if (!c.task) want = &idle_;
      else if (c.readingHead) want = &heads_;
    }
  }
  if (c.ageList == want) return;
  if (c.ageList != nullptr) c.ageList->remove(c);
  if (want != nullptr) want->append(c, now_);
}

ReliefTally EventLoop::makeRoom(std::size_t n) {
  const auto now = std::chrono::steady_clock::now();
  auto closeOldest = [&](AgeList& list, std::chrono::milliseconds grace) {
    std::size_t closed = 0;
    while (n > 0 && list.oldest != nullptr && list.oldest->since + grace <= now) {
      // An idle connection has no coroutine; a partial head's waits and is
      // dropped.
      dropPartialHead(*list.oldest);
      --n;
      ++closed;
    }
    return closed;
  };
  ReliefTally closed;
  closed.idle = closeOldest(idle_, policy_.idleGrace);
  closed.heads = closeOldest(heads_, policy_.headGrace);
  if (n > 0) closed.bodies = closeSlowBodies(n, now);
  return closed;
}

std::size_t EventLoop::closeSlowBodies(std::size_t n, std::chrono::steady_clock::time_point now) {
  struct Slow {
    std::uint64_t perSecond;
    Connection* c;
  };
  std::vector<Slow> slow;
  for (Connection* c = bodies_.oldest; c != nullptr; c = c->newer) {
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
  for (const Slow& s : slow) dropBody(*s.c);
  return slow.size();
}

void EventLoop::dropBody(Connection& c) {
  c.out.fail();
  c.in.setError(ECONNRESET);
  detach(c);
  // The coroutine goes on to its end as after a reset: whoever reads the body
  // (the dump) sees the read fail and logs it, and the answer goes nowhere.
  resume(c, std::exchange(c.inputWaiter, nullptr));
}

void EventLoop::noteBodyRates(std::chrono::steady_clock::time_point now) {
  for (Connection* c = bodies_.oldest; c != nullptr; c = c->newer)
    c->bodyRate->note(now, c->in.received(), policy_.bodyWindow);
}

void EventLoop::dropPartialHead(Connection& c) {
  detach(c);
  // Its request never came whole, so nothing is answered.
  c.inputWaiter = c.memoryWaiter = nullptr;
  c.parked = false;
  c.task.reset();
}

void EventLoop::waitForMemory(Connection& c, std::coroutine_handle<> h) {
  if (memoryWaiters_.empty()) nextMemoryRetry_ = std::chrono::steady_clock::now() + kMemoryRetry;
  c.memoryWaiter = h;
  c.memoryListed = true;
  memoryWaiters_.push_back(&c);
}

void EventLoop::retryMemoryWaiters() {
  std::vector<Connection*>& retrying = memoryRetrying_;
  retrying.swap(memoryWaiters_);
  for (Connection* c : retrying) c->memoryListed = false;
  for (Connection* c : retrying)
    if (c->memoryWaiter) resume(*c, std::exchange(c->memoryWaiter, nullptr));
  retrying.clear();
}

void EventLoop::relieveMemory() {
  MemoryBudget& budget = memoryBudget();
  const auto now = std::chrono::steady_clock::now();
  std::vector<Connection*>& old = reliefCandidates_;
  for (Connection* c = heads_.oldest; c != nullptr && c->since + policy_.headGrace <= now;
       c = c->newer)
    if (inputCharged(*c) > 0) old.push_back(c);
  // Buffers grow by doubling, so many are of one size: among those, age decides.
  std::stable_sort(old.begin(), old.end(), [this](const Connection* a, const Connection* b) {
    return inputCharged(*a) > inputCharged(*b);
  });
  const std::size_t used = budget.used();
  ReliefTally closed;
  for (Connection* c : old) {
    if (budget.relieved()) break;
    dropPartialHead(*c);
    // Its input is nobody's now: the budget gets it back at once.
    dropInput(*c);
    ++closed.heads;
  }
  old.clear();
  if (policy_.budget != nullptr)
    policy_.budget->reliefLog().pass(ReliefReason::MemoryBudget, closed, used, budget.limit());
}

bool EventLoop::drainStep() {
  // Waiting for a next request is over: those without one close below.
  releaseParked(true);
  const auto now = std::chrono::steady_clock::now();
  for (Connection* c = first_; c != nullptr;) {
    Connection* next = c->next;
    // Between requests with nothing left to send. One that arrived, or had
    // its last answer, less than kIdleGrace ago may still have its next
    // request on the way (a client pipelining requests without pause, a new
    // connection with its first): it gets the rest of that time for it.
    const bool idle = c->fd >= 0 && !c->task && (c->out.idle() || c->out.failed());
    if (idle && !(c->ageList == &idle_ && c->since + kIdleGrace > now)) {
      // A client may be sending its next request right now: it gets an end
      // of stream after its answers, not a reset that would lose them.
      if (c->in.ended() || c->out.failed()) {
        detach(*c);
      } else {
        c->task.emplace(closeIdleLingering(*c));
        relist(*c);
        resume(*c, c->task->handle());
      }
    }
    c = next;
  }
  return first_ == nullptr;
}

void EventLoop::detach(Connection& c) {
  if (c.ageList != nullptr) c.ageList->remove(c);
  if (c.fd >= 0 && policy_.budget != nullptr) policy_.budget->closed();
  closeSocket(c);
}

void EventLoop::bury(Connection& c) {
  if (c.buried) return;
  c.buried = true;
  if (c.memoryListed) std::erase(memoryWaiters_, &c);
  if (c.dumpSeq > dumpsWritten_) {
    std::erase(heldSends_, &c);
    std::erase_if(heldWaiters_, [&](const auto& w) { return w.first == &c; });
  }
  if (c.prev != nullptr) c.prev->next = c.next;
  else first_ = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  graveyard_.push_back(&c);
}

} // namespace http
