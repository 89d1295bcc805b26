#include "server/io/event_loop.hpp"

#include "server/io/buffer_pool.hpp"
#include "server/io/clean_stop.hpp"
#include "server/io/connection.hpp"
#include "server/io/descriptor_budget.hpp"
#include "server/io/event_loop_backends.hpp"
#include "server/io/file_work.hpp"
#include "server/io/loop_wake.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/turn_output.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#ifdef HITHERE_HAVE_VALGRIND
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <unistd.h>

namespace http {

namespace {

constexpr auto kTrimEvery = std::chrono::seconds(1);
// How often a head waiting for room in the memory budget tries again.
constexpr auto kMemoryRetry = std::chrono::milliseconds(50);
// How long, at most, a loop with parked coroutines waits for completions or
// events: a quiet loop lets them go soon after their grace turn.
constexpr auto kParkedWait = std::chrono::milliseconds(1);

bool later(const auto& a, const auto& b) { return a.at > b.at; }

// The connection whose loop side s is: every loop side is a connection's.
Connection& conn(LoopSide& s) { return static_cast<Connection&>(s); }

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

EventLoop::EventLoop(const RouteTable& routes) : wakeFd_(openLoopWake()), routes_(routes) {
  // The per-turn lists swap their storage each turn: room up front for both.
  for (auto* v : {&sendList_, &sending_, &graveyard_, &heldSends_, &releasedSends_}) v->reserve(64);
  for (auto* v : {&afterDumps_, &heldWaiters_, &releasedWaiters_}) v->reserve(64);
  resuming_.reserve(64);
  timers_.reserve(64);
  if (TurnStats::wanted()) stats_ = std::make_unique<TurnStats>();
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
  // And those its coroutines left as they went.
  settleFileWork();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventLoop::adopt(int fd, std::string remoteAddr) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = inbox_.empty();
    inbox_.emplace_back(fd, std::move(remoteAddr));
  }
  if (wake) wakeLoop(wakeFd_);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeLoop(wakeFd_);
}

void EventLoop::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  wakeLoop(wakeFd_);
}

void EventLoop::reclaim(std::size_t n) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = inbox_.empty() && reclaimRounds_ == 0;
    reclaim_ += n;
    ++reclaimRounds_;
  }
  if (wake) wakeLoop(wakeFd_);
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
    for (Connection* c = first_; c != nullptr; c = c->next) markStop(*c);
  // Room first: the connections handed over now are the newest of all.
  ReliefTally closed;
  if (toClose > 0) closed = relief_.makeRoom(toClose);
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
  takeOutsideSignals();
}

void EventLoop::run() {
  woke();
  beginTurnOutput(wakeFd_);
  queuedCount_ = &turnOutputQueuedCount();
  beginFileWork();
  nextTrim_ = std::chrono::steady_clock::now() + kTrimEvery;
  armWake();
  takeAdopted();
  while (!stopSeen_) {
    endTurn();
    if (stats_) stats_->turnEnded(std::chrono::steady_clock::now());
    if (drainSeen_ && drainStep()) break;
    int timeout = timeoutMs();
    if (drainSeen_ && (timeout < 0 || timeout > kDrainTickMs)) timeout = kDrainTickMs;
    wait(timeout);
    runTimers();
    if (!fileWaits_.empty()) takeFileWrites();
    expireOutsideWaits();
    // The turn's own time (when the wait returned) is good enough for what
    // runs about once a second or after tens of milliseconds: one turn late
    // at most, and a wait that timed out for it woke after its time.
    const auto now = now_;
    if (!memoryWaiters_.empty() && now >= nextMemoryRetry_) retryMemoryWaiters();
    relief_.watchMemory(now);
    if (now >= nextTrim_) {
      FrameStore::trimIdle();
      trimIdleOutput();
      trimIdle();
      trimIdlePages();
      relief_.noteBodyRates(now);
      if (policy_.budget != nullptr) policy_.budget->reliefLog().flush();
      nextTrim_ = now + kTrimEvery;
    }
    releaseParked(false);
  }
  endTurn();
  // What waits for the last dumps leaves once they are written.
  endTurnOutput();
  endTurn();
  // The files its connections left to the file thread are closed when it ends.
  endFileWork();
  settleFileWork();
  queuedCount_ = nullptr;
  if (stats_) stats_->writeToLog(backend() == Backend::Uring ? "io_uring" : "epoll");
}

