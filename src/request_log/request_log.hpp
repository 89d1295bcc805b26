#pragma once
// The request log: the dump of a request in HTTP/1.1 wire form on standard output.

#include "server/core/incoming_request.hpp"

#include "server/io/task.hpp"
#include "server/io/turn_output.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/uio.h>

// The dump bytes, or the error of reading the body; never both.
using DumpResult = std::pair<http::OutputBytes, std::optional<std::string>>;

// Captures the whole body (see captureBody: the request is left with a reader
// over it; a long one is kept in an anonymous temporary file) and renders the
// dump with the core's writer (writeRequestDump): request line, host, codings,
// close, the sorted header lines (credentials redacted), the empty line, and
// the body (re-chunked in 32,768-byte blocks when it came chunked), its bytes
// placed from where the capture holds them. When the body could not be
// captured, the error names why. Without body bytes to read it completes at
// once.
http::Soon<DumpResult> renderRequestDump(http::IncomingRequest& r);

// Sets the body size past which the capture keeps a body in a file (4 MiB
// unless set; tests set less); returns the previous one.
std::size_t setSpillThreshold(std::size_t bytes);

// The dump's bytes for r with the given body, appended to out (with room reserved
// for the separator logRequestDebug adds); renderRequestDump's writer.
void formatRequestDump(const http::IncomingRequest& r, std::string_view body, std::string& out);
// The same, with a large body spliced in where it lies instead of copied (out
// must then be kept with what owns the body).
void formatRequestDump(const http::IncomingRequest& r, std::string_view body,
                       http::OutputBytes& out);
// The same for a body that is the first size bytes of the file fd: its bytes are
// written from the file (out must be kept with what keeps fd open).
void formatRequestDump(const http::IncomingRequest& r, int fd, std::uint64_t size,
                       http::OutputBytes& out);

// Writes data and the separator (two LFs) to standard output, whole and never among another
// dump's bytes (with the other dumps of the worker's turn, in one write call);
// when err is set, writes it and two LFs to the standard log instead.
// The dump is taken over, not copied.
void logRequestDebug(http::OutputBytes&& data, std::optional<std::string>&& err);
void logRequestDebug(const http::OutputBytes& data, const std::optional<std::string>& err);

// Directs dumps to another descriptor (tests); returns the previous one.
int setDumpDescriptor(int fd);
