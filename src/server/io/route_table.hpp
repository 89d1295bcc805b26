#pragma once
// RouteTable: path patterns to handlers, and the dispatch of a request through it
// (the "*" target, path cleaning with its redirect, lookup, 404).

#include "server/core/incoming_request.hpp"
#include "server/io/body.hpp"
#include "server/io/handler_abort.hpp"
#include "server/io/response_sink.hpp"
#include "server/io/task.hpp"

#include <functional>
#include <string>
#include <vector>

namespace http {

// A handler: writes its answer into the sink; may abort by throwing HandlerAbort.
// One that answers without waiting may return a ready Soon, with no frame of its own.
using Handler = std::function<Soon<void>(ResponseSink&, IncomingRequest&)>;

// Patterns ending in "/" match their whole subtree, others only themselves; the
// longest matching pattern wins. Filled before serving, read-only afterwards.
class RouteTable {
public:
  void handle(std::string pattern, Handler h);
  // The handler for a path, or nullptr.
  const Handler* lookup(std::string_view path) const;

private:
  struct Entry {
    std::string pattern;
    bool subtree; // ends in "/"
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// Routes one request whose head was accepted and runs what it chose; body is the
// connection's stream of its body (the "*" target reads it away itself).
Soon<void> dispatch(const RouteTable& routes, ResponseSink& w, IncomingRequest& r,
                    ConnectionBody& body);

} // namespace http
