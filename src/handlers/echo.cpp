#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/io/handler_abort.hpp"

#include <string>

http::Task<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r) {
  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));

  const std::string& rq = r.url.rawQuery;
  QueryValues m = decodeQuery(rq);
  const QueryValueList* echostr = m.find("echostr");
  if (echostr == nullptr) throw http::HandlerAbort(std::string(kMissingParameter));
  // The echoed bytes are the link builder's choice: never let a browser take
  // them for markup.
  static const http::FixedFields kPlainText{{"Content-Type", "text/plain; charset=utf-8"},
                                            {"X-Content-Type-Options", "nosniff"}};
  w.setFixed(kPlainText);
  co_await w.write(echostr->front());
}
