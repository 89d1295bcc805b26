// Response framing and connection reuse, driven through handlers of the tests'
// own whose output is known byte for byte.

#include "test_server.hpp"

#include <ctime>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using http::Task;
using testing_support::PrintTo;

// The text repeats every 26 characters, and 2,048 is not a multiple of 26 (it leaves 20). A buffer
// cut, lost or repeated at the wrong place therefore shows up as a mismatch in the comparison.
std::string pattern(std::size_t n, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

// Handlers with fixed output.
class Framing : public ServerFixture {
protected:
  void addRoutes() override {
    routes.handle("/short", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      co_await w.write("hello");
    });
    routes.handle("/empty",
                  [](http::ResponseSink&, http::IncomingRequest&) -> Task<void> { co_return; });
    // Six writes of 800 bytes: the buffer goes out at each 2,048 bytes.
    routes.handle("/pieces", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The third write covers bytes 1,600 to 2,399 and so crosses the first buffer boundary. The
      // expected chunks are 2,048, 2,048 and 704 bytes, which shows that the cuts follow the
      // buffer and not the handler's writes.
      std::string all = pattern(4800);
      for (std::size_t at = 0; at < all.size(); at += 800) co_await w.write(all.substr(at, 800));
    });
    // One write larger than the buffer.
    routes.handle("/large", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The table expects these 5,000 bytes as a single chunk, not as pieces of 2,048.
      co_await w.write(pattern(5000, 'A'));
    });
    routes.handle("/html", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The leading blanks and the mixed case are deliberate: the answer must still be typed as
      // text/html. The 17 bytes of the expected length include the two spaces and the newline.
      co_await w.write("  \n<HtMl>x</html>");
    });
    routes.handle("/pdf", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      co_await w.write("%PDF-1.4 x");
    });
    routes.handle("/binary", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The literal is split because a hex escape takes in every hex digit that follows it:
      // unsplit, "cd" would become part of the escape instead of two letters of the body.
      co_await w.write(std::string("ab\x01"
                                   "cd"));
    });
    // An answer far larger than a socket holds: the handler waits for the peer.
    routes.handle("/huge", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      const std::string block = pattern(65536);
      // 128 blocks of 65,536 bytes make 8 MiB.
      for (int i = 0; i < 128; ++i) co_await w.write(block);
    });
    routes.handle("/target", [](http::ResponseSink& w, http::IncomingRequest& r) -> Task<void> {
      co_await w.write(r.target);
    });
    // Handler-set headers come first, sorted by name byte for byte.
    routes.handle("/headers", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The fields are set out of order on purpose. Upper-case letters sort before lower-case ones
      // byte for byte, so the wire order is Content-Type, X-Upper, x-lower. The body starts with
      // "<html>" to show that a type set by the handler is not replaced by a guessed one.
      w.header().set("x-lower", "1");
      w.header().set("X-Upper", "2");
      w.header().set("Content-Type", "text/x-test");
      w.writeHeader(201);
      co_await w.write("<html>");
    });
    // Fields formed once, alone, changed after, or replacing fields set before;
    // a status without a body leaves their Content-Type out, as it does a set one.
    static const http::FixedFields fixed{{"X-Upper", "2"}, {"Content-Type", "text/x-test"}};
    routes.handle("/fixed", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // The lambda uses "fixed" without a capture, which the language allows because it is static.
      // That also keeps the fields alive after addRoutes returns, when the handlers run.
      w.setFixed(fixed);
      co_await w.write("<html>");
    });
    routes.handle("/fixed-then-set",
                  [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
                    w.setFixed(fixed);
                    // Replaces one field of the fixed set: the answer carries text/y once, still
                    // has X-Upper from the set, and gets x-lower in its sorted place.
                    w.header().set("Content-Type", "text/y");
                    w.header().set("x-lower", "1");
                    co_await w.write("<html>");
                  });
    routes.handle("/set-then-fixed",
                  [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
                    w.header().set("Content-Type", "text/y");
                    w.header().set("x-lower", "1");
                    // The fixed fields overwrite the Content-Type of the same name but leave
                    // x-lower in place, so setFixed merges with what is there and does not clear
                    // it.
                    w.setFixed(fixed);
                    co_await w.write("<html>");
                  });
    routes.handle("/fixed-204", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      w.setFixed(fixed);
      w.writeHeader(204);
      co_return;
    });
    routes.handle("/set-204", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // Sets one by one what "/fixed-204" sets as a block. The table expects the same bytes from
      // both routes, so a change to one path that is not made in the other fails here.
      w.header().set("X-Upper", "2");
      w.header().set("Content-Type", "text/x-test");
      w.writeHeader(204);
      co_return;
    });
    routes.handle("/handler-close",
                  [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
                    // The field goes out among the handler's own, before Date, and it also makes
                    // the server close after the answer. The server must not add a second
                    // Connection line.
                    w.header().set("Connection", "close");
                    co_await w.write("bye");
                  });
    routes.handle("/abort-short", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // Seven bytes stay in the sink's buffer, so when the exception comes no head has been sent
      // and the client receives nothing at all.
      co_await w.write("partial");
      throw http::HandlerAbort("boom");
    });
    routes.handle("/abort-long", [](http::ResponseSink& w, http::IncomingRequest&) -> Task<void> {
      // 3,000 bytes exceed the buffer, so the head and this text are sent before the abort. The
      // "tail" that follows is still buffered when the exception is thrown and must not reach the
      // client.
      co_await w.write(pattern(3000));
      co_await w.write("tail");
      throw http::HandlerAbort("boom");
    });
  }
};

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// One request and the exact bytes it must bring back, with the date masked. The field "closes"
// picks the check: either the answer runs to the end of the connection, or the same request is
// sent again on it. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct FramingCase {
  std::string name;
  std::string request;
  std::string answer;
  bool closes;
};

