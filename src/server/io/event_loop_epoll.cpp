// The epoll backend: edge-triggered, each socket registered once for both
// directions, so that serving a request never changes the interest (no
// epoll_ctl after the first). A read that returns less than it asked for counts
// as reading the socket dry, which saves the read that would only say so; a
// send that takes less than it was given counts as filling the socket, which
// saves the send that would only say so.
//
// A TCP read also comes back short, with bytes still queued, in two cases that
// the socket's events announce: it stops before the end of the stream (or an
// error) that follows the bytes, and before an urgent mark (the peer sent a byte
// out of band; the read after it skips that byte and goes on). No edge comes for
// bytes that were already there, so a connection that has seen EPOLLRDHUP,
// EPOLLHUP, EPOLLERR or EPOLLPRI reads on until the socket says it is empty.

#include "server/io/connection_state.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/event_loop_backends.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace http {

namespace {

constexpr int kEvents = 256;
// What one connection may read in one turn: past it, a body that arrives as fast
// as it is read waits for the next turn, after the other connections' events, so
// that an upload does not hold back the other connections of its worker for the
// whole of its body.
constexpr std::size_t kTurnReadBytes = 256 * 1024;

// The loop's receive, send and wait, made as plain system calls: the C
// library's wrappers make each a thread-cancellation point, with two calls of
// bookkeeping around every one, and no loop thread is ever cancelled. On
// x86-64 the call is the instruction itself, in line (the C library's
// syscall() is a function that moves all six arguments into place); a failure
// comes back as -1 with errno set, as from syscall().
#if defined(__x86_64__)
long plainCall(long nr, long a, long b, long c, long d, long e, long f) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  // The kernel returns -4095..-1 for a failure, the error's number negated.
  if (static_cast<unsigned long>(ret) > static_cast<unsigned long>(-4096L)) [[unlikely]] {
    errno = static_cast<int>(-ret);
    return -1;
  }
  return ret;
}
#else
long plainCall(long nr, long a, long b, long c, long d, long e, long f) {
  return ::syscall(nr, a, b, c, d, e, f);
}
#endif

long arg(const void* p) { return reinterpret_cast<long>(p); }

ssize_t receiveNow(int fd, void* into, std::size_t n) {
  return plainCall(SYS_recvfrom, fd, arg(into), static_cast<long>(n), 0, 0, 0);
}
ssize_t sendNow(int fd, const void* from, std::size_t n) {
  return plainCall(SYS_sendto, fd, arg(from), static_cast<long>(n), MSG_NOSIGNAL, 0, 0);
}
int waitForEvents(int ep, epoll_event* events, int max, int timeoutMs) {
  // epoll_pwait without a signal mask is epoll_wait, and every architecture has it.
  return static_cast<int>(plainCall(SYS_epoll_pwait, ep, arg(events), max, timeoutMs, 0, 0));
}

// A connection as this backend knows it: what its last edges said.
struct EpollConnection final : Connection {
  using Connection::Connection;
  bool readable = false; // not read dry since the last edge
  // A short read may leave bytes behind (an end, an error or an urgent mark
  // was announced): only EAGAIN or the end says the socket is dry.
  bool readToEnd = false;
  bool writable = true;  // no send has hit a full socket
  bool deferred = false; // to be read on at the next turn
  // The turn (its low bits) in which it last read, and how many KiB then.
  std::uint16_t readTurn = 0;
  std::uint16_t readKiB = 0;
};

EpollConnection& own(LoopSide& c) { return static_cast<EpollConnection&>(c); }

class EpollLoop final : public EventLoop {
public:
  explicit EpollLoop(const RouteTable& routes) : EventLoop(routes) {}
  ~EpollLoop() override {
    if (ep_ >= 0) ::close(ep_);
  }

  Backend backend() const override { return Backend::Epoll; }

  void wantInput(LoopSide&) override {}

  bool inputNow(LoopSide& c) override {
    EpollConnection& e = own(c);
    if (!e.readable || e.fd < 0) return false;
    if (e.readTurn != turn_) {
      e.readTurn = turn_;
      e.readKiB = 0;
    }
    // Its share of this turn is spent: the next turn reads on for it (no edge
    // may come for bytes that are already there).
    if (std::size_t{e.readKiB} * 1024 >= kTurnReadBytes) {
      if (!e.deferred) {
        e.deferred = true;
        deferred_.push_back(&e);
      }
      return false;
    }
    const std::size_t before = e.in.buffered();
    const bool changed = readNow(e);
    const std::size_t got = e.in.buffered() > before ? e.in.buffered() - before : 0;
    e.readKiB = static_cast<std::uint16_t>(
        std::min<std::size_t>(kTurnReadBytes / 1024, e.readKiB + (got + 1023) / 1024));
    return changed;
  }

