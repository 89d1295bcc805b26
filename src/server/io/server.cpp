#include "server/io/server.hpp"

#include "server/io/cpu_quota.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/std_log.hpp"
#include "server/io/temp_file.hpp"
#include "server/io/turn_output.hpp"

#include <fmt/format.h>

#include <cstring>
#include <latch>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {

namespace {

constexpr int kKeepAliveSeconds = 180;
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);
// Past the grace, how long the loops' last dumps may still take to go out.
constexpr auto kStopMargin = std::chrono::milliseconds(1000);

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

} // namespace

std::string endpointText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(a6.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a6.sin6_port));
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a4.sin_port));
}

std::size_t availableCpus() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return workersUnderQuota(cpus, cgroupCpuQuota(readSystemFile));
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool isTemporaryAcceptError(int err) {
  switch (err) {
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
    : routes_(routes), options_(std::move(options)), stopFd_(::eventfd(0, EFD_CLOEXEC)),
      shutdownFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      workerDoneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
  stop();
  for (auto& w : workers_)
    if (w) w->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (previousMemoryBudget_ != 0) memoryBudget().setLimit(previousMemoryBudget_);
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : {stopFd_, shutdownFd_, signalFd_, workerDoneFd_})
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> Server::listen(const std::string& address) {
  address_ = address;
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  try {
    port = static_cast<unsigned short>(std::stoul(address.substr(colon + 1)));
  } catch (const std::exception&) {
    return fmt::format("listen tcp {}: invalid port", address);
  }

  auto fail = [&](std::string_view op) {
    std::string text = fmt::format("listen tcp {}: {}: {}", address, op, errorText(errno));
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return text;
  };
  sockaddr_storage ep{};
  socklen_t epLen = 0;
  auto any6 = [&] {
    auto& a = reinterpret_cast<sockaddr_in6&>(ep);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    epLen = sizeof a;
  };
  auto any4 = [&] {
    auto& a = reinterpret_cast<sockaddr_in&>(ep);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    epLen = sizeof a;
  };
  if (host.empty()) {
    // One IPv6 socket that takes IPv4 too; IPv4 alone where IPv6 is missing.
    listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ >= 0) {
      int off = 0;
      ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      any6();
    } else {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listenFd_ < 0) return fail("socket");
      any4();
    }
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(ep);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ep);
    if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(port);
      epLen = sizeof a4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      epLen = sizeof a6;
    } else {
      return fmt::format("listen tcp {}: lookup {}: no such host", address, host);
    }
    listenFd_ = ::socket(ep.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket");
  }
  int one = 1;
  if (::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt");
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ep), epLen) != 0) return fail("bind");
  if (::listen(listenFd_, SOMAXCONN) != 0) return fail("listen");
  return std::nullopt;
}

unsigned short Server::port() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

