// The pieces of hithere-dumps: UTF-8 checks, JSON and base64 encoding fed in
// pieces, the escaped text of the one-line view, the command line, replay
// requests, the body store across its spill to a file, and the web view's lists.

#include "dump_support.hpp"
#include "dumps/body_store.hpp"
#include "dumps/options.hpp"
#include "dumps/replay.hpp"
#include "dumps/text.hpp"
#include "dumps/web_view.hpp"
#include "server/core/dump_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using unit_support::headOf;

using namespace std::string_literals;

// Every way of cutting s into two pieces, and into single bytes.
template <class F>
void forEachSplit(std::string_view s, F&& f) {
  // The cuts at both ends are included, so one of the pieces may be empty, and f also sees how an
  // empty piece is handled.
  for (std::size_t cut = 0; cut <= s.size(); ++cut)
    f(std::vector<std::string_view>{s.substr(0, cut), s.substr(cut)});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  // For an empty s this list is empty, so f is also called with nothing to feed.
  f(bytes);
}

// A sequence cut between two pieces is no fault, but one still open after the last piece is, as in
// "\xe2\x82". The other bad rows are forms that a check of lead and continuation bytes alone would
// let through: overlong encodings, a surrogate, and a number past U+10FFFF, right beside the
// largest one that is valid.
TEST(Utf8Check, WellFormedOrNotHoweverSplit) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\x80", false},         // overlong NUL
      {"\xe0\x80\x80", false},     // overlong
      {"\xed\xa0\x80", false},     // surrogate
      {"\xf4\x90\x80\x80", false}, // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"abc\x80", false},      // lone continuation
      {"abcdefgh\xc3", false}, // cut sequence
      {"\xe2\x82", false},
      {"\xff\xfe", false},
  };
  for (const auto& [s, valid] : cases) {
    // Names the string in failures from inside the function below, which do not show it
    // themselves.
    SCOPED_TRACE(s);
    EXPECT_EQ(dumps::isUtf8(s), valid);
    forEachSplit(s, [&](const std::vector<std::string_view>& pieces) {
      // A new checker for each way of cutting, since it carries its state from one piece to the
      // next.
      dumps::Utf8Check c;
      for (auto p : pieces) c.feed(p);
      EXPECT_EQ(c.valid(), valid);
    });
  }
}

// The escape of one byte, written out the long way.
std::string escapedByte(unsigned char c) {
  switch (c) {
  case '"': return "\\\"";
  case '\\': return "\\\\";
  case '\n': return "\\n";
  case '\r': return "\\r";
  case '\t': return "\\t";
  }
  if (c < 0x20 || c == 0x7f) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
  }
  // Bytes from 0x80 up are passed on as they are; this function looks at one byte and cannot tell
  // whether it belongs to a valid sequence.
  return std::string(1, static_cast<char>(c));
}

// A lone 0x80 must come out unchanged: appendJsonEscaped does not judge whether its input is
// UTF-8. The space is the first byte above the controls and must stay as well.
TEST(JsonEscape, EveryByteThatNeedsItAtEveryPlace) {
  // The fast path takes eight bytes at a time: each special byte is tried at each
  // place of a run longer than two words.
  for (unsigned char special :
       {'"', '\\', '\0', '\x01', '\x1f', '\n', '\r', '\t', '\x7f', '\x80', ' '}) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = static_cast<char>(special);
      std::string want;
      for (char c : s) want += escapedByte(static_cast<unsigned char>(c));
      std::string got;
      dumps::appendJsonEscaped(s, got);
      EXPECT_EQ(got, want) << "byte " << int(special) << " at " << at;
    }
  }
  std::string out;
  // appendJsonString adds the quotes and, unlike appendJsonEscaped, replaces a byte that is not
  // UTF-8 by U+FFFD. The literal is split because "\xffb" would be read as one hex escape.
  dumps::appendJsonString("a\xff"
                          "b\xc3\xa9",
                          out);
  EXPECT_EQ(out, "\"a\\ufffdb\xc3\xa9\"");
}

// Three bytes make four characters, so the encoder has to carry one or two bytes from piece to
// piece. ff 00 fe splits into the six-bit numbers 63, 48, 3 and 62, which gives "/wD+" and shows
// the standard alphabet. The s suffix keeps the NUL and what follows it in that input.
TEST(Base64, KnownValuesHoweverSplit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\x00\xfe"s, "/wD+"},
  };
  for (const auto& [in, want] : cases) {
    forEachSplit(in, [&](const std::vector<std::string_view>& pieces) {
      dumps::Base64Encoder b;
      std::string out;
      for (auto p : pieces) b.feed(p, out);
      // Writes the bytes that did not fill a group of three, with their padding: one left over
      // gives "==", two give "=".
      b.finish(out);
      EXPECT_EQ(out, want) << in;
    });
  }
}

