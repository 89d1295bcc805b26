// The dump stream reader gives the same events however the stream is cut: heads
// found whole in one piece and heads that arrive across pieces, heads at fault
// and heads that parse, read alike at every place of a cut.

#include "server/core/dump_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Kind = http::DumpStreamReader::Kind;

// The events of a reading, one line each; consecutive Body events are one line
// (their split follows the pieces), with their data and the chunk sizes they begin.
// The stream bytes the events cover come last, all together: where a chunk's line
// end goes, to its data or to the end of the body, follows the pieces too.
std::vector<std::string> readEvents(std::string_view stream, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  http::DumpStreamReader reader;
  cuts.push_back(stream.size());
  std::size_t fed = 0, next = 0;
  bool inBody = false;
  std::string raw;
  for (std::size_t guard = 0; guard < 100'000; ++guard) {
    const auto e = reader.next();
    if (e.kind != Kind::Body && e.kind != Kind::NeedMore) inBody = false;
    raw += e.raw;
    switch (e.kind) {
    case Kind::NeedMore:
      if (next == cuts.size()) {
        reader.finish();
      } else {
        reader.push(stream.substr(fed, cuts[next] - fed));
        fed = cuts[next++];
      }
      break;
    case Kind::Head: {
      const http::DumpHead& h = reader.head();
      std::string line = fmt::format("head #{} @{} [{}] {}|{}|{} {}.{} {} {}:", h.sequence,
                                     h.offset, e.raw, h.method(), h.target(), h.version(), h.major,
                                     h.minor, http::dumpFramingName(h.framing), h.contentLength);
      for (const auto& f : h.fields) line += fmt::format(" <{}>=<{}>", h.name(f), h.value(f));
      out.push_back(std::move(line));
      break;
    }
    case Kind::Body:
      if (!inBody) out.emplace_back("body");
      inBody = true;
      out.back() += fmt::format(" [{}]", e.data);
      if (e.chunkSize > 0) out.back() += fmt::format(" chunk {}", e.chunkSize);
      break;
    case Kind::End: out.push_back(fmt::format("end at {}", reader.position())); break;
    case Kind::Error:
      out.push_back(
          fmt::format("error @{}: {} (next at {})", e.offset, e.reason, reader.position()));
      break;
    case Kind::Finished:
      out.push_back("covered [" + raw + "]");
      out.emplace_back("finished");
      return out;
    }
  }
  ADD_FAILURE() << "the reader did not finish";
  return out;
}

// Body events split with the pieces: put each run of them together for comparing.
std::vector<std::string> joined(std::vector<std::string> events) {
  for (std::string& e : events) {
    if (!e.starts_with("body")) continue;
    std::string data, chunks;
    std::string_view rest = std::string_view(e).substr(4);
    // " [data]" pieces, each perhaps followed by " chunk N"; the test's bodies hold
    // no ']'.
    while (!rest.empty()) {
      const auto open = rest.find(" [");
      const auto close = rest.find(']', open);
      data += rest.substr(open + 2, close - open - 2);
      rest.remove_prefix(close + 1);
      if (rest.starts_with(" chunk ")) {
        const auto end = rest.find(" [");
        chunks += rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
    }
    e = "body [" + data + "]" + chunks;
  }
  return events;
}

struct SplitCase {
  const char* label;
  std::string stream;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class DumpStreamSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Cut once at every place, and twice at many pairs of places: the events are those
// of the stream read whole.
TEST_P(DumpStreamSplitTest, SameEventsAtEveryCut) {
  const std::string& s = GetParam().stream;
  const auto whole = joined(readEvents(s, {}));
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.back(), "finished");
  for (std::size_t k = 0; k <= s.size(); ++k)
    ASSERT_EQ(joined(readEvents(s, {k})), whole) << "cut at " << k;
  for (std::size_t a = 1; a < s.size(); a += 5)
    for (std::size_t b = a + 1; b < s.size(); b += 11)
      ASSERT_EQ(joined(readEvents(s, {a, b})), whole) << "cuts at " << a << " and " << b;
}

const std::string kGet = "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n\n\n";
const std::string kBare = "GET /lf HTTP/1.0\nHost: h\nX:  spaced  \n\n\n\n";

INSTANTIATE_TEST_SUITE_P(
    Streams, DumpStreamSplitTest,
    ::testing::Values(
        SplitCase{"heads and bodies that parse",
                  kGet + kBare +
                      "POST /p HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\nab\r\n"
                      "\n\n" +
                      "PUT /c HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                      "\r\n\n\n" +
                      "GET /n HTTP/1.1\r\nName  : v\r\nEmpty:\r\n\r\n\n\n"},
        SplitCase{"heads at fault, each followed by one that parses",
                  "GET / HTTP/1.1\r\n folded: first\r\n\r\n\n\n" + kGet +
                      "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n\n\n" + kGet +
                      "GET / HTTP/1.1\r\nno colon\r\n\r\n\n\n" + kGet +
                      "GET / HTTP/1.1\r\nno colon\r\nA: b\r\n\r\n\n\n" + kGet +
                      "GET / HTTP/1.1\r\n: no name\r\n\r\n\n\n" + kGet +
                      "GET / HTTP/1.1\r\nA: b\r\r\n\r\n\n\n" + kGet +
                      "not a request line\r\nA: b\r\n\r\n\n\n" + kGet +
                      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx\n\n" +
                      kGet + "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n\n\n" + kGet},
        SplitCase{"line feeds and bytes between dumps, a cut head at the end",
                  "\n" + kGet + "\n" + kGet + "junk\n\n" + kBare + "GET /cut HTTP/1.1\r\nHost:"}));

} // namespace
