#include "server/temp_file.hpp"

#include <cstdio>
#include <cstdlib>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace http {

int openAnonymousFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  switch (errno) {
  // The folder cannot hold an unnamed file: it is missing, not a folder, not
  // writable, or its file system (or the kernel) knows no O_TMPFILE.
  case ENOENT:
  case ENOTDIR:
  case EISDIR:
  case EACCES:
  case EPERM:
  case EROFS:
  case EOPNOTSUPP:
  case EINVAL: break;
  // Out of descriptors, of inodes or of quota: not a reason to hold the body in
  // memory instead.
  default: return -errno;
  }
  fd = ::memfd_create("hithere-body", MFD_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int writeAllAt(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

} // namespace http
