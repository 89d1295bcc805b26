#include "server/io/temp_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace http {

namespace {

const char* temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? P_tmpdir : dir;
}

// Whether an open of an unnamed file failed because the folder cannot hold one:
// it is missing, not a folder, not writable, or its file system (or the kernel)
// knows no O_TMPFILE. Out of descriptors, of inodes or of quota is not a reason
// to hold bodies in memory instead.
bool folderRefuses(int err) {
  switch (err) {
  case ENOENT:
  case ENOTDIR:
  case EISDIR:
  case EACCES:
  case EPERM:
  case EROFS:
  case EOPNOTSUPP:
  case EINVAL: return true;
  default: return false;
  }
}

// What is known of the folder last looked at: once it refused an unnamed file,
// files go to memory without asking it again.
struct FolderState {
  std::mutex mutex;
  std::string folder;
  bool known = false;
  bool refuses = false;
};

FolderState& folderState() {
  static FolderState state;
  return state;
}

// Whether the folder is known to refuse; forgets what was known of another one.
bool knownToRefuse(const char* dir) {
  FolderState& s = folderState();
  std::lock_guard lock(s.mutex);
  if (s.known && s.folder == dir) return s.refuses;
  s.folder = dir;
  s.known = false;
  return false;
}

void learn(const char* dir, bool refuses) {
  FolderState& s = folderState();
  std::lock_guard lock(s.mutex);
  s.folder = dir;
  s.known = true;
  s.refuses = refuses;
}

AnonymousFile memoryFile() {
  const int fd = ::memfd_create("hithere-body", MFD_CLOEXEC);
  return {fd >= 0 ? fd : -errno, true};
}

} // namespace

void checkTemporaryFolder() {
  const char* dir = temporaryFolder();
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    learn(dir, false);
  } else if (folderRefuses(errno)) {
    learn(dir, true);
  }
}

AnonymousFile openAnonymousFile() {
  const char* dir = temporaryFolder();
  if (knownToRefuse(dir)) return memoryFile();
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return {fd, false};
  if (!folderRefuses(errno)) return {-errno, false};
  learn(dir, true);
  return memoryFile();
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
