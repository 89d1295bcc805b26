#include "dumps/web_view.hpp"

#include "dumps/dump_json.hpp"
#include "dumps/text.hpp"
#include "dumps/web_assets.hpp"
#include "server/core/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace dumps {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The headers every answer of the view carries.
void secureHeaders(http::ResponseSink& w, std::string_view type) {
  w.header().set("Content-Type", type);
  w.header().set("Content-Security-Policy", kPolicy);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Frame-Options", "DENY");
  w.header().set("Cache-Control", "no-store");
}

// The value of a query parameter (undecoded: the view's own parameters are
// digits and commas).
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::uint64_t number(std::string_view s) {
  std::uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// A query value with its %-escapes decoded and "+" as a space.
std::string formDecode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && http::ascii::isHexDigit(v[i + 1]) &&
               http::ascii::isHexDigit(v[i + 2])) {
      out +=
          static_cast<char>(http::ascii::hexValue(v[i + 1]) * 16 + http::ascii::hexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = http::ascii::toLower(c);
  return out;
}

// The first n bytes of s, fewer where the n-th would split a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t at = n;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80;
       ++back)
    --at;
  return s.substr(0, at > 0 ? at : n);
}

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
  const auto* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof(s)) return 0;
  return s.capacity() + 1 + kBlockOverhead;
}

bool loopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

} // namespace

WebView::WebView() { routesInto(routes_); }

WebView::~WebView() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> WebView::start(const std::string& address) {
  std::string_view host = address;
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos)
    return fmt::format("--serve needs HOST:PORT, not '{}'", address);
  port_ = std::string(host.substr(colon + 1));
  host = host.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  loopback_ = loopbackHost(host);
  address_ = address;
  http::ServerOptions options;
  options.workers = 2;
  server_ = std::make_unique<http::Server>(routes_, options);
  if (auto err = server_->listen(address)) return fmt::format("--serve {}: {}", address, *err);
  thread_ = std::thread([this] { server_->run(); });
  return std::nullopt;
}

std::string WebView::banner() const {
  if (loopback_)
    return fmt::format("web view on http://{}/ (loopback only: no other machine can reach it)",
                       address_);
  return fmt::format("web view on {} (NOT loopback: everyone who can reach this address sees "
                     "every request, credentials included if the log holds them)",
                     address_);
}

bool WebView::hostAllowed(std::string_view host) const {
  if (!loopback_) return true;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == name || (host.starts_with(name) && host.substr(name.size()) == ":" + port_))
      return true;
  std::string_view listened = address_;
  return host == listened;
}

void WebView::add(const http::DumpHead& h, std::uint64_t seq, std::string_view body,
                  std::uint64_t bodySize, std::string_view wire, std::uint64_t wireSize) {
  // The entry is built outside the lock, with only kFieldsKept of the fields: a
  // head of many tiny fields costs sixteen bytes a field beside its bytes.
  Entry e;
  e.head.offset = h.offset;
  e.head.sequence = h.sequence;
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
  e.fieldCount = h.fields.size();
  e.seq = seq;
  e.body = body.substr(0, kBodyKept);
  e.bodySize = bodySize;
  if (h.framing == http::DumpFraming::Chunked) {
    e.wire = wire.substr(0, kBodyKept);
    e.wireSize = wireSize;
  }
  e.cost = sizeof(Entry) + stringCost(e.head.raw) + stringCost(e.body) + stringCost(e.wire) +
           e.head.fields.capacity() * sizeof(http::DumpField) +
           (e.head.fields.capacity() > 0 ? kBlockOverhead : 0);
  std::lock_guard lock(mu_);
  bytes_ += e.cost;
  entries_.push_back(std::move(e));
  while (entries_.size() > kEntriesKept || (bytes_ > kBytesKept && entries_.size() > 1)) {
    bytes_ -= entries_.front().cost;
    entries_.pop_front();
  }
}

std::size_t WebView::memoryHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t WebView::entriesHeld() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

const WebView::Entry* WebView::find(std::uint64_t seq) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  return it != entries_.end() && it->seq == seq ? &*it : nullptr;
}

void WebView::wait() {
  if (thread_.joinable()) thread_.join();
}

bool matchesFilter(const http::DumpHead& h, std::string_view filter) {
  while (!filter.empty()) {
    const auto space = filter.find(' ');
    const std::string_view term = filter.substr(0, space);
    filter = space == std::string_view::npos ? std::string_view() : filter.substr(space + 1);
    if (term.empty()) continue;
    if (http::ascii::startsWithIgnoreCase(term, "method:")) {
      if (h.method() != term.substr(7)) return false;
    } else if (http::ascii::startsWithIgnoreCase(term, "path:")) {
      if (!h.target().starts_with(term.substr(5))) return false;
    } else if (http::ascii::startsWithIgnoreCase(term, "header:")) {
      const std::string_view wanted = term.substr(7);
      const auto eq = wanted.find('=');
      const std::string_view name = wanted.substr(0, eq);
      bool found = false;
      for (const http::DumpField& f : h.fields)
        if (http::ascii::equalsIgnoreCase(h.name(f), name) &&
            (eq == std::string_view::npos || h.value(f) == wanted.substr(eq + 1)))
          found = true;
      if (!found) return false;
    } else {
      std::string hay = fmt::format("{} {} ", h.method(), h.target());
      for (std::size_t i = 0; i < h.fields.size(); ++i)
        fmt::format_to(std::back_inserter(hay), "{}{}: {}", i > 0 ? "\n" : "", h.name(h.fields[i]),
                       h.value(h.fields[i]));
      if (asciiLower(hay).find(asciiLower(term)) == std::string::npos) return false;
    }
  }
  return true;
}

