// The request dump: the request set out again in HTTP/1.1 wire form, the body
// capture (and the reader left on the request), and the two outputs of
// logRequestDebug.

#include "body_support.hpp"
#include "log_support.hpp"
#include "request_log/request_log.hpp"
#include "server/core/request_head.hpp"
#include "server/io/body.hpp"
#include "server/io/std_log.hpp"

#include "server/io/task.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using unit_support::timestampPrefixLength;

using unit_support::drain;
using unit_support::Drained;
using unit_support::memoryBody;
using unit_support::parseInto;
using unit_support::render;
using unit_support::ScriptedBody;
using Status = http::BodyRead::Status;

// ---------------------------------------------------------------------------
// The dump, line by line.

struct DumpCase {
  const char* label;
  std::string head;
  std::optional<std::string> body; // nothing: the shared empty body
  // Changes the parsed request before it is dumped, for states that are set up by hand rather than
  // through a head, such as a field with no values or a list of two codings. A null function
  // leaves the request as parsed.
  std::function<void(http::IncomingRequest&)> tweak;
  // The whole expected dump, compared byte for byte, so the order of lines and each CR LF count.
  std::string want;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.label; }

class DumpLinesTest : public ::testing::TestWithParam<DumpCase> {};

// Takes each case through parsing, an optional body, an optional change and then the dump. The
// order matters: the body and the change act on a request that the parser has already filled.
TEST_P(DumpLinesTest, Renders) {
  const auto& c = GetParam();
  http::IncomingRequest r;
  parseInto(c.head, r);
  // An empty string still installs a body of its own with no bytes, while nullopt leaves the
  // request on the shared empty body. The two chunked cases without data cover one path each.
  if (c.body) r.setBody(memoryBody(*c.body));
  if (c.tweak) c.tweak(r);
  auto [data, err] = render(r);
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(data, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    RequestAndHostLines, DumpLinesTest,
    ::testing::Values(DumpCase{"get with host, sorted fields",
                               "GET /x?y=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8\r\n"
                               "Accept: */*\r\nContent-Length: 0\r\n\r\n",
                               std::nullopt, nullptr,
                               "GET /x?y=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n"
                               "Content-Length: 0\r\nUser-Agent: curl/8\r\n\r\n"},
                      DumpCase{"absolute form http",
                               "GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
                               std::nullopt, nullptr, "GET http://example.com/x HTTP/1.1\r\n\r\n"},
                      DumpCase{"absolute form https",
                               "GET https://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
                               std::nullopt, nullptr, "GET https://example.com/x HTTP/1.1\r\n\r\n"},
                      DumpCase{"upper-case scheme",
                               "GET HTTP://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
                               std::nullopt, nullptr,
                               "GET HTTP://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n"},
                      DumpCase{"empty method", " /m HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt,
                               nullptr, "GET /m HTTP/1.1\r\nHost: h\r\n\r\n"},
                      DumpCase{"method kept as sent", "PoSt /m HTTP/1.1\r\nHost: h\r\n\r\n",
                               std::nullopt, nullptr, "PoSt /m HTTP/1.1\r\nHost: h\r\n\r\n"},
                      DumpCase{"version 1.01", "GET / HTTP/1.01\r\nHost: h\r\n\r\n", std::nullopt,
                               nullptr, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
                      DumpCase{"target as received",
                               "GET /a/../b%20c?q=%zz HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt,
                               nullptr, "GET /a/../b%20c?q=%zz HTTP/1.1\r\nHost: h\r\n\r\n"}));

// The close line is written from the request's own state, apart from the header fields. A request
// that also sent Connection: close therefore shows it twice, and an HTTP/1.0 request without
// keep-alive shows it although no such field arrived. Without a host there is no host line at all.
INSTANTIATE_TEST_SUITE_P(
    CloseFlag, DumpLinesTest,
    ::testing::Values(
        DumpCase{"connection close twice", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                 std::nullopt, nullptr,
                 "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nConnection: close\r\n\r\n"},
        DumpCase{"http/1.0 without connection and host", "GET /old HTTP/1.0\r\n\r\n", std::nullopt,
                 nullptr, "GET /old HTTP/1.0\r\nConnection: close\r\n\r\n"},
        DumpCase{"http/1.0 keep-alive",
                 "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", std::nullopt,
                 nullptr, "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
        DumpCase{"keep-alive on http/1.1",
                 "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", std::nullopt,
                 nullptr, "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"}));

// Fields are sorted by name, while the values of one field keep their order of arrival, one line
// each: X-Multi, x-multi and X-MULTI end up as three X-Multi lines with 1, 2, 3. Redaction also
// works per value, so two cookies give two redacted lines, and it goes by the exact field:
// Cookie2, Set-Cookie and X-Authorization are written out.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, DumpLinesTest,
    ::testing::Values(
        DumpCase{"three values in arrival order",
                 "GET / HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nAccept: a\r\nx-multi: 2\r\n"
                 "X-MULTI: 3\r\n\r\n",
                 std::nullopt, nullptr,
                 "GET / HTTP/1.1\r\nHost: h\r\nAccept: a\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
                 "X-Multi: 3\r\n\r\n"},
        DumpCase{"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\n\r\n", std::nullopt,
                 nullptr, "GET / HTTP/1.1\r\nHost: h\r\nX-Empty: \r\n\r\n"},
        DumpCase{
            "pragma adds cache-control", "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
            std::nullopt, nullptr,
            "GET / HTTP/1.1\r\nHost: h\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
        DumpCase{"byte order, upper case first",
                 "GET / HTTP/1.1\r\nHost: h\r\nZeta: z\r\nAccept: a\r\n\r\n", std::nullopt,
                 [](http::IncomingRequest& r) {
                   // Names added here keep their spelling, unlike parsed ones. The sort compares
                   // bytes: '_' (0x5f) falls between 'Z' (0x5a) and 'a' (0x61), so _x follows Zeta
                   // and precedes accept-lower, and Ab precedes Accept because 'b' is less than
                   // 'c'.
                   r.header.add("accept-lower", "l");
                   r.header.add("_x", "u");
                   r.header.add("Ab", "b");
                 },
                 "GET / HTTP/1.1\r\nHost: h\r\nAb: b\r\nAccept: a\r\nZeta: z\r\n_x: u\r\n"
                 "accept-lower: l\r\n\r\n"},
        DumpCase{
            "values cleaned", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt,
            [](http::IncomingRequest& r) {
              // A CR or LF inside a value becomes a space, and blanks and line breaks at both ends
              // are dropped, giving "a b c". A value cannot start a new line in the dump this way.
              r.header.add("X-Clean", " \t a\rb\nc \t\r\n");
              // Nothing is left of this value after cleaning, yet its line is still written, with
              // an empty value.
              r.header.add("X-Breaks", "\r\n\r\n");
              // A tab between other characters stays; only those at the ends are trimmed.
              r.header.add("X-Tab", "a\tb");
            },
            "GET / HTTP/1.1\r\nHost: h\r\nX-Breaks: \r\nX-Clean: a b c\r\nX-Tab: a\tb\r\n\r\n"},
        DumpCase{"field without values", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n", std::nullopt,
                 [](http::IncomingRequest& r) {
                   r.header.add("B", "x");
                   // Leaves the name in the header with an empty list. As one line is written per
                   // value, the field vanishes from the dump, unlike a field with one empty value.
                   r.header.find("B")->values.clear();
                 },
                 "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n"},
        DumpCase{"excluded names byte for byte", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n",
                 std::nullopt,
                 [](http::IncomingRequest& r) {
                   // Host, Transfer-Encoding and Trailer are left out of the sorted fields by
                   // exact spelling. The host line thus still shows h and not "other", while the
                   // lower-case host below passes as an ordinary field and sorts after A.
                   r.header.add("Host", "other");
                   r.header.add("Transfer-Encoding", "gzip");
                   r.header.add("Trailer", "X-T");
                   r.header.add("host", "lower");
                 },
                 "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nhost: lower\r\n\r\n"},
        DumpCase{"credentials redacted",
                 "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nAuthorization: Basic eDp5\r\n"
                 "Proxy-Authorization: Bearer t\r\nCookie: b=2\r\nCookie2: c\r\nSet-Cookie: d\r\n"
                 "X-Authorization: e\r\n\r\n",
                 std::nullopt, nullptr,
                 "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\nCookie: [redacted]\r\n"
                 "Cookie: [redacted]\r\nCookie2: c\r\nProxy-Authorization: [redacted]\r\n"
                 "Set-Cookie: d\r\nX-Authorization: e\r\n\r\n"}));

// The head goes out as request line, host, transfer codings, close line and then the sorted
// fields. A body under chunked coding is framed again and closed by "0\r\n\r\n", even when it has
// no bytes. The plain body's string is built with its length, 7, because it holds a NUL that would
// otherwise end it early.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DumpLinesTest,
    ::testing::Values(
        DumpCase{"plain body copied unchanged",
                 "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n",
                 std::string("a\r\n\0b\xffz", 7), nullptr,
                 "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n" +
                     std::string("a\r\n\0b\xffz", 7)},
        DumpCase{
            "line order with chunked body",
            "POST /u HTTP/1.1\r\nHost: h\r\nB: 2\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\nA: 1\r\n\r\n",
            "hello", nullptr,
            "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
            "A: 1\r\nB: 2\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        DumpCase{"chunked without body bytes",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "", nullptr,
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        DumpCase{"chunked HEAD with the shared empty body",
                 "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt,
                 nullptr,
                 "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        DumpCase{"codings joined, body plain unless chunked comes first",
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", "abc",
                 [](http::IncomingRequest& r) {
                   // Codings are joined by a comma without a space. Only the first one decides on
                   // framing: it is gzip here, so "abc" is copied plain although chunked is in the
                   // list.
                   r.transferCodings = {"gzip", "chunked"};
                 },
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,chunked\r\n"
                 "Content-Length: 3\r\n\r\nabc"}));

// Heads of every length come out whole, in either order of arrival: a long
// value or target puts the dump's head about its 2,048th byte, where it is
// written in one pass (up to 2,048 bytes) or counted first (beyond).
DumpCase longHead(const char* label, std::size_t headSize, bool sorted) {
  // The head without the value: the request line, host, "A: ", its CRLF,
  // "B: 1" and CRLF, the empty line.
  const std::size_t fixed = 38;
  // headSize must be at least 38, or the unsigned subtraction wraps. For 2048 the value has 2010
  // bytes.
  const std::string value(headSize - fixed, 'v');
  const std::string a = "A: " + value + "\r\n", b = "B: 1\r\n";
  // The flag only swaps the two fields in the input. The expected dump has A before B either way,
  // so the unsorted cases also exercise sorting at the size limit.
  return DumpCase{label, "GET / HTTP/1.1\r\nHost: h\r\n" + (sorted ? a + b : b + a) + "\r\n",
                  std::nullopt, nullptr, "GET / HTTP/1.1\r\nHost: h\r\n" + a + b + "\r\n"};
}

// Puts the length into the request line instead of a field. The 27 fixed bytes include the
// target's leading slash, so 2048 gives 2021 letters after it, and headSize must not be below 27.
DumpCase longTarget(const char* label, std::size_t headSize) {
  // "GET ", " HTTP/1.1", CRLF, "Host: h", CRLF, the empty line.
  const std::string target = "/" + std::string(headSize - 27, 't');
  return DumpCase{label, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, nullptr,
                  "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"};
}

// The sizes sit just below, at and just above 2,048 bytes, where the way of writing changes, and
// then well beyond it.
INSTANTIATE_TEST_SUITE_P(
    LongHeads, DumpLinesTest,
    ::testing::Values(longHead("sorted 2047", 2047, true), longHead("sorted 2048", 2048, true),
                      longHead("sorted 2049", 2049, true), longHead("unsorted 2048", 2048, false),
                      longHead("unsorted 2049", 2049, false), longHead("sorted 6000", 6000, true),
                      longTarget("target 2048", 2048), longTarget("target 2049", 2049),
                      longTarget("target 4000", 4000)));

// ---------------------------------------------------------------------------
// Chunked bodies are re-encoded in blocks of 32,768 bytes.

struct ChunkCase {
  std::size_t size;
  // The size is given as text, as it must appear in the dump, and the length as a number used to
  // cut the body. The lengths must add up to size.
  std::vector<std::pair<std::string, std::size_t>> chunks; // announced size, data length
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class ChunkedDumpTest : public ::testing::TestWithParam<ChunkCase> {};

// The body is delivered in uneven pieces, and the dump must still cut it into full blocks with the
// rest in a last, shorter one.
TEST_P(ChunkedDumpTest, Reencodes) {
  const auto& c = GetParam();
  std::string body(c.size, '\0');
  // The letters repeat after 26 bytes, which does not divide 32,768. The second block therefore
  // starts with 'e' where the first starts with 'a', and a block taken from the wrong place shows.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  // Handed over in pieces that do not line up with the blocks.
  std::vector<std::string> pieces;
  // With 40,000 bytes this gives five pieces of 7,000 and one of 5,000. The first block ends 4,768
  // bytes into the fifth piece, so the encoder has to join and split pieces.
  for (std::size_t at = 0; at < body.size(); at += 7000) pieces.push_back(body.substr(at, 7000));
  ScriptedBody stream(pieces, std::nullopt, true);

  http::IncomingRequest r;
  parseInto("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", r);
  // The request refers to the stream rather than owning a copy, so the stream is declared first
  // and outlives it.
  r.setBody(stream);
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);

  std::string want = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::size_t at = 0;
  for (const auto& [hex, len] : c.chunks) {
    want += hex + "\r\n" + body.substr(at, len) + "\r\n";
    at += len;
  }
  // Checks the table itself: a case whose lengths do not cover the whole body would otherwise look
  // like a fault in the dump.
  ASSERT_EQ(at, body.size());
  want += "0\r\n\r\n";
  EXPECT_EQ(data.size(), want.size());
  // Compared as a bool so that a failure does not print tens of thousands of bytes; the sizes
  // checked just before give a first hint.
  EXPECT_TRUE(data == want) << "dump differs from the expected re-encoding";

  // The request's body now yields the decoded bytes, not the re-encoding.
  Drained after = drain(http::bodyOf(r));
  EXPECT_EQ(after.end, Status::Eof);
  EXPECT_TRUE(after.bytes == body);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ChunkedDumpTest,
    ::testing::Values(ChunkCase{1, {{"1", 1}}}, ChunkCase{255, {{"ff", 255}}},
                      ChunkCase{32768, {{"8000", 32768}}},
                      ChunkCase{32769, {{"8000", 32768}, {"1", 1}}},
                      ChunkCase{40000, {{"8000", 32768}, {"1c40", 7232}}},
                      ChunkCase{65541, {{"8000", 32768}, {"8000", 32768}, {"5", 5}}}));

// ---------------------------------------------------------------------------
// The body capture.

TEST(DumpBody, RequestKeepsTheSameBytesFromTheStart) {
  const std::string body = "first piece|second|third and last";
  // The three pieces add up to the 33 bytes announced below. With false as the last argument the
  // end comes in a read of its own, after the last piece.
  ScriptedBody stream({"first piece|", "second|", "third and last"}, std::nullopt, false);
  http::IncomingRequest r;
  parseInto("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 33\r\n\r\n", r);
  r.setBody(stream);

  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(data, "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 33\r\n\r\n" + body);
  EXPECT_TRUE(stream.closed) << "the server layer's stream is closed after capture";
  // Compares addresses: the request must have been moved to another reader, since the original is
  // used up and closed.
  EXPECT_NE(&http::bodyOf(r), static_cast<http::BodyReader*>(&stream));

  Drained after = drain(http::bodyOf(r));
  EXPECT_EQ(after.bytes, body);
  EXPECT_EQ(after.end, Status::Eof);
}

// One read can return bytes and the end of the body at once. A capture that looked at the status
// before keeping the bytes would lose "def", both in the dump and for the next reader.
TEST(DumpBody, LastBytesTogetherWithEof) {
  ScriptedBody stream({"abc", "def"}, std::nullopt, true);
  http::IncomingRequest r;
  parseInto("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n", r);
  r.setBody(stream);
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(data, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef");
  EXPECT_EQ(drain(http::bodyOf(r)).bytes, "abcdef");
}

// With no body there is nothing to capture, so the request must still point to the very same
// shared object and not to an empty copy.
TEST(DumpBody, SharedEmptyBodyIsLeftInPlace) {
  http::IncomingRequest r;
  parseInto("GET / HTTP/1.1\r\nHost: h\r\n\r\n", r);
  ASSERT_TRUE(http::bodyOf(r).isSharedEmpty());
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(&http::bodyOf(r), &http::sharedEmptyBody());
}

struct BodyErrorCase {
  const char* label;
  // Pieces handed out before the error; with an empty list the first read fails.
  std::vector<std::string> pieces;
  std::string error;
  // True delivers the error in the same read as the last piece, false in a read after it.
  bool errorWithLastPiece;
};

void PrintTo(const BodyErrorCase& c, std::ostream* os) { *os << c.label; }

class DumpBodyErrorTest : public ::testing::TestWithParam<BodyErrorCase> {};

// A failed capture gives back the error text unchanged and drops what was gathered so far. Even
// the five bytes read in the first case, and the head, stay out of the result.
TEST_P(DumpBodyErrorTest, ReturnsTheErrorAndNoData) {
  const auto& c = GetParam();
  ScriptedBody stream(c.pieces, c.error, c.errorWithLastPiece);
  http::IncomingRequest r;
  parseInto("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", r);
  r.setBody(stream);

  auto [data, err] = render(r);
  EXPECT_EQ(err, std::optional<std::string>(c.error));
  // The reader is swapped only after a complete capture, so here the address is still that of the
  // scripted stream.
  EXPECT_EQ(data, "");
  // The request keeps the server layer's stream, partly read.
  EXPECT_EQ(&http::bodyOf(r), static_cast<http::BodyReader*>(&stream));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DumpBodyErrorTest,
    ::testing::Values(
        BodyErrorCase{"error after some bytes", {"abcde"}, "unexpected EOF", false},
        BodyErrorCase{"error with the bytes", {"abc"}, "unexpected EOF", true},
        BodyErrorCase{"error on the first read", {}, "malformed chunked encoding", false},
        BodyErrorCase{"read after close",
                      {},
                      std::string(http::bodyErrorText(http::BodyError::ReadAfterClose)),
                      false}));

// ---------------------------------------------------------------------------
// logRequestDebug.

// A temporary file that a descriptor is pointed at for one test.
using unit_support::TempFile;

// Points the dump and the standard log at temporary files for one test.
class LogRequestDebugTest : public ::testing::Test {
protected:
  // A failed assertion here skips the test body, so nothing is logged to a bad descriptor. Both
  // setters return the descriptor in use before, which is kept for TearDown.
  void SetUp() override {
    ASSERT_GE(dump_.fd(), 0);
    ASSERT_GE(log_.fd(), 0);
    oldDump_ = setDumpDescriptor(dump_.fd());
    oldLog_ = http::setLogDescriptor(log_.fd());
  }
  // The descriptors outlast the fixture, so they are put back while the temporary files still
  // exist. Later tests would otherwise write to files that are gone.
  void TearDown() override {
    setDumpDescriptor(oldDump_);
    http::setLogDescriptor(oldLog_);
  }

  TempFile dump_;
  TempFile log_;
  // TearDown runs even when SetUp stops early. These starting values, standard output and standard
  // error, are then what it sets.
  int oldDump_ = 1;
  int oldLog_ = 2;
};

TEST_F(LogRequestDebugTest, DumpGoesOutWithTwoLineFeeds) {
  http::IncomingRequest r;
  parseInto("GET /World?k=hi HTTP/1.1\r\nHost: localhost:65500\r\nAccept: */*\r\n\r\n", r);
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  logRequestDebug(data, err);

  const std::string out = dump_.contents();
  // The head already ends in an empty line. The two bare line feeds after it are added by the
  // logging and are not part of the rendered data.
  EXPECT_EQ(out, "GET /World?k=hi HTTP/1.1\r\nHost: localhost:65500\r\nAccept: */*\r\n\r\n\n\n");
  EXPECT_TRUE(out.ends_with("\r\n\n\n"));
  EXPECT_EQ(log_.contents(), "");
}

TEST_F(LogRequestDebugTest, DumpBytesWrittenUnchanged) {
  // The NUL would cut short any handling as a C string, and %s%d would be altered if the data were
  // used as a format.
  static constexpr char kData[] = "POST / HTTP/1.1\r\n\r\n\0\xff%s%d\n";
  // The size of the array less one drops the literal's terminator but keeps the NUL inside, which
  // building from the pointer alone would not.
  const std::string data(kData, sizeof kData - 1);
  logRequestDebug(data, std::nullopt);
  EXPECT_EQ(dump_.contents(), data + "\n\n");
}

// Takes the redirected outputs from the plain fixture and adds the parameter through the interface
// class, as the base is already a test class.
class LogRequestDebugErrorTest : public LogRequestDebugTest,
                                 public ::testing::WithParamInterface<std::string> {};

TEST_P(LogRequestDebugErrorTest, OneLogEntryAndReturns) {
  const std::string before = unit_support::localNow();
  // Passes data along with the error to show that the error wins: the data is written to neither
  // output.
  logRequestDebug("GET / HTTP/1.1\r\n\r\n", GetParam());
  const std::string after = unit_support::localNow();

  EXPECT_EQ(dump_.contents(), "") << "nothing goes to the dump output";
  const std::string entry = log_.contents();
  const std::size_t prefix = timestampPrefixLength(entry);
  // Has to stop the test, since a prefix of 0 would make the subtraction below wrap.
  ASSERT_NE(prefix, 0u) << entry;
  EXPECT_EQ(entry.substr(prefix), GetParam() + "\n\n");
  // The prefix counts the separator after the time, which is cut off to match the form of
  // localNow.
  const std::string stamp = entry.substr(0, prefix - 1);
  // The entry's time must lie between the two taken around the call. Equal stamps are allowed, as
  // all three may fall within the same tick. The comparison is by text, so it relies on stamps of
  // fixed width with the largest unit first.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogRequestDebugErrorTest,
    ::testing::Values(std::string("unexpected EOF"),
                      std::string(http::bodyErrorText(http::BodyError::ReadAfterClose)),
                      std::string("http: unexpected EOF reading trailer")));

} // namespace
