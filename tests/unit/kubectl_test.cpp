// kubectl's merged output split back into the lines of each container, and each
// container's lines read again as a dump stream of its own.

#include "dumps/dump_json.hpp"
#include "dumps/kubectl.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using dumps::kNoTime;
using dumps::KubectlLines;
using dumps::KubectlStreams;
using Kind = http::DumpStreamReader::Kind;

// 2027-01-02T10:11:12Z in microseconds since the epoch.
constexpr std::int64_t kT0 = 1798884672LL * 1000000;
// The time given for reads in the tests.
constexpr std::int64_t kReadTime = 42;

TEST(Rfc3339Time, ReadsTheFormsKubectlAndRfc3339Write) {
  const struct {
    const char* text;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {"2027-01-02T10:11:12Z", kT0},
      {"2027-01-02T10:11:12.123456789Z", kT0 + 123456},
      {"2027-01-02T10:11:12.5Z", kT0 + 500000},
      {"2027-01-02t10:11:12z", kT0},
      {"2027-01-02T12:11:12+02:00", kT0},
      {"2027-01-02T05:41:12.000001-04:30", kT0 + 1},
      {"1970-01-01T00:00:00Z", 0},
      {"2028-02-29T00:00:00Z", 1835395200LL * 1000000},
      {"2027-02-29T00:00:00Z", std::nullopt}, // not a leap year
      {"2027-13-02T10:11:12Z", std::nullopt},
      {"2027-01-02T24:11:12Z", std::nullopt},
      {"2027-01-02T10:11:12", std::nullopt}, // no zone
      {"2027-01-02T10:11:12.Z", std::nullopt},
      {"2027-01-02 10:11:12Z", std::nullopt},
      {"2027-01-02T10:11:12Zx", std::nullopt},
      {"2027-01-02T10:11:12+0200", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps::parseRfc3339Time(c.text), c.micros) << c.text;
}

// What the splitter handed on: each container's bytes (each line's content and
// its line feed), the time of each of its lines, and the faults.
struct Lines final : KubectlLines::Handler {
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::vector<std::int64_t>> times;
  std::vector<std::pair<std::uint64_t, std::string>> faults;
  bool lineOpen = false;

  void piece(std::string_view source, std::int64_t time, std::string_view b, bool ends) override {
    auto& t = times[std::string(source)];
    if (!lineOpen) t.push_back(time);
    lineOpen = !ends;
    bytes[std::string(source)].append(b).append(ends ? "\n" : "");
  }
  void fault(std::uint64_t line, std::string_view reason) override {
    faults.emplace_back(line, std::string(reason));
  }
};

struct LineCase {
  const char* name;
  std::string input;
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::vector<std::int64_t>> times;
  std::vector<std::uint64_t> faultLines;
};

const std::vector<LineCase>& lineCases() {
  static const std::vector<LineCase> cases = {
      {"a line with prefix and time; its CR is kept",
       "[pod/web-7d9f/hithere] 2027-01-02T10:11:12.123456789Z GET / HTTP/1.1\r\n",
       {{"pod/web-7d9f/hithere", "GET / HTTP/1.1\r\n"}},
       {{"pod/web-7d9f/hithere", {kT0 + 123456}}},
       {}},
      {"empty lines with time, with and without the space after it",
       "[pod/a/c] 2027-01-02T10:11:12Z \n[pod/a/c] 2027-01-02T10:11:13Z\n[pod/a/c] "
       "2027-01-02T10:11:14Z x\n",
       {{"pod/a/c", "\n\nx\n"}},
       {{"pod/a/c", {kT0, kT0 + 1000000, kT0 + 2000000}}},
       {}},
      {"content that holds spaces and what looks like a time",
       "[pod/a/c] 2027-01-02T10:11:12Z 2027-01-02T10:11:12Z  two  spaces \n",
       {{"pod/a/c", "2027-01-02T10:11:12Z  two  spaces \n"}},
       {{"pod/a/c", {kT0}}},
       {}},
      {"lines without time take the time of reading",
       "[pod/a/c] GET / HTTP/1.1\r\n[pod/a/c] \r\n[pod/a/c] \n[pod/a/c]\n",
       {{"pod/a/c", "GET / HTTP/1.1\r\n\r\n\n\n"}},
       {{"pod/a/c", {kReadTime, kReadTime, kReadTime, kReadTime}}},
       {}},
      {"without times, content that looks like one stays content",
       "[pod/a/c] x\n[pod/a/c] 2027-01-02T10:11:12Z y\n",
       {{"pod/a/c", "x\n2027-01-02T10:11:12Z y\n"}},
       {{"pod/a/c", {kReadTime, kReadTime}}},
       {}},
      {"interleaved containers each get their own lines",
       "[pod/a/c] 2027-01-02T10:11:12Z a1\n[pod/b/c] 2027-01-02T10:11:13Z b1\r\n"
       "[pod/a/d] 2027-01-02T10:11:14Z d1\n[pod/a/c] 2027-01-02T10:11:15Z a2\n",
       {{"pod/a/c", "a1\na2\n"}, {"pod/b/c", "b1\r\n"}, {"pod/a/d", "d1\n"}},
       {{"pod/a/c", {kT0, kT0 + 3000000}},
        {"pod/b/c", {kT0 + 1000000}},
        {"pod/a/d", {kT0 + 2000000}}},
       {}},
      {"a line without prefix is passed over and reported, once for a run of them",
       "GET / HTTP/1.1\r\nHost: h\r\n[pod/a/c] 2027-01-02T10:11:12Z x\nstray\n",
       {{"pod/a/c", "x\n"}},
       {{"pod/a/c", {kT0}}},
       {1, 4}},
      {"prefixes that are not a container's",
       "[pod/a] x\n[pod/a/c]x\n[] x\n[pod/a/c x\n[pod/a/c] 2027-01-02T10:11:12Z ok\n",
       {{"pod/a/c", "ok\n"}},
       {{"pod/a/c", {kT0}}},
       {1}},
      {"with times, a line without one is passed over",
       "[pod/a/c] 2027-01-02T10:11:12Z x\n[pod/a/c] y\n[pod/a/c] 2027-01-02T10:11:12Z z\n",
       {{"pod/a/c", "x\nz\n"}},
       {{"pod/a/c", {kT0, kT0}}},
       {2}},
      {"a last line without its line feed ends without one",
       "[pod/a/c] 2027-01-02T10:11:12Z x\n[pod/a/c] 2027-01-02T10:11:12Z tail",
       {{"pod/a/c", "x\ntail"}},
       {{"pod/a/c", {kT0, kT0}}},
       {}},
      {"a line far longer than the lead is handed on whole",
       "[pod/a/c] 2027-01-02T10:11:12Z " + std::string(3 * KubectlLines::kMaxLead, 'x') + "\n",
       {{"pod/a/c", std::string(3 * KubectlLines::kMaxLead, 'x') + "\n"}},
       {{"pod/a/c", {kT0}}},
       {}},
      {"a lead that never closes its prefix is passed over",
       "[pod/a/" + std::string(2 * KubectlLines::kMaxLead, 'x') +
           "] 2027-01-02T10:11:12Z x\n[pod/a/c] 2027-01-02T10:11:12Z y\n",
       {{"pod/a/c", "y\n"}},
       {{"pod/a/c", {kT0}}},
       {1}},
  };
  return cases;
}

Lines split(const std::string& input, std::size_t pieceSize) {
  Lines got;
  KubectlLines k;
  for (std::size_t at = 0; at < input.size(); at += pieceSize)
    k.push(std::string_view(input).substr(at, pieceSize), kReadTime, got);
  k.finish(got);
  return got;
}

TEST(KubectlLines, SplitsEveryContainersLinesWholeOrInPieces) {
  for (const LineCase& c : lineCases()) {
    // Read in one piece, byte by byte and in pieces that cut the prefix and time.
    for (std::size_t pieceSize : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", in pieces of " << pieceSize);
      const Lines got = split(c.input, pieceSize);
      EXPECT_EQ(got.bytes, c.bytes);
      EXPECT_EQ(got.times, c.times);
      std::vector<std::uint64_t> lines;
      for (const auto& [line, reason] : got.faults) lines.push_back(line);
      EXPECT_EQ(lines, c.faultLines);
    }
  }
}

