#pragma once
// One connection's serving: reads each request's head, sets up its body stream
// and its sink, dispatches it and follows the verdict (keep, close, or close
// after lingering). Internal to the server layer.

#include "server/io/connection_state.hpp"
#include "server/io/task.hpp"

#include <cstdint>

namespace http {

inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

class RouteTable;

// Serves the connection's requests while their bytes keep coming; ends when it
// is idle (nothing buffered) or has closed (closing set).
Task<void> serveWhileBusy(Connection& c, const RouteTable& routes);

// Closes a connection that is idle at a clean stop after lingering, so that a
// client still sending gets an end of stream instead of a reset; sets closing.
Task<void> closeIdleLingering(Connection& c);

} // namespace http
