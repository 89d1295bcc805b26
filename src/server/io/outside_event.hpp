#pragma once
// Waits of a handler that hold no worker: for an event that happens outside the
// server (new data for a live page, signalled from any thread), for the
// connection to be closed by its peer, for a timeout, or for a clean stop. The
// waiting coroutine is suspended; its loop goes on serving its other
// connections, and a notify() from any thread wakes it through that loop's own
// wake-up.

#include "server/io/task.hpp"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace http {

class Connection;
class EventLoop;
class ResponseSink;
class OutsideEvent;

// How a wait ended.
enum class WaitEnd {
  Signalled, // the event was notified after the count the handler had seen
  Closed,    // the peer closed or reset the connection (or a send to it failed)
  TimedOut,  // the timeout passed first
  Stopping,  // a clean stop began: the handler should end its answer now
};

// One suspended wait, as its loop and its event know it. Internal: a handler
// uses waitForEvent and waitForClose.
struct OutsideWait {
  OutsideWait(Connection& conn, OutsideEvent* event, std::uint64_t seenCount,
              std::chrono::steady_clock::time_point until);
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  // How the wait ended; nothing when new input came to the connection (bytes a
  // client sent ahead: the caller looks at the reader and waits again).
  std::optional<WaitEnd> await_resume();

  Connection& c;
  EventLoop& loop;
  OutsideEvent* ev;
  std::uint64_t seen;
  std::chrono::steady_clock::time_point deadline;
  std::coroutine_handle<> h; // while suspended
  WaitEnd end = WaitEnd::Closed;
  bool finished = false; // ended by the loop (signal, timeout, stop), not by input
  bool atEvent = false;  // registered at ev (or posted by it to the loop)
  bool atLoop = false;   // on the loop's list of waits
};

// Something that happens outside the server. Any thread notifies it; every
// handler waiting for it, on any worker, resumes on its own loop. It must
// outlive the server whose handlers wait for it.
class OutsideEvent {
public:
  OutsideEvent() = default;
  OutsideEvent(const OutsideEvent&) = delete;
  OutsideEvent& operator=(const OutsideEvent&) = delete;

  // Any thread: counts one more occurrence and wakes every waiting handler.
  void notify();
  // Any thread: how many times it was notified. A handler reads it before it
  // looks for news, and then waits for a notify after that count, so that
  // none is lost between its look and its wait.
  std::uint64_t count() const;

private:
  friend class EventLoop;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;           // guarded by mutex_
  std::vector<OutsideWait*> waiters_; // guarded by mutex_
};

// Sends what w holds of the answer so far, then waits, holding no worker,
// until ev is notified past seen (at once when it already was), the peer
// closes the connection, timeout passes, or a clean stop begins. Bytes the
// client sends meanwhile stay buffered for the next request (once they fill
// the connection's buffer it is read no further, and a close after them is
// seen when a write to it fails).
Task<WaitEnd> waitForEvent(ResponseSink& w, OutsideEvent& ev, std::uint64_t seen,
                           std::chrono::milliseconds timeout);
// The same without an event: until the peer closes, timeout, or a stop.
Task<WaitEnd> waitForClose(ResponseSink& w, std::chrono::milliseconds timeout);

} // namespace http
