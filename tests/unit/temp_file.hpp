#pragma once
// A temporary file for tests that point a descriptor (the dump output, the
// standard log) somewhere they can read back.

#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace unit_support {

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

} // namespace unit_support
