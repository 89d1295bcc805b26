#include "dumps/dump_json.hpp"

#include "dumps/text.hpp"
#include "server/core/ascii.hpp"

#include <fmt/format.h>

namespace dumps {

namespace {

// Appends s as a JSON string, in pieces of bounded size, spilling out between them.
template <class F>
void inPieces(std::string_view s, F&& f) {
  constexpr std::size_t kPiece = 64u << 10;
  for (std::size_t at = 0; at < s.size(); at += kPiece) f(s.substr(at, kPiece));
}

} // namespace

void appendHeadJson(const http::DumpHead& h, std::uint64_t seq, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"seq\":{},\"offset\":{},\"method\":", seq, h.offset);
  appendJsonString(h.method(), out);
  out += ",\"target\":";
  appendJsonString(h.target(), out);
  out += ",\"version\":";
  appendJsonString(h.version(), out);
  out += ",\"host\":";
  if (auto host = h.header("Host")) appendJsonString(*host, out);
  else out += "null";
  out += ",\"headers\":[";
  bool first = true;
  for (const http::DumpField& f : h.fields) {
    if (!first) out += ',';
    first = false;
    out += '[';
    appendJsonString(h.name(f), out);
    out += ',';
    appendJsonString(h.value(f), out);
    out += ']';
  }
  out += "],\"framing\":\"";
  out += http::dumpFramingName(h.framing);
  out += h.framing == http::DumpFraming::Chunked ? "\",\"chunked\":true" : "\",\"chunked\":false";
  if (!isUtf8(h.raw)) {
    out += ",\"head_base64\":\"";
    Base64Encoder b;
    b.feed(h.raw, out);
    b.finish(out);
    out += '"';
  }
}

std::optional<std::string> writeDumpJson(const http::DumpHead& h, std::uint64_t seq,
                                         const BodyStore& body, Output& out) {
  std::string& o = out.text();
  appendHeadJson(h, seq, o);
  const bool text = body.utf8();
  fmt::format_to(std::back_inserter(o), ",\"body_length\":{},\"body_encoding\":\"{}\",\"body\":\"",
                 body.size(), text ? "utf-8" : "base64");
  Base64Encoder b64;
  auto err = body.forEach([&](std::string_view piece) {
    inPieces(piece, [&](std::string_view p) {
      if (text) appendJsonEscaped(p, out.text());
      else b64.feed(p, out.text());
      out.spill();
    });
  });
  if (!text) b64.finish(out.text());
  out.text() += "\"}\n";
  return err;
}

} // namespace dumps
