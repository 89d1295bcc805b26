// Standard output that takes no bytes (a pipe nobody reads, filled up) holds back
// only the answers whose dumps wait for it: a request that writes no dump is
// still answered, on the same worker, and the held answer leaves once the pipe
// is read, after its dump.

#include "test_server.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// A request answered without a dump.
struct Undumped {
  std::string name;
  std::string request;
  std::string status; // how its answer starts
};

std::vector<Undumped> undumped() {
  return {
      {"Malformed", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 "},
      {"HeadTooLarge", "GET /?k=1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1'060'000, 'a'),
       "HTTP/1.1 431 "},
  };
}

const std::string kDumped = "GET /World?k=hi HTTP/1.1\r\nHost: x\r\n\r\n";

class StalledDumps : public ServerFixture, public ::testing::WithParamInterface<Undumped> {
protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    // One page of pipe, filled: a dump's write waits until the pipe is read.
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'f');
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = ::write(pipe_[1], fill.data(), fill.size());
      if (n <= 0) break;
      filled_ += static_cast<std::size_t>(n);
    }
    ::fcntl(pipe_[1], F_SETFL, 0);
    pollfd p{pipe_[1], POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "the pipe still takes bytes";
    ServerFixture::SetUp();
    setDumpDescriptor(pipe_[1]);
  }

  void TearDown() override {
    // The server writes what is left before it stops: the pipe is read until
    // its end (it ends once the server has stopped and the write end closes).
    startReading();
    ServerFixture::TearDown();
    ::close(pipe_[1]);
    reader_.join();
    ::close(pipe_[0]);
  }

  // One worker: a worker that waits in a write serves nothing at all.
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 1;
    return o;
  }

  // Reads the pipe from now on, in the background.
  void startReading() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[65536];
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < giveUp) {
        pollfd p{pipe_[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(m_);
        read_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  std::string readSoFar() {
    std::lock_guard lock(m_);
    return read_;
  }

  int pipe_[2] = {-1, -1};
  std::size_t filled_ = 0; // bytes put in the pipe before the server started
  std::thread reader_;
  std::mutex m_;
  std::string read_;
};

TEST_P(StalledDumps, OthersAnsweredHeldAnswerLeavesAfterItsDump) {
  const Undumped& t = GetParam();
  Client dumped(port);
  ASSERT_TRUE(dumped.connected());
  dumped.send(kDumped);
  // Its dump cannot be written, so its answer does not leave.
  EXPECT_EQ(dumped.readAll(300ms), "");

  Client other(port);
  ASSERT_TRUE(other.connected());
  other.sendUntilStalled(t.request);
  const std::string got = other.readAll(5s);
  EXPECT_TRUE(got.starts_with(t.status)) << got.substr(0, 64);
  EXPECT_TRUE(other.sawEof());

  // Once the pipe is read: the dump, whole after what filled the pipe, then
  // the answer.
  startReading();
  EXPECT_TRUE(maskDate(dumped.readResponse()).ends_with("Hi there, I love World!<br>k => [hi]hi"));
  const std::string dump = kDumped + "\n\n";
  EXPECT_TRUE(waitFor([&] { return readSoFar().size() >= filled_ + dump.size(); }, 5s));
  EXPECT_EQ(readSoFar(), std::string(filled_, 'f') + dump);
}

INSTANTIATE_TEST_SUITE_P(Table, StalledDumps, ::testing::ValuesIn(undumped()),
                         [](const auto& info) { return info.param.name; });

} // namespace