std::string WebView::eventsAfter(std::uint64_t seq, std::string_view filter) const {
  std::lock_guard lock(mu_);
  auto it = std::upper_bound(entries_.begin(), entries_.end(), seq,
                             [](std::uint64_t s, const Entry& e) { return s < e.seq; });
  std::vector<const Entry*> chosen;
  for (; it != entries_.end(); ++it)
    if (matchesFilter(it->head, filter)) chosen.push_back(&*it);
  // A page that fell behind gets the newest requests: it shows what arrives now.
  const std::size_t skipped = chosen.size() > kBatch ? chosen.size() - kBatch : 0;
  std::string out = fmt::format("{{\"skipped\":{},\"requests\":[", skipped);
  for (std::size_t n = skipped; n < chosen.size(); ++n) {
    const Entry* e = chosen[n];
    if (n > skipped) out += ",\n";
    fmt::format_to(std::back_inserter(out), "{{\"seq\":{},\"head\":\"", e->seq);
    appendBase64(cutUtf8(e->head.raw, kRowHead), out);
    fmt::format_to(std::back_inserter(out),
                   "\",\"head_length\":{},\"fields\":{},\"host\":", e->head.raw.size(),
                   e->fieldCount);
    if (auto host = e->head.header("Host")) {
      out += '"';
      appendBase64(cutUtf8(*host, kRowHost), out);
      out += '"';
    } else {
      out += "null";
    }
    fmt::format_to(std::back_inserter(out),
                   ",\"body_length\":{},\"body_kept\":{},\"chunked\":{},\"preview\":\"",
                   e->bodySize, e->body.size(),
                   e->head.framing == http::DumpFraming::Chunked ? "true" : "false");
    appendBase64(cutUtf8(e->body, kRowPreview), out);
    out += "\"}";
  }
  out += "]}\n";
  return out;
}

std::optional<std::string> WebView::detail(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return std::nullopt;
  const http::DumpHead& h = e->head;
  // The head through the last header line kept (with its line end), or whole.
  std::size_t headShown = h.raw.size();
  if (e->fieldCount > h.fields.size() && !h.fields.empty()) {
    const http::DumpSpan v = h.fields.back().value;
    const auto nl = h.raw.find('\n', v.at + v.size);
    if (nl != std::string::npos) headShown = nl + 1;
  }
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

std::optional<std::pair<std::string, bool>> WebView::exactDump(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return std::nullopt;
  const bool chunked = e->head.framing == http::DumpFraming::Chunked;
  const std::string& body = chunked ? e->wire : e->body;
  const bool whole = body.size() == (chunked ? e->wireSize : e->bodySize);
  std::string out;
  out.reserve(e->head.raw.size() + body.size() + 2);
  out += e->head.raw;
  out += body;
  if (whole) out += "\n\n";
  return std::pair{std::move(out), whole};
}

std::string WebView::exportLines(std::string_view seqList) const {
  std::string out;
  std::lock_guard lock(mu_);
  while (!seqList.empty()) {
    const auto comma = seqList.find(',');
    const std::uint64_t seq = number(seqList.substr(0, comma));
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry& e, std::uint64_t s) { return e.seq < s; });
    if (it != entries_.end() && it->seq == seq) {
      appendHeadJson(it->head, it->seq, out);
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
    }
    if (comma == std::string_view::npos) break;
    seqList.remove_prefix(comma + 1);
  }
  return out;
}

void WebView::routesInto(http::RouteTable& routes) {
  // A page of another site that reached the view through a name of its own
  // (DNS rebinding) is refused; so is anything the view does not serve.
  auto guarded = [this](auto answer) {
    return [this, answer](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
      if (!hostAllowed(r.host)) {
        secureHeaders(w, "text/plain; charset=utf-8");
        w.writeHeader(403);
        co_await w.write("403 Forbidden: the web view answers only to the address it listens on\n");
        co_return;
      }
      if (r.method != "GET" && r.method != "HEAD") {
        secureHeaders(w, "text/plain; charset=utf-8");
        w.header().set("Allow", "GET, HEAD");
        w.writeHeader(405);
        co_await w.write("405 Method Not Allowed\n");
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
                  out += loopback_ ? ",\"loopback\":true}\n" : ",\"loopback\":false}\n";
                  co_await w.write(out);
                }));
  routes.handle("/events", guarded([this](http::ResponseSink& w,
                                          http::IncomingRequest& r) -> http::Task<void> {
                  secureHeaders(w, "application/json");
                  const std::string body = eventsAfter(number(queryValue(r.url.rawQuery, "after")),
                                                       formDecode(queryValue(r.url.rawQuery, "q")));
                  co_await w.write(body);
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
  routes.handle("/export", guarded([this](http::ResponseSink& w,
                                          http::IncomingRequest& r) -> http::Task<void> {
                  secureHeaders(w, "application/x-ndjson");
                  w.header().set("Content-Disposition", "attachment; filename=\"requests.jsonl\"");
                  const std::string body = exportLines(queryValue(r.url.rawQuery, "seq"));
                  co_await w.write(body);
                }));
}

} // namespace dumps
