#pragma once
// The server layer's front: the listening socket, the accept loop with its
// back-off, and the pool of worker threads that serve the connections.

#include "server/route_table.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace http {

struct ServerOptions {
  // Worker threads; 0 means one per CPU the process may run on.
  std::size_t workers = 0;
  // Tests: called before each accept; a returned error stands in for the accept's.
  std::function<boost::system::error_code()> acceptFault;
  // Tests: called instead of sleeping out the retry delay.
  std::function<void(std::chrono::milliseconds)> retrySleep;
};

// The number of CPUs in this process's affinity mask (at least 1).
std::size_t availableCpus();

// "5ms", "640ms", "1s": a retry delay as the log prints it.
std::string formatDelay(std::chrono::milliseconds d);

// Whether an accept failure is temporary (retried) or ends serving.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

class Connection;

// Takes over an accepted descriptor on the worker's thread (conn's socket is
// bound to that worker) and serves the connection until it closes.
void serveConnection(std::unique_ptr<Connection> conn, int fd, boost::asio::ip::tcp protocol,
                     const RouteTable& routes);

class Server {
public:
  Server(const RouteTable& routes, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket: ":port" on every local address (dual-stack where
  // possible) or "host:port". Returns the error text on failure.
  std::optional<std::string> listen(const std::string& address);
  unsigned short port() const;
  // Accepts until a failure that is not temporary (its text is returned) or stop().
  std::optional<std::string> run();
  // Ends run() from any thread.
  void stop();

private:
  boost::asio::awaitable<void> acceptLoop();

  const RouteTable& routes_;
  ServerOptions options_;
  boost::asio::io_context acceptContext_{1};
  boost::asio::ip::tcp::acceptor acceptor_{acceptContext_};
  std::string address_;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
  bool stopping_ = false;
};

// Listens on address and serves until accepting fails for good; returns the
// error text of the failure (listening included).
std::optional<std::string> serve(const std::string& address, const RouteTable& routes);

} // namespace http