// The dumps each container's stream held, as the sink saw them.
struct Dump {
  std::string target;
  std::string body;
  std::int64_t received = kNoTime;
  bool whole = false;
  bool operator==(const Dump&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Dump& d) {
  return os << d.target << " body[" << d.body << "] at " << d.received << (d.whole ? "" : " (cut)");
}

struct Streams final : KubectlStreams::Sink {
  std::map<std::uint64_t, std::string> source;
  std::map<std::string, std::vector<Dump>> dumps;
  std::map<std::uint64_t, Dump> open;
  std::vector<std::string> ended;
  std::uint64_t bodyBytes = 0;
  std::vector<std::uint64_t> lineFaults;

  void streamStarts(std::uint64_t id, std::string_view s) override {
    EXPECT_EQ(source.count(id), 0u);
    source[id] = std::string(s);
  }
  void event(std::uint64_t id, const http::DumpStreamReader& r,
             const http::DumpStreamReader::Event& e, std::int64_t received) override {
    switch (e.kind) {
    case Kind::Head: open[id] = Dump{std::string(r.head().target()), "", received, false}; break;
    case Kind::Body:
      open[id].body.append(e.data);
      bodyBytes += e.data.size();
      break;
    case Kind::End: open[id].whole = true; [[fallthrough]];
    case Kind::Error:
      if (open.count(id) > 0) dumps[source.at(id)].push_back(open[id]);
      open.erase(id);
      break;
    default: ADD_FAILURE() << "event of kind " << static_cast<int>(e.kind);
    }
  }
  void streamEnds(std::uint64_t id) override { ended.push_back(source.at(id)); }
  void lineFault(std::uint64_t line, std::string_view) override { lineFaults.push_back(line); }
};

// A container's dump stream as kubectl shows it: every line prefixed, with a
// time one millisecond after the line before.
std::vector<std::string> prefixed(const std::string& source, std::string_view stream,
                                  std::int64_t firstMillis) {
  std::vector<std::string> lines;
  std::int64_t ms = firstMillis;
  while (!stream.empty()) {
    const auto nl = stream.find('\n');
    std::string time =
        fmt::format("2027-01-02T10:11:{:02}.{:03}000000Z", 12 + ms / 1000, ms % 1000);
    lines.push_back(fmt::format("[{}] {} {}\n", source, time, stream.substr(0, nl)));
    stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
    ++ms;
  }
  return lines;
}

TEST(KubectlStreams, ReadsEachContainersDumpsFromInterleavedLines) {
  // One container's dumps: a body with empty lines and CRLFs in it, then one
  // without a body. The other's: a chunked body.
  const std::string bodyA = "line one\r\n\r\n\nlast\n";
  const std::string a =
      fmt::format("POST /a1 HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}\n\n", bodyA.size(),
                  bodyA) +
      "GET /a2 HTTP/1.1\r\nHost: h\r\n\r\n\n\n";
  const std::string b = "POST /b1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4\r\nab\n\n\r\n2\r\ncd\r\n0\r\n\r\n\n\n";
  const auto la = prefixed("pod/web-1/hithere", a, 0);
  const auto lb = prefixed("pod/web-2/hithere", b, 500);
  // Line by line in turn, the first container's first.
  std::string input;
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    if (i < la.size()) input += la[i];
    if (i < lb.size()) input += lb[i];
  }
  for (std::size_t pieceSize : {input.size(), std::size_t{1}, std::size_t{100}}) {
    SCOPED_TRACE(testing::Message() << "in pieces of " << pieceSize);
    Streams got;
    KubectlStreams k(got);
    for (std::size_t at = 0; at < input.size(); at += pieceSize)
      k.push(std::string_view(input).substr(at, pieceSize), kReadTime);
    k.finish();
    // Each dump's time is that of its first line: /a2 begins on a's eighth line.
    const std::int64_t ms = 1000;
    EXPECT_EQ(got.dumps["pod/web-1/hithere"],
              (std::vector<Dump>{{"/a1", bodyA, kT0, true}, {"/a2", "", kT0 + 10 * ms, true}}));
    EXPECT_EQ(got.dumps["pod/web-2/hithere"],
              (std::vector<Dump>{{"/b1", "ab\n\ncd", kT0 + 500 * ms, true}}));
    EXPECT_EQ(got.dumps.size(), 2u);
    EXPECT_TRUE(got.lineFaults.empty());
    EXPECT_EQ(got.ended.size(), 2u);
  }
}

