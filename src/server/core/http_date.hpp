#pragma once
// HTTP dates (IMF-fixdate), and a per-thread cache that formats at most once a second.

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Length of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kHttpDateLength = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given seconds since the epoch.
std::string formatHttpDate(std::time_t t);

// The same into out, which has room for kHttpDateLength bytes (years 0 to 9999).
void formatHttpDateInto(std::time_t t, char* out);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view currentHttpDate();

// The whole header line "Date: <current date>\r\n", from the same per-thread cache.
std::string_view currentHttpDateLine();

} // namespace http
