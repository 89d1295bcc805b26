// The greeting page and the echo endpoint as a client sees them, and the request
// dump when the body cannot be read.

#include "test_server.hpp"

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Fits only pages small enough to be sent with a length. Content-Type stands after Date because
// the server adds it, and it stays text/plain although the page contains "<br>".
std::string greetingAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
}
// The two fields before Date are set by the handler, which is why their order differs from that of
// the greeting page. "connection" is the bare value; when it is empty the whole line is left out.
std::string echoAnswer(std::string_view body, std::string_view connection = {}) {
  std::string s =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nDate: <date>\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) s += "Connection: " + std::string(connection) + "\r\n";
  return s + "\r\n" + std::string(body);
}

struct PageCase {
  std::string name;
  std::string request;
  std::string body;
};

// The request is written just as the dump sets it out, so the tests can compare a dump with the
// request they sent plus two newlines.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

class GreetingPage : public ServerFixture, public ::testing::WithParamInterface<PageCase> {};

TEST_P(GreetingPage, WholeAnswerAndDump) {
  Client c(port);
  c.send(GetParam().request);
  EXPECT_EQ(maskDate(c.readResponse()), greetingAnswer(GetParam().body));
  // The dump follows the page; it is the request set out again.
  std::string request = GetParam().request;
  // The page can reach the client before the dump is written, so reading the dumps at once would
  // be a race.
  EXPECT_TRUE(waitForDump("\n\n"));
  EXPECT_EQ(dumps(), request + "\n\n");
}

// A page shows the values of "k" between brackets, joined by a space, and then the first value
// again: "?k=1&k=2" gives "[1 2]1". A malformed escape drops only its own segment. For the size
// limit, 17 bytes of greeting, 225 of path, 1 for "!" and 13 for "<br>k => [v]v" make 256.
INSTANTIATE_TEST_SUITE_P(
    Table, GreetingPage,
    ::testing::Values(
        PageCase{"World", get("/World?k=hi"), "Hi there, I love World!<br>k => [hi]hi"},
        PageCase{"EmptyValue", get("/?k="), "Hi there, I love !<br>k => []"},
        PageCase{"NoEquals", get("/?k"), "Hi there, I love !<br>k => []"},
        PageCase{"TwoValues", get("/?k=1&k=2"), "Hi there, I love !<br>k => [1 2]1"},
        PageCase{"MalformedSegmentDropped", get("/?k=%zz&k=ok"),
                 "Hi there, I love !<br>k => [ok]ok"},
        PageCase{"PercentNearEndDropped", get("/?k=ok&k=a%2"), "Hi there, I love !<br>k => [ok]ok"},
        PageCase{"EmptySegmentsSkipped", get("/?&&;k=1"), "Hi there, I love !<br>k => [1]1"},
        PageCase{"HashIsOrdinary", get("/?k=a#b"), "Hi there, I love !<br>k => [a#b]a#b"},
        PageCase{"ValueNotEscaped", get("/?k=%3Cb%3E100%25"),
                 "Hi there, I love !<br>k => [<b>100%]<b>100%"},
        PageCase{"PlusAndEncodedSeparators", get("/?k=x+y%26z%3D%3B"),
                 "Hi there, I love !<br>k => [x y&z=;]x y&z=;"},
        PageCase{"MoreEqualsInValue", get("/?k=a=b"), "Hi there, I love !<br>k => [a=b]a=b"},
        PageCase{"PathDecoded", get("/a%20b?k=1"), "Hi there, I love a b!<br>k => [1]1"},
        PageCase{"PathPlusKept", get("/a+b?k=1"), "Hi there, I love a+b!<br>k => [1]1"},
        PageCase{"PathQuestionMark", get("/%3F?k=1"), "Hi there, I love ?!<br>k => [1]1"},
        // The longest page written in one piece (256 bytes), and one a byte longer.
        PageCase{"LongestOnePiecePage", get("/" + std::string(225, 'a') + "?k=v"),
                 "Hi there, I love " + std::string(225, 'a') + "!<br>k => [v]v"},
        PageCase{"PageJustPastOnePiece", get("/" + std::string(226, 'a') + "?k=v"),
                 "Hi there, I love " + std::string(226, 'a') + "!<br>k => [v]v"},
        PageCase{"PostBodyNotDecoded",
                 "POST /?k=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nk=2",
                 "Hi there, I love !<br>k => [1]1"}),
    [](const auto& info) { return info.param.name; });

