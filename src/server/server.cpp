#include "server/server.hpp"

#include "server/std_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

namespace http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 180;
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);

std::string lowerFirst(std::string m) {
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] + 32);
  return m;
}

template <class S> void setSocketOptions(S& s) {
  boost::system::error_code ec;
  // Each answer goes out as soon as it is complete, without waiting for the
  // peer's acknowledgement of the previous one.
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

} // namespace

std::size_t availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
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

Server::~Server() {
  stop();
  for (auto& w : workers_) w->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::optional<std::string> Server::listen(const std::string& address) {
  address_ = address;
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
    std::string text = fmt::format("listen tcp {}: {}: {}", address, op, lowerFirst(ec.message()));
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
  }
  while (true) {
    asio::io_context& worker = *workers_[next];
    next = (next + 1) % workers_.size();
    auto [ec, sock] = co_await acceptor_.async_accept(worker, kAwait);
    if (!ec && options_.acceptFault) {
      if (auto injected = options_.acceptFault()) {
        ec = injected;
        sock.close();
      }
    }
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      std::string text = fmt::format("accept tcp {}: accept4: {}", local, lowerFirst(ec.message()));
      if (!isTemporaryAcceptError(ec)) {
        failure_ = text;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        co_return;
      }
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
    setSocketOptions(sock);
    asio::post(worker, [s = std::move(sock), &routes = routes_]() mutable {
      serveConnection(std::move(s), routes);
    });
  }
}

std::optional<std::string> Server::run() {
  std::size_t n = options_.workers > 0 ? options_.workers : availableCpus();
  // Each socket is only ever touched by its own worker's thread, so the reactor
  // needs no per-descriptor locking; posting new connections still locks.
  for (std::size_t i = 0; i < n; ++i)
    workers_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  for (auto& w : workers_) {
    threads_.emplace_back([ctx = w.get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  asio::co_spawn(acceptContext_, acceptLoop(), asio::detached);
  acceptContext_.run();
  return failure_;
}

void Server::stop() {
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
