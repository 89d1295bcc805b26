#pragma once
// The service's two handlers.

#include "server/core/incoming_request.hpp"
#include "server/io/response_sink.hpp"

#include "server/io/task.hpp"

#include <string_view>

// The reason of the abort when a required query parameter is missing.
inline constexpr std::string_view kMissingParameter = "runtime error: index out of range";

// The greeting page: the path, one line per query parameter, the value of "k".
http::Task<void> handler(http::ResponseSink& w, http::IncomingRequest& r);

// The echo endpoint: the value of "echostr", after dumping the request.
http::Task<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r);
