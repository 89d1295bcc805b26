#pragma once
// The service's two handlers.

#include "server/core/incoming_request.hpp"
#include "server/io/response_sink.hpp"

#include "server/io/task.hpp"

#include <string_view>

// The reason of the abort when a required query parameter is missing.
inline constexpr std::string_view kMissingParameter = "runtime error: index out of range";

// The greeting page: the path, one line per query parameter, the value of "k".
// A short page with "k" is answered without a frame when the dump need not wait.
http::Soon<void> handler(http::ResponseSink& w, http::IncomingRequest& r);

// The echo endpoint: the value of "echostr", after dumping the request. Without a
// body to wait for and with room for the value, it answers without a frame.
http::Soon<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r);