void EventLoop::endTurn() {
  std::vector<Connection*>& sending = sending_;
  auto& waiting = resuming_;
  do {
    // The dumps of this turn's requests go out before their answers and closes;
    // those of connections whose dumps wait for the writer thread are held.
    if (const std::uint64_t written = flushTurnOutput(); written != dumpsWritten_) {
      dumpsWritten_ = written;
      // Most turns' dumps are written before their answers are sent: nothing waits.
      if (!heldWaiters_.empty() || !heldSends_.empty()) releaseHeld();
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
      if (c->buried) continue;
      if (stats_) stats_->sendSubmitted();
      send(*c);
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

void EventLoop::wantSend(LoopSide& s) {
  Connection& c = conn(s);
  if (c.sendListed || c.buried) return;
  c.sendListed = true;
  sendList_.push_back(&c);
}

void EventLoop::awaitInput(LoopSide& c, std::coroutine_handle<> h) {
  c.inputWaiter = h;
  wantInput(c);
}

void EventLoop::park(LoopSide& s, std::coroutine_handle<> h) {
  Connection& c = conn(s);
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
    if (c->out.idle() || c->out.failed()) relief_.idle.append(*c, since);
    if (c->inputWaiter) resume(*c, std::exchange(c->inputWaiter, nullptr));
    // Input it found after all keeps it busy.
    if (c->task) relist(*c);
  }
}

void EventLoop::awaitDrain(LoopSide& c, std::coroutine_handle<> h) { c.drainWaiter = h; }

void EventLoop::afterDumps(LoopSide& c, std::coroutine_handle<> h) {
  afterDumps_.emplace_back(&conn(c), h);
}

void EventLoop::sleepFor(LoopSide& c, std::chrono::milliseconds d, std::coroutine_handle<> h) {
  timers_.push_back({std::chrono::steady_clock::now() + d, &conn(c), h});
  std::push_heap(timers_.begin(), timers_.end(), later<Timer, Timer>);
}

int EventLoop::timeoutMs() {
  // The clock is read again only for the deadlines a handler or a waiting
  // head counts on; the trim and a parked connection's grace are measured
  // from when this turn woke.
  const bool exact = !timers_.empty() || !memoryWaiters_.empty() || !outsideWaits_.empty();
  const auto now = exact ? std::chrono::steady_clock::now() : now_;
  auto until = nextTrim_;
  if (!timers_.empty()) until = std::min(until, timers_.front().at);
  if (!memoryWaiters_.empty()) until = std::min(until, nextMemoryRetry_);
  if (parked_.oldest != nullptr) until = std::min(until, now + kParkedWait);
  if (!outsideWaits_.empty()) until = std::min(until, *outsideDeadline());
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(ms);
}

void EventLoop::runTimers() {
  if (timers_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.front().at <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), later<Timer, Timer>);
    Timer t = timers_.back();
    timers_.pop_back();
    resume(*t.c, t.h);
  }
}

