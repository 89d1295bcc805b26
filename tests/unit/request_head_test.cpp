// Request heads in, IncomingRequest fields or a refusal out. Every head goes through
// HeadScanner fed in every split the network could produce, then through
// parseRequestHead, each time placed right before a no-access page.

#include "server/core/request_head.hpp"
#include "server/core/stock_answer.hpp"

#include "guard_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {
// Failure messages name the refusal.
std::ostream& operator<<(std::ostream& os, HeadError e) {
  // Indexed by the enumerator's value, so the names must stay in the order of HeadError, with one
  // entry for each enumerator.
  const char* names[] = {
      "None",         "Malformed",     "UnsupportedVersion", "MissingHost",
      "TooManyHosts", "MalformedHost", "InvalidHeaderName",  "InvalidHeaderValue"};
  return os << names[static_cast<int>(e)];
}
} // namespace http

using namespace std::string_literals;
using http::HeadError;
using http::HeadScanner;

namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What a head must give. Members left unset are not checked; the field members only
// apply when error is None.
struct Want {
  // The tables set these members by name, and C++ wants such initializers in declaration order. A
  // row that sets nothing but an error other than None is complete, because the test stops after
  // comparing the error.
  HeadError error = HeadError::None;
  std::optional<std::string> method{};
  std::optional<std::string> target{};
  std::optional<std::string> path{};
  std::optional<std::string> rawQuery{};
  // Tells "/p?" from "/p": both have an empty raw query, but only the first has a question mark,
  // and so forceQuery set.
  std::optional<bool> forceQuery{};
  std::optional<bool> absoluteForm{};
  std::optional<bool> authorityForm{};
  std::optional<std::string> urlHost{};
  std::optional<int> major{};
  std::optional<int> minor{};
  // The host the request is for. It comes from the target when that names one, else from the Host
  // field: a CONNECT to a.example:443 with "Host: b.example" gives a.example:443.
  std::optional<std::string> host{};
  // The order of the names does not matter, as both sides are sorted before they are compared. The
  // order of the values under one name does.
  std::optional<Fields> header{};
  std::optional<std::vector<std::string>> codings{};
  std::optional<std::int64_t> length{}; // kNoLength: no declared length (chunked body)
  std::optional<bool> close{};
  std::optional<bool> ambiguous{};
  std::optional<http::Expectation> expect{};
};
// Needed because an unset length already means "not checked". It cannot be mistaken for a declared
// length, since a negative Content-Length is refused.
constexpr std::int64_t kNoLength = -1;

struct HeadCase {
  const char* name;
  std::string head;
  Want want;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest takes only letters, digits and underscores in these names, and they must be unique
// within one suite, so each row's name has to keep to that.
std::string caseName(const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; }

// A head from its request line and its header lines (each ending in CRLF).
std::string req(std::string_view line, std::string_view fields = "") {
  // The first CRLF ends the request line and the last one is the empty line that ends the head.
  // With no fields, "GET / HTTP/1.0" becomes the line followed by two CRLFs. A field line passed
  // without its own CRLF would use up the one meant for the empty line and leave the head
  // unfinished.
  return std::string(line) + "\r\n" + std::string(fields) + "\r\n";
}
// A std::string rather than a literal, so that H + "..." joins text. It must stay above the tables
// that use it: objects at namespace scope are initialized in the order they stand in the file.
const std::string H = "Host: h\r\n";

// What the connection makes of the bytes it has read so far: the scanner says whether
// the head is complete or refused on sight, and a complete head goes to the parser.
// A 400 without a reason is the same answer whichever of the two gives it.
struct Verdict {
  enum Kind { Incomplete, Refused, Read } kind;
  std::size_t headLength = 0;        // Read: the head's length
  HeadError error = HeadError::None; // Read: the parser's verdict, never Malformed
  // Compares all three members, so verdicts other than Read must leave the length and the error at
  // their defaults to be equal.
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  // Indexed by kind, so the texts follow the order of the enumerators.
  const char* kinds[] = {"Incomplete", "Refused without a reason", "Read"};
  os << kinds[v.kind];
  if (v.kind == Verdict::Read) os << " " << v.headLength << " bytes, " << v.error;
  return os;
}

// The verdict once the scanner has said st about bytes: a complete head is parsed.
Verdict finish(GuardedBuffer& g, std::string_view bytes, HeadScanner& s, HeadScanner::State st) {
  if (st == HeadScanner::State::Incomplete) return {Verdict::Incomplete};
  if (st == HeadScanner::State::Malformed) return {Verdict::Refused};
  // The parser is given exactly the head, up to the scanner's headLength(), which is read only
  // after the scan was complete. Any bytes after the head are cut off, so a parser that reads past
  // the head's end hits the no-access page instead of quietly using the next request's bytes.
  http::IncomingRequest r;
  const HeadError e = http::parseRequestHead(g.place(bytes.substr(0, s.headLength())), r);
  // The parser's Malformed becomes the same verdict as the scanner's. That lets a split where the
  // scanner refuses early equal one where the parser does.
  if (e == HeadError::Malformed) return {Verdict::Refused};
  return {Verdict::Read, s.headLength(), e};
}

// The verdict on bytes read in one go, then again as they would arrive in two reads
// split at every offset, and again one byte more at a time. All must agree, and a head
// must be seen complete exactly when its last byte arrives. Every scan sees its bytes
// right before the guard page.
Verdict verdictEverySplit(GuardedBuffer& g, std::string_view bytes) {
  HeadScanner once;
  // The scan is an argument, so it has run before finish() starts and asks the same scanner for
  // its head length. This verdict is the one that all later readings are measured against.
  const Verdict whole = finish(g, bytes, once, once.scan(g.place(bytes)));
  // A head already whole in the buffer: only its end is looked for (both ways), and
  // the parser alone decides; it must come to the scanner's verdict.
  const std::size_t end = http::findHeadEndVector(g.place(bytes));
  EXPECT_EQ(http::findHeadEndPortable(g.place(bytes)), end);
  // No end was found. The head may be unfinished or may have been refused before its end, so only
  // Read is ruled out here.
  if (end == 0) {
    EXPECT_NE(whole.kind, Verdict::Read) << "no end found in a head the scanner read";
  } else {
    http::IncomingRequest r;
    const HeadError e = http::parseRequestHead(g.place(bytes.substr(0, end)), r);
    // The verdict holds the length too, so comparing it with the scanner's also checks that both
    // put the end of the head at the same byte. A head refused by the scanner must be refused by
    // the parser as well, without the scanner's help.
    const Verdict fast =
        e == HeadError::Malformed ? Verdict{Verdict::Refused} : Verdict{Verdict::Read, end, e};
    EXPECT_EQ(fast, whole) << "head found whole, " << end << " bytes";
  }
  // Both ends are included: k = 0 begins with an empty read, and k = bytes.size() has everything
  // in the first read. A head of 27 bytes is tried with 28 splits.
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    HeadScanner s;
    auto st = s.scan(g.place(bytes.substr(0, k)));
    // The second scan gets all the bytes again, not just the new ones. As they end at the guard
    // page, the longer buffer starts at another address than the shorter one, so a scanner that
    // kept pointers from its first scan would go wrong here. A scanner that has already decided is
    // not asked again.
    if (st == HeadScanner::State::Incomplete) st = s.scan(g.place(bytes));
    const Verdict split = finish(g, bytes, s, st);
    EXPECT_EQ(split, whole) << "split at " << k;
    // One disagreement is enough; the remaining splits would mostly repeat the same failure.
    if (split != whole) break;
  }
  // One scanner for all the lengths, so what it remembers from each scan is carried through the
  // whole head.
  HeadScanner s;
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    auto st = s.scan(g.place(bytes.substr(0, k)));
    // Go on while undecided and while bytes are left. At the last length an Incomplete falls
    // through, so input that is meant to stay unfinished is compared as well.
    if (st == HeadScanner::State::Incomplete && k < bytes.size()) continue;
    const Verdict grown = finish(g, bytes, s, st);
    EXPECT_EQ(grown, whole) << "one byte at a time, decided after " << k << " bytes";
    if (st == HeadScanner::State::Complete) {
      // Complete any earlier would mean that the scanner claims bytes it has not been given; any
      // later, and a connection would wait for bytes a client has no reason to send.
      EXPECT_EQ(k, s.headLength()) << "completion must come with the head's last byte";
    }
    // Reached once the scanner has decided or the bytes have run out, so a scanner is not used
    // past its final state.
    break;
  }
  return whole;
}

