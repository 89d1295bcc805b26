#include "dumps/text.hpp"

#include "server/core/ascii.hpp"

#include <array>
#include <cstring>

namespace dumps {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes a JSON string cannot hold as they are, and DEL: escaped.
constexpr std::array<bool, 256> kJsonEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t[0x7f] = true;
  return t;
}();

// What a byte may need, for the checks that let plain text pass unchanged.
enum : unsigned char {
  kNotAscii = 1,  // 0x80 and above
  kJsonMay = 2,   // a control, '"', '\\', DEL, or a lead byte of an unsafe sequence
  kControl = 4,   // a control or DEL
  kQuoteMark = 8, // '"' or '\\'
};
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char k = 0;
    if (c >= 0x80) k |= kNotAscii;
    if (c < 0x20 || c == 0x7f) k |= kControl | kJsonMay;
    if (c == '"' || c == '\\') k |= kQuoteMark | kJsonMay;
    if (c == 0xc2 || c == 0xd8 || c == 0xe2) k |= kJsonMay;
    t[c] = k;
  }
  return t;
}();

// The classes of the bytes of s from `from` on, together (a short tail).
unsigned tailClass(std::string_view s, std::size_t from) {
  unsigned k = 0;
  for (; from < s.size(); ++from) k |= kByteClass[static_cast<unsigned char>(s[from])];
  return k;
}

// Whether every byte of s is ASCII, eight at a time.
bool allAscii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  return (any & 0x8080808080808080u) == 0 && (tailClass(s, i) & kNotAscii) == 0;
}

// The mask picks the top bit of each byte, so zero means all eight are ASCII. memcpy allows any
// alignment; p must have eight readable bytes.
bool asciiWord(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080u) == 0;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  // Feeds one byte at a time until the check is complete: c3 a9 returns 2. A wrong byte makes the
  // check fail for good, so the loop then runs out and returns 0.
  Utf8Check c;
  const std::size_t n = s.size() - i;
  for (std::size_t k = 0; k < 4 && k < n; ++k) {
    c.feed(s.substr(i + k, 1));
    if (c.valid()) return k + 1;
  }
  return 0;
}

} // namespace

void Utf8Check::feed(std::string_view s) {
  // An error is final until reset(); later pieces cannot repair it.
  if (!ok_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // The fast skip is allowed only between sequences, since within one even an ASCII byte is an
    // error.
    if (need_ == 0) {
      while (i + 8 <= n && asciiWord(p + i)) i += 8;
      if (i == n) break;
      const unsigned char c = p[i++];
      if (c < 0x80) continue;
      // lo_ and hi_ bound the next continuation byte. Some lead bytes narrow them: e0 and f0 to
      // refuse overlong forms, ed to refuse surrogates, f4 to stay within U+10FFFF. c0, c1 and
      // everything from f5 on cannot start a sequence.
      lo_ = 0x80, hi_ = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) need_ = 1;
      else if (c == 0xe0) need_ = 2, lo_ = 0xa0;
      else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) need_ = 2;
      else if (c == 0xed) need_ = 2, hi_ = 0x9f;
      else if (c == 0xf0) need_ = 3, lo_ = 0x90;
      else if (c >= 0xf1 && c <= 0xf3) need_ = 3;
      else if (c == 0xf4) need_ = 3, hi_ = 0x8f;
      else {
        ok_ = false;
        return;
      }
    } else {
      const unsigned char c = p[i++];
      if (c < lo_ || c > hi_) {
        ok_ = false;
        return;
      }
      // Only the first continuation byte has a narrowed range, so the full one is restored here.
      // For e2 82 ac, need_ goes from 2 to 1 to 0, even if the bytes come in separate pieces.
      lo_ = 0x80, hi_ = 0xbf;
      --need_;
    }
  }
}

bool isUtf8(std::string_view s) {
  if (allAscii(s)) return true;
  Utf8Check c;
  c.feed(s);
  return c.valid();
}

