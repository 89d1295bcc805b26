// Dispatch through the service's route table: which handler a path reaches, the
// redirect to a cleaned path, the "*" target, CONNECT, and a handler's abort.

#include "test_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

std::string plainHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
}
std::string greetingAnswer(std::string_view body) {
  return plainHead(body.size()) + std::string(body);
}
std::string echoAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: <date>\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The name becomes the end of the test's name through the lambda at the table's end, so it must be
// unique in the table and hold only letters, digits or underscores.
struct RouteCase {
  std::string name;
  std::string requestLine; // method and target
  std::string answer;
};

// Each row gets a fresh server from ServerFixture::SetUp().
class RouteChoice : public ServerFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteChoice, WholeAnswer) {
  Client c(port);
  c.send(GetParam().requestLine + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteChoice,
    ::testing::Values(
        RouteCase{"ApiExact", "GET /api?echostr=x", echoAnswer("x")},
        RouteCase{"ApiDecodedPath", "GET /%61pi?echostr=x", echoAnswer("x")},
        RouteCase{"ApiLonger", "GET /apix?k=1",
                  greetingAnswer("Hi there, I love apix!<br>k => [1]1")},
        RouteCase{"ApiUpperCase", "GET /API?k=1",
                  greetingAnswer("Hi there, I love API!<br>k => [1]1")},
        RouteCase{"ApiSubtree", "GET /api/x?k=1",
                  greetingAnswer("Hi there, I love api/x!<br>k => [1]1")},
        RouteCase{"Root", "GET /?k=1", greetingAnswer("Hi there, I love !<br>k => [1]1")},
        RouteCase{"CleanTrailingSlash", "GET /x/?k=1",
                  greetingAnswer("Hi there, I love x/!<br>k => [1]1")},
        // A CONNECT whose target begins with "/" is routed on that path uncleaned.
        RouteCase{"ConnectPathNotCleaned", "CONNECT //x?k=1",
                  greetingAnswer("Hi there, I love /x!<br>k => [1]1")},
        RouteCase{"ConnectAuthority", "CONNECT host:443",
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
                  "404 page not found\n"}),
    [](const auto& info) { return info.param.name; });

using ApiSlash = ServerFixture;

// /api/ gets the greeting page; its two parameter lines may come in either order.
TEST_F(ApiSlash, GreetingPageEitherOrder) {
  Client c(port);
  c.send("GET /api/?k=1&echostr=x HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read once and kept, because it is compared with both orders. The closing "1" is the value of
  // "k" and stays last in either.
  std::string got = maskDate(c.readResponse());
  std::string a = "Hi there, I love api/!<br>k => [1]<br>echostr => [x]1";
  std::string b = "Hi there, I love api/!<br>echostr => [x]<br>k => [1]1";
  EXPECT_TRUE(got == greetingAnswer(a) || got == greetingAnswer(b)) << got;
}

// Does no escaping itself: the caller passes text already fit for an attribute. The two newlines
// at the end count in Content-Length, so "/api" gives a body of 39 bytes.
std::string redirectLink(std::string_view escapedLocation) {
  return "<a href=\"" + std::string(escapedLocation) + "\">Moved Permanently</a>.\n\n";
}

// Holds the raw request whole, unlike RouteCase, so that the POST and HEAD rows can set their own
// method and headers.
struct RedirectCase {
  std::string name;
  std::string request;
  std::string answer;
};

// The Location header carries the location as it is, while the link in the body carries it
// HTML-escaped. A row passes htmlLocation only where the two differ, as with "&", which becomes
// "&amp;" in the link.
RedirectCase getRedirect(std::string name, std::string target, std::string location,
                         std::string htmlLocation = {}) {
  // Must come before the body is built, since both the link and Content-Length depend on it.
  if (htmlLocation.empty()) htmlLocation = location;
  std::string body = redirectLink(htmlLocation);
  return {std::move(name), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
          "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
              "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body};
}

class Redirects : public ServerFixture, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, WholeAnswerAndNoHandler) {
  Client c(port);
  c.send(GetParam().request);
  // The HEAD row's answer has no Content-Length and is not chunked, so readResponse() stops after
  // the head. Body bytes sent by mistake would show up here or at the front of the next answer.
  EXPECT_EQ(maskDate(c.readResponse()), GetParam().answer);
  // The connection serves the next request.
  c.send("GET /api?echostr=next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), echoAnswer("next"));
  // Only the follow-up reached a handler.
  EXPECT_EQ(dumps(), "GET /api?echostr=next HTTP/1.1\r\nHost: x\r\n\r\n\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    ::testing::Values(
        getRedirect("DoubleSlash", "//api", "/api"), getRedirect("DotDot", "/x/../api", "/api"),
        getRedirect("DotDotKeepsQuery", "/a/../api?echostr=x", "/api?echostr=x"),
        getRedirect("DotSegmentKeepsTrailingSlash", "/x/./", "/x/"),
        getRedirect("DotAtEnd", "/x/.?k=1", "/x?k=1"),
        getRedirect("DotDotAtRoot", "/..?k=1", "/?k=1"),
        getRedirect("BareQuestionMarkKept", "//x?", "/x?"),
        getRedirect("AbsoluteFormKeepsSchemeAndHost", "http://example.com//api?echostr=1",
                    "http://example.com/api?echostr=1"),
        getRedirect("AbsoluteHttpsForm", "https://example.com/a/./b", "https://example.com/a/b"),
        getRedirect("PathEscaped", "//a%20b%22c%3Cd%25e%C3%A9", "/a%20b%22c%3Cd%25e%C3%A9"),
        getRedirect("PathKeepsSafeBytes", "//-_.~$&+,:;=@", "/-_.~$&+,:;=@", "/-_.~$&amp;+,:;=@"),
        getRedirect("QueryRawInLinkEscaped", "//a?q='1'&r=2", "/a?q='1'&r=2",
                    "/a?q=&#39;1&#39;&amp;r=2"),
        RedirectCase{
            "PostHasEmptyBody", "POST //api HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /api\r\nDate: "
            "<date>\r\nContent-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
        RedirectCase{"HeadHasNoBody", "HEAD //api HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 301 Moved Permanently\r\nLocation: /api\r\nDate: <date>\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

using StarTarget = ServerFixture;

const std::string kOptionsAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n\r\n";

TEST_F(StarTarget, OptionsAnswersAndKeepsTheConnection) {
  Client c(port);
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), kOptionsAnswer);
  // The 4,096 bytes of body must be read and dropped before the connection is used again.
  // Otherwise the GET below would be parsed from the middle of the b's.
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'));
  EXPECT_EQ(maskDate(c.readResponse()), kOptionsAnswer);
  c.send("GET /api?echostr=next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), echoAnswer("next"));
}

TEST_F(StarTarget, OtherMethodsGet400) {
  {
    Client c(port);
    c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(c.readAll(5s)),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
              "0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_TRUE(c.sawEof());
  }
  {
    // HTTP/1.0 closes by default: no "Connection" header is added.
    Client c(port);
    c.send("GET * HTTP/1.0\r\n\r\n");
    EXPECT_EQ(maskDate(c.readAll(5s)),
              "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nContent-Type: "
              "text/plain; charset=utf-8\r\n\r\n");
    EXPECT_TRUE(c.sawEof());
  }
  // Neither request reached a handler that dumps.
  EXPECT_EQ(dumps(), "");
}

using HandlerAbort = ServerFixture;

// The greeting page writes its greeting, then aborts for want of "k": nothing
// of the page reaches the client.
TEST_F(HandlerAbort, ShortPageGivesNoBytesAndOneLogEntry) {
  // Shows that an abort on one connection leaves the others working.
  Client other(port); // open before the abort, used after it
  Client c(port);
  // Parameter names keep their case, so "K" does not stand in for "k".
  c.send("GET /?K=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client sees a bare close, not an error answer.
  EXPECT_EQ(c.readAll(5s), "");
  EXPECT_TRUE(c.sawEof());
  std::string expected = "<time> http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) +
                         ": runtime error: index out of range\n";
  // The entry is written by the server's thread, so the test waits for it before reading the log.
  ASSERT_TRUE(waitForLog("index out of range"));
  std::string entry = maskLogTimes(log());
  // Compares only the first line, which names the client's own port. The stack trace after it is
  // checked just for being there.
  EXPECT_TRUE(entry.starts_with(expected)) << entry;
  // A stack trace follows the first line.
  EXPECT_GT(entry.size(), expected.size());
  EXPECT_EQ(dumps(), "");

  // Both the connection opened earlier and a new one are still served.
  other.send("GET /?k=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(other.readResponse()), greetingAnswer("Hi there, I love !<br>k => [1]1"));
  Client later(port);
  later.send("GET /api?echostr=z HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(later.readResponse()), echoAnswer("z"));
}

// A page past the 2,048-byte buffer has gone out up to the last flush before the
// abort: chunked, without the last chunk.
TEST_F(HandlerAbort, LongPageSentUpToLastFlush) {
  // Makes the page 3,029 bytes long: 22 of greeting, 3,000 of name and 7 of " => [1]". One full
  // buffer of 2,048 goes out, and the remaining 981 bytes are lost with the abort.
  std::string name(3000, 'n');
  Client c(port);
  c.send("GET /?" + name + "=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page = "Hi there, I love !<br>" + name + " => [1]";
  // Reads to the close, because readResponse() would look for a last chunk that never comes. The
  // one chunk has the size line "800", which is 2,048 in hex.
  EXPECT_EQ(maskDate(c.readAll(5s)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
                chunk(page.substr(0, 2048)));
  EXPECT_TRUE(c.sawEof());
  EXPECT_TRUE(waitForLog("http: panic serving 127.0.0.1:"));
  EXPECT_EQ(dumps(), "");
}

} // namespace
