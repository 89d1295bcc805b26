#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/route_table.hpp"

#include <string>

http::Task<void> handler(http::ResponseSink& w, http::IncomingRequest& r) {
  std::string_view path = r.url.path;
  if (!path.empty()) path.remove_prefix(1);
  std::string greeting = "Hi there, I love ";
  greeting += path;
  greeting += '!';
  co_await w.write(greeting);

  const std::string& rq = r.url.rawQuery;
  QueryValues m = decodeQuery(rq);
  std::string line;
  for (const auto& [index, element] : m) {
    line.assign("<br>");
    line += index;
    line += " => [";
    for (std::size_t i = 0; i < element.size(); ++i) {
      if (i > 0) line += ' ';
      line += element[i];
    }
    line += ']';
    co_await w.write(line);
  }

  const QueryValueList* k = m.find("k");
  if (k == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
  co_await w.write(k->front());

  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));
}
