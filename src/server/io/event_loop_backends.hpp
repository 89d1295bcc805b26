#pragma once
// The two event-loop backends, as EventLoop::create makes them. Internal.

#include <memory>

namespace http {

class EventLoop;
class RouteTable;

// An io_uring loop, not set up yet (its setUp may fail where a ring cannot be
// had).
std::unique_ptr<EventLoop> newUringLoop(const RouteTable& routes);
// An edge-triggered epoll loop, not set up yet.
std::unique_ptr<EventLoop> newEpollLoop(const RouteTable& routes);

} // namespace http