void EventLoop::inputArrived(Connection& c, bool readerChanged) {
  if (stats_) stats_->inputServed(std::chrono::steady_clock::now());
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
  const std::uint64_t& count = queuedCount_ != nullptr ? *queuedCount_ : turnOutputQueuedCount();
  const std::uint64_t queued = count;
  h.resume();
  // A dump it queued holds its output until it is written.
  if (const std::uint64_t now = count; now != queued) c.dumpSeq = now;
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

void EventLoop::headStarted(LoopSide& c) {
  c.readingHead = true;
  relist(conn(c));
}

void EventLoop::headEnded(LoopSide& c) {
  c.readingHead = false;
  relist(conn(c));
}

void EventLoop::bodyStarted(LoopSide& s) {
  Connection& c = conn(s);
  c.readingBody = true;
  relief_.lendRate(c, now_);
  relist(c);
}

void EventLoop::bodyEnded(LoopSide& s) {
  Connection& c = conn(s);
  if (!c.readingBody) return;
  c.readingBody = false;
  relief_.takeRate(c);
  relist(c);
}

void EventLoop::relist(Connection& c) {
  AgeList* want = nullptr;
  if (c.fd >= 0 && !c.buried) {
    // A body's rate is followed from its start to its end, whatever its
    // connection sends meanwhile.
    if (c.readingBody) {
      want = &relief_.bodies;
    } else if (c.parked) {
      want = &parked_;
    } else if (c.out.idle() || c.out.failed()) {
      // A connection whose answer is still leaving is busy: it is in no list.
      if (!c.task) want = &relief_.idle;
      else if (c.readingHead) want = &relief_.heads;
    }
  }
  if (c.ageList == want) return;
  if (c.ageList != nullptr) c.ageList->remove(c);
  if (want != nullptr) want->append(c, now_);
}

void EventLoop::dropBody(Connection& c) {
  c.out.fail();
  c.in.setError(ECONNRESET);
  detach(c);
  // The coroutine goes on to its end as after a reset: whoever reads the body
  // (the dump) sees the read fail and logs it, and the answer goes nowhere.
  // One that waits for a write of the body's file goes on once that is done.
  std::coroutine_handle<> h = std::exchange(c.inputWaiter, nullptr);
  if (!h) h = finishFileWait(c);
  if (h) resume(c, h);
}

void EventLoop::dropPartialHead(Connection& c) {
  detach(c);
  // Its request never came whole, so nothing is answered.
  c.inputWaiter = c.memoryWaiter = nullptr;
  c.parked = false;
  c.task.reset();
}

void EventLoop::waitForMemory(LoopSide& c, std::coroutine_handle<> h) {
  if (memoryWaiters_.empty()) nextMemoryRetry_ = std::chrono::steady_clock::now() + kMemoryRetry;
  c.memoryWaiter = h;
  c.memoryListed = true;
  memoryWaiters_.push_back(&conn(c));
}

void EventLoop::awaitFileWrite(LoopSide& c, FileWrite& w, std::coroutine_handle<> h) {
  fileWaits_.push_back({&conn(c), &w, h});
  w.wakeWhenDone(wakeFd_);
}

void EventLoop::takeFileWrites() {
  std::vector<FileWait>& taking = fileWaitsTaking_;
  taking.swap(fileWaits_);
  for (const FileWait& f : taking) {
    if (f.w->done()) resume(*f.c, f.h);
    else fileWaits_.push_back(f);
  }
  taking.clear();
}

std::coroutine_handle<> EventLoop::finishFileWait(Connection& c) {
  const auto at = std::find_if(fileWaits_.begin(), fileWaits_.end(),
                               [&](const FileWait& f) { return f.c == &c; });
  if (at == fileWaits_.end()) return nullptr;
  // One write of at most a buffer's bytes: bounded by the file.
  while (!at->w->done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const std::coroutine_handle<> h = at->h;
  fileWaits_.erase(at);
  return h;
}

void EventLoop::retryMemoryWaiters() {
  std::vector<Connection*>& retrying = memoryRetrying_;
  retrying.swap(memoryWaiters_);
  for (Connection* c : retrying) c->memoryListed = false;
  for (Connection* c : retrying)
    if (c->memoryWaiter) resume(*c, std::exchange(c->memoryWaiter, nullptr));
  retrying.clear();
}

bool EventLoop::drainStep() {
  // Waiting for a next request is over: those without one close below. So is
  // a handler's wait for an outside event: it ends its answer.
  releaseParked(true);
  stopOutsideWaits();
  const auto now = std::chrono::steady_clock::now();
  for (Connection* c = first_; c != nullptr;) {
    Connection* next = c->next;
    switch (stopStep(*c, relief_.idle, now)) {
    case StopStep::Wait: break;
    case StopStep::Close: detach(*c); break;
    case StopStep::Linger:
      c->task.emplace(closeIdleLingering(*c));
      relist(*c);
      resume(*c, c->task->handle());
      break;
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
  // Its coroutine ends with it, waiting or not.
  if (!fileWaits_.empty()) std::erase_if(fileWaits_, [&](const FileWait& f) { return f.c == &c; });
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
