// Request heads: the input is what a client sends, its writes separated by
// "\n--MARK--\n". The head is scanned as those writes arrive, in one piece, and split
// at two points taken from the input; all must reach the same verdict, and so must the
// parser alone on the head whose end findHeadEnd finds (looked for both ways). A head
// that is read is parsed, and an accepted one must satisfy every rule for the fields.

#include "fuzz_check.hpp"
#include "server/core/request_head.hpp"
#include "server/core/stock_answer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::HeadError;
using http::HeadScanner;

constexpr std::string_view kMark = "\n--MARK--\n";

// The connection's verdict: still waiting, refused with a plain 400, or a head of
// headLength bytes that the parser turned into error (never Malformed).
struct Verdict {
  enum Kind { Waiting, Refused, Read } kind = Waiting;
  std::size_t headLength = 0;
  HeadError error = HeadError::None;
  bool operator==(const Verdict&) const = default;
};

Verdict finish(std::string_view stream, HeadScanner& s, HeadScanner::State st) {
  if (st == HeadScanner::State::Incomplete) return {};
  if (st == HeadScanner::State::Malformed) return {Verdict::Refused};
  FUZZ_CHECK(s.headLength() > 0 && s.headLength() <= stream.size());
  ExactCopy head(stream.substr(0, s.headLength()));
  http::IncomingRequest r;
  const HeadError e = http::parseRequestHead(head.view(), r);
  if (e == HeadError::Malformed) return {Verdict::Refused};
  return {Verdict::Read, s.headLength(), e};
}

// Scans the stream as reads that end at each of ends (ascending, the last one the
// stream's size); each read sees everything so far in a block of its exact size.
Verdict scanReads(std::string_view stream, const std::vector<std::size_t>& ends) {
  HeadScanner s;
  for (std::size_t end : ends) {
    ExactCopy seen(stream.substr(0, end));
    const auto st = s.scan(seen.view());
    if (st != HeadScanner::State::Incomplete) return finish(stream, s, st);
  }
  return {};
}

