/*
 * Converts raw request bytes to JSON strings, base64 and terminal text. Utf8Check is the base of
 * the string forms: it decides whether bytes may pass as text or have to be replaced or escaped.
 * It and Base64Encoder keep state between calls, so a body can be fed in pieces of any size; the
 * encoder needs finish() after the last piece. The scanning loops test eight bytes at a time and
 * go byte by byte only where something needs attention.
 */
#include "dumps/text.hpp"

#include <array>
#include <cstring>

namespace dumps {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes a JSON string cannot hold as they are.
constexpr std::array<bool, 256> kJsonEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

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
  Utf8Check c;
  c.feed(s);
  return c.valid();
}

// Whether any of eight bytes is below 0x20, '"' or '\\' (each test flags a byte's
// high bit; bytes from 0x80 on are never flagged).
bool jsonEscapeIn(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // A byte below 0x20 wraps when 0x20 is subtracted: 0x0a becomes 0xea and its top bit is set. A
  // borrow may flag a neighbouring byte as well, but it starts only at a real match, so the yes or
  // no answer stays right.
  const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
  // XOR turns a matching byte into zero, and subtracting one from zero sets the top bit in the
  // same way.
  const std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
  return (low | ((q - kOnes) & ~q & kHighs) | ((b - kOnes) & ~b & kHighs)) != 0;
}

void appendJsonEscaped(std::string_view s, std::string& out) {
  // Start of the run not yet copied. Plain bytes are appended in whole runs: for a"b the "a" goes
  // out at the quote, then the escape, and "b" after the loop.
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size() && !jsonEscapeIn(s.data() + i)) i += 8;
    // The skip can land exactly on the end, where s[i] must not be read.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kJsonEscape[c]) continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(s.data() + from, s.size() - from);
}

void appendJsonString(std::string_view s, std::string& out) {
  out += '"';
  if (isUtf8(s)) {
    appendJsonEscaped(s, out);
  } else {
    for (std::size_t i = 0; i < s.size();) {
      // Each byte that starts no valid sequence is replaced on its own, so a truncated e2 82 gives
      // two replacement characters.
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

void appendLogText(std::string_view s, std::string& out) {
  // Decided for the whole string: one bad byte makes every byte from 0x80 on appear as \xHH, even
  // those in valid sequences. The backslash is escaped too, as \x5c, so a shown \x always comes
  // from this function.
  const bool utf8 = isUtf8(s);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (c >= 0x80 && !utf8)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

} // namespace dumps
