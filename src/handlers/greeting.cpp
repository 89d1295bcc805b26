#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/core/ascii.hpp"
#include "server/io/handler_abort.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace {

using Text = fmt::basic_memory_buffer<char, 256>;

// Appends s to text: one check of its room and, for the short pieces a line is
// made of, a copy without a call.
void put(Text& text, std::string_view s) {
  const std::size_t at = text.size();
  text.resize(at + s.size());
  http::ascii::copyBytes(text.data() + at, s.data(), s.size());
}

} // namespace

http::Task<void> handler(http::ResponseSink& w, http::IncomingRequest& r) {
  std::string_view path = r.url.path;
  if (!path.empty()) path.remove_prefix(1);
  Text text;
  put(text, "Hi there, I love ");
  put(text, path);
  put(text, "!");
  co_await w.write({text.data(), text.size()});

  const std::string& rq = r.url.rawQuery;
  QueryValues m = decodeQuery(rq);
  for (const auto& [index, element] : m) {
    text.clear();
    put(text, "<br>");
    put(text, index);
    put(text, " => [");
    for (std::size_t i = 0; i < element.size(); ++i) {
      if (i > 0) put(text, " ");
      put(text, element[i]);
    }
    put(text, "]");
    co_await w.write({text.data(), text.size()});
  }

  const QueryValueList* k = m.find("k");
  if (k == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
  co_await w.write(k->front());

  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));
}
