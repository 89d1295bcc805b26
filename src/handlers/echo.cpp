#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/io/handler_abort.hpp"

#include <optional>
#include <string>
#include <string_view>

http::Task<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r) {
  auto [data, err] = co_await renderRequestDump(r);
  logRequestDebug(std::move(data), std::move(err));

  // Only the first echostr value is needed: the rest of the query stays undecoded.
  std::string decoded;
  const std::optional<std::string_view> echostr =
      firstQueryValue(r.url.rawQuery, "echostr", decoded);
  if (!echostr) throw http::HandlerAbort(std::string(kMissingParameter));
  // The echoed bytes are the link builder's choice: never let a browser take
  // them for markup.
  static const http::FixedFields kPlainText{{"Content-Type", "text/plain; charset=utf-8"},
                                            {"X-Content-Type-Options", "nosniff"}};
  w.setFixed(kPlainText);
  co_await w.write(*echostr);
}
