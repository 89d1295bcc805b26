#pragma once
// Text forms of dump bytes: UTF-8 checks, JSON strings, base64, and the escaped
// text of the one-line view.

#include <cstdint>
#include <string>
#include <string_view>

namespace dumps {

// Checks UTF-8 arriving in pieces: a sequence may be split between two pieces.
class Utf8Check {
public:
  void feed(std::string_view s);
  // Whether every byte fed so far forms complete, well-formed UTF-8.
  bool valid() const { return ok_ && need_ == 0; }
  void reset() { *this = Utf8Check{}; }

private:
  bool ok_ = true;
  int need_ = 0; // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xbf;
};

// Whether s is well-formed UTF-8.
bool isUtf8(std::string_view s);

// Whether a code point is one that a terminal acts on, or that reorders or breaks
// the text around it: C1 controls (U+0080-U+009F), the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and
// paragraph separators (U+2028, U+2029). C0 controls and DEL are ASCII bytes and
// are escaped by each sink on its own.
bool unsafeCodePoint(std::uint32_t cp);

// Appends s as the body of a JSON string (without the quotes); s must be UTF-8.
// Every control (C0, DEL, C1), the bidirectional controls and U+2028/U+2029 are
// written as \uXXXX, so that a line splitter sees one line and a terminal that
// shows the JSON acts on nothing.
void appendJsonEscaped(std::string_view s, std::string& out);
// Appends s as a quoted JSON string; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string_view s, std::string& out);

// Escapes UTF-8 text arriving in pieces as appendJsonEscaped does: a sequence
// split between two pieces is held back until it is whole.
class JsonEscaper {
public:
  void feed(std::string_view s, std::string& out);
  // Writes what is held back (an incomplete sequence at the end, as it is).
  void finish(std::string& out);

private:
  char carry_[4] = {};
  std::size_t carried_ = 0;
};

// Encodes base64 in pieces: bytes carried over between calls keep the output one
// encoding of the whole.
class Base64Encoder {
public:
  void feed(std::string_view s, std::string& out);
  // Writes the last bytes with their padding.
  void finish(std::string& out);

private:
  unsigned char carry_[3] = {};
  int carried_ = 0;
};

// A query or form value with its %XX escapes decoded and "+" as a space; a "%"
// not followed by two hex digits stays as it is.
std::string formDecode(std::string_view v);

// Appends s for the one-line view: control bytes, DEL, '"', '\\' and, when s is
// not UTF-8, every byte from 0x80 on as \xHH; in UTF-8 text the code points of
// unsafeCodePoint as \uXXXX (upper-case hex). Nothing reaches a terminal as a
// command, nothing turns the line around or breaks it.
void appendLogText(std::string_view s, std::string& out);

// s with the escapes of appendLogText except for '"' and '\\': for a message on
// standard error that may carry text from the input or the command line.
std::string terminalText(std::string_view s);

} // namespace dumps