// Copies the table into strings and sorts by name, which makes the comparison independent of the
// table's own order. The values inside a field are not sorted, so their arrival order is still
// checked.
Fields sortedFields(const http::HeaderTable& t) {
  Fields out;
  for (const auto& f : t)
    out.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  std::sort(out.begin(), out.end());
  return out;
}

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, Parses) {
  const HeadCase& c = GetParam();
  const Want& w = c.want;
  // One buffer serves every placement of this head; its size leaves room beyond the longest one.
  GuardedBuffer g(c.head.size() + 64);

  // How the connection reads it: the scanner first, the parser once it is complete.
  const Verdict read = verdictEverySplit(g, c.head);
  // Malformed is the one error that shows up as Refused. For every other outcome, refusals with a
  // reason included, the whole of c.head must have been read, so a row of these tables must hold
  // exactly one head with nothing after it.
  if (w.error == HeadError::Malformed) {
    EXPECT_EQ(read, (Verdict{Verdict::Refused}));
  } else {
    EXPECT_EQ(read, (Verdict{Verdict::Read, c.head.size(), w.error}));
  }

  http::IncomingRequest r;
  // Parsed once more because verdictEverySplit() returns only a verdict, not the request's fields.
  const HeadError e = http::parseRequestHead(g.place(c.head), r);
  ASSERT_EQ(e, w.error);
  if (e != HeadError::None) return;

  // Compares a member only if the row sets it, so a row can name just what it is about.
  const auto check = [](const auto& want, const auto& got, const char* what) {
    if (want) {
      EXPECT_EQ(got, *want) << what;
    }
  };
  check(w.method, r.method, "method");
  check(w.target, r.target, "target");
  check(w.path, r.url.path, "path");
  check(w.rawQuery, r.url.rawQuery, "raw query");
  check(w.forceQuery, r.url.forceQuery, "forceQuery");
  check(w.absoluteForm, r.url.absoluteForm, "absoluteForm");
  check(w.authorityForm, r.url.authorityForm, "authorityForm");
  check(w.urlHost, r.url.host, "url host");
  check(w.major, r.major, "major");
  check(w.minor, r.minor, "minor");
  check(w.host, r.host, "host");
  if (w.header) {
    Fields want = *w.header;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sortedFields(r.header), want);
  }
  check(w.codings, r.transferCodings, "transfer codings");
  if (w.length) {
    if (*w.length == kNoLength) {
      // The message reads the length only when the expectation fails, which is when there is one.
      EXPECT_FALSE(r.contentLength.has_value()) << *r.contentLength;
    } else {
      EXPECT_EQ(r.contentLength, std::optional<std::int64_t>(*w.length));
    }
  }
  check(w.close, r.close, "close");
  // The close flag and ambiguous framing are folded into the verdict, nothing else.
  if (w.close || w.ambiguous) {
    // Checked as soon as the row sets either flag, and against the request's own two flags. HEAD
    // with a chunked body, for instance, has close unset in its row but is ambiguous, so keep()
    // must be false.
    EXPECT_EQ(r.persistence.keep(), !r.close && !r.ambiguousFraming) << "verdict";
  }
  check(w.expect, r.expect, "expect");
  check(w.ambiguous, r.ambiguousFraming, "ambiguousFraming");
}

// The target is split before it is decoded. In "/%4a%4A%3f" the path becomes "/JJ?" and the
// decoded question mark starts no query. "/p?a=1?b=%zz&c" is split at the first question mark, and
// the bad escape after it is harmless because the query stays raw, while the same escape in a path
// is Malformed. The target itself keeps its escapes. A plus sign is left alone in the path. A
// leading space gives an empty method, but an empty target is refused.
const HeadCase kRequestLine[] = {
    {"origin_form",
     req("GET /World?k=hi HTTP/1.1", H),
     {.method = "GET",
      .target = "/World?k=hi",
      .path = "/World",
      .rawQuery = "k=hi",
      .forceQuery = false,
      .absoluteForm = false,
      .authorityForm = false,
      .major = 1,
      .minor = 1,
      .host = "h",
      .header = Fields{},
      .codings = std::vector<std::string>{},
      .length = 0,
      .close = false,
      .ambiguous = false}},
    {"method_case_kept", req("gEt / HTTP/1.1", H), {.method = "gEt", .target = "/", .path = "/"}},
    {"unknown_method_kept", req("PURGE /x HTTP/1.1", H), {.method = "PURGE", .path = "/x"}},
    {"leading_space_gives_empty_method",
     req(" /p HTTP/1.1", H),
     {.method = "", .target = "/p", .path = "/p"}},
    {"asterisk",
     req("OPTIONS * HTTP/1.1", H),
     {.method = "OPTIONS", .target = "*", .path = "*", .rawQuery = "", .host = "h"}},
    {"connect_authority_form",
     req("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443\r\n"),
     {.method = "CONNECT",
      .target = "example.com:443",
      .path = "",
      .authorityForm = true,
      .urlHost = "example.com:443",
      .host = "example.com:443",
      .header = Fields{}}},
    {"connect_host_from_target_not_field",
     req("CONNECT a.example:443 HTTP/1.1", "Host: b.example\r\n"),
     {.urlHost = "a.example:443", .host = "a.example:443"}},
    {"connect_path_form",
     req("CONNECT /tunnel HTTP/1.1", H),
     {.path = "/tunnel", .authorityForm = false, .host = "h"}},
    {"absolute_url",
     req("GET http://example.com/x/y?q=1 HTTP/1.1", "Host: other.example\r\n"),
     {.target = "http://example.com/x/y?q=1",
      .path = "/x/y",
      .rawQuery = "q=1",
      .absoluteForm = true,
      .urlHost = "example.com",
      .host = "example.com",
      .header = Fields{}}},
    {"absolute_url_with_port_no_path",
     req("GET https://example.com:8443 HTTP/1.1", H),
     {.path = "",
      .rawQuery = "",
      .absoluteForm = true,
      .urlHost = "example.com:8443",
      .host = "example.com:8443"}},
    {"absolute_url_path_decoded_query_raw",
     req("GET http://example.com/a%20b?x=%41 HTTP/1.1", H),
     {.path = "/a b", .rawQuery = "x=%41"}},
    {"raw_query_is_everything_after_first_question_mark",
     req("GET /p?a=1?b=%zz&c HTTP/1.1", H),
     {.target = "/p?a=1?b=%zz&c", .path = "/p", .rawQuery = "a=1?b=%zz&c", .forceQuery = false}},
    {"trailing_bare_question_mark",
     req("GET /p? HTTP/1.1", H),
     {.target = "/p?", .path = "/p", .rawQuery = "", .forceQuery = true}},
    {"no_query", req("GET /p HTTP/1.1", H), {.path = "/p", .rawQuery = "", .forceQuery = false}},
    {"query_ending_in_question_mark",
     req("GET /p?a? HTTP/1.1", H),
     {.path = "/p", .rawQuery = "a?"}},
    {"hash_is_an_ordinary_byte",
     req("GET /a#b?c#d HTTP/1.1", H),
     {.path = "/a#b", .rawQuery = "c#d"}},
    {"percent_decoded_plus_kept",
     req("GET /a%20b+c%2Bd%2fe HTTP/1.1", H),
     {.target = "/a%20b+c%2Bd%2fe", .path = "/a b+c+d/e"}},
    {"percent_hex_case_mixed",
     req("GET /%4a%4A%3f HTTP/1.1", H),
     {.path = "/JJ?", .rawQuery = "", .forceQuery = false}},
    {"percent_nul_and_high_byte", req("GET /%00%ff HTTP/1.1", H), {.path = "/\0\xff"s}},
    {"percent_in_query_left_alone",
     req("GET /?k=%41+%zz HTTP/1.1", H),
     {.path = "/", .rawQuery = "k=%41+%zz"}},
    {"bad_percent", req("GET /a%zz HTTP/1.1", H), {.error = HeadError::Malformed}},
    {"percent_one_digit_at_end", req("GET /a%4 HTTP/1.1", H), {.error = HeadError::Malformed}},
    {"percent_at_end", req("GET /a% HTTP/1.1", H), {.error = HeadError::Malformed}},
    {"percent_second_digit_not_hex",
     req("GET /a%4g/b HTTP/1.1", H),
     {.error = HeadError::Malformed}},
    {"absolute_url_bad_percent",
     req("GET http://example.com/%zz HTTP/1.1", H),
     {.error = HeadError::Malformed}},
    {"no_space", req("GET", H), {.error = HeadError::Malformed}},
    {"one_space", req("GET /", H), {.error = HeadError::Malformed}},
    {"empty_target", req("GET  HTTP/1.1", H), {.error = HeadError::Malformed}},
    {"empty_request_line", req("", H), {.error = HeadError::Malformed}},
};
// The parts make up the full test name, as in RequestLine/RequestHead.Parses/origin_form, which
// can be used to run a single row.
INSTANTIATE_TEST_SUITE_P(RequestLine, RequestHead, ::testing::ValuesIn(kRequestLine), caseName);

