// One whole connection of the real server layer: the input is what a client sends,
// its writes separated by "\n--MARK--\n", to the service's routes served in-process
// on 127.0.0.1 (one worker). The client then half-closes and reads until the server
// closes. Every answer must be well-framed: a status line, header lines and the empty
// line, then exactly the body its head announces (a length, chunks, or the rest of
// the stream). The server must close within a bounded time (no hang) and must not
// crash; leaks show at exit.

#include "fuzz_check.hpp"
#include "handlers/handlers.hpp"
#include "request_log/request_log.hpp"
#include "server/server.hpp"
#include "server/std_log.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::string_view kMark = "\n--MARK--\n";
// The longest the server may take to close after the client's half-close: a
// lingering close waits half a second.
constexpr int kCloseWithinMs = 3000;

struct Served {
  http::RouteTable routes;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  unsigned short port = 0;
};

Served& served() {
  static Served* s = [] {
    auto* p = new Served; // lives as long as the process
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    setDumpDescriptor(null);
    http::setLogDescriptor(null);
    p->routes.handle("/", handler);
    p->routes.handle("/api", apiV1Main);
    http::ServerOptions o;
    o.workers = 1;
    p->server = std::make_unique<http::Server>(p->routes, o);
    FUZZ_CHECK(!p->server->listen("127.0.0.1:0"));
    p->port = p->server->port();
    p->thread = std::thread([p] { p->server->run(); });
    return p;
  }();
  return *s;
}

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  return fd;
}

// Sends what it can; the server may close before taking everything.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes; false when it did not close in time.
bool readToClose(int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWithinMs);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return true; // reset: the server closed with unread input
    out.append(buf, static_cast<std::size_t>(n));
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
  Served& srv = served();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int fd = connectTo(srv.port);
  std::string_view rest = input;
  while (true) {
    std::size_t at = rest.find(kMark);
    sendAll(fd, rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kMark.size());
    std::this_thread::yield();
  }
  ::shutdown(fd, SHUT_WR);
  std::string answers;
  const bool closed = readToClose(fd, answers);
  ::close(fd);
  FUZZ_CHECK(closed);
  checkAnswers(answers, input.find("HEAD") != std::string_view::npos);
  return 0;
}
