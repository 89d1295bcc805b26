#pragma once
// Anonymous temporary files: storage for bytes too many to keep in memory, with
// no name anywhere, gone when the last descriptor closes.

#include <cstdint>
#include <string_view>

namespace http {

// Opens a new anonymous file for reading and writing (close-on-exec): an unnamed
// file (O_TMPFILE) in the folder $TMPDIR names, /tmp when it is unset or empty;
// where the folder or its file system cannot hold one (missing, read-only, no
// O_TMPFILE), a memory file (memfd). Returns the descriptor, or -errno of the
// last way tried.
int openAnonymousFile();

// Writes all of data to fd at offset; 0, or the errno of the failure.
int writeAllAt(int fd, std::string_view data, std::uint64_t offset);

} // namespace http
