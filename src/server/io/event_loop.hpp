#pragma once
// EventLoop: one worker's loop over its connections, on io_uring or, where a ring
// cannot be set up, on edge-triggered epoll. Connections are handed over by the
// accepting thread; from then on everything about them happens on this thread.
// Each turn: the turn's dumps leave in one write (or go to the writer thread when
// that write would wait), then the answers whose dumps are written are sent, then
// the loop waits for the next completions or events (the writer's wake-up among
// them, after which the answers held for it leave).

#include "server/io/body_rate.hpp"
#include "server/io/relief_log.hpp"
#include "server/io/task.hpp"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace http {

class Connection;
class DescriptorBudget;
class OutsideEvent;
class RouteTable;
struct OutsideWait;
enum class WaitEnd;

enum class Backend { Auto, Uring, Epoll };

// Connections in the order they entered a state, oldest first; linked through
// the connections themselves.
struct AgeList {
  Connection* oldest = nullptr;
  Connection* newest = nullptr;
  void append(Connection& c, std::chrono::steady_clock::time_point since);
  void remove(Connection& c);
};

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

// The loop's part of a connection: what the loop logic knows of it, whatever
// the backend. Each backend adds its own fields in a connection type of its own.
struct LoopSide {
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

class EventLoop {
public:
  // A loop on the wanted backend; Auto takes io_uring when a ring can be set up.
  // Nothing when the wanted backend is not available (text says why).
  static std::unique_ptr<EventLoop> create(Backend wanted, const RouteTable& routes,
                                           std::string* text = nullptr);
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  virtual Backend backend() const = 0;

  // Any thread: hands over an accepted, non-blocking socket.
  void adopt(int fd, std::string remoteAddr);
  // Any thread: ends run().
  void stop();
  // Any thread: a clean stop. Idle connections close, lingering (their
  // clients may still be sending); one that arrived, or had its last answer,
  // less than kIdleGrace ago gets the rest of that time for a request on its
  // way. A connection serves the requests whose heads it had read whole when
  // the loop saw the stop begin, and the last answer carries "Connection:
  // close"; run() returns once no connection is left.
  void drain();
  // Loop side: a clean stop is under way.
  bool draining() const { return drainSeen_; }
  // Any thread: asks the loop to close up to n of its connections, oldest
  // first, idle ones before partial heads, and slow bodies last (the process
  // nears its descriptor limit); the loop tells policy.budget when it is done.
  void reclaim(std::size_t n);
  // Before run(), on the loop's thread.
  void setRoomPolicy(const RoomPolicy& p) { policy_ = p; }
  // Runs the loop on the calling thread until stop().
  void run();

  // Connection side, on the loop's thread. ---------------------------------

  // Arranges for input: the connection's input waiter is resumed once bytes were
  // added to its reader, or it reached its end or failed.
  virtual void wantInput(Connection& c) = 0;
  // Takes input at once when the backend can without waiting (epoll, when the
  // socket was last seen readable); true when the reader changed.
  virtual bool inputNow(Connection& c) = 0;
  // The connection has output to send; it leaves at the end of this turn.
  void wantSend(Connection& c);
  // Resumes h, a coroutine of c's, once input was added to c's reader, or the
  // reader ended or failed.
  void awaitInput(Connection& c, std::coroutine_handle<> h);
  // The same for a coroutine that has answered its request and found no more
  // input: it keeps its frame and buffers for the next request, and is resumed
  // without input once a whole loop turn has passed after this one, or after
  // the one its answer left in (then c is idle).
  void park(Connection& c, std::coroutine_handle<> h);
  // Resumes h, a coroutine of c's, once the output asked for has left, or
  // sending failed.
  void awaitDrain(Connection& c, std::coroutine_handle<> h);
  // Resumes h, a coroutine of c's, once c's dumps are written (a close must not
  // reach the peer before the dump of the request it ends).
  void afterDumps(Connection& c, std::coroutine_handle<> h);
  // Resumes h, a coroutine of c's, after d (lingering before a close).
  void sleepFor(Connection& c, std::chrono::milliseconds d, std::coroutine_handle<> h);
  // c's coroutine starts waiting for a request head, and has it (or gave up).
  void headStarted(Connection& c);
  void headEnded(Connection& c);
  // c's request has a body to read, and is done with it.
  void bodyStarted(Connection& c);
  void bodyEnded(Connection& c);
  // Resumes h, a coroutine of c's, a little later, to try again to take memory
  // from the budget.
  void waitForMemory(Connection& c, std::coroutine_handle<> h);
  // A handler's wait for an outside event (outside_event.cpp): starts it, and
  // false when it ends at once (w.end says how); ends it (takes it off the
  // loop's and the event's lists, whoever ended it).
  bool beginOutsideWait(OutsideWait& w, std::coroutine_handle<> h);
  void endOutsideWait(OutsideWait& w);
  // Any thread, with w's event locked: w's event was notified.
  void postOutside(OutsideWait& w);

protected:
  explicit EventLoop(const RouteTable& routes);

