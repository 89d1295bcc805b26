/*
 * Keeps the latest dumped requests in memory and serves them over HTTP to a browser page. add()
 * copies each request into a bounded queue under mu_ and signals news_; the query methods take the
 * same lock and format what is kept as JSON, event-stream text, a curl command or raw bytes.
 * routesInto puts a guard on host, origin, token and method in front of the handlers. start()
 * fixes the allowed names, port and token before the server thread runs, so handlers read those
 * without a lock. Lookups are binary searches by sequence number, so add() must be called with
 * ascending numbers.
 */
#include "dumps/web_view.hpp"

#include "dumps/curl_command.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/options.hpp"
#include "dumps/sources.hpp"
#include "dumps/text.hpp"
#include "dumps/web_assets.hpp"
#include "dumps/web_view_answers.hpp"
#include "server/core/ascii.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include <arpa/inet.h>
#include <sys/random.h>

namespace dumps {

namespace {

// Inline scripts and styles are refused under this policy, which is why the page gets them from
// /app.js and /app.css. frame-ancestors 'none' is also what refusal() counts on when it lets
// another site navigate to the page.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace

// The handlers here call this before writeHeader or the first write, on refusals and errors as
// well as on answers.
void secureHeaders(http::ResponseSink& w, std::string_view type) {
  w.header().set("Content-Type", type);
  w.header().set("Cross-Origin-Resource-Policy", "same-origin");
  w.header().set("Content-Security-Policy", kPolicy);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Frame-Options", "DENY");
  // The answers carry captured requests, so a browser must not leave them in its cache.
  w.header().set("Cache-Control", "no-store");
}

// Returns the raw value of the first parameter with this name, still percent-encoded, as a view
// into query. A missing parameter and an empty one both give an empty view. The check for '='
// right after the name keeps "seq" from matching "seqs=5": in "seqs=5&seq=7" it yields "7".
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    // With no '&' left, the substr above already took the whole rest, so this was the last
    // parameter.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

namespace {

// from_chars leaves n alone when it fails, so empty text, text without leading digits and a number
// too big for 64 bits all give 0. Digits before other text count: "12x" gives 12.
std::uint64_t number(std::string_view s) {
  std::uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Maps ASCII letters only; other bytes pass unchanged, so the result does not depend on the
// locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = http::ascii::toLower(c);
  return out;
}

// The first n bytes of s, fewer where the n-th would split a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, std::size_t n) {
  // Steps back while the first byte left out is a continuation byte (10xxxxxx), at most three
  // times since a UTF-8 sequence has at most four bytes. For the bytes 61 C3 A9 and n = 2, s[2] is
  // A9, so the cut moves to 1 and only 61 stays. If the steps reach 0, the cut stays at n rather
  // than returning nothing.
  if (s.size() <= n) return s;
  std::size_t at = n;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80;
       ++back)
    --at;
  return s.substr(0, at > 0 ? at : n);
}

// Captured bytes may be anything, while a JSON string must be valid Unicode. The base64 alphabet
// needs no escaping, so callers put the result straight between quotes.
void appendBase64(std::string_view s, std::string& out) {
  Base64Encoder b;
  b.feed(s, out);
  b.finish(out);
}

// What a heap block costs beside the bytes asked for (the allocator's header
// and rounding).
constexpr std::size_t kBlockOverhead = 16;

// The heap bytes of a string (none while its bytes sit inside it).
std::size_t stringCost(const std::string& s) {
  // A short string keeps its bytes in the string object itself, which shows as data() pointing
  // inside it. That space is already part of sizeof the owner, so it costs nothing more here.
  const auto* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof(std::string)) return 0;
  // Capacity counts rather than size, plus the terminating NUL: a capacity of 100 costs 100 + 1 +
  // 16 = 117 bytes.
  return s.capacity() + 1 + kBlockOverhead;
}

// Whether an address literal (without brackets) is a loopback one: 127.0.0.0/8,
// ::1, or 127.0.0.0/8 mapped into IPv6.
bool loopbackLiteral(const std::string& host) {
  // inet_pton returns 1 only for a well-formed literal, so a host name or an empty string ends up
  // false. start() then treats the address as reachable from outside and makes a token.
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// Whether an address literal (without brackets) is the wildcard of its family.
bool wildcardLiteral(const std::string& host) {
  // An empty host is no literal and gives false; start() tests for it separately.
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return a4.s_addr == htonl(INADDR_ANY);
  in6_addr a6{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6);
}

// Whether text is an IP literal as a Host value names one: dotted IPv4, or IPv6
// in brackets.
bool ipLiteral(std::string_view name) {
  // The views are copied into strings because inet_pton needs a terminating NUL. An IPv6 address
  // without brackets is not accepted.
  if (name.starts_with('[') && name.ends_with(']')) {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, std::string(name.substr(1, name.size() - 2)).c_str(), &a6) == 1;
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, std::string(name).c_str(), &a4) == 1;
}

