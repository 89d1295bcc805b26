// What hithere-dumps makes of hostile text: terminal and JSON escapes of every
// code point that acts on a terminal, turns text around or breaks a line; the
// exact bytes beside text in JSON; the command line's refusals; replay without
// the redacted fields; a Content-Length too large for any number.

#include "dump_support.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/options.hpp"
#include "dumps/replay.hpp"
#include "dumps/text.hpp"
#include "server/core/dump_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using unit_support::headOf;

using namespace std::string_literals;

// The UTF-8 encoding of a code point below U+10000.
std::string utf8(std::uint32_t cp) {
  std::string s;
  // One byte, zero included: the character is appended as such, so utf8(0) is a string of length
  // one and not an empty one.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes: the upper five bits go into the first and the lower six into the second. U+0085
    // becomes c2 85.
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    // Three bytes, of four, six and six bits: U+2028 becomes e2 80 a8. Nothing here refuses a
    // surrogate or a larger number, so callers must keep to other code points below U+10000.
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

std::string hex4(std::uint32_t cp, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", cp);
  return buf;
}

// Every code point that is escaped beyond ASCII: C1, the bidirectional controls
// and the line and paragraph separators.
std::vector<std::uint32_t> unsafeCodePoints() {
  std::vector<std::uint32_t> cps;
  // The C1 controls, among them U+009B, which a terminal may take for ESC followed by '['.
  for (std::uint32_t cp = 0x80; cp <= 0x9f; ++cp) cps.push_back(cp);
  // Single ones: the Arabic letter mark, the left-to-right and right-to-left marks, and the line
  // and paragraph separators.
  for (std::uint32_t cp : {0x61cu, 0x200eu, 0x200fu, 0x2028u, 0x2029u}) cps.push_back(cp);
  // The embeddings and overrides, with the character that ends them; the next range holds the
  // isolates.
  for (std::uint32_t cp = 0x202a; cp <= 0x202e; ++cp) cps.push_back(cp);
  for (std::uint32_t cp = 0x2066; cp <= 0x2069; ++cp) cps.push_back(cp);
  return cps;
}

// Neighbours of those that stay as they are.
const std::vector<std::uint32_t> kSafeNeighbours = {0xa0,   0xe9,   0x61b,  0x61d,  0x200d,
                                                    0x2010, 0x2027, 0x202f, 0x2065, 0x206a};

// The bytes Python's str.splitlines() breaks a line at, as UTF-8.
const std::vector<std::string> kLineBreaks = {
    "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", utf8(0x85), utf8(0x2028), utf8(0x2029)};

// Three groups are tried: code points that must be escaped, their neighbours that must not be, and
// bytes that are no valid text. The neighbours catch a range that is one too wide: U+061B and
// U+061D stand on either side of U+061C, U+2065 and U+206A just outside the isolates.
TEST(HostileText, TerminalEscapesEveryUnsafeCodePoint) {
  for (std::uint32_t cp : unsafeCodePoints()) {
    const std::string in = "/x" + utf8(cp) + "2J";
    std::string out;
    dumps::appendLogText(in, out);
    EXPECT_EQ(out, "/x\\u" + hex4(cp, true) + "2J") << std::hex << cp;
    // Both functions agree here because the input holds no quote or backslash, where they differ.
    EXPECT_EQ(dumps::terminalText(in), out) << std::hex << cp;
  }
  for (std::uint32_t cp : kSafeNeighbours) {
    std::string out;
    const std::string text = std::string("a").append(utf8(cp));
    dumps::appendLogText(text, out);
    EXPECT_EQ(out, text) << std::hex << cp;
  }
  // C0, DEL and bytes that are not UTF-8 stay \xHH; quotes and backslashes are
  // escaped in the lines only, not in messages.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x1b]0;title\x07", "a\\x1b]0;title\\x07"},
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xc2\x9b\xff", "\\xc2\\x9b\\xff"},
      {"del\x7f", "del\\x7f"},
  };
  // A single bad byte changes how the whole text is treated: c2 9b alone is valid UTF-8 for
  // U+009B, but with ff after it each of the three bytes is written as \xHH. The literal "\x9b" is
  // split from "2J" in its row because a hex escape in C++ takes as many digits as follow.
  for (const auto& [in, want] : cases) {
    std::string out;
    dumps::appendLogText(in, out);
    EXPECT_EQ(out, want);
  }
  // A message keeps its quotes and backslashes as they are, but a CR or LF is still escaped, so a
  // message cannot begin a new line.
  EXPECT_EQ(dumps::terminalText("'a\"\\b'\r\n"), "'a\"\\b'\\x0d\\x0a");
}