// A backslash is escaped too, so that a request which spells out the four characters \x1b cannot
// be mistaken for one that held the byte. Valid UTF-8 stays readable, but one bad byte in the text
// turns its good sequences into \xHH as well.
TEST(LogText, NothingReachesTheTerminalAsACommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/plain?x=1", "/plain?x=1"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"say \"hi\" \\ now\r\n", "say \\x22hi\\x22 \\x5c now\\x0d\\x0a"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xc3\xa9\xff", "caf\\xc3\\xa9\\xff"},
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    dumps::appendLogText(in, out);
    EXPECT_EQ(out, want);
  }
}

struct OptionCase {
  std::vector<std::string> args;
  std::string error; // empty: accepted
};

// The modes exclude each other in whatever pair they come. An option that takes no value is
// unknown when it is given one, as with "--json=yes". "--since=-1" gets past the rule against
// values that begin with '-', thanks to its '=', and is then refused because it is no sequence
// number.
TEST(Options, AcceptedAndRefused) {
  const std::vector<OptionCase> cases = {
      {{"--json", "a.log", "-"}, ""},
      {{"--raw", "--method", "GET", "--method=POST", "--path", "/api", "--header", "X-A=b=c"}, ""},
      {{"--since", "12", "-f"}, ""},
      {{"--replay", "http://h:1", "--keep-host"}, ""},
      {{"--serve"}, ""},
      {{"--serve", "127.0.0.1:9000", "log"}, ""},
      {{"--json", "--raw"}, "--json, --raw, --har, --replay and --serve exclude each other"},
      {{"--json", "--serve"}, "--json, --raw, --har, --replay and --serve exclude each other"},
      {{"--har", "a.log", "-"}, ""},
      {{"--har", "--raw"}, "--json, --raw, --har, --replay and --serve exclude each other"},
      {{"--har", "--serve"}, "--json, --raw, --har, --replay and --serve exclude each other"},
      {{"--har", "-f", "a.log"},
       "--har writes one document, ended when the input ends: it does not go with --follow"},
      {{"--har=1"}, "unknown option '--har=1'"},
      {{"--keep-host"}, "--keep-host goes with --replay"},
      {{"--since=-1"}, "--since needs a sequence number, not '-1'"},
      {{"--method"}, "--method needs a value"},
      {{"--header", "=v"}, "--header needs a field name"},
      {{"--json=yes"}, "unknown option '--json=yes'"},
      {{"-x"}, "unknown option '-x'"},
  };
  for (const auto& c : cases) {
    dumps::Options o;
    auto err = dumps::parseOptions(c.args, o);
    EXPECT_EQ(err.value_or(""), c.error) << c.args.front();
  }
  dumps::Options o;
  // "--" ends the options, so the "--json" after it is the name of a file and the mode stays Raw;
  // read as an option it would have clashed with --raw.
  ASSERT_FALSE(
      dumps::parseOptions({"--raw", "--header", "X-A=b=c", "--header", "Y", "--", "--json"}, o));
  EXPECT_EQ(o.mode, dumps::Mode::Raw);
  ASSERT_EQ(o.headers.size(), 2u);
  EXPECT_EQ(o.headers[0].name, "X-A");
  EXPECT_EQ(o.headers[0].value, "b=c");
  EXPECT_FALSE(o.headers[1].value);
  EXPECT_EQ(o.files, std::vector<std::string>{"--json"});
  dumps::Options serve;
  // "requests.log" is taken as a file and not as the address of --serve, which falls back to its
  // default.
  ASSERT_FALSE(dumps::parseOptions({"--serve", "requests.log"}, serve));
  EXPECT_EQ(serve.serve, dumps::kDefaultServeAddress);
  EXPECT_EQ(serve.files, std::vector<std::string>{"requests.log"});
}

