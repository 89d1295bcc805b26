#pragma once
// What an event loop and a connection know of each other: the loop's part of a
// connection (LoopSide), the lists a loop keeps its connections on by age, and
// the calls a connection's serving code makes to its loop (ConnectionLoop),
// which the loop implements. Internal to the server layer: the serving code,
// the reader and the writer see the loop through this header only.

#include "server/io/body_rate.hpp"
#include "server/io/task.hpp"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace http {

class Connection;
class ConnectionLoop;
class FileWrite;

// Connections in the order they entered a state, oldest first; linked through
// the connections themselves (Node: the connection type, complete wherever a
// list is changed).
template <class Node>
struct AgeListOf {
  Node* oldest = nullptr;
  Node* newest = nullptr;

  void append(Node& c, std::chrono::steady_clock::time_point since) {
    c.ageList = this;
    c.since = since;
    c.older = newest;
    c.newer = nullptr;
    if (newest != nullptr) newest->newer = &c;
    else oldest = &c;
    newest = &c;
  }
  void remove(Node& c) {
    if (c.older != nullptr) c.older->newer = c.newer;
    else oldest = c.newer;
    if (c.newer != nullptr) c.newer->older = c.older;
    else newest = c.older;
    c.older = c.newer = nullptr;
    c.ageList = nullptr;
  }
};
using AgeList = AgeListOf<Connection>;

// The loop's part of a connection: what the loop logic knows of it, whatever
// the backend. Each backend adds its own fields in a connection type of its own.
struct LoopSide {
  explicit LoopSide(ConnectionLoop& l) : loop(l) {}

  ConnectionLoop& loop;                 // the loop that serves it
  std::optional<Task<void>> task;       // the coroutine serving it, while busy
  std::coroutine_handle<> inputWaiter;  // waits for input
  std::coroutine_handle<> drainWaiter;  // waits for the output to be sent
  std::coroutine_handle<> memoryWaiter; // waits for room in the memory budget
  Connection* prev = nullptr;           // the loop's list of live connections
  Connection* next = nullptr;
  // The loop's list of idle connections, of partial heads or of bodies in
  // progress, oldest first, that it may close to make room near the
  // descriptor limit.
  AgeList* ageList = nullptr;
  Connection* older = nullptr;
  Connection* newer = nullptr;
  // When it entered ageList.
  std::chrono::steady_clock::time_point since;
  // How fast the body being read arrives: lent by the loop while readingBody,
  // so that a connection between requests does not carry it.
  std::unique_ptr<BodyRate> bodyRate;
  bool sendListed = false;   // on the loop's list of this turn's sends
  bool closing = false;      // the serving coroutine has let go of it
  bool readingHead = false;  // the coroutine waits for a request head
  bool readingBody = false;  // the request being served has a body to read
  bool memoryListed = false; // on the loop's list of memory waiters
  bool fresh = true;         // no request has started on it yet
  bool buried = false;       // freed at the end of this turn
  bool parked = false;       // its coroutine waits, holding its buffers, for the next request
  // The number of the last dump part its coroutine queued (turnOutputQueued):
  // its output and its afterDumps waiters wait until that part is written.
  std::uint64_t dumpSeq = 0;
  // The bytes its reader had received when the loop saw a clean stop begin:
  // only a request whose head lies whole within them is still served.
  std::uint64_t stopMark = 0;

  // No request is being served: bytes that come now begin the next one.
  bool betweenRequests() const { return !task || parked; }
};

// What a connection's serving code asks of the event loop that serves it, on
// the loop's thread; c is always one of that loop's connections.
class ConnectionLoop {
public:
  // Arranges for input: the connection's input waiter is resumed once bytes were
  // added to its reader, or it reached its end or failed.
  virtual void wantInput(LoopSide& c) = 0;
  // Takes input at once when the backend can without waiting (epoll, when the
  // socket was last seen readable); true when the reader changed.
  virtual bool inputNow(LoopSide& c) = 0;
  // Reads straight into out, past c's reader (which must be empty), when the
  // backend can without waiting and c's share of the turn allows it: a large
  // body arriving fast. The bytes read; 0 when none can be now (an end or a
  // failure met goes to the reader), and the reader's input is asked for as
  // usual.
  virtual std::size_t readInto(LoopSide&, std::span<char>) { return 0; }
  // The connection has output to send; it leaves at the end of this turn.
  virtual void wantSend(LoopSide& c) = 0;
  // Resumes h, a coroutine of c's, once input was added to c's reader, or the
  // reader ended or failed.
  virtual void awaitInput(LoopSide& c, std::coroutine_handle<> h) = 0;
  // The same for a coroutine that has answered its request and found no more
  // input: it keeps its frame and buffers for the next request, and is resumed
  // without input once a whole loop turn has passed after this one, or after
  // the one its answer left in (then c is idle).
  virtual void park(LoopSide& c, std::coroutine_handle<> h) = 0;
  // Resumes h, a coroutine of c's, once the output asked for has left, or
  // sending failed.
  virtual void awaitDrain(LoopSide& c, std::coroutine_handle<> h) = 0;
  // Resumes h, a coroutine of c's, once c's dumps are written (a close must not
  // reach the peer before the dump of the request it ends).
  virtual void afterDumps(LoopSide& c, std::coroutine_handle<> h) = 0;
  // Resumes h, a coroutine of c's, after d (lingering before a close).
  virtual void sleepFor(LoopSide& c, std::chrono::milliseconds d, std::coroutine_handle<> h) = 0;
  // c's coroutine starts waiting for a request head, and has it (or gave up).
  virtual void headStarted(LoopSide& c) = 0;
  virtual void headEnded(LoopSide& c) = 0;
  // c's request has a body to read, and is done with it.
  virtual void bodyStarted(LoopSide& c) = 0;
  virtual void bodyEnded(LoopSide& c) = 0;
  // Resumes h, a coroutine of c's, a little later, to try again to take memory
  // from the budget.
  virtual void waitForMemory(LoopSide& c, std::coroutine_handle<> h) = 0;
  // Resumes h, a coroutine of c's, once the file thread is done with w (which
  // wakes the loop then); w lives while h waits.
  virtual void awaitFileWrite(LoopSide& c, FileWrite& w, std::coroutine_handle<> h) = 0;
  // A clean stop is under way (asked for every answer, so not a virtual call).
  bool draining() const { return drainSeen_; }

protected:
  ConnectionLoop() = default;
  ~ConnectionLoop() = default;
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Set by the loop, on its thread, once it has seen a clean stop begin.
  bool drainSeen_ = false;
};

} // namespace http
