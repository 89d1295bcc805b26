#pragma once
// A fixture for server tests: the service's route table (or any other) served
// in-process on 127.0.0.1:0, dumps and log entries captured in temporary files,
// and a raw TCP client with time limits on every call.

#include "handlers/handlers.hpp"
#include "request_log/request_log.hpp"
#include "server/io/server.hpp"
#include "server/io/std_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// The descriptors this process holds (the in-process server's among them).
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The descriptors once their count has held still for a while (five looks
// 20 ms apart alike, at most 100 looks): the server's workers up and idle.
inline std::size_t settledOpenDescriptors() {
  using namespace std::chrono_literals;
  std::size_t last = openDescriptors();
  for (int same = 0, i = 0; same < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = openDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// How often what occurs in text (overlapping ones counted).
inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Reads a whole file.
inline std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Replaces the value of every "Date" header by "<date>".
inline std::string maskDate(std::string s) {
  // "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n": the value is 29 bytes.
  constexpr std::string_view key = "\r\nDate: ";
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    std::size_t v = at + key.size();
    if (s.size() >= v + 31 && s.compare(v + 26, 5, "GMT\r\n") == 0) s.replace(v, 29, "<date>");
  }
  return s;
}

// Table rows print as their name in test output.
template <class Row>
requires requires(const Row& r) { r.name; }
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Replaces the timestamp at the start of every standard-log entry line
// ("2026/12/21 08:47:36 ") by "<time> ".
inline std::string maskLogTimes(const std::string& s) {
  static const std::regex stamp(R"((^|\n)\d{4,}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(s, stamp, "$1<time> ");
}

// One chunk of a chunked body: the size in lower-case hex, CRLF, data, CRLF.
inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The start of a GET head of exactly n bytes (n at least 100), its fields filled
// with 'a's and not ended: the empty line that would end it is not there.
inline std::string unendedHead(std::size_t n) {
  std::string head = "GET /?k=1 HTTP/1.1\r\nHost: h\r\n";
  while (head.size() < n) {
    const std::size_t left = n - head.size();
    const std::size_t value = left > 1020 ? 1000 : left - 10;
    head += "X-Fill: " + std::string(value, 'a') + "\r\n";
  }
  return head;
}

// The value of a header in a response head, or empty.
inline std::string headerValue(const std::string& response, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  auto headEnd = response.find("\r\n\r\n");
  auto at = response.find(key);
  if (at == std::string::npos || (headEnd != std::string::npos && at > headEnd)) return {};
  auto v = at + key.size();
  return response.substr(v, response.find("\r\n", v) - v);
}

// A blocking TCP client to the test server; every wait is bounded.
class Client {
public:
  // receiveBuffer: a small receive buffer (SO_RCVBUF), for a peer slow to read.
  explicit Client(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The client's own port, as the server sees it in the peer's address.
  unsigned short localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes: the server sees EOF.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Sends data without waiting for answers until all has gone or nothing has
  // gone through for half a second (a peer that stopped reading; bounded: 20 s).
  // Returns how much was sent; the socket blocks again afterwards.
  std::size_t sendUntilStalled(std::string_view data) {
    using namespace std::chrono_literals;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    auto quietSince = std::chrono::steady_clock::now();
    const auto giveUp = quietSince + 20s;
    while (sent < data.size() && std::chrono::steady_clock::now() < giveUp) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince > 500ms) {
        break;
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return sent;
  }

  // Reads until the peer closes or timeout passes; closed() tells which.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(out, deadline)) {}
    return out;
  }
  // Reads until out holds at least n bytes, the peer closes, or timeout passes.
  std::string readAtLeast(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && readSome(out, deadline)) {}
    return out;
  }
  // Reads until the text appears, the peer closes, or timeout passes.
  std::string readUntil(std::string_view marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(marker) == std::string::npos && readSome(out, deadline)) {}
    return out;
  }
  // Reads one whole response: the head, then a Content-Length body or a chunked
  // body up to its last chunk (enough for these tests' answers).
  std::string readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find("\r\n\r\n") == std::string::npos && readSome(out, deadline)) {}
    auto headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string::npos) return out;
    std::string head = out.substr(0, headEnd + 4);
    if (std::string cl = headerValue(head, "Content-Length"); !cl.empty()) {
      std::size_t want = headEnd + 4 + std::stoul(cl);
      while (out.size() < want && readSome(out, deadline)) {}
      pending_ = out.substr(std::min(want, out.size()));
      out.resize(std::min(want, out.size()));
    } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      // The body ends at the first last-chunk line that follows a chunk.
      std::size_t end;
      while ((end = out.find("\r\n0\r\n\r\n", headEnd)) == std::string::npos &&
             readSome(out, deadline)) {}
      if (end != std::string::npos) {
        pending_ = out.substr(end + 7);
        out.resize(end + 7);
      }
    }
    return out;
  }
  // True when the server has closed its side (EOF) within timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(out, deadline)) {}
    return eof_;
  }
  bool sawEof() const { return eof_; }

