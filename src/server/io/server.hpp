#pragma once
// The server layer's front: the listening socket, the accept loop with its
// back-off, and the pool of worker threads that serve the connections.

#include "server/io/descriptor_budget.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/route_table.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace http {

// A clean stop's wait for the requests in progress: the usual time container
// runtimes and Kubernetes give a process between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{10'000};

struct ServerOptions {
  // Worker threads; 0 means availableCpus().
  std::size_t workers = 0;
  // The workers' event loop: io_uring where a ring can be set up, else epoll.
  Backend backend = Backend::Auto;
  // Tests: called before each accept; a returned errno value (0: none) stands in
  // for the accept's.
  std::function<int()> acceptFault;
  // Tests: called instead of sleeping out the retry delay.
  std::function<void(std::chrono::milliseconds)> retrySleep;
  // Near the descriptor limit, connections are closed to make room for new
  // clients: those idle this long, then partial heads begun this long ago,
  // then bodies slower than the floor over the window (or, younger than that,
  // over their life once it is bodyGrace long).
  std::chrono::milliseconds idleGrace = kIdleGrace;
  std::chrono::milliseconds headGrace = kHeadGrace;
  std::chrono::milliseconds bodyGrace = kBodyGrace;
  std::chrono::milliseconds bodyWindow = kBodyWindow;
  // Tests: the descriptor limit to keep clear of (0: the process's soft limit).
  std::size_t descriptorLimit = 0;
  // The process's memory budget for arriving heads and bodies kept in memory,
  // in bytes (0: the default, see defaultMemoryBudget); set while the server
  // runs.
  std::size_t memoryBudget = 0;
  // SIGTERM and SIGINT start a clean stop (shutdown()), a second one ends it
  // at once; run() blocks both signals in every thread of the process.
  bool stopOnSignals = false;
  // How long a clean stop waits for the requests in progress.
  std::chrono::milliseconds stopGrace = kStopGrace;
};

// The CPUs this process may use: those in its affinity mask, or its cgroups'
// CPU quota rounded up where that is less (at least 1).
std::size_t availableCpus();

// "5ms", "640ms", "1s": a retry delay as the log prints it.
std::string formatDelay(std::chrono::milliseconds d);

// Whether an accept failure is temporary (retried) or ends serving.
bool isTemporaryAcceptError(int err);

// "1.2.3.4:80" or "[::1]:80" (an IPv4-mapped address shown as IPv4).
std::string endpointText(const sockaddr_storage& addr);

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
  // Accepts until a failure that is not temporary (its text is returned),
  // stop(), or the end of a clean stop (the text of what it left unwritten,
  // if anything).
  std::optional<std::string> run();
  // Ends run() from any thread.
  void stop();
  // Any thread: a clean stop. The listening socket closes at once, idle
  // connections close (lingering, see EventLoop::drain), each request in
  // progress is answered (with "Connection: close") and dumped, and run()
  // returns once no connection is left or stopGrace has passed, whichever is
  // first; past the grace, the loops' last dumps get a short margin while the
  // output takes them. A second call, stop() or a second signal ends the stop
  // at once. A stop that ends with dumps unwritten (the output took no more,
  // or it was asked again) abandons the output (abandonOutput), and run()
  // returns the text of the log entry that says what was left.
  void shutdown();
  // The backend the workers run on (after run() has started them).
  Backend backend() const { return backend_; }

private:
  // Accepts on the calling thread and hands each socket to the next worker.
  void acceptLoop();
  // Waits for d or for a stop; false when stopped.
  bool pause(std::chrono::milliseconds d);
  // Whether a stop was asked for among the polled descriptors; a clean stop
  // (shutdown() or a signal) is counted in stopsAsked_.
  bool stopAsked(const pollfd* p);
  // The clean stop after acceptLoop: drains the workers within the grace.
  void drainWorkers();
  // Asks every worker to close its share of n connections, unless the last
  // such round is still going on.
  void makeRoom(std::size_t n);

  const RouteTable& routes_;
  ServerOptions options_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int shutdownFd_ = -1;
  int signalFd_ = -1;
  int workerDoneFd_ = -1; // counts the workers whose loops have returned
  int stopsAsked_ = 0;    // clean stops asked for: shutdown() calls and signals
  bool stopNow_ = false;  // stop() was called
  std::string address_;
  std::vector<std::unique_ptr<EventLoop>> workers_;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
  DescriptorBudget budget_;
  std::size_t previousMemoryBudget_ = 0; // restored at the end, when set
  std::atomic<Backend> backend_{Backend::Auto};
};

// Listens on address and serves until accepting fails for good; returns the
// error text of the failure (listening included).
std::optional<std::string> serve(const std::string& address, const RouteTable& routes);

} // namespace http