// The host name of a Host value, without its port.
std::string_view hostName(std::string_view host) {
  // Brackets stay on, as ipLiteral expects them: "[::1]:8080" gives "[::1]" and "localhost:8080"
  // gives "localhost". Without the closing bracket the whole text comes back, which ipLiteral then
  // rejects.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Whether two secrets are equal, in a time that does not depend on where they
// differ (only on their length, which is no secret).
bool sameSecret(std::string_view a, std::string_view b) {
  // Two empty strings count as equal, so hasToken must deal with an empty token_ before it
  // compares anything.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and the loop has no early exit; stopping at the first
  // mismatch would let the time taken show how many leading bytes were right.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether every value of a field is one of these (true when it is absent).
bool eachValueIn(const http::IncomingRequest& r, std::string_view name,
                 std::initializer_list<std::string_view> allowed) {
  // Values are compared exactly, case included. A caller that needs the field to be there must
  // also ask header.has, as refusal() does.
  const http::HeaderField* f = r.header.find(name);
  if (f == nullptr) return true;
  for (const std::string& v : f->values)
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return false;
  return true;
}

constexpr std::string_view kForeignHost =
    "403 Forbidden: the web view answers only to localhost, an IP address, or a name given "
    "with --allow-host\n";
constexpr std::string_view kForeignOrigin =
    "403 Forbidden: the web view answers only its own pages, not those of another site\n";
constexpr std::string_view kNoToken =
    "403 Forbidden: this web view needs its access token: open the address with ?token= that "
    "hithere-dumps printed when it started\n";
constexpr std::string_view kMethod = "405 Method Not Allowed\n";

} // namespace

namespace {

// Random hex digits (fewer when the system has no randomness to give).
std::string randomHex(std::size_t bytes) {
  std::string out;
  unsigned char random[32];
  // The buffer sets the limit: asking for more than 32 bytes still gives at most 64 digits.
  bytes = std::min(bytes, sizeof random);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(random + got, bytes - got, 0);
    // A signal may interrupt the call before any byte is delivered; that is retried, while any
    // other failure ends the loop with what was collected.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < got; ++i) {
    // High half first, so the byte 0xa7 becomes "a7".
    out += kHex[random[i] >> 4];
    out += kHex[random[i] & 15];
  }
  return out;
}

constexpr std::string_view kTooManyStreams =
    "503 Service Unavailable: too many pages of this web view are open\n";

} // namespace

// instance_ is drawn once for each view and sent in the hello event of /stream, so a page that
// reconnects can tell whether it reached the same view. The routes are filled in here because
// start() builds the server from routes_.
WebView::WebView() : instance_(randomHex(8)) {
  // The keep-alive comments' period, for tests and for proxies that close
  // sooner than 15 s.
  if (const char* ms = std::getenv("HITHERE_DUMPS_KEEPALIVE_MS")) {
    // The whole text must be a number from 1 to 3,600,000 (one hour). "500" is taken; "500ms", "0"
    // and an empty value leave the default period in place.
    std::uint64_t n = 0;
    const std::string_view text(ms);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0 && n <= 3'600'000)
      keepAlive_ = std::chrono::milliseconds(n);
  }
  routesInto(routes_);
}

// stop() comes first because join() waits for run() to return. The thread uses server_ and,
// through the handlers, this object, so it must have ended before the members are destroyed. After
// a failed or absent start() there is no thread to join.
WebView::~WebView() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Returns the error text, or nothing once the view is being served. The steps depend on each
// other: the real port is known only after listen(), the cookie name needs that port, and the
// thread starts last.
std::optional<std::string> WebView::start(const std::string& address,
                                          std::vector<std::string> allowHosts) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An empty
  // host, as in ":8080", is let through.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fmt::format("--serve needs HOST:PORT, not '{}'", address);
  const std::string portText = address.substr(colon + 1);
  unsigned long port = 0;
  // Requiring end to reach the end of the text refuses "80x", and from_chars takes no sign for an
  // unsigned type. Port 0 is valid and leaves the choice to the system.
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535)
    return fmt::format("--serve {}: the port must be a number from 0 to 65535", address);
  std::string host = address.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // The literal is tested without its brackets; they are put back for listening and for the
  // addresses shown.
  if (bracketed) host = host.substr(1, host.size() - 2);
  // The server layer listens on address literals: localhost is its IPv4 loopback.
  const bool localhost = http::ascii::equalsIgnoreCase(host, "localhost");
  const std::string listenHost = localhost ? std::string("127.0.0.1") : host;
  // Decides whether a token is needed at all. Only localhost and loopback literals count, so an
  // empty host or a wildcard address gets one.
  loopback_ = localhost || loopbackLiteral(listenHost);
  // hostAllowed lowercases the Host name before looking it up, so the list must be lowercase too.
  for (std::string& name : allowHosts) name = asciiLower(name);
  allowHosts_ = std::move(allowHosts);

  http::ServerOptions options;
  options.workers = 2;
  server_ = std::make_unique<http::Server>(routes_, options);
  const std::string listened =
      fmt::format("{}:{}", bracketed ? "[" + listenHost + "]" : listenHost, port);
  if (auto err = server_->listen(listened)) return fmt::format("--serve {}: {}", address, *err);
  // Asks the server instead of using the parsed number, which is 0 when the system chose the port.
  port_ = server_->port();
  const std::string given = bracketed ? "[" + host + "]" : host;
  // Keeps the host as the user gave it, so "localhost" is shown here although the socket listens
  // on 127.0.0.1.
  address_ = fmt::format("{}:{}", given, port_);
  // The URL to open: a wildcard address is reached here by loopback.
  if (host.empty() || wildcardLiteral(host))
    shownHost_ = host.find(':') != std::string::npos ? "[::1]" : "127.0.0.1";
  else shownHost_ = given;
  // Cookies are shared by all ports of a host. With the port in the name, two views on one machine
  // do not overwrite each other's token.
  cookieName_ = fmt::format("hithere-dumps-token-{}", port_);
  // On loopback token_ stays empty, and hasToken then admits every request that reaches it.
  if (!loopback_) {
    unsigned char random[kTokenBytes];
    std::size_t got = 0;
    while (got < sizeof random) {
      const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
      if (n < 0 && errno == EINTR) continue;
      // Unlike randomHex, a failure here stops the start: a token shorter than kTokenBytes is not
      // accepted.
      if (n <= 0) return fmt::format("--serve {}: getrandom: {}", address, http::errorText(errno));
      got += static_cast<std::size_t>(n);
    }
    constexpr char kHex[] = "0123456789abcdef";
    token_.clear();
    for (unsigned char b : random) {
      token_ += kHex[b >> 4];
      token_ += kHex[b & 15];
    }
  }
  // Comes last, after the members that the handlers read without a lock have been set: starting a
  // thread makes earlier writes visible to it.
  thread_ = std::thread([this] { server_->run(); });
  return std::nullopt;
}

