// The interim "100 Continue" answer: sent by the body stream on the first read
// of a body whose client waits for it, never once the final head has gone.

#include "test_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Continue = ServerFixture;

const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

TEST_F(Continue, InterimAnswerBeforeTheBodyIsRead) {
  Client c(port);
  c.send("POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
         "5\r\n\r\n");
  // The client holds its body back until it sees the interim answer.
  EXPECT_EQ(c.readUntil("\r\n\r\n", 5s), kInterim);
  EXPECT_EQ(dumps(), "");
  c.send("hello");
  EXPECT_EQ(maskDate(c.readResponse()), echoHead("HTTP/1.1", 1) + "x");
  EXPECT_EQ(dumps(), "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: "
                     "100-continue\r\n\r\nhello\n\n");
}

TEST_F(Continue, ChunkedBodyGetsTheInterimAnswerToo) {
  Client c(port);
  c.send("POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: "
         "chunked\r\n\r\n");
  EXPECT_EQ(c.readUntil("\r\n\r\n", 5s), kInterim);
  c.send("2\r\nhi\r\n0\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), echoHead("HTTP/1.1", 1) + "x");
  EXPECT_TRUE(waitForDump("\r\n\r\n2\r\nhi\r\n0\r\n\r\n\n\n"));
}

TEST_F(Continue, NoneForHttp10) {
  Client c(port);
  c.send("POST /api?echostr=x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readAll(300ms), "");
  c.send("hello");
  EXPECT_EQ(maskDate(c.readAll(5s)), echoHead("HTTP/1.0", 1) + "x");
  EXPECT_TRUE(c.sawEof());
  EXPECT_EQ(dumps(), "POST /api?echostr=x HTTP/1.0\r\nConnection: close\r\nContent-Length: "
                     "5\r\nExpect: 100-continue\r\n\r\nhello\n\n");
}

// The greeting page writes more than the response buffer before its dump reads
// the body: the final head has gone out, so no interim answer follows, and the
// body that waits on the expectation is left for the dump to read.
TEST_F(Continue, NoneOnceTheFinalHeadHasGone) {
  std::string v(2100, 'v');
  Client c(port);
  c.send("POST /?k=" + v +
         " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string page = "Hi there, I love !<br>k => [" + v + "]" + v;
  std::string head =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string early = c.readUntil(page.substr(0, 2048) + "\r\n", 5s);
  c.send("hello");
  std::string rest = c.readAll(5s);
  EXPECT_TRUE(c.sawEof());
  EXPECT_EQ(maskDate(early + rest), head + chunk(page.substr(0, 2048)) +
                                        chunk(page.substr(2048, 2048)) + chunk(page.substr(4096)) +
                                        "0\r\n\r\n");
  EXPECT_TRUE(waitForDump("\r\n\r\nhello\n\n"));
  EXPECT_EQ(dumps(), "POST /?k=" + v +
                         " HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: "
                         "100-continue\r\n\r\nhello\n\n");
  EXPECT_EQ(log(), "");
}

} // namespace
