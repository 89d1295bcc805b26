// The web view's download of a selection as an HTTP Archive (HAR 1.2).

#include "dumps/dump_har.hpp"
#include "dumps/web_view.hpp"
#include "dumps/web_view_answers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dumps {

bool WebView::appendHarEntry(std::uint64_t seq, HarWriter& har, std::string& out) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(seq);
  if (e == nullptr) return false;
  const DumpOrigin origin{e->fromFile ? std::string_view(e->source) : std::string_view(), e->source,
                          e->received};
  har.entry(e->head, e->seq, origin, harBody(e->body, e->bodySize), out);
  return true;
}

http::Task<void> WebView::answerHar(http::ResponseSink& w, http::IncomingRequest& r) const {
  const auto chosen = exportSelection(queryValue(r.url.rawQuery, "seq"));
  if (!chosen) {
    secureHeaders(w, "text/plain; charset=utf-8");
    w.writeHeader(400);
    co_await w.write(
        fmt::format("400 Bad Request: an export names at most {} requests\n", kExportMost));
    co_return;
  }
  secureHeaders(w, "application/json");
  w.header().set("Content-Disposition", "attachment; filename=\"requests.har\"");
  if (r.methodKind == http::Method::Head) co_return;
  // One entry at a time: formatted under the lock, written without it (waiting
  // while the client is slow to read).
  HarWriter har;
  std::string piece;
  har.begin(piece);
  for (const std::uint64_t seq : *chosen) {
    if (!appendHarEntry(seq, har, piece)) continue;
    if (!co_await w.write(piece)) co_return;
    piece.clear();
  }
  har.end(piece);
  co_await w.write(piece);
}

} // namespace dumps