// Both numbers are read as decimal, so 001.0000001 is 1.1. Each may go up to 1000000: 1000000.0 is
// a readable but unsupported version, 1000001.0 is Malformed. Any major other than 1 is
// unsupported, while 1.2 is taken. The one exception is "PRI * HTTP/2.0" with no fields at all,
// which passes even without a Host; a Host field, another target or another version takes the
// exception away.
const HeadCase kVersion[] = {
    {"http10", req("GET / HTTP/1.0"), {.major = 1, .minor = 0, .host = ""}},
    {"http11", req("GET / HTTP/1.1", H), {.major = 1, .minor = 1}},
    {"leading_zero_minor", req("GET / HTTP/1.01", H), {.major = 1, .minor = 1}},
    {"leading_zeros_both", req("GET / HTTP/001.0000001", H), {.major = 1, .minor = 1}},
    {"minor_2", req("GET / HTTP/1.2", H), {.major = 1, .minor = 2}},
    {"minor_at_bound", req("GET / HTTP/1.1000000", H), {.major = 1, .minor = 1000000}},
    {"minor_over_bound", req("GET / HTTP/1.1000001", H), {.error = HeadError::Malformed}},
    {"major_at_bound", req("GET / HTTP/1000000.0", H), {.error = HeadError::UnsupportedVersion}},
    {"major_over_bound", req("GET / HTTP/1000001.0", H), {.error = HeadError::Malformed}},
    {"http20", req("GET / HTTP/2.0", H), {.error = HeadError::UnsupportedVersion}},
    {"http09", req("GET / HTTP/0.9", H), {.error = HeadError::UnsupportedVersion}},
    {"http2_preface_let_through",
     "PRI * HTTP/2.0\r\n\r\n",
     {.method = "PRI", .target = "*", .path = "*", .major = 2, .minor = 0}},
    {"pri_with_host_is_not_the_preface",
     req("PRI * HTTP/2.0", H),
     {.error = HeadError::UnsupportedVersion}},
    {"host_between_fields_leaves_the_table",
     req("GET / HTTP/1.1", "A: 1\r\nhost: h\r\nB: 2\r\n"),
     {.host = "h", .header = Fields{{"A", {"1"}}, {"B", {"2"}}}}},
    {"pri_with_path_is_not_the_preface",
     req("PRI / HTTP/2.0", H),
     {.error = HeadError::UnsupportedVersion}},
    {"pri_other_version_is_not_the_preface",
     req("PRI * HTTP/3.0", H),
     {.error = HeadError::UnsupportedVersion}},
    {"lower_case_protocol", req("GET / http/1.1", H), {.error = HeadError::Malformed}},
    {"no_minor", req("GET / HTTP/1", H), {.error = HeadError::Malformed}},
    {"empty_minor", req("GET / HTTP/1.", H), {.error = HeadError::Malformed}},
    {"empty_major", req("GET / HTTP/.1", H), {.error = HeadError::Malformed}},
    {"signed_minor", req("GET / HTTP/1.+1", H), {.error = HeadError::Malformed}},
    {"two_dots", req("GET / HTTP/1.1.1", H), {.error = HeadError::Malformed}},
    {"trailing_byte", req("GET / HTTP/1.1x", H), {.error = HeadError::Malformed}},
    {"trailing_space", req("GET / HTTP/1.1 ", H), {.error = HeadError::Malformed}},
    {"missing_version", req("GET / ", H), {.error = HeadError::Malformed}},
};
INSTANTIATE_TEST_SUITE_P(Version, RequestHead, ::testing::ValuesIn(kVersion), caseName);