bool hasCtl(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// What every accepted head must look like.
void checkAccepted(const http::IncomingRequest& r) {
  const bool preface = r.method == "PRI" && r.target == "*" && r.major == 2 && r.minor == 0;
  FUZZ_CHECK(r.method.find(' ') == std::string::npos);
  FUZZ_CHECK(r.target.find(' ') == std::string::npos && !r.target.empty());
  FUZZ_CHECK(r.major == 1 || preface);
  FUZZ_CHECK(r.minor >= 0 && r.minor <= 1'000'000);

  if (r.target == "*") FUZZ_CHECK(r.url.path == "*");
  if (auto q = r.target.find('?');
      q != std::string::npos && !r.url.authorityForm && r.target != "*")
    FUZZ_CHECK(r.url.rawQuery == r.target.substr(q + 1));
  if (!r.url.host.empty()) FUZZ_CHECK(r.host == r.url.host);

  FUZZ_CHECK(r.transferCodings.empty() ||
             (r.transferCodings.size() == 1 && r.transferCodings[0] == "chunked"));
  if (r.major == 1 && r.minor == 0) FUZZ_CHECK(r.transferCodings.empty());
  if (r.chunked()) FUZZ_CHECK(!r.contentLength.has_value());
  else FUZZ_CHECK(r.contentLength.has_value() && *r.contentLength >= 0);
  if (r.chunked() && r.method == "HEAD") FUZZ_CHECK(r.ambiguousFraming);

  const http::HeaderTable& h = r.header;
  FUZZ_CHECK(!h.has("Host") && !h.has("Transfer-Encoding") && !h.has("Trailer"));
  if (const http::HeaderField* cl = h.find("Content-Length")) {
    FUZZ_CHECK(!r.chunked() && cl->values.size() == 1 && !cl->values[0].empty());
    for (char c : cl->values[0]) FUZZ_CHECK(c >= '0' && c <= '9');
  }
  for (const http::HeaderField& f : h) {
    FUZZ_CHECK(http::isToken(f.name) && http::canonicalHeaderName(f.name) == f.name);
    FUZZ_CHECK(!f.values.empty());
    std::size_t same = 0;
    for (const http::HeaderField& g : h) same += g.name == f.name;
    FUZZ_CHECK(same == 1);
    // (Surrounding blanks are not checked: a continuation line of blanks only adds the
    // joining space to a value.)
    for (const std::string& v : f.values) FUZZ_CHECK(!hasCtl(v));
  }
  if (const std::string* p = h.first("Pragma"); p != nullptr && *p == "no-cache")
    FUZZ_CHECK(h.has("Cache-Control"));

  const http::HeaderField* conn = h.find("Connection");
  const bool wantClose =
      http::valuesHaveToken(conn, "close") ||
      (r.major == 1 && r.minor == 0 && !http::valuesHaveToken(conn, "keep-alive"));
  if (!preface) FUZZ_CHECK(r.close == wantClose);
  // The head reader folds the close flag and an ambiguous framing into the verdict.
  FUZZ_CHECK(r.persistence.keep() == !(r.close || r.ambiguousFraming));
}

void checkAnswer(HeadError e) {
  const std::string a(http::stockAnswer(400, http::headErrorReason(e)).bytes());
  const std::string_view headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const auto mid = a.find(headers);
  FUZZ_CHECK(a.starts_with("HTTP/1.1 400 Bad Request") && mid != std::string::npos);
  FUZZ_CHECK(a.substr(9, mid - 9) == a.substr(mid + headers.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The stream without its marks, and where each of the client's writes ends.
  std::string stream;
  std::vector<std::size_t> writes;
  for (std::size_t at = 0;;) {
    const auto mark = input.find(kMark, at);
    stream.append(
        input.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
    if (mark == std::string_view::npos) break;
    writes.push_back(stream.size());
    at = mark + kMark.size();
  }
  writes.push_back(stream.size());

  const Verdict whole = scanReads(stream, {stream.size()});
  FUZZ_CHECK(scanReads(stream, writes) == whole);
  if (!stream.empty()) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : stream) hash = (hash ^ c) * 1099511628211ull;
    std::size_t a = hash % stream.size(), b = (hash >> 32) % stream.size();
    if (a > b) std::swap(a, b);
    FUZZ_CHECK(scanReads(stream, {a, b, stream.size()}) == whole);
  }

  // A stream already whole in the buffer: only the head's end is looked for (the
  // vector and the portable way must agree), and the parser alone must come to the
  // scanner's verdict.
  {
    ExactCopy all(stream);
    const std::size_t end = http::findHeadEndVector(all.view());
    FUZZ_CHECK(http::findHeadEndPortable(all.view()) == end);
    if (end == 0) {
      FUZZ_CHECK(whole.kind != Verdict::Read);
    } else {
      ExactCopy found(std::string_view(stream).substr(0, end));
      http::IncomingRequest r;
      const HeadError e = http::parseRequestHead(found.view(), r);
      const Verdict fast =
          e == HeadError::Malformed ? Verdict{Verdict::Refused} : Verdict{Verdict::Read, end, e};
      FUZZ_CHECK(fast == whole);
    }
  }

  if (whole.kind != Verdict::Read) return 0;
  // The head ends in an empty line, and not one byte earlier.
  const std::string_view head = std::string_view(stream).substr(0, whole.headLength);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
  {
    HeadScanner s;
    ExactCopy shorter(head.substr(0, head.size() - 1));
    FUZZ_CHECK(s.scan(shorter.view()) == HeadScanner::State::Incomplete);
  }

  ExactCopy copy(head);
  http::IncomingRequest r, again;
  const HeadError e = http::parseRequestHead(copy.view(), r);
  FUZZ_CHECK(e == whole.error);
  FUZZ_CHECK(http::parseRequestHead(copy.view(), again) == e);
  if (e != HeadError::None) {
    checkAnswer(e);
    return 0;
  }
  FUZZ_CHECK(again.method == r.method && again.url.path == r.url.path &&
             again.header.size() == r.header.size());
  checkAccepted(r);
  return 0;
}
