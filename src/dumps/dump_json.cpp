/*
 * Builds the JSON line of a dump by appending to one growing string. writeDumpJson sets the order:
 * appendHeadJson opens the object and writes what the head tells, appendBodyString streams the
 * body into a string left open, and the closing literal ends both. Members after seq bring their
 * own leading comma, so the helpers rely on something standing before them. Encoder state lives in
 * locals and not in the output, which is why the output may be emptied between pieces of a body.
 * The date and target helpers work on their arguments alone.
 */
#include "dumps/dump_json.hpp"

#include "dumps/text.hpp"
#include "server/core/ascii.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ctime>

namespace dumps {

namespace {

// Appends s as a JSON string, in pieces of bounded size, spilling out between them.
template <class F>
void inPieces(std::string_view s, F&& f) {
  constexpr std::size_t kPiece = 64u << 10;
  // An empty s never reaches f, so an empty piece causes no spill either.
  for (std::size_t at = 0; at < s.size(); at += kPiece) f(s.substr(at, kPiece));
}

// Appends ,"name":"<base64 of bytes>".
void appendBase64Member(std::string_view name, std::string_view bytes, std::string& out) {
  // The name goes out unescaped, so it must need no escaping in JSON.
  out += ",\"";
  out += name;
  out += "\":\"";
  Base64Encoder b;
  b.feed(bytes, out);
  b.finish(out);
  out += '"';
}

// Appends the text of bytes as a JSON string and, when they are not UTF-8 (the
// text then holds U+FFFD for each byte that is not), their exact bytes as the
// member exactName.
void appendTextMember(std::string_view name, std::string_view bytes, std::string_view exactName,
                      std::string& out) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(bytes, out);
  if (!isUtf8(bytes)) appendBase64Member(exactName, bytes, out);
}

// Appends two decimal digits.
void twoDigits(unsigned v, std::string& out) {
  // v must be below 100: 7 gives "07", but 100 would give ':' as its first character.
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

} // namespace

std::int64_t nowMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are widened before the multiplication, so it is done in 64 bits whatever the size
  // of time_t.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void appendRfc3339(std::int64_t micros, std::string& out) {
  // Days and the time of day, rounded down also before the epoch.
  std::int64_t secs = micros / 1000000;
  // Division truncates toward zero, so a negative remainder borrows one from the next larger unit.
  // For micros = -1: us becomes 999999 and secs -1, then sod 86399 and days -1, giving
  // 1969-12-31T23:59:59.999999Z.
  std::int64_t us = micros % 1000000;
  if (us < 0) us += 1000000, --secs;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) sod += 86400, --days;
  // The civil date of a day count (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  // Eras are 400-year cycles of 146097 days. Years are counted from 1 March, which puts the leap
  // day last. Day 0 gives z = 719468, era 4 and doe 135080.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: (135080 - 92 + 3 - 0) / 365 = 369, and doy
  // below is then 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days. doy 306 gives mp 10, hence day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year begun in March, so they belong to the next civil year: 369 +
  // 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  fmt::format_to(std::back_inserter(out), "{:04}-", year);
  twoDigits(month, out);
  out += '-';
  twoDigits(day, out);
  out += 'T';
  twoDigits(static_cast<unsigned>(sod / 3600), out);
  out += ':';
  twoDigits(static_cast<unsigned>(sod / 60 % 60), out);
  out += ':';
  twoDigits(static_cast<unsigned>(sod % 60), out);
  fmt::format_to(std::back_inserter(out), ".{:06}Z", us);
}

// The parts are views into t, whose bytes must outlive them.
TargetParts splitTarget(std::string_view t) {
  TargetParts p;
  const auto q = t.find('?');
  // "/a?" has an empty query, "/a" has none; the JSON shows "" for one and null for the other.
  if (q != std::string_view::npos) p.query = t.substr(q + 1);
  p.path = t.substr(0, q);
  // Absolute form: the path follows the scheme and the authority.
  if (!p.path.starts_with("/"))
    if (auto scheme = p.path.find("://"); scheme != std::string_view::npos) {
      const auto slash = p.path.find('/', scheme + 3);
      p.path =
          slash == std::string_view::npos ? p.path.substr(p.path.size()) : p.path.substr(slash);
    }
  return p;
}

