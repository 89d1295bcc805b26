// Connections as a whole: requests that arrive in pieces, connections served at
// the same time, idle keep-alive connections, and a peer that resets mid-body.

#include "test_server.hpp"

#include <memory>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kRequest =
    "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n0\r\n\r\n";
const std::string kDump = "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          "X-A: a b\r\n\r\n3\r\nabc\r\n0\r\n\r\n\n\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: "
                            "1\r\n\r\nx";

using Pieces = ServerFixture;

// The same request, cut in two at every offset, on one keep-alive connection:
// the head scanner and the chunked decoder keep their place across reads.
TEST_F(Pieces, SplitAtEveryOffset) {
  Client c(port);
  std::string expectedDumps;
  for (std::size_t cut = 1; cut < kRequest.size(); ++cut) {
    c.send(kRequest.substr(0, cut));
    std::this_thread::sleep_for(2ms); // let the first part arrive on its own
    c.send(kRequest.substr(cut));
    ASSERT_EQ(maskDate(c.readResponse()), kAnswer) << "cut at " << cut;
    expectedDumps += kDump;
  }
  EXPECT_EQ(dumps(), expectedDumps);
}

TEST_F(Pieces, OneByteAtATime) {
  Client c(port);
  for (char b : kRequest) {
    c.send(std::string_view(&b, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(maskDate(c.readResponse()), kAnswer);
  EXPECT_EQ(dumps(), kDump);
}

using Concurrency = ServerFixture;

// Requests whose handlers wait for their bodies do not hold up the others, on any
// of the workers.
TEST_F(Concurrency, WaitingRequestsDoNotBlockOthers) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    waiting.back()->send("POST /api?echostr=w HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
  }
  for (int i = 0; i < 4; ++i) {
    Client c(port);
    c.send("GET /api?echostr=free HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\nfree"));
  }
  for (auto& w : waiting) {
    w->send("abc");
    EXPECT_TRUE(w->readResponse().ends_with("\r\n\r\nw"));
  }
}

TEST_F(Concurrency, IdleKeepAliveConnectionIsServedLater) {
  Client idle(port);
  idle.send("GET /api?echostr=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("\r\n\r\n1"));
  // Other traffic while the first connection sits idle.
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    c.send("GET /api?echostr=2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\n2"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(idle.closedByPeer(50ms));
  idle.send("GET /api?echostr=3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("\r\n\r\n3"));
}

using PeerReset = ServerFixture;

// A peer that resets the connection while its body is read: the read error is
// logged as the dump's failure, nothing is dumped, and serving goes on.
TEST_F(PeerReset, DuringBodyLogsTheReadError) {
  {
    Client c(port);
    c.send("POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(50ms);
    linger l{1, 0}; // close with a reset
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ASSERT_TRUE(waitFor([&] { return !log().empty(); }, 5s));
  std::string entry = maskLogTimes(log());
  EXPECT_TRUE(entry.starts_with("<time> ")) << entry;
  EXPECT_TRUE(entry.ends_with("\n\n")) << entry;
  EXPECT_EQ(entry.find('\n'), entry.size() - 2) << "one entry of one line: " << entry;
  EXPECT_NE(entry, "<time> unexpected EOF\n\n") << "a reset is a read error, not an end";
  EXPECT_EQ(dumps(), "");
  Client next(port);
  next.send("GET /api?echostr=y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(next.readResponse().ends_with("\r\n\r\ny"));
}

} // namespace