// Each special is paired with the text it must become, then tried at different places of a longer
// run, so that a fault in one byte of a word shows.
TEST(HostileText, JsonEscapesEveryControlAndSeparatorAtEveryPlace) {
  std::vector<std::pair<std::string, std::string>> specials;
  // Line feed, carriage return and tab are left out because JSON has short escapes for them, which
  // the test of the pieces covers.
  for (std::uint32_t c = 0; c < 0x20; ++c)
    if (c != '\n' && c != '\r' && c != '\t') specials.emplace_back(utf8(c), "\\u" + hex4(c, false));
  // JSON itself does not ask for DEL to be escaped; the escaper does it all the same.
  specials.emplace_back("\x7f", "\\u007f");
  for (std::uint32_t cp : unsafeCodePoints())
    specials.emplace_back(utf8(cp), "\\u" + hex4(cp, false));
  // The neighbours stand for themselves, so raw and escaped are equal, which is how the loop below
  // tells them apart.
  for (std::uint32_t cp : kSafeNeighbours) specials.emplace_back(utf8(cp), utf8(cp));
  // The fast path takes eight bytes at a time: each is tried at each place of a
  // run longer than two words.
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t at = 0; at < 19; ++at) {
      // The letters differ before and after the special, so a byte lost, doubled or moved across
      // it changes the result. For a special of one byte the run is twenty bytes long.
      const std::string in = std::string(at, 'a') + raw + std::string(19 - at, 'b');
      std::string got;
      dumps::appendJsonEscaped(in, got);
      EXPECT_EQ(got, std::string(at, 'a') + escaped + std::string(19 - at, 'b'))
          << "escape " << escaped << " at " << at;
      // A line of JSON has to stay one line even for a reader that also breaks at U+0085 or
      // U+2028. So the output must hold none of these breaks in raw form, at whatever place the
      // special stood.
      if (raw != escaped) {
        for (const std::string& lb : kLineBreaks)
          EXPECT_EQ(got.find(lb), std::string::npos) << escaped << " at " << at;
      }
    }
  }
}

// The escaper must give the same output however the text arrives, which means holding back a
// sequence that a piece cuts short until the rest comes. The text mixes sequences of two, three
// and four bytes with a quote, a backslash and a line feed.
TEST(HostileText, JsonEscaperHoweverTheTextIsSplit) {
  std::string text = "caf\xc3\xa9 ";
  for (std::uint32_t cp : unsafeCodePoints()) text += utf8(cp) + "x";
  text += "\xf0\x9f\x98\x80\"\\\n";
  // The result of one undivided call is the measure; whether that result is right is the matter of
  // the test above.
  std::string whole;
  dumps::appendJsonEscaped(text, whole);
  // Two cuts make three pieces, the middle one of zero to four bytes. It can therefore lie wholly
  // inside a four-byte sequence, where it completes nothing and the escaper has to go on waiting.
  // Keeping the cuts close together also keeps the number of cases in proportion to the length of
  // the text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    for (std::size_t cut2 = cut; cut2 <= text.size() && cut2 <= cut + 4; ++cut2) {
      dumps::JsonEscaper e;
      std::string got;
      e.feed(std::string_view(text).substr(0, cut), got);
      e.feed(std::string_view(text).substr(cut, cut2 - cut), got);
      e.feed(std::string_view(text).substr(cut2), got);
      // Called once after the last piece: an escaper that waits for the rest of a sequence cannot
      // know otherwise that no more will come.
      e.finish(got);
      // An assertion, so that one fault ends the test and does not print a failure for each pair
      // of cuts.
      ASSERT_EQ(got, whole) << "cut at " << cut << " and " << cut2;
    }
}

