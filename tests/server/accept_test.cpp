// The accept loop when accepting fails: a temporary failure is logged and retried
// after a delay that doubles up to one second and starts again after a success; any
// other failure ends serving.

#include "test_server.hpp"

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <errno.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The accept loop with injected accept failures: the first eleven accepts fail
// with EMFILE, the twelfth succeeds, the thirteenth fails again.
class AcceptBackoff : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.acceptFault = [this]() -> int {
      int n = ++accepts_;
      if (n <= 11 || n == 13) return EMFILE;
      return 0;
    };
    o.retrySleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      delays_.push_back(d.count());
    };
    return o;
  }
  std::vector<long> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

  std::atomic<int> accepts_{0};
  std::mutex mu_;
  std::vector<long> delays_;
};

TEST_F(AcceptBackoff, DelaysDoubleToOneSecondAndResetAfterSuccess) {
  for (int i = 0; i < 11; ++i) {
    Client c(port);
    ASSERT_TRUE(c.connected());
    // The refused connection is closed by the server without an answer.
    EXPECT_EQ(c.readAll(5s), "");
    EXPECT_TRUE(c.sawEof());
  }
  {
    Client c(port);
    c.send("GET /?k=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    Client c(port);
    EXPECT_EQ(c.readAll(5s), "");
  }
  {
    Client c(port);
    c.send("GET /?k=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(delays(), (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 5}));

  const std::vector<std::string> shown = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                          "320ms", "640ms", "1s",   "1s",   "1s",   "5ms"};
  std::string entries = maskLogTimes(log());
  static const std::regex line(R"(<time> http: Accept error: (.+); retrying in (\S+)\n)");
  std::vector<std::string> got;
  std::string errorText;
  for (auto it = std::sregex_iterator(entries.begin(), entries.end(), line);
       it != std::sregex_iterator(); ++it) {
    got.push_back((*it)[2]);
    if (errorText.empty()) errorText = (*it)[1];
    EXPECT_EQ((*it)[1], errorText) << "the same failure is described the same way";
  }
  EXPECT_EQ(got, shown);
  EXPECT_NE(errorText.find("too many open files"), std::string::npos) << errorText;
  // Nothing else went to the log.
  EXPECT_EQ(std::regex_replace(entries, line, ""), "");
}

// A failure that is not temporary ends serving: no retry, no log entry, and the
// listening socket is closed.
class AcceptFatal : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.acceptFault = []() -> int { return EPERM; };
    o.retrySleep = [this](std::chrono::milliseconds) { ++retries_; };
    return o;
  }
  std::atomic<int> retries_{0};
};

TEST_F(AcceptFatal, ServingEndsWithoutRetry) {
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.readAll(5s), "");
  }
  EXPECT_TRUE(waitFor([&] { return !Client(port).connected(); }, 5s))
      << "the listening socket is still open";
  EXPECT_EQ(retries_.load(), 0);
  EXPECT_EQ(log(), "");
}

} // namespace
