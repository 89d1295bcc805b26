#pragma once
// Writers of protocol text: the response head and the request dump are each
// written by one template over these, so that the same code can count the bytes,
// write them into fixed room, or append them to a growing buffer.
//
// Every writer has append(text), append(char), appendLine(name, value) for
// "name: value" and CRLF, and appendSpaced(text), which writes text with each CR
// and LF as a space.

#include "server/core/ascii.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace http {

// Counts the bytes the other writers would write.
struct CountingWriter {
  std::size_t size = 0;
  void append(std::string_view s) { size += s.size(); }
  void append(char) { ++size; }
  void appendLine(std::string_view name, std::string_view value) {
    size += name.size() + value.size() + 4;
  }
  void appendSpaced(std::string_view s) { size += s.size(); }
};

// Writes bytes into a fixed room, noting when they do not fit (and writing
// nothing more from then on).
struct RoomWriter {
  char* at;
  char* end;
  bool overflow = false;

  bool fits(std::size_t n) {
    if (!overflow && static_cast<std::size_t>(end - at) >= n) return true;
    overflow = true;
    return false;
  }
  // Inline (forced): the head and the dump are many short appends, and a call
  // costs as much as the copy.
  [[gnu::always_inline]] void append(std::string_view s) {
    if (!fits(s.size())) return;
    ascii::copyBytes(at, s.data(), s.size());
    at += s.size();
  }
  void append(char c) {
    if (fits(1)) *at++ = c;
  }
  // One check of the room for the whole line.
  void appendLine(std::string_view name, std::string_view value) {
    if (!fits(name.size() + value.size() + 4)) return;
    ascii::copyBytes(at, name.data(), name.size());
    at += name.size();
    at[0] = ':';
    at[1] = ' ';
    at += 2;
    ascii::copyBytes(at, value.data(), value.size());
    at += value.size();
    at[0] = '\r';
    at[1] = '\n';
    at += 2;
  }
  // Copied whole, then its line breaks (rare) turned into spaces in place.
  void appendSpaced(std::string_view s) {
    char* from = at;
    append(s);
    if (overflow || !ascii::hasLineBreak(s)) return;
    for (char* c = from; c != at; ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
  }
};

// Appends bytes to a growing buffer with size(), resize() and data() (a
// std::string, an fmt::basic_memory_buffer).
template <class Buffer>
struct BufferWriter {
  Buffer& b;

  // Room for n more bytes at the end; where they go.
  char* grow(std::size_t n) {
    const std::size_t at = b.size();
    b.resize(at + n);
    return b.data() + at;
  }
  void append(std::string_view s) {
    if (!s.empty()) std::memcpy(grow(s.size()), s.data(), s.size());
  }
  void append(char c) { *grow(1) = c; }
  void appendLine(std::string_view name, std::string_view value) {
    append(name);
    append(": ");
    append(value);
    append("\r\n");
  }
  void appendSpaced(std::string_view s) {
    if (s.empty()) return;
    char* from = grow(s.size());
    std::memcpy(from, s.data(), s.size());
    for (char* c = from; c != from + s.size(); ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
  }
};

} // namespace http
