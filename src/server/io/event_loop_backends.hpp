#pragma once
// The two event-loop backends, as EventLoop::create makes them. Internal.

#include "server/io/event_loop.hpp"

#include <memory>
#include <string>

namespace http {

// An io_uring loop, or nothing (why says why) where the ring cannot be set up.
std::unique_ptr<EventLoop> makeUringLoop(const RouteTable& routes, std::string* why);
// An edge-triggered epoll loop, or nothing (why says why).
std::unique_ptr<EventLoop> makeEpollLoop(const RouteTable& routes, std::string* why);

} // namespace http
