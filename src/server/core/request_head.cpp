#include "server/core/request_head.hpp"

#include "server/core/ascii.hpp"
#include "server/core/path.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace http {

namespace {

constexpr std::int64_t kMaxVersionNumber = 1'000'000;
constexpr std::string_view kHostName = "Host";
// Field lines longer than this reserve table room for every line they hold.
constexpr std::size_t kReserveAbove = 16u << 10;

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

using ascii::isAlpha;
using ascii::isDigit;
using ascii::trimOws;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::toLower(c);
  return out;
}

// A decimal number of digits only, at most max; false otherwise.
bool parseDecimal(std::string_view s, std::int64_t max, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    int d = c - '0';
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (!v.starts_with("HTTP/")) return false;
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot < 5) return false;
  std::int64_t maj = 0, min = 0;
  if (!parseDecimal(v.substr(5, dot - 5), kMaxVersionNumber, maj)) return false;
  if (!parseDecimal(v.substr(dot + 1), kMaxVersionNumber, min)) return false;
  major = static_cast<int>(maj);
  minor = static_cast<int>(min);
  return true;
}

constexpr std::array<bool, 256> makeTable(std::string_view extra, bool alnum) {
  std::array<bool, 256> t{};
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  }
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes of a URL host that need no escaping (besides %-escapes and non-ASCII).
constexpr auto kUrlHostChars = makeTable("-._~!$&'()*+,;=:[]<>\"", true);
// Bytes of a URL user-info part.
constexpr auto kUserinfoChars = makeTable("-._:~!$&'()*+,;=%@", true);
// Bytes of a "Host" field value.
constexpr auto kHostFieldChars = makeTable("!$%&'()*+,-.:;=[]_~", true);

// Checks and decodes a URL host (the absolute form's, or the authority form's).
bool parseUrlHost(std::string_view h, std::string& out) {
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view port = h.substr(close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return false;
      if (!std::all_of(port.begin() + 1, port.end(), isDigit)) return false;
    }
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = h.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
  }
  out.clear();
  for (std::size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c == '%') {
      if (i + 2 >= h.size()) return false;
      int hi = ascii::hexValue(h[i + 1]), lo = ascii::hexValue(h[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Hosts may not %-encode ASCII bytes, except "%25" in an IPv6 zone.
      if (hi < 8 && h.substr(i, 3) != "%25") return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (c < 0x80 && !kUrlHostChars[c]) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

bool parseAuthority(std::string_view authority, std::string& host) {
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!kUserinfoChars[static_cast<unsigned char>(c)]) return false;
    authority.remove_prefix(at + 1);
  }
  return parseUrlHost(authority, host);
}

// The path of a target, decoded: a view of raw when it holds no "%", else of
// url.decodedPath.
bool setPath(std::string_view raw, bool escaped, RequestUrl& url) {
  if (!escaped) {
    url.path = raw;
    return true;
  }
  if (!percentDecodePathInto(raw, url.decodedPath)) return false;
  url.path = url.decodedPath;
  return true;
}

bool parseTarget(std::string_view target, bool isConnect, RequestUrl& url) {
  url.reset();
  if (target.empty() || ascii::hasControlByte(target)) return false;
  if (target.front() == '/') {
    // The origin form, almost every request's: one pass finds the query's start
    // and whether the path holds escapes.
    const std::size_t n = target.size();
    const std::size_t q = ascii::firstOf(target, '?');
    // A bare "?" at the end (the only one then) only forces the query.
    if (q + 1 == n) url.forceQuery = true;
    else if (q < n) url.rawQuery = target.substr(q + 1);
    const std::string_view path = target.substr(0, q);
    return setPath(path, ascii::firstOf(path, '%') < path.size(), url);
  }
  if (target == "*") {
    url.path = "*";
    return true;
  }
  if (isConnect) {
    url.authorityForm = true;
    std::string decoded;
    if (!parseUrlHost(target, decoded)) return false;
    url.host.assign(target);
    return true;
  }
  // scheme "://" authority path
  std::string_view rest = target;
  if (!isAlpha(rest.front())) return false;
  std::size_t i = 1;
  while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i >= rest.size() || rest[i] != ':') return false;
  const std::string_view scheme = rest.substr(0, i);
  rest.remove_prefix(i + 1);
  if (!rest.starts_with("//")) return false;
  if (auto q = rest.find('?'); q != std::string_view::npos && q + 1 == rest.size()) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  url.absoluteForm = true;
  url.scheme = asciiLower(scheme);
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  if (!parseAuthority(rest.substr(0, slash), url.host)) return false;
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return setPath(rest, rest.find('%') != std::string_view::npos, url);
}