  // The same, straight into out, while the reader is empty.
  std::size_t readInto(LoopSide& c, std::span<char> out) override {
    EpollConnection& e = own(c);
    if (!e.readable || e.fd < 0) return 0;
    if (e.readTurn != turn_) {
      e.readTurn = turn_;
      e.readKiB = 0;
    }
    const std::size_t share = kTurnReadBytes - std::size_t{e.readKiB} * 1024;
    const std::size_t want = std::min(out.size(), share);
    if (want == 0) return 0; // inputNow defers it to the next turn
    while (true) {
      const ssize_t n = receiveNow(e.fd, out.data(), want);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        if (got < want && !e.readToEnd) e.readable = false;
        e.readKiB = static_cast<std::uint16_t>(
            std::min<std::size_t>(kTurnReadBytes / 1024, e.readKiB + (got + 1023) / 1024));
        return got;
      }
      if (n == 0) {
        e.in.setEof();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) e.readable = false;
      else e.in.setError(errno);
      return 0;
    }
  }

protected:
  std::string setUp() override {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return std::string("epoll_create1: ") + std::strerror(errno);
    return {};
  }

  std::unique_ptr<Connection> newConnection(int fd, std::string remoteAddr) override {
    return std::make_unique<EpollConnection>(*this, fd, std::move(remoteAddr));
  }

  void attach(Connection& c) override {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.ptr = &own(c);
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) detach(c);
  }

  void send(Connection& conn) override {
    EpollConnection& c = own(conn);
    if (c.fd < 0 || holdSend(c)) return;
    while (!c.out.idle()) {
      std::string_view data = c.out.nextToSend();
      if (data.empty()) break; // the output failed
      if (!c.writable) return; // the next EPOLLOUT goes on
      ssize_t n = sendNow(c.fd, data.data(), data.size());
      if (n > 0) {
        c.out.sent(static_cast<std::size_t>(n));
        // A non-blocking TCP send takes less than it was given only when the
        // socket's send buffer is full, and the kernel then marks the socket as
        // waiting for room: an EPOLLOUT edge follows once room frees, so the
        // rest waits for it instead of trying a send that would fail.
        if (static_cast<std::size_t>(n) < data.size()) {
          c.writable = false;
          return;
        }
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.writable = false;
        return;
      } else {
        c.out.fail();
        break;
      }
    }
    outputDone(c);
  }

  void wait(int timeoutMs) override {
    ++turn_;
    // Those deferred in the turn before are read on after this turn's events.
    if (!deferred_.empty()) {
      deferredNow_.swap(deferred_);
      for (EpollConnection* c : deferredNow_) c->deferred = false;
      timeoutMs = 0;
    }
    const int n = waitForEvents(ep_, events_, kEvents, timeoutMs);
    woke();
    if (stats_ && n > 0) stats_->completionsHandled(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EpollConnection*>(events_[i].data.ptr);
      if (c == nullptr) {
        // One read takes the whole count and leaves the eventfd empty; a wake
        // after it is a new edge.
        std::uint64_t count;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        takeAdopted();
        continue;
      }
      if (c->fd < 0) continue; // closed earlier in this batch
      const std::uint32_t ev = events_[i].events;
      if (ev & EPOLLOUT) {
        c->writable = true;
        if (!c->out.idle()) send(*c);
      }
      if (c->fd >= 0 && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI))) {
        c->readable = true;
        if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) c->readToEnd = true;
        // An idle connection's coroutine reads for itself; a busy one's reader
        // is filled here only for a coroutine that waits for input.
        inputArrived(*c, c->task && c->inputWaiter && readNow(*c));
      }
    }
    if (deferredNow_.empty()) return;
    for (std::size_t i = 0; i < deferredNow_.size(); ++i) {
      EpollConnection* c = deferredNow_[i];
      if (c == nullptr || c->fd < 0 || !c->readable) continue;
      inputArrived(*c, c->task && c->inputWaiter && readNow(*c));
    }
    deferredNow_.clear();
  }

  void closeSocket(Connection& conn) override {
    EpollConnection& c = own(conn);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    // It may be freed at the end of this turn: the lists of those to read on
    // must not hold it.
    std::replace(deferred_.begin(), deferred_.end(), &c, static_cast<EpollConnection*>(nullptr));
    std::replace(deferredNow_.begin(), deferredNow_.end(), &c,
                 static_cast<EpollConnection*>(nullptr));
    bury(c);
  }

  void armWake() override {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }

private:
  // Reads into the connection's reader; false when nothing changed (the socket
  // had nothing to read).
  bool readNow(EpollConnection& c) {
    std::span<char> room = c.in.space();
    if (room.empty()) return false;
    while (true) {
      ssize_t n = receiveNow(c.fd, room.data(), room.size());
      if (n > 0) {
        c.in.produced(static_cast<std::size_t>(n), c.betweenRequests());
        // A short read drained the socket, unless something was announced that
        // stops a read short.
        if (static_cast<std::size_t>(n) < room.size() && !c.readToEnd) c.readable = false;
        return true;
      }
      if (n == 0) {
        c.in.setEof();
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readable = false;
        return false;
      }
      c.in.setError(errno);
      return true;
    }
  }

  int ep_ = -1;
  std::uint16_t turn_ = 1; // counts the turns, wrapping
  std::vector<EpollConnection*> deferred_, deferredNow_;
  epoll_event events_[kEvents]; // a turn's events
};

} // namespace

std::unique_ptr<EventLoop> newEpollLoop(const RouteTable& routes) {
  return std::make_unique<EpollLoop>(routes);
}

} // namespace http
