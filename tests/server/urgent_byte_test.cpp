// A byte a client sends out of band (TCP urgent data) leaves an urgent mark in
// its stream, and a read of the socket stops short at that mark while the bytes
// after it are already queued. A loop that takes every short read as the
// socket read dry waits for an edge that never comes: the request behind the
// mark hangs. Here the loop's thread is held while a client's bytes, with the
// urgent byte among them, all arrive; once it goes on, the request must be
// answered (the urgent byte is not part of the stream), within a bounded time.

#include "test_server.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;
using http::Task;

namespace {

// The hold route's handler and the test, across the loop's thread.
std::atomic<bool> holding{false};
std::atomic<bool> letGo{false};

std::string echoRequest(std::string_view value) {
  return "GET /api?echostr=" + std::string(value) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

struct UrgentCase {
  const char* name;
  // The stream's bytes in pieces: an urgent byte goes between each two.
  std::vector<std::string> pieces;
  std::size_t answers;      // 200 answers expected
  std::string lastAnswer;   // the body of the last of them
  std::string dumpFragment; // what the last request's dump holds
};

std::vector<UrgentCase> urgentCases() {
  return {
      {"InAHead",
       {"GET /api?echostr=head HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
       1,
       "head",
       "GET /api?echostr=head HTTP/1.1"},
      {"BetweenRequests",
       {echoRequest("one"), echoRequest("two")},
       2,
       "two",
       "GET /api?echostr=two HTTP/1.1"},
      {"InABody",
       {"POST /api?echostr=body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234", "56789"},
       1,
       "body",
       "\r\n\r\n0123456789"},
  };
}

void PrintTo(const UrgentCase& c, std::ostream* os) { *os << c.name; }

class UrgentByte : public ServerFixture, public ::testing::WithParamInterface<UrgentCase> {
protected:
  // One worker: the held loop is the one that serves the client.
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 1;
    return o;
  }
  void addRoutes() override {
    ServerFixture::addRoutes();
    // Blocks the loop's thread until the test lets it go (5 s at most).
    routes.handle("/hold", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      holding = true;
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      while (!letGo && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
      co_await w.write("held");
    });
  }
  void SetUp() override {
    holding = false;
    letGo = false;
    ServerFixture::SetUp();
  }
};

TEST_P(UrgentByte, DoesNotHideTheBytesAfterIt) {
  const UrgentCase& t = GetParam();
  Client client(port);
  ASSERT_TRUE(client.connected());
  // Served once, so that the loop has it as one of its connections.
  client.send(echoRequest("warm"));
  ASSERT_NE(client.readResponse(3s).find("\r\n\r\nwarm"), std::string::npos);

  Client holder(port);
  ASSERT_TRUE(holder.connected());
  holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitFor([] { return holding.load(); }, 3s)) << "the hold did not begin";

  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    if (i > 0) {
      ASSERT_EQ(::send(client.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    }
    client.send(t.pieces[i]);
  }
  // Everything is in the server's socket before its loop reads again.
  std::this_thread::sleep_for(50ms);
  letGo = true;
  EXPECT_NE(holder.readResponse(3s).find("\r\n\r\nheld"), std::string::npos);

  std::string got;
  for (std::size_t i = 0; i < t.answers; ++i) {
    const std::string r = client.readResponse(3s);
    if (r.empty()) break;
    got += r;
  }
  EXPECT_EQ(occurrences(got, "HTTP/1.1 200 OK\r\n"), t.answers)
      << "the bytes after the urgent byte were not read: " << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + t.lastAnswer)) << got;
  EXPECT_TRUE(waitForDump(t.dumpFragment, 3s)) << dumps();
  EXPECT_EQ(dumps().find('!'), std::string::npos) << "the urgent byte is in the dump: " << dumps();
}

INSTANTIATE_TEST_SUITE_P(Table, UrgentByte, ::testing::ValuesIn(urgentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