void appendHeadJson(const http::DumpHead& h, std::uint64_t seq, const DumpOrigin& origin,
                    std::string& out) {
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{{\"seq\":{},\"offset\":{}"), seq, h.offset);
  if (origin.file.empty()) out += ",\"file\":null";
  else appendTextMember("file", origin.file, "file_base64", out);
  appendTextMember("source", origin.source, "source_base64", out);
  if (origin.received == kNoTime) {
    out += ",\"received\":null";
  } else {
    out += ",\"received\":\"";
    appendRfc3339(origin.received, out);
    out += '"';
  }
  appendTextMember("method", h.method(), "method_base64", out);
  appendTextMember("target", h.target(), "target_base64", out);
  // As sent; where the target is not UTF-8, target_base64 holds their bytes.
  const TargetParts parts = splitTarget(h.target());
  out += ",\"path\":";
  appendJsonString(parts.path, out);
  out += ",\"query\":";
  if (parts.query) appendJsonString(*parts.query, out);
  else out += "null";
  appendTextMember("version", h.version(), "version_base64", out);
  if (auto host = h.header("Host")) appendTextMember("host", *host, "host_base64", out);
  else out += ",\"host\":null";
  out += ",\"headers\":[";
  bool first = true, exact = true;
  for (const http::DumpField& f : h.fields) {
    if (!first) out += ',';
    first = false;
    out += '[';
    appendJsonString(h.name(f), out);
    out += ',';
    appendJsonString(h.value(f), out);
    out += ']';
    // One field that is not UTF-8 is enough to have the whole list repeated in base64, so both
    // lists match index by index.
    exact = exact && isUtf8(h.name(f)) && isUtf8(h.value(f));
  }
  out += ']';
  // Where a name or a value is not UTF-8, every header line's exact bytes, in
  // the same order.
  if (!exact) {
    out += ",\"headers_base64\":[";
    first = true;
    for (const http::DumpField& f : h.fields) {
      out += first ? "[\"" : ",[\"";
      first = false;
      // One encoder serves the name and then the value, which relies on finish leaving it ready
      // for new input.
      Base64Encoder b;
      b.feed(h.name(f), out);
      b.finish(out);
      out += "\",\"";
      b.feed(h.value(f), out);
      b.finish(out);
      out += "\"]";
    }
    out += ']';
  }
  out += ",\"framing\":\"";
  out += http::dumpFramingName(h.framing);
  out += h.framing == http::DumpFraming::Chunked ? "\",\"chunked\":true" : "\",\"chunked\":false";
  if (!isUtf8(h.raw)) appendBase64Member("head_base64", h.raw, out);
}

std::optional<std::string> appendBodyString(bool utf8, const BodyPieces& forEach, std::string& out,
                                            const std::function<void()>& spill) {
  // Both live across all pieces, since a piece can end inside a base64 group of three bytes (65536
  // = 3 * 21845 + 1) or inside a UTF-8 character.
  Base64Encoder b64;
  JsonEscaper escaper;
  auto err = forEach([&](std::string_view piece) {
    inPieces(piece, [&](std::string_view p) {
      if (utf8) escaper.feed(p, out);
      else b64.feed(p, out);
      if (spill) spill();
    });
  });
  // Runs after a failed read too, so that what was handed over is still completed.
  if (utf8) escaper.finish(out);
  else b64.finish(out);
  return err;
}

std::optional<std::string> writeDumpJson(const http::DumpHead& h, std::uint64_t seq,
                                         const DumpOrigin& origin, const BodyStore& body,
                                         Output& out, bool cut) {
  std::string& o = out.text();
  appendHeadJson(h, seq, origin, o);
  // Fixed before the body is streamed, because body_encoding precedes the bytes it describes.
  const bool text = body.utf8();
  fmt::format_to(std::back_inserter(o),
                 FMT_COMPILE(",\"body_length\":{},\"body_encoding\":\"{}\",\"body\":\""),
                 body.size(), text ? "utf-8" : "base64");
  auto err = appendBodyString(
      text, [&](const auto& f) { return body.forEach(f); }, out.text(), [&] { out.spill(); });
  // Written even when err is set, so a failed read still leaves a closed object on its line.
  out.text() += cut ? "\",\"cut\":true}\n" : "\"}\n";
  return err;
}

} // namespace dumps
