#pragma once
// Texts of the body errors that the server layer itself forms.

#include <string_view>

namespace http {

inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kErrReadAfterClose = "http: invalid Read on closed Body";
// Followed by ": " and the system's error text.
inline constexpr std::string_view kErrReadFileBody = "read request body from temporary file";

} // namespace http
