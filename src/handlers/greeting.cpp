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

constexpr std::string_view kGreeting = "Hi there, I love ";
// The longest page written in one piece.
constexpr std::size_t kShortPage = 256;

// The dump logged after its wait.
http::Task<void> logDumpLater(http::Soon<DumpResult> dump) {
  auto [data, err] = co_await dump;
  logRequestDebug(std::move(data), std::move(err));
}

// Logs the request's dump, once it is ready.
http::Soon<void> logDump(http::IncomingRequest& r) {
  http::Soon<DumpResult> dump = renderRequestDump(r);
  if (!dump.await_ready()) return logDumpLater(std::move(dump));
  auto [data, err] = dump.await_resume();
  logRequestDebug(std::move(data), std::move(err));
  return {};
}

} // namespace

http::Soon<void> handler(http::ResponseSink& w, http::IncomingRequest& r) {
  // A longer page, or one without "k", is written piece by piece (the greeting,
  // each parameter's line, the value), which is where its chunks end on the wire.
  auto pieces = [](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
    std::string_view path = r.url.path;
    if (!path.empty()) path.remove_prefix(1);
    const QueryValues m = decodeQuery(r.url.rawQuery);
    const QueryValueList* k = m.find("k");
    Text text;
    put(text, kGreeting);
    put(text, path);
    put(text, "!");
    co_await w.write({text.data(), text.size()});
    for (const QueryValues::Entry& e : m) {
      text.clear();
      putParameter(text, e);
      co_await w.write({text.data(), text.size()});
    }
    if (k == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
    co_await w.write(k->front());
    co_await logDump(r);
  };

  std::string_view path = r.url.path;
  if (!path.empty()) path.remove_prefix(1);
  const QueryValues m = decodeQuery(r.url.rawQuery);
  const QueryValueList* k = m.find("k");
  if (k == nullptr) return pieces(w, r);

  // The page's length, to tell whether it fits the text's own room.
  std::size_t total = kGreeting.size() + path.size() + 1 + k->front().size();
  for (const QueryValues::Entry& e : m) {
    total += 10 + e.name.size() + e.values.size() - 1; // "<br>", " => [", "]", the spaces
    for (std::string_view v : e.values) total += v.size();
  }
  char page[kShortPage];
  if (total > sizeof page || total > http::kResponseBufferSize) return pieces(w, r);

  // A short page goes in one write: the sink holds it whole (it has taken nothing
  // yet), so the head and the bytes are those of the piecewise writes. Its length
  // is known: the pieces go into page without a check of their room.
  char* at = page;
  auto add = [&at](std::string_view s) {
    http::ascii::copyBytes(at, s.data(), s.size());
    at += s.size();
  };
  add(kGreeting);
  add(path);
  add("!");
  for (const QueryValues::Entry& e : m) {
    add("<br>");
    add(e.name);
    add(" => [");
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      if (i > 0) add(" ");
      add(e.values[i]);
    }
    add("]");
  }
  add(k->front());
  http::Soon<bool> writing = w.write({page, static_cast<std::size_t>(at - page)});
  // Taken at once by a sink that has room for it: no wait keeps a view of text.
  if (!writing.await_ready()) return pieces(w, r);
  writing.await_resume();
  return logDump(r);
}