  // Sets the backend up; the text of the failure otherwise.
  virtual std::string setUp() = 0;
  // A connection of the backend's own type, with its fields.
  virtual std::unique_ptr<Connection> newConnection(int fd, std::string remoteAddr) = 0;
  // Registers a new connection with the backend.
  virtual void attach(Connection& c) = 0;
  // Sends what c has queued, as far as the socket takes it now (unless
  // holdSend holds it).
  virtual void send(Connection& c) = 0;
  // For a backend's send: true when c's output must wait for a dump of c's
  // still to be written; c is then sent once it is written.
  bool holdSend(Connection& c);
  // Waits for completions or events (at most timeout; forever when negative) and
  // handles them.
  virtual void wait(int timeoutMs) = 0;
  // Closes the socket: the connection is freed once nothing refers to it.
  virtual void closeSocket(Connection& c) = 0;
  // Arms the wake-up of an idle loop by adopt() and stop().
  virtual void armWake() = 0;
  // About once a second: gives memory a finished burst left behind back.
  virtual void trimIdle() {}
  // What c's input (its reader, and what the backend holds for it) holds of
  // the memory budget.
  virtual std::size_t inputCharged(const Connection& c) const;
  // Lets go of the input held of a closed connection.
  virtual void dropInput(Connection& c);

  // Input came to c (bytes, its end or a failure), and readerChanged says
  // whether its reader took any of it: an idle connection starts being served
  // (its coroutine reads what is there), and a coroutine waiting for input
  // resumes once its reader changed.
  void inputArrived(Connection& c, bool readerChanged);
  // c's output is sent (or failed): resumes what waits on it.
  void outputDone(Connection& c);
  void resume(Connection& c, std::coroutine_handle<> h);
  // The wake descriptor fired: takes the handed-over sockets.
  void takeAdopted();
  // Frees a connection on which no operation is outstanding any more.
  void bury(Connection& c);
  // Lets go of the connection: closes its socket (closeSocket) and counts it.
  void detach(Connection& c);
  // The backend has woken with completions or events: the time they count from.
  void woke() { now_ = std::chrono::steady_clock::now(); }

