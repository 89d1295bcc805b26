// The HAR writer of hithere-dumps: each kind of request as an entry that a HAR
// 1.2 reader takes (every member HAR requires, of the type it requires), with
// its method, URL, headers, query and body read back; several entries as one
// document; a large body passed in bounded pieces; the live view's kept body.

#include "dumps/body_store.hpp"
#include "dumps/dump_har.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/web_view.hpp"
#include "server/core/dump_stream.hpp"

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace json = boost::json;
using Kind = http::DumpStreamReader::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Member = std::pair<const char*, json::kind>;
using namespace std::string_literals;

// The HAR document of every dump in a stream, as hithere-dumps --har writes it.
std::string harOf(std::string_view stream, const dumps::DumpOrigin& origin,
                  const std::function<void(std::string&)>& spill = {}) {
  // The whole stream is pushed and declared finished before the first event is taken, so the loop
  // only drains the reader.
  http::DumpStreamReader reader;
  reader.push(stream);
  reader.finish();
  dumps::BodyStore body;
  dumps::HarWriter har;
  std::string out;
  har.begin(out);
  // Handed to the writer to call whenever its output may be passed on. Without a spill function it
  // does nothing and the document gathers in out.
  const std::function<void()> spillOut = [&] {
    if (spill) spill(out);
  };
  bool inDump = false; // between a dump's head and its end
  // The bound ends the test if the reader should keep giving events without reaching its end.
  for (int events = 0; events < 100000; ++events) {
    auto e = reader.next();
    if (e.kind == Kind::Finished || e.kind == Kind::NeedMore) break;
    // Cleared at a head and not after an end, so what a cut dump left in the store cannot leak
    // into the next entry.
    if (e.kind == Kind::Head) {
      body.clear();
      inDump = true;
    }
    if (e.kind == Kind::Body) {
      // A true result counts as a failure here, both for the store's append and for the writer's
      // entry below.
      EXPECT_FALSE(body.append(e.data));
    }
    // A fault outside a dump is no entry; one inside is the entry of a cut dump.
    if (e.kind == Kind::End || (e.kind == Kind::Error && inDump)) {
      inDump = false;
      // One entry is written when its dump is complete, from the head the reader still holds and
      // the body gathered so far. The last argument marks the dump as cut.
      EXPECT_FALSE(har.entry(reader.head(), 1, origin, dumps::harBody(body), out, spillOut,
                             e.kind == Kind::Error));
    }
  }
  // Closes the document. With a spill function that empties out, the string returned is only what
  // came after the last spill, and the caller has to put the pieces together.
  har.end(out);
  return out;
}

// The bytes a HAR string stands for: its text, or the base64 member beside it.
std::string bytesOf(const json::object& o, std::string_view key);

// Written out here so that the encoder under test is not checked by its own counterpart. Each
// letter adds 6 bits, and a byte is taken as soon as 8 are there: "YWI=" gives 18 bits, hence "ab"
// with 2 bits dropped.
std::string decodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : s) {
    const int v = value(c);
    // Padding ends the decoding, and so does any other foreign character. Padding in the middle of
    // a text therefore yields too few bytes, and the comparison with the expected body fails.
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      // Older bits are left in the accumulator and shifted out at its top, which is well defined
      // for an unsigned; the mask picks the 8 bits that count.
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return out;
}

// The exact bytes sit beside the plain member under a name with a leading underscore: "url" has
// "_url_base64", while "_target", which already starts with one, has "_target_base64". Without
// that member the plain string is itself exact. A missing key throws and so fails the test.
std::string bytesOf(const json::object& o, std::string_view key) {
  std::string exact = key.starts_with('_') ? "" : "_";
  exact += key;
  exact += "_base64";
  if (const auto* b = o.if_contains(exact)) return decodeBase64(b->as_string());
  return std::string(o.at(key).as_string());
}

// Order and repeated names are kept, since headers and query parameters are compared as lists and
// not as maps.
Pairs pairsOf(const json::value& list) {
  Pairs out;
  for (const json::value& v : list.as_array())
    out.emplace_back(bytesOf(v.as_object(), "name"), bytesOf(v.as_object(), "value"));
  return out;
}

