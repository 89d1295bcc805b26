// One whole connection of the real server layer: the input is what a client sends,
// its writes separated by "\n--MARK--\n", to the service's routes served in-process
// on 127.0.0.1 (one worker), once on each event-loop backend this kernel offers
// (HITHERE_TEST_BACKEND=uring or epoll narrows it to one). The client reads while it
// writes, half-closes once everything is sent, and reads until the server closes.
// Every answer must be well-framed: a status line, header lines and the empty line,
// then exactly the body its head announces (a length, chunks, or the rest of the
// stream). The server must not stall (no hang) and must not crash; leaks show at
// exit.

#include "fuzz_check.hpp"
#include "handlers/handlers.hpp"
#include "request_log/request_log.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/server.hpp"
#include "server/io/std_log.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::string_view kMark = "\n--MARK--\n";
// The longest a connection may go without a byte moving either way before it counts
// as hung. It is measured from the last progress, not from the start, so that a
// machine slowed down by sanitizers and by other fuzzers running beside this one is
// not taken for a hang; the server's only timer (a lingering close's half second)
// does not hold up the client, which sees the end of the answers at the server's
// half-close.
constexpr int kStallLimitMs = 10'000;

struct Served {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  unsigned short port = 0;
  const char* name = "";
};

struct Servers {
  http::RouteTable routes;
  std::vector<std::unique_ptr<Served>> list;
};

// The backends to serve on: the one HITHERE_TEST_BACKEND names, else both, io_uring
// only where this kernel can set a ring up.
std::vector<http::Backend> backendsToServe(const http::RouteTable& routes) {
  const char* b = std::getenv("HITHERE_TEST_BACKEND");
  if (b != nullptr && std::string_view(b) == "uring") return {http::Backend::Uring};
  if (b != nullptr && std::string_view(b) == "epoll") return {http::Backend::Epoll};
  std::vector<http::Backend> out;
  if (http::EventLoop::create(http::Backend::Uring, routes) != nullptr)
    out.push_back(http::Backend::Uring);
  out.push_back(http::Backend::Epoll);
  return out;
}

Servers& servers() {
  static Servers* s = [] {
    auto* p = new Servers; // lives as long as the process
    // Each lingering close holds the server's socket for half a second after the
    // client has seen the end, so at a few thousand runs a second the descriptors
    // in use can pass a soft limit of 1,024.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    setDumpDescriptor(null);
    http::setLogDescriptor(null);
    p->routes.handle("/", handler);
    p->routes.handle("/api", apiV1Main);
    for (http::Backend b : backendsToServe(p->routes)) {
      auto srv = std::make_unique<Served>();
      http::ServerOptions o;
      o.workers = 1;
      o.backend = b;
      srv->name = b == http::Backend::Uring ? "io_uring" : "epoll";
      srv->server = std::make_unique<http::Server>(p->routes, o);
      FUZZ_CHECK(!srv->server->listen("127.0.0.1:0"));
      srv->port = srv->server->port();
      srv->thread = std::thread([raw = srv.get()] { raw->server->run(); });
      p->list.push_back(std::move(srv));
    }
    return p;
  }();
  return *s;
}

using Clock = std::chrono::steady_clock;

// Waits for events on fd until the stall deadline; a signal (libFuzzer's timer
// interrupts the fuzzing thread every few seconds) only makes it wait again.
// Returns the events, or 0 when the deadline passed.
short pollUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return p.revents;
    FUZZ_CHECK(n == 0 || errno == EINTR);
  }
}

// A non-blocking socket connected to the port on loopback.
int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR);
    FUZZ_CHECK(pollUntil(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(kStallLimitMs)) !=
               0);
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  }
  return fd;
}