TEST(KubectlStreams, ADumpAfterBytesThatAreNoneTakesTheTimeOfItsOwnLine) {
  // A dump without the line feeds that end it, lines that are no dump, then
  // dumps: each is stamped with the line where its request line is, however the
  // output is cut and wherever the reader finds the fault.
  const std::string stream = "POST /1 HTTP/1.1\r\nHost: h\r\n\r\njunk\n\nmore junk\n"
                             "GET /2 HTTP/1.1\r\n\r\n\n\nGET /3 HTTP/1.1\r\n\r\n\n\n";
  std::string input;
  for (const std::string& l : prefixed("pod/a/c", stream, 0)) input += l;
  for (std::size_t pieceSize :
       {input.size(), std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{33}}) {
    SCOPED_TRACE(testing::Message() << "in pieces of " << pieceSize);
    Streams got;
    KubectlStreams k(got);
    for (std::size_t at = 0; at < input.size(); at += pieceSize)
      k.push(std::string_view(input).substr(at, pieceSize), kReadTime);
    k.finish();
    const auto& d = got.dumps["pod/a/c"];
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].received, kT0);
    EXPECT_EQ(d[1], (Dump{"/2", "", kT0 + 6000, true}));
    EXPECT_EQ(d[2], (Dump{"/3", "", kT0 + 10000, true}));
  }
}

