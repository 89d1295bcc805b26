// hithere: a greeting page and an echo endpoint on port 65500, with every request
// dumped to standard output.

#include "handlers/handlers.hpp"
#include "server/io/descriptor_budget.hpp"
#include "server/io/server.hpp"
#include "server/io/std_log.hpp"

#include <csignal>

#include <malloc.h>

int main() {
  // A standard descriptor closed at start would otherwise be reused by the first
  // socket or file opened, and the dumps (or log entries) would go into it.
  http::guardStandardDescriptors();
  // A file-size limit makes a write to a request body's temporary file fail with
  // EFBIG (that request's dump is not made) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Most systems start a service with a soft limit of 1,024 descriptors; every
  // connection takes one. A failure leaves the limit as it is.
  http::raiseDescriptorLimit();
  // Large blocks (long heads, bodies held in memory, the spill buffer) are mapped
  // on their own and go back to the system when freed. Left to itself, the
  // allocator raises this threshold after the first such block is freed, and a
  // burst of uploads then leaves its memory with the process for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  http::RouteTable routes;
  routes.handle("/", handler);
  routes.handle("/api", apiV1Main);
  if (auto err = http::serve(":65500", routes)) {
    http::logEntry(*err);
    return 1;
  }
  return 0;
}
