#pragma once
// The state of one connection: its socket, buffered reader and writer, the body
// stream of the request being served, and what its event loop knows of it.
// Internal to the server layer.

#include "server/core/chunked.hpp"
#include "server/core/incoming_request.hpp"
#include "server/io/body.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/task.hpp"

#include <cstdint>
#include <string>

namespace http {

inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

class Connection;

// The connection's stream of the current request's body: length-delimited or
// chunked, and answering a 100-continue expectation on its first read.
class ConnectionBody final : public BodyReader {
public:
  explicit ConnectionBody(Connection& c) : conn_(c) {}
  // Starts the stream of the request's body; false when no body bytes follow the
  // head (a HEAD's chunked body is not read). The "100 Continue" answer goes out
  // on the first read when the client asked for it on HTTP/1.1, unless the final
  // head has gone first (forbidContinue).
  bool start(IncomingRequest& req, bool expectsContinue);
  void stop() { reset(); }

  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

  bool active() const { return active_; }
  bool sawEof() const { return sawEof_; }
  bool closed() const { return closed_; }
  bool failed() const { return !error_.empty(); }
  bool chunked() const { return chunked_; }
  bool waitingOnContinue() const { return expectContinue_ && !sawEof_; }
  // Started, and neither ended, failed nor closed: more of its bytes are to come.
  bool inProgress() const { return active_ && !sawEof_ && !closed_ && error_.empty(); }
  std::int64_t remaining() const { return remaining_; }
  // Forbids the interim answer once the final head is formed.
  void forbidContinue() { canContinue_ = false; }
  // Reads and drops up to limit bytes; returns how many were read, and the
  // outcome of the last read.
  Task<std::pair<std::int64_t, BodyRead::Status>> discard(std::int64_t limit);

private:
  void reset();
  BodyRead fail(std::size_t n, std::string text);
  Connection& conn_;
  bool active_ = false;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool canContinue_ = false;
  bool sawEof_ = false;
  bool closed_ = false;
  std::int64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  HeaderTable* trailer_ = nullptr;
  std::string error_;
};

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

} // namespace http