// Every member HAR 1.2 requires of an entry, with its type; the failures.
std::vector<std::string> requiredMembers(const json::object& entry) {
  // Failures are gathered as names instead of being asserted one by one, so a test can compare the
  // list with an empty one and show every missing member at once.
  std::vector<std::string> missing;
  auto need = [&](const json::object& o, std::string_view where, std::string_view key,
                  json::kind kind) {
    const json::value* v = o.if_contains(key);
    // An int64 in the tables below stands for any JSON number, because the parser picks the kind
    // by the value: 5 becomes an int64 and 0.5 a double.
    const bool number = kind == json::kind::int64 && v != nullptr &&
                        (v->is_int64() || v->is_uint64() || v->is_double());
    if (v == nullptr || (v->kind() != kind && !number))
      missing.push_back(std::string(where) + "." + std::string(key));
  };
  using K = json::kind;
  for (auto [key, kind] : std::initializer_list<Member>{{"startedDateTime", K::string},
                                                        {"time", K::int64},
                                                        {"request", K::object},
                                                        {"response", K::object},
                                                        {"cache", K::object},
                                                        {"timings", K::object}})
    need(entry, "entry", key, kind);
  // The code below reaches into request, response and timings without asking again, which would
  // throw if one were absent or of another type.
  if (!missing.empty()) return missing;
  const json::object& rq = entry.at("request").as_object();
  for (auto [key, kind] : std::initializer_list<Member>{{"method", K::string},
                                                        {"url", K::string},
                                                        {"httpVersion", K::string},
                                                        {"cookies", K::array},
                                                        {"headers", K::array},
                                                        {"queryString", K::array},
                                                        {"headersSize", K::int64},
                                                        {"bodySize", K::int64}})
    need(rq, "request", key, kind);
  // Name and value are required even where a base64 member carries the exact bytes, as an ordinary
  // HAR reader knows only the plain ones.
  for (const char* list : {"headers", "queryString"})
    if (const auto* l = rq.if_contains(list); l && l->is_array())
      for (const json::value& v : l->as_array()) {
        need(v.as_object(), list, "name", K::string);
        need(v.as_object(), list, "value", K::string);
      }
  // Absence of postData is no failure, since a request may have no body; once it is there, its
  // type and text must be too.
  if (const auto* post = rq.if_contains("postData")) {
    need(post->as_object(), "postData", "mimeType", K::string);
    need(post->as_object(), "postData", "text", K::string);
  }
  const json::object& rs = entry.at("response").as_object();
  for (auto [key, kind] : std::initializer_list<Member>{{"status", K::int64},
                                                        {"statusText", K::string},
                                                        {"httpVersion", K::string},
                                                        {"cookies", K::array},
                                                        {"headers", K::array},
                                                        {"content", K::object},
                                                        {"redirectURL", K::string},
                                                        {"headersSize", K::int64},
                                                        {"bodySize", K::int64}})
    need(rs, "response", key, kind);
  if (const auto* c = rs.if_contains("content"); c && c->is_object()) {
    need(c->as_object(), "content", "size", K::int64);
    need(c->as_object(), "content", "mimeType", K::string);
  }
  for (const char* t : {"send", "wait", "receive"}) {
    need(entry.at("timings").as_object(), "timings", t, K::int64);
    // The lookup by name throws for an absent member, so the sign is checked only while nothing
    // has been found missing.
    if (missing.empty() && entry.at("timings").at(t).to_number<double>() < 0)
      missing.push_back(std::string("timings.") + t + " >= 0");
  }
  return missing;
}