bool unsafeCodePoint(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

// The length of a well-formed sequence at s[i] that encodes a code point of
// unsafeCodePoint (two or three bytes: only 0xc2, 0xd8 and 0xe2 begin one), with
// that code point in cp; else 0.
std::size_t unsafeSequenceAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if ((c == 0xc2 || c == 0xd8) && i + 1 < s.size() && cont(b(1))) {
    cp = (static_cast<std::uint32_t>(c & 0x1f) << 6) | (b(1) & 0x3f);
    return unsafeCodePoint(cp) ? 2 : 0;
  }
  if (c == 0xe2 && i + 2 < s.size() && cont(b(1)) && cont(b(2))) {
    cp = (static_cast<std::uint32_t>(c & 0x0f) << 12) |
         (static_cast<std::uint32_t>(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return unsafeCodePoint(cp) ? 3 : 0;
  }
  return 0;
}

// Whether one of eight bytes equals b (exact as an answer for the word as a whole).
constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
inline std::uint64_t byteIn(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// Whether any of eight bytes may need an escape in JSON: below 0x20, '"', '\\',
// DEL, or a byte that can begin an unsafe sequence (0xc2, 0xd8, 0xe2).
bool jsonEscapeIn(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
  return (low | byteIn(w, '"') | byteIn(w, '\\') | byteIn(w, 0x7f) | byteIn(w, 0xc2) |
          byteIn(w, 0xd8) | byteIn(w, 0xe2)) != 0;
}

void appendUnicodeEscape(std::uint32_t cp, const char* hex, std::string& out) {
  out += "\\u";
  out += hex[(cp >> 12) & 15];
  out += hex[(cp >> 8) & 15];
  out += hex[(cp >> 4) & 15];
  out += hex[cp & 15];
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The length of the UTF-8 sequence a lead byte begins (1 for any other byte).
std::size_t sequenceLength(unsigned char c) {
  return c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
}

// Whether some byte of s may need an escape in JSON (see jsonEscapeIn).
bool jsonEscapeAnywhere(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (jsonEscapeIn(s.data() + i)) return true;
  return (tailClass(s, i) & kJsonMay) != 0;
}

// Whether some byte of s is a control, DEL, not ASCII, or (with quotes) '"' or
// '\\': the bytes appendTerminalEscaped may change.
bool terminalEscapeAnywhere(std::string_view s, bool quotes) {
  const unsigned want = kControl | kNotAscii | (quotes ? kQuoteMark : 0);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs) | byteIn(w, 0x7f);
    if (quotes) hit |= byteIn(w, '"') | byteIn(w, '\\');
    if (hit != 0) return true;
  }
  return (tailClass(s, i) & want) != 0;
}

// Whether s is ASCII that a JSON string holds as it is: no control, '"', '\\' or DEL.
bool plainJson(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs) | byteIn(w, '"') |
                              byteIn(w, '\\') | byteIn(w, 0x7f);
    if (hit != 0) return false;
  }
  return (tailClass(s, i) & (kNotAscii | kJsonMay)) == 0;
}

} // namespace

void appendJsonEscaped(std::string_view s, std::string& out) {
  if (!jsonEscapeAnywhere(s)) {
    out.append(s);
    return;
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size();) {
    while (i + 8 <= s.size() && !jsonEscapeIn(s.data() + i)) i += 8;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      const std::size_t n = unsafeSequenceAt(s, i, cp);
      if (n == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + from, i - from);
      appendUnicodeEscape(cp, kHex, out);
      i += n;
      from = i;
      continue;
    }
    if (!kJsonEscape[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + from, i - from);
    from = ++i;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: appendUnicodeEscape(c, kHex, out);
    }
  }
  out.append(s.data() + from, s.size() - from);
}