// Names get a capital at the start and after each hyphen, the rest in lower case, so "accept" and
// "ACCEPT" share one entry. Spaces before the colon are dropped, and the first colon ends the
// name: "X: a:b: c" has the value "a:b: c". A folded line is trimmed and joined by one space, so
// "a", "  b" and a tab with "c" give "a b c". Folding needs a field to continue, which is why an
// indented first line is Malformed.
const HeadCase kHeaderTable[] = {
    {"canonical_names",
     req("GET / HTTP/1.1",
         H + "content-type: text/html\r\nX-FORWARDED-FOR: 1.2.3.4\r\nx-a-b: c\r\n"),
     {.header = Fields{{"Content-Type", {"text/html"}},
                       {"X-Forwarded-For", {"1.2.3.4"}},
                       {"X-A-B", {"c"}}}}},
    {"repeated_field_keeps_arrival_order",
     req("GET / HTTP/1.1", "Accept: a\r\n" + H + "accept: b\r\nACCEPT: c\r\n"),
     {.header = Fields{{"Accept", {"a", "b", "c"}}}}},
    {"values_trimmed",
     req("GET / HTTP/1.1", H + "X:  \t a b \t \r\nY:v\r\nZ:\r\nW:   \r\n"),
     {.header = Fields{{"X", {"a b"}}, {"Y", {"v"}}, {"Z", {""}}, {"W", {""}}}}},
    {"tab_inside_value_kept",
     req("GET / HTTP/1.1", H + "X: a\tb\r\n"),
     {.header = Fields{{"X", {"a\tb"}}}}},
    {"high_bytes_in_value_kept",
     req("GET / HTTP/1.1", H + "X: caf\xc3\xa9\r\n"),
     {.header = Fields{{"X", {"caf\xc3\xa9"}}}}},
    {"spaces_before_colon_dropped",
     req("GET / HTTP/1.1", H + "Foo  : bar\r\n"),
     {.header = Fields{{"Foo", {"bar"}}}}},
    {"name_ends_at_first_colon",
     req("GET / HTTP/1.1", H + "X: a:b: c\r\n"),
     {.header = Fields{{"X", {"a:b: c"}}}}},
    {"continuation_lines_joined_by_one_space",
     req("GET / HTTP/1.1", H + "X: a\r\n  b\r\n\tc\r\nY: d\r\n"),
     {.header = Fields{{"X", {"a b c"}}, {"Y", {"d"}}}}},
    {"continuation_after_trailing_space",
     req("GET / HTTP/1.1", H + "X: a \r\n \t b\r\n"),
     {.header = Fields{{"X", {"a b"}}}}},
    {"long_value",
     req("GET / HTTP/1.1", H + "X: " + std::string(5000, 'v') + "\r\n"),
     {.header = Fields{{"X", {std::string(5000, 'v')}}}}},
    {"host_any_case_removed",
     req("GET / HTTP/1.1", "hOsT: example.com\r\n"),
     {.host = "example.com", .header = Fields{}}},
    {"transfer_encoding_and_trailer_removed",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\r\nTrailer: Expires\r\n"),
     {.header = Fields{}, .codings = std::vector<std::string>{"chunked"}}},
    {"connection_kept",
     req("GET / HTTP/1.1", H + "Connection: close\r\n"),
     {.header = Fields{{"Connection", {"close"}}}}},
    {"pragma_no_cache_adds_cache_control",
     req("GET / HTTP/1.1", H + "Pragma: no-cache\r\n"),
     {.header = Fields{{"Pragma", {"no-cache"}}, {"Cache-Control", {"no-cache"}}}}},
    {"pragma_value_trimmed_first",
     req("GET / HTTP/1.1", H + "Pragma:   no-cache \r\n"),
     {.header = Fields{{"Pragma", {"no-cache"}}, {"Cache-Control", {"no-cache"}}}}},
    {"pragma_keeps_existing_cache_control",
     req("GET / HTTP/1.1", H + "Pragma: no-cache\r\ncache-control: max-age=0\r\n"),
     {.header = Fields{{"Pragma", {"no-cache"}}, {"Cache-Control", {"max-age=0"}}}}},
    {"pragma_other_case",
     req("GET / HTTP/1.1", H + "Pragma: No-Cache\r\n"),
     {.header = Fields{{"Pragma", {"No-Cache"}}}}},
    {"pragma_only_first_value_counts",
     req("GET / HTTP/1.1", H + "Pragma: x\r\nPragma: no-cache\r\n"),
     {.header = Fields{{"Pragma", {"x", "no-cache"}}}}},
    {"pragma_list_is_not_exact",
     req("GET / HTTP/1.1", H + "Pragma: no-cache, x\r\n"),
     {.header = Fields{{"Pragma", {"no-cache, x"}}}}},
    {"http10_without_host", req("GET / HTTP/1.0"), {.host = "", .header = Fields{}}},
    {"bare_lf_line_ends",
     "GET /x HTTP/1.1\nHost: h\nX: y\n\n",
     {.path = "/x", .host = "h", .header = Fields{{"X", {"y"}}}}},
    {"mixed_line_ends",
     "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\n",
     {.host = "h", .header = Fields{{"X", {"y"}}}}},
    {"header_line_without_colon",
     req("GET / HTTP/1.1", H + "NoColon\r\n"),
     {.error = HeadError::Malformed}},
    {"first_header_line_indented",
     req("GET / HTTP/1.1", " X: a\r\n" + H),
     {.error = HeadError::Malformed}},
};
INSTANTIATE_TEST_SUITE_P(HeaderTable, RequestHead, ::testing::ValuesIn(kHeaderTable), caseName);