// The document's entries, after checking its log.
json::array entriesOf(const std::string& doc) {
  // Parsing with an error code lets a broken document be printed in the failure. The empty array
  // returned then also trips the size check of a caller that expects entries.
  json::error_code ec;
  json::value v = json::parse(doc, ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << doc;
  if (ec) return {};
  const json::object& log = v.at("log").as_object();
  EXPECT_EQ(log.at("version").as_string(), "1.2");
  EXPECT_EQ(log.at("creator").at("name").as_string(), "hithere-dumps");
  EXPECT_TRUE(log.at("creator").at("version").is_string());
  return log.at("entries").as_array();
}

// What postData has to say. A body that is not valid UTF-8 is expected as base64 with base64 set,
// other bodies as plain text.
struct PostData {
  std::string mimeType;
  std::string body; // the bytes, decoded from base64 where encoding says so
  bool base64 = false;
  // Empty means that the member must be absent, which differs from a form with an empty list of
  // parameters.
  std::optional<Pairs> params;
};

// One dump and the entry expected from it. The strings hold raw bytes and are compared through
// bytesOf, so they need not be valid UTF-8.
struct EntryCase {
  std::string name;
  std::string dump;
  // Microseconds since 1970: 1798837968123456 must read as 2027-01-01T21:12:48.123456Z. With
  // kNoTime the entry still needs a start time, as HAR requires one, and gets 1970.
  std::int64_t received;
  std::string startedDateTime;
  std::string method, url, version;
  Pairs headers, query;
  std::optional<PostData> post;
  // Counts the bytes of the body after chunked coding is undone, so the chunks "abc" and "de" make
  // 5.
  std::uint64_t bodySize = 0;
};

TEST(Har, EachKindOfRequestReadsBack) {
  // Holds an empty line of its own, so a reader that looked for line ends in the body instead of
  // counting bytes would cut it. The s suffix keeps the NUL at the front from ending the literal.
  const std::string binary = "\x00\x01\xff\xfe\r\n\r\nbin"s;
  // Covers the decoding of forms: "x+y%26z" becomes "x y&z", "c" has no equals sign and gets an
  // empty value, the empty piece between the two ampersands is dropped, and the bad escape "%zz"
  // stays as it is.
  const std::string form = "a=1&b=x+y%26z&c&&d=%zz";
  // Quotes and a backslash that must be escaped again inside the JSON string, along with a
  // two-byte UTF-8 letter that must not push the body into base64.
  const std::string js = "{\"a\": \"\xc3\xa9\\n\"}";
  auto length = [](const std::string& body) { return std::to_string(body.size()); };
  // Each dump is the request as received with two newlines after it, which belong to the dump and
  // not to the body.
  const std::vector<EntryCase> cases = {
      {"get with query",
       "GET /World?k=hi&a=b%20c+d&flag HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "GET",
       "http://example.com/World?k=hi&a=b%20c+d&flag",
       "HTTP/1.1",
       {{"Host", "example.com"}, {"User-Agent", "t"}},
       {{"k", "hi"}, {"a", "b c d"}, {"flag", ""}},
       std::nullopt},
      {"form body",
       "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: " + length(form) +
           "\r\nContent-Type: "
           "application/x-www-form-urlencoded; charset=utf-8\r\n\r\n" +
           form + "\n\n",
       1798837968123456,
       "2027-01-01T21:12:48.123456Z",
       "POST",
       "http://h/f",
       "HTTP/1.1",
       {{"Host", "h"},
        {"Content-Length", length(form)},
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       {},
       PostData{"application/x-www-form-urlencoded; charset=utf-8", form, false,
                Pairs{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"d", "%zz"}}},
       form.size()},
      {"json body",
       "PUT /api?echostr=x HTTP/1.1\r\nHost: h:8080\r\nContent-Length: " + length(js) +
           "\r\nContent-Type: application/json\r\n\r\n" + js + "\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "PUT",
       "http://h:8080/api?echostr=x",
       "HTTP/1.1",
       {{"Host", "h:8080"}, {"Content-Length", length(js)}, {"Content-Type", "application/json"}},
       {{"echostr", "x"}},
       PostData{"application/json", js, false, {}},
       js.size()},
      {"binary body",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(binary.size()) +
           "\r\n\r\n" + binary + "\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "POST",
       "http://h/up",
       "HTTP/1.1",
       {{"Host", "h"}, {"Content-Length", std::to_string(binary.size())}},
       {},
       PostData{"", binary, true, {}},
       binary.size()},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n"
       "0\r\nX-T: 1\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "POST",
       "http://h/c",
       "HTTP/1.1",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       {},
       PostData{"", "abcde", false, {}},
       5},
      {"no host",
       "GET /p?x=1 HTTP/1.0\r\nAccept: */*\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "GET",
       "http://no-host.invalid/p?x=1",
       "HTTP/1.0",
       {{"Accept", "*/*"}},
       {{"x", "1"}},
       std::nullopt},
      {"absolute-form target",
       "GET http://other.example:8080/x?y=1 HTTP/1.1\r\nHost: other.example:8080\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "GET",
       "http://other.example:8080/x?y=1",
       "HTTP/1.1",
       {{"Host", "other.example:8080"}},
       {{"y", "1"}},
       std::nullopt},
      {"asterisk-form target",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "OPTIONS",
       "http://h",
       "HTTP/1.1",
       {{"Host", "h"}},
       {},
       std::nullopt},
      {"non-UTF-8 names and values",
       "GET /q?n%FF=v%FE HTTP/1.1\r\nHost: h\xe9\r\nX-Bin: a\xff\x80z\r\nX-\xc3\xa9: "
       "\xc3\xa9\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "GET",
       "http://h\xe9/q?n%FF=v%FE",
       "HTTP/1.1",
       {{"Host", "h\xe9"}, {"X-Bin", "a\xff\x80z"}, {"X-\xc3\xa9", "\xc3\xa9"}},
       {{"n\xff", "v\xfe"}},
       std::nullopt},
      {"redacted fields stay redacted",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\nCookie: [redacted]\r\n\r\n\n\n",
       1798837968000001,
       "2027-01-01T21:12:48.000001Z",
       "GET",
       "http://h/",
       "HTTP/1.1",
       {{"Host", "h"}, {"Authorization", "[redacted]"}, {"Cookie", "[redacted]"}},
       {},
       std::nullopt},
      {"empty body with a length",
       "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n\n\n",
       dumps::kNoTime,
       "1970-01-01T00:00:00.000000Z",
       "POST",
       "http://h/e",
       "HTTP/1.1",
       {{"Host", "h"}, {"Content-Length", "0"}},
       {},
       PostData{"", "", false, {}},
       0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = harOf(c.dump, {"requests.log", "requests.log", c.received});
    const json::array entries = entriesOf(doc);
    ASSERT_EQ(entries.size(), 1u) << doc;
    const json::object& e = entries[0].as_object();
    EXPECT_EQ(requiredMembers(e), std::vector<std::string>{}) << doc;
    EXPECT_EQ(e.at("startedDateTime").as_string(), c.startedDateTime);
    // The 1970 start time alone cannot be told from a real one, so _received is null when the time
    // is unknown and repeats the start time otherwise.
    if (c.received == dumps::kNoTime) EXPECT_TRUE(e.at("_received").is_null());
    else EXPECT_EQ(e.at("_received").as_string(), c.startedDateTime);
    const json::object& rq = e.at("request").as_object();
    EXPECT_EQ(bytesOf(rq, "method"), c.method);
    EXPECT_EQ(bytesOf(rq, "url"), c.url);
    EXPECT_EQ(bytesOf(rq, "httpVersion"), c.version);
    EXPECT_EQ(pairsOf(rq.at("headers")), c.headers);
    EXPECT_EQ(pairsOf(rq.at("queryString")), c.query);
    // Holds for the case with a Cookie header too: the header stays in the list of headers and is
    // not split into cookies.
    EXPECT_TRUE(rq.at("cookies").as_array().empty());
    EXPECT_EQ(rq.at("bodySize").to_number<std::uint64_t>(), c.bodySize);
    const json::value* post = rq.if_contains("postData");
    // Stops at a mismatch, because the lines after it use the member and the expected value
    // together.
    ASSERT_EQ(post != nullptr, c.post.has_value()) << doc;
    if (!post) continue;
    const json::object& p = post->as_object();
    EXPECT_EQ(bytesOf(p, "mimeType"), c.post->mimeType);
    EXPECT_EQ(p.contains("encoding"), c.post->base64);
    if (c.post->base64) {
      EXPECT_EQ(p.at("encoding").as_string(), "base64");
    }
    const std::string text(p.at("text").as_string());
    // The body does not follow the scheme of bytesOf: its text member holds the base64 itself and
    // the encoding member says so.
    EXPECT_EQ(c.post->base64 ? decodeBase64(text) : text, c.post->body);
    EXPECT_EQ(p.contains("params"), c.post->params.has_value());
    if (c.post->params) {
      EXPECT_EQ(pairsOf(p.at("params")), *c.post->params);
    }
  }
}

// The separators between entries and the mark on a cut dump are at stake: none, one and three
// entries must each parse as one document.
TEST(Har, EntriesMakeOneDocumentAndACutDumpIsMarked) {
  const std::string one = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n\n\n";
  // Announces 9 bytes but ends after 3, so the reader reports an error inside the dump and not an
  // end.
  const std::string cut = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc";
  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    std::string stream;
    for (int i = 0; i < count; ++i) stream += one;
    // An origin with no file name gives a null _file, while _source still names where the dump
    // came from.
    const json::array entries = entriesOf(harOf(stream, {{}, "standard input", dumps::kNoTime}));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    for (const json::value& e : entries) {
      EXPECT_TRUE(e.at("_file").is_null());
      EXPECT_EQ(e.at("_source").as_string(), "standard input");
      EXPECT_FALSE(e.as_object().contains("_cut"));
    }
  }
  const json::array entries = entriesOf(harOf(one + cut, {{}, "standard input", dumps::kNoTime}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("_cut"), true);
  EXPECT_EQ(entries[1].at("request").at("postData").at("text").as_string(), "abc");
  // The size is that of the 3 bytes that arrived, not of the 9 announced.
  EXPECT_EQ(entries[1].at("request").at("bodySize").to_number<int>(), 3);
}

TEST(Har, ALargeBodyPassesInBoundedPieces) {
  // Past the store's memory bound (the body goes to its file), in text and in
  // base64; every spill empties the output, as the tool's output does.
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text);
    // Three times the bound leaves a remainder of 1 after division by 3, since 7 does, so the
    // base64 text has to end in padding. Pieces encoded on the way must not add padding of their
    // own.
    const std::size_t size = dumps::BodyStore::kMemoryBound * 3 + 7;
    std::string body(size, 'a');
    // Marks 4,099 bytes apart fall at a different place in each block of a round size, so pieces
    // that are lost, repeated or swapped show up. The 0xff bytes make the body invalid as UTF-8
    // and so force base64.
    for (std::size_t i = 0; i < size; i += 4099) body[i] = static_cast<char>(text ? 'z' : 0xff);
    const std::string stream =
        "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
        body + "\n\n";
    std::string written;
    std::size_t most = 0;
    // The spill takes over all that has been written and empties the string, so written grows to
    // the whole document but for the tail that harOf returns. The largest size seen at a spill is
    // kept for the check at the end.
    const std::string tail =
        harOf(stream, {{}, "standard input", dumps::kNoTime}, [&](std::string& out) {
          most = std::max(most, out.size());
          written += out;
          out.clear();
        });
    const json::array entries = entriesOf(written + tail);
    ASSERT_EQ(entries.size(), 1u);
    const std::string got(entries[0].at("request").at("postData").at("text").as_string());
    EXPECT_EQ(text ? got : decodeBase64(got), body);
    // The writer hands its output over in pieces of at most its piece size (and
    // the escapes of one): never the whole body at once.
    EXPECT_LT(most, 512u << 10);
  }
}

