// hithere: a greeting page and an echo endpoint on port 65500, with every request
// dumped to standard output.

#include "handlers/handlers.hpp"
#include "server/server.hpp"
#include "server/std_log.hpp"

int main() {
  http::RouteTable routes;
  routes.handle("/", handler);
  routes.handle("/api", apiV1Main);
  if (auto err = http::serve(":65500", routes)) {
    http::logEntry(*err);
    return 1;
  }
  return 0;
}