  int wakeFd_ = -1;

private:
  void endTurn();
  // More of this loop's dumps are written: what waited for them goes on.
  void releaseHeld();
  // Resumes, without input, the parked coroutines whose grace is over (all of
  // them with all set); their connections go idle.
  void releaseParked(bool all);
  void startServing(Connection& c);
  void taskEnded(Connection& c);
  int timeoutMs();
  void runTimers();
  // Puts c on the age list its state calls for (or none).
  void relist(Connection& c);
  // Closes up to n connections that may go (RoomPolicy); what it closed.
  ReliefTally makeRoom(std::size_t n);
  // Closes up to n bodies in progress that arrive below the floor, slowest
  // first, then oldest first; how many it closed.
  std::size_t closeSlowBodies(std::size_t n, std::chrono::steady_clock::time_point now);
  // Ends c's body as a reset by its peer would: the read waiting for its bytes
  // fails, and nothing more is sent.
  void dropBody(Connection& c);
  // About once a second: notes how far each body in progress has come.
  void noteBodyRates(std::chrono::steady_clock::time_point now);
  // Closes, without an answer, a connection that has sent only part of a head.
  void dropPartialHead(Connection& c);
  // Near the memory budget: closes partial heads past their grace, those
  // holding most first, oldest first among equals, until the process is well
  // within the budget again; the pass is logged when it closed any.
  void relieveMemory();
  // Lets the connections waiting for memory try again.
  void retryMemoryWaiters();
  // During a clean stop: closes the connections that are done; true when no
  // connection is left.
  bool drainStep();
  // Outside waits (outside_event.cpp): resumes those whose event was notified,
  // those whose timeout has passed, and, at a clean stop, all of them; the
  // earliest timeout of those waiting.
  void takeOutsideSignals();
  void expireOutsideWaits();
  void stopOutsideWaits();
  void finishOutsideWait(OutsideWait& w, WaitEnd end);
  std::optional<std::chrono::steady_clock::time_point> outsideDeadline() const;

  const RouteTable& routes_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> inbox_;
  bool stopping_ = false;         // guarded by mutex_
  std::size_t reclaim_ = 0;       // guarded by mutex_: connections to close
  std::size_t reclaimRounds_ = 0; // guarded by mutex_: the requests behind them
  bool draining_ = false;         // guarded by mutex_
  bool stopSeen_ = false;
  bool drainSeen_ = false;
  std::vector<Connection*> sendList_;
  std::vector<Connection*> graveyard_;
  std::vector<std::pair<Connection*, std::coroutine_handle<>>> afterDumps_;
  // The dump parts of this loop written so far (turnOutputWritten); the sends
  // and afterDumps waiters held until their connection's dumps are, with their
  // working copies.
  std::uint64_t dumpsWritten_ = 0;
  std::vector<Connection*> heldSends_;
  std::vector<std::pair<Connection*, std::coroutine_handle<>>> heldWaiters_;
  std::vector<Connection*> releasedSends_;
  std::vector<std::pair<Connection*, std::coroutine_handle<>>> releasedWaiters_;
  // endTurn's working copies, kept so that their storage is reused.
  std::vector<Connection*> sending_;
  std::vector<std::pair<Connection*, std::coroutine_handle<>>> resuming_;
  struct Timer {
    std::chrono::steady_clock::time_point at;
    Connection* c;
    std::coroutine_handle<> h;
  };
  std::vector<Timer> timers_; // a min-heap on at
  std::chrono::steady_clock::time_point nextTrim_;
  Connection* first_ = nullptr; // every live connection, for the teardown
  AgeList idle_;
  AgeList parked_; // oldest first, each since it parked or its answer left
  // When the last turn woke: a connection parked before it has had a whole
  // turn for its next request.
  std::chrono::steady_clock::time_point parkMark_;
  AgeList heads_;
  AgeList bodies_;
  std::vector<Connection*> memoryWaiters_;
  std::vector<Connection*> memoryRetrying_; // retryMemoryWaiters' working copy
  std::vector<Connection*> reliefCandidates_;
  // Body rates given back by connections whose body has ended, for the next
  // ones (at most kSpareRates kept).
  std::vector<std::unique_ptr<BodyRate>> spareRates_;
  std::chrono::steady_clock::time_point nextMemoryRetry_;
  std::chrono::steady_clock::time_point nextRelief_;
  std::uint64_t shortagesSeen_ = 0;
  RoomPolicy policy_;
  std::chrono::steady_clock::time_point now_;
  // Outside waits: those notified (guarded by mutex_), takeOutsideSignals'
  // working copy of them, and every suspended one.
  std::vector<OutsideWait*> outsideSignalled_;
  std::vector<OutsideWait*> outsideTaking_;
  std::vector<OutsideWait*> outsideWaits_;
};

} // namespace http
