#pragma once
// ASCII helpers for protocol text: case mapping, character classes, trimming and
// case-insensitive comparison. None of them depends on the C locale.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http::ascii {

// The lower-case letter for an upper-case one; every other byte unchanged.
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The upper-case letter for a lower-case one; every other byte unchanged.
constexpr char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// 0-9.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A-Z and a-z.
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters and digits.
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a hexadecimal digit.
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Which bytes are token characters (field names, methods, codings).
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isAlnum(static_cast<char>(c));
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// True for a token character.
constexpr bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Optional white space of header values: space and tab.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }

// Space, tab, CR and LF.
constexpr bool isLineSpace(char c) { return isOws(c) || c == '\r' || c == '\n'; }

// The white space of the C locale: space, tab, LF, VT, FF and CR.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without the leading and trailing bytes for which drop is true.
template <class Pred>
constexpr std::string_view trimIf(std::string_view s, Pred drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// s without leading and trailing spaces and tabs.
constexpr std::string_view trimOws(std::string_view s) { return trimIf(s, isOws); }

// s without leading and trailing spaces, tabs, CRs and LFs.
constexpr std::string_view trimLineSpace(std::string_view s) { return trimIf(s, isLineSpace); }

// True when s holds a CR or an LF; eight bytes at a time.
inline bool hasLineBreak(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  // Nonzero exactly when some byte of x is zero.
  auto zeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto hit = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    return (zeroByte(w ^ (kOnes * '\r')) | zeroByte(w ^ (kOnes * '\n'))) != 0;
  };
  if (s.size() < 8) {
    for (char c : s)
      if (c == '\r' || c == '\n') return true;
    return false;
  }
  // Whole words, then the last eight bytes (overlapping the words before).
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8)
    if (hit(i)) return true;
  return hit(s.size() - 8);
}

// True when s holds a control byte: 00-1F or 7F; eight bytes at a time.
inline bool hasControlByte(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto hit = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    // Nonzero exactly when some byte is below 0x20, or is 0x7F.
    const std::uint64_t del = w ^ (kOnes * 0x7f);
    return (((w - kOnes * 0x20) & ~w & kHighs) | ((del - kOnes) & ~del & kHighs)) != 0;
  };
  if (s.size() < 8) {
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  }
  // Whole words, then the last eight bytes (overlapping the words before).
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8)
    if (hit(i)) return true;
  return hit(s.size() - 8);
}

// Copies n bytes, Word's size <= n <= twice it, as two words that overlap in
// the middle: the first Word's bytes and the last.
template <class Word>
[[gnu::always_inline]] inline void copyEnds(char* d, const char* s, std::size_t n) {
  Word a, z;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&z, s + n - sizeof z, sizeof z);
  std::memcpy(d, &a, sizeof a);
  std::memcpy(d + n - sizeof z, &z, sizeof z);
}

// Copies n bytes from s to d (not overlapping); the short copies of protocol
// text are done inline, without a call (forced: the callers are large functions
// that write many short pieces).
[[gnu::always_inline]] inline void copyBytes(char* d, const char* s, std::size_t n) {
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::uint64_t a, b, y, z;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(&y, s + n - 16, 8);
    std::memcpy(&z, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
    std::memcpy(d + n - 16, &y, 8);
    std::memcpy(d + n - 8, &z, 8);
  } else if (n >= 8) {
    copyEnds<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    copyEnds<std::uint32_t>(d, s, n);
  } else if (n >= 2) {
    copyEnds<std::uint16_t>(d, s, n);
  } else if (n == 1) {
    *d = *s;
  }
}

// The position of the first c in s, or s.size(): sixteen bytes at a time where
// the target has SSE2 (the last block overlapping the ones before), for the
// short pieces of a head where a call would cost more than the looking.
inline std::size_t firstOf(std::string_view s, char c) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i want = _mm_set1_epi8(c);
    const auto hits = [&](std::size_t at) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, want)));
    };
    for (; i + 16 <= n; i += 16)
      if (const unsigned m = hits(i)) return i + static_cast<std::size_t>(std::countr_zero(m));
    if (i == n) return n;
    // The bytes left are the last n - i of the block that ends with s.
    const unsigned m = hits(n - 16) >> (16 - (n - i));
    return m != 0 ? i + static_cast<std::size_t>(std::countr_zero(m)) : n;
  }
#endif
  // Eight to fifteen bytes: two words, the second ending with s. Within a word the
  // lowest flagged byte is the first c (a borrow only flags bytes above a match),
  // the lowest in memory on a little-endian machine.
  if (std::endian::native == std::endian::little && n >= 8 && n < 16) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    const std::uint64_t want = kOnes * static_cast<unsigned char>(c);
    const auto hits = [&](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, p + at, 8);
      w ^= want;
      return (w - kOnes) & ~w & kHighs;
    };
    if (const std::uint64_t m = hits(0)) return static_cast<std::size_t>(std::countr_zero(m)) / 8;
    if (const std::uint64_t m = hits(n - 8))
      return n - 8 + static_cast<std::size_t>(std::countr_zero(m)) / 8;
    return n;
  }
  while (i < n && p[i] != c) ++i;
  return i;
}

// Equality ignoring the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// True when s begins with prefix, ignoring the case of ASCII letters.
constexpr bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

} // namespace http::ascii
