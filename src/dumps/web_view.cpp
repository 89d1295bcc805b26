#include "dumps/web_view.hpp"

#include "dumps/dump_json.hpp"
#include "dumps/text.hpp"
#include "dumps/web_assets.hpp"
#include "server/core/ascii.hpp"

#include <fmt/format.h>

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
                  std::uint64_t bodySize) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{h, seq, std::string(body), bodySize});
  bytes_ += body.size() + h.raw.size();
  while (entries_.size() > kEntriesKept || (bytes_ > kBytesKept && entries_.size() > 1)) {
    bytes_ -= entries_.front().body.size() + entries_.front().head.raw.size();
    entries_.pop_front();
  }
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
    appendHeadJson(e->head, e->seq, out);
    out += ",\"head_raw\":\"";
    Base64Encoder b;
    b.feed(e->head.raw, out);
    b.finish(out);
    fmt::format_to(std::back_inserter(out),
                   "\",\"body_length\":{},\"body_kept\":{},\"body_base64\":\"", e->bodySize,
                   e->body.size());
    b.feed(e->body, out);
    b.finish(out);
    out += "\"}";
  }
  out += "]}\n";
  return out;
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
  routes.handle("/export", guarded([this](http::ResponseSink& w,
                                          http::IncomingRequest& r) -> http::Task<void> {
                  secureHeaders(w, "application/x-ndjson");
                  w.header().set("Content-Disposition", "attachment; filename=\"requests.jsonl\"");
                  const std::string body = exportLines(queryValue(r.url.rawQuery, "seq"));
                  co_await w.write(body);
                }));
}

} // namespace dumps