TEST(KubectlStreams, EndsTheLongestIdleStreamPastTheBound) {
  Streams got;
  KubectlStreams k(got);
  // Every container begins a dump and stops within its head.
  for (std::size_t i = 0; i <= KubectlStreams::kMaxStreams; ++i)
    k.push(fmt::format("[pod/p{}/c] GET /{} HTTP/1.1\r\n", i, i), kReadTime);
  EXPECT_EQ(k.streams(), KubectlStreams::kMaxStreams);
  // The first came first and went quiet: its stream ended, its dump never began.
  EXPECT_EQ(got.ended, std::vector<std::string>{"pod/p0/c"});
  // The newest is read on.
  k.push(fmt::format("[pod/p{0}/c] Host: h\r\n[pod/p{0}/c] \r\n", KubectlStreams::kMaxStreams),
         kReadTime);
  k.push(fmt::format("[pod/p{0}/c] \n[pod/p{0}/c] \n", KubectlStreams::kMaxStreams), kReadTime);
  const auto newest = fmt::format("pod/p{}/c", KubectlStreams::kMaxStreams);
  EXPECT_EQ(got.dumps[newest], (std::vector<Dump>{{fmt::format("/{}", KubectlStreams::kMaxStreams),
                                                   "", kReadTime, true}}));
}

TEST(KubectlStreams, HandsABodyOnAsItsLinesCome) {
  // A container that writes a body without end: every line's bytes reach the
  // sink when the line is read, none is held back for the dump's end.
  Streams got;
  KubectlStreams k(got);
  k.push("[pod/a/c] POST / HTTP/1.1\r\n[pod/a/c] Content-Length: 999999999999\r\n"
         "[pod/a/c] \r\n",
         kReadTime);
  const std::string line = "[pod/a/c] " + std::string(4000, 'x') + "\n";
  for (int i = 1; i <= 1000; ++i) {
    k.push(line, kReadTime);
    ASSERT_EQ(got.bodyBytes, static_cast<std::uint64_t>(i) * 4001) << "line " << i;
  }
  k.finish();
  // The dump ends short when the output ends.
  ASSERT_EQ(got.dumps["pod/a/c"].size(), 1u);
  EXPECT_FALSE(got.dumps["pod/a/c"][0].whole);
}

} // namespace