bool validHeaderValue(std::string_view v) {
  if (!ascii::hasControlByte(v)) return true;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The request's Host field, kept out of the table while the head is read: the field
// leaves the table anyway, and taking it out of a large table would move every field
// after it. Only its first value counts (two are refused whatever they hold).
struct HostLines {
  std::string_view first; // into the head, or into joined
  std::string joined;     // a value joined from several lines
  std::size_t count = 0;
  std::size_t at = 0; // how many table fields came before it
  void clear() { count = at = 0; }
  // value lies in the head, unless transient (then it is copied).
  void add(std::string_view value, std::size_t fieldsBefore, bool transient) {
    if (count++ > 0) return;
    at = fieldsBefore;
    if (transient) {
      joined.assign(value);
      value = joined;
    }
    first = value;
  }
};

// The first fault of any field's name or values, in table order (the Host field's
// values at its place); None when all are sound.
// hostClean: the Host field's value is a sound host (so a sound field value too).
HeadError fieldFault(const HeaderTable& h, const HostLines& host, bool hostClean) {
  // The Host field is checked at the place it arrived.
  const bool hostFault = host.count == 1 && !hostClean && !validHeaderValue(host.first);
  std::size_t at = 0;
  for (const HeaderField& f : h) {
    if (at++ == host.at && hostFault) return HeadError::InvalidHeaderValue;
    if (!isToken(f.name)) return HeadError::InvalidHeaderName;
    for (const std::string& v : f.values)
      if (!validHeaderValue(v)) return HeadError::InvalidHeaderValue;
  }
  if (host.at >= h.size() && hostFault) return HeadError::InvalidHeaderValue;
  return HeadError::None;
}

// The transfer codings of an HTTP/1.1 request from the first Transfer-Encoding value:
// "identity" ends the list, and only a single "chunked" is understood.
bool readCodings(std::string_view first, std::vector<std::string>& codings) {
  std::string_view rest = first;
  while (true) {
    auto comma = rest.find(',');
    // Only spaces and tabs surround a coding; any other byte is part of it.
    std::string coding = asciiLower(trimOws(rest.substr(0, comma)));
    if (coding == "identity") break;
    if (coding != "chunked") return false;
    codings.push_back(std::move(coding));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return codings.size() <= 1;
}

// The declared length from the Content-Length field, which leaves the table beside a
// chunked body or when empty, and collapses to one value when repeated alike. False
// when the values differ or are not a decimal number.
bool readLength(HeaderTable& h, bool chunked, IncomingRequest& out) {
  HeaderField* cl = h.find("Content-Length");
  if (cl == nullptr) return true;
  if (chunked) {
    h.remove("Content-Length");
    out.ambiguousFraming = true;
    return true;
  }
  thread_local std::string firstValue;
  firstValue.assign(trimOws(cl->values.front()));
  if (cl->values.size() > 1) {
    for (std::size_t i = 1; i < cl->values.size(); ++i)
      if (trimOws(cl->values[i]) != firstValue) return false;
    cl->values.clear();
    cl->values.push_back(firstValue);
  }
  if (firstValue.empty()) {
    h.remove("Content-Length");
    return true;
  }
  std::int64_t n = 0;
  if (!parseDecimal(firstValue, INT64_MAX, n)) return false;
  out.contentLength = n;
  return true;
}

bool validHostField(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return kHostFieldChars[static_cast<unsigned char>(c)]; });
}

// Splits lines at LF, dropping a CR before it. The last piece has no LF.
struct LineCursor {
  std::string_view data;
  std::size_t pos = 0;
  bool next(std::string_view& line) {
    if (pos >= data.size()) return false;
    const std::size_t nl = pos + ascii::firstOf(data.substr(pos), '\n');
    if (nl == data.size()) return false;
    line = stripCr(data.substr(pos, nl - pos));
    pos = nl + 1;
    return true;
  }
  bool peekContinuation() const {
    return pos < data.size() && (data[pos] == ' ' || data[pos] == '\t');
  }
};

} // namespace

