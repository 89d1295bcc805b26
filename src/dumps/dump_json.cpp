#include "dumps/dump_json.hpp"

#include "dumps/text.hpp"
#include "server/core/ascii.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace dumps {

namespace {

// Appends s as a JSON string, in pieces of bounded size, spilling out between them.
template <class F>
void inPieces(std::string_view s, F&& f) {
  constexpr std::size_t kPiece = 64u << 10;
  for (std::size_t at = 0; at < s.size(); at += kPiece) f(s.substr(at, kPiece));
}

// Appends ,"name":"<base64 of bytes>".
void appendBase64Member(std::string_view name, std::string_view bytes, std::string& out) {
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

} // namespace

void appendHeadJson(const http::DumpHead& h, std::uint64_t seq, std::string& out) {
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{{\"seq\":{},\"offset\":{}"), seq, h.offset);
  appendTextMember("method", h.method(), "method_base64", out);
  appendTextMember("target", h.target(), "target_base64", out);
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

std::optional<std::string> writeDumpJson(const http::DumpHead& h, std::uint64_t seq,
                                         const BodyStore& body, Output& out, bool cut) {
  std::string& o = out.text();
  appendHeadJson(h, seq, o);
  const bool text = body.utf8();
  fmt::format_to(std::back_inserter(o),
                 FMT_COMPILE(",\"body_length\":{},\"body_encoding\":\"{}\",\"body\":\""),
                 body.size(), text ? "utf-8" : "base64");
  Base64Encoder b64;
  JsonEscaper escaper;
  auto err = body.forEach([&](std::string_view piece) {
    inPieces(piece, [&](std::string_view p) {
      if (text) escaper.feed(p, out.text());
      else b64.feed(p, out.text());
      out.spill();
    });
  });
  if (text) escaper.finish(out.text());
  else b64.finish(out.text());
  out.text() += cut ? "\",\"cut\":true}\n" : "\"}\n";
  return err;
}

} // namespace dumps
