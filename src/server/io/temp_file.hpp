#pragma once
// Anonymous temporary files: storage for bytes too many to keep in memory, with
// no name anywhere, gone when the last descriptor closes.

#include <cstdint>
#include <string_view>

namespace http {

// A new anonymous file: its descriptor (or -errno of the last way tried), and
// whether it is a memory file.
struct AnonymousFile {
  int fd = -1;
  bool inMemory = false;
};

// Opens a new anonymous file for reading and writing (close-on-exec): an unnamed
// file (O_TMPFILE) in the folder $TMPDIR names, /tmp when it is unset or empty;
// where the folder or its file system cannot hold one (missing, read-only, no
// O_TMPFILE), a memory file (memfd). Whether the folder can is found out once
// per folder (see checkTemporaryFolder), not per file.
AnonymousFile openAnonymousFile();

// Finds out, silently, whether the temporary folder can hold unnamed files, so
// that the first body to need one does not; done again only for another folder.
void checkTemporaryFolder();

// Writes all of data to fd at offset; 0, or the errno of the failure.
int writeAllAt(int fd, std::string_view data, std::uint64_t offset);

} // namespace http