// Equal lengths are compared after trimming, so "7", "7 " and a tab with "7" collapse to a single
// "7", whereas 7 and 8 are Malformed. An empty or blank value counts as no field at all and gives
// length 0. Signs, hex and two numbers are refused instead of being read up to the first odd byte.
const HeadCase kContentLength[] = {
    {"absent_is_zero", req("POST / HTTP/1.1", H), {.header = Fields{}, .length = 0}},
    {"given",
     req("POST / HTTP/1.1", H + "Content-Length: 42\r\n"),
     {.header = Fields{{"Content-Length", {"42"}}}, .length = 42}},
    {"zero",
     req("POST / HTTP/1.1", H + "Content-Length: 0\r\n"),
     {.header = Fields{{"Content-Length", {"0"}}}, .length = 0}},
    {"duplicates_with_same_value_collapse",
     req("POST / HTTP/1.1", H + "Content-Length: 7\r\ncontent-length:7 \r\nContent-Length:\t7\r\n"),
     {.header = Fields{{"Content-Length", {"7"}}}, .length = 7}},
    {"duplicates_with_different_values",
     req("POST / HTTP/1.1", H + "Content-Length: 7\r\nContent-Length: 8\r\n"),
     {.error = HeadError::Malformed}},
    {"empty_removed",
     req("POST / HTTP/1.1", H + "Content-Length:\r\n"),
     {.header = Fields{}, .length = 0}},
    {"blank_removed",
     req("POST / HTTP/1.1", H + "Content-Length:  \t \r\n"),
     {.header = Fields{}, .length = 0}},
    {"not_a_number",
     req("POST / HTTP/1.1", H + "Content-Length: abc\r\n"),
     {.error = HeadError::Malformed}},
    {"negative",
     req("POST / HTTP/1.1", H + "Content-Length: -1\r\n"),
     {.error = HeadError::Malformed}},
    {"plus_sign",
     req("POST / HTTP/1.1", H + "Content-Length: +1\r\n"),
     {.error = HeadError::Malformed}},
    {"hex",
     req("POST / HTTP/1.1", H + "Content-Length: 0x10\r\n"),
     {.error = HeadError::Malformed}},
    {"two_numbers",
     req("POST / HTTP/1.1", H + "Content-Length: 1 2\r\n"),
     {.error = HeadError::Malformed}},
    {"removed_beside_chunked",
     req("POST / HTTP/1.1", H + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
     {.header = Fields{},
      .codings = std::vector<std::string>{"chunked"},
      .length = kNoLength,
      .ambiguous = true}},
    {"kept_beside_http10_transfer_encoding",
     req("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
     {.header = Fields{{"Content-Length", {"5"}}},
      .codings = std::vector<std::string>{},
      .length = 5,
      .ambiguous = true}},
};
// A length beside Transfer-Encoding depends on the version. On HTTP/1.1 chunked wins: the length
// leaves the table and no length is declared. On HTTP/1.0 the coding is dropped and the length of
// 5 holds. Both are marked ambiguous, so the connection is not kept, as another server on the way
// could have framed the body differently.
INSTANTIATE_TEST_SUITE_P(ContentLength, RequestHead, ::testing::ValuesIn(kContentLength), caseName);

const auto kChunked = std::vector<std::string>{"chunked"};
// An empty list that is checked, unlike leaving codings unset. Both constants must stand above the
// table, which copies them while it is being initialized.
const auto kNone = std::vector<std::string>{};

// The list is read from left to right and ends at "identity" in any case: "chunked , Identity,
// gzip" gives just chunked and gzip is not looked at, while "identity, chunked" gives no coding
// and length 0. Before that point the one coding accepted is a single chunked; gzip or a second
// chunked is Malformed. Only the first Transfer-Encoding line counts, so a later gzip does no
// harm.
const HeadCase kTransferCoding[] = {
    {"chunked",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\r\n"),
     {.header = Fields{}, .codings = kChunked, .length = kNoLength, .ambiguous = false}},
    {"chunked_case_and_spaces",
     req("POST / HTTP/1.1", H + "Transfer-Encoding:  ChUnKeD \r\n"),
     {.codings = kChunked, .length = kNoLength}},
    {"identity_ends_the_list",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked , Identity, gzip\r\n"),
     {.codings = kChunked, .length = kNoLength}},
    {"identity_alone",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: identity\r\n"),
     {.header = Fields{}, .codings = kNone, .length = 0}},
    {"identity_first",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: identity, chunked\r\n"),
     {.codings = kNone, .length = 0}},
    {"only_first_value_counts",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
     {.header = Fields{}, .codings = kChunked}},
    {"gzip",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: gzip\r\n"),
     {.error = HeadError::Malformed}},
    {"gzip_then_chunked",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: gzip, chunked\r\n"),
     {.error = HeadError::Malformed}},
    {"chunked_then_gzip",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked, gzip\r\n"),
     {.error = HeadError::Malformed}},
    {"chunked_twice",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked, chunked\r\n"),
     {.error = HeadError::Malformed}},
    {"chunked_among_tabs",
     req("POST / HTTP/1.1", H + "Transfer-Encoding:\t \tchunked \t\r\n"),
     {.header = Fields{}, .codings = kChunked, .length = kNoLength}},
    {"tabs_around_codings_in_list",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\t,\tidentity\r\n"),
     {.codings = kChunked, .length = kNoLength}},
    {"http10_field_dropped",
     req("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"),
     {.header = Fields{}, .codings = kNone, .length = 0, .ambiguous = true}},
    {"http10_unknown_coding_dropped",
     req("POST / HTTP/1.0", "Transfer-Encoding: gzip\r\n"),
     {.header = Fields{}, .codings = kNone, .length = 0, .ambiguous = true}},
    {"head_with_chunked",
     req("HEAD / HTTP/1.1", H + "Transfer-Encoding: chunked\r\n"),
     {.codings = kChunked, .length = kNoLength, .ambiguous = true}},
    {"length_only_is_unambiguous",
     req("POST / HTTP/1.1", H + "Content-Length: 3\r\n"),
     {.codings = kNone, .length = 3, .ambiguous = false}},
};
// On HTTP/1.0 the field is dropped whatever it says, so even gzip is no error there, but its
// presence alone marks the framing as ambiguous.
INSTANTIATE_TEST_SUITE_P(TransferCoding, RequestHead, ::testing::ValuesIn(kTransferCoding),
                         caseName);

const HeadCase kClose[] = {
    {"http11_default_keeps", req("GET / HTTP/1.1", H), {.close = false}},
    {"http11_close", req("GET / HTTP/1.1", H + "Connection: close\r\n"), {.close = true}},
    {"http11_close_any_case", req("GET / HTTP/1.1", H + "Connection: CLOSE\r\n"), {.close = true}},
    {"http11_close_in_list",
     req("GET / HTTP/1.1", H + "Connection: keep-alive ,\tClose \r\n"),
     {.close = true}},
    {"http11_close_in_later_value",
     req("GET / HTTP/1.1", H + "Connection: upgrade\r\nConnection: close\r\n"),
     {.close = true}},
    {"http11_close_only_as_whole_token",
     req("GET / HTTP/1.1", H + "Connection: closed, x-close, close-ish\r\n"),
     {.close = false}},
    {"http11_keep_alive",
     req("GET / HTTP/1.1", H + "Connection: keep-alive\r\n"),
     {.close = false}},
    {"http101_counts_as_11", req("GET / HTTP/1.01", H), {.close = false}},
    {"http10_default_closes", req("GET / HTTP/1.0"), {.close = true}},
    {"http10_keep_alive", req("GET / HTTP/1.0", "Connection: keep-alive\r\n"), {.close = false}},
    {"http10_keep_alive_any_case_in_list",
     req("GET / HTTP/1.0", "Connection: Upgrade, KEEP-ALIVE\r\n"),
     {.close = false}},
    {"http10_keep_alive_in_later_value",
     req("GET / HTTP/1.0", "Connection: x\r\nConnection: keep-alive\r\n"),
     {.close = false}},
    {"http10_keep_alive_misspelt",
     req("GET / HTTP/1.0", "Connection: keepalive\r\n"),
     {.close = true}},
    {"http10_keep_alive_and_close",
     req("GET / HTTP/1.0", "Connection: keep-alive, close\r\n"),
     {.close = true}},
};
// Setting close also turns on the check of the persistence verdict, so these rows test that too.
INSTANTIATE_TEST_SUITE_P(CloseFlag, RequestHead, ::testing::ValuesIn(kClose), caseName);

// The "Expect" field: read with the head, and left in the table.
using http::Expectation;
// HTTP/1.0 has no interim answers, so "100-continue" means nothing there, but an unknown
// expectation is still reported as Other on both versions. An empty value counts as no
// expectation.
const HeadCase kExpect[] = {
    {"none", req("POST / HTTP/1.1", H), {.expect = Expectation::None}},
    {"continue",
     req("POST / HTTP/1.1", H + "Expect: 100-continue\r\n"),
     {.header = Fields{{"Expect", {"100-continue"}}}, .expect = Expectation::Continue}},
    {"continue_any_case",
     req("POST / HTTP/1.1", H + "Expect: 100-Continue\r\n"),
     {.expect = Expectation::Continue}},
    {"continue_on_http10_is_nothing",
     req("POST / HTTP/1.0", "Expect: 100-continue\r\n"),
     {.expect = Expectation::None}},
    {"other", req("POST / HTTP/1.1", H + "Expect: tea\r\n"), {.expect = Expectation::Other}},
    {"other_on_http10", req("POST / HTTP/1.0", "Expect: tea\r\n"), {.expect = Expectation::Other}},
    {"empty_is_nothing", req("POST / HTTP/1.1", H + "Expect:\r\n"), {.expect = Expectation::None}},
    {"only_the_first_value_counts",
     req("POST / HTTP/1.1", H + "Expect: tea\r\nExpect: 100-continue\r\n"),
     {.expect = Expectation::Other}},
};
INSTANTIATE_TEST_SUITE_P(Expect, RequestHead, ::testing::ValuesIn(kExpect), caseName);

// The refusals with a reason. Where a head meets several rows of the refusal table,
// the earlier row wins.
const HeadCase kRefusal[] = {
    {"missing_host", req("GET / HTTP/1.1"), {.error = HeadError::MissingHost}},
    {"missing_host_http101", req("GET / HTTP/1.01"), {.error = HeadError::MissingHost}},
    {"missing_host_absolute_url",
     req("GET http://example.com/ HTTP/1.1"),
     {.error = HeadError::MissingHost}},
    {"missing_host_connect",
     req("CONNECT example.com:443 HTTP/1.1"),
     {.error = HeadError::MissingHost}},
    {"too_many_hosts",
     req("GET / HTTP/1.1", "Host: a\r\nHost: a\r\n"),
     {.error = HeadError::TooManyHosts}},
    {"too_many_hosts_http10",
     req("GET / HTTP/1.0", "Host: a\r\nhost: b\r\n"),
     {.error = HeadError::TooManyHosts}},
    {"malformed_host_space",
     req("GET / HTTP/1.1", "Host: a b\r\n"),
     {.error = HeadError::MalformedHost}},
    {"malformed_host_slash",
     req("GET / HTTP/1.1", "Host: a/b\r\n"),
     {.error = HeadError::MalformedHost}},
    {"malformed_host_at",
     req("GET / HTTP/1.1", "Host: user@h\r\n"),
     {.error = HeadError::MalformedHost}},
    {"malformed_host_http10",
     req("GET / HTTP/1.0", "Host: a\"b\r\n"),
     {.error = HeadError::MalformedHost}},
    {"host_every_allowed_byte",
     req("GET / HTTP/1.1", "Host: azAZ09!$%&'()*+,-.:;=[]_~\r\n"),
     {.host = "azAZ09!$%&'()*+,-.:;=[]_~"}},
    {"host_empty_value", req("GET / HTTP/1.1", "Host:\r\n"), {.host = ""}},
    {"invalid_name_space",
     req("GET / HTTP/1.1", H + "Bad Name: x\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_name_empty",
     req("GET / HTTP/1.1", H + ": x\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_name_at",
     req("GET / HTTP/1.1", H + "a@b: x\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_name_tab_before_colon",
     req("GET / HTTP/1.1", H + "Foo\t: x\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_name_parenthesis",
     req("GET / HTTP/1.1", H + "(x): y\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_name_high_byte",
     req("GET / HTTP/1.1", H + "N\xc3\xa4me: x\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_value_control",
     req("GET / HTTP/1.1", H + "X: a\x01"
                               "b\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_del",
     req("GET / HTTP/1.1", H + "X: a\x7f\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_nul",
     req("GET / HTTP/1.1", H + "X: a\0b\r\n"s),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_cr",
     req("GET / HTTP/1.1", H + "X: a\rb\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_escape",
     req("GET / HTTP/1.1", H + "X: \x1b[0m\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"version_before_missing_host",
     req("GET / HTTP/2.0"),
     {.error = HeadError::UnsupportedVersion}},
    {"version_before_invalid_name",
     req("GET / HTTP/2.0", H + "Bad Name: x\r\n"),
     {.error = HeadError::UnsupportedVersion}},
    {"missing_host_before_invalid_name",
     req("GET / HTTP/1.1", "Bad Name: x\r\n"),
     {.error = HeadError::MissingHost}},
    {"too_many_hosts_before_malformed_host",
     req("GET / HTTP/1.1", "Host: a b\r\nHost: c\r\n"),
     {.error = HeadError::TooManyHosts}},
    {"malformed_host_before_invalid_name",
     req("GET / HTTP/1.1", "Bad Name: x\r\nHost: a b\r\n"),
     {.error = HeadError::MalformedHost}},
    {"malformed_host_before_invalid_value",
     req("GET / HTTP/1.1", "X: \x01\r\nHost: a\x01\r\n"),
     {.error = HeadError::MalformedHost}},
    {"invalid_name_before_invalid_value",
     req("GET / HTTP/1.1", H + "Bad Name: x\r\nX: \x01\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_value_before_unknown_coding",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: gzip\r\nX: \x01\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_before_differing_lengths",
     req("POST / HTTP/1.1", H + "Content-Length: 1\r\nContent-Length: 2\r\nX: \x7f\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_name_before_bad_length",
     req("POST / HTTP/1.1", H + "Content-Length: x\r\nBad Name: y\r\n"),
     {.error = HeadError::InvalidHeaderName}},
    {"invalid_value_in_a_later_length_that_would_collapse",
     req("POST / HTTP/1.1", H + "Content-Length: 7\r\nContent-Length: 7\x0b\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"invalid_value_in_a_later_transfer_encoding",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: \x01\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"length_removed_beside_chunked_still_checked",
     req("POST / HTTP/1.1", H + "Transfer-Encoding: chunked\r\nContent-Length: 5\x01\r\n"),
     {.error = HeadError::InvalidHeaderValue}},
    {"malformed_host_before_invalid_transfer_encoding",
     req("POST / HTTP/1.1", "Host: a b\r\nTransfer-Encoding: \x0b"
                            "chunked\r\n"),
     {.error = HeadError::MalformedHost}},
    {"version_before_invalid_trailer",
     req("POST / HTTP/2.0", H + "Trailer: \x01x\r\n"),
     {.error = HeadError::UnsupportedVersion}},
    {"malformed_line_before_missing_host",
     req("GET / HTTP/1.1", "NoColon\r\n"),
     {.error = HeadError::Malformed}},
};
// Taken together, the rows fix this order: a malformed line, the version, a missing Host, too many
// Hosts, a malformed Host, a bad name, a bad value, and last the codings and lengths. A "Bad Name:
// x" without a Host is thus a MissingHost. Values are checked before fields are merged or removed,
// so a second length of 7 followed by byte 0B is refused even though the first one would have
// stood for both.
INSTANTIATE_TEST_SUITE_P(Refusal, RequestHead, ::testing::ValuesIn(kRefusal), caseName);

// A byte 00-1F other than tab, or 7F, in the value of any field, the fields that leave
// the table or frame the body included, gets the "invalid header value" refusal, at
// the value's start and at its end alike (trimming takes only spaces and tabs). One
// row per field and byte. LF is not among the bytes: it ends the line.
struct ValueByteCase {
  const char* field;
  const char* value; // a value the head is accepted with
  // Left out in most rows; a row that names HTTP/1.0 is told apart by the suffix in its test name.
  std::string_view version = "HTTP/1.1";
  unsigned char byte = 0;
};

// The byte is printed as a number, since most of these bytes would be unreadable as characters.
void PrintTo(const ValueByteCase& c, std::ostream* os) {
  *os << c.field << " on " << c.version << ", byte " << static_cast<int>(c.byte);
}

// Hyphens are dropped because a test name cannot hold them, and the byte is added as two hex
// digits. Transfer-Encoding on HTTP/1.0 with byte 11 becomes TransferEncoding_http10_0b. Without
// the version the two Transfer-Encoding rows would give the same names.
std::string valueByteName(const ::testing::TestParamInfo<ValueByteCase>& info) {
  std::string name;
  for (const char* p = info.param.field; *p != '\0'; ++p)
    if (*p != '-') name += *p;
  if (info.param.version != "HTTP/1.1") name += "_http10";
  const char* hex = "0123456789abcdef";
  return name + "_" + hex[info.param.byte >> 4] + hex[info.param.byte & 15];
}

class FieldValueByte : public ::testing::TestWithParam<ValueByteCase> {};

TEST_P(FieldValueByte, RefusedWithReason) {
  const ValueByteCase& c = GetParam();
  const std::string line = "POST / " + std::string(c.version);
  // Built from a count and a character so that byte 0 stays in the string; as a C string it would
  // end it.
  const std::string b(1, static_cast<char>(c.byte));
  // The Host line is part of each head, so that a missing Host, which ranks earlier, cannot hide
  // the refusal under test.
  const auto headWith = [&](const std::string& value) {
    return req(line, H + std::string(c.field) + ": " + value + "\r\n");
  };
  {
    // The value alone is accepted, so the byte is what is refused.
    GuardedBuffer g(256);
    http::IncomingRequest r;
    ASSERT_EQ(http::parseRequestHead(g.place(headWith(c.value)), r), HeadError::None);
  }
  // The byte goes before the value, after it, and between two letters. The first two catch a
  // parser that trims too much: taking byte 0B for white space would turn "5" with that byte into
  // a good length. With a CR at the end the line finishes in CR CR LF, and just the last CR
  // belongs to the line end.
  for (const std::string& value : {b + c.value, c.value + b, "a" + b + "b"}) {
    const std::string head = headWith(value);
    GuardedBuffer g(head.size() + 64);
    // Read with the full length means the scanner must not refuse on sight, or the answer would
    // lose its reason.
    EXPECT_EQ(verdictEverySplit(g, head),
              (Verdict{Verdict::Read, head.size(), HeadError::InvalidHeaderValue}))
        << "value \"" << value << "\"";
  }
}

// 9 rows of fields times 31 bytes make 279 cases: 32 bytes from 00 to 1F without tab and LF, plus
// 7F. Transfer-Encoding stands there twice because HTTP/1.0 drops the field, and its value must be
// checked all the same.
std::vector<ValueByteCase> valueByteCases() {
  const ValueByteCase fields[] = {
      {"Transfer-Encoding", "chunked"},
      {"Transfer-Encoding", "chunked", "HTTP/1.0"},
      {"Trailer", "x"},
      {"Content-Length", "5"},
      {"Connection", "close"},
      {"Expect", "100-continue"},
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache"},
      {"X-Any", "v"},
  };
  std::vector<ValueByteCase> out;
  for (const ValueByteCase& f : fields) {
    for (unsigned b = 0; b <= 0x7f; ++b) {
      // Skips 20 to 7E, which are ordinary in a value, and tab, which is allowed there.
      if ((b >= 0x20 && b != 0x7f) || b == '\t' || b == '\n') continue;
      // A copy of the row, so that each byte gets its own case with the same field, value and
      // version.
      ValueByteCase c = f;
      c.byte = static_cast<unsigned char>(b);
      out.push_back(c);
    }
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(EveryField, FieldValueByte, ::testing::ValuesIn(valueByteCases()),
                         valueByteName);

// The exact bytes of each 400 answer.
struct AnswerCase {
  HeadError error;
  // Once in the status line after "HTTP/1.1 " and once as the whole body.
  const char* status; // the status text S, written twice
};

class BadRequestAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BadRequestAnswer, Bytes) {
  const std::string s = GetParam().status;
  // Goes from the error to its reason and from there to the answer, so a change to either text
  // shows up here.
  const http::StockAnswer a = http::stockAnswer(400, http::headErrorReason(GetParam().error));
  EXPECT_TRUE(a.direct);
  // There is no Content-Length. "Connection: close" stands in for it, as the end of the connection
  // marks the end of the body.
  EXPECT_EQ(a.bytes(),
            "HTTP/1.1 " + s +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + s);
}

// Every error but None has a row. Malformed has no reason, so its status ends after "Bad Request"
// without a colon; a new error needs a row with its text.
INSTANTIATE_TEST_SUITE_P(
    Reasons, BadRequestAnswer,
    ::testing::Values(
        AnswerCase{HeadError::Malformed, "400 Bad Request"},
        AnswerCase{HeadError::UnsupportedVersion, "400 Bad Request: unsupported protocol version"},
        AnswerCase{HeadError::MissingHost, "400 Bad Request: missing required Host header"},
        AnswerCase{HeadError::TooManyHosts, "400 Bad Request: too many Host headers"},
        AnswerCase{HeadError::MalformedHost, "400 Bad Request: malformed Host header"},
        AnswerCase{HeadError::InvalidHeaderName, "400 Bad Request: invalid header name"},
        AnswerCase{HeadError::InvalidHeaderValue, "400 Bad Request: invalid header value"}));

// Where a head ends, and which bytes are refused before the head is complete (a bad
// request line or header line) or must be read to the end so that the refusal can
// carry its reason.
struct ScanCase {
  const char* name;
  std::string bytes;
  Verdict::Kind kind;
  // Left at 0 for heads that are waiting or refused, which is what their verdicts hold.
  std::size_t headLength = 0; // when Read; kAll: every byte given
  HeadError error = HeadError::None;
};
// Larger than any string can be, so it cannot clash with a real head length.
constexpr std::size_t kAll = std::string::npos;

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, FindsEndOrFault) {
  const ScanCase& c = GetParam();
  GuardedBuffer g(c.bytes.size() + 64);
  // Turns kAll into the number of bytes given. Rows with bytes after the head must state the
  // length themselves, as the head's length is then less than the input's.
  const std::size_t length = c.headLength == kAll ? c.bytes.size() : c.headLength;
  EXPECT_EQ(verdictEverySplit(g, c.bytes), (Verdict{c.kind, length, c.error}));
}

// 27 bytes: 16 for the request line, 9 for the Host line and 2 for the empty line.
const std::string kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr auto kRead = Verdict::Read;
constexpr auto kWaiting = Verdict::Incomplete;
constexpr auto kRefused = Verdict::Refused;

// A fault that has no reason to report is refused as soon as its line is complete: "GARBAGE" and a
// CRLF is enough. A fault with a reason waits, so "GET / HTTP/2.0" and its CRLF is Incomplete, and
// UnsupportedVersion comes only with the end of the head. The rows ending in "_whole" repeat
// faults with the head's end present, so that the parser, given the head without a scan, has to
// refuse them as well.
const ScanCase kScanCases[] = {
    {"crlf_crlf", kHead, kRead, kAll},
    {"lf_lf", "GET / HTTP/1.1\nHost: h\n\n", kRead, kAll},
    {"no_fields", "GET / HTTP/1.0\r\n\r\n", kRead, kAll},
    {"body_bytes_after_head", kHead + "hello\r\n\r\n", kRead, kHead.size()},
    {"next_request_after_head", kHead + kHead, kRead, kHead.size()},
    {"continuation_line", "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: h\r\n\r\n", kRead, kAll},
    {"long_field_line", req("GET / HTTP/1.1", H + "X: " + std::string(6000, 'x') + "\r\n"), kRead,
     kAll},
    {"nothing_yet", "", kWaiting},
    {"partial_request_line", "GET / HTT", kWaiting},
    {"fields_not_ended", "GET / HTTP/1.1\r\nHost: h\r\n", kWaiting},
    {"cr_of_last_line_end_only", "GET / HTTP/1.1\r\nHost: h\r\n\r", kWaiting},
    {"unsupported_version_waits_for_reason", "GET / HTTP/2.0\r\n", kWaiting},
    {"unsupported_version_read_whole", req("GET / HTTP/2.0", H), kRead, kAll,
     HeadError::UnsupportedVersion},
    {"invalid_name_read_whole", req("GET / HTTP/1.1", H + "Bad Name: x\r\n"), kRead, kAll,
     HeadError::InvalidHeaderName},
    {"invalid_value_read_whole", req("GET / HTTP/1.1", H + "X: \x01\r\n"), kRead, kAll,
     HeadError::InvalidHeaderValue},
    {"garbage_request_line", "GARBAGE\r\n", kRefused},
    {"empty_request_line", "\r\nGET / HTTP/1.1\r\n", kRefused},
    {"bad_version", "GET / HTTP/1.1x\r\n", kRefused},
    {"bad_percent_in_target", "GET /a%zz HTTP/1.1\r\n", kRefused},
    {"bad_request_line_then_fields", "GET /a%zz HTTP/1.1\r\nHost: h\r\n", kRefused},
    {"field_line_without_colon", "GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n", kRefused},
    {"first_field_line_indented", "GET / HTTP/1.1\r\n Host: h\r\n", kRefused},
    {"field_line_without_colon_whole", "GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n\r\n", kRefused},
    {"last_field_line_without_colon_whole", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
     kRefused},
    {"folded_line_without_colon_whole", "GET / HTTP/1.1\r\nHost: h\r\nNo\r\n Colon\r\n\r\n",
     kRefused},
    {"first_field_line_indented_whole", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", kRefused},
    {"bad_request_line_whole", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", kRefused},
};
// Rows that expect waiting or refusal give no length or error; the defaults match those of
// Verdict.
INSTANTIATE_TEST_SUITE_P(Heads, Scanner, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a head, looked for sixteen bytes at a time and the portable way: both
// find the scanner's end wherever it falls around the 16-, 32- and 48-byte blocks,
// after any bytes (NUL, high bytes, a bare CR, an LF without CR, a folded line), and
// neither reads a byte past the buffer.
struct HeadEndCase {
  const char* name;
  std::string tail;   // after the request line, a field line's name and the filler
  // Counted from the start of the tail and including the empty line, so CRLF CRLF ends at 4.
  std::size_t endsAt; // the head's length within tail, or kNoHeadEnd
};
// Not 0, which is what the search functions return when they find no end; the test translates
// between the two.
constexpr std::size_t kNoHeadEnd = std::string::npos;

void PrintTo(const HeadEndCase& c, std::ostream* os) { *os << c.name; }

class HeadEnd : public ::testing::TestWithParam<HeadEndCase> {};

TEST_P(HeadEnd, SameEndBothWaysAtEveryOffset) {
  const HeadEndCase& c = GetParam();
  // Enough for the longest input: 19 bytes of prefix, 70 of filler and 22 of tail make 111.
  GuardedBuffer g(256);
  // The NUL needs the s suffix: as a plain literal it would give an empty string and no filler at
  // all. The CR puts a run of bare CRs right before the tail, where a search could take one of
  // them for part of an empty line.
  const std::string fillers[] = {"a", "\0"s, "\xff", "\r", "\t"};
  for (const std::string& fill : fillers) {
    // The tail starts at offsets 19 to 89, so each ending is met at every position within a
    // 16-byte block, including those where it is cut in two by a block's edge. As the input ends
    // at the guard page, its alignment shifts along with its length.
    for (std::size_t k = 0; k <= 70; ++k) {
      std::string filler;
      for (std::size_t i = 0; i < k; ++i) filler += fill;
      const std::string prefix = "GET / HTTP/1.1\r\nX: " + filler;
      const std::string bytes = prefix + c.tail;
      // For CRLF CRLF without filler this is 19 + 4 = 23. A tail without an end must give 0 from
      // all the functions.
      const std::size_t want = c.endsAt == kNoHeadEnd ? 0 : prefix.size() + c.endsAt;
      SCOPED_TRACE(::testing::Message() << "filler " << k << " x " << int(fill[0]));
      EXPECT_EQ(http::findHeadEndVector(g.place(bytes)), want);
      EXPECT_EQ(http::findHeadEndPortable(g.place(bytes)), want);
      EXPECT_EQ(http::findHeadEnd(g.place(bytes)), want);
      // Every shorter buffer holds no end, or the same one.
      for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        // With an end at 23, a cut at 22 must give 0 and a cut at 23 must give 23 again. This also
        // brings the guard page up against each byte in turn, so a block read past the end is
        // caught at every length.
        const std::size_t shorter = want != 0 && want <= cut ? want : 0;
        ASSERT_EQ(http::findHeadEndVector(g.place(std::string_view(bytes).substr(0, cut))), shorter)
            << "cut at " << cut;
        ASSERT_EQ(http::findHeadEndPortable(g.place(std::string_view(bytes).substr(0, cut))),
                  shorter)
            << "cut at " << cut;
      }
      HeadScanner s;
      // The scanner also judges the lines. It may refuse an input on sight, for a line without a
      // colon say, and then has no length to compare, whereas the searches look at nothing but
      // line ends.
      if (s.scan(g.place(bytes)) == HeadScanner::State::Complete) {
        EXPECT_EQ(s.headLength(), want);
      }
    }
  }
}

// A head ends at an LF followed directly by another LF or by CR LF. So CR LF CR CR LF has no end,
// as its second line holds a CR, but one more LF ends it at 6. A space makes a line non-empty too.
// When the bytes hold several ends, as with a body or a second request behind the head, the first
// one counts.
const HeadEndCase kHeadEndCases[] = {
    {"crlf_crlf", "\r\n\r\n", 4},
    {"lf_lf", "\n\n", 2},
    {"crlf_lf", "\r\n\n", 3},
    {"lf_crlf", "\n\r\n", 3},
    {"then_body", "\r\n\r\nbody\r\n\r\n", 4},
    {"then_next_head", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4},
    {"line_end_only", "\r\n", kNoHeadEnd},
    {"cr_without_lf", "\r\n\r", kNoHeadEnd},
    {"two_crs_are_no_empty_line", "\r\n\r\r\n", kNoHeadEnd},
    {"cr_lf_cr_cr_lf_then_end", "\r\n\r\r\n\n", 6},
    {"space_line_is_no_empty_line", "\r\n \r\n", kNoHeadEnd},
    {"folded_line_then_end", "\r\n more\r\n\r\n", 11},
    {"nul_and_high_bytes_line", "\r\nY: \0\x80\xff\r\n\r\n"s, 12},
    {"cr_cr_lf_lf", "\r\r\n\n", 4},
    {"nothing", "", kNoHeadEnd},
};
INSTANTIATE_TEST_SUITE_P(Tricky, HeadEnd, ::testing::ValuesIn(kHeadEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The request line itself may be empty: its line end does not end the head.
TEST(HeadEndTest, FromTheFirstByte) {
  GuardedBuffer g(64);
  // An end takes two line ends in a row, even at the very start: CRLF alone gives 0, although the
  // line before it is empty, and LF LF gives 2. The short inputs also check that looking back or
  // ahead from the first byte stays inside the buffer.
  const std::pair<std::string, std::size_t> rows[] = {
      {"", 0},       {"\n", 0},     {"\r\n", 0}, {"\n\n", 2}, {"\r\n\r\n", 4},
      {"\n\r\n", 3}, {"\r\n\n", 3}, {"\r", 0},   {"\n\r", 0}, {"x\n\n", 3},
  };
  for (const auto& [bytes, want] : rows) {
    // PrintToString writes the control bytes as escapes, so a failing row can be told from the
    // others.
    EXPECT_EQ(http::findHeadEndVector(g.place(bytes)), want) << testing::PrintToString(bytes);
    EXPECT_EQ(http::findHeadEndPortable(g.place(bytes)), want) << testing::PrintToString(bytes);
  }
}

} // namespace
