/*
 * Stops a running server cleanly and checks what becomes of its connections: idle, new, in the
 * middle of an upload or stalled in a head. The tests bring a client into the wanted state, call
 * shutdownServer(), then watch the client's socket and waitServerEnded(), which turns true once
 * run() has returned. Short sleeps before the stop give the server time to accept or read, since
 * the client sees no sign of either. A second shutdownServer() ends the wait early, and the last
 * fixture shortens the grace instead.
 */
#include "test_server.hpp"

#include <cerrno>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until a new connection to port is refused.
bool refusesConnections(unsigned short port) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A probe that still connects is closed at the end of each round.
    Client probe(port);
    if (!probe.connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Promises 10 bytes of body, so a test that sends fewer keeps the request in progress.
constexpr std::string_view kUploadHead =
    "POST /api?echostr=up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";

} // namespace

// A clean stop with the default grace: what is in progress finishes.
using CleanStop = ServerFixture;

TEST_F(CleanStop, AnswersWhatIsInProgressClosesIdleAndRefusesNew) {
  Client idle(port);
  idle.send("GET /api?echostr=a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readResponse().ends_with("\r\n\r\na"));
  Client busy(port);
  busy.send(std::string(kUploadHead) + "01234");
  // The upload's head has been read once its request is being served.
  std::this_thread::sleep_for(100ms);

  shutdownServer();
  EXPECT_TRUE(idle.closedByPeer(2s)) << "an idle keep-alive connection stays open";
  EXPECT_TRUE(refusesConnections(port));
  EXPECT_FALSE(waitServerEnded(200ms)) << "the stop did not wait for the upload";

  // Completes the 10 bytes, which lets the upload be answered and the server end.
  busy.send("56789");
  std::string answer = busy.readResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(headerValue(answer, "Connection"), "close");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nup")) << answer;
  EXPECT_TRUE(busy.closedByPeer(2s));
  EXPECT_TRUE(waitServerEnded(3s));
  EXPECT_NE(dumps().find(std::string(kUploadHead) + "0123456789\n\n"), std::string::npos)
      << dumps();
}

TEST_F(CleanStop, NewConnectionStillGetsItsFirstRequestAnswered) {
  Client late(port);
  // Accepted before the stop; its request comes just after it.
  std::this_thread::sleep_for(50ms);
  shutdownServer();
  std::this_thread::sleep_for(200ms);
  // Comes 200 ms into the stop, on a connection that has sent nothing so far.
  late.send("GET /api?echostr=late HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = late.readResponse();
  EXPECT_TRUE(answer.ends_with("\r\n\r\nlate")) << answer;
  EXPECT_EQ(headerValue(answer, "Connection"), "close");
  EXPECT_TRUE(waitServerEnded(3s));
}

TEST_F(CleanStop, SilentNewConnectionIsClosedSoon) {
  Client silent(port);
  std::this_thread::sleep_for(50ms);
  shutdownServer();
  EXPECT_TRUE(silent.closedByPeer(3s));
  EXPECT_TRUE(waitServerEnded(3s));
}

TEST_F(CleanStop, SecondRequestEndsTheWaitAtOnce) {
  Client stalled(port);
  stalled.send("GET /api?echostr=a HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  shutdownServer();
  // Half a head is enough to hold the server, so the end seen below comes from the second call.
  EXPECT_FALSE(waitServerEnded(300ms));
  shutdownServer();
  EXPECT_TRUE(waitServerEnded(2s));
  EXPECT_TRUE(stalled.closedByPeer(2s));
}

// A clean stop with a short grace.
class CleanStopShortGrace : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.stopGrace = 300ms;
    return o;
  }
};

TEST_F(CleanStopShortGrace, StalledRequestIsClosedAtTheGrace) {
  Client stalled(port);
  stalled.send(std::string(kUploadHead) + "01");
  Client partialHead(port);
  partialHead.send("GET /api?echostr=a HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  shutdownServer();
  ASSERT_TRUE(waitServerEnded(3s));
  // Allows 50 ms below the grace of 300 ms; a server that dropped the stalled requests at once
  // would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Unfinished requests get no answer, only the close, and leave no dump.
  EXPECT_EQ(stalled.readAll(2s), "");
  EXPECT_TRUE(stalled.sawEof());
  EXPECT_EQ(partialHead.readAll(2s), "");
  EXPECT_TRUE(partialHead.sawEof());
  EXPECT_EQ(dumps(), "");
}
