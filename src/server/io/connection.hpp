#pragma once
// The state of one connection: its socket, buffered reader and writer, the body
// stream of the request being served, and what its event loop knows of it.
// Internal to the server layer.

#include "server/core/incoming_request.hpp"
#include "server/io/body.hpp"
#include "server/io/body_rate.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/task.hpp"

#include <chrono>
#include <coroutine>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace http {

inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

class EventLoop;
class RouteTable;
struct AgeList;

class Connection {
public:
  Connection(EventLoop& l, int descriptor, std::string remote)
      : loop(l), fd(descriptor), in(*this), out(*this), remoteAddr(std::move(remote)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // io_uring: charges the stash's storage against the memory budget as it
  // grows and shrinks (bytes that arrive for a full reader are held memory).
  void stashResized();
  // What its input (reader buffer and stash) holds of the memory budget.
  std::size_t inputCharged() const { return in.charged() + stashCharged; }
  // Lets go of the input held of a closed connection.
  void dropInput();

  EventLoop& loop;
  int fd;
  BufferedReader in;
  BufferedWriter out;
  ConnectionBody* body = nullptr; // the current request's, while it is served
  std::string remoteAddr;
  bool lastWasPost = false; // a stray CRLF may follow a POST body

  // The loop's view of the connection.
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
  // How fast the body being read arrives, while readingBody.
  BodyRate bodyRate;
  std::uint16_t ops = 0; // kernel operations that refer to it
  // io_uring: bytes received that the reader had no room for yet, taken before
  // any later ones; and the end of input (-1) or read failure (errno) that
  // came after them.
  std::string stash;
  std::uint32_t stashAt = 0;    // where the stash's unread bytes start
  std::size_t stashCharged = 0; // what the stash holds of the memory budget
  int stashEnd = 0;
  bool recvArmed = false;    // io_uring: the multishot receive is on
  bool recvStopping = false; // io_uring: and being cancelled
  bool sendArmed = false;
  bool sendListed = false;
  bool readable = false;     // epoll: not read dry since the last edge
  bool hangup = false;       // epoll: the peer's end (or an error) is pending
  bool writable = true;      // epoll: no send has hit a full socket
  bool closing = false;      // the serving coroutine has let go of it
  bool readingHead = false;  // the coroutine waits for a request head
  bool readingBody = false;  // the request being served has a body to read
  bool memoryListed = false; // on the loop's list of memory waiters
  bool fresh = true;         // no request has started on it yet
  bool buried = false;
};

// Serves the connection's requests while their bytes keep coming; ends when it
// is idle (nothing buffered) or has closed (closing set).
Task<void> serveWhileBusy(Connection& c, const RouteTable& routes);

} // namespace http
