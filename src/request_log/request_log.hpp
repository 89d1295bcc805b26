#pragma once
// The request log: the dump of a request in HTTP/1.1 wire form on standard output.

#include "server/incoming_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/uio.h>

// The dump bytes, or the error of reading the body; never both.
using DumpResult = std::pair<std::string, std::optional<std::string>>;

// Reads the whole body into memory (the request is left with a reader over it)
// and sets the request out again: request line, host, codings, close, the sorted
// header lines (credentials redacted), the empty line, and the body (re-chunked
// in 32,768-byte blocks when it came chunked).
boost::asio::awaitable<DumpResult> renderRequestDump(http::IncomingRequest& r);

// Writes data and two LFs to standard output in one write, under the dump lock;
// when err is set, writes it and two LFs to the standard log instead.
void logRequestDebug(std::string data, std::optional<std::string> err);

// Writes all the pieces to fd, in order, holding the process-wide dump lock until the
// last byte has gone (short writes and EINTR are finished, a full non-blocking
// descriptor waited for), so that no other locked write lands among them. One write
// call in the ordinary case. False when the descriptor fails; the rest is dropped.
bool writeWholeLocked(int fd, std::span<const iovec> pieces);
bool writeWholeLocked(int fd, std::string_view bytes);

// Directs dumps to another descriptor (tests); returns the previous one.
int setDumpDescriptor(int fd);
