// Requests the server layer refuses before any handler runs, and heads close to
// a refusal that it serves.

#include "test_server.hpp"

#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// The reason goes into both the status line and the body: badRequest("invalid header name")
// expects "400 Bad Request: invalid header name" twice, and an empty reason leaves the bare "400
// Bad Request" in both places. The head has neither Date nor Content-Length, so the closing of the
// connection is what ends the body.
std::string badRequest(std::string_view reason = {}) {
  std::string s = "400 Bad Request";
  if (!reason.empty()) s += ": " + std::string(reason);
  return "HTTP/1.1 " + s +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + s;
}

// Like badRequest(), this has no Date and no Content-Length, so a test has to read to the end of
// the connection to get the whole of it.
const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// The "*" target with a method other than OPTIONS, on HTTP/1.1 or later.
const std::string kStarRefused = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: "
                                 "<date>\r\nContent-Length: 0\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\n\r\n";

// One row of the refusal table. An empty answer means the server closes without sending a byte.
struct Refusal {
  std::string name;
  std::string request;
  std::string answer;     // with the Date value masked
  bool halfClose = false; // the client shuts down its sending side after the request
};

// Each header line in extra must bring its own CRLF, since the one added here is the blank line
// that ends the head. An empty extra gives a plain valid request; body bytes have to be appended
// by the caller.
std::string hostHead(std::string_view extra) {
  return "GET /?k=1 HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// A complete head of exactly n bytes.
std::string headOfSize(std::size_t n) {
  // The fixed parts take 36 and 4 bytes, so n must be at least 40; a smaller n would wrap the
  // unsigned subtraction below. For n = 1,052,672 the value gets 1,052,632 letters.
  std::string start = "GET /?k=1 HTTP/1.1\r\nHost: x\r\nX-Big: ";
  std::string end = "\r\n\r\n";
  return start + std::string(n - start.size() - end.size(), 'a') + end;
}

// 1,052,672 bytes, the largest head still served: the tables expect exactly this size to be
// answered and one byte more to be refused.
constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;

// Literals such as "\x01" "b" are split because a hex escape takes in all hex digits after it:
// joined, "\x01b" would be the single byte 0x1b. The c of "chunked" is a hex digit too. The last
// two rows expect Date and Content-Length, unlike the rows built with badRequest(). The HTTP/2
// preface gets the refusal of the "*" target, not the version error that "GET /?k=1 HTTP/2.0"
// gets.
std::vector<Refusal> refusals() {
  // This head never ends: 1,060,036 bytes with no final CRLF pair. It shows that the refusal comes
  // from the byte count, without waiting for the blank line.
  std::string huge = "GET /?k=1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1'060'000, 'a');
  return {
      {"HeadOverLimit", huge, kTooLarge},
      {"CompleteHeadOneOverLimit", headOfSize(kHeadLimit + 1), kTooLarge},
      {"MissingHost", "GET /?k=1 HTTP/1.1\r\n\r\n", badRequest("missing required Host header")},
      {"AbsoluteFormWithoutHost", "GET http://x/?k=1 HTTP/1.1\r\n\r\n",
       badRequest("missing required Host header")},
      {"TwoHosts", "GET /?k=1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       badRequest("too many Host headers")},
      {"HostWithSlash", "GET /?k=1 HTTP/1.1\r\nHost: a/b\r\n\r\n",
       badRequest("malformed Host header")},
      {"HostWithSpace", "GET /?k=1 HTTP/1.1\r\nHost: a b\r\n\r\n",
       badRequest("malformed Host header")},
      {"HeaderNameWithSpace", hostHead("Bad Name: v\r\n"), badRequest("invalid header name")},
      {"HeaderNameWithAt", hostHead("Fo@o: v\r\n"), badRequest("invalid header name")},
      {"EmptyHeaderName", hostHead(": v\r\n"), badRequest("invalid header name")},
      {"HeaderValueWithControl",
       hostHead(std::string("X-A: a\x01"
                            "b\r\n")),
       badRequest("invalid header value")},
      {"HeaderValueWithDel",
       hostHead("X-A: a\x7f"
                "b\r\n"),
       badRequest("invalid header value")},
      {"CodingAfterVerticalTab",
       hostHead("Transfer-Encoding: \x0b"
                "chunked\r\n"),
       badRequest("invalid header value")},
      {"CodingBeforeFormFeed", hostHead("Transfer-Encoding: chunked\x0c\r\n"),
       badRequest("invalid header value")},
      {"CodingAfterCr",
       hostHead("Transfer-Encoding: \x0d"
                "chunked\r\n"),
       badRequest("invalid header value")},
      {"CodingAfterControl",
       hostHead("Transfer-Encoding: \x01"
                "chunked\r\n"),
       badRequest("invalid header value")},
      {"TrailerWithControl", hostHead("Trailer: \x01x\r\n"), badRequest("invalid header value")},
      {"LengthWithControl", hostHead("Content-Length: 5\x01\r\n"),
       badRequest("invalid header value")},
      {"Http10CodingWithControl",
       "GET /?k=1 HTTP/1.0\r\nTransfer-Encoding: \x0b"
       "chunked\r\n\r\n",
       badRequest("invalid header value")},
      {"Http20", "GET /?k=1 HTTP/2.0\r\nHost: x\r\n\r\n",
       badRequest("unsupported protocol version")},
      {"Http09", "GET /?k=1 HTTP/0.9\r\nHost: x\r\n\r\n",
       badRequest("unsupported protocol version")},
      {"RequestLineOneWord", "GARBAGE\r\nHost: x\r\n\r\n", badRequest()},
      {"EmptyRequestLine", "\r\nHost: x\r\n\r\n", badRequest()},
      {"VersionNotNumeric", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", badRequest()},
      {"VersionNotHttp", "GET / FOO/1.1\r\nHost: x\r\n\r\n", badRequest()},
      {"VersionMinorTooLarge", "GET / HTTP/1.1000001\r\nHost: x\r\n\r\n", badRequest()},
      {"BadPercentInPath", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", badRequest()},
      {"PercentAtPathEnd", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", badRequest()},
      {"HeaderLineWithoutColon", hostHead("NoColonHere\r\n"), badRequest()},
      {"FirstHeaderIndented", "GET /?k=1 HTTP/1.1\r\n Host: x\r\n\r\n", badRequest()},
      {"ChunkedTwice", hostHead("Transfer-Encoding: chunked, chunked\r\n"), badRequest()},
      {"Gzip", hostHead("Transfer-Encoding: gzip\r\n"), badRequest()},
      {"GzipThenChunked", hostHead("Transfer-Encoding: gzip, chunked\r\n"), badRequest()},
      {"DifferingLengths", hostHead("Content-Length: 1\r\nContent-Length: 2\r\n"), badRequest()},
      {"LengthNotANumber", hostHead("Content-Length: abc\r\n"), badRequest()},
      {"PlusSignedLength", hostHead("Content-Length: +1\r\n"), badRequest()},
      {"NegativeLength", hostHead("Content-Length: -1\r\n"), badRequest()},
      {"PeerClosesMidHead", "GET /?k=1 HTTP/1.1\r\nHost: x\r\n", badRequest(), true},
      {"PeerClosesMidRequestLine", "GET /?k=1 HT", badRequest(), true},
      {"PeerClosesBeforeFirstByte", "", "", true},
      {"ExpectSomething", hostHead("Expect: something\r\n"),
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
       "0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kStarRefused},
  };
}

class Refusals : public ServerFixture, public ::testing::WithParamInterface<Refusal> {};

// The whole answer is compared byte for byte, so a changed reason, header order or extra header
// fails the row.
TEST_P(Refusals, ExactAnswerThenClosed) {
  const Refusal& t = GetParam();
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send(t.request);
  // This must follow the send: the end of input is what makes a partial head final, and until then
  // the server could still expect the rest.
  if (t.halfClose) c.shutdownWrite();
  std::string got = c.readAll(5s);
  EXPECT_EQ(maskDate(got), t.answer);
  // For the row with an empty answer this check carries the weight, as an empty read alone does
  // not tell a close from silence.
  EXPECT_TRUE(c.sawEof()) << "the connection stayed open";
  // No handler ran for any of these.
  EXPECT_EQ(dumps(), "");
}

// The row's name becomes the end of the test name, so it must be unique in the table and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

// Heads close to a refusal that are accepted and served on a connection that
// stays open.
struct Accepted {
  std::string name;
  // Has to ask for /?k=1, because one fixed 31-byte greeting is expected for all rows.
  std::string request;
};

class AcceptedHeads : public ServerFixture, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedHeads, ServedAndKeptOpen) {
  Client c(port);
  c.send(GetParam().request);
  EXPECT_EQ(maskDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 31\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nHi there, I love !<br>k => [1]1");
  // A second request shows that the first was consumed exactly. If the final "0\r\n\r\n" of the
  // chunked row were left unread, it would be taken for the start of this request.
  c.send("GET /?k=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(headerValue(c.readResponse(), "Content-Length"), "31");
}

// The head limit counts every byte of a kept connection's next head, whether it
// comes at once after an answer to a second request (while the server still
// holds the connection's buffers) or after a pause (once the connection is idle).
struct LimitOnKept {
  std::string name;
  std::chrono::milliseconds pause; // after the second answer was read
  // The size of the whole head, its closing blank line included.
  std::size_t headSize;
  bool refused;
};

class HeadLimitOnKeptConnection : public ServerFixture,
                                  public ::testing::WithParamInterface<LimitOnKept> {};

TEST_P(HeadLimitOnKeptConnection, CountsEveryByteOfTheNextHead) {
  const LimitOnKept& t = GetParam();
  const std::string greeting =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 31\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nHi there, I love !<br>k => [1]1";
  const std::string next = headOfSize(t.headSize); // formed first: sent at once
  Client c(port);
  ASSERT_TRUE(c.connected());
  // Each answer is read in full before the next send, so no earlier bytes are mixed with the head
  // under test.
  for (int i = 0; i < 2; ++i) {
    c.send(hostHead(""));
    ASSERT_EQ(maskDate(c.readResponse()), greeting);
  }
  std::this_thread::sleep_for(t.pause);
  c.send(next);
  if (t.refused) {
    // The refusal carries no length, so it is read until the close; the served case below reads
    // one answer and leaves the connection open.
    EXPECT_EQ(maskDate(c.readAll(5s)), kTooLarge);
    EXPECT_TRUE(c.sawEof()) << "the connection stayed open";
  } else {
    EXPECT_EQ(maskDate(c.readResponse()), greeting);
    // Watches a little longer, since a close could come just after a correct answer.
    EXPECT_FALSE(c.closedByPeer(50ms));
  }
}

// Both timings are tried on both sides of the limit, 1,052,672 and 1,052,673 bytes, so a count
// that drops or repeats bytes in either state shows up as a wrong outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadLimitOnKeptConnection,
    ::testing::Values(LimitOnKept{"AtLimitAtOnce", 0ms, kHeadLimit, false},
                      LimitOnKept{"OneOverAtOnce", 0ms, kHeadLimit + 1, true},
                      LimitOnKept{"AtLimitAfterPause", 100ms, kHeadLimit, false},
                      LimitOnKept{"OneOverAfterPause", 100ms, kHeadLimit + 1, true}),
    [](const auto& info) { return info.param.name; });

// Many rows pair with a refusal above: a tab or bytes over 0x7f pass in a value where 0x01 and
// 0x7f do not, and equal lengths pass where 1 and 2 do not. "Expect: something" is refused alone
// but passes after an empty Expect, so the first field decides. The long head is 1,000,040 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedHeads,
    ::testing::Values(
        Accepted{"ContinueWithoutBody", hostHead("Expect: 100-continue\r\n")},
        Accepted{"EmptyExpect", hostHead("Expect:\r\n")},
        Accepted{"HostPunctuation", "GET /?k=1 HTTP/1.1\r\nHost: [::1]:80!$&'()*+,;=_~%\r\n\r\n"},
        Accepted{"SameLengthTwice", hostHead("Content-Length: 0\r\nContent-Length:  0 \r\n")},
        Accepted{"TabInValue", hostHead("X-A: a\tb\r\n")},
        Accepted{"IdentityCoding", hostHead("Transfer-Encoding: identity\r\n")},
        Accepted{"ChunkedAmongTabs", hostHead("Transfer-Encoding:\t chunked \t\r\n") + "0\r\n\r\n"},
        Accepted{"FirstExpectEmpty", hostHead("Expect:\r\nExpect: something\r\n")},
        Accepted{"ContinueAmongTokens", hostHead("Expect: foo, 100-Continue\r\n")},
        Accepted{"BytesAbove7fInValue", hostHead("X-A: caf\xc3\xa9\r\n")},
        Accepted{"HeadAtLimit", headOfSize(kHeadLimit)},
        Accepted{"LongHeadUnderLimit", hostHead("X-Big: " + std::string(1'000'000, 'a') + "\r\n")}),
    [](const auto& info) { return info.param.name; });

} // namespace
