// Reading a stream of request dumps: heads, bodies and faults however the stream
// is cut into pieces, memory bounded by the head, and the round trip of the
// dumps the service writes.

#include "body_support.hpp"
#include "request_log/request_log.hpp"
#include "server/core/dump_stream.hpp"
#include "server/core/request_head.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Kind = http::DumpStreamReader::Kind;

// What a reader made of a stream: one line per dump or fault.
struct Summary {
  // A dump becomes one item when its End event comes. A fault is an item of its own, with "(cut)"
  // before it when it strikes between a dump's head and its end.
  std::vector<std::string> items;
  std::string rewritten; // the dumps written out again, each with its two LFs
  std::string raw;       // the raw bytes of every event, each dump's with its two LFs
  std::size_t maxBuffered = 0;
};

// Reads stream in pieces of step bytes (0: whole), bounded by a count of events.
Summary readAll(std::string_view stream, std::size_t step) {
  Summary s;
  http::DumpStreamReader reader;
  http::DumpWriter writer;
  std::string body;
  std::uint64_t lastChunk = 0;
  std::size_t fed = 0;
  bool inDump = false;
  // The count turns a reader that loops without finishing into a test failure instead of a hang.
  // The normal way out is the Finished event.
  for (std::size_t guard = 0; guard < 10'000'000; ++guard) {
    auto e = reader.next();
    s.maxBuffered = std::max(s.maxBuffered, reader.buffered());
    switch (e.kind) {
    case Kind::NeedMore: {
      // Bytes are pushed only when the reader asks for them. Once all are fed, the next request is
      // answered with finish(), so that a dump still incomplete can be reported as cut. An empty
      // stream gets finish() without any push.
      if (fed == stream.size()) {
        reader.finish();
        break;
      }
      // With step 0 the first push takes the whole stream. Otherwise the last piece is shortened
      // to what is left, so fed lands exactly on stream.size() and the test above becomes true.
      const std::size_t n = step == 0 ? stream.size() : std::min(step, stream.size() - fed);
      reader.push(stream.substr(fed, n));
      fed += n;
      break;
    }
    case Kind::Head:
      inDump = true;
      body.clear();
      // Without this reset a length body that follows a chunked one would show the earlier dump's
      // last-chunk in its item.
      lastChunk = 0;
      s.raw.append(e.raw);
      http::DumpWriter::head(reader.head(), s.rewritten);
      break;
    case Kind::Body:
      body.append(e.data);
      // A chunk's data may come in several Body events, so only a size above zero replaces the
      // kept one. For chunks of 3 and 2 bytes the item ends with last-chunk=2 at every step.
      if (e.chunkSize > 0) lastChunk = e.chunkSize;
      s.raw.append(e.raw);
      // The chunk size goes to the writer with the data, because the rewritten dump must repeat
      // the chunk lines of the stream and not only its payload.
      writer.body(reader.head(), e.data, e.chunkSize, s.rewritten);
      break;
    case Kind::End: {
      inDump = false;
      s.raw.append(e.raw);
      // The two line feeds after a dump are not part of the events' raw bytes, so they are added
      // here. Without them raw could not equal the stream in the round trip.
      s.raw.append("\n\n");
      writer.end(reader.head(), s.rewritten);
      s.rewritten.append("\n\n");
      const http::DumpHead& h = reader.head();
      std::string item =
          fmt::format("#{}@{} {} {} {}.{} {} [", h.sequence, h.offset, h.method(), h.target(),
                      h.major, h.minor, http::dumpFramingName(h.framing));
      // Fields are listed in the order the head holds them, repeated names one by one, so a
      // reordering or a merge would change the item.
      for (const auto& f : h.fields) item += fmt::format("{}={};", h.name(f), h.value(f));
      item += "] ";
      item += body;
      if (lastChunk > 0) item += fmt::format(" last-chunk={}", lastChunk);
      // bodyBytes() is held to the payload alone: "abc" and "de" in two chunks count 5, without
      // size lines and line ends.
      EXPECT_EQ(reader.bodyBytes(), body.size());
      s.items.push_back(item);
      break;
    }
    case Kind::Error:
      // A dump that fails after its head leaves this mark instead of its partial body. When only
      // the closing line feeds are missing, End has already come, so the dump keeps its full item
      // and just the error follows.
      if (inDump) s.items.push_back("(cut)");
      inDump = false;
      s.items.push_back("error@" + std::to_string(e.offset) + " " + std::string(e.reason));
      break;
    case Kind::Finished: return s;
    }
  }
  ADD_FAILURE() << "the reader did not finish";
  return s;
}

struct StreamCase {
  const char* label;
  std::string stream;
  // The expected items, the same for every step. An item without a body still ends in the space
  // after "]".
  std::vector<std::string> want;
};

