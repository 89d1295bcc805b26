#pragma once
// Standard reason phrases of HTTP status codes.

#include <string_view>

namespace http {

// The reason phrase for a code ("OK" for 200), empty when the code has none.
std::string_view statusText(int code);

} // namespace http
