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

// Appends s as the body of a JSON string (without the quotes); s must be UTF-8.
void appendJsonEscaped(std::string_view s, std::string& out);
// Appends s as a quoted JSON string; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string_view s, std::string& out);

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

// Appends s for the one-line view: control bytes, DEL, '"', '\\' and bytes that
// are not UTF-8 as \xHH, so that nothing reaches a terminal as a command.
void appendLogText(std::string_view s, std::string& out);

} // namespace dumps
