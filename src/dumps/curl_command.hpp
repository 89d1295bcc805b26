#pragma once
// A dumped request as a curl command line for POSIX sh (dash and bash alike)
// that sends it again byte for byte: its method, its target as it is, every
// header line and its body. No control or bidirectional character appears in
// the command itself: bytes outside printable ASCII are built by printf from
// octal escapes.

#include "server/core/dump_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dumps {

// The curl command for a request: its head with the first fieldsUsed of its
// header lines (fieldCount in all), the body bytes kept (decoded) and the
// body's whole size. Lines starting with '#' before the command say what of the
// request it lacks (body bytes or header lines left out, credentials the dump
// redacted). The command, like each note, ends without a line feed. A request
// line longer than kLongestLine gets a note instead of a command.
std::string curlCommand(const http::DumpHead& h, std::size_t fieldsUsed, std::size_t fieldCount,
                        std::string_view body, std::uint64_t bodySize);
inline constexpr std::size_t kLongestLine = 256u << 10;

// A word for sh that stands for exactly these bytes: printable ASCII in single
// quotes, anything else as "$(printf '...')" with octal escapes. (A header or
// target never ends in a LF, which $(...) would drop.)
std::string shellWord(std::string_view bytes);

} // namespace dumps