// Makes the expected values below with the tool's own encoder, which is checked against known
// values in its own test. finish is needed for the last one or two bytes and their padding.
std::string base64(std::string_view s) {
  dumps::Base64Encoder b;
  std::string out;
  b.feed(s, out);
  b.finish(out);
  return out;
}

// Dumps read from standard input after the fact: no file, no time.
const dumps::DumpOrigin kStdin{"", "standard input", dumps::kNoTime};

// A member whose bytes are not UTF-8 is written twice: as text, with U+FFFD for each bad byte
// here, and under a name ending in _base64 with the bytes as they came.
TEST(HostileJson, ExactBytesBesideTextWhereTheyAreNotUtf8) {
  std::string out;
  dumps::appendHeadJson(headOf("G\xe9T /t\xff?\xc3 HTTP/1.1\r\nHost: h\xfe\r\nX-\xfa: v\r\n"
                               "Y: \x80w\r\nZ: ok\r\n\r\n\n\n"),
                        1, kStdin, out);
  EXPECT_NE(out.find("\"method\":\"G\\ufffdT\",\"method_base64\":\"" + base64("G\xe9T") + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"target\":\"/t\\ufffd?\\ufffd\",\"target_base64\":\"" +
                     base64("/t\xff?\xc3") + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"host\":\"h\\ufffd\",\"host_base64\":\"" + base64("h\xfe") + "\""),
            std::string::npos)
      << out;
  // One bad field is enough to have all fields written in base64, the good ones too, so that the
  // two lists have the same length and order and can be read side by side.
  EXPECT_NE(out.find("\"headers_base64\":[[\"" + base64("Host") + "\",\"" + base64("h\xfe") +
                     "\"],[\"" + base64("X-\xfa") + "\",\"" + base64("v") + "\"],[\"" +
                     base64("Y") + "\",\"" + base64("\x80w") + "\"],[\"" + base64("Z") + "\",\"" +
                     base64("ok") + "\"]]"),
            std::string::npos)
      << out;
  // UTF-8 input keeps the members it had, and no others.
  std::string plain;
  // U+202E in the value of A is valid UTF-8. It is escaped in the text, which any JSON reader
  // undoes, so it needs no base64 beside it.
  dumps::appendHeadJson(
      headOf("GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\nA: \xe2\x80\xae\r\n\r\n\n\n"), 2, kStdin,
      plain);
  EXPECT_EQ(plain, "{\"seq\":2,\"offset\":0,\"file\":null,\"source\":\"standard input\","
                   "\"received\":null,\"method\":\"GET\",\"target\":\"/caf\xc3\xa9\","
                   "\"path\":\"/caf\xc3\xa9\",\"query\":null,\"version\":\"HTTP/"
                   "1.1\",\"host\":\"h\",\"headers\":[[\"Host\",\"h\"],"
                   "[\"A\",\"\\u202e\"]],\"framing\":\"none\",\"chunked\":false");
}

struct ParseCase {
  std::vector<std::string> args;
  std::string error; // empty: accepted
  std::string serve; // the address taken, when accepted with --serve
};