// Pages with several parameters: the lines may come in any order.
struct MultiCase {
  std::string name;
  std::string target;
  std::string greeting;
  // One entry for each parameter name, with its "<br>". Only the order of the entries is free:
  // inside a line the values keep their query order.
  std::vector<std::string> lines;
  // The first value of "k", expected after the last line whatever order the lines take.
  std::string k;
};

class GreetingLines : public ServerFixture, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(GreetingLines, AnyOrderOfLines) {
  const MultiCase& t = GetParam();
  Client c(port);
  c.send(get(t.target));
  std::string got = maskDate(c.readResponse());
  std::vector<std::string> lines = t.lines;
  // next_permutation returns false once it wraps around to the sorted order, so starting from
  // there is what makes the loop try every order.
  std::sort(lines.begin(), lines.end());
  bool matched = false;
  // The body runs before the first permutation step, so the sorted order itself is tried too.
  do {
    std::string body = t.greeting;
    for (const auto& l : lines) body += l;
    body += t.k;
    matched = matched || got == greetingAnswer(body);
  } while (!matched && std::next_permutation(lines.begin(), lines.end()));
  EXPECT_TRUE(matched) << got;
}

// A semicolon separates just as "&" does, so "k=a;b" gives a second parameter "b" with an empty
// value. In "TwoEmptyValues" the brackets hold only the space that joins two empty values.
INSTANTIATE_TEST_SUITE_P(Table, GreetingLines,
                         ::testing::Values(MultiCase{"SemicolonSeparates",
                                                     "/?k=a;b",
                                                     "Hi there, I love !",
                                                     {"<br>k => [a]", "<br>b => []"},
                                                     "a"},
                                           MultiCase{"PlusIsSpace",
                                                     "/?a=x+y&k=1",
                                                     "Hi there, I love !",
                                                     {"<br>a => [x y]", "<br>k => [1]"},
                                                     "1"},
                                           MultiCase{"ValuesInQueryOrder",
                                                     "/?a=x&k=1&a=y",
                                                     "Hi there, I love !",
                                                     {"<br>a => [x y]", "<br>k => [1]"},
                                                     "1"},
                                           MultiCase{"EmptyName",
                                                     "/?=v&k=1",
                                                     "Hi there, I love !",
                                                     {"<br> => [v]", "<br>k => [1]"},
                                                     "1"},
                                           MultiCase{"TwoEmptyValues",
                                                     "/p?a&a=&k=1",
                                                     "Hi there, I love p!",
                                                     {"<br>a => [ ]", "<br>k => [1]"},
                                                     "1"},
                                           MultiCase{"CaseMatters",
                                                     "/?K=2&k=1",
                                                     "Hi there, I love !",
                                                     {"<br>K => [2]", "<br>k => [1]"},
                                                     "1"}),
                         [](const auto& info) { return info.param.name; });

// Requests that lack their parameter: the greeting page has written at most its
// greeting and lines (under 2,048 bytes), so the client gets nothing.
struct AbortCase {
  std::string name;
  std::string request;
  std::string dump; // the echo endpoint dumps before it aborts
};

