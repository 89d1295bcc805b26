#pragma once
// Pure content sniffing of a response body's first bytes.

#include <string_view>

namespace http {

// How many leading bytes of a body the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type for a body that begins with data (only the first 512 bytes
// count); "text/plain; charset=utf-8" for an empty body.
std::string_view sniffContentType(std::string_view data);

} // namespace http
