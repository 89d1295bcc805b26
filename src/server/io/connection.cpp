#include "server/io/connection.hpp"

#include "server/core/request_head.hpp"
#include "server/core/stock_answer.hpp"
#include "server/io/abort_trace.hpp"
#include "server/io/body.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/response_sink.hpp"
#include "server/io/route_table.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace http {

namespace {

constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How often a lingering connection drops what came and looks whether its peer
// has taken more, and how many reads it drops at most each time.
constexpr auto kLingerTick = std::chrono::milliseconds(20);
constexpr int kLingerReads = 64;

// A verdict lowered to f.
Persistence verdictOf(Persistence::Fate f) {
  Persistence p;
  p.lower(f);
  return p;
}

void writeRaw(Connection& c, std::string_view bytes) {
  c.out.append(bytes);
  c.out.flush();
}

// Waits until the loop resumes the caller after a while.
struct Sleep {
  Connection& c;
  std::chrono::milliseconds d;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) { c.loop.sleepFor(c, d, h); }
  void await_resume() const {}
};

// Waits for the next request's bytes, holding the connection's coroutine and
// buffers, until a whole loop turn has passed; resumes with or without them.
struct NextRequest {
  Connection& c;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) { c.loop.park(c, h); }
  void await_resume() const {}
};

// Waits for the end of the loop's turn, when its dumps have been written.
struct AfterDumps {
  Connection& c;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) { c.loop.afterDumps(c, h); }
  void await_resume() const {}
};

// What of the bytes sent on fd its peer has not acknowledged yet (the end of
// stream counts as one byte); 0 when that cannot be told.
int unacknowledged(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

// Sends what is queued, shuts down the sending side, and reads and discards
// what the peer still sends until it has acknowledged every byte sent and then
// for kLingerTime more: kLingerTime after the peer last took any of them, the
// socket closes. A close while the peer is still sending would answer its next
// bytes with a reset, and a reset makes the peer's system drop the answers it
// has received but not yet read.
Task<void> lingerAndClose(Connection& c) {
  co_await c.out.drained();
  co_await AfterDumps{c};
  // Closed meanwhile to make room: nothing is left to wait for.
  if (c.fd < 0) co_return;
  ::shutdown(c.fd, SHUT_WR);
  // What follows is read only to be dropped, however long it is.
  c.in.liftLimit();
  int left = unacknowledged(c.fd);
  auto quietUntil = std::chrono::steady_clock::now() + kLingerTime;
  while (c.fd >= 0) {
    for (int reads = 0; reads < kLingerReads; ++reads) {
      c.in.consume(c.in.buffered());
      if (!c.loop.inputNow(c)) break;
    }
    c.in.consume(c.in.buffered());
    if (c.in.ended()) break;
    const auto now = std::chrono::steady_clock::now();
    if (const int n = unacknowledged(c.fd); n < left) {
      left = n;
      quietUntil = now + kLingerTime;
    }
    if (now >= quietUntil) break;
    // A receive stopped for a full stash goes on again.
    c.loop.wantInput(c);
    co_await Sleep{
        c, std::min(kLingerTick, std::chrono::ceil<std::chrono::milliseconds>(quietUntil - now))};
  }
}

// How reading one head under the head limit ended: a whole head of length bytes
// (ok), or none acceptable, with the answer to send before closing (empty for
// silence) and whether the close lingers.
struct HeadOutcome {
  bool ok = false;
  std::size_t length = 0;
  std::string_view answer;
  bool linger = false;
};

// Tells the loop while the connection waits for a head: near the descriptor
// limit, a head that has been coming for long may be dropped. (A head already
// in the buffer is read without waiting, and needs no watch.)
struct HeadWatch {
  Connection& c;
  explicit HeadWatch(Connection& conn) : c(conn) { c.loop.headStarted(c); }
  ~HeadWatch() { c.loop.headEnded(c); }
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;
};

// Waits until the loop lets the caller try again to take memory from the budget.
struct MemoryWait {
  Connection& c;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) { c.loop.waitForMemory(c, h); }
  void await_resume() const {}
};

