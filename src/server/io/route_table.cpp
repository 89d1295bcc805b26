#include "server/io/route_table.hpp"

#include "server/core/path.hpp"
#include "server/core/stock_answer.hpp"

#include <algorithm>

namespace http {

namespace {

constexpr std::int64_t kMaxOptionsBody = 4096;

// The "*" target of OPTIONS: its body is read away up to kMaxOptionsBody bytes. A
// longer one closes the connection after lingering (the body stream lowers the
// verdict), and the answer says so among its own fields.
Task<void> globalOptions(ResponseSink& w, IncomingRequest& r, ConnectionBody& body) {
  w.header().set("Content-Length", "0");
  if (!r.declaresBody()) co_return;
  const Discarded outcome = co_await body.readAwayWithin(kMaxOptionsBody);
  if (outcome == Discarded::DataRemains) w.header().set("Connection", "close");
}

Task<void> redirect(ResponseSink& w, IncomingRequest& r, std::string cleaned) {
  std::string location;
  if (r.url.absoluteForm) {
    location = r.url.scheme + "://" + escapeHost(r.url.host);
  }
  location += escapePath(cleaned);
  if (!r.url.rawQuery.empty() || r.url.forceQuery) {
    location += '?';
    location += r.url.rawQuery;
  }
  const StockAnswer moved = stockAnswer(301, location);
  w.answer(moved);
  if (r.methodKind == Method::Get) co_await w.write(moved.bytes());
}

Task<void> notFound(ResponseSink& w) {
  static const StockAnswer notFound = stockAnswer(404);
  w.answer(notFound);
  co_await w.write(notFound.bytes());
}

// The "*" target of any method but OPTIONS: 400, and on HTTP/1.1 the connection
// closes.
Task<void> asteriskRefused(ResponseSink& w, IncomingRequest& r) {
  static const StockAnswer refused11 = asteriskRefusal(true);
  static const StockAnswer refused10 = asteriskRefusal(false);
  w.answer(r.atLeast(1, 1) ? refused11 : refused10);
  co_return;
}

} // namespace

void RouteTable::handle(std::string pattern, Handler h) {
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = std::move(h);
      return;
    }
  }
  const bool subtree = !pattern.empty() && pattern.back() == '/';
  // Longest first: the first pattern that matches is the longest that does.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
  entries_.insert(at, {std::move(pattern), subtree, std::move(h)});
}

const Handler* RouteTable::lookup(std::string_view path) const {
  // Two patterns of one length that both match a path are the same pattern, which
  // the table holds once: the first match is the longest.
  for (const Entry& e : entries_) {
    const std::size_t n = e.pattern.size();
    if (n > path.size() || (!e.subtree && n != path.size())) continue;
    if (std::string_view(e.pattern) == path.substr(0, n)) return &e.handler;
  }
  return nullptr;
}

// The chosen handler's answer is handed back as it is, without a frame of its own.
Soon<void> dispatch(const RouteTable& routes, ResponseSink& w, IncomingRequest& r,
                    ConnectionBody& body) {
  if (std::string_view(r.target) == "*") {
    if (r.methodKind == Method::Options) return globalOptions(w, r, body);
    return asteriskRefused(w, r);
  }
  if (r.methodKind != Method::Connect && !isCleanPath(r.url.path)) {
    std::string cleaned = cleanPath(r.url.path);
    if (cleaned != r.url.path) return redirect(w, r, std::move(cleaned));
  }
  const Handler* h = routes.lookup(r.url.path);
  if (h == nullptr) return notFound(w);
  return (*h)(w, r);
}

} // namespace http