// The client's side of one connection: sends the pieces in order, one send call
// or more each, reading whatever the server answers meanwhile (a server whose
// answers are not read stops reading, so a client that only writes would wait
// for ever); then half-closes and reads until the server closes. Returns false
// when nothing moved for kStallLimitMs; sending tells whether that was before the
// half-close.
bool exchange(int fd, const std::vector<std::string_view>& pieces, std::string& answers,
              bool& sending) {
  std::size_t piece = 0;
  std::string_view left = pieces.empty() ? std::string_view() : pieces[0];
  sending = true;
  char buf[65536];
  auto deadline = Clock::now() + std::chrono::milliseconds(kStallLimitMs);
  const auto progressed = [&] {
    deadline = Clock::now() + std::chrono::milliseconds(kStallLimitMs);
  };
  while (true) {
    // The next piece once this one is sent, after giving the server a chance to
    // read this one on its own.
    while (sending && left.empty()) {
      if (++piece < pieces.size()) {
        std::this_thread::yield();
        left = pieces[piece];
        continue;
      }
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    short ev = pollUntil(fd, sending ? POLLIN | POLLOUT : POLLIN, deadline);
    if (ev == 0) return false;
    if (ev & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true; // the server's end: whatever is unsent stays so
      if (n < 0 && errno != EINTR && errno != EAGAIN)
        return true; // reset: it closed with unread input
      if (n > 0) {
        answers.append(buf, static_cast<std::size_t>(n));
        progressed();
      }
    }
    if (sending && (ev & POLLOUT)) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        progressed();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        sending = false; // the server has closed; read what it said
      }
    }
  }
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A chunked body at the start of s: its length in s, or npos when it is not whole.
std::size_t chunkedLength(std::string_view s) {
  std::size_t at = 0;
  while (true) {
    std::size_t eol = s.find("\r\n", at);
    if (eol == std::string_view::npos) return std::string_view::npos;
    std::uint64_t size = 0;
    std::string_view hex = s.substr(at, eol - at);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    FUZZ_CHECK(ec == std::errc() && p == hex.data() + hex.size());
    at = eol + 2;
    if (size == 0) {
      FUZZ_CHECK(s.substr(at, 2) == "\r\n" || s.size() < at + 2);
      return s.size() < at + 2 ? std::string_view::npos : at + 2;
    }
    if (s.size() < at + size + 2) return std::string_view::npos;
    FUZZ_CHECK(s.substr(at + size, 2) == "\r\n");
    at += size + 2;
  }
}

// Checks a stream of answers. A HEAD request's answer announces a body it does not
// carry, so after one (when the input holds a HEAD) the rest is not checked.
void checkAnswers(std::string_view s, bool sawHead) {
  while (!s.empty()) {
    std::size_t end = s.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = s.substr(0, end + 2);
    s.remove_prefix(end + 4);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(head.size() >= 13 && isDigits(head.substr(9, 3)) && head[12] == ' ');
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    std::string_view length;
    bool chunked = false;
    std::size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      std::size_t eol = head.find("\r\n", line);
      std::string_view field = head.substr(line, eol - line);
      std::size_t colon = field.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (name == "Content-Length") length = value;
      if (name == "Transfer-Encoding" && value == "chunked") chunked = true;
      line = eol + 2;
    }
    if (sawHead) return;
    if (status / 100 == 1 || status == 204 || status == 304) continue;
    if (!length.empty()) {
      FUZZ_CHECK(isDigits(length) && !chunked);
      std::size_t n = std::stoul(std::string(length));
      // An aborted answer may stop short; nothing may follow it then.
      if (s.size() < n) return;
      s.remove_prefix(n);
    } else if (chunked) {
      std::size_t n = chunkedLength(s);
      if (n == std::string_view::npos) return; // cut by an abort
      s.remove_prefix(n);
    } else {
      return; // delimited by the close
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Servers& all = servers();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::string_view rest = input;;) {
    std::size_t at = rest.find(kMark);
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kMark.size());
  }
  const bool sawHead = input.find("HEAD") != std::string_view::npos;
  for (const auto& srv : all.list) {
    int fd = connectTo(srv->port);
    std::string answers;
    bool sending = false;
    const bool ended = exchange(fd, pieces, answers, sending);
    ::close(fd);
    if (!ended) {
      std::fprintf(stderr, "%s: no byte moved either way for %d ms %s; %zu answer bytes so far\n",
                   srv->name, kStallLimitMs, sending ? "while sending" : "after the half-close",
                   answers.size());
    }
    FUZZ_CHECK(ended);
    checkAnswers(answers, sawHead);
  }
  return 0;
}
