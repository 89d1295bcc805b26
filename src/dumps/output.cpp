/*
 * Drains the buffer with write(2), resuming after short writes and signals; the first failure
 * sticks and the unwritten rest is dropped.
 */
#include "dumps/output.hpp"

#include <cerrno>

#include <unistd.h>

namespace dumps {

bool Output::flush() {
  std::size_t at = 0;
  while (!failed_ && at < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + at, buf_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed_ = true;
    else at += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return !failed_;
}

} // namespace dumps