// Reads one head under the head limit, waiting for its bytes as they come.
Task<HeadOutcome> readHeadLater(Connection& c) {
  HeadWatch watch(c);
  BufferedReader& in = c.in;
  if (c.lastWasPost) {
    // Some clients put a stray CRLF after a POST body.
    while (in.buffered() < 4) {
      bool more = co_await in.fill();
      if (!more) break;
    }
    std::size_t skip = 0;
    std::string_view v = in.view();
    while (skip < 4 && skip < v.size() && (v[skip] == '\r' || v[skip] == '\n')) ++skip;
    in.consume(skip);
  }
  HeadScanner scanner;
  while (true) {
    auto st = scanner.scan(in.view());
    if (st == HeadScanner::State::Complete)
      co_return HeadOutcome{true, scanner.headLength(), {}, false};
    if (st == HeadScanner::State::Malformed) break;
    // A long head grows its buffer while the memory budget has room; until it
    // has, the connection reads no more (and its head ages like a slow one).
    if (in.full())
      while (!in.reserveWithinBudget(in.buffered() * 2)) co_await MemoryWait{c};
    bool more = co_await in.fill();
    if (!more) {
      if (in.limitHit()) {
        static const StockAnswer tooLarge = stockAnswer(431);
        co_return HeadOutcome{false, 0, tooLarge.bytes(), true};
      }
      if (in.failed() || in.buffered() == 0) co_return HeadOutcome{};
      break;
    }
  }
  static const StockAnswer malformed = stockAnswer(400);
  co_return HeadOutcome{false, 0, malformed.bytes(), false};
}

// A head already in the buffer (almost every request) is read without waiting.
Soon<HeadOutcome> readHead(Connection& c) {
  c.in.startHeadLimit(kHeadLimit);
  if (!c.lastWasPost) {
    // The loop may have been told of input it has not read yet.
    if (c.in.buffered() == 0) c.loop.inputNow(c);
    // Only its end is looked for: the parser refuses whatever the scanner would
    // have refused of a whole head, with the same answer.
    if (const std::size_t length = findHeadEnd(c.in.view()))
      return HeadOutcome{true, length, {}, false};
  }
  return readHeadLater(c);
}

// A request and the header table of its answer, recycled per thread so that
// their strings keep their storage.
struct RequestState {
  IncomingRequest req;
  HeaderTable answerHeader;
  // The answer's body buffer, kept from one request to the next while the
  // connection is busy, given back before it waits for anything longer.
  PooledBuffer answerBuffer;
};

// The connection knows the request's body stream while the request is served;
// at its end the stream is forgotten and the loop told.
struct BodyInUse {
  Connection& c;
  BodyInUse(Connection& conn, ConnectionBody& b) : c(conn) { c.body = &b; }
  ~BodyInUse() {
    c.body = nullptr;
    c.loop.bodyEnded(c);
  }
  BodyInUse(const BodyInUse&) = delete;
  BodyInUse& operator=(const BodyInUse&) = delete;
};

constexpr std::size_t kPooledRequests = 24;
constexpr std::size_t kMaxPooledBytes = 16384;

// A request state a busy connection holds from one request to the next, taken
// from the thread's pool and given back when the connection goes idle.
struct RequestLease {
  std::unique_ptr<RequestState> state;
  RequestLease() : state(take()) {}
  ~RequestLease() {
    state->answerBuffer.release();
    auto& pool = freeStates();
    if (pool.size() < kPooledRequests && worthKeeping()) {
      clear();
      pool.push_back(std::move(state));
    }
  }
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;

  // Readies the state for the next request: emptied, or exchanged for another
  // when it grew huge.
  void renew() {
    if (worthKeeping()) {
      clear();
    } else {
      state.reset();
      state = take();
    }
  }

private:
  // A request that held something huge is not worth keeping.
  bool worthKeeping() const {
    const IncomingRequest& req = state->req;
    return req.url.retainedBytes() <= kMaxPooledBytes &&
           req.header.retainedBytes() <= kMaxPooledBytes &&
           state->answerHeader.retainedBytes() <= kMaxPooledBytes;
  }
  void clear() {
    state->req.reset();
    state->answerHeader.clear();
  }
  static std::unique_ptr<RequestState> take() {
    auto& pool = freeStates();
    if (pool.empty()) return std::make_unique<RequestState>();
    std::unique_ptr<RequestState> s = std::move(pool.back());
    pool.pop_back();
    return s;
  }
  static std::vector<std::unique_ptr<RequestState>>& freeStates() {
    // Room for every state it keeps from the start: a state given back for the
    // first time, long after the thread warmed up, allocates nothing.
    thread_local std::vector<std::unique_ptr<RequestState>> pool = [] {
      std::vector<std::unique_ptr<RequestState>> v;
      v.reserve(kPooledRequests);
      return v;
    }();
    return pool;
  }
};

} // namespace