std::string_view headErrorReason(HeadError e) {
  switch (e) {
  case HeadError::UnsupportedVersion: return "unsupported protocol version";
  case HeadError::MissingHost: return "missing required Host header";
  case HeadError::TooManyHosts: return "too many Host headers";
  case HeadError::MalformedHost: return "malformed Host header";
  case HeadError::InvalidHeaderName: return "invalid header name";
  case HeadError::InvalidHeaderValue: return "invalid header value";
  case HeadError::None:
  case HeadError::Malformed: break;
  }
  return {};
}

bool parseRequestLine(std::string_view line, IncomingRequest& out) {
  const char* const p = line.data();
  const std::size_t n = line.size();
  const std::size_t s1 = ascii::firstOf(line, ' ');
  if (s1 == n) return false;
  const std::size_t s2 = s1 + 1 + ascii::firstOf(line.substr(s1 + 1), ' ');
  if (s2 == n) return false;
  const std::string_view method(p, s1);
  const std::string_view target(p + s1 + 1, s2 - s1 - 1);
  const std::string_view version(p + s2 + 1, n - s2 - 1);
  if (!parseVersion(version, out.major, out.minor)) return false;
  out.methodKind = methodOf(method);
  if (!parseTarget(target, out.methodKind == Method::Connect, out.url)) return false;
  out.method = method;
  out.target = target;
  out.versionText = version;
  return true;
}

HeadScanner::State HeadScanner::scan(std::string_view buf) {
  while (pos_ < buf.size()) {
    auto nl = buf.find('\n', pos_);
    if (nl == std::string_view::npos) break;
    std::string_view line = stripCr(buf.substr(pos_, nl - pos_));
    pos_ = nl + 1;
    ++lines_;
    if (lines_ == 1) continue;
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (continuation) {
      if (!logicalOpen_) return State::Malformed; // first header line may not be indented
      if (line.find(':') != std::string_view::npos) logicalHasColon_ = true;
      continue;
    }
    if (logicalOpen_ && !logicalHasColon_) return State::Malformed;
    if (line.empty()) {
      // The full parse checks the request line; no need to do it twice.
      headLength_ = pos_;
      return State::Complete;
    }
    logicalOpen_ = true;
    logicalHasColon_ = line.find(':') != std::string_view::npos;
  }
  // Waiting for more: refuse a bad request line now rather than after the head.
  if (lines_ >= 1 && !requestLineChecked_) {
    requestLineChecked_ = true;
    IncomingRequest probe;
    if (!parseRequestLine(stripCr(buf.substr(0, buf.find('\n'))), probe)) return State::Malformed;
  }
  return State::Incomplete;
}

std::size_t findHeadEndPortable(std::string_view buf) {
  const std::size_t n = buf.size();
  for (auto at = buf.find('\n'); at != std::string_view::npos; at = buf.find('\n', at + 1)) {
    if (at + 1 < n && buf[at + 1] == '\n') return at + 2;
    if (at + 2 < n && buf[at + 1] == '\r' && buf[at + 2] == '\n') return at + 3;
  }
  return 0;
}

#if defined(__SSE2__)

namespace {

// Bit i set when an empty line begins right after the LF at at[i]: at[i+1] is an
// LF, or at[i+1] a CR and at[i+2] an LF. Reads at[0] to at[17].
unsigned headEndsAt(const char* at) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), lf);
  // Most blocks of a head hold no line end at all.
  if (_mm_movemask_epi8(a) == 0) return 0;
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
  const __m128i next = _mm_or_si128(_mm_cmpeq_epi8(b, lf),
                                    _mm_and_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(c, lf)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, next)));
}

// The head's length for the first bit of hits, found at base (where buf's bytes are).
std::size_t headLengthAt(const char* base, std::size_t offset, unsigned hits) {
  const std::size_t i = static_cast<std::size_t>(std::countr_zero(hits));
  return offset + i + (base[i + 1] == '\n' ? 2 : 3);
}

} // namespace

std::size_t findHeadEndVector(std::string_view buf) {
  const char* const p = buf.data();
  const std::size_t n = buf.size();
  // Too short for one block of sixteen places and the two bytes after them.
  if (n < 18) return findHeadEndPortable(buf);
  std::size_t o = 0;
  for (; o + 18 <= n; o += 16)
    if (const unsigned hits = headEndsAt(p + o)) return headLengthAt(p + o, o, hits);
  // The places left, but the last two, in one block that ends with buf (the places
  // it shares with the blocks before hold no end); then the one place left that
  // can end the head.
  if (o + 2 < n) {
    const std::size_t last = n - 18;
    if (const unsigned hits = headEndsAt(p + last)) return headLengthAt(p + last, last, hits);
  }
  return p[n - 2] == '\n' && p[n - 1] == '\n' ? n : 0;
}

