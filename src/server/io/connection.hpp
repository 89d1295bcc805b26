#pragma once
// The state of one connection: its socket, buffered reader and writer, the body
// stream of the request being served, and what its event loop knows of it.
// Internal to the server layer.

#include "server/core/incoming_request.hpp"
#include "server/io/body.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/task.hpp"

#include <cstdint>
#include <string>

namespace http {

inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

class RouteTable;

// The serving part of a connection; its loop's part is the LoopSide, and each
// backend makes connections of a type of its own that adds its own fields.
// Every idle connection holds one: the small fields come last, so that a
// backend's flags fill the padding behind them.
class Connection : public LoopSide {
public:
  Connection(EventLoop& l, int descriptor, std::string remote)
      : loop(l), in(LoopHandle(*this)), out(LoopHandle(*this)), remoteAddr(std::move(remote)),
        fd(descriptor) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EventLoop& loop;
  BufferedReader in;
  BufferedWriter out;
  ConnectionBody* body = nullptr; // the current request's, while it is served
  std::string remoteAddr;
  int fd;
  bool lastWasPost = false; // a stray CRLF may follow a POST body
};

// Serves the connection's requests while their bytes keep coming; ends when it
// is idle (nothing buffered) or has closed (closing set).
Task<void> serveWhileBusy(Connection& c, const RouteTable& routes);

// During a clean stop, for the answer being planned: whether another request
// follows it whole among the bytes c had read when the stop began (it is then
// served too, and the connection stays open for it).
bool servesNextAtStop(const Connection& c);

// Closes a connection that is idle at a clean stop after lingering, so that a
// client still sending gets an end of stream instead of a reset; sets closing.
Task<void> closeIdleLingering(Connection& c);

} // namespace http
