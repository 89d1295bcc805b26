#pragma once
// The errors a request body can end with, and their texts: one enumeration, one
// table. The texts are what a handler and the log see.

#include <array>
#include <string_view>

namespace http {

enum class BodyError : unsigned char {
  None,
  UnexpectedEof,       // the input ended inside the body
  TrailerEof,          // chunked: the input ended inside or right after chunk data
  MalformedChunked,    // chunked: chunk data not followed by CRLF
  ChunkLengthByte,     // chunked: a byte of the size that is not a hex digit
  ChunkLengthTooLarge, // chunked: a size of more than 16 hex digits
  LineTooLong,         // chunked: a size line that fills the read window
  LongTrailer,         // chunked: trailer fields not ended within the read window
  MalformedTrailer,    // chunked: a trailer line that is no field
  ReadAfterClose,      // a read of a body already closed
  ReadFileBody,        // a body kept in a file could not be read (the system's text follows)
  Connection,          // the connection failed (the text is the system's)
};

inline constexpr std::array<std::string_view, 12> kBodyErrorTexts = {
    "",
    "unexpected EOF",
    "http: unexpected EOF reading trailer",
    "malformed chunked encoding",
    "invalid byte in chunk length",
    "http chunk length too large",
    "header line too long",
    "http: suspiciously long trailer after chunked body",
    "malformed MIME header line",
    "http: invalid Read on closed Body",
    // Followed by ": " and the system's error text.
    "read request body from temporary file",
    // The connection's own error text stands instead.
    "",
};

// The fixed text of e (for ReadFileBody the prefix of the full text).
constexpr std::string_view bodyErrorText(BodyError e) {
  return kBodyErrorTexts[static_cast<std::size_t>(e)];
}

} // namespace http