#else

std::size_t findHeadEndVector(std::string_view buf) { return findHeadEndPortable(buf); }

#endif

std::size_t findHeadEnd(std::string_view buf) { return findHeadEndVector(buf); }

namespace {

// parseFieldLines, with the Host field's values put in host instead of the table
// when host is given.
std::size_t parseFields(std::string_view lines, HeaderTable& table, bool& malformed,
                        HostLines* host) {
  malformed = false;
  LineCursor cur{lines};
  std::string_view line;
  if (cur.peekContinuation()) {
    malformed = true;
    return 0;
  }
  // A long head makes room for its fields at once rather than doubling its way there
  // (each line end may start a field).
  if (lines.size() > kReserveAbove)
    table.reserve(table.size() +
                  static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')));
  std::string joined;
  while (cur.next(line)) {
    if (line.empty()) return cur.pos;
    std::string_view logical = trimOws(line);
    if (cur.peekContinuation()) {
      joined.assign(logical);
      while (cur.peekContinuation()) {
        std::string_view more;
        if (!cur.next(more)) break;
        joined += ' ';
        joined += trimOws(more);
      }
      logical = joined;
    }
    const std::size_t colon = ascii::firstOf(logical, ':');
    if (colon == logical.size()) {
      malformed = true;
      return 0;
    }
    std::size_t endKey = colon;
    while (endKey > 0 && logical[endKey - 1] == ' ') --endKey;
    char room[64];
    thread_local std::string longName;
    // Every request names its Host field, almost always spelled so already.
    const std::string_view key = logical.substr(0, endKey);
    const std::string_view name =
        key == kHostName ? kHostName : canonicalHeaderName(key, room, longName);
    std::string_view value = logical.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (host != nullptr && name == kHostName)
      host->add(value, table.size(), logical.data() == joined.data());
    else table.addCopy(name, value);
  }
  malformed = true; // no empty line
  return 0;
}

} // namespace

std::size_t parseFieldLines(std::string_view lines, HeaderTable& table, bool& malformed) {
  return parseFields(lines, table, malformed, nullptr);
}

namespace {

// What the head reader knows while it applies the fields that steer the server.
struct SteeringContext {
  IncomingRequest& out;
  const HostLines& host;
  bool framed = true; // the body's coding and length could be read
};

// Host: kept aside while the lines are read (HostLines); the authority of an
// absolute target wins over it. Checked once the head is read.
void steerHost(SteeringContext& c) {
  if (!c.out.url.host.empty()) c.out.host = c.out.url.host;
  else if (c.host.count > 0) c.out.host = c.host.first;
  else c.out.host.clear();
}

// Connection: the request's close flag, folded into the verdict. "close" closes;
// HTTP/1.0 closes unless it asks for "keep-alive" (the planner then announces the
// kept connection). Stays in the table.
void steerConnection(SteeringContext& c) {
  IncomingRequest& r = c.out;
  const HeaderField* connection = r.header.find("Connection");
  r.close = valuesHaveToken(connection, "close");
  if (r.major == 1 && r.minor == 0) r.close = r.close || !valuesHaveToken(connection, "keep-alive");
  if (r.close) r.persistence.lower(Persistence::Fate::Close);
}

// Transfer-Encoding: leaves the table; on HTTP/1.1 its first value gives the
// codings, on HTTP/1.0 it makes the framing ambiguous.
void steerTransferEncoding(SteeringContext& c) {
  IncomingRequest& r = c.out;
  const HeaderField* te = r.header.find("Transfer-Encoding");
  if (te == nullptr) return;
  std::string first = te->values.empty() ? std::string() : te->values.front();
  r.header.remove("Transfer-Encoding");
  if (!r.atLeast(1, 1)) r.ambiguousFraming = true;
  else c.framed = readCodings(first, r.transferCodings);
}

// Content-Length: the declared length (readLength); none for a chunked body, and
// zero when absent.
void steerContentLength(SteeringContext& c) {
  IncomingRequest& r = c.out;
  const bool chunked = r.chunked();
  if (c.framed) c.framed = readLength(r.header, chunked, r);
  if (chunked) {
    r.contentLength.reset();
    if (r.methodKind == Method::Head) r.ambiguousFraming = true;
  } else if (!r.contentLength) {
    r.contentLength = 0;
  }
}

// Trailer: announces trailer fields the chunked decoder reads anyway; leaves the table.
void steerTrailer(SteeringContext& c) { c.out.header.remove("Trailer"); }

// Expect: "100-continue" on HTTP/1.1 asks for the interim answer; any other
// non-empty first value is an expectation the server refuses. Stays in the table.
void steerExpect(SteeringContext& c) {
  IncomingRequest& r = c.out;
  const std::string* expect = r.header.first("Expect");
  if (expect == nullptr) return;
  if (valueHasToken(*expect, "100-continue")) {
    if (r.atLeast(1, 1)) r.expect = Expectation::Continue;
  } else if (!expect->empty()) {
    r.expect = Expectation::Other;
  }
}

// The request fields that steer the server, and what the head reader does with
// each, applied in this order once every field is in the table (the length reads
// the codings, so Transfer-Encoding goes first).
struct SteeringField {
  std::string_view name;
  void (*apply)(SteeringContext&);
};
constexpr std::array<SteeringField, 6> kSteeringFields = {{
    {"Host", steerHost},
    {"Connection", steerConnection},
    {"Transfer-Encoding", steerTransferEncoding},
    {"Content-Length", steerContentLength},
    {"Trailer", steerTrailer},
    {"Expect", steerExpect},
}};

// Applies every steering field in table order, each a direct call the compiler
// can inline rather than one through a pointer.
template <std::size_t... I>
void applySteering(SteeringContext& c, std::index_sequence<I...>) {
  (kSteeringFields[I].apply(c), ...);
}

} // namespace

HeadError parseRequestHead(std::string_view head, IncomingRequest& out) {
  const std::size_t nl = ascii::firstOf(head, '\n');
  if (nl == head.size()) return HeadError::Malformed;
  if (!parseRequestLine(stripCr(head.substr(0, nl)), out)) return HeadError::Malformed;

  bool malformed = false;
  HostLines host;
  parseFields(head.substr(nl + 1), out.header, malformed, &host);
  if (malformed) return HeadError::Malformed;
  HeaderTable& h = out.header;
  // Every field is checked as it arrived, before any leaves the table or frames the
  // body; a fault is answered after the version and Host checks.
  const bool hostClean = host.count > 0 && validHostField(host.first);
  const HeadError badField = fieldFault(h, host, hostClean);

  const bool haveHost = host.count > 0;
  if (host.count > 1) return HeadError::TooManyHosts;

  if (const std::string* pragma = h.first("Pragma");
      pragma != nullptr && *pragma == "no-cache" && !h.has("Cache-Control"))
    h.add("Cache-Control", "no-cache");

  SteeringContext steering{out, host};
  applySteering(steering, std::make_index_sequence<kSteeringFields.size()>());
  // A coding or length that cannot be read is refused at once, unless a field is at
  // fault too: that fault is often its cause, and the checks below answer it.
  if (!steering.framed && badField == HeadError::None) return HeadError::Malformed;
  if (out.ambiguousFraming) out.persistence.lower(Persistence::Fate::Close);

  bool h2Preface = out.method == "PRI" && out.target == "*" && out.versionText == "HTTP/2.0" &&
                   h.empty() && !haveHost;
  if (h2Preface) {
    out.close = true;
    out.persistence.lower(Persistence::Fate::Close);
  }

  // Checks made once the head is read.
  if (out.major != 1 && !h2Preface) return HeadError::UnsupportedVersion;
  if (out.atLeast(1, 1) && !haveHost && !h2Preface) return HeadError::MissingHost;
  if (haveHost && !hostClean) return HeadError::MalformedHost;
  // Also the answer to a framing fault that came with a field fault.
  if (badField != HeadError::None) return badField;
  return HeadError::None;
}

Method methodOf(std::string_view token) {
  switch (token.size()) {
  case 3: return token == "GET" ? Method::Get : Method::Other;
  case 4: return token == "HEAD" ? Method::Head : token == "POST" ? Method::Post : Method::Other;
  case 7:
    return token == "OPTIONS"   ? Method::Options
           : token == "CONNECT" ? Method::Connect
                                : Method::Other;
  default: return Method::Other;
  }
}

} // namespace http
