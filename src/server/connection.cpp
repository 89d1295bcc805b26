/*
 * Carries a connection from its accepted descriptor to its close. An idle connection is owned by a
 * readability callback; when bytes arrive, ownership moves into a coroutine that reads a head,
 * parses it, attaches the body, runs the handler and finishes the response. The outcome decides
 * whether to serve on, close, or linger. Requests are handled strictly one after another, and
 * bytes that arrive early stay in the connection's read buffer for the next round.
 */
#include "server/connection.hpp"

#include "server/request_head.hpp"
#include "server/response_sink.hpp"
#include "server/route_table.hpp"
#include "server/server.hpp"
#include "server/std_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <chrono>

#include <unistd.h>
#include <sstream>

namespace http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// There is no Content-Length: the closing of the connection marks the end of this text.
constexpr std::string_view kTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::size_t kMaxTraceBytes = 65'536;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Next keeps the connection, Close flushes and closes at once, and Linger first gives the peer
// time to read the answer.
enum class After { Next, Close, Linger };

awaitable<void> writeRaw(Connection& c, std::string_view bytes) {
  co_await asio::async_write(c.sock, asio::buffer(bytes.data(), bytes.size()), kAwait);
}

// Shuts down the sending side, gives the peer time to read, then closes.
awaitable<void> lingerAndClose(Connection& c) {
  // Closing with received bytes unread can make TCP send a reset that destroys the answer on its
  // way. Flushing, ending only the sending side and waiting 500 ms lets the peer take it first.
  co_await c.out.flush();
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer t(c.sock.get_executor(), kLingerTime);
  co_await t.async_wait(kAwait);
  c.sock.close(ec);
}

std::string traceText(const boost::stacktrace::stacktrace& st) {
  std::string s = boost::stacktrace::to_string(st);
  if (s.size() > kMaxTraceBytes) s.resize(kMaxTraceBytes);
  return s;
}

// Reads one head under the head limit. Returns the head's length, or the answer
// to give (none for silence) when no acceptable head arrived.
struct HeadOutcome {
  bool ok = false;
  std::size_t length = 0;
  // A view sent after readHead has returned, so it must refer to storage that lasts, such as a
  // constant or a static string.
  std::string_view answer; // sent before closing
  bool linger = false;
};

// The limit set here counts bytes read from the socket, not those already buffered, and stays in
// force until serveRequest lifts it.
awaitable<HeadOutcome> readHead(Connection& c) {
  BufferedReader& in = c.in;
  in.setLimit(kHeadLimit);
  if (c.lastWasPost) {
    // Some clients put a stray CRLF after a POST body.
    while (in.buffered() < 4) {
      bool more = co_await in.fill();
      if (!more) break;
    }
    std::size_t skip = 0;
    std::string_view v = in.view();
    while (skip < 4 && skip < v.size() && (v[skip] == '\r' || v[skip] == '\n')) ++skip;
    // Up to four CR or LF bytes are dropped, so a head preceded by one CRLF loses just those two.
    in.consume(skip);
  }
  HeadScanner scanner;
  while (true) {
    auto st = scanner.scan(in.view());
    if (st == HeadScanner::State::Complete) co_return HeadOutcome{true, scanner.headLength(), {}, false};
    if (st == HeadScanner::State::Malformed) break;
    // fill would return false on a full buffer, which would look like the end of input; 4,096
    // buffered bytes lead to room for 8,192.
    if (in.full()) in.reserve(in.buffered() * 2);
    bool more = co_await in.fill();
    if (!more) {
      // Past the limit the client may still be sending, hence the linger. A failed read or a close
      // with nothing buffered gets no answer, while a head cut off midway falls through to the
      // malformed one.
      if (in.limitHit()) co_return HeadOutcome{false, 0, kTooLargeAnswer, true};
      if (in.failed() || in.buffered() == 0) co_return HeadOutcome{};
      break;
    }
  }
  static const std::string malformed = badRequestAnswer(HeadError::Malformed);
  co_return HeadOutcome{false, 0, malformed, false};
}

// Requests are recycled per thread so their strings keep their storage.
constexpr std::size_t kPooledRequests = 24;
constexpr std::size_t kMaxPooledBytes = 16384;