// The host is what to connect to and the authority what the Host field will say. So "[::1]" loses
// its brackets in the one and keeps them in the other, and the default port 80 is filled in but
// not added to the authority. A slash at the end of the path is dropped from the prefix, since the
// target of the request brings its own.
TEST(Replay, UrlsAndTheHeadSent) {
  struct UrlCase {
    std::string url, host, port, authority, prefix, error;
  };
  const std::vector<UrlCase> cases = {
      {"http://example.com", "example.com", "80", "example.com", "", ""},
      {"HTTP://h:8080/", "h", "8080", "h:8080", "", ""},
      {"http://[::1]:9/app/", "::1", "9", "[::1]:9", "/app", ""},
      {"https://h/", "", "", "", "", "--replay takes an http:// URL, not 'https://h/'"},
      {"ftp://h/", "", "", "", "", "--replay takes an http:// URL, not 'ftp://h/'"},
      {"http://u@h/", "", "", "", "", "the --replay URL needs a host (and no user name)"},
      {"http://h:x/", "", "", "", "", "the --replay URL has a bad host or port"},
      {"http://h/?q", "", "", "", "", "the --replay URL may hold a path, no query"},
  };
  for (const auto& c : cases) {
    dumps::ReplayTarget t;
    auto err = dumps::parseReplayUrl(c.url, t);
    EXPECT_EQ(err.value_or(""), c.error) << c.url;
    // A refused URL leaves nothing worth comparing in t.
    if (err) continue;
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.authority, c.authority);
    EXPECT_EQ(t.prefix, c.prefix);
  }
  dumps::ReplayTarget to;
  ASSERT_FALSE(dumps::parseReplayUrl("http://new:1/base", to));
  // Two Host fields, to see what becomes of the second.
  auto h = headOf("POST /x?y HTTP/1.0\r\nHost: old\r\nHost: second\r\nA: b\r\n\r\n\n\n");
  // The prefix goes before the target, so "/base" and "/x?y" make "/base/x?y"; method and version
  // stay. The new Host takes the place of the first and the second is dropped, as it also is
  // below, where the dump's own Host is kept.
  EXPECT_EQ(dumps::replayHead(to, h, false),
            "POST /base/x?y HTTP/1.0\r\nHost: new:1\r\nA: b\r\n\r\n");
  EXPECT_EQ(dumps::replayHead(to, h, true), "POST /base/x?y HTTP/1.0\r\nHost: old\r\nA: b\r\n\r\n");
  auto absolute = headOf("GET http://other/p HTTP/1.1\r\n\r\n\n\n");
  EXPECT_EQ(dumps::replayHead(to, absolute, false), "GET /base/p HTTP/1.1\r\nHost: new:1\r\n\r\n");
}

