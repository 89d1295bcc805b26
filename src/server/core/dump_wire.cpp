#include "server/core/dump_wire.hpp"

#include "server/core/ascii.hpp"
#include "server/core/byte_writer.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <span>

namespace http {

namespace {

constexpr std::array<std::string_view, 3> kExcluded = {"Host", "Transfer-Encoding", "Trailer"};
constexpr std::string_view kDumpClose = "Connection: close\r\n";

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

// What a header field contributes to the dump.
enum class FieldKind { Written, Excluded, Redacted };

// Inline (forced): the dump asks it twice for every field, once as it counts and
// once as it writes.
[[gnu::always_inline]] inline FieldKind fieldKind(std::string_view name) {
  // The names' lengths tell them apart before any bytes are compared.
  switch (name.size()) {
  case 4:
  case 7:
  case 17: return contains(kExcluded, name) ? FieldKind::Excluded : FieldKind::Written;
  case 6:
  case 13:
  case 19: return contains(kRedactedFields, name) ? FieldKind::Redacted : FieldKind::Written;
  default: return FieldKind::Written;
  }
}

bool absoluteTarget(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://");
}

// The dump's head is written in three parts, each by one template that both
// counts its bytes (the size of the dump, worked out as the fields are gathered)
// and writes them into the room made for them.

// What the start of the dump's head is written from, worked out once.
struct DumpStart {
  explicit DumpStart(const IncomingRequest& r) : r(r) {}
  const IncomingRequest& r;
  // " HTTP/x.y" and CRLF: one digit each (the common case, filled in), or formatted.
  char versionLine[12] = " HTTP/1.1\r\n";
  char versionBuffer[40];
  std::string_view version;
  bool hostLine = false;
};

// The request line, host, codings and close.
template <class Out>
void writeDumpStart(const DumpStart& h, Out& w) {
  const IncomingRequest& r = h.r;
  w.append(r.method.empty() ? std::string_view("GET") : std::string_view(r.method));
  w.append(' ');
  w.append(r.target);
  w.append(h.version);
  if (h.hostLine) w.appendLine("Host", r.host);
  if (!r.transferCodings.empty()) {
    w.append("Transfer-Encoding: ");
    for (std::size_t i = 0; i < r.transferCodings.size(); ++i) {
      if (i > 0) w.append(',');
      w.append(r.transferCodings[i]);
    }
    w.append("\r\n");
  }
  if (r.close) w.append(kDumpClose);
}

// A field's lines: credentials redacted; other values trimmed of spaces, tabs,
// CRs and LFs at both ends, with CR and LF within as spaces.
template <class Out>
void writeDumpField(const HeaderField& f, bool redact, Out& w) {
  for (const std::string& v : f.values) {
    if (redact) {
      w.appendLine(f.name, kRedactedValue);
      continue;
    }
    w.append(f.name);
    w.append(": ");
    w.appendSpaced(ascii::trimLineSpace(v));
    w.append("\r\n");
  }
}

// The empty line that ends the head.
template <class Out>
void writeDumpEnd(Out& w) {
  w.append("\r\n");
}

// The most head bytes written in one pass; a longer head is counted first.
constexpr std::size_t kOnePassRoom = 2048;

std::size_t writeHeadOnce(const DumpStart& start, std::span<char, kOnePassRoom> room);
void writeHeadSorted(const DumpStart& start, std::size_t bodySize, std::string& out);
void writeBody(const IncomingRequest& r, const DumpBody& from, bool place, std::string& out,
               DumpBodyPlacer* placer);

// The dump into out; body bytes appended, or given to placer when there is one
// and the body is large or lies in a file (which needs a placer).
void writeDump(const IncomingRequest& r, const DumpBody& from, std::string& out,
               DumpBodyPlacer* placer) {
  const std::string_view body = from.memory;
  const bool inFile = from.inFile;
  assert(!inFile || placer != nullptr);
  const bool place = placer != nullptr && (inFile || body.size() >= kDumpPlaceFrom);
  const bool chunked = r.chunked();
  DumpStart start{r};
  if (r.major >= 0 && r.major <= 9 && r.minor >= 0 && r.minor <= 9) {
    start.versionLine[6] = static_cast<char>('0' + r.major);
    start.versionLine[8] = static_cast<char>('0' + r.minor);
    start.version = {start.versionLine, sizeof start.versionLine - 1};
  } else {
    const auto end = fmt::format_to_n(start.versionBuffer, sizeof start.versionBuffer,
                                      " HTTP/{}.{}\r\n", r.major, r.minor);
    start.version = {start.versionBuffer, end.out};
  }
  start.hostLine = !absoluteTarget(r.target) && !r.host.empty();
  std::size_t bodySize = place ? 0 : body.size();
  if (inFile) bodySize += chunked ? kLastChunk.size() : 0; // the framing is the file range's
  else if (chunked) bodySize += (body.size() / kDumpChunkSize + 1) * 12 + kLastChunk.size();
  const std::size_t base = out.size();

  // The common head (fields that arrived sorted, short enough) is written in one
  // pass into room on the stack and then appended; another goes the two-pass way.
  char room[kOnePassRoom];
  if (const std::size_t n = writeHeadOnce(start, room); n > 0) {
    out.reserve(base + n + bodySize + kDumpSeparator.size());
    out.append(room, n);
  } else {
    writeHeadSorted(start, bodySize, out);
  }
  writeBody(r, from, place, out, placer);
}

// Writes into room already known to be large enough: no check per piece.
struct FittedWriter {
  char* at;
  [[gnu::always_inline]] void append(std::string_view s) {
    ascii::copyBytes(at, s.data(), s.size());
    at += s.size();
  }
  void append(char c) { *at++ = c; }
  [[gnu::always_inline]] void appendLine(std::string_view name, std::string_view value) {
    append(name);
    append(": ");
    append(value);
    append("\r\n");
  }
  void appendSpaced(std::string_view s) {
    char* from = at;
    append(s);
    if (!ascii::hasLineBreak(s)) return;
    for (char* c = from; c != at; ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
  }
};

// The head in one pass into room, each part counted just before it is written:
// its size, or 0 when the fields did not arrive sorted by name or the head does
// not fit.
std::size_t writeHeadOnce(const DumpStart& start, std::span<char, kOnePassRoom> room) {
  char* const end = room.data() + room.size();
  // The start's size: without codings, a bound that needs no counting pass (it
  // takes the close line as written); a head it keeps out goes the two-pass way.
  const IncomingRequest& r = start.r;
  std::size_t startSize = 0;
  if (r.transferCodings.empty()) {
    startSize = std::max<std::size_t>(r.method.size(), 3) + 1 + r.target.size() +
                start.version.size() + (start.hostLine ? r.host.size() + 8 : 0) + kDumpClose.size();
  } else {
    CountingWriter count;
    writeDumpStart(start, count);
    startSize = count.size;
  }
  if (startSize > room.size()) return 0;
  FittedWriter w{room.data()};
  writeDumpStart(start, w);
  const HeaderField* last = nullptr;
  for (const HeaderField& f : start.r.header) {
    const FieldKind kind = fieldKind(f.name);
    if (kind == FieldKind::Excluded) continue;
    if (last != nullptr && f.name < last->name) return 0;
    last = &f;
    CountingWriter field;
    writeDumpField(f, kind == FieldKind::Redacted, field);
    if (field.size > static_cast<std::size_t>(end - w.at)) return 0;
    writeDumpField(f, kind == FieldKind::Redacted, w);
  }
  if (end - w.at < 2) return 0;
  writeDumpEnd(w);
  return static_cast<std::size_t>(w.at - room.data());
}

// The head with its fields sorted by name, counted first and then written into
// room made for it (with room for the body and the separator after it).
void writeHeadSorted(const DumpStart& start, std::size_t bodySize, std::string& out) {
  const IncomingRequest& r = start.r;
  // The written fields, sorted by name only when they did not arrive in order,
  // and the head's size.
  CountingWriter count;
  writeDumpStart(start, count);
  boost::container::small_vector<const HeaderField*, 32> fields;
  bool ordered = true;
  for (const HeaderField& f : r.header) {
    const FieldKind kind = fieldKind(f.name);
    if (kind == FieldKind::Excluded) continue;
    if (!fields.empty() && f.name < fields.back()->name) ordered = false;
    fields.push_back(&f);
    writeDumpField(f, kind == FieldKind::Redacted, count);
  }
  writeDumpEnd(count);
  if (!ordered)
    std::sort(fields.begin(), fields.end(),
              [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });

  // The head is written into room made for it, the body appended after it; room
  // is kept for the separator that follows the dump.
  const std::size_t base = out.size();
  out.reserve(base + count.size + bodySize + kDumpSeparator.size());
  out.resize(base + count.size);
  RoomWriter w{out.data() + base, out.data() + out.size()};
  writeDumpStart(start, w);
  for (const HeaderField* f : fields)
    writeDumpField(*f, fieldKind(f->name) == FieldKind::Redacted, w);
  writeDumpEnd(w);
  assert(!w.overflow && w.at == out.data() + out.size());
}

// The body after the head: appended, re-chunked, or given to placer.
void writeBody(const IncomingRequest& r, const DumpBody& from, bool place, std::string& out,
               DumpBodyPlacer* placer) {
  const std::string_view body = from.memory;
  const bool chunked = r.chunked();
  if (from.inFile) {
    placer->placeFile(from.fileSize, chunked ? kDumpChunkSize : 0);
    if (chunked) out.append(kLastChunk);
  } else if (chunked) {
    for (std::size_t off = 0; off < body.size(); off += kDumpChunkSize) {
      const std::string_view block = body.substr(off, kDumpChunkSize);
      appendChunkSizeLine(block.size(), out);
      if (place) placer->place(block);
      else out.append(block);
      out.append(kChunkDataEnd);
    }
    out.append(kLastChunk);
  } else if (place) {
    placer->place(body);
  } else {
    out.append(body);
  }
}

} // namespace

void writeRequestDump(const IncomingRequest& r, std::string_view body, std::string& out) {
  writeDump(r, DumpBody{body}, out, nullptr);
}

void writeRequestDump(const IncomingRequest& r, const DumpBody& body, std::string& out,
                      DumpBodyPlacer& placer) {
  writeDump(r, body, out, &placer);
}

} // namespace http
