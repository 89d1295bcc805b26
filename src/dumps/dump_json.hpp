#pragma once
// The JSON object of a dump (one line of --json output, and what the web view
// receives).

#include "dumps/body_store.hpp"
#include "dumps/output.hpp"
#include "server/core/dump_stream.hpp"

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dumps {

// A time of reading that is not known: the dump came from a file read after the
// fact, and the dump format carries no time of its own.
inline constexpr std::int64_t kNoTime = INT64_MIN;

// Microseconds since the Unix epoch now (the system clock).
std::int64_t nowMicros();

// Appends a time given in microseconds since the Unix epoch in RFC 3339 form,
// in UTC with microseconds: 2027-01-02T21:12:48.123456Z.
void appendRfc3339(std::int64_t micros, std::string& out);

// Where a dump was read from and when: the name of the file (empty for standard
// input), the source's name as shown, and the time of the read() that completed
// the dump's head (kNoTime when not known).
struct DumpOrigin {
  std::string_view file;
  std::string_view source;
  std::int64_t received = kNoTime;
};

// A target split at its first "?": the path (for an absolute-form target the
// part after the scheme and authority, empty when there is none) and the query
// (none without a "?"), both as sent.
struct TargetParts {
  std::string_view path;
  std::optional<std::string_view> query;
};
TargetParts splitTarget(std::string_view target);

// Appends the object's first members, up to and including "chunked" (and
// head_base64), without the closing brace: seq, offset, file, source, received,
// method, target, path, query, version, host, headers, framing, chunked. file is
// null for standard input, received null when not known. A file, source, method,
// target, version or host that is not UTF-8 is followed by its exact bytes
// (file_base64, source_base64, method_base64, target_base64, version_base64,
// host_base64; target_base64 covers path and query); headers, when a name or a
// value is not UTF-8, by headers_base64 (every line's [name, value] in base64);
// and the whole by head_base64 when the head is not UTF-8.
void appendHeadJson(const http::DumpHead& h, std::uint64_t seq, const DumpOrigin& origin,
                    std::string& out);

// Hands a body's bytes over in order, in pieces; the error text when they
// cannot be read.
using BodyPieces =
    std::function<std::optional<std::string>(const std::function<void(std::string_view)>&)>;

// Appends a body as the inside of a JSON string: escaped text when utf8 (the
// bytes must then be UTF-8), base64 otherwise; in pieces of bounded size, with
// spill (when given) called after each, so that a body of any size passes in
// bounded memory. The error text of forEach.
std::optional<std::string> appendBodyString(bool utf8, const BodyPieces& forEach, std::string& out,
                                            const std::function<void()>& spill);

// Writes the whole object and a LF to out: the head's members, then body_length,
// body_encoding ("utf-8" or "base64") and body, streamed from the store (the
// output spills as it grows), and "cut":true for a dump whose body ends short.
// The error text when the store cannot be read.
std::optional<std::string> writeDumpJson(const http::DumpHead& h, std::uint64_t seq,
                                         const DumpOrigin& origin, const BodyStore& body,
                                         Output& out, bool cut = false);

} // namespace dumps