// The store is filled well past its memory bound, so that the bytes have to come back in order
// from memory and file together.
TEST(BodyStore, KeepsEveryByteAcrossItsFile) {
  dumps::BodyStore store;
  // The second round shows that clear also empties a store that has already spilled. The letters
  // are shifted by one from round to round, so that bytes left over from the first would be
  // noticed.
  for (int round = 0; round < 2; ++round) {
    store.clear();
    std::string want;
    for (std::size_t i = 0; want.size() < dumps::BodyStore::kMemoryBound * 2 + 12345; ++i) {
      // The length is odd, so the pieces do not line up with a buffer whose size is a power of
      // two, and one of them is likely to lie across the bound.
      std::string piece(100'003, static_cast<char>('a' + (i + round) % 26));
      // append returns an error, if there was one; no error counts as false.
      ASSERT_FALSE(store.append(piece));
      want += piece;
    }
    EXPECT_EQ(store.size(), want.size());
    EXPECT_TRUE(store.utf8());
    std::string got;
    ASSERT_FALSE(store.forEach([&](std::string_view p) { got.append(p); }));
    EXPECT_EQ(got, want);
    EXPECT_EQ(store.prefix(10), want.substr(0, 10));
    // Asking for more than there is gives what there is.
    EXPECT_EQ(store.prefix(want.size() + 5), want);
  }
  store.clear();
  // The verdict on UTF-8 covers what was added since the last clear, here a single bad byte.
  ASSERT_FALSE(store.append("ab\xff"));
  EXPECT_FALSE(store.utf8());
  EXPECT_EQ(store.prefix(100), "ab\xff");
}

// The view keeps kEntriesKept requests, and one more is added, so number 1 has to go.
TEST(WebView, ListsAfterASequenceNumberAndExportsSelections) {
  dumps::WebView view;
  // The three bytes of the body are not UTF-8. What the view keeps as body is given to add on its
  // own, whatever this head came with.
  auto h = headOf("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nab\xff\n\n");
  for (std::uint64_t seq = 1; seq <= dumps::WebView::kEntriesKept + 1; ++seq)
    view.add(h, seq, seq == 7 ? "ab\xff" : "abc", seq == 9 ? 100 : 3);
  // The oldest went when the list was full.
  EXPECT_EQ(view.eventsAfter(0).find("\"seq\":1,"), std::string::npos);
  const std::uint64_t last = dumps::WebView::kEntriesKept + 1;
  // The rows after last - 10 are last - 9 up to last, which makes ten.
  const std::string batch = view.eventsAfter(last - 10);
  EXPECT_TRUE(
      batch.starts_with("{\"skipped\":0,\"requests\":[{\"seq\":" + std::to_string(last - 9) + ","))
      << batch.substr(0, 40);
  EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 10);
  // A page far behind gets the newest batch, and how many it missed.
  const std::string newest = view.eventsAfter(1000);
  // The newest batch ends at kEntriesKept + 1 and is kBatch long, which gives its first number.
  // Missed are the requests from 1001 up to the one before it, first - 1001 of them: were first
  // 1501, that would be 500.
  const std::uint64_t first = dumps::WebView::kEntriesKept + 2 - dumps::WebView::kBatch;
  EXPECT_TRUE(newest.starts_with("{\"skipped\":" + std::to_string(first - 1001) +
                                 ",\"requests\":[{\"seq\":" + std::to_string(first) + ","))
      << newest.substr(0, 40);
  EXPECT_NE(newest.find("\"seq\":" + std::to_string(dumps::WebView::kEntriesKept + 1) + ","),
            std::string::npos);
  // Nothing is newer than the last request: the list is empty, but the answer is still a whole
  // object with its line feed.
  EXPECT_EQ(view.eventsAfter(dumps::WebView::kEntriesKept + 1),
            "{\"skipped\":0,\"requests\":[]}\n");
  // 99999 is not in the list and "x" is no number; both are passed over without spoiling the rest,
  // so two lines come out.
  const std::string lines = view.exportLines("7,9,99999,x").value();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find("\"seq\":7,"), std::string::npos);
  // Request 7 holds 61 62 ff, which is not UTF-8 and is therefore exported as base64, "YWL/".
  EXPECT_NE(lines.find("\"body_encoding\":\"base64\",\"body\":\"YWL/\"}"), std::string::npos);
  // Request 9 was added with three bytes of body but a length of 100, so the line gives the full
  // length and says that the body is cut.
  EXPECT_NE(lines.find("\"body_length\":100,\"body_encoding\":\"utf-8\",\"body_truncated\":true,"
                       "\"body\":\"abc\"}"),
            std::string::npos);
}

} // namespace

namespace {

// "path:" compares the beginning of the target with its query, as "path:/api/v1?x" shows, and the
// value after "header:" must fit whole, so "X-Id=4" does not find 42. Free text is looked for
// without regard to case. "content-type: application" is two such terms, each found by itself. An
// empty filter lets the request through.
TEST(WebView, FilterTerms) {
  const auto h = headOf("POST /api/v1?x=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                        "X-Id: 42\r\nContent-Length: 0\r\n\r\n\n\n");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"method:POST", true},
      {"method:post", false},
      {"METHOD:POST path:/api", true},
      {"path:/api/v1?x", true},
      {"path:/v1", false},
      {"header:x-id", true},
      {"header:X-Id=42", true},
      {"header:X-Id=4", false},
      {"header:Accept", false},
      {"APPLICATION/JSON", true},
      {"content-type: application", true},
      {"nothing-like-this", false},
      {"  method:POST   x-id  ", true},
  };
  for (const auto& [filter, want] : cases)
    EXPECT_EQ(dumps::matchesFilter(h, filter), want) << filter;

  dumps::WebView view;
  const auto other = headOf("GET /World?k=hi HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  // Just 100 and 200 fit the filter below; the other 198 requests are there to be passed over.
  for (std::uint64_t seq = 1; seq <= 200; ++seq) view.add(seq % 100 == 0 ? h : other, seq, "", 0);
  const std::string found = view.eventsAfter(0, "path:/api");
  // "skipped" stays 0: requests that the filter leaves out do not count as missed, and the match
  // at 100 is found although a hundred newer requests follow it.
  EXPECT_TRUE(found.starts_with("{\"skipped\":0,\"requests\":[{\"seq\":100,"))
      << found.substr(0, 40);
  EXPECT_NE(found.find("{\"seq\":200,"), std::string::npos);
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 2);
}

} // namespace