// Takes a request from the thread's pool, or makes one, and hands it back when the scope ends,
// however it ends.
struct RequestLease {
  std::unique_ptr<IncomingRequest> req;
  RequestLease() {
    auto& pool = freeRequests();
    if (pool.empty()) {
      req = std::make_unique<IncomingRequest>();
    } else {
      req = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~RequestLease() {
    auto& pool = freeRequests();
    // A request that held something huge is not worth keeping.
    if (pool.size() < kPooledRequests && req->target.capacity() <= kMaxPooledBytes &&
        req->url.path.capacity() <= kMaxPooledBytes && req->header.retainedBytes() <= kMaxPooledBytes) {
      // Reset on return, so a pooled request carries nothing of the last client's into the next
      // lease.
      req->reset();
      pool.push_back(std::move(req));
    }
  }
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  static std::vector<std::unique_ptr<IncomingRequest>>& freeRequests() {
    thread_local std::vector<std::unique_ptr<IncomingRequest>> pool;
    return pool;
  }
};

awaitable<After> serveRequest(Connection& c, const RouteTable& routes) {
  HeadOutcome head = co_await readHead(c);
  if (!head.ok) {
    if (!head.answer.empty()) co_await writeRaw(c, head.answer);
    co_return head.linger ? After::Linger : After::Close;
  }

  RequestLease lease;
  IncomingRequest& req = *lease.req;
  HeadError e = parseRequestHead(c.in.view().substr(0, head.length), req);
  // Only the head is consumed: body bytes that came with it stay at the front of the buffer for
  // ConnectionBody. The limit must go too, or fill would count the body against the head's
  // allowance.
  c.in.consume(head.length);
  c.in.liftLimit();
  if (e != HeadError::None) {
    co_await writeRaw(c, badRequestAnswer(e));
    co_return After::Close;
  }
  c.lastWasPost = req.method == "POST";
  req.remoteAddr = c.remoteAddr;

  const std::string* expect = req.header.first("Expect");
  const bool expectsContinue = expect != nullptr && valueHasToken(*expect, "100-continue");
  const bool declared = req.chunked() || req.contentLength.value_or(0) != 0;
  // The interim answer needs HTTP/1.1 or later and a declared body; an Expect without a body gets
  // none.
  const bool answerContinue = expectsContinue && req.atLeast(1, 1) && declared;
  ConnectionBody body(c);
  c.body = &body;
  // The body lives in this coroutine's frame, so the pointer to it must be cleared on each way
  // out. Being declared after body, this guard runs before body is destroyed.
  struct Detach {
    Connection& c;
    ~Detach() { c.body = nullptr; }
  } detach{c};
  if (req.chunked() && req.method != "HEAD") {
    body.startChunked(&req.trailer, answerContinue);
    req.setBody(body);
  } else if (!req.chunked() && req.contentLength.value_or(0) > 0) {
    body.startLength(*req.contentLength, answerContinue);
    req.setBody(body);
  }

  ResponseSink w(c, req);
  // An expectation other than 100-continue is refused before any handler runs. The body has not
  // been read, so the connection is not kept.
  if (!expectsContinue && expect != nullptr && !expect->empty()) {
    w.header().set("Connection", "close");
    w.writeHeader(417);
    co_await w.finish();
    co_return w.lingerOnClose() ? After::Linger : After::Close;
  }

  // The failure is noted here and dealt with after the handlers, since co_await is not allowed
  // inside a catch block.
  std::string abortReason;
  std::string abortTrace;
  bool aborted = false;
  try {
    co_await dispatch(routes, w, req);
  } catch (const HandlerAbort& a) {
    aborted = true;
    abortReason = a.what();
    abortTrace = traceText(a.trace());
  } catch (const std::exception& ex) {
    aborted = true;
    abortReason = ex.what();
  }
  if (aborted) {
    logEntry(fmt::format("http: panic serving {}: {}\n{}", c.remoteAddr, abortReason, abortTrace));
    co_await w.abandon();
    co_return After::Close;
  }
  co_await w.finish();
  if (w.reusable()) co_return After::Next;
  co_return w.lingerOnClose() ? After::Linger : After::Close;
}

} // namespace

// An IPv4 peer seen through an IPv6 socket is shown in its plain IPv4 form; IPv6 addresses get
// brackets to set the port's colon apart.
std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

namespace {

// Declared ahead because this function and serveWhileBusy start each other.
void waitForRequest(std::unique_ptr<Connection> conn, const RouteTable& routes);

// Serves requests while bytes keep coming; an idle connection leaves the
// coroutine and waits for readability holding only its Connection.
awaitable<void> serveWhileBusy(std::unique_ptr<Connection> conn, const RouteTable& routes) {
  Connection& c = *conn;
  while (true) {
    After next = co_await serveRequest(c, routes);
    if (next == After::Next) {
      // Bytes already buffered do not make the socket readable, so waiting now could leave a
      // pipelined request unanswered.
      if (c.in.buffered() > 0) continue;
      c.out.releaseIfEmpty();
      c.in.releaseIfEmpty();
      // From here the callback owns the connection, and c must not be used again.
      waitForRequest(std::move(conn), routes);
      co_return;
    }
    if (next == After::Linger) co_await lingerAndClose(c);
    else co_await c.out.flush();
    break;
  }
  boost::system::error_code ec;
  c.sock.close(ec);
}

void waitForRequest(std::unique_ptr<Connection> conn, const RouteTable& routes) {
  // Taken before conn moves into the callback; the move changes the owner, not the Connection's
  // address, so the reference holds.
  Socket& sock = conn->sock;
  sock.async_wait(tcp::socket::wait_read,
                  [conn = std::move(conn), &routes](const boost::system::error_code& ec) mutable {
                    // Returning destroys the callback and with it the Connection, which closes the
                    // socket.
                    if (ec) return;
                    // The executor is copied out first because conn is moved away in the call that
                    // uses it. A peer that merely closed also ends the wait; readHead then finds
                    // no bytes and the connection ends silently.
                    auto ex = conn->sock.get_executor();
                    asio::co_spawn(ex, serveWhileBusy(std::move(conn), routes), asio::detached);
                  });
}

} // namespace

// Takes over fd. The routes are kept by reference and must outlive every connection.
void serveConnection(std::unique_ptr<Connection> conn, int fd, tcp protocol,
                     const RouteTable& routes) {
  boost::system::error_code ec;
  conn->sock.assign(protocol, fd, ec);
  // Until assign succeeds the socket does not own fd, so destroying conn would leave it open.
  if (ec) {
    ::close(fd);
    return;
  }
  waitForRequest(std::move(conn), routes);
}

} // namespace http
