#pragma once
// Pure path helpers: percent-decoding, cleaning, and escaping for a Location.

#include <string>
#include <string_view>

namespace http {

// Replaces each "%" and two hex digits by that byte, into out (reusing its
// storage); "+" stays. False when a "%" is not followed by two hex digits.
bool percentDecodePathInto(std::string_view raw, std::string& out);

// The canonical form of a path: one "/" in front, runs of "/" folded, "." and ".."
// segments resolved, a trailing "/" kept when there was one.
std::string cleanPath(std::string_view path);

// True when cleanPath would return the path unchanged; one scan, no copy.
bool isCleanPath(std::string_view path);

// Percent-encodes a path for a URL: letters, digits and - _ . ~ $ & + , / : ; = @
// stay, every other byte becomes "%" and two upper-case hex digits.
std::string escapePath(std::string_view path);

// Percent-encodes a URL host: bytes that may not stand in a host become %XX.
std::string escapeHost(std::string_view host);

// Replaces & < > " ' by their HTML character references.
std::string htmlEscape(std::string_view s);

} // namespace http
