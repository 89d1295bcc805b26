// How the server layer fills a request, shown through the echo endpoint's
// request dump.

#include "test_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// One request with the two outputs it must give. The dump is the request as the server rebuilt it,
// so it can differ from the bytes sent in line order, name case, version and body framing.
struct DumpCase {
  std::string name;
  std::string request;
  std::string dump;   // what standard output gets, the two LFs included
  std::string answer; // the whole answer, Date masked
  // Also selects how the answer is read, so it must agree with the Connection header expected in
  // answer.
  bool closes = false;
};

// The byte at index i is 'a' + i % 26, so a lost or shifted block shows in the comparison. Index
// 32,768, where the expected second block starts, holds 'i'.
std::string body40000() {
  std::string b;
  for (int i = 0; i < 40'000; ++i) b += static_cast<char>('a' + i % 26);
  return b;
}

// Expected dumps put Host first, then Transfer-Encoding, then the "Connection: close" that stands
// for the close flag, then the other fields sorted by name, with repeats in arrival order. That is
// why a request sent with "Connection: close" shows the line twice, while a plain HTTP/1.0 request
// shows it once without having sent it.
std::vector<DumpCase> dumpCases() {
  // The usual answer on a connection that stays open: a body of length 1, the echoed "x". Rows
  // that close or use HTTP/1.0 build their own head, and the HEAD row keeps the length 1 but has
  // no body.
  const std::string ok11 = echoHead("HTTP/1.1", 1) + "x";
  // Sent as chunks of 10,000, 25,000 and 5,000 bytes but expected back as 8000 and 1c40 in hex,
  // 32,768 and 7,232 bytes, which add up to 40,000. The sender's chunk borders are therefore not
  // kept in the dump; in the short chunked row, 3 and 2 bytes likewise become one chunk of 5.
  const std::string big = body40000();
  return {
      {"CanonicalNames",
       "GET /api?echostr=x HTTP/1.1\r\nhost: h\r\ncontent-type: a\r\nx-FOO-bar: b\r\nETAG: "
       "c\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Type: a\r\nEtag: c\r\nX-Foo-Bar: "
       "b\r\n\r\n\n\n",
       ok11},
      {"RepeatedFieldInArrivalOrderAndSorted",
       "GET /api?echostr=x HTTP/1.1\r\nUser-Agent: u\r\nHost: h\r\nAccept: 3\r\nContent-Length: "
       "0\r\naccept: 1\r\nAccept: 2\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nAccept: 3\r\nAccept: 1\r\nAccept: 2\r\n"
       "Content-Length: 0\r\nUser-Agent: u\r\n\r\n\n\n",
       ok11},
      {"ValuesTrimmedAndEmptyValueKept",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nX-Pad: \t a b \t\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-Empty: \r\nX-Pad: a b\r\n\r\n\n\n", ok11},
      {"EmptyHostGivesNoHostLine", "GET /api?echostr=x HTTP/1.1\r\nHost:\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\n\r\n\n\n", ok11},
      {"SpacesBeforeColonDropped", "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-A  : v\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-A: v\r\n\r\n\n\n", ok11},
      {"ContinuationLines",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n  b\r\n\tc\r\nX-Next: d\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-Long: a b c\r\nX-Next: d\r\n\r\n\n\n", ok11},
      {"PragmaAddsCacheControl",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nCache-Control: no-cache\r\nPragma: "
       "no-cache\r\n\r\n\n\n",
       ok11},
      {"PragmaKeepsCacheControl",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: "
       "max-age=1\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nCache-Control: max-age=1\r\nPragma: "
       "no-cache\r\n\r\n\n\n",
       ok11},
      {"PragmaOtherValue", "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nPragma: x, no-cache\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nPragma: x, no-cache\r\n\r\n\n\n", ok11},
      {"Version1Point01", "GET /api?echostr=x HTTP/1.01\r\nHost: h\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n\n\n", ok11},
      {"EmptyMethod", " /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n\n\n", ok11},
      {"MethodCaseKept", "get /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n",
       "get /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n\n\n", ok11},
      {"ConnectionCloseTwice",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nConnection: "
       "close\r\n\r\n\n\n",
       echoHead("HTTP/1.1", 1, "close") + "x", true},
      {"Http10SetsCloseFlag", "GET /api?echostr=x HTTP/1.0\r\n\r\n",
       "GET /api?echostr=x HTTP/1.0\r\nConnection: close\r\n\r\n\n\n",
       echoHead("HTTP/1.0", 1) + "x", true},
      {"Http10HostField",
       "GET /api?echostr=x HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n",
       "GET /api?echostr=x HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n\n\n",
       echoHead("HTTP/1.0", 1, "keep-alive") + "x"},
      {"AbsoluteFormHasNoHostLine",
       "GET http://t.example/api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://t.example/api?echostr=x HTTP/1.1\r\n\r\n\n\n", ok11},
      {"UpperCaseSchemeGetsHostLine",
       "GET HTTP://t.example/api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET HTTP://t.example/api?echostr=x HTTP/1.1\r\nHost: t.example\r\n\r\n\n\n", ok11},
      {"LengthBody", "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe\r\no",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe\r\no\n\n", ok11},
      {"SameLengthTwiceCollapses",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length:  "
       "2\r\n\r\nab",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\n\n", ok11},
      {"EmptyLengthRemoved", "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n\n\n", ok11},
      {"ChunkedBodyReencoded",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nTrailer: "
       "X-T\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"
       "0\r\n\r\n\n\n",
       ok11},
      {"ChunkedWithCloseLineOrder",
       "POST /api?echostr=x HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nHost: "
       "h\r\n"
       "Accept: */*\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n"
       "Accept: */*\r\nConnection: close\r\n\r\n1\r\nz\r\n0\r\n\r\n\n\n",
       echoHead("HTTP/1.1", 1, "close") + "x", true},
      {"ChunkedBody40000InTwoBlocks",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(big.substr(0, 10'000)) + chunk(big.substr(10'000, 25'000)) +
           chunk(big.substr(35'000)) + "0\r\n\r\n",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
           big.substr(0, 32'768) + "\r\n1c40\r\n" + big.substr(32'768) + "\r\n0\r\n\r\n\n\n",
       ok11},
      {"Http10ChunkedHasNoBodyAndCloses",
       "POST /api?echostr=x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: "
       "keep-alive\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "POST /api?echostr=x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n\n\n",
       echoHead("HTTP/1.0", 1, "close") + "x", true},
      {"LengthBesideChunkedReadsChunkedAndCloses",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "0\r\n\r\n\n\n",
       echoHead("HTTP/1.1", 1, "close") + "x", true},
      {"HeadChunkedHasEmptyBodyAndCloses",
       "HEAD /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HEAD /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n\n\n",
       echoHead("HTTP/1.1", 1, "close"), true},
      {"CredentialsRedacted",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nCookie: a=1\r\n"
       "Cookie: b=2\r\nProxy-Authorization: secret\r\nX-Cookie: shown\r\n\r\n",
       "GET /api?echostr=x HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\nCookie: "
       "[redacted]\r\n"
       "Cookie: [redacted]\r\nProxy-Authorization: [redacted]\r\nX-Cookie: shown\r\n\r\n\n\n",
       ok11},
  };
}

// Takes the running server from ServerFixture and one table row as its parameter.
class DumpedFields : public ServerFixture, public ::testing::WithParamInterface<DumpCase> {};

// The answer is read before the dump is compared. With the two swapped, the comparison could run
// before the endpoint had written anything.
TEST_P(DumpedFields, DumpAndAnswer) {
  const DumpCase& t = GetParam();
  Client c(port);
  c.send(t.request);
  // A closing row is read up to the end of the stream, which also catches stray bytes after the
  // answer, such as an error for an unread chunked body. An open connection has no such end, so
  // there a single answer is read.
  if (t.closes) {
    EXPECT_EQ(maskDate(c.readAll(5s)), t.answer);
    EXPECT_TRUE(c.sawEof()) << "the connection stayed open";
  } else {
    EXPECT_EQ(maskDate(c.readResponse()), t.answer);
    // Guards against a row that answers correctly but closes anyway; the wait leaves time for a
    // close that comes shortly after the answer.
    EXPECT_FALSE(c.closedByPeer(100ms)) << "the connection was closed";
  }
  // The endpoint dumps before it answers, so the dump is complete by now.
  EXPECT_EQ(dumps(), t.dump);
}

// Names must stay unique and free of spaces and punctuation, since each one ends a test name.
INSTANTIATE_TEST_SUITE_P(Table, DumpedFields, ::testing::ValuesIn(dumpCases()),
                         [](const auto& info) { return info.param.name; });

// Up to four CR or LF bytes after a POST are skipped before the next request line;
// after other methods, or beyond four, they make the next request line empty.
struct SkipCase {
  std::string name;
  // Must echo "1", as the test expects that body for the first answer whatever the row.
  std::string first;
  // Raw bytes put directly after the first request, with nothing else before the second request
  // line.
  std::string between;
  // When false, the second answer must be the bare 400 and the connection must end.
  bool secondServed;
};

// Each row gets its own fixture object, so a connection spoiled by one row does not reach the
// next.
class StrayLineEnds : public ServerFixture, public ::testing::WithParamInterface<SkipCase> {};

// Both requests and the bytes between them travel on one connection, because the skipping concerns
// what follows an earlier request there.
TEST_P(StrayLineEnds, AfterFirstRequest) {
  const SkipCase& t = GetParam();
  Client c(port);
  // Everything goes out in one send, so the stray bytes are not held back until the first answer
  // arrives. The second request echoes "2", which tells its answer from the first one.
  c.send(t.first + t.between + "GET /api?echostr=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), echoHead("HTTP/1.1", 1) + "1");
  // The 400 has no Content-Length and ends with the connection, so it needs readAll; a served
  // answer leaves the connection open and is read by itself.
  std::string second = t.secondServed ? c.readResponse() : c.readAll(5s);
  if (t.secondServed) {
    EXPECT_EQ(maskDate(second), echoHead("HTTP/1.1", 1) + "2");
  } else {
    // Compared without masking, as this refusal has no Date header.
    EXPECT_EQ(second, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n400 Bad Request");
  }
}

// The length of 2 covers exactly "ab", so the bytes in between start right after the body and are
// not taken as part of it.
const std::string kPost = "POST /api?echostr=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
// Echoes the same "1" as the POST but has no body, so the same CRLF after it tests the rule for
// other methods.
const std::string kGet = "GET /api?echostr=1 HTTP/1.1\r\nHost: h\r\n\r\n";

// "\r\n\n\r" is four bytes in no regular order and is skipped whole, so the bytes are counted
// singly, not as CRLF pairs. Of the six bytes in "\r\n\r\n\r\n" four are skipped, and the CRLF
// left over reads as an empty request line, hence the 400. After the GET nothing is skipped, so a
// single CRLF is enough for the same refusal. The row with nothing in between is the control.
INSTANTIATE_TEST_SUITE_P(Table, StrayLineEnds,
                         ::testing::Values(SkipCase{"PostNothing", kPost, "", true},
                                           SkipCase{"PostCrLf", kPost, "\r\n", true},
                                           SkipCase{"PostFourBytes", kPost, "\r\n\n\r", true},
                                           SkipCase{"PostSixBytes", kPost, "\r\n\r\n\r\n", false},
                                           SkipCase{"GetCrLf", kGet, "\r\n", false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
