// A client that resets its connection, at any point of a request, ends that
// connection: its descriptor (and a body's temporary file) goes, a body cut by
// the reset leaves its one log entry, and a stop afterwards has nothing left
// to wait for.

#include "test_server.hpp"

#include <dirent.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kResetEntry = "read: connection reset by peer";

std::string uploadHead(std::string_view framing) {
  return "POST /api?echostr=up HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n";
}

// Where a client resets: after sending head (and then bodyBytes bytes of
// filler), once it has read answerBytes bytes of what came back. A body cut
// so leaves one log entry; a head or an answer none.
struct ResetPoint {
  const char* name;
  std::string head;
  std::size_t bodyBytes = 0;
  std::size_t answerBytes = 0;
  bool logsEntry = false;
  int runs = 20;
};

void PrintTo(const ResetPoint& p, std::ostream* os) { *os << p.name; }

std::vector<ResetPoint> resetPoints() {
  return {
      {"InTheHead", "POST /api?echostr=up HTTP/1.1\r\nHost: x\r\nContent-Le", 0, 0, false},
      {"InALongHead", unendedHead(200'000), 0, 0, false},
      {"InASmallBody", uploadHead("Content-Length: 100000\r\n"), 30'000, 0, true},
      {"InABodyKeptInMemory", uploadHead("Content-Length: 2097152\r\n"), 1'000'000, 0, true},
      // Past the 4 MiB a capture keeps in memory: the body is in its file.
      {"InABodyGoneToAFile", uploadHead("Content-Length: 8388608\r\n"), 4'456'448, 0, true},
      {"InAChunkedBody", uploadHead("Transfer-Encoding: chunked\r\n") + "800000\r\n", 2'000'000, 0,
       true},
      // The interim answer came; the body it asked for never does.
      {"WithContinuePending", uploadHead("Content-Length: 1000000\r\nExpect: 100-continue\r\n"), 0,
       std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size(), true},
      // The echo dumps before it answers: the reset cuts only the answer.
      {"WhileTheAnswerIsSent",
       "GET /api?echostr=" + std::string(900'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 0, 4096,
       false, 10},
  };
}

class Reset : public ServerFixture, public ::testing::WithParamInterface<ResetPoint> {
protected:
  // The descriptors once the server's workers are up and have served once:
  // the same count for a while.
  std::size_t settledDescriptors() {
    exchange("GET /api?echostr=warm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return settledOpenDescriptors();
  }

  // One request of the row, reset where the row says.
  void sendAndReset(const ResetPoint& p) {
    Client c(port, p.answerBytes > 0 ? 4096 : 0);
    ASSERT_TRUE(c.connected());
    c.send(p.head);
    if (p.bodyBytes > 0) c.send(std::string(p.bodyBytes, 'b'));
    if (p.answerBytes > 0) {
      const std::string got = c.readAtLeast(p.answerBytes);
      ASSERT_GE(got.size(), p.answerBytes) << got;
    }
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
};

TEST_P(Reset, EndsItsConnectionAndLogsTheCutBody) {
  const ResetPoint& p = GetParam();
  const std::size_t before = settledDescriptors();
  for (int i = 0; i < p.runs; ++i) sendAndReset(p);

  const std::size_t entries = p.logsEntry ? static_cast<std::size_t>(p.runs) : 0;
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 10s))
      << openDescriptors() - before << " descriptors still held after " << p.runs << " resets";
  EXPECT_TRUE(waitFor([&] { return occurrences(log(), kResetEntry) >= entries; }, 5s));
  // And no more than one each.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(occurrences(log(), kResetEntry), entries) << log();

  // Nothing is left for a clean stop to wait for.
  const auto start = std::chrono::steady_clock::now();
  shutdownServer();
  EXPECT_TRUE(waitServerEnded(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

INSTANTIATE_TEST_SUITE_P(Table, Reset, ::testing::ValuesIn(resetPoints()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
