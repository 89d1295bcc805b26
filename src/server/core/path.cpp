/*
 * Rewrites paths, hosts and text one byte or segment at a time, with no state kept between calls.
 * Decoding comes before cleaning or escaping: cleanPath and isCleanPath see "%2e" as an ordinary
 * segment, and escapePath encodes a "%" again.
 */
#include "server/core/path.hpp"

#include "server/core/ascii.hpp"

#include <vector>

namespace http {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// c is unsigned so that both halves index 0 to 15: 0xE9 gives "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

} // namespace

// raw must not view out, which is cleared first. On failure out keeps the bytes decoded so far.
bool percentDecodePathInto(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside raw: in "a%4", i is 1 and 1 + 2 reaches the size, 3.
    if (i + 2 >= raw.size()) return false;
    int hi = ascii::hexValue(raw[i + 1]), lo = ascii::hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Steps over the digits, so decoded bytes are not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailingSlash = p.back() == '/';
  // Views into p, joined only at the end: "/a/b/../c/" holds a, b, then a, then a, c, and gives
  // "/a/c/".
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" gives "/a".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (trailingSlash) out += '/';
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // i is at a "/"; the segment after it runs to the next "/" or the end.
  for (std::size_t i = 0; i < p.size();) {
    const std::size_t start = i + 1;
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    // An empty segment is clean only as the last one: a trailing "/" or the root.
    if (seg.empty()) return end == p.size();
    if (seg == "." || seg == "..") return false;
    // The next round starts at the "/" that ended this segment, or the loop stops at the end.
    i = end;
  }
  return true;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': out += ch; continue;
    default: break;
    }
    if (ascii::isAlnum(ch)) out += ch;
    else appendEscaped(out, c);
  }
  return out;
}

std::string escapeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are escaped singly, so a two-byte UTF-8 letter becomes two escapes.
    if (c >= 0x80 || c == '%' || c == ' ' || c < 0x20 || c == 0x7f) appendEscaped(out, c);
    else out += ch;
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    // Each input byte is looked at once, so the "&" of an inserted reference is not escaped again.
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&#34;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

} // namespace http
