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
[[gnu::always_inline]] inline void put(Text& text, std::string_view s) {
  const std::size_t at = text.size();
  text.resize(at + s.size());
  http::ascii::copyBytes(text.data() + at, s.data(), s.size());
}

// The line of one name and its values.
void putParameter(Text& text, const QueryValues::Entry& e) {
  put(text, "<br>");
  put(text, e.name);
  put(text, " => [");
  for (std::size_t i = 0; i < e.values.size(); ++i) {
    if (i > 0) put(text, " ");
    put(text, e.values[i]);
  }
  put(text, "]");
}

} // namespace

http::Task<void> handler(http::ResponseSink& w, http::IncomingRequest& r) {
  std::string_view path = r.url.path;
  if (!path.empty()) path.remove_prefix(1);
  const std::string_view rq = r.url.rawQuery;
  QueryValues m = decodeQuery(rq);
  const QueryValueList* k = m.find("k");

  // The page's length, to tell whether it fits the text's own room.
  constexpr std::string_view kGreeting = "Hi there, I love ";
  std::size_t total = kGreeting.size() + path.size() + 1 + (k != nullptr ? k->front().size() : 0);
  for (const QueryValues::Entry& e : m) {
    total += 10 + e.name.size() + e.values.size() - 1; // "<br>", " => [", "]", the spaces
    for (std::string_view v : e.values) total += v.size();
  }

  Text text;
  put(text, kGreeting);
  put(text, path);
  put(text, "!");
  if (k != nullptr && total <= text.capacity() && total <= http::kResponseBufferSize) {
    // A short page goes in one write: the sink holds it whole, so the head and
    // the bytes are those of the piecewise writes.
    for (const QueryValues::Entry& e : m) putParameter(text, e);
    put(text, k->front());
    co_await w.write({text.data(), text.size()});
  } else {
    // A longer one is written piece by piece (the greeting, each parameter's line,
    // the value), which is where its chunks end on the wire.
    co_await w.write({text.data(), text.size()});
    for (const QueryValues::Entry& e : m) {
      text.clear();
      putParameter(text, e);
      co_await w.write({text.data(), text.size()});
    }
    if (k == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
    co_await w.write(k->front());
  }

  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));
}
