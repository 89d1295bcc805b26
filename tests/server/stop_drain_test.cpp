// A clean stop while a client pipelines requests without pause: it gets every
// answer the server wrote (each dumped first), the last of them with
// "Connection: close", and then an end of stream, never a reset that would make
// its system drop the answers it had not read yet.

#include "test_server.hpp"

#include <cerrno>
#include <iostream>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr int kRequests = 2000;
constexpr int kPerWrite = 20;
constexpr auto kWriteEvery = 10ms;
constexpr int kReceiveBuffer = 8192;

std::string request(int i) {
  return "GET /api?echostr=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The whole answers at the start of bytes, in order: their bodies, and whether
// each said "Connection: close"; whole is false when bytes go on past them.
struct Answer {
  std::string body;
  bool close;
};
struct Answers {
  std::vector<Answer> list;
  bool whole = true;
};
Answers answersIn(std::string_view bytes) {
  Answers out;
  while (!bytes.empty()) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    const std::string head(bytes.substr(0, headEnd == std::string_view::npos ? 0 : headEnd + 4));
    const std::string length = headerValue(head, "Content-Length");
    if (!head.starts_with("HTTP/1.1 200 OK\r\n") || length.empty() ||
        bytes.size() < head.size() + std::stoul(length)) {
      out.whole = false;
      break;
    }
    const std::size_t n = std::stoul(length);
    out.list.push_back(
        {std::string(bytes.substr(head.size(), n)), headerValue(head, "Connection") == "close"});
    bytes.remove_prefix(head.size() + n);
  }
  return out;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

} // namespace

class StopWhilePipelining : public ServerFixture {
protected:
  // The stop comes after `before` of traffic, while the client reads at most
  // readStep bytes every readEvery: slower than the answers come, so that they
  // back up in the server.
  void run(std::chrono::milliseconds before, std::size_t readStep,
           std::chrono::milliseconds readEvery, std::chrono::milliseconds firstRead = 0ms) {
    Client c(port, kReceiveBuffer);
    ASSERT_TRUE(c.connected());
    std::atomic<bool> enough{false};
    std::atomic<int> sendFailure{0};
    // Sends 20 requests every 10 ms until all have gone or the client has
    // seen the end of its answers, as a pipelining client does.
    std::thread sender([&] {
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      for (int i = 0; i < kRequests && !enough && std::chrono::steady_clock::now() < giveUp;) {
        std::string batch;
        for (int k = 0; k < kPerWrite && i < kRequests; ++k) batch += request(i++);
        std::string_view left = batch;
        while (!left.empty() && !enough && std::chrono::steady_clock::now() < giveUp) {
          const ssize_t n = ::send(c.fd(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            left.remove_prefix(static_cast<std::size_t>(n));
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{c.fd(), POLLOUT, 0};
            ::poll(&p, 1, 10);
          } else {
            sendFailure = errno;
            return;
          }
        }
        std::this_thread::sleep_for(kWriteEvery);
      }
    });

    std::string got;
    int readFailure = 0;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    const auto giveUp = start + 40s;
    bool stopped = false;
    std::vector<char> buf(readStep);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (!stopped && std::chrono::steady_clock::now() - start >= before) {
        shutdownServer();
        stopped = true;
      }
      if (std::chrono::steady_clock::now() - start < firstRead) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n == 0) {
        ended = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        readFailure = errno;
        break;
      }
      got.append(buf.data(), static_cast<std::size_t>(n));
      // The answer that closes the connection has come: no more requests.
      if (got.find("\r\nConnection: close\r\n") != std::string::npos) enough = true;
      std::this_thread::sleep_for(readEvery);
    }
    enough = true;
    sender.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(waitServerEnded(15s)) << "the stop did not end";

    EXPECT_EQ(readFailure, 0) << "the connection ended in a reset: " << std::strerror(readFailure);
    EXPECT_TRUE(ended) << "no end of stream";
    const Answers answers = answersIn(got);
    // Every request the server answered was dumped before its answer left.
    const std::size_t dumped = count(dumps(), "GET /api?echostr=");
    std::cout << "[ answers  ] " << answers.list.size() << " received of " << dumped << " dumped\n";
    EXPECT_TRUE(answers.whole) << "an answer was cut";
    EXPECT_EQ(answers.list.size(), dumped) << "answers received against dumps written";
    ASSERT_FALSE(answers.list.empty());
    for (std::size_t i = 0; i < answers.list.size(); ++i) {
      EXPECT_EQ(answers.list[i].body, std::to_string(i)) << "answer " << i;
      EXPECT_EQ(answers.list[i].close, i + 1 == answers.list.size())
          << "answer " << i << " of " << answers.list.size() << ": \"Connection: close\"";
    }
    EXPECT_EQ(sendFailure.load(), 0) << std::strerror(sendFailure.load());
  }
};

// The client reads more slowly than the answers come.
TEST_F(StopWhilePipelining, SlowReaderGetsEveryAnswerWrittenAndAnEnd) { run(400ms, 1024, 10ms); }

// The client reads nothing for a while, so that answers back up in the server.
TEST_F(StopWhilePipelining, LateReaderGetsEveryAnswerWrittenAndAnEnd) {
  run(400ms, 1024, 10ms, 600ms);
}

// The client reads as fast as the answers come: the connection is often idle
// between two of its writes when the stop comes.
TEST_F(StopWhilePipelining, QuickReaderGetsEveryAnswerWrittenAndAnEnd) { run(400ms, 65536, 0ms); }
