#pragma once
// The service's two handlers.

#include "server/incoming_request.hpp"
#include "server/response_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

// The reason of the abort when a required query parameter is missing.
inline constexpr std::string_view kMissingParameter = "runtime error: index out of range";

// The greeting page: the path, one line per query parameter, the value of "k".
boost::asio::awaitable<void> handler(http::ResponseSink& w, http::IncomingRequest& r);

// The echo endpoint: the value of "echostr", after dumping the request.
boost::asio::awaitable<void> apiV1Main(http::ResponseSink& w, http::IncomingRequest& r);
