/*
 * Runs the listening side of the server: one thread accepts connections and worker threads serve
 * them. listen() has to succeed before run(), which starts the workers, each with an io_context of
 * its own, and then runs the accept loop on the calling thread. Each accepted descriptor is posted
 * to the next worker in turn, which takes it over through serveConnection. The stop flag and the
 * accept loop share the accept context's thread, so they need no lock. Workers outlive run() and
 * are stopped and joined by the destructor.
 */
#include "server/server.hpp"

#include "server/buffer_pool.hpp"
#include "server/connection.hpp"
#include "server/std_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/tcp.h>
#include <sched.h>

namespace http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Completions hand their error back as a value, so a cancelled wait is tested with an if instead
// of thrown out of the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 180;
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);


void setSocketOptions(int fd) {
  int one = 1;
  // Each answer goes out as soon as it is complete, without waiting for the
  // peer's acknowledgement of the previous one.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A descriptor closed unless released (a posted connection that never runs).
class OwnedFd {
public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so of all the moved copies only the last closes the descriptor.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

} // namespace

std::size_t availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can hold fewer CPUs than the machine has, so it is asked first; the hardware
  // count is the fallback, and may itself be 0 when unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::string formatDelay(std::chrono::milliseconds d) {
  // Whole seconds print as such: 1000 gives "1s", while 640 gives "640ms" and 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  // The numbers below are errno values, which mean something else in another category.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
  case EINTR:
  case EMFILE:
  case ECONNRESET:
  case ECONNABORTED:
  case EAGAIN:
  case ETIMEDOUT: return true;
  default: return false;
  }
}

Server::Server(const RouteTable& routes, ServerOptions options)
    : routes_(routes), options_(std::move(options)) {}

// Stopping a context makes its run() return after the handler in progress, so open connections are
// dropped, not finished. The threads are joined before the contexts they use are destroyed.
Server::~Server() {
  stop();
  for (auto& w : workers_) w->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::optional<std::string> Server::listen(const std::string& address) {
  address_ = address;
  // The last colon splits off the port, since an IPv6 host has colons too: "[::1]:80" gives
  // "[::1]", then "::1" once the brackets are cut. Without a colon, npos + 1 wraps to 0 and the
  // whole text is read as the port.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  try {
    port = static_cast<unsigned short>(std::stoul(address.substr(colon + 1)));
  } catch (const std::exception&) {
    return fmt::format("listen tcp {}: invalid port", address);
  }

  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    // The text is formed before the close, which overwrites ec.
    std::string text = fmt::format("listen tcp {}: {}: {}", address, op, errorText(ec));
    acceptor_.close(ec);
    return text;
  };
  tcp::endpoint ep;
  if (host.empty()) {
    // One IPv6 socket that takes IPv4 too; IPv4 alone where IPv6 is missing.
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      ec.clear();
      acceptor_.open(tcp::v4(), ec);
      if (ec) return fail("socket");
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
  } else {
    // Only numeric addresses are accepted; no name is looked up, so "localhost:80" fails here.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fmt::format("listen tcp {}: lookup {}: no such host", address, host);
    ep = tcp::endpoint(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail("socket");
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::nullopt;
}

// After listening on port 0 this is the port the system picked; it is 0 when the socket has no
// local endpoint.
unsigned short Server::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

awaitable<void> Server::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  std::string local;
  {
    boost::system::error_code ec;
    local = endpointText(acceptor_.local_endpoint(ec));
    // With an empty queue accept4 must return EAGAIN: blocking would hold this thread, and the
    // handler stop() posts could not run.
    acceptor_.non_blocking(true, ec);
  }
  while (true) {
    // Accepting by hand keeps the new socket out of this thread's poller: it is
    // registered by the worker that serves it, on the worker's own thread.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    boost::system::error_code ec;
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [wec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
        if (wec && (stopping_ || wec == asio::error::operation_aborted)) co_return;
        continue;
      }
      ec = boost::system::error_code(errno, boost::system::system_category());
    } else if (options_.acceptFault) {
      // The hook runs once a connection has been accepted, so its descriptor is closed here before
      // the injected error is handled as the accept's own.
      if (auto injected = options_.acceptFault()) {
        ec = injected;
        ::close(fd);
        fd = -1;
      }
    }
    if (ec) {
      // stop() may have closed the acceptor during a retry delay; the failure that follows ends
      // the loop without being reported.
      if (stopping_ || !acceptor_.is_open()) co_return;
      std::string text = fmt::format("accept tcp {}: accept4: {}", local, errorText(ec));
      if (!isTemporaryAcceptError(ec)) {
        failure_ = text;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        co_return;
      }
      // Consecutive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; a
      // successful accept starts over.
      delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
      logEntry(fmt::format("http: Accept error: {}; retrying in {}", text, formatDelay(delay)));
      if (options_.retrySleep) {
        options_.retrySleep(delay);
      } else {
        asio::steady_timer t(acceptContext_, delay);
        co_await t.async_wait(kAwait);
      }
      continue;
    }
    delay = std::chrono::milliseconds{0};
    setSocketOptions(fd);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &peer, std::min<std::size_t>(peerLen, sizeof peer));
    ep.resize(peerLen);
    asio::io_context& worker = *workers_[next];
    // Plain rotation, whatever the load: three workers get 0, 1, 2, 0. run() creates at least one
    // worker, so the modulus is never zero.
    next = (next + 1) % workers_.size();
    // The connection's state is made here, away from the workers' busy heaps.
    auto conn = std::make_unique<Connection>(Socket(worker.get_executor()));
    conn->remoteAddr = endpointText(ep);
    // The protocol must match the descriptor's family: on the dual-stack socket an IPv4 client
    // shows up as a mapped IPv6 address, hence v6. The route table is captured by reference and
    // must outlive the workers.
    asio::post(worker, [conn = std::move(conn), fd = OwnedFd(fd), v6 = ep.address().is_v6(),
                        &routes = routes_]() mutable {
      serveConnection(std::move(conn), fd.release(), v6 ? tcp::v6() : tcp::v4(), routes);
    });
  }
}

namespace {

// About once a second on each worker: the buffer pages a finished burst left
// free go back to the system.
awaitable<void> trimPagesWhileRunning() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    t.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await t.async_wait(kAwait);
    if (ec) co_return;
    trimIdlePages();
  }
}

} // namespace

std::optional<std::string> Server::run() {
  std::size_t n = options_.workers > 0 ? options_.workers : availableCpus();
  // Each socket is only ever touched by its own worker's thread, so the reactor
  // needs no per-descriptor locking; posting new connections still locks.
  for (std::size_t i = 0; i < n; ++i)
    workers_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  for (auto& w : workers_) {
    // The trimming loop also keeps the context running while it has no connection.
    asio::co_spawn(*w, trimPagesWhileRunning(), asio::detached);
    threads_.emplace_back([ctx = w.get()] { ctx->run(); });
  }
  // Spawned once workers_ is complete, because the loop indexes it without a lock.
  asio::co_spawn(acceptContext_, acceptLoop(), asio::detached);
  acceptContext_.run();
  // Empty when stop() ended the loop.
  return failure_;
}

void Server::stop() {
  // Posted so that the flag and the acceptor change on the accept loop's thread; the close also
  // wakes a pending wait with operation_aborted.
  asio::post(acceptContext_, [this] {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
}

std::optional<std::string> serve(const std::string& address, const RouteTable& routes) {
  Server server(routes);
  if (auto err = server.listen(address)) return err;
  return server.run();
}

} // namespace http
