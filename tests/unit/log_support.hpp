#pragma once
// Helpers for tests of what goes to the dump output and the standard log: a
// temporary file to point a descriptor at, and the log's timestamp shape.

#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace unit_support {

// The length of a leading "YYYY/MM/DD HH:MM:SS " (year of four or more digits),
// or 0 when the text does not begin with one.
inline std::size_t timestampPrefixLength(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (s.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  std::size_t year = 0;
  while (year < s.size() && s[year] >= '0' && s[year] <= '9') ++year;
  if (year < 4) return 0;
  const std::string_view rest = "/00/00 00:00:00 ";
  if (s.size() < year + rest.size()) return 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '0' ? !digits(year + i, 1) : s[year + i] != rest[i]) return 0;
  }
  return year + rest.size();
}

class TempFile {
public:
  TempFile() {
    char name[] = "/tmp/hithere-test-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

private:
  int fd_ = -1;
  std::string path_;
};

// The local time as a log entry's timestamp starts, to the second.
inline std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

} // namespace unit_support
