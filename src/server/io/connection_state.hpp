#pragma once
// The state of one connection: its socket, buffered reader and writer, the body
// stream of the request being served, and what its event loop knows of it.
// Internal to the server layer.

#include "server/io/buffered_io.hpp"
#include "server/io/loop_side.hpp"

#include <string>

namespace http {

class ConnectionBody;

// The serving part of a connection; its loop's part is the LoopSide, and each
// backend makes connections of a type of its own that adds its own fields.
// Every idle connection holds one: the small fields come last, so that a
// backend's flags fill the padding behind them.
class Connection : public LoopSide {
public:
  Connection(ConnectionLoop& l, int descriptor, std::string remote)
      : LoopSide(l), in(LoopHandle(*this)), out(LoopHandle(*this)), remoteAddr(std::move(remote)),
        fd(descriptor) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  BufferedReader in;
  BufferedWriter out;
  ConnectionBody* body = nullptr; // the current request's, while it is served
  std::string remoteAddr;
  int fd;
  bool lastWasPost = false; // a stray CRLF may follow a POST body
};

} // namespace http
