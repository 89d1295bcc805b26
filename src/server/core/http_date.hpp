#pragma once
// HTTP dates (IMF-fixdate), and a per-thread cache that formats at most once a second.

#include <ctime>
#include <string_view>

namespace http {

// Length of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kHttpDateLength = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given seconds since the epoch, into
// out, which has room for kHttpDateLength bytes (years 0 to 9999).
void formatHttpDateInto(std::time_t t, char* out);

// The header line "Date: <current date>\r\n", formatted at most once a second
// per thread.
std::string_view currentHttpDateLine();

} // namespace http
