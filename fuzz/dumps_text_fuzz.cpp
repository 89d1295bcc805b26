// The escapes of hithere-dumps on any bytes: the terminal text holds no control
// byte and no code point that acts on a terminal or reorders or breaks a line;
// a JSON string holds none either, is UTF-8, and decodes back to its text when
// that was UTF-8; the escaper fed in pieces (cut where the first byte says) writes
// what the whole text gives.

#include "dumps/text.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Decodes UTF-8 text (checked beforehand), calling f with each code point.
template <class F>
void codePoints(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    f(cp);
    i += n;
  }
}

bool forbidden(std::uint32_t cp) { return cp < 0x20 || cp == 0x7f || dumps::unsafeCodePoint(cp); }

// Text for a terminal or a line splitter: UTF-8 with no forbidden code point.
void checkShown(std::string_view out) {
  FUZZ_CHECK(dumps::isUtf8(out));
  codePoints(out, [](std::uint32_t cp) { FUZZ_CHECK(!forbidden(cp)); });
}

void appendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The text of a quoted JSON string as appendJsonString writes it.
std::string decodeJson(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      FUZZ_CHECK(q[i] != '"');
      out += q[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    switch (q[++i]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      FUZZ_CHECK(i + 4 < q.size());
      std::uint32_t cp = 0;
      for (int k = 1; k <= 4; ++k) {
        const char h = q[i + k];
        const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
        FUZZ_CHECK(v >= 0);
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      FUZZ_CHECK(cp < 0xd800 || cp > 0xdfff);
      appendUtf8(cp, out);
      i += 4;
      break;
    }
    default: FUZZ_CHECK(false);
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactCopy copy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view s = copy.view();
  const bool utf8 = dumps::isUtf8(s);

  std::string line;
  dumps::appendLogText(s, line);
  checkShown(line);
  checkShown(dumps::terminalText(s));

  std::string quoted;
  dumps::appendJsonString(s, quoted);
  checkShown(quoted);
  const std::string text = decodeJson(quoted);
  if (utf8) FUZZ_CHECK(text == s);

  if (utf8 && !s.empty()) {
    std::string whole;
    dumps::appendJsonEscaped(s, whole);
    // The first two bytes say where the pieces are cut.
    const std::size_t cut1 = static_cast<unsigned char>(s[0]) % (s.size() + 1);
    const std::size_t cut2 =
        cut1 + (s.size() > 1 ? static_cast<unsigned char>(s[1]) % (s.size() - cut1 + 1) : 0);
    dumps::JsonEscaper e;
    std::string pieces;
    e.feed(s.substr(0, cut1), pieces);
    e.feed(s.substr(cut1, cut2 - cut1), pieces);
    e.feed(s.substr(cut2), pieces);
    e.finish(pieces);
    FUZZ_CHECK(pieces == whole);
    FUZZ_CHECK("\"" + whole + "\"" == quoted);
  }
  return 0;
}
