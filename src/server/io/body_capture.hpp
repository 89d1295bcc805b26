#pragma once
// A request's body read whole, so that the request's dump can hold it and the
// handler can still read it after: kept in memory up to the spill threshold and
// while the memory budget lets bodies grow, otherwise moved to an anonymous
// temporary file, so that a body of any size costs bounded memory.

#include "server/core/incoming_request.hpp"
#include "server/io/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Where a captured body's bytes lie: in memory, or the first fileSize bytes of
// the file fd; owner keeps them there. When the body could not be captured,
// error says why and nothing else is set.
struct CapturedBody {
  std::string_view memory;
  int fd = -1;
  std::uint64_t fileSize = 0;
  std::shared_ptr<const void> owner;
  std::optional<std::string> error;

  bool inFile() const { return fd >= 0; }
};

// Reads r's whole body and leaves r with a reader over the captured bytes,
// which owner keeps too. Memory is taken as bytes arrive, never more than a
// declared length. A body past the spill threshold, or one the memory budget
// does not let memory hold (MemoryBudget::tryChargeBody, and bodiesToFiles for
// a body from its first byte), moves to an anonymous temporary file. When that
// file cannot be made or written, or the body cannot be read, the error says so
// and the rest of the body is left unread. For a request with body bytes to
// read (hasBodyToCapture).
Task<CapturedBody> captureBody(IncomingRequest& r);

// Whether r has body bytes for captureBody to read: a request without any (the
// shared empty body) has nothing to capture, and its dump is made at once.
bool hasBodyToCapture(const IncomingRequest& r);

// Sets the body size past which captureBody keeps a body in a file (4 MiB
// unless set; tests set less); returns the previous one.
std::size_t setCaptureSpillThreshold(std::size_t bytes);

} // namespace http