// Call it after a successful start(), which sets the host, port and token it prints. For an
// address that is not loopback the text contains the token.
std::string WebView::banner() const {
  if (loopback_)
    return fmt::format(
        "web view on http://{}:{}/ (loopback only: no other machine can reach it, but every "
        "user and program on this one can; it shows everything the clients sent, secrets "
        "included)",
        shownHost_, port_);
  return fmt::format("web view on http://{}:{}/?token={} (listening on {}, NOT loopback: "
                     "everyone who can reach this address and has this URL sees everything "
                     "the clients sent, secrets included; from another machine, put this "
                     "machine's address in place of {})",
                     shownHost_, port_, token_, address_, shownHost_);
}

// Another site's DNS name can be made to point at this machine, and the browser would then treat
// that site's pages as having the same origin as the view. Such requests carry that name in Host,
// so names must be listed, while IP literals and localhost pass.
bool WebView::hostAllowed(std::string_view host) const {
  std::string name = asciiLower(hostName(host));
  // A fully qualified name may end in a dot: "Localhost.:8080" is lowercased, loses its port and
  // then the dot, and matches "localhost".
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || ipLiteral(name)) return true;
  return std::find(allowHosts_.begin(), allowHosts_.end(), name) != allowHosts_.end();
}

// fromQuery tells the guard that the token came in the address, which is when it sets the cookie
// and redirects. It is false when no token is needed or when the cookie supplied it.
bool WebView::hasToken(const http::IncomingRequest& r, bool& fromQuery) const {
  fromQuery = false;
  if (token_.empty()) return true;
  // A missing parameter gives an empty view, whose length differs from the token's, so the request
  // falls through to the cookies.
  if (sameSecret(queryValue(r.url.rawQuery, "token"), token_)) {
    fromQuery = true;
    return true;
  }
  const http::HeaderField* cookies = r.header.find("Cookie");
  if (cookies == nullptr) return false;
  // A browser may send several cookies of the same name, for instance set for different paths, so
  // one match among them is enough.
  bool found = false;
  for (const std::string& value : cookies->values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      // Splits a Cookie value such as "a=1; b=2" at the semicolons, then drops the blanks before
      // each name. rest moves on before the pair is examined, so the continue below cannot loop on
      // the same pair.
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (pair.starts_with(' ') || pair.starts_with('\t')) pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != cookieName_) continue;
      std::string_view v = pair.substr(eq + 1);
      while (v.ends_with(' ') || v.ends_with('\t')) v.remove_suffix(1);
      if (sameSecret(v, token_)) found = true;
    }
  }
  return found;
}

// Returns nothing when the request may be answered. A missing Origin or Sec-Fetch-Site is no
// ground for refusal, since clients such as curl send neither; the Host and token checks still
// apply to them.
std::optional<WebView::Refusal> WebView::refusal(const http::IncomingRequest& r) const {
  // Must come before the Origin check, which compares with this same Host value: a page under a
  // foreign name would match itself there.
  if (!hostAllowed(r.host)) return Refusal{403, kForeignHost};
  // A browser names the page that asked: only the view's own may, or the
  // user (a typed address, a bookmark). A cross-site navigation to the page
  // itself is let through: the page holds none of the requests (its script
  // fetches them, same-origin) and may not be framed.
  if (const http::HeaderField* origin = r.header.find("Origin"))
    for (const std::string& v : origin->values)
      if (!http::ascii::equalsIgnoreCase(v, "http://" + r.host) &&
          !http::ascii::equalsIgnoreCase(v, "https://" + r.host))
        return Refusal{403, kForeignOrigin};
  // "none" is what a browser sends for a typed address or a bookmark. "cross-site" and "same-site"
  // go on to the exception for opening the page.
  if (!eachValueIn(r, "Sec-Fetch-Site", {"same-origin", "none"})) {
    // eachValueIn is true for absent fields, so the has() tests make both of them required. A link
    // from another site to "/" sends navigate and document and passes; the same link to "/export"
    // is refused by its path.
    const bool pageNavigation = r.url.path == "/" &&
                                eachValueIn(r, "Sec-Fetch-Mode", {"navigate"}) &&
                                eachValueIn(r, "Sec-Fetch-Dest", {"document"}) &&
                                r.header.has("Sec-Fetch-Mode") && r.header.has("Sec-Fetch-Dest");
    if (!pageNavigation) return Refusal{403, kForeignOrigin};
  }
  bool fromQuery = false;
  if (!hasToken(r, fromQuery)) return Refusal{403, kNoToken};
  // Checked last, so only a request that passed the other tests learns that its method is wrong.
  if (r.method != "GET" && r.method != "HEAD") return Refusal{405, kMethod};
  return std::nullopt;
}

