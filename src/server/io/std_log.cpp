/*
 * Formats each log entry in a local buffer, then writes it to a shared descriptor under a mutex,
 * so threads wait for each other only during output.
 */
#include "server/io/std_log.hpp"

#include "server/core/ascii.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <errno.h>
#include <unistd.h>

namespace http {

namespace {
std::mutex logMutex;
std::atomic<int> logFd{2};
} // namespace

std::string errorText(int err) {
  // Straight from the C library (no error category object to reach, which matters
  // when the process is out of descriptors).
  char room[128];
  // Only the returned pointer counts: the GNU strerror_r may give back a static string and leave
  // room untouched.
  std::string m = ::strerror_r(err, room, sizeof room);
  if (!m.empty()) m[0] = ascii::toLower(m[0]);
  return m;
}

int setLogDescriptor(int fd) { return logFd.exchange(fd); }

void logEntry(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::memory_buffer entry;
  fmt::format_to(std::back_inserter(entry), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');

  // Taken after the clock is read, so entries from two threads can land out of time order.
  std::lock_guard lock(logMutex);
  const char* p = entry.data();
  std::size_t left = entry.size();
  // A short write resumes where it stopped, still under the lock; an error other than EINTR drops
  // the rest of the entry.
  while (left > 0) {
    ssize_t n = ::write(logFd.load(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace http