// Serves requests while bytes keep coming, keeping its frame, buffers and
// request state from one to the next; a connection whose next request does not
// come within a loop turn goes idle: it leaves the coroutine and waits for
// input holding no buffer.
Task<void> serveWhileBusy(Connection& c, const RouteTable& routes) {
  // A new connection's first request is often its only one: a burst of new
  // connections would each hold their buffers a turn longer for nothing. One
  // that has sent a second request keeps them for its next.
  bool keepForNext = !std::exchange(c.fresh, false);
  RequestLease lease;
  while (true) {
    // One request, served in this frame: a frame of its own per request would
    // cost its making and its end each time.
    Persistence next;
    do {
      RequestState& state = *lease.state;
      HeadOutcome head = co_await readHead(c);
      if (!head.ok) {
        if (!head.answer.empty()) writeRaw(c, head.answer);
        next =
            verdictOf(head.linger ? Persistence::Fate::CloseAfterLinger : Persistence::Fate::Close);
        break;
      }

      IncomingRequest& req = state.req;
      // The request holds views of its head's bytes while it is served.
      const HeldInput heldHead(c.in);
      HeadError e = parseRequestHead(c.in.view().substr(0, head.length), req);
      c.in.consume(head.length);
      c.in.liftLimit();
      if (e != HeadError::None) {
        writeRaw(c, stockAnswer(400, headErrorReason(e)).bytes());
        next = verdictOf(Persistence::Fate::Close);
        break;
      }
      c.lastWasPost = req.methodKind == Method::Post;
      req.remoteAddr = c.remoteAddr;

      ConnectionBody body(c.in, c.out);
      BodyInUse bodyInUse{c, body};
      if (body.start(req)) {
        req.setBody(body);
        // Near the descriptor limit, a body that comes too slowly may be dropped.
        c.loop.bodyStarted(c);
      }

      ResponseSink w(c.out, body, c, req, state.answerHeader, state.answerBuffer);
      if (req.expect == Expectation::Other) {
        static const StockAnswer refused = stockAnswer(417);
        w.answer(refused);
        co_await w.finish();
        next = req.persistence;
        break;
      }

      // An abort is logged where it is caught: the served request pays for no
      // strings of it.
      bool aborted = false;
      try {
        co_await dispatch(routes, w, req, body);
      } catch (const HandlerAbort& a) {
        aborted = true;
        logEntry(fmt::format("http: panic serving {}: {}\n{}", c.remoteAddr, a.what(),
                             traceText(a.trace().frames)));
      } catch (const std::exception& ex) {
        aborted = true;
        logEntry(fmt::format("http: panic serving {}: {}\n", c.remoteAddr, ex.what()));
      }
      if (aborted) {
        w.abandon();
        req.persistence.lower(Persistence::Fate::Close);
        next = req.persistence;
        break;
      }
      co_await w.finish();
      next = req.persistence;
    } while (false);
    lease.renew();
    if (next.keep()) {
      // A client that sends requests without reading the answers is served
      // no further until its queued answers have left: heads and short
      // answers are queued without waiting, so only this bounds them.
      if (c.out.overHighWater()) {
        lease.state->answerBuffer.release();
        co_await c.out.drained();
      }
      if (c.in.buffered() > 0 || c.loop.inputNow(c)) {
        keepForNext = true;
        continue;
      }
      c.out.flush();
      // A clean stop closes idle connections: none waits for a next request.
      if (keepForNext && c.fd >= 0 && !c.in.ended() && !c.out.failed() && !c.loop.draining()) {
        // What a long head grew goes back now; the usual buffer stays.
        c.in.releaseIfGrown();
        co_await NextRequest{c};
        if (c.in.buffered() > 0 || c.in.ended() || c.loop.inputNow(c)) continue;
      }
      c.out.releaseIfEmpty();
      c.in.releaseIfEmpty();
      co_return;
    }
    lease.state->answerBuffer.release();
    if (next.linger()) {
      co_await lingerAndClose(c);
    } else {
      co_await c.out.drained();
      co_await AfterDumps{c};
    }
    break;
  }
  c.closing = true;
}

Task<void> closeIdleLingering(Connection& c) {
  co_await lingerAndClose(c);
  c.closing = true;
}

} // namespace http