// An address without a port gets 8088, and a bare "::1" gets its brackets. A value given as its
// own argument may not begin with '-', except "-" alone; after an '=' it may. A field to set must
// have a token for its name and a value without CR, LF or NUL, since either could otherwise add
// lines to the request that is sent, and Content-Length is refused in any case of letters.
TEST(HostileOptions, ValuesPortsAndFields) {
  // The value with a NUL is written with the s suffix. A std::string made from the plain literal
  // would end at the NUL, and the row would test the harmless "Cookie=a".
  const std::vector<ParseCase> cases = {
      {{"--serve", "127.0.0.1:99999"}, "--serve: the port 99999 is out of range (0 to 65535)", ""},
      {{"--serve=127.0.0.1:65536"}, "--serve: the port 65536 is out of range (0 to 65535)", ""},
      {{"--serve=127.0.0.1:0"}, "", "127.0.0.1:0"},
      {{"--serve", "127.0.0.1:65535"}, "", "127.0.0.1:65535"},
      {{"--serve", "127.0.0.1"}, "", "127.0.0.1:8088"},
      {{"--serve=[::1]"}, "", "[::1]:8088"},
      {{"--serve", "::1"}, "", "[::1]:8088"},
      {{"--serve", "[::1]:9"}, "", "[::1]:9"},
      {{"--serve", "localhost"}, "", "localhost:8088"},
      {{"--serve=h:x"}, "--serve: the port 'x' is not a decimal number", ""},
      {{"--serve=h:"}, "--serve: 'h:' has no port after its ':'", ""},
      {{"--serve=[::1"}, "--serve: '[::1' has an unclosed [", ""},
      {{"--serve="}, "--serve= needs an address after its '='", ""},
      {{"--method", "--json", "a.log"},
       "--method needs a value, and '--json' is an option (write --method=--json for a value "
       "that begins with '-')",
       ""},
      {{"--path", "-f"},
       "--path needs a value, and '-f' is an option (write --path=-f for a value that begins "
       "with '-')",
       ""},
      {{"--path=-f"}, "", ""},
      {{"--header", "-"}, "", ""},
      {{"--since", "-1"},
       "--since needs a value, and '-1' is an option (write --since=-1 for a value that begins "
       "with '-')",
       ""},
      {{"--method", "a b"}, "--method needs a method name, not 'a b'", ""},
      {{"--method="}, "--method needs a method name, not ''", ""},
      {{"--replay", "http://h", "--set-header", "X-A=b"}, "", ""},
      {{"--replay", "http://h", "--set-header", "X A=b"},
       "--set-header: the field name 'X A' is not a token (letters, digits and "
       "!#$%&'*+-.^_`|~)",
       ""},
      {{"--replay", "http://h", "--set-header", "X:A=b"},
       "--set-header: the field name 'X:A' is not a token (letters, digits and "
       "!#$%&'*+-.^_`|~)",
       ""},
      {{"--replay", "http://h", "--set-header", "Cookie=a\r\nX-Evil: 1"},
       "--set-header: the value of Cookie holds a CR, LF or NUL",
       ""},
      {{"--replay", "http://h", "--set-header", "Cookie=a\nb"},
       "--set-header: the value of Cookie holds a CR, LF or NUL",
       ""},
      {{"--replay", "http://h", "--set-header", "Cookie=a\0b"s},
       "--set-header: the value of Cookie holds a CR, LF or NUL",
       ""},
      {{"--replay", "http://h", "--set-header", "=b"},
       "--set-header needs NAME=VALUE, not '=b'",
       ""},
      {{"--replay", "http://h", "--set-header", "content-length=3"},
       "--set-header cannot set content-length: the body is sent framed as in the dump",
       ""},
  };
  for (const auto& c : cases) {
    dumps::Options o;
    auto err = dumps::parseOptions(c.args, o);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Success turns into an empty string here, so one comparison covers the accepted rows and the
    // refused ones.
    EXPECT_EQ(err.value_or(""), c.error) << shown;
    // An empty address in a row means that there is none to compare, as for "--path=-f".
    if (!err && !c.serve.empty()) {
      EXPECT_EQ(o.serve.value_or(""), c.serve) << shown;
    }
  }
  dumps::Options o;
  // The field is cut at its first '=', so "a=b; c=d" stays whole, and the blanks around the value
  // are dropped. In the second form the first '=' ends the option and the next one ends the
  // field's name.
  ASSERT_FALSE(dumps::parseOptions({"--replay", "http://h", "--set-header", "Cookie= a=b; c=d ",
                                    "--set-header=Authorization=Bearer -x"},
                                   o));
  ASSERT_EQ(o.setHeaders.size(), 2u);
  EXPECT_EQ(o.setHeaders[0], std::make_pair("Cookie"s, "a=b; c=d"s));
  EXPECT_EQ(o.setHeaders[1], std::make_pair("Authorization"s, "Bearer -x"s));
}

