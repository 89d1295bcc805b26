#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/io/route_table.hpp"

#include <fmt/format.h>

#include <string>

http::Task<void> handler(http::ResponseSink& w, http::IncomingRequest& r) {
  std::string_view path = r.url.path;
  if (!path.empty()) path.remove_prefix(1);
  fmt::basic_memory_buffer<char, 256> text;
  text.append(std::string_view("Hi there, I love "));
  text.append(path);
  text.push_back('!');
  co_await w.write({text.data(), text.size()});

  const std::string& rq = r.url.rawQuery;
  QueryValues m = decodeQuery(rq);
  for (const auto& [index, element] : m) {
    text.clear();
    text.append(std::string_view("<br>"));
    text.append(index);
    text.append(std::string_view(" => ["));
    for (std::size_t i = 0; i < element.size(); ++i) {
      if (i > 0) text.push_back(' ');
      text.append(element[i]);
    }
    text.push_back(']');
    co_await w.write({text.data(), text.size()});
  }

  const QueryValueList* k = m.find("k");
  if (k == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
  co_await w.write(k->front());

  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));
}
