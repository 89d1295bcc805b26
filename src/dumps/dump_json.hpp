#pragma once
// The JSON object of a dump (one line of --json output, and what the web view
// receives).

#include "dumps/body_store.hpp"
#include "dumps/output.hpp"
#include "server/core/dump_stream.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dumps {

// Appends the object's first members, up to and including "chunked" (and
// head_base64), without the closing brace: seq, offset, method, target, version,
// host, headers, framing, chunked. A method, target, version or host that is not
// UTF-8 is followed by its exact bytes (method_base64, target_base64,
// version_base64, host_base64); headers, when a name or a value is not UTF-8,
// by headers_base64 (every line's [name, value] in base64); and the whole by
// head_base64 when the head is not UTF-8.
void appendHeadJson(const http::DumpHead& h, std::uint64_t seq, std::string& out);

// Writes the whole object and a LF to out: the head's members, then body_length,
// body_encoding ("utf-8" or "base64") and body, streamed from the store (the
// output spills as it grows), and "cut":true for a dump whose body ends short.
// The error text when the store cannot be read.
std::optional<std::string> writeDumpJson(const http::DumpHead& h, std::uint64_t seq,
                                         const BodyStore& body, Output& out, bool cut = false);

} // namespace dumps