// What a reader of the dump stream sees of each dump (a dump cut short too):
// method, target, header lines and body.
struct Read {
  // Raw bytes as the reader gives them. The entry has to yield the same ones through bytesOf,
  // whichever form the writer chose for them.
  std::string method, target;
  Pairs headers;
  std::string body;
  // Compares all members in one go, which lets a whole request be checked by a single expectation.
  bool operator==(const Read&) const = default;
};

// The expected side of the test below. It takes the requests from the same reader that harOf uses
// but goes nowhere near the HAR writer, so a difference between the two points at the writer.
std::vector<Read> readDumps(std::string_view stream) {
  http::DumpStreamReader reader;
  reader.push(stream);
  reader.finish();
  std::vector<Read> out;
  std::string body;
  for (int events = 0; events < 100000; ++events) {
    auto e = reader.next();
    if (e.kind == Kind::Finished || e.kind == Kind::NeedMore) break;
    if (e.kind == Kind::Head) body.clear();
    if (e.kind == Kind::Body) body.append(e.data);
    if (e.kind == Kind::End) {
      const http::DumpHead& h = reader.head();
      // Copies are made here because the head and the body string are used again for the next
      // dump.
      Read r{std::string(h.method()), std::string(h.target()), {}, body};
      for (const http::DumpField& f : h.fields)
        r.headers.emplace_back(std::string(h.name(f)), std::string(h.value(f)));
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(Har, HostileBytesSurviveAsExactBytes) {
  // Dumps of every byte in names, values, targets and bodies, in a seeded
  // pseudo-random mix: the document is JSON with every member HAR requires, and
  // every byte of each request comes back from it.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  auto bytes = [&](std::size_t most, bool anyByte) {
    // The length runs from 0 to most inclusive, so empty pieces turn up as well.
    std::string s(next() % (most + 1), '\0');
    for (char& c : s) {
      const auto b = static_cast<unsigned char>(next());
      // Field values and targets hold no CR or LF (a dump's lines end there).
      c = static_cast<char>(anyByte ? b : (b == '\r' || b == '\n' || b == ' ' ? 'x' : b));
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string stream;
    for (int n = 0; n < 4; ++n) {
      std::string target = "/";
      target += bytes(40, false);
      // Bytes from 0x80 up are left in, so most targets are not valid UTF-8 and need their base64
      // member.
      for (char& c : target)
        // No controls, spaces or bad %-escapes: the service takes no such target.
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f || c == '%') c = '-';
      // GET and POST alternate, and both kinds get a body, so the writer cannot decide by the
      // method whether there is one.
      stream +=
          (n % 2 ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: h" + bytes(8, false) + "\r\n";
      for (int f = 0; f < 3; ++f) {
        std::string value = bytes(30, false);
        for (char& c : value)
          if (c == '\0' || c == '\t') c = '~';
        // The v at each end keeps the random bytes away from the edges of the value, where white
        // space might be trimmed.
        stream += "X-F" + std::to_string(f) + ": v" + value + "v\r\n";
      }
      // Any byte may occur here, line ends included, since the length given in the head settles
      // where the body stops.
      const std::string body = bytes(300, true);
      stream += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\n\n";
    }
    const std::vector<Read> want = readDumps(stream);
    ASSERT_EQ(want.size(), 4u) << "the dumps made here are all well formed";
    const json::array entries = entriesOf(harOf(stream, {{}, "standard input", dumps::kNoTime}));
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json::object& e = entries[i].as_object();
      EXPECT_EQ(requiredMembers(e), std::vector<std::string>{});
      const json::object& rq = e.at("request").as_object();
      // Stays empty when the entry has no postData, which matches a random body of length 0.
      std::string body;
      if (const auto* p = rq.if_contains("postData")) {
        const std::string text(p->at("text").as_string());
        body = p->as_object().contains("encoding") ? decodeBase64(text) : text;
      }
      // The target is compared through _target and not the URL, as the URL has the host joined to
      // it. The outer parentheses keep the commas in the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(
          (Read{bytesOf(rq, "method"), bytesOf(e, "_target"), pairsOf(rq.at("headers")), body}),
          want[i]);
    }
  }
}

TEST(Har, TheViewsEntryHoldsTheKeptBodyAndSaysSo) {
  dumps::WebView view;
  http::DumpStreamReader reader;
  const std::string dump = "POST /p?a=1 HTTP/1.1\r\nHost: h\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nx=1\n\n";
  reader.push(dump);
  reader.finish();
  // The head must have been read before it can be handed to the view; both entries below are made
  // from this one.
  ASSERT_EQ(reader.next().kind, Kind::Head);
  // The number after the kept bytes is the size of the whole body. Here they agree at 3, while the
  // next call keeps 2 bytes of 3,000 and so makes a truncated entry.
  view.add(reader.head(), 4, "x=1", 3, {}, 0, {"r.log", "r.log", 1798837968123456});
  view.add(reader.head(), 5, "x=", 3000, {}, 0, {{}, "standard input", dumps::kNoTime});
  dumps::HarWriter har;
  std::string doc;
  har.begin(doc);
  EXPECT_TRUE(view.appendHarEntry(4, har, doc));
  // Nothing was added under 6. The call has to report that and leave the document as it was, since
  // a stray separator would break the parse below.
  EXPECT_FALSE(view.appendHarEntry(6, har, doc));
  EXPECT_TRUE(view.appendHarEntry(5, har, doc));
  har.end(doc);
  const json::array entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 2u);
  const json::value& whole = entries[0];
  EXPECT_EQ(whole.at("_seq").to_number<int>(), 4);
  EXPECT_EQ(whole.at("startedDateTime").as_string(), "2027-01-01T21:12:48.123456Z");
  EXPECT_EQ(whole.at("_file").as_string(), "r.log");
  EXPECT_FALSE(whole.at("request").at("postData").as_object().contains("_truncated"));
  EXPECT_EQ(pairsOf(whole.at("request").at("postData").at("params")), (Pairs{{"x", "1"}}));
  const json::value& kept = entries[1];
  EXPECT_EQ(kept.at("_seq").to_number<int>(), 5);
  // The full size is given although only 2 bytes were kept, so a reader can tell how much is
  // missing.
  EXPECT_EQ(kept.at("request").at("bodySize").to_number<int>(), 3000);
  const json::object& post = kept.at("request").at("postData").as_object();
  EXPECT_EQ(post.at("_truncated"), true);
  EXPECT_EQ(post.at("text").as_string(), "x=");
  // The parameters of a part of a form would not be the form's.
  EXPECT_FALSE(post.contains("params"));
}

} // namespace