// body and wire may be longer than what is kept; bodySize and wireSize carry the full lengths, so
// that readers can tell a cut copy from a whole one. The numbers in seq must ascend from call to
// call.
void WebView::add(const http::DumpHead& h, std::uint64_t seq, std::string_view body,
                  std::uint64_t bodySize, std::string_view wire, std::uint64_t wireSize,
                  const DumpOrigin& origin) {
  // The entry is built outside the lock, with only kFieldsKept of the fields: a
  // head of many tiny fields costs sixteen bytes a field beside its bytes.
  Entry e;
  e.head.offset = h.offset;
  e.head.sequence = h.sequence;
  // The spans are offsets into raw, so the whole head is copied and they stay valid in the copy.
  e.head.raw = h.raw;
  e.head.requestLine = h.requestLine;
  e.head.methodSpan = h.methodSpan;
  e.head.targetSpan = h.targetSpan;
  e.head.versionSpan = h.versionSpan;
  e.head.major = h.major;
  e.head.minor = h.minor;
  e.head.framing = h.framing;
  e.head.contentLength = h.contentLength;
  const std::size_t kept = std::min(h.fields.size(), kFieldsKept);
  e.head.fields.reserve(kept);
  e.head.fields.assign(h.fields.begin(), h.fields.begin() + static_cast<std::ptrdiff_t>(kept));
  // The true number of fields is remembered beside the shortened list; detail() and curl() compare
  // or report the two.
  e.fieldCount = h.fields.size();
  e.seq = seq;
  e.body = body.substr(0, kBodyKept);
  e.bodySize = bodySize;
  // Only a chunked body differs on the wire from its content, so for other framings wire stays
  // empty and exactDump uses body.
  if (h.framing == http::DumpFraming::Chunked) {
    e.wire = wire.substr(0, kBodyKept);
    e.wireSize = wireSize;
  }
  e.received = origin.received;
  e.fromFile = !origin.file.empty();
  e.source = origin.source;
  // Computed after the strings and fields are filled, since it reads their capacities. It is
  // stored in the entry so that eviction subtracts exactly what was added.
  e.cost = sizeof(Entry) + stringCost(e.head.raw) + stringCost(e.body) + stringCost(e.wire) +
           stringCost(e.source) + e.head.fields.capacity() * sizeof(http::DumpField) +
           (e.head.fields.capacity() > 0 ? kBlockOverhead : 0);
  {
    std::lock_guard lock(mu_);
    bytes_ += e.cost;
    entries_.push_back(std::move(e));
    // Drops the oldest entries until both limits hold. The size() > 1 test keeps the newest
    // request even when it alone exceeds kBytesKept.
    while (entries_.size() > kEntriesKept || (bytes_ > kBytesKept && entries_.size() > 1)) {
      bytes_ -= entries_.front().cost;
      entries_.pop_front();
    }
  }
  // Signalled after the entry is in the queue and the lock is released, so a stream that wakes
  // finds the new request.
  news_.notify();
}

std::size_t WebView::memoryHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t WebView::entriesHeld() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller must hold mu_ for as long as it uses the pointer, because add() may evict the entry.
// Gives null for a number that was evicted or never added.
const WebView::Entry* WebView::find(std::uint64_t seq) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  return it != entries_.end() && it->seq == seq ? &*it : nullptr;
}

void WebView::wait() {
  // Joining here leaves the thread no longer joinable, so the destructor does not join it a second
  // time.
  if (thread_.joinable()) thread_.join();
}

namespace {

// Whether needle is found in hay, ASCII case ignored.
bool containsIgnoreCase(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return http::ascii::toLower(a) == http::ascii::toLower(b);
         }) != hay.end();
}

} // namespace

// Terms are separated by spaces and must all hold; an empty filter matches everything.
// "method:POST -path:/health" takes a POST to /orders: the first term holds, and the second is
// negated and does not. A POST to /healthz is left out, as path: compares only the start of the
// target.
bool matchesFilter(const http::DumpHead& h, std::string_view filter, std::string_view body,
                   std::string_view source) {
  while (!filter.empty()) {
    const auto space = filter.find(' ');
    std::string_view term = filter.substr(0, space);
    filter = space == std::string_view::npos ? std::string_view() : filter.substr(space + 1);
    // Two spaces in a row, or one at either end, give an empty term, which is passed over.
    if (term.empty()) continue;
    // "-TERM" leaves out what TERM names; a lone "-" is text to find.
    const bool negated = term.size() > 1 && term.front() == '-';
    if (negated) term.remove_prefix(1);
    bool holds;
    // The prefix may be in any case, but the method after it is compared exactly: "METHOD:GET"
    // finds GET requests and "method:get" does not.
    if (http::ascii::startsWithIgnoreCase(term, "method:")) {
      holds = h.method() == term.substr(7);
    } else if (http::ascii::startsWithIgnoreCase(term, "path:")) {
      holds = h.target().starts_with(term.substr(5));
    } else if (http::ascii::startsWithIgnoreCase(term, "source:")) {
      holds = sourceMatches(term.substr(7), source);
    } else if (http::ascii::startsWithIgnoreCase(term, "header:")) {
      const HeaderFilter f = parseHeaderFilter(term.substr(7));
      holds = std::any_of(h.fields.begin(), h.fields.end(), [&](const http::DumpField& d) {
        return f.matches(h.name(d), h.value(d));
      });
    } else {
      // Plain text is looked for in the method, the target and the header lines taken together,
      // then in the body, ignoring ASCII case. Only the fields and body bytes passed in are
      // searched, which for stored entries means the part that was kept.
      std::string hay = fmt::format("{} {} ", h.method(), h.target());
      for (std::size_t i = 0; i < h.fields.size(); ++i)
        fmt::format_to(std::back_inserter(hay), "{}{}: {}", i > 0 ? "\n" : "", h.name(h.fields[i]),
                       h.value(h.fields[i]));
      holds = containsIgnoreCase(hay, term) || containsIgnoreCase(body, term);
    }
    // A plain term fails when it does not hold, a negated one when it does; both cases are holds
    // == negated.
    if (holds == negated) return false;
  }
  return true;
}