// GoogleTest finds this overload by the argument's namespace and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class DumpStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Every split of the stream gives the same dumps and faults.
TEST_P(DumpStreamTest, ReadsInPiecesOfAnySize) {
  const auto& c = GetParam();
  // Step 0 gives the stream whole. Step 1 puts a cut between all neighbouring bytes, so also
  // inside each CRLF, chunk-size line and pair of closing line feeds.
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    Summary s = readAll(c.stream, step);
    EXPECT_EQ(s.items, c.want);
  }
}

// 45 bytes long: 21 for the request line, 9 and 13 for the fields, 2 for the blank line. With its
// two line feeds a dump takes 47, the offset at which the cases below expect what follows it.
const std::string kGet = "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n";
// The head is 50 bytes and the body 5, so the dump ends at 55. Cutting off 2 bytes leaves 53,
// which is 3 of the 5 body bytes.
const std::string kPost = "POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
// The head is 57 bytes, the whole dump 77. A cut at 58 leaves only the "3" of the first size line,
// and the error names 57, where that line starts. A cut at 62 leaves "ab" of "abc", 1 byte short.
const std::string kChunked = "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";

// Offsets count from the start of the stream, so changing a case's text shifts the later ones.
// Numbers count only heads that parse: after a bad Content-Length in the first head, the next dump
// is still #1. In the case with blank lines in the body, 58 head bytes, 22 body bytes and 2 line
// feeds put the second dump at 82.
INSTANTIATE_TEST_SUITE_P(
    Dumps, DumpStreamTest,
    ::testing::Values(
        StreamCase{"empty stream", "", {}},
        StreamCase{"one get", kGet + "\n\n", {"#1@0 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"length body holding blank lines and a request line",
                   "POST / HTTP/1.0\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
                   "\n\nGET / HTTP/1.1\r\n\r\n\n\n\n\n" +
                       kGet + "\n\n",
                   {"#1@0 POST / 1.0 length [Connection=close;Content-Length=22;] \n\nGET / "
                    "HTTP/1.1\r\n\r\n\n\n",
                    "#2@82 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"chunked, then a length body",
                   kChunked + "\n\n" + kPost + "\n\n",
                   {"#1@0 PUT /up 1.1 chunked [Host=h;Transfer-Encoding=chunked;] abcde "
                    "last-chunk=2",
                    "#2@79 POST /api 1.1 length [Host=h;Content-Length=5;] hello"}},
        StreamCase{
            "chunked without data, empty values, version kept as numbers",
            "HEAD / HTTP/1.5\r\nTransfer-Encoding: chunked\r\nX-Empty: \r\n\r\n0\r\n\r\n\n\n",
            {"#1@0 HEAD / 1.5 chunked [Transfer-Encoding=chunked;X-Empty=;] "}},
        StreamCase{"the stream does not start with a request line",
                   "hello world\n" + kGet + "\n\n",
                   {"error@0 no request line where a dump should begin",
                    "#1@12 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"garbage between dumps",
                   kGet + "\n\nnot a dump\n\n" + kGet + "\n\n",
                   {"#1@0 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] ",
                    "error@47 no request line where a dump should begin",
                    "#2@59 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"a third line feed between dumps",
                   kGet + "\n\n\n" + kGet + "\n\n",
                   {"#1@0 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] ",
                    "error@47 a line feed where a dump should begin",
                    "#2@48 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"bytes instead of the two line feeds",
                   kPost + "xx\n\n" + kGet + "\n\n",
                   {"#1@0 POST /api 1.1 length [Host=h;Content-Length=5;] hello",
                    "error@55 bytes after the end of a dump where two line feeds should follow",
                    "#2@59 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"cut in the head",
                   kGet.substr(0, 20),
                   {"error@0 cut dump: the stream ends inside a head"}},
        StreamCase{"cut in a length body",
                   kPost.substr(0, kPost.size() - 2),
                   {"(cut)", "error@53 cut dump: the body ends after 3 of 5 bytes"}},
        StreamCase{"cut in a chunk",
                   kChunked.substr(0, 62),
                   {"(cut)", "error@62 cut dump: the stream ends inside a chunk, 1 bytes short"}},
        StreamCase{"cut in a chunk-size line",
                   kChunked.substr(0, 58),
                   {"(cut)", "error@57 cut dump: unexpected EOF"}},
        StreamCase{"line feeds missing at the end",
                   kPost + "\n",
                   {"#1@0 POST /api 1.1 length [Host=h;Content-Length=5;] hello",
                    "error@55 cut dump: the two line feeds after the dump are missing"}},
        StreamCase{"bad chunk size, then the next dump",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\n\n" + kGet +
                       "\n\n",
                   {"(cut)", "error@47 bad chunked body: invalid byte in chunk length",
                    "#2@53 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"Content-Length not a number",
                   "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n\n\n" + kGet + "\n\n",
                   {"error@0 Content-Length is not a decimal number",
                    "#1@41 GET /a?b=1 1.1 none [Host=h;Accept=*/*;] "}},
        StreamCase{"header line without a colon",
                   "GET / HTTP/1.1\r\nno colon\r\n\r\n",
                   {"error@0 malformed header line in a dump head"}}));

// A body far larger than any piece passes through without being held.
TEST(DumpStreamMemory, LargeBodiesPassInBoundedMemory) {
  // 64 MiB in pieces of 64 KiB makes exactly 1024 rounds. The body size must stay a multiple of
  // the piece, or the last push would go past the declared length.
  const std::size_t bodySize = 64u << 20, piece = 64u << 10;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    http::DumpStreamReader reader;
    std::string head =
        chunked ? "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                : "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    std::string block(piece, 'x');
    // The size line is hexadecimal: 8000 is 32768 bytes, the same 0x8000 by which the loop below
    // cuts the block. The two must change together.
    std::string chunkLine = "8000\r\n";
    std::uint64_t got = 0, pushed = 0;
    std::size_t maxBuffered = 0;
    // Takes events until the reader wants more input or has finished, adding up payload bytes.
    // Calling it after each push means no more than one new piece waits in the reader at a time.
    auto drain = [&] {
      for (int i = 0; i < 100000; ++i) {
        auto e = reader.next();
        maxBuffered = std::max(maxBuffered, reader.buffered());
        if (e.kind == Kind::Body) got += e.data.size();
        else if (e.kind == Kind::NeedMore || e.kind == Kind::Finished) return e.kind;
        else if (e.kind == Kind::Error) ADD_FAILURE() << e.reason;
      }
      ADD_FAILURE() << "no end";
      return Kind::Finished;
    };
    reader.push(head);
    drain();
    while (pushed < bodySize) {
      if (chunked) {
        std::string framed;
        // Each piece becomes two chunks of 6 + 32768 + 2 bytes, 65552 in all. These 16 bytes of
        // framing must fit in the allowance of the final check.
        for (std::size_t i = 0; i < piece; i += 0x8000)
          framed += chunkLine + block.substr(i, 0x8000) + "\r\n";
        reader.push(framed);
      } else {
        reader.push(block);
      }
      // Counts payload, not the framed bytes, so both forms of the body stop at the same size.
      pushed += piece;
      drain();
    }
    // The chunked body still needs its zero chunk and closing blank line before the two line feeds
    // that end the dump; the length body is already complete.
    reader.push(chunked ? "0\r\n\r\n\n\n" : "\n\n");
    reader.finish();
    EXPECT_EQ(drain(), Kind::Finished);
    EXPECT_EQ(got, bodySize);
    // The limit depends on the piece and not on the body: 66560 bytes against a body of 67108864.
    // A reader that gathered the body would exceed it after a few rounds.
    EXPECT_LE(maxBuffered, piece + 1024);
  }
}

// ---------------------------------------------------------------------------
// The round trip: what the service writes, read back and written out again.

// A request as the service reads it, the bytes of its head and its body.
struct Request {
  std::string head;
  std::string body;
};

// The dump the service writes of a request, with its two LFs; nothing when the
// server layer would refuse the head.
std::optional<std::string> serviceDump(const Request& q) {
  http::IncomingRequest r;
  if (http::parseRequestHead(q.head, r) != http::HeadError::None) return std::nullopt;
  // The server layer's body stream yields the declared length and no more; a
  // shorter body fails the dump.
  std::string body = q.body;
  // A chunked request declares no length, so its body is dumped whole. Otherwise a missing
  // Content-Length counts as 0, and bytes after the head are dropped.
  if (!r.chunked()) {
    const auto declared = static_cast<std::size_t>(r.contentLength.value_or(0));
    // With 5 declared, "hell" gives no dump, while "hello" with more bytes behind it is cut back
    // to "hello".
    if (body.size() < declared) return std::nullopt;
    body.resize(declared);
  }
  if (!body.empty()) r.setBody(unit_support::memoryBody(body));
  auto [data, err] = unit_support::render(r);
  if (err) return std::nullopt;
  return data.bytes() + "\n\n";
}

// Splits a raw request of the corpus into its head and the bytes after it.
std::optional<Request> splitRequest(std::string raw) {
  // The marker is 10 bytes with its two line feeds. The search starts again from the front after
  // each removal, so a marker formed by joining the two sides is removed as well.
  for (std::size_t at; (at = raw.find("\n--MARK--\n")) != std::string::npos;) raw.erase(at, 10);
  http::HeadScanner scanner;
  // Input whose head is incomplete or refused by the scanner is left out, since there is no place
  // to divide it.
  if (scanner.scan(raw) != http::HeadScanner::State::Complete) return std::nullopt;
  return Request{raw.substr(0, scanner.headLength()), raw.substr(scanner.headLength())};
}

// Requests in the manner of the acceptance tables: each rule of the dump once.
std::vector<Request> tableRequests() {
  // The test below expects a dump from every entry, so a new one needs a head that the parser
  // accepts and a body at least as long as declared. The binary body gives its size of 6
  // explicitly, because its leading NUL would otherwise end the string.
  std::vector<Request> out = {
      {"GET /World?k=hi HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n",
       ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", ""},
      {"GET /old HTTP/1.0\r\n\r\n", ""},
      {"GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"GET HTTP://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {" /m HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"GET / HTTP/1.01\r\nHost: h\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nAccept: a\r\nx-multi: 2\r\nX-MULTI: 3\r\n\r\n",
       ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\nAuthorization: Basic eDp5\r\n\r\n", ""},
      {"HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", "\n\n\r\n\r\nGET /"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(40000, 'c')},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(65536, 'd')},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"PUT /bin HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 6\r\n\r\n",
       std::string("\0\xff\n\n\r\x80", 6)},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n  b\r\n\r\n", ""},
      {"GET /%C3%A9?q=%zz HTTP/1.1\r\nHost: h\r\nX-Utf8: \xc3\xa9\xff\r\n\r\n", ""},
  };
  return out;
}

// Reads every file of a folder of raw requests (none when it is missing).
std::vector<Request> corpusRequests(const std::filesystem::path& dir) {
  std::vector<Request> out;
  std::error_code ec;
  // With the error code given, a missing folder yields false rather than an exception.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the stream, and so the offsets in a failure
  // message, the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Binary mode keeps CRLF and other bytes as stored on platforms that translate line ends.
    std::ifstream in(f, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto q = splitRequest(std::move(raw))) out.push_back(std::move(*q));
  }
  return out;
}

// Reads the stream of dumps back, split two ways, and checks that writing out what
// was read gives its bytes again, dump by dump, and that the raw bytes of the
// events are the stream.
void expectRoundTrip(const std::vector<Request>& requests, std::size_t& dumped) {
  // Requests that give no dump are passed over, and dumps holds only what went into the stream, in
  // the same order. The count goes out by reference because the ASSERT macros need a function
  // returning void.
  std::string stream;
  std::vector<std::string> dumps;
  for (const Request& q : requests)
    if (auto d = serviceDump(q)) {
      dumps.push_back(*d);
      stream += *d;
    }
  dumped = dumps.size();
  for (std::size_t step : {std::size_t{0}, std::size_t{4093}}) {
    Summary s = readAll(stream, step);
    // Checked before the count, so that a failure shows the reader's reason. Items of dumps begin
    // with "#", so a body's text cannot be taken for an error.
    for (const std::string& item : s.items) ASSERT_FALSE(item.starts_with("error")) << item;
    ASSERT_EQ(s.items.size(), dumps.size());
    EXPECT_EQ(s.raw, stream);
    // Dump by dump, so that a difference names its request.
    std::size_t at = 0;
    for (const std::string& d : dumps) {
      ASSERT_EQ(s.rewritten.substr(at, d.size()), d);
      at += d.size();
    }
    // The loop compares only as many bytes as the dumps hold; this catches anything written after
    // the last one.
    EXPECT_EQ(s.rewritten.size(), stream.size());
  }
}

TEST(DumpRoundTrip, AcceptanceTables) {
  std::size_t dumped = 0;
  expectRoundTrip(tableRequests(), dumped);
  // No table entry may be refused, or the round trip would pass while covering less.
  EXPECT_EQ(dumped, tableRequests().size());
}

TEST(DumpRoundTrip, FuzzCorpus) {
  const std::filesystem::path source = HITHERE_SOURCE_DIR;
  std::vector<Request> requests;
  for (const auto& dir : {source / "fuzz" / "seeds" / "dump", source / "fuzz" / "corpus" / "dump",
                          source.parent_path() / "shared" / "fuzz-seeds" / "http1"}) {
    auto more = corpusRequests(dir);
    requests.insert(requests.end(), more.begin(), more.end());
  }
  // A checkout without these folders skips the test instead of passing on an empty stream.
  if (requests.empty()) GTEST_SKIP() << "no fuzz corpus of requests beside the repository";
  std::size_t dumped = 0;
  expectRoundTrip(requests, dumped);
  // Unlike the tables, a corpus may hold requests that are refused, so one dump is enough; the
  // line below reports how many took part.
  EXPECT_GT(dumped, 0u);
  std::cerr << dumped << " of " << requests.size() << " corpus requests dumped and read back\n";
}

} // namespace
