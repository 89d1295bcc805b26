#pragma once
// What the web view's answers share, for routes written in files of their own.

#include "server/io/response_sink.hpp"

#include <string_view>

namespace dumps {

// Sets the Content-Type and the headers every answer of the view carries: no
// other origin may embed or read any of them.
void secureHeaders(http::ResponseSink& w, std::string_view type);

// The value of a query parameter (undecoded: the view's own parameters are
// digits and commas).
std::string_view queryValue(std::string_view query, std::string_view name);

} // namespace dumps