private:
  bool readSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Whether the server has closed the client's connection, looking without waiting.
inline bool closedNow(const Client& c) {
  pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

// The event-loop backend the server tests run on: HITHERE_TEST_BACKEND=uring or
// epoll (ctest runs the whole suite once on each), the automatic choice otherwise.
inline http::Backend testBackend() {
  const char* b = std::getenv("HITHERE_TEST_BACKEND");
  if (b != nullptr && std::string_view(b) == "uring") return http::Backend::Uring;
  if (b != nullptr && std::string_view(b) == "epoll") return http::Backend::Epoll;
  return http::Backend::Auto;
}

// Serves a route table on 127.0.0.1:0 for the life of the fixture, with dumps and
// log entries going to temporary files.
class ServerFixture : public ::testing::Test {
protected:
  // The service's own routes unless a test fills routes before SetUp.
  virtual void addRoutes() {
    routes.handle("/", handler);
    routes.handle("/api", apiV1Main);
  }

  void SetUp() override {
    addRoutes();
    char dumpName[] = "/tmp/hithere-dumps-XXXXXX";
    char logName[] = "/tmp/hithere-log-XXXXXX";
    dumpFd_ = ::mkstemp(dumpName);
    logFd_ = ::mkstemp(logName);
    dumpPath_ = dumpName;
    logPath_ = logName;
    oldDump_ = setDumpDescriptor(dumpFd_);
    oldLog_ = http::setLogDescriptor(logFd_);
    http::ServerOptions opts = options();
    server_ = std::make_unique<http::Server>(routes, opts);
    auto err = server_->listen("127.0.0.1:0");
    ASSERT_FALSE(err) << *err;
    port = server_->port();
    thread_ = std::thread([this] {
      server_->run();
      ended_ = true;
    });
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    setDumpDescriptor(oldDump_);
    http::setLogDescriptor(oldLog_);
    ::close(dumpFd_);
    ::close(logFd_);
    ::unlink(dumpPath_.c_str());
    ::unlink(logPath_.c_str());
  }

  virtual http::ServerOptions options() {
    http::ServerOptions o;
    o.workers = 2;
    o.backend = testBackend();
    return o;
  }

  // What the handlers wrote to standard output so far.
  std::string dumps() const { return slurp(dumpPath_); }
  // What the standard log holds so far.
  std::string log() const { return slurp(logPath_); }

  // Waits (bounded) until the dumps or the log hold the text.
  bool waitForDump(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitFor([&] { return dumps().find(text) != std::string::npos; }, timeout);
  }
  bool waitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
  }
  template <class F>
  static bool waitFor(F f, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
  }

  // Sends a request on a new connection and returns everything until close or
  // timeout.
  std::string exchange(std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    Client c(port);
    c.send(request);
    return c.readAll(timeout);
  }

  // The backend the workers run on, once they run.
  http::Backend backend() const { return server_->backend(); }
  // Starts a clean stop, as SIGTERM does in the service.
  void shutdownServer() { server_->shutdown(); }
  // Waits (bounded) until the server's run() has returned.
  bool waitServerEnded(std::chrono::milliseconds timeout) {
    return waitFor([&] { return ended_.load(); }, timeout);
  }

  http::RouteTable routes;
  unsigned short port = 0;

private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int dumpFd_ = -1, logFd_ = -1, oldDump_ = 1, oldLog_ = 2;
  std::string dumpPath_, logPath_;
};

// The head of the echo endpoint's answer of length bytes, as a test expects it
// (the date replaced by <date>), with a "Connection" field when one is given.
inline std::string echoHead(std::string_view version, std::size_t length,
                            std::string_view connection = {}) {
  std::string s = std::string(version) +
                  " 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
                  "nosniff\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(length) + "\r\n";
  if (!connection.empty()) s += "Connection: " + std::string(connection) + "\r\n";
  return s + "\r\n";
}

} // namespace testing_support
