// hithere: a greeting page and an echo endpoint on port 65500, with every request
// dumped to standard output.

#include "handlers/handlers.hpp"
#include "server/descriptor_budget.hpp"
#include "server/server.hpp"
#include "server/std_log.hpp"

int main() {
  // Most systems start a service with a soft limit of 1,024 descriptors; every
  // connection takes one. A failure leaves the limit as it is.
  http::raiseDescriptorLimit();
  http::RouteTable routes;
  routes.handle("/", handler);
  routes.handle("/api", apiV1Main);
  if (auto err = http::serve(":65500", routes)) {
    http::logEntry(*err);
    return 1;
  }
  return 0;
}