// No upper bound, the largest batch, and neither counts nor a list of hits.
std::string WebView::eventsAfter(std::uint64_t seq, std::string_view filter) const {
  return events(Query{seq, 0, std::string(filter), kBatch, false, false});
}

// Both bounds are exclusive: after = 10 and before = 20 search the numbers 11 to 19. The lock is
// held throughout because chosen points into entries_.
std::string WebView::events(const Query& q) const {
  std::lock_guard lock(mu_);
  // The range, newest first, searched up to kSearchEntries requests.
  auto first = std::upper_bound(entries_.begin(), entries_.end(), q.after,
                                [](std::uint64_t s, const Entry& e) { return s < e.seq; });
  // 0 means no upper bound. Otherwise the search starts at first, so a before that is not above
  // after gives an empty range instead of an end that precedes first.
  auto end = q.before == 0
                 ? entries_.end()
                 : std::lower_bound(first, entries_.end(), q.before,
                                    [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  std::vector<const Entry*> chosen; // newest first
  std::size_t searched = 0;
  auto it = end;
  while (it != first && searched < kSearchEntries) {
    --it;
    ++searched;
    if (matchesFilter(it->head, q.filter, std::string_view(it->body).substr(0, kSearchBody),
                      it->source))
      chosen.push_back(&*it);
  }
  // True only when kSearchEntries stopped the walk with requests still unsearched. Matches that
  // were found but not sent are counted in skipped instead.
  const bool more = it != first;
  const std::size_t rows = std::min({q.limit, kBatch, chosen.size()});
  // A page that fell behind gets the newest requests: it shows what arrives now.
  const std::size_t skipped = chosen.size() - rows;
  std::string out = fmt::format("{{\"skipped\":{},", skipped);
  out += "\"requests\":[";
  for (std::size_t n = rows; n-- > 0;) {
    if (n + 1 < rows) out += ",\n";
    appendRow(*chosen[n], out);
  }
  out += ']';
  if (q.counts) {
    fmt::format_to(std::back_inserter(out),
                   ",\"matches\":{},\"searched\":{},\"more\":{},\"oldest\":{},\"kept\":{}",
                   chosen.size(), searched, more ? "true" : "false",
                   entries_.empty() ? 0 : entries_.front().seq, entries_.size());
    // The hits run newest first, the opposite of the rows, and are bounded by kHitsListed rather
    // than by q.limit. They appear only together with the counts.
    if (q.hits) {
      out += ",\"hits\":[";
      for (std::size_t n = 0; n < chosen.size() && n < kHitsListed; ++n)
        fmt::format_to(std::back_inserter(out), "{}{}", n > 0 ? "," : "", chosen[n]->seq);
      out += ']';
    }
  }
  out += "}\n";
  return out;
}

std::optional<std::string> WebView::curl(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return std::nullopt;
  // The header lines of the detail: those within its first kDetailHead bytes.
  const auto& fields = e->head.fields;
  // The fields follow the order of the head, so their end offsets ascend and a binary search finds
  // how many end within kDetailHead. The command builder also gets the full field count and body
  // size, beside the kept body.
  const auto used =
      std::partition_point(fields.begin(), fields.end(), [](const http::DumpField& f) {
        return f.value.at + f.value.size <= kDetailHead;
      });
  return curlCommand(e->head, static_cast<std::size_t>(used - fields.begin()), e->fieldCount,
                     e->body, e->bodySize) +
         "\n";
}

// Writes one summary object with shortened head, host and body, next to their real lengths. It
// must stay on a single line, because streamAfter sends it as one "data:" line. The caller holds
// mu_ while e is in use.
void WebView::appendRow(const Entry& e, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"seq\":{},\"head\":\"", e.seq);
  appendBase64(cutUtf8(e.head.raw, kRowHead), out);
  fmt::format_to(std::back_inserter(out),
                 "\",\"head_length\":{},\"fields\":{},\"host\":", e.head.raw.size(), e.fieldCount);
  // A missing Host gives null, which a reader can tell from a Host that is present but empty.
  if (auto host = e.head.header("Host")) {
    out += '"';
    appendBase64(cutUtf8(*host, kRowHost), out);
    out += '"';
  } else {
    out += "null";
  }
  fmt::format_to(std::back_inserter(out),
                 ",\"body_length\":{},\"body_kept\":{},\"chunked\":{},\"preview\":\"", e.bodySize,
                 e.body.size(), e.head.framing == http::DumpFraming::Chunked ? "true" : "false");
  appendBase64(cutUtf8(e.body, kRowPreview), out);
  out += "\",\"source\":";
  // The source is text and not base64, so it needs JSON escaping.
  appendJsonString(e.source, out);
  out += ",\"received\":";
  if (e.received == kNoTime) {
    out += "null";
  } else {
    out += '"';
    appendRfc3339(e.received, out);
    out += '"';
  }
  out += '}';
}

// seq goes in as the last number the page has and comes out as the newest one looked at. Returns
// an empty string when nothing new passes the filter.
std::string WebView::streamAfter(std::uint64_t& seq, std::string_view filter) const {
  std::lock_guard lock(mu_);
  auto it = std::upper_bound(entries_.begin(), entries_.end(), seq,
                             [](std::uint64_t s, const Entry& e) { return s < e.seq; });
  std::vector<const Entry*> chosen;
  for (; it != entries_.end(); ++it)
    if (matchesFilter(it->head, filter, std::string_view(it->body).substr(0, kSearchBody),
                      it->source))
      chosen.push_back(&*it);
  // Advances past requests the filter rejected as well, so the next call does not search them
  // again. The lock is still held, so nothing can be added between the scan and this step.
  if (!entries_.empty() && entries_.back().seq > seq) seq = entries_.back().seq;
  // Beyond kBatch the oldest matches are dropped and only their number is sent, as a separate
  // "skipped" event ahead of the rows.
  const std::size_t skipped = chosen.size() > kBatch ? chosen.size() - kBatch : 0;
  std::string out;
  if (skipped > 0)
    fmt::format_to(std::back_inserter(out), "event: skipped\ndata: {{\"skipped\":{}}}\n\n",
                   skipped);
  for (std::size_t n = skipped; n < chosen.size(); ++n) {
    // A browser's EventSource remembers the id and sends it back as Last-Event-ID when it
    // reconnects, where /stream resumes from it.
    fmt::format_to(std::back_inserter(out), "id: {}\ndata: ", chosen[n]->seq);
    appendRow(*chosen[n], out);
    out += "\n\n";
  }
  return out;
}

// Gives the body in base64 up to what was kept, with its full length beside it, or nothing when
// the entry is gone.
std::optional<std::string> WebView::detail(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return std::nullopt;
  const http::DumpHead& h = e->head;
  // The head through the last header line kept (with its line end), or whole.
  std::size_t headShown = h.raw.size();
  // Some fields were not kept, so the head is cut after the line of the last one that was. The
  // search begins at the end of its value and includes the line feed.
  if (e->fieldCount > h.fields.size() && !h.fields.empty()) {
    const http::DumpSpan v = h.fields.back().value;
    const auto nl = h.raw.find('\n', v.at + v.size);
    if (nl != std::string::npos) headShown = nl + 1;
  }
  // The cap applies to a whole head too, and cutUtf8 may then take off up to three more bytes.
  headShown = std::min(headShown, kDetailHead);
  std::string out = fmt::format("{{\"seq\":{},\"offset\":{},\"head\":\"", e->seq, h.offset);
  appendBase64(cutUtf8(h.raw, headShown), out);
  fmt::format_to(std::back_inserter(out),
                 "\",\"head_length\":{},\"fields\":{},\"framing\":\"{}\",\"chunked\":{},"
                 "\"body_length\":{},\"body\":\"",
                 h.raw.size(), e->fieldCount, http::dumpFramingName(h.framing),
                 h.framing == http::DumpFraming::Chunked ? "true" : "false", e->bodySize);
  appendBase64(e->body, out);
  out += '"';
  if (h.framing == http::DumpFraming::Chunked) {
    out += ",\"wire\":\"";
    appendBase64(e->wire, out);
    fmt::format_to(std::back_inserter(out), "\",\"wire_length\":{}", e->wireSize);
  }
  out += "}\n";
  return out;
}

// The second part of the pair tells whether the body is complete; the /dump route puts "-cut" in
// the file name when it is not.
std::optional<std::pair<std::string, bool>> WebView::exactDump(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return std::nullopt;
  // Chunked bodies are given back as they were on the wire, to match the head, and are measured
  // against wireSize accordingly.
  const bool chunked = e->head.framing == http::DumpFraming::Chunked;
  const std::string& body = chunked ? e->wire : e->body;
  const bool whole = body.size() == (chunked ? e->wireSize : e->bodySize);
  std::string out;
  out.reserve(e->head.raw.size() + body.size() + 2);
  out += e->head.raw;
  out += body;
  // A cut body gets no separator, so it does not look like a complete dump.
  if (whole) out += http::kDumpSeparator;
  return std::pair{std::move(out), whole};
}

// Keeps the order of first mention and passes over duplicates and items that are not plain
// numbers: "7,3,x,7" gives 7 and 3. Returns nothing only when more than kExportMost different
// numbers are named; an empty list gives an empty selection.
std::optional<std::vector<std::uint64_t>> WebView::exportSelection(std::string_view seqList) {
  std::vector<std::uint64_t> chosen;
  std::unordered_set<std::uint64_t> named;
  while (!seqList.empty()) {
    const auto comma = seqList.find(',');
    const std::string_view item = seqList.substr(0, comma);
    std::uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), seq);
    // The insert stands last in the condition, so a number enters the set only after the whole
    // item has parsed.
    if (!item.empty() && ec == std::errc() && end == item.data() + item.size() &&
        named.insert(seq).second) {
      // Tested after duplicates are sorted out, so repeating a number does not use up the limit,
      // and exactly kExportMost numbers are accepted.
      if (chosen.size() == kExportMost) return std::nullopt;
      chosen.push_back(seq);
    }
    if (comma == std::string_view::npos) break;
    seqList.remove_prefix(comma + 1);
  }
  return chosen;
}

