/*
 * Writes dumped requests as one HAR log, appended to the caller's string piece by piece. The order
 * of calls is begin, entry for each request, then end; first_ carries the comma state between
 * them. An entry turns the head into the request's members and draws the body through HarBody,
 * which hides whether the bytes lie in a BodyStore or in a kept view. What HAR has no place for
 * goes into members whose names start with an underscore. The optional spill callback runs between
 * parts, so that a caller can empty the string before it grows large.
 */
#include "dumps/dump_har.hpp"

#include "dumps/text.hpp"
#include "server/core/ascii.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#ifndef HITHERE_VERSION
#define HITHERE_VERSION "unknown"
#endif

namespace dumps {

namespace {

// Appends "key":"text", and where the bytes are not UTF-8 (the text then holds
// U+FFFD for each byte that is not) their exact bytes as "_key_base64".
void member(std::string_view key, std::string_view bytes, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
  appendJsonString(bytes, out);
  if (isUtf8(bytes)) return;
  // The added name gets one leading underscore, not two: "url" gives "_url_base64" and "_target"
  // gives "_target_base64".
  out += key.starts_with('_') ? ",\"" : ",\"_";
  out += key;
  out += "_base64\":\"";
  Base64Encoder b;
  b.feed(bytes, out);
  b.finish(out);
  out += '"';
}

// {"name":...,"value":...}
void nameValue(std::string_view name, std::string_view value, std::string& out) {
  out += '{';
  member("name", name, out);
  out += ',';
  member("value", value, out);
  out += '}';
}

// The parameters of a query or a form body as a list of name and value: split
// at "&" and at the first "=" of each part (a part without one has the value
// ""), "+" and %XX decoded; empty parts are passed over.
void appendParams(std::string_view s, std::string& out, const std::function<void()>& spill) {
  out += '[';
  bool first = true;
  while (!s.empty()) {
    const auto amp = s.find('&');
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=1&&b" gives a with "1" and b with "".
    const std::string_view part = s.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (!first) out += ',';
      first = false;
      nameValue(formDecode(part.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : formDecode(part.substr(eq + 1)),
                out);
      if (spill) spill();
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  out += ']';
}

// Whether a Content-Type value names a form body whose parameters are its text.
bool formBody(std::string_view contentType) {
  // Parameters such as a charset are cut off first; without a ";" find gives npos and substr keeps
  // the whole value.
  const std::string_view type = http::ascii::trimOws(contentType.substr(0, contentType.find(';')));
  return http::ascii::equalsIgnoreCase(type, "application/x-www-form-urlencoded");
}

// Whether a target is in absolute form: a scheme (a letter, then letters, digits,
// "+", "-" or "."), then "://".
bool absoluteForm(std::string_view t) {
  const auto colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0 || !http::ascii::isAlpha(t.front()))
    return false;
  for (char c : t.substr(0, colon))
    if (!http::ascii::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The answer an entry must have: the dump holds none.
constexpr std::string_view kNoResponse =
    "\"response\":{\"status\":0,\"statusText\":\"\",\"httpVersion\":\"\",\"cookies\":[],"
    "\"headers\":[],\"content\":{\"size\":0,\"mimeType\":\"\"},\"redirectURL\":\"\","
    "\"headersSize\":-1,\"bodySize\":-1},\"cache\":{},"
    "\"timings\":{\"send\":0,\"wait\":0,\"receive\":0}";

} // namespace

// The lambda refers to the store, which must outlive the HarBody and not be cleared while it is in
// use.
HarBody harBody(const BodyStore& store) {
  return {store.size(), store.utf8(), false,
          [&store](const std::function<void(std::string_view)>& f) { return store.forEach(f); }};
}

// The lambda holds only a view, so the kept bytes must outlive the HarBody. utf8 is judged on
// those bytes alone, while size stays that of the whole body.
HarBody harBody(std::string_view kept, std::uint64_t size) {
  return {size, isUtf8(kept), kept.size() < size,
          [kept](const std::function<void(std::string_view)>& f) -> std::optional<std::string> {
            if (!kept.empty()) f(kept);
            return std::nullopt;
          }};
}

std::string harUrl(const http::DumpHead& h) {
  const std::string_view target = h.target();
  if (absoluteForm(target)) return std::string(target);
  const auto host = h.header("Host");
  std::string url = "http://";
  url += host && !host->empty() ? *host : kHarNoHost;
  // A target such as "*" is not a path and adds nothing, leaving just the scheme and host; entry
  // keeps the exact target in "_target".
  if (target.starts_with('/')) url += target;
  return url;
}

void HarWriter::begin(std::string& out) {
  first_ = true;
  out += "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"hithere-dumps\",\"version\":";
  appendJsonString(HITHERE_VERSION, out);
  out += "},\"pages\":[],\"entries\":[\n";
}

// A body that cannot be read does not stop the entry: its remaining members and closing brackets
// are still appended, and the error text is returned at the end.
std::optional<std::string> HarWriter::entry(const http::DumpHead& h, std::uint64_t seq,
                                            const DumpOrigin& origin, const HarBody& body,
                                            std::string& out, const std::function<void()>& spill,
                                            bool cut) {
  if (!first_) out += ",\n";
  first_ = false;
  out += "{\"startedDateTime\":\"";
  // startedDateTime needs some time, so an unknown one is written as zero here, and "_received"
  // below is null to tell the two apart.
  appendRfc3339(origin.received == kNoTime ? 0 : origin.received, out);
  out += "\",\"time\":0,\"request\":{";
  member("method", h.method(), out);
  out += ',';
  member("url", harUrl(h), out);
  out += ',';
  member("httpVersion", h.version(), out);
  out += ",\"cookies\":[],\"headers\":[";
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    if (i > 0) out += ',';
    nameValue(h.name(h.fields[i]), h.value(h.fields[i]), out);
  }
  out += "],\"queryString\":";
  appendParams(splitTarget(h.target()).query.value_or(std::string_view()), out, spill);
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(",\"headersSize\":-1,\"bodySize\":{}"),
                 body.size);
  std::optional<std::string> err;
  // A request with framing gets postData even when its body is empty.
  if (h.framing != http::DumpFraming::None || body.size > 0) {
    out += ",\"postData\":{";
    const auto type = h.header("Content-Type");
    member("mimeType", type.value_or(std::string_view()), out);
    // Parameters are listed only for a whole body, as a cut one could end inside a name or value.
    // The size limit matters because the form is gathered in memory.
    if (type && formBody(*type) && !body.truncated && body.size <= kHarParamsMost) {
      std::string form;
      // This is the first of two passes over a form body, the second writing "text", so forEach
      // must give the same bytes each time.
      err = body.forEach([&](std::string_view piece) { form.append(piece); });
      if (!err) {
        out += ",\"params\":";
        appendParams(form, out, spill);
      }
    }
    if (!body.utf8) out += ",\"encoding\":\"base64\"";
    if (body.truncated) out += ",\"_truncated\":true";
    out += ",\"text\":\"";
    // After a failed first pass the body is not read again, and "text" stays an empty string.
    if (!err) err = appendBodyString(body.utf8, body.forEach, out, spill);
    out += "\"}";
  }
  out += "},";
  out += kNoResponse;
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(",\"_seq\":{},\"_offset\":{},"), seq,
                 h.offset);
  if (origin.file.empty()) out += "\"_file\":null";
  else member("_file", origin.file, out);
  out += ',';
  member("_source", origin.source, out);
  if (origin.received == kNoTime) {
    out += ",\"_received\":null";
  } else {
    out += ",\"_received\":\"";
    appendRfc3339(origin.received, out);
    out += '"';
  }
  out += ',';
  member("_target", h.target(), out);
  out += ",\"_framing\":\"";
  out += http::dumpFramingName(h.framing);
  // Both branches close the string opened for "_framing" and then the entry itself.
  out += cut ? "\",\"_cut\":true}" : "\"}";
  if (spill) spill();
  return err;
}

void HarWriter::end(std::string& out) { out += "\n]}}\n"; }

} // namespace dumps
