#include "server/io/handler_abort.hpp"

#include "server/io/abort_trace.hpp"

namespace http {

// Not inlined into the thrower (it is defined here, out of its sight): the one
// frame skipped is this constructor's own.
HandlerAbort::HandlerAbort(const std::string& reason)
    : std::runtime_error(reason),
      trace_(std::make_shared<const AbortTrace>(
          AbortTrace{boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1))})) {}

} // namespace http