// Takes the lock for a single line, so a long export does not block add() between lines. When the
// entry is gone it returns false and leaves out untouched.
bool WebView::appendExportLine(std::uint64_t seq, std::string& out) const {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  if (it == entries_.end() || it->seq != seq) return false;
  // These are views into the entry and hold only under the lock. The file name is filled in only
  // for requests read from a file.
  const DumpOrigin origin{it->fromFile ? std::string_view(it->source) : std::string_view(),
                          it->source, it->received};
  // Leaves the JSON object open: the body members and the closing brace are added below.
  appendHeadJson(it->head, it->seq, origin, out);
  // Judged on the kept bytes, not on the full body. Text goes in escaped, anything else as base64,
  // and body_encoding tells the reader which.
  const bool text = isUtf8(it->body);
  fmt::format_to(std::back_inserter(out), ",\"body_length\":{},\"body_encoding\":\"{}\",",
                 it->bodySize, text ? "utf-8" : "base64");
  if (it->body.size() < it->bodySize) out += "\"body_truncated\":true,";
  out += "\"body\":\"";
  if (text) {
    appendJsonEscaped(it->body, out);
  } else {
    Base64Encoder b;
    b.feed(it->body, out);
    b.finish(out);
  }
  out += "\"}\n";
  return true;
}

