// The discard of a request body the handler leaves unread: read away up to
// 262,144 bytes (trying one byte more), else the connection closes after the
// answer; the "*" target of OPTIONS reads away up to 4,096 bytes.

#include "test_server.hpp"

#include <fmt/format.h>

#include <algorithm>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using http::Task;
using testing_support::PrintTo;

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::string echoAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: <date>\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A handler that never reads the body, besides the service's own.
class Discard : public ServerFixture {
protected:
  void addRoutes() override {
    ServerFixture::addRoutes();
    routes.handle("/short", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      co_await w.write("hello");
    });
    routes.handle("/target", [](http::ResponseSink& w, http::IncomingRequest& r) -> Task<void> {
      co_await w.write(r.target);
    });
  }
};

// A request body the handler leaves unread: read away when short, else the
// connection is closed after the answer.
struct UnreadCase {
  std::string name;
  std::string request; // head and as much of the body as the client sends
  bool closes;
  bool pipelined = false; // the next request follows in the same write
};

// A chunked body of n bytes of 'u': chunks of 65,536 bytes, then the rest.
std::string chunkedBody(std::size_t n) {
  std::string s;
  for (std::size_t left = n; left > 0;) {
    const std::size_t k = std::min<std::size_t>(left, 65'536);
    s += fmt::format("{:x}\r\n", k) + std::string(k, 'u') + "\r\n";
    left -= k;
  }
  return s + "0\r\n\r\n";
}

const std::string kNext = get("/target?next");

std::string post(std::string_view framing, std::string_view body) {
  return "POST /short HTTP/1.1\r\nHost: h\r\n" + std::string(framing) + "\r\n" + std::string(body);
}

class UnreadBody : public Discard, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadBody, AnswerAndConnection) {
  const UnreadCase& t = GetParam();
  Client c(port);
  c.send(t.request);
  const std::string shortHead = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + kPlain;
  if (t.closes) {
    EXPECT_EQ(maskDate(c.readAll(5s)), shortHead + "Connection: close\r\n\r\nhello");
    EXPECT_TRUE(c.sawEof());
    return;
  }
  EXPECT_EQ(maskDate(c.readResponse()), shortHead + "\r\nhello");
  if (!t.pipelined) c.send(get("/target?next"));
  EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\n/target?next"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadBody,
    ::testing::Values(
        UnreadCase{"SmallLength", post("Content-Length: 10\r\n", "0123456789"), false},
        UnreadCase{"SmallChunked",
                   post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), false},
        UnreadCase{"JustBelowLimit", post("Content-Length: 262143\r\n", std::string(262'143, 'b')),
                   false},
        UnreadCase{"AtLimit", post("Content-Length: 262144\r\n", std::string(1000, 'b')), true},
        UnreadCase{"Large", post("Content-Length: 300000\r\n", std::string(1000, 'b')), true},
        // The body still waits for the interim answer: it is not read away.
        UnreadCase{"WaitingOnContinue", post("Content-Length: 5\r\nExpect: 100-continue\r\n", ""),
                   true},
        UnreadCase{"LargeChunked",
                   post("Transfer-Encoding: chunked\r\n", "50000\r\n" + std::string(262'200, 'b')),
                   true},
        // At the limit and one byte past it, whole, with the next request in the
        // same write: it is answered only where the body was read away.
        UnreadCase{"LengthAtLimitWhole",
                   post("Content-Length: 262144\r\n", std::string(262'144, 'u')) + kNext, true,
                   true},
        UnreadCase{"LengthPastLimitWhole",
                   post("Content-Length: 262145\r\n", std::string(262'145, 'u')) + kNext, true,
                   true},
        UnreadCase{"ChunkedAtLimit",
                   post("Transfer-Encoding: chunked\r\n", chunkedBody(262'144)) + kNext, false,
                   true},
        UnreadCase{"ChunkedPastLimit",
                   post("Transfer-Encoding: chunked\r\n", chunkedBody(262'145)) + kNext, true,
                   true}),
    [](const auto& info) { return info.param.name; });

// The greeting page sends its head early when its text passes the response
// buffer; the body it has not read yet is read away then if short enough, and
// its dump finds it closed; past the limit the body stays for the dump, whose
// rest is then empty, and the connection closes.
struct GreetingCase {
  std::string name;
  std::size_t bodyBytes;
  bool readAway;
};

class GreetingDiscard : public Discard, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingDiscard, DumpAndConnection) {
  const GreetingCase& t = GetParam();
  const std::string x(2100, 'x');
  const std::string page = "Hi there, I love !<br>k => [" + x + "]" + x;
  const std::string head =
      "POST /?k=" + x + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  Client c(port);
  c.send(head + chunkedBody(t.bodyBytes) + get("/api?echostr=next"));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlain + (t.readAway ? "" : "Connection: close\r\n") +
      "Transfer-Encoding: chunked\r\n\r\n" + chunk(page.substr(0, 2048)) +
      chunk(page.substr(2048, 2048)) + chunk(page.substr(4096)) + "0\r\n\r\n";
  if (t.readAway) {
    EXPECT_EQ(maskDate(c.readResponse()), answer);
    EXPECT_EQ(maskDate(c.readResponse()), echoAnswer("next"));
    ASSERT_TRUE(waitForLog("Body"));
    EXPECT_EQ(maskLogTimes(log()), "<time> http: invalid Read on closed Body\n\n");
    EXPECT_TRUE(waitForDump("echostr=next"));
    EXPECT_EQ(dumps(), get("/api?echostr=next") + "\n\n");
    return;
  }
  EXPECT_EQ(maskDate(c.readAll(5s)), answer);
  EXPECT_TRUE(c.sawEof());
  ASSERT_TRUE(waitForDump("\n\n"));
  EXPECT_EQ(dumps(), head + "0\r\n\r\n\n\n");
  EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, GreetingDiscard,
                         ::testing::Values(GreetingCase{"ChunkedAtLimit", 262'144, true},
                                           GreetingCase{"ChunkedPastLimit", 262'145, false}),
                         [](const auto& info) { return info.param.name; });

using StarTarget = ServerFixture;

TEST_F(StarTarget, OptionsWithLongBodyClosesTheConnection) {
  Client c(port);
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  EXPECT_EQ(maskDate(c.readAll(5s)),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_TRUE(c.sawEof());
}

} // namespace