// The argument "extra" holds complete header lines, each with its own CRLF, because the CRLF added
// after it is the blank line that ends the head.
std::string get(std::string_view path, std::string_view version = "HTTP/1.1",
                std::string_view extra = {}) {
  return "GET " + std::string(path) + " " + std::string(version) + "\r\nHost: h\r\n" +
         std::string(extra) + "\r\n";
}
std::string head(std::string_view path) {
  return "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::vector<FramingCase> framingCases() {
  const std::string pieces = pattern(4800);
  const std::string piecesChunked = chunk(pieces.substr(0, 2048)) +
                                    chunk(pieces.substr(2048, 2048)) + chunk(pieces.substr(4096)) +
                                    "0\r\n\r\n";
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlain + "Transfer-Encoding: chunked\r\n\r\n";
  // Leaves out the status line and the closing blank line, so a case can put either HTTP version
  // in front and a Connection line behind.
  const std::string shortHead = "Date: <date>\r\nContent-Length: 5\r\n" + kPlain;
  // HTTP/1.0 has no chunked coding, so a long body there ends with the connection even if the
  // client asked for keep-alive. The HEAD form has no body to delimit and can stay open. HEAD on
  // "/empty" gives no length, whereas GET gives Content-Length: 0.
  return {
      {"Short11", get("/short"), "HTTP/1.1 200 OK\r\n" + shortHead + "\r\nhello", false},
      {"Empty11", get("/empty"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlain + "\r\n", false},
      {"PiecesChunked11", get("/pieces"), chunkedHead + piecesChunked, false},
      {"LargeWriteOneChunk11", get("/large"), chunkedHead + chunk(pattern(5000, 'A')) + "0\r\n\r\n",
       false},
      {"Long10CloseDelimited", get("/pieces", "HTTP/1.0"),
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kPlain + "\r\n" + pieces, true},
      {"Long10KeepAliveStillCloses", get("/pieces", "HTTP/1.0", "Connection: keep-alive\r\n"),
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kPlain + "\r\n" + pieces, true},
      {"Short10Closes", get("/short", "HTTP/1.0"), "HTTP/1.0 200 OK\r\n" + shortHead + "\r\nhello",
       true},
      {"Short10KeepAlive", get("/short", "HTTP/1.0", "Connection: keep-alive\r\n"),
       "HTTP/1.0 200 OK\r\n" + shortHead + "Connection: keep-alive\r\n\r\nhello", false},
      {"Short11ConnectionClose", get("/short", "HTTP/1.1", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\n" + shortHead + "Connection: close\r\n\r\nhello", true},
      {"Short11ConnectionCloseAmongTokens", get("/short", "HTTP/1.1", "Connection: foo, CLOSE\r\n"),
       "HTTP/1.1 200 OK\r\n" + shortHead + "Connection: close\r\n\r\nhello", true},
      {"HeadShort", head("/short"), "HTTP/1.1 200 OK\r\n" + shortHead + "\r\n", false},
      {"HeadLong", head("/pieces"), chunkedHead, false},
      {"HeadLong10KeepAlive", "HEAD /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kPlain + "Connection: keep-alive\r\n\r\n", false},
      {"HeadEmptyHasNoLength", head("/empty"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlain + "\r\n", false},
      {"HandlerHeadersSorted", get("/headers"),
       "HTTP/1.1 201 Created\r\nContent-Type: text/x-test\r\nX-Upper: 2\r\nx-lower: 1\r\n"
       "Date: <date>\r\nContent-Length: 6\r\n\r\n<html>",
       false},
      {"FixedFields", get("/fixed"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/x-test\r\nX-Upper: 2\r\n"
       "Date: <date>\r\nContent-Length: 6\r\n\r\n<html>",
       false},
      {"FixedFieldsThenSet", get("/fixed-then-set"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/y\r\nX-Upper: 2\r\nx-lower: 1\r\n"
       "Date: <date>\r\nContent-Length: 6\r\n\r\n<html>",
       false},
      {"SetThenFixedFields", get("/set-then-fixed"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/x-test\r\nX-Upper: 2\r\nx-lower: 1\r\n"
       "Date: <date>\r\nContent-Length: 6\r\n\r\n<html>",
       false},
      {"FixedFieldsNoContent", get("/fixed-204"),
       "HTTP/1.1 204 No Content\r\nX-Upper: 2\r\nDate: <date>\r\n\r\n", false},
      {"SetFieldsNoContent", get("/set-204"),
       "HTTP/1.1 204 No Content\r\nX-Upper: 2\r\nDate: <date>\r\n\r\n", false},
      {"HandlerConnectionClose", get("/handler-close"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 3\r\n" + kPlain +
           "\r\nbye",
       true},
      {"SniffHtml", get("/html"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 17\r\nContent-Type: text/html; "
       "charset=utf-8\r\n\r\n  \n<HtMl>x</html>",
       false},
      {"SniffPdf", get("/pdf"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 10\r\nContent-Type: "
       "application/pdf\r\n\r\n%PDF-1.4 x",
       false},
      {"SniffBinary", get("/binary"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: "
       "application/octet-stream\r\n\r\nab\x01"
       "cd",
       false},
  };
}

class FramingTable : public Framing, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTable, WholeAnswerAndConnection) {
  const FramingCase& t = GetParam();
  Client c(port);
  c.send(t.request);
  // Here the end of the stream is part of the answer, so everything up to the close is compared,
  // and sawEof tells a real close from a read that ran out of time.
  if (t.closes) {
    EXPECT_EQ(maskDate(c.readAll(5s)), t.answer);
    EXPECT_TRUE(c.sawEof()) << "the connection stayed open";
    return;
  }
  // A HEAD answer stops at the blank line even when its head announces Content-Length: 5 or
  // chunks, so it is read up to there and not by its framing.
  std::string first = t.request.starts_with("HEAD") ? c.readUntil("\r\n\r\n") : c.readResponse();
  EXPECT_EQ(maskDate(first), t.answer);
  // The connection serves the same request again, and nothing extra came between.
  c.send(t.request);
  std::string second = t.request.starts_with("HEAD") ? c.readUntil("\r\n\r\n") : c.readResponse();
  EXPECT_EQ(maskDate(second), t.answer);
  EXPECT_FALSE(c.closedByPeer(100ms));
}

INSTANTIATE_TEST_SUITE_P(Table, FramingTable, ::testing::ValuesIn(framingCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Framing, PipelinedRequestsAnsweredInOrder) {
  Client c(port);
  // The three requests go out in one send, with a chunked answer between two that have a length.
  // "/target" writes back its target, query included, so "?1" and "?3" show which request each
  // answer belongs to.
  c.send(get("/target?1") + get("/pieces") + get("/target?3"));
  auto answer = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + kPlain + "\r\n" + std::string(body);
  };
  EXPECT_EQ(maskDate(c.readResponse()), answer("/target?1"));
  std::string second = c.readResponse();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
  EXPECT_TRUE(second.ends_with(pattern(4800).substr(4096) + "\r\n0\r\n\r\n"));
  EXPECT_EQ(maskDate(c.readResponse()), answer("/target?3"));
}

// A client that pipelines far more than a server would hold, reading nothing
// while a long answer waits for it, is held back: its sends stop going through
// long before it has sent everything. Once it reads, the answers to every
// request it got through come, in order.
TEST_F(Framing, PipelinedFloodIsHeldBackThenAnsweredInOrder) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  const std::string pad(4000, 'p');
  auto target = [](std::size_t i) {
    char t[32];
    // The zero-padded number gives each request the same length, which the division by requestSize
    // below relies on. Six digits are enough for 24,000 requests.
    std::snprintf(t, sizeof t, "/target?%06zu", i);
    return std::string(t);
  };
  auto request = [&](std::size_t i) {
    return get(target(i), "HTTP/1.1", "X-Pad: " + pad + "\r\n");
  };
  const std::size_t requestSize = request(0).size();
  constexpr std::size_t kPlanned = 24'000; // about 96 MB
  std::string flood = get("/huge");
  for (std::size_t i = 0; i < kPlanned; ++i) flood += request(i);

  const std::size_t sent = c.sendUntilStalled(flood);
  // Stopping before half of the flood shows that reading was held back, and not merely that the
  // last bytes were slow.
  ASSERT_LT(sent, flood.size() / 2) << "the server kept reading what it could not answer";

  std::string first = c.readResponse(20s);
  ASSERT_TRUE(first.ends_with("\r\n0\r\n\r\n")) << first.size();
  // Takes off the "/huge" request and rounds down, so a request cut off by the stall is not waited
  // for. With 31 bytes for "/huge" and 4,049 for each other request, 10,000 bytes sent give 9,969
  // / 4,049, that is 2 whole requests.
  const std::size_t whole = (sent - get("/huge").size()) / requestSize;
  ASSERT_GT(whole, 0u);
  for (std::size_t i = 0; i < whole; ++i) {
    std::string answer = c.readResponse(10s);
    // The blank line directly before the target means the body is exactly this target, so a lost,
    // repeated or swapped answer fails at its index.
    ASSERT_TRUE(answer.ends_with("\r\n\r\n" + target(i))) << i << ": " << answer.substr(0, 300);
  }
}

// The Date value is the current time in IMF-fixdate form.
TEST_F(Framing, DateIsCurrentImfFixdate) {
  Client c(port);
  c.send(get("/short"));
  std::string date = headerValue(c.readResponse(), "Date");
  // The pattern is checked before strptime because strptime is more lenient, for example about a
  // one-digit day.
  static const std::regex form(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
                               R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                               R"(\d{2}:\d{2}:\d{2} GMT)");
  ASSERT_TRUE(std::regex_match(date, form)) << date;
  std::tm tm{};
  ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  std::time_t shown = ::timegm(&tm);
  std::time_t now = std::time(nullptr);
  EXPECT_LE(std::abs(static_cast<long>(now - shown)), 5L) << date;
  // The day name agrees with the date.
  std::tm check{};
  ::gmtime_r(&shown, &check);
  EXPECT_EQ(check.tm_wday, tm.tm_wday) << date;
}

struct AbortCase {
  std::string name;
  std::string request;
  std::string answer; // what arrives before the close
};

class Aborts : public Framing, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(Aborts, PartialAnswerThenClosedAndLogged) {
  Client c(port);
  c.send(GetParam().request);
  EXPECT_EQ(maskDate(c.readAll(5s)), GetParam().answer);
  EXPECT_TRUE(c.sawEof());
  // The client can see the close before the log entry is there, so the log is polled instead of
  // read once.
  ASSERT_TRUE(waitForLog("boom"));
  // The entry names the peer, which is this client's own local port. Only the start is compared,
  // so more text may follow the message.
  std::string first =
      "<time> http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) + ": boom\n";
  EXPECT_TRUE(maskLogTimes(log()).starts_with(first)) << log();
  // Other connections go on.
  Client next(port);
  next.send(get("/short"));
  EXPECT_TRUE(next.readResponse().ends_with("\r\n\r\nhello"));
}

// The short cases expect nothing, in either version. "Long11" has its 3,000-byte chunk but no
// closing "0" chunk, which is how an HTTP/1.1 client can tell that the answer was cut off. In
// "Long10" the text just stops at the close.
INSTANTIATE_TEST_SUITE_P(
    Table, Aborts,
    ::testing::Values(AbortCase{"Short11", get("/abort-short"), ""},
                      AbortCase{"Short10", get("/abort-short", "HTTP/1.0"), ""},
                      AbortCase{"Long11", get("/abort-long"),
                                "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlain +
                                    "Transfer-Encoding: chunked\r\n\r\n" + chunk(pattern(3000))},
                      AbortCase{"Long10", get("/abort-long", "HTTP/1.0"),
                                "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kPlain + "\r\n" +
                                    pattern(3000)}),
    [](const auto& info) { return info.param.name; });

} // namespace