std::optional<std::string> WebView::exportLines(std::string_view seqList) const {
  auto chosen = exportSelection(seqList);
  if (!chosen) return std::nullopt;
  std::string out;
  // The result is ignored on purpose of the format: a request that is gone simply has no line.
  for (std::uint64_t seq : *chosen) appendExportLine(seq, out);
  return out;
}

void WebView::routesInto(http::RouteTable& routes) {
  // Every route goes through the guard (see refusal): what it refuses is
  // answered before any of the route's work. The page's address with the
  // token in it sets the token's cookie and sends the browser to the page
  // without it, so that the token leaves the address bar and the history.
  auto guarded = [this](auto answer) {
    // The coroutine reaches this and answer through the lambda object, so the route table must
    // keep the handler alive while a request is running.
    return [this, answer](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
      // Counts refused requests too. It is a plain statistic that orders nothing else, so relaxed
      // ordering is enough.
      requests_.fetch_add(1, std::memory_order_relaxed);
      if (auto no = refusal(r)) {
        secureHeaders(w, "text/plain; charset=utf-8");
        if (no->status == 405) w.header().set("Allow", "GET, HEAD");
        w.writeHeader(no->status);
        co_await w.write(no->text);
        co_return;
      }
      bool fromQuery = false;
      // Asks hasToken again, this time to learn where the token came from. Only "/" redirects;
      // another path with ?token= is answered directly, without a cookie.
      if (!token_.empty() && r.url.path == "/" && hasToken(r, fromQuery) && fromQuery) {
        secureHeaders(w, "text/plain; charset=utf-8");
        // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the browser from
        // sending it with requests that other sites start.
        w.header().set("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                 cookieName_, token_));
        w.header().set("Location", "/");
        w.writeHeader(303);
        co_await w.write("303 See Other: /\n");
        co_return;
      }
      co_await answer(w, r);
    };
  };
  auto asset = [guarded](std::string_view type, std::string_view body) {
    return guarded([type, body](http::ResponseSink& w, http::IncomingRequest&) -> http::Task<void> {
      secureHeaders(w, type);
      co_await w.write(body);
    });
  };
  routes.handle("/",
                guarded([](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
                  // This handler also receives paths that no other route claims, so anything but
                  // "/" itself is answered with 404.
                  if (r.url.path != "/") {
                    secureHeaders(w, "text/plain; charset=utf-8");
                    w.writeHeader(404);
                    co_await w.write("404 Not Found\n");
                    co_return;
                  }
                  secureHeaders(w, "text/html; charset=utf-8");
                  co_await w.write(kPageHtml);
                }));
  routes.handle("/app.js", asset("text/javascript; charset=utf-8", kPageScript));
  routes.handle("/app.css", asset("text/css; charset=utf-8", kPageStyle));
  routes.handle("/info",
                guarded([this](http::ResponseSink& w, http::IncomingRequest&) -> http::Task<void> {
                  secureHeaders(w, "application/json");
                  std::string out = "{\"address\":";
                  appendJsonString(address_, out);
                  out += loopback_ ? ",\"loopback\":true" : ",\"loopback\":false";
                  // The count includes this very request, which the guard counted before calling
                  // the handler.
                  fmt::format_to(std::back_inserter(out), ",\"requests\":{},\"streams\":{}}}\n",
                                 requests_.load(std::memory_order_relaxed),
                                 streams_.load(std::memory_order_relaxed));
                  co_await w.write(out);
                }));
  routes.handle(
      "/events",
      guarded([this](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
        secureHeaders(w, "application/json");
        const std::string_view query = r.url.rawQuery;
        Query q;
        // A missing after or before reads as 0, which means from the oldest kept request and
        // without an upper bound.
        q.after = number(queryValue(query, "after"));
        q.before = number(queryValue(query, "before"));
        // Decoded only after the query was split, so an encoded '&' or '=' in the filter stays
        // part of it.
        q.filter = formDecode(queryValue(query, "q"));
        // Without a limit the default stands, while "limit=0" or text that is not a number asks
        // for no rows. Larger values are cut to kBatch.
        if (const auto limit = queryValue(query, "limit"); !limit.empty())
          q.limit = static_cast<std::size_t>(std::min<std::uint64_t>(number(limit), kBatch));
        q.hits = queryValue(query, "hits") == "1";
        co_await w.write(events(q));
      }));
  // The live feed of one open page: Server-Sent Events of the requests after
  // the last one it has (Last-Event-ID, or ?after= for a stream opened anew)
  // that pass its filter (?q=), each as soon as it is read. The handler waits
  // for new requests without holding the view's worker; a page that reads
  // nothing holds at most the writer's high-water mark and one batch (it
  // waits for the page meanwhile, and what it missed is then skipped).
  routes.handle(
      "/stream",
      guarded([this](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
        // Adding first and checking the old value makes taking a place one atomic step, so two
        // pages cannot both get the last one. A refused page gives its count back.
        if (streams_.fetch_add(1) >= kStreamsMost) {
          streams_.fetch_sub(1);
          secureHeaders(w, "text/plain; charset=utf-8");
          w.header().set("Retry-After", "5");
          w.writeHeader(503);
          co_await w.write(kTooManyStreams);
          co_return;
        }
        // Gives the place back whenever the coroutine ends, by any co_return or by being destroyed
        // while it waits.
        struct Slot {
          std::atomic<std::size_t>& open;
          ~Slot() { open.fetch_sub(1); }
        } slot{streams_};
        secureHeaders(w, "text/event-stream");
        // A proxy in front must not hold the events back.
        w.header().set("X-Accel-Buffering", "no");
        // A HEAD request wants the header fields only and must not enter the endless loop below.
        if (r.methodKind == http::Method::Head) co_return;
        std::uint64_t after = number(queryValue(r.url.rawQuery, "after"));
        // Takes precedence over ?after=, because a reconnecting EventSource repeats its original
        // address, whose number is out of date by then.
        if (const http::HeaderField* last = r.header.find("Last-Event-Id");
            last != nullptr && !last->values.empty())
          after = number(last->values.front());
        const std::string filter = formDecode(queryValue(r.url.rawQuery, "q"));
        // The buffer starts non-empty, so the first pass sends the greeting at once even when
        // there are no requests.
        std::string out = fmt::format("retry: {}\nevent: hello\ndata: {{\"instance\":\"{}\"}}\n\n",
                                      kRetryMs, instance_);
        while (true) {
          // Read before the entries: a request added between this line and the wait makes the
          // count differ from seen. Read afterwards, that request could go unnoticed until the
          // next one.
          const std::uint64_t seen = news_.count();
          out += streamAfter(after, filter);
          if (!out.empty()) {
            if (!co_await w.write(out) || !co_await w.flush()) co_return;
            out.clear();
            // What comes meanwhile leaves together, a little later.
            if (co_await http::waitForClose(w, kStreamPace) != http::WaitEnd::TimedOut) co_return;
            // Looks again before waiting on news_, since requests may have come during the pause.
            continue;
          }
          switch (co_await http::waitForEvent(w, news_, seen, keepAlive_)) {
          case http::WaitEnd::Signalled: break;
          // A line that starts with a colon is a comment, which EventSource ignores. The next pass
          // sends it, together with any rows that arrived.
          case http::WaitEnd::TimedOut: out = ": keep-alive\n\n"; break;
          case http::WaitEnd::Closed:
          case http::WaitEnd::Stopping: co_return;
          }
        }
      }));
  routes.handle("/entry", guarded([this](http::ResponseSink& w,
                                         http::IncomingRequest& r) -> http::Task<void> {
                  secureHeaders(w, "application/json");
                  auto body = detail(number(queryValue(r.url.rawQuery, "seq")));
                  if (!body) {
                    w.writeHeader(404);
                    co_await w.write("{\"gone\":true}\n");
                    co_return;
                  }
                  co_await w.write(*body);
                }));
  // The exact dump of one request, as a download (never shown by the browser).
  routes.handle(
      "/dump", guarded([this](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
        const std::uint64_t seq = number(queryValue(r.url.rawQuery, "seq"));
        // A copy made under the lock, so writing to a slow client does not hold up add().
        auto dump = exactDump(seq);
        secureHeaders(w, "application/octet-stream");
        if (!dump) {
          w.writeHeader(404);
          co_await w.write("no longer kept\n");
          co_return;
        }
        w.header().set("Content-Disposition",
                       fmt::format("attachment; filename=\"request-{}{}.dump\"", seq,
                                   dump->second ? "" : "-cut"));
        co_await w.write(dump->first);
      }));
  routes.handle("/har", guarded([this](http::ResponseSink& w, http::IncomingRequest& r) {
                  return answerHar(w, r);
                }));
  // The curl command that sends one request again, as text (a download when
  // followed as a link; the page shows it too).
  routes.handle(
      "/curl", guarded([this](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
        const std::uint64_t seq = number(queryValue(r.url.rawQuery, "seq"));
        auto command = curl(seq);
        secureHeaders(w, "text/plain; charset=utf-8");
        if (!command) {
          w.writeHeader(404);
          co_await w.write("no longer kept\n");
          co_return;
        }
        w.header().set("Content-Disposition",
                       fmt::format("attachment; filename=\"request-{}.curl.sh\"", seq));
        co_await w.write(*command);
      }));
  routes.handle("/export", guarded([this](http::ResponseSink& w,
                                          http::IncomingRequest& r) -> http::Task<void> {
                  // Checked before anything is written, while the status can still be 400.
                  const auto chosen = exportSelection(queryValue(r.url.rawQuery, "seq"));
                  if (!chosen) {
                    secureHeaders(w, "text/plain; charset=utf-8");
                    w.writeHeader(400);
                    co_await w.write(fmt::format(
                        "400 Bad Request: an export names at most {} requests\n", kExportMost));
                    co_return;
                  }
                  secureHeaders(w, "application/x-ndjson");
                  w.header().set("Content-Disposition", "attachment; filename=\"requests.jsonl\"");
                  if (r.methodKind == http::Method::Head) co_return;
                  // One request at a time: formatted under the lock, written
                  // without it (waiting while the client is slow to read).
                  std::string line;
                  for (const std::uint64_t seq : *chosen) {
                    line.clear();
                    // A request evicted since the page listed it is left out, so the file may have
                    // fewer lines than numbers were named.
                    if (!appendExportLine(seq, line)) continue;
                    if (!co_await w.write(line)) co_return;
                  }
                }));
}

} // namespace dumps