bool Server::pause(std::chrono::milliseconds d) {
  pollfd p[3] = {{stopFd_, POLLIN, 0}, {shutdownFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
  return !(::poll(p, 3, static_cast<int>(d.count())) > 0 && stopAsked(p));
}

bool Server::stopAsked(const pollfd* p) {
  bool asked = false;
  if (p[0].revents != 0) {
    stopNow_ = true;
    asked = true;
  }
  std::uint64_t n = 0;
  if (p[1].revents != 0 && ::read(shutdownFd_, &n, sizeof n) == sizeof n) {
    stopsAsked_ += static_cast<int>(n);
    asked = true;
  }
  signalfd_siginfo info{};
  if (p[2].revents != 0)
    while (::read(signalFd_, &info, sizeof info) == sizeof info) {
      ++stopsAsked_;
      asked = true;
    }
  return asked;
}

void Server::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  std::string local;
  {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    local = endpointText(a);
  }
  while (true) {
    pollfd p[4] = {{listenFd_, POLLIN, 0},
                   {stopFd_, POLLIN, 0},
                   {shutdownFd_, POLLIN, 0},
                   {signalFd_, POLLIN, 0}};
    if (::poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      failure_ = fmt::format("accept tcp {}: poll: {}", local, errorText(errno));
      return;
    }
    if (stopAsked(p + 1)) return;
    if (p[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = 0;
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err = errno;
    } else if (options_.acceptFault) {
      if (const int injected = options_.acceptFault()) {
        err = injected;
        ::close(fd);
        fd = -1;
      }
    }
    if (err != 0) {
      if (err == EMFILE) makeRoom(budget_.exhausted());
      std::string text = fmt::format("accept tcp {}: accept4: {}", local, errorText(err));
      if (!isTemporaryAcceptError(err)) {
        failure_ = text;
        ::close(listenFd_);
        listenFd_ = -1;
        return;
      }
      delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
      logEntry(fmt::format("http: Accept error: {}; retrying in {}", text, formatDelay(delay)));
      if (options_.retrySleep) options_.retrySleep(delay);
      else if (!pause(delay)) return;
      continue;
    }
    delay = std::chrono::milliseconds{0};
    setSocketOptions(fd);
    if (std::size_t n = budget_.accepted(fd)) makeRoom(n);
    workers_[next]->adopt(fd, endpointText(peer));
    next = (next + 1) % workers_.size();
  }
}

void Server::makeRoom(std::size_t n) {
  // Each worker closes its own oldest: connections go to the workers in turn,
  // so every worker holds about the same share of each age.
  if (!budget_.startRound(workers_.size())) return;
  std::size_t share = (n + workers_.size() - 1) / workers_.size();
  for (auto& w : workers_) w->reclaim(share);
}

std::optional<std::string> Server::run() {
  if (options_.memoryBudget != 0)
    previousMemoryBudget_ = memoryBudget().setLimit(options_.memoryBudget);
  // Bodies too large for memory need the temporary folder: whether it can hold
  // their files is found out now, once.
  checkTemporaryFolder();
  if (options_.stopOnSignals && signalFd_ < 0) {
    // Blocked before the workers start, so that every thread inherits the mask
    // and the signals reach only the descriptor. A blocked signal is queued even
    // in the first process of a PID namespace, which drops the others.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  std::size_t n = options_.workers > 0 ? options_.workers : availableCpus();
  // Each loop is made on its own thread: a ring takes submissions only from the
  // thread that set it up.
  workers_.resize(n);
  std::vector<std::string> why(n);
  std::latch made(static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i, &why, &made] {
      std::unique_ptr<EventLoop> loop = EventLoop::create(options_.backend, routes_, &why[i]);
      if (loop != nullptr)
        loop->setRoomPolicy({&budget_, options_.idleGrace, options_.headGrace, options_.bodyGrace,
                             options_.bodyWindow});
      EventLoop* l = loop.get();
      workers_[i] = std::move(loop);
      made.count_down();
      if (l == nullptr) return;
      l->run();
      std::uint64_t one = 1;
      if (::write(workerDoneFd_, &one, sizeof one) < 0) {
        // Only a clean stop waits for this; it then ends at its grace.
      }
    });
  }
  made.wait();
  for (std::size_t i = 0; i < n; ++i)
    if (!workers_[i]) return why[i];
  backend_ = workers_[0]->backend();
  // Counted once every worker holds its ring or epoll descriptor.
  budget_.start(options_.descriptorLimit);
  acceptLoop();
  if (!failure_ && !stopNow_ && stopsAsked_ > 0) drainWorkers();
  return failure_;
}

void Server::drainWorkers() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (auto& w : workers_) w->drain();
  // A stop asked for again, also before this, ends the wait at once.
  const int asked = 1;
  bool again = stopNow_ || stopsAsked_ > asked;
  std::uint64_t done = 0;
  // Waits until every worker has ended, the time `until` has come, or the stop
  // is asked for again.
  auto waitWorkers = [&](std::chrono::steady_clock::time_point until) {
    while (done < workers_.size() && !again) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p[4] = {{workerDoneFd_, POLLIN, 0},
                     {stopFd_, POLLIN, 0},
                     {shutdownFd_, POLLIN, 0},
                     {signalFd_, POLLIN, 0}};
      int k = ::poll(p, 4, static_cast<int>(left.count()));
      if (k < 0 && errno != EINTR) return;
      if (k <= 0) continue;
      std::uint64_t count = 0;
      if (p[0].revents != 0 && ::read(workerDoneFd_, &count, sizeof count) == sizeof count)
        done += count;
      if (stopAsked(p + 1) && (stopNow_ || stopsAsked_ > asked)) again = true;
    }
  };
  waitWorkers(std::chrono::steady_clock::now() + options_.stopGrace);
  bool abandoned = false;
  if (done < workers_.size()) {
    // Past the grace (or asked again): each loop ends once the turn it is in
    // is over, and what is left closes with it. Its last dumps go out while
    // the output takes them, for kStopMargin at most; past that, or asked
    // again, nothing waits for the output any longer.
    for (auto& w : workers_) w->stop();
    waitWorkers(std::chrono::steady_clock::now() + kStopMargin);
    if (done < workers_.size()) {
      abandonOutput();
      abandoned = true;
    }
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  workers_.clear();
  if (!abandoned) return;
  const UnwrittenOutput lost = unwrittenOutput();
  if (lost.parts == 0) return;
  failure_ = fmt::format(
      "stop: {} request dump{} not written ({})", lost.parts, lost.parts == 1 ? "" : "s",
      again ? "a second signal ended the stop" : "standard output took no more within the grace");
  if (lost.cutSize > 0)
    *failure_ +=
        fmt::format("; the first was cut after {} of {} bytes", lost.cutAfter, lost.cutSize);
}

void Server::stop() {
  std::uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
    // Already stopping: the counter is saturated.
  }
}

void Server::shutdown() {
  std::uint64_t one = 1;
  if (shutdownFd_ >= 0 && ::write(shutdownFd_, &one, sizeof one) < 0) {
    // As in stop().
  }
}

std::optional<std::string> serve(const std::string& address, const RouteTable& routes) {
  ServerOptions options;
  options.stopOnSignals = true;
  Server server(routes, options);
  if (auto err = server.listen(address)) return err;
  return server.run();
}

} // namespace http
