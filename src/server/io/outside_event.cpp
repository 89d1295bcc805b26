#include "server/io/outside_event.hpp"

#include "server/io/connection_state.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/loop_wake.hpp"
#include "server/io/response_sink.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

// A wait is in up to three places: its event's list of waiters (until the
// event is notified), its loop's list of notified waits (from the notify until
// the loop takes it), and its loop's list of suspended waits (for its timeout
// and the stop). Whoever ends it (the loop for a notify, a timeout or a stop;
// the connection's input for a close) takes it out of all three before the
// coroutine goes on, and so does its destructor when the coroutine is
// destroyed while it waits. A notify runs with the event locked and takes the
// loop's lock inside; the loop takes the event's lock only on its own, never
// inside its own lock.

namespace http {

OutsideWait::OutsideWait(Connection& conn, OutsideEvent* event, std::uint64_t seenCount,
                         std::chrono::steady_clock::time_point until)
    // Every loop a connection knows is an EventLoop.
    : c(conn), loop(static_cast<EventLoop&>(conn.loop)), ev(event), seen(seenCount),
      deadline(until) {}

OutsideWait::~OutsideWait() {
  // The coroutine was destroyed while it waited (its loop is going away).
  loop.endOutsideWait(*this);
}

bool OutsideWait::await_suspend(std::coroutine_handle<> handle) {
  return loop.beginOutsideWait(*this, handle);
}

std::optional<WaitEnd> OutsideWait::await_resume() {
  loop.endOutsideWait(*this);
  if (!finished) return std::nullopt;
  return end;
}

void OutsideEvent::notify() {
  std::lock_guard lock(mutex_);
  ++count_;
  // Each waiter is posted once: it waits for no more than one notify.
  for (OutsideWait* w : waiters_) w->loop.postOutside(*w);
  waiters_.clear();
}

std::uint64_t OutsideEvent::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// ---- the loop's side

bool EventLoop::beginOutsideWait(OutsideWait& w, std::coroutine_handle<> h) {
  Connection& c = w.c;
  // A close the loop has taken but not handed to the reader yet (or bytes
  // the client sent ahead) counts now.
  inputNow(c);
  w.finished = true;
  if (c.fd < 0 || c.in.ended() || c.out.failed()) {
    w.end = WaitEnd::Closed;
    return false;
  }
  if (drainSeen_) {
    w.end = WaitEnd::Stopping;
    return false;
  }
  if (std::chrono::steady_clock::now() >= w.deadline) {
    w.end = WaitEnd::TimedOut;
    return false;
  }
  if (w.ev != nullptr) {
    std::lock_guard lock(w.ev->mutex_);
    if (w.ev->count_ != w.seen) {
      w.end = WaitEnd::Signalled;
      return false;
    }
    w.ev->waiters_.push_back(&w);
    w.atEvent = true;
  }
  w.finished = false;
  w.h = h;
  w.atLoop = true;
  outsideWaits_.push_back(&w);
  // The peer's end (or its bytes) resumes the coroutine as input does.
  awaitInput(c, h);
  return true;
}

void EventLoop::endOutsideWait(OutsideWait& w) {
  if (w.atLoop) {
    std::erase(outsideWaits_, &w);
    w.atLoop = false;
  }
  if (!w.atEvent) return;
  w.atEvent = false;
  bool posted;
  {
    std::lock_guard lock(w.ev->mutex_);
    const auto at = std::find(w.ev->waiters_.begin(), w.ev->waiters_.end(), &w);
    posted = at == w.ev->waiters_.end();
    if (!posted) w.ev->waiters_.erase(at);
  }
  // Notified, and the notify is over (it ran under the event's lock): the
  // loop may still hold the wait in its list of notified ones.
  if (posted) {
    {
      std::lock_guard lock(mutex_);
      std::erase(outsideSignalled_, &w);
    }
    std::erase(outsideTaking_, &w);
  }
}

void EventLoop::postOutside(OutsideWait& w) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = outsideSignalled_.empty();
    outsideSignalled_.push_back(&w);
  }
  if (wake) wakeLoop(wakeFd_);
}

void EventLoop::finishOutsideWait(OutsideWait& w, WaitEnd end) {
  endOutsideWait(w);
  if (!w.h) return;
  w.finished = true;
  w.end = end;
  Connection& c = w.c;
  // It waited as an input waiter: input that comes now is only buffered.
  if (c.inputWaiter == w.h) c.inputWaiter = nullptr;
  resume(c, std::exchange(w.h, nullptr));
}

void EventLoop::takeOutsideSignals() {
  {
    std::lock_guard lock(mutex_);
    if (outsideSignalled_.empty()) return;
    outsideTaking_.insert(outsideTaking_.end(), outsideSignalled_.begin(), outsideSignalled_.end());
    outsideSignalled_.clear();
  }
  // One at a time: a coroutine resumed may end waits further on in the list.
  while (!outsideTaking_.empty()) {
    OutsideWait* w = outsideTaking_.back();
    outsideTaking_.pop_back();
    finishOutsideWait(*w, WaitEnd::Signalled);
  }
}

void EventLoop::expireOutsideWaits() {
  if (outsideWaits_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // A coroutine resumed may end or start waits: the list is looked at again
  // after each (one that waits again has a deadline after now).
  while (true) {
    auto due = std::find_if(outsideWaits_.begin(), outsideWaits_.end(),
                            [&](const OutsideWait* w) { return w->deadline <= now; });
    if (due == outsideWaits_.end()) break;
    finishOutsideWait(**due, WaitEnd::TimedOut);
  }
}

void EventLoop::stopOutsideWaits() {
  // A wait that starts from now on ends at once (beginOutsideWait).
  while (!outsideWaits_.empty()) finishOutsideWait(*outsideWaits_.back(), WaitEnd::Stopping);
}

std::optional<std::chrono::steady_clock::time_point> EventLoop::outsideDeadline() const {
  if (outsideWaits_.empty()) return std::nullopt;
  auto earliest = outsideWaits_.front()->deadline;
  for (const OutsideWait* w : outsideWaits_) earliest = std::min(earliest, w->deadline);
  return earliest;
}

// ---- the handler's side

namespace {

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout too long to add is as good as none.
  if (timeout > std::chrono::hours(24 * 365)) timeout = std::chrono::hours(24 * 365);
  return now + timeout;
}

Task<WaitEnd> waitOutside(ResponseSink& w, OutsideEvent* ev, std::uint64_t seen,
                          std::chrono::milliseconds timeout) {
  Connection& c = w.connection();
  const auto deadline = deadlineAfter(timeout);
  if (!co_await w.flush()) co_return WaitEnd::Closed;
  // Each round needs new bytes in the reader, which holds a bounded number:
  // a client that sends ahead fills it and is then read no further.
  while (true) {
    const std::optional<WaitEnd> end = co_await OutsideWait(c, ev, seen, deadline);
    if (end) co_return *end;
    if (c.in.ended() || c.fd < 0) co_return WaitEnd::Closed;
  }
}

} // namespace

Task<WaitEnd> waitForEvent(ResponseSink& w, OutsideEvent& ev, std::uint64_t seen,
                           std::chrono::milliseconds timeout) {
  return waitOutside(w, &ev, seen, timeout);
}

Task<WaitEnd> waitForClose(ResponseSink& w, std::chrono::milliseconds timeout) {
  return waitOutside(w, nullptr, 0, timeout);
}

} // namespace http
