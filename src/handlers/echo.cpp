#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "request_log/request_log.hpp"
#include "server/io/handler_abort.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The rest of a write that could not complete at once.
http::Task<void> finishWrite(http::Soon<bool> writing) { co_await writing; }

// The write of a value decoded into bytes of its own, which the wait keeps.
http::Task<void> writeOwned(http::ResponseSink& w, std::string value) { co_await w.write(value); }

// The answer once the dump is ready, after its wait.
template <class Answer>
http::Task<void> answerAfterDump(http::ResponseSink& w, http::IncomingRequest& r,
                                 http::Soon<DumpResult> dump, Answer answer) {
  DumpResult d = co_await dump;
  co_await answer(w, r, std::move(d));
}

} // namespace

http::Soon<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r) {
  // Logs the dump, then writes the first echostr value (the rest of the query
  // stays undecoded). Not inlined: an abort's trace names it in this function.
  auto answer = [](http::ResponseSink & w, http::IncomingRequest & r, DumpResult && dump)
                    __attribute__((noinline))
                        ->http::Soon<void> {
    logRequestDebug(std::move(dump.first), std::move(dump.second));
    static constexpr PlainQueryName kEchostr("echostr");
    std::string decoded;
    const std::optional<std::string_view> echostr =
        firstQueryValue(r.url.rawQuery, kEchostr, decoded);
    if (!echostr) throw http::HandlerAbort(std::string(kMissingParameter));
    // The echoed bytes are the link builder's choice: never let a browser take
    // them for markup.
    static const http::FixedFields kPlainText{{"Content-Type", "text/plain; charset=utf-8"},
                                              {"X-Content-Type-Options", "nosniff"}};
    w.setFixed(kPlainText);
    // A decoded value lives in decoded: a write that may wait takes it along.
    if (!decoded.empty() && echostr->data() == decoded.data())
      return writeOwned(w, std::move(decoded));
    http::Soon<bool> writing = w.write(*echostr);
    if (!writing.await_ready()) return finishWrite(std::move(writing));
    writing.await_resume();
    return {};
  };
  http::Soon<DumpResult> dump = renderRequestDump(r);
  if (!dump.await_ready()) return answerAfterDump(w, r, std::move(dump), answer);
  return answer(w, r, dump.await_resume());
}