// A field whose whole value is the redaction is of no use to the server, so Authorization, Cookie
// and Proxy-Authorization are left out unless a value is set for them. X-Token holds the same text
// and is sent as it stands, since the rule covers those three names.
TEST(HostileReplay, RedactedFieldsLeftOutAndSetFieldsInTheirPlace) {
  dumps::ReplayTarget to;
  ASSERT_FALSE(dumps::parseReplayUrl("http://new:1", to));
  const auto h =
      headOf("GET /p HTTP/1.1\r\nHost: old\r\nAccept: */*\r\nAuthorization: [redacted]\r\n"
             "Cookie: [redacted]\r\nCookie: [redacted]\r\nProxy-Authorization: "
             "[redacted]\r\nX-Token: [redacted]\r\nZ: z\r\n\r\n\n\n");
  struct Case {
    // The flag keeps the dump's own Host; the list holds the fields to set, in order.
    dumps::ReplayFields fields;
    std::string head;
    // The names of the fields that were dropped and not set, in the order of the dump and once
    // each, although Cookie is there twice.
    std::vector<std::string> leftOut;
  };
  // In the second case "cookie" matches without regard to case, takes the place of the first
  // Cookie and is written as given, while the second Cookie goes. X-New has no place in the dump
  // and comes last. In the third case both values of Z stand where Z stood, and nothing is left
  // out because each redacted field has a new value. In the last a Host that is set wins over the
  // one from the URL.
  const std::vector<Case> cases = {
      {{},
       "GET /p HTTP/1.1\r\nHost: new:1\r\nAccept: */*\r\nX-Token: [redacted]\r\nZ: z\r\n\r\n",
       {"Authorization", "Cookie", "Proxy-Authorization"}},
      {{false, {{"cookie", "a=1"}, {"X-New", "n"}}},
       "GET /p HTTP/1.1\r\nHost: new:1\r\nAccept: */*\r\ncookie: a=1\r\nX-Token: [redacted]\r\n"
       "Z: z\r\nX-New: n\r\n\r\n",
       {"Authorization", "Proxy-Authorization"}},
      {{true,
        {{"Authorization", "Basic eA=="},
         {"Proxy-Authorization", "p"},
         {"Cookie", "c"},
         {"Z", "1"},
         {"Z", "2"}}},
       "GET /p HTTP/1.1\r\nHost: old\r\nAccept: */*\r\nAuthorization: Basic eA==\r\nCookie: "
       "c\r\nProxy-Authorization: p\r\nX-Token: [redacted]\r\nZ: 1\r\nZ: 2\r\n\r\n",
       {}},
      {{false, {{"Host", "set.example"}}},
       "GET /p HTTP/1.1\r\nHost: set.example\r\nAccept: */*\r\nX-Token: [redacted]\r\nZ: z\r\n\r\n",
       {"Authorization", "Cookie", "Proxy-Authorization"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> leftOut;
    EXPECT_EQ(dumps::replayHead(to, h, c.fields, &leftOut), c.head);
    EXPECT_EQ(leftOut, c.leftOut);
  }
  // A value the client sent that is not the redaction goes as it came.
  const auto own = headOf("GET / HTTP/1.1\r\nCookie: a=[redacted]\r\n\r\n\n\n");
  // The value only contains the redaction and is not equal to it, so it is kept. The dump has no
  // Host, so one is added at the end.
  EXPECT_EQ(dumps::replayHead(to, own, false),
            "GET / HTTP/1.1\r\nCookie: a=[redacted]\r\nHost: new:1\r\n\r\n");
}

// 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number can hold,
// so it must be refused and not wrap round to 0. "-1" and "1e3" fail earlier, as they are not made
// of digits alone, and get the other message.
TEST(HostileStream, ContentLengthTooLargeIsToldFromNotANumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"99999999999999999999999", "Content-Length is too large"},
      {"18446744073709551616", "Content-Length is too large"},
      {"-1", "Content-Length is not a decimal number"},
      {"1e3", "Content-Length is not a decimal number"},
  };
  for (const auto& [value, reason] : cases) {
    http::DumpStreamReader r;
    // The whole dump goes in at once, finish says that no more will come, and the fault then
    // arrives from next as an event of its own kind.
    r.push("POST / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n\n\n");
    r.finish();
    const auto e = r.next();
    // If the event is of another kind its reason says nothing, so the test ends here.
    ASSERT_EQ(e.kind, http::DumpStreamReader::Kind::Error) << value;
    EXPECT_EQ(e.reason, reason) << value;
  }
}

} // namespace