class MissingParameter : public ServerFixture, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(MissingParameter, NoBytesClosedOneLogEntry) {
  const AbortCase& t = GetParam();
  Client c(port);
  c.send(t.request);
  // An empty result means that not even a status line was sent: the head was still unsent when the
  // handler gave up.
  EXPECT_EQ(c.readAll(5s), "");
  EXPECT_TRUE(c.sawEof());
  ASSERT_TRUE(waitForLog("index out of range"));
  std::string entry = maskLogTimes(log());
  EXPECT_TRUE(
      entry.starts_with("<time> http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) +
                        ": runtime error: index out of range\n"))
      << entry;
  // Read only after the log entry has appeared. The greeting page aborts before it comes to its
  // dump, so an empty string is expected there, while the echo endpoint has already dumped the
  // request.
  EXPECT_EQ(dumps(), t.dump);
}

// A parameter counts as missing when its name differs in case, when its only segment is malformed,
// or when it appears in the body alone. An empty value is not missing; the tables for normal
// answers cover that.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingParameter,
    ::testing::Values(
        AbortCase{"GreetingNoQuery", get("/"), ""}, AbortCase{"GreetingUpperK", get("/?K=1"), ""},
        AbortCase{"GreetingMalformedK", get("/x?k=%zz"), ""},
        AbortCase{"EchoNoQuery", get("/api"), get("/api") + "\n\n"},
        AbortCase{"EchoMalformed", get("/api?echostr=%zz"), get("/api?echostr=%zz") + "\n\n"},
        AbortCase{"EchoUpperCase", get("/api?ECHOSTR=x"), get("/api?ECHOSTR=x") + "\n\n"},
        AbortCase{"EchoBodyNotDecoded",
                  "POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nechostr=x",
                  "POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nechostr=x\n\n"}),
    [](const auto& info) { return info.param.name; });

// Aborts on both event loops at once, the first ones while the line tables are
// still being read: each entry's trace names the echo handler with its source
// file and line.
using ConcurrentAborts = ServerFixture;

TEST_F(ConcurrentAborts, EachTraceNamesTheHandlerWithFileAndLine) {
  constexpr std::size_t kClients = 16;
  std::vector<std::unique_ptr<Client>> clients;
  // The clients are all created before the first request is sent, and the requests are all sent
  // before the first read, so that the aborts overlap. Sending and reading client by client would
  // run them one after another.
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
  for (auto& c : clients) c->send(get("/api"));
  for (auto& c : clients) {
    EXPECT_EQ(c->readAll(5s), "");
    EXPECT_TRUE(c->sawEof());
  }
  const std::string first = "runtime error: index out of range\n";
  // Counts occurrences of the message, one for each abort, by searching on from just past the last
  // match.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) ++n;
    return n;
  };
  // The log has to hold all 16 messages before it is split up. The closes seen above do not show
  // that the entries have been written.
  ASSERT_TRUE(waitFor([&] { return count(log()) >= kClients; }, 10s)) << log();
  const std::string entries = maskLogTimes(log());
  EXPECT_EQ(count(entries), kClients);
  // Matches a whole trace line: the frame number, the function with its arguments, then a path
  // ending in src/handlers/echo.cpp and a line number. A frame with the name but no source
  // position does not match.
  const std::regex frame(R"(^ ?\d+# apiV1Main\(.* at \S*/src/handlers/echo\.cpp:\d+$)");
  std::size_t named = 0;
  // Cuts the log at the masked time stamps. An entry runs up to the next stamp, and the last one
  // to the end of the log, where "next" is npos and ends the loop.
  for (auto at = entries.find("<time> "); at != std::string::npos;) {
    auto next = entries.find("<time> ", at + 1);
    std::string entry =
        entries.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::istringstream lines(entry);
    bool found = false;
    // An entry has many lines, and the handler's frame may be any of them, so one match is enough.
    for (std::string line; std::getline(lines, line);)
      found = found || std::regex_match(line, frame);
    EXPECT_TRUE(found) << entry;
    named += found;
    at = next;
  }
  // Together with the message count above, this ties one matching trace to each abort: entries
  // mixed into one another would leave some without their frame.
  EXPECT_EQ(named, kClients);
}

struct EchoCase {
  std::string name;
  std::string target;
  std::string body;
};

