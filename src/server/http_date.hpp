#pragma once
// HTTP dates (IMF-fixdate), and a per-thread cache that formats at most once a second.

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given seconds since the epoch.
std::string formatHttpDate(std::time_t t);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view currentHttpDate();

} // namespace http
