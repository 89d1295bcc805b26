#include "server/io/loop_wake.hpp"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace http {

int openLoopWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wakeLoop(int wakeFd) {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  if (::write(wakeFd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is saturated, and the loop is woken anyway.
  }
}

} // namespace http
