#pragma once
// EventLoop: one worker's loop over its connections, on io_uring or, where a ring
// cannot be set up, on edge-triggered epoll. Connections are handed over by the
// accepting thread; from then on everything about them happens on this thread.
// Each turn: the turn's dumps leave in one write (or go to the writer thread when
// that write would wait), then the answers whose dumps are written are sent, then
// the loop waits for the next completions or events (the writer's wake-up among
// them, after which the answers held for it leave).

#include "server/io/loop_side.hpp"
#include "server/io/relief.hpp"
#include "server/io/relief_log.hpp"
#include "server/io/task.hpp"
#include "server/io/turn_stats.hpp"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {

class Connection;
class OutsideEvent;
class RouteTable;
struct OutsideWait;
enum class WaitEnd;

enum class Backend { Auto, Uring, Epoll };

class EventLoop : public ConnectionLoop, private ReliefTarget {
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
  // Any thread: asks the loop to close up to n of its connections, oldest
  // first, idle ones before partial heads, and slow bodies last (the process
  // nears its descriptor limit); the loop tells policy.budget when it is done.
  void reclaim(std::size_t n);
  // Before run(), on the loop's thread.
  void setRoomPolicy(const RoomPolicy& p) { policy_ = p; }
  // Runs the loop on the calling thread until stop().
  void run();

  // Connection side, on the loop's thread (see ConnectionLoop). -------------

  // wantInput and inputNow are the backend's.
  void wantSend(LoopSide& s) final;
  void awaitInput(LoopSide& c, std::coroutine_handle<> h) final;
  void park(LoopSide& s, std::coroutine_handle<> h) final;
  void awaitDrain(LoopSide& c, std::coroutine_handle<> h) final;
  void afterDumps(LoopSide& c, std::coroutine_handle<> h) final;
  void sleepFor(LoopSide& c, std::chrono::milliseconds d, std::coroutine_handle<> h) final;
  void headStarted(LoopSide& c) final;
  void headEnded(LoopSide& c) final;
  void bodyStarted(LoopSide& s) final;
  void bodyEnded(LoopSide& s) final;
  void waitForMemory(LoopSide& c, std::coroutine_handle<> h) final;
  void awaitFileWrite(LoopSide& c, FileWrite& w, std::coroutine_handle<> h) final;
  // A handler's wait for an outside event (outside_event.cpp): starts it, and
  // false when it ends at once (w.end says how); ends it (takes it off the
  // loop's and the event's lists, whoever ended it). Not virtual: a notify
  // from another thread may reach a loop while it is being destroyed.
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
  std::size_t inputCharged(const Connection& c) const override;
  // Lets go of the input held of a closed connection.
  void dropInput(Connection& c) override;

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
  void woke() {
    now_ = std::chrono::steady_clock::now();
    if (stats_) stats_->turnStarted(now_);
  }

  int wakeFd_ = -1;
  // The turn statistics, when asked for (TurnStats::wanted).
  std::unique_ptr<TurnStats> stats_;

private:
  void endTurn();
  // More of this loop's dumps are written: what waited for them goes on (called
  // when something is held).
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
  // For the relief: ends c's body as a reset by its peer would, and closes a
  // connection that has sent only part of a head (or nothing).
  void dropBody(Connection& c) override;
  void dropPartialHead(Connection& c) override;
  // Lets the connections waiting for memory try again.
  void retryMemoryWaiters();
  // Resumes the coroutines whose file writes are done.
  void takeFileWrites();
  // Waits until the file write c's coroutine waits for is done, and takes it
  // off the list; its handle, or nothing when it waits for none.
  std::coroutine_handle<> finishFileWait(Connection& c);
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
  std::vector<Connection*> sendList_;
  std::vector<Connection*> graveyard_;
  std::vector<std::pair<Connection*, std::coroutine_handle<>>> afterDumps_;
  // The dump parts of this loop written so far (turnOutputWritten); the sends
  // and afterDumps waiters held until their connection's dumps are, with their
  // working copies.
  std::uint64_t dumpsWritten_ = 0;
  // The running thread's count of queued dump parts (turnOutputQueuedCount),
  // while run() runs.
  const std::uint64_t* queuedCount_ = nullptr;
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
  AgeList parked_;              // oldest first, each since it parked or its answer left
  // When the last turn woke: a connection parked before it has had a whole
  // turn for its next request.
  std::chrono::steady_clock::time_point parkMark_;
  std::vector<Connection*> memoryWaiters_;
  // The coroutines waiting for a file write, and takeFileWrites' working copy.
  struct FileWait {
    Connection* c;
    FileWrite* w;
    std::coroutine_handle<> h;
  };
  std::vector<FileWait> fileWaits_;
  std::vector<FileWait> fileWaitsTaking_;
  std::vector<Connection*> memoryRetrying_; // retryMemoryWaiters' working copy
  std::chrono::steady_clock::time_point nextMemoryRetry_;
  RoomPolicy policy_;
  // The idle connections, partial heads and bodies in progress it may close,
  // and the choice among them.
  Relief relief_{*this, policy_};
  std::chrono::steady_clock::time_point now_;
  // Outside waits: those notified (guarded by mutex_), takeOutsideSignals'
  // working copy of them, and every suspended one.
  std::vector<OutsideWait*> outsideSignalled_;
  std::vector<OutsideWait*> outsideTaking_;
  std::vector<OutsideWait*> outsideWaits_;
};

} // namespace http