void JsonEscaper::feed(std::string_view s, std::string& out) {
  if (carried_ > 0) {
    const std::size_t want = sequenceLength(static_cast<unsigned char>(carry_[0]));
    while (carried_ < want && !s.empty() &&
           (static_cast<unsigned char>(s.front()) & 0xc0) == 0x80) {
      carry_[carried_++] = s.front();
      s.remove_prefix(1);
    }
    if (carried_ < want && s.empty()) return;
    appendJsonEscaped(std::string_view(carry_, carried_), out);
    carried_ = 0;
  }
  // A sequence begun in the last three bytes and not complete waits for the next piece.
  std::size_t keep = 0;
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xc0) == 0x80) continue;
    if (c >= 0xc0 && sequenceLength(c) > k) keep = k;
    break;
  }
  appendJsonEscaped(s.substr(0, s.size() - keep), out);
  for (std::size_t k = s.size() - keep; k < s.size(); ++k) carry_[carried_++] = s[k];
}

void JsonEscaper::finish(std::string& out) {
  appendJsonEscaped(std::string_view(carry_, carried_), out);
  carried_ = 0;
}

void appendJsonString(std::string_view s, std::string& out) {
  out += '"';
  if (plainJson(s)) {
    out.append(s);
  } else if (isUtf8(s)) {
    appendJsonEscaped(s, out);
  } else {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = sequenceAt(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        appendJsonEscaped(s.substr(i, n), out);
        i += n;
      }
    }
  }
  out += '"';
}

void Base64Encoder::feed(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  // First completes a group left over from the previous call; padding in the middle of the output
  // would break the encoding.
  while (carried_ > 0 && carried_ < 3 && i < n) {
    carry_[carried_++] = p[i++];
    if (carried_ == 3) {
      const std::uint32_t v = (carry_[0] << 16) | (carry_[1] << 8) | carry_[2];
      out += kBase64[v >> 18];
      out += kBase64[(v >> 12) & 63];
      out += kBase64[(v >> 6) & 63];
      out += kBase64[v & 63];
      carried_ = 0;
    }
  }
  // Still carrying means the input ran out before the group was full.
  if (carried_ > 0) return;
  // Whole groups only: 7 bytes encode 6 into 8 characters and carry the last one over.
  const std::size_t whole = (n - i) / 3 * 3;
  const std::size_t at = out.size();
  out.resize(at + whole / 3 * 4);
  char* o = out.data() + at;
  for (const std::size_t end = i + whole; i < end; i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = kBase64[(v >> 6) & 63];
    o[3] = kBase64[v & 63];
    o += 4;
  }
  while (i < n) carry_[carried_++] = p[i++];
}

void Base64Encoder::finish(std::string& out) {
  // One byte gives two characters and "==": "M" is 77, so 77 >> 2 is 19, "T", and (77 & 3) << 4 is
  // 16, "Q".
  if (carried_ == 1) {
    out += kBase64[carry_[0] >> 2];
    out += kBase64[(carry_[0] & 3) << 4];
    out += "==";
  } else if (carried_ == 2) {
    out += kBase64[carry_[0] >> 2];
    out += kBase64[((carry_[0] & 3) << 4) | (carry_[1] >> 4)];
    out += kBase64[(carry_[1] & 15) << 2];
    out += '=';
  }
  // Leaves the encoder ready for another input.
  carried_ = 0;
}

namespace {

void appendTerminalEscaped(std::string_view s, bool quotes, std::string& out) {
  if (!terminalEscapeAnywhere(s, quotes)) {
    out.append(s);
    return;
  }
  const bool utf8 = isUtf8(s);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && utf8) {
      std::uint32_t cp = 0;
      if (const std::size_t n = unsafeSequenceAt(s, i, cp); n > 0) {
        appendUnicodeEscape(cp, kUpperHex, out);
        i += n;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7f || (quotes && (c == '"' || c == '\\')) || (c >= 0x80 && !utf8)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
}

} // namespace

void appendLogText(std::string_view s, std::string& out) { appendTerminalEscaped(s, true, out); }

std::string terminalText(std::string_view s) {
  std::string out;
  appendTerminalEscaped(s, false, out);
  return out;
}

std::string formDecode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && http::ascii::isHexDigit(v[i + 1]) &&
               http::ascii::isHexDigit(v[i + 2])) {
      out +=
          static_cast<char>(http::ascii::hexValue(v[i + 1]) * 16 + http::ascii::hexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

} // namespace dumps
