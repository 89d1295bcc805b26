/*
 * Guesses a body's media type from its leading bytes, trying rules in a fixed order and returning
 * at the first match. Markup is looked for after leading white space, file signatures only at byte
 * 0, then MP4; what is left is split into text or binary by its control bytes. A first-byte table,
 * built from the signature tables at compile time, lets most rules be skipped in one lookup. The
 * result views constant text, so it may outlive the body.
 */
#include "server/core/sniff.hpp"

#include "server/core/ascii.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace http {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The sniffing rules' white space: tab, LF, FF, CR and space (no VT).
bool isWhiteSpace(char c) { return c != '\v' && ascii::isSpace(c); }

std::string_view skipWhiteSpace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhiteSpace(d[i])) ++i;
  return d.substr(i);
}

// An HTML tag: the signature in any letter case, then a space or ">".
bool matchesHtmlTag(std::string_view d, std::string_view sig) {
  // One byte past the signature is needed, so a body of just "<B" is no tag. Only the body's side
  // is raised to upper case, so signatures must be written in capitals.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i)
    if (ascii::toUpper(d[i]) != sig[i]) return false;
  char after = d[sig.size()];
  return after == ' ' || after == '>';
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

// A mask byte of 0x00 lets any body byte through, so the pattern must hold 0x00 there. The mask
// must be at least as long as the pattern.
bool matchesMasked(std::string_view d, const Masked& m) {
  if (d.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i)
    if ((d[i] & m.mask[i]) != m.pattern[i]) return false;
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr std::array kAtStart3 = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

constexpr std::array kImages = {
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Exact{"BM"sv, "image/bmp"sv},
};

// Ignores bytes 4 to 7, the chunk size in a RIFF file. The sv suffix keeps the zero bytes: a view
// made from a plain literal would end at the first one.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;

constexpr std::array kWebpIcon = {
    Masked{kRiffMask, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
    Masked{"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
};

// The first A of AIFF and AVI is written \x41 because A is a hex digit and would be read as part
// of the \x00 escape before it.
constexpr std::array kAudioVideo = {
    Masked{kRiffMask.substr(0, 12), "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
    Masked{kRiffMask.substr(0, 12), "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"sv},
    Masked{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"sv},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    Masked{kRiffMask.substr(0, 12), "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"sv},
    Masked{"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
};

constexpr std::array kArchives = {
    Exact{"Rar \x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
};

// Which bytes begin a signature matched at byte 0: a body that begins otherwise
// skips those rules.
constexpr std::array<bool, 256> kFirstBytes = [] {
  std::array<bool, 256> t{};
  auto mark = [&](std::string_view sig) { t[static_cast<unsigned char>(sig[0])] = true; };
  for (const auto& e : kAtStart3) mark(e.sig);
  // The byte order marks have no table, so their first bytes are named here. A new signature
  // tested behind this lookup must be marked too, or bodies that begin with it may skip its test.
  for (std::string_view bom : {"\xFE"sv, "\xFF"sv, "\xEF"sv}) mark(bom);
  for (const auto& e : kImages) mark(e.sig);
  for (const auto& e : kArchives) mark(e.sig);
  for (const auto& group :
       {std::span<const Masked>(kWebpIcon), std::span<const Masked>(kAudioVideo)})
    for (const auto& m : group) {
      if (static_cast<unsigned char>(m.mask[0]) == 0xFF) mark(m.pattern);
      else t.fill(true); // a masked first byte could be anything
    }
  return t;
}();

bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  // Big-endian size of the first box. Bytes 00 00 00 18 give 24, and brands are read at 8, 16 and
  // 20. A size of 0 passes the check below but leaves the loop nothing to read.
  std::uint32_t boxSize = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (boxSize % 4 != 0 || boxSize > d.size()) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue; // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool isText(std::string_view d) {
  // Eight bytes at a time: only a word holding a byte below 0x20 is looked at
  // byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= d.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    // Taking 0x20 from a smaller byte borrows and sets its high bit; ~w drops bytes that had it
    // set already. Zero therefore proves no byte is below 0x20. A line feed gives 0xEA & 0xF5 &
    // 0x80 = 0x80, so its word goes to the byte loop, which accepts it.
    if (((w - kOnes * 0x20) & ~w & (kOnes * 0x80)) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (isBinaryByte(static_cast<unsigned char>(d[k]))) return false;
  }
  for (; i < d.size(); ++i)
    if (isBinaryByte(static_cast<unsigned char>(d[i]))) return false;
  return true;
}

} // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.empty()) return kTextPlain;
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  std::string_view trimmed = skipWhiteSpace(data);
  if (!trimmed.empty() && trimmed.front() == '<') {
    for (auto tag : kHtmlTags)
      if (matchesHtmlTag(trimmed, tag)) return kTextHtml;
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  if (kFirstBytes[static_cast<unsigned char>(data.front())]) {
    for (const auto& e : kAtStart3)
      if (data.starts_with(e.sig)) return e.type;
    // Shorter bodies skip the mark tests: FE FF 41 matches no other signature and ends as UTF-8
    // plain text through isText.
    if (data.size() >= 4) {
      if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
      if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
      if (data.starts_with("\xEF\xBB\xBF")) return kTextPlain;
    }
    for (const auto& e : kImages)
      if (data.starts_with(e.sig)) return e.type;
    for (const auto& m : kWebpIcon)
      if (matchesMasked(data, m)) return m.type;
    for (const auto& m : kAudioVideo)
      if (matchesMasked(data, m)) return m.type;
    for (const auto& e : kArchives)
      if (data.starts_with(e.sig)) return e.type;
  }
  if (isMp4(data)) return "video/mp4";
  // A body of white space alone is trimmed to nothing and passes as text. A leading VT is not
  // trimmed and counts as binary.
  if (isText(trimmed)) return kTextPlain;
  return kOctetStream;
}

} // namespace http