class Echo : public ServerFixture, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, WholeAnswerAfterDump) {
  Client c(port);
  c.send(get(GetParam().target));
  EXPECT_EQ(maskDate(c.readResponse()), echoAnswer(GetParam().body));
  // There is no wait here, unlike for the greeting page, because the echo endpoint dumps the
  // request before it answers.
  EXPECT_EQ(dumps(), get(GetParam().target) + "\n\n");
}

// Only the first value is echoed, and a semicolon ends it, so "a;b" gives "a". Markup comes back
// unescaped but still as text/plain. "/%61pi" reaches the endpoint because the route is matched on
// the decoded path.
INSTANTIATE_TEST_SUITE_P(Table, Echo,
                         ::testing::Values(EchoCase{"Plain", "/api?echostr=abc", "abc"},
                                           EchoCase{"PlusAndEscape", "/api?echostr=a+b%21", "a b!"},
                                           EchoCase{"FirstValue", "/api?echostr=1&echostr=2", "1"},
                                           EchoCase{"Semicolon", "/api?echostr=a;b", "a"},
                                           EchoCase{"OtherSegmentDropped", "/api?x=%zz&echostr=ok",
                                                    "ok"},
                                           EchoCase{"PercentKept", "/api?echostr=100%25", "100%"},
                                           EchoCase{"Markup", "/api?echostr=%3Chtml%3E", "<html>"},
                                           EchoCase{"EmptyValue", "/api?echostr=", ""},
                                           EchoCase{"NoEquals", "/api?echostr", ""},
                                           EchoCase{"DecodedPath", "/%61pi?echostr=x", "x"}),
                         [](const auto& info) { return info.param.name; });

using EchoLong = ServerFixture;

TEST_F(EchoLong, ValueBeyondTheBufferIsChunked) {
  std::string v(3000, 'b');
  Client c(port);
  c.send(get("/api?echostr=" + v));
  // The 3,000 bytes are expected as one chunk, since the value is written in one piece. The
  // greeting page, written in several pieces, is cut at each 2,048 bytes instead.
  EXPECT_EQ(maskDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk(v) + "0\r\n\r\n");
  EXPECT_EQ(dumps(), get("/api?echostr=" + v) + "\n\n");
}

struct ShortBody {
  std::string name;
  // Goes directly after the Host line, so it has to bring the blank line that ends the head.
  std::string framing; // the header that declares the body, and the body
};

class ClosedBody : public ServerFixture, public ::testing::WithParamInterface<ShortBody> {};

// More than 2,048 bytes of page text send the head early, which reads away the
// short body and closes it; the dump then fails on the closed body. The page
// still completes and the connection goes on.
TEST_P(ClosedBody, GreetingPageCompletesAndTheDumpFails) {
  // The page is 18 + 10 + 2,100 + 1 + 2,100 = 4,229 bytes long, which gives chunks of 2,048, 2,048
  // and 133. The first one forces the head out before the dump begins.
  std::string v(2100, 'v');
  std::string page = "Hi there, I love !<br>k => [" + v + "]" + v;
  Client c(port);
  c.send("POST /?k=" + v + " HTTP/1.1\r\nHost: h\r\n" + GetParam().framing);
  EXPECT_EQ(maskDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
                chunk(page.substr(0, 2048)) + chunk(page.substr(2048, 2048)) +
                chunk(page.substr(4096)) + "0\r\n\r\n");
  ASSERT_TRUE(waitForLog("Body"));
  // The whole log is compared, so a second entry would fail the test as well.
  EXPECT_EQ(maskLogTimes(log()), "<time> http: invalid Read on closed Body\n\n");
  EXPECT_EQ(dumps(), "");
  // Uses the same connection again. If bytes of the first body were still unread, they would be
  // taken for the start of this request and its answer would be wrong.
  c.send(get("/api?echostr=next"));
  EXPECT_EQ(maskDate(c.readResponse()), echoAnswer("next"));
  EXPECT_EQ(dumps(), get("/api?echostr=next") + "\n\n");
}

// Both cases carry the same ten bytes; the chunk size "a" is ten in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Table, ClosedBody,
    ::testing::Values(ShortBody{"Length", "Content-Length: 10\r\n\r\n0123456789"},
                      ShortBody{"Chunked",
                                "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// A request followed at once by the end of the client's sending side: the end
// often arrives with the request, before its answer has left, and must not cut
// the answer off. Each is answered whole and dumped, then the server closes.
TEST_F(ServerFixture, HalfClosedRightAfterRequestIsAnsweredThenClosed) {
  // Whether the end arrives together with the request depends on timing, so the exchange is
  // repeated on 100 fresh connections. Each has its own token, so an answer cannot be mistaken for
  // another's.
  for (int i = 0; i < 100; ++i) {
    const std::string tok = "h" + std::to_string(i);
    Client c(port);
    c.send("GET /api?echostr=" + tok + " HTTP/1.1\r\nHost: h\r\n\r\n");
    c.shutdownWrite();
    ASSERT_EQ(maskDate(c.readAll(5s)), echoAnswer(tok)) << "request " << i;
    ASSERT_TRUE(c.sawEof()) << "request " << i;
  }
  EXPECT_TRUE(waitForDump("echostr=h99 "));
}

// A body that cannot be read to its end: the error goes to the log, nothing to
// the dumps, the endpoint still answers, and the connection is closed.
struct BodyErrorCase {
  std::string name;
  std::string request;
  // The text after the time stamp. The entry is expected to end with an empty line, which the test
  // adds.
  std::string error;
};

class BodyErrors : public ServerFixture, public ::testing::WithParamInterface<BodyErrorCase> {};

TEST_P(BodyErrors, LoggedNotDumped) {
  const BodyErrorCase& t = GetParam();
  Client c(port);
  c.send(t.request);
  // Ends the stream after the bytes of the case. Without it, the server would go on waiting for
  // the rest of a body that is merely short.
  c.shutdownWrite();
  // The endpoint takes its value from the query, so it can answer although the body failed. The
  // answer announces the close, because the start of a next request can no longer be found in the
  // stream.
  EXPECT_EQ(maskDate(c.readAll(5s)), echoAnswer("x", "close"));
  EXPECT_TRUE(c.sawEof());
  EXPECT_EQ(maskLogTimes(log()), "<time> " + t.error + "\n\n");
  EXPECT_EQ(dumps(), "");
  // Needs a new connection, as the first one is closed. It shows that the failed body had no
  // effect beyond its own connection.
  Client next(port);
  next.send(get("/api?echostr=y"));
  EXPECT_EQ(maskDate(next.readResponse()), echoAnswer("y"));
}

// Ends with the blank line, so the cases append raw chunk bytes.
const std::string kChunkedPost =
    "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// The message depends on where the body breaks. "3\r\nabcXY" has its three data bytes but then
// "XY" where a CRLF belongs. "5\r\nab" ends inside the data, and a bare "5" ends before its size
// line is complete, so these two log different errors.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyErrors,
    ::testing::Values(
        BodyErrorCase{"TruncatedLength",
                      "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcde",
                      "unexpected EOF"},
        BodyErrorCase{"ChunkDataNotFollowedByCrLf", kChunkedPost + "3\r\nabcXY\r\n0\r\n\r\n",
                      "malformed chunked encoding"},
        BodyErrorCase{"BadChunkSize", kChunkedPost + "zz\r\nabc\r\n0\r\n\r\n",
                      "invalid byte in chunk length"},
        BodyErrorCase{"EndInsideChunkData", kChunkedPost + "5\r\nab",
                      "http: unexpected EOF reading trailer"},
        BodyErrorCase{"EndInsideSizeLine", kChunkedPost + "5", "unexpected EOF"}),
    [](const auto& info) { return info.param.name; });

} // namespace
