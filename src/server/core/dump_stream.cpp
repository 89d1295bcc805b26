/*
 * Splits a stream of request dumps into events, and writes dumps from heads and body pieces. The
 * caller pushes bytes and calls next() until it asks for more; the state runs from head to body,
 * by length or chunked, to the separator and on to the next head. Events carry views into the
 * buffer, so they must be used before the next push. After an error the reader skips ahead to a
 * line that parses as a request line. The writer expects head, body pieces and end in that order,
 * and tracks the open chunk between calls.
 */
#include "server/core/dump_stream.hpp"

#include "server/core/ascii.hpp"
#include "server/core/body_errors.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace http {

namespace {

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// part must be a view into whole. Offsets, unlike pointers, stay right when a head is swapped or
// copied together with its raw text.
DumpSpan spanOf(std::string_view whole, std::string_view part) {
  return DumpSpan{static_cast<std::uint32_t>(part.data() - whole.data()),
                  static_cast<std::uint32_t>(part.size())};
}

// The first coding of a Transfer-Encoding value is chunked.
bool firstCodingChunked(std::string_view v) {
  return ascii::equalsIgnoreCase(ascii::trimOws(v.substr(0, v.find(','))), "chunked");
}

// A Content-Length value: empty when it is a decimal number, else the fault.
std::string_view parseLength(std::string_view s, std::uint64_t& out) {
  s = ascii::trimOws(s);
  // from_chars stops at the first non-digit and would take "12x" as 12, so the whole value is
  // checked beforehand; this refuses a sign as well.
  if (s.empty() || !std::all_of(s.begin(), s.end(), ascii::isDigit))
    return "Content-Length is not a decimal number";
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) return "Content-Length is too large";
  return {};
}

// The place of the first a or b in s from `from` on, sixteen bytes at a time; s
// holds one of them there (a head ends with a line feed).
std::size_t findEither(std::string_view s, char a, char b, std::size_t from) {
  const char* const p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  // A block is loaded only where sixteen bytes remain, and the plain loop takes the tail, so
  // nothing past s is read. Bit i of the mask stands for byte from + i, which makes the lowest set
  // bit the first match.
  for (; from + 16 <= n; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
    if (hits != 0) return from + static_cast<std::size_t>(std::countr_zero(hits));
  }
#endif
  while (from < n && p[from] != a && p[from] != b) ++from;
  return from;
}

} // namespace

std::string_view dumpFramingName(DumpFraming f) {
  switch (f) {
  case DumpFraming::Length: return "length";
  case DumpFraming::Chunked: return "chunked";
  case DumpFraming::None: break;
  }
  return "none";
}

std::optional<std::string_view> DumpHead::header(std::string_view n) const {
  // The first field of that name wins. nullopt means the field is absent, while a field without a
  // value gives an empty view.
  for (const DumpField& f : fields)
    if (ascii::equalsIgnoreCase(name(f), n)) return value(f);
  return std::nullopt;
}

bool DumpHead::redacted(const DumpField& f) const {
  // The placeholder text alone is not enough: the name must also be one of the redacted fields,
  // since another field may hold the same text.
  if (value(f) != kRedactedValue) return false;
  for (std::string_view n : kRedactedFields)
    if (ascii::equalsIgnoreCase(name(f), n)) return true;
  return false;
}

std::string_view DumpHead::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

void DumpStreamReader::push(std::string_view bytes) {
  // Views handed out before are no longer used: the bytes already read go.
  if (pos_ == buffer_.size()) {
    base_ += pos_;
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    // base_ takes over the count of the dropped bytes, so base_ + pos_ goes on naming the same
    // place in the stream.
    base_ += pos_;
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

// pos_ is not moved here: resync() starts from it and skips through the next line feed, so callers
// set it first where that matters. Clearing scanning_ gives the next head the quick path again.
DumpStreamReader::Event DumpStreamReader::fail(std::uint64_t offset, std::string reason) {
  reason_ = std::move(reason);
  state_ = State::Resync;
  scanning_ = false;
  Event e = eventOf(Kind::Error);
  e.offset = offset;
  e.reason = reason_;
  return e;
}

DumpStreamReader::Event DumpStreamReader::next() {
  switch (state_) {
  case State::Head: return readHead();
  case State::LengthBody: {
    // Tested before the input, so an empty body, or one that ends with the bytes at hand, is
    // closed without waiting for more.
    if (left_ == 0) {
      state_ = State::Separator;
      return eventOf(Kind::End);
    }
    std::string_view a = avail();
    if (a.empty()) {
      if (eof_)
        return fail(position(), fmt::format("cut dump: the body ends after {} of {} bytes",
                                            bodyBytes_, head_.contentLength));
      return eventOf(Kind::NeedMore);
    }
    // With 10 bytes due and 4 at hand the piece is 4 and left_ falls to 6. Bytes beyond the body
    // stay unread for the separator.
    std::string_view piece =
        a.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left_, a.size())));
    pos_ += piece.size();
    left_ -= piece.size();
    bodyBytes_ += piece.size();
    Event e = eventOf(Kind::Body);
    e.data = e.raw = piece;
    return e;
  }
  case State::ChunkedBody: return readChunked();
  case State::Separator: return readSeparator();
  case State::Resync: return resync();
  case State::Done: break;
  }
  return eventOf(Kind::Finished);
}

DumpStreamReader::Event DumpStreamReader::readHead() {
  std::string_view a = avail();
  if (a.empty()) {
    if (!eof_) return eventOf(Kind::NeedMore);
    state_ = State::Done;
    return eventOf(Kind::Finished);
  }
  const std::uint64_t at = position();
  if (a.front() == '\n') return fail(at, "a line feed where a dump should begin");
  // A head that lies whole in the bytes at hand, the usual case, is found sixteen
  // bytes at a time and parsed at once. When it is not whole, or its parse finds a
  // fault, the line-by-line scanner takes over: it keeps its place between pushes
  // and gives every fault the same text whatever the split.
  if (!scanning_) {
    const std::size_t length = findHeadEnd(a);
    if (length > 0 && length <= kMaxHead) {
      // Parsed aside, so that a head at fault leaves the last one as it was.
      spare_.raw.assign(a.substr(0, length));
      // A fault found here is not reported yet; the scanner goes over the same bytes and the error
      // comes from there.
      if (parseHead(spare_).empty()) {
        std::swap(head_, spare_);
        return headRead(a, at, length);
      }
    }
    // Stays set until the head is read or fails, so later pushes do not repeat the quick search
    // from the head's first byte.
    scanning_ = true;
  }
  // pos_ does not move while a head is incomplete, so each call passes the head from its first
  // byte, which the place kept by the scanner relies on.
  switch (scanner_.scan(a)) {
  case HeadScanner::State::Malformed: {
    scanner_.reset();
    thread_local IncomingRequest probe;
    const std::size_t nl = a.find('\n');
    // If the first line is a good request line, the fault must lie in a field line; this picks the
    // text.
    if (nl != std::string_view::npos && parseRequestLine(stripCr(a.substr(0, nl)), probe))
      return fail(at, "malformed header line in a dump head");
    return fail(at, "no request line where a dump should begin");
  }
  case HeadScanner::State::Incomplete:
    if (a.size() > kMaxHead) {
      scanner_.reset();
      return fail(at, fmt::format("dump head longer than {} bytes", kMaxHead));
    }
    if (eof_) {
      scanner_.reset();
      return fail(at, "cut dump: the stream ends inside a head");
    }
    return eventOf(Kind::NeedMore);
  case HeadScanner::State::Complete: break;
  }
  const std::size_t length = scanner_.headLength();
  scanner_.reset();
  // Same limit and text as for an incomplete head, so an overlong one is reported alike whether or
  // not its end has arrived.
  if (length > kMaxHead) return fail(at, fmt::format("dump head longer than {} bytes", kMaxHead));
  head_.raw.assign(a.substr(0, length));
  if (std::string fault = parseHead(head_); !fault.empty()) return fail(at, std::move(fault));
  return headRead(a, at, length);
}

// head_ must already hold the parsed head. a was taken before pos_ moves, so its first length
// bytes are the raw head. The sequence number rises here, after the parse, so a head at fault uses
// none up.
DumpStreamReader::Event DumpStreamReader::headRead(std::string_view a, std::uint64_t at,
                                                   std::size_t length) {
  scanning_ = false;
  pos_ += length;
  head_.offset = at;
  head_.sequence = ++sequence_;
  bodyBytes_ = 0;
  switch (head_.framing) {
  case DumpFraming::Chunked:
    chunked_ = ChunkedDecoder{};
    trailer_.clear();
    state_ = State::ChunkedBody;
    break;
  case DumpFraming::Length:
  case DumpFraming::None:
    // Without framing contentLength is 0, so a dump with no body also passes through LengthBody
    // and gets its End on the next call.
    left_ = head_.contentLength;
    state_ = State::LengthBody;
    break;
  }
  Event e = eventOf(Kind::Head);
  e.raw = a.substr(0, length);
  return e;
}

// Returns the fault, or an empty string when the head is good. h.raw must hold a whole head with
// its blank line, because that line is what ends the loop. h may have held another head, so its
// results are reset before the fields are read.
std::string DumpStreamReader::parseHead(DumpHead& h) {
  const std::string_view raw = h.raw;
  std::size_t nl = raw.find('\n');
  const std::string_view line = stripCr(raw.substr(0, nl));
  thread_local IncomingRequest probe;
  if (!parseRequestLine(line, probe)) return "no request line where a dump should begin";
  h.requestLine = spanOf(raw, line);
  // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8: the method is the first 3 bytes, the target
  // 4 bytes from 4, the version starts at 9. The finds are unchecked and rely on parseRequestLine
  // having accepted the line.
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = line.find(' ', s1 + 1);
  h.methodSpan = spanOf(raw, line.substr(0, s1));
  h.targetSpan = spanOf(raw, line.substr(s1 + 1, s2 - s1 - 1));
  h.versionSpan = spanOf(raw, line.substr(s2 + 1));
  h.major = probe.major;
  h.minor = probe.minor;
  h.fields.clear();
  h.framing = DumpFraming::None;
  h.contentLength = 0;
  bool haveLength = false;
  std::size_t pos = nl + 1;
  while (true) {
    // The line's first colon or its end, whichever comes first, then its end.
    std::size_t colon = findEither(raw, ':', '\n', pos);
    // A line feed found first means the line has no colon. Otherwise the search goes on behind the
    // colon, so further colons in the value do not matter.
    nl = raw[colon] == '\n' ? colon : findEither(raw, '\n', '\n', colon + 1);
    const std::string_view field = stripCr(raw.substr(pos, nl - pos));
    // Must come before front() is read; this is the blank line that ends the head.
    if (field.empty()) break;
    if (field.front() == ' ' || field.front() == '\t')
      return "continued header line (a dump joins them)";
    if (colon == nl) return "header line without a colon";
    // Turns the offset in raw into one in field. This has to happen while pos is still the start
    // of this line.
    colon -= pos;
    pos = nl + 1;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::string_view value = ascii::trimOws(field.substr(colon + 1));
    if (name.empty()) return "header line without a name";
    h.fields.push_back(DumpField{spanOf(raw, name), spanOf(raw, value)});
    // Only names of these two lengths can set the framing.
    if (name.size() == 17) {
      if (h.framing != DumpFraming::Chunked && ascii::equalsIgnoreCase(name, "Transfer-Encoding") &&
          firstCodingChunked(value))
        h.framing = DumpFraming::Chunked;
    } else if (name.size() == 14 && ascii::equalsIgnoreCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (const std::string_view fault = parseLength(value, n); !fault.empty())
        return std::string(fault);
      // Repeated fields are compared as numbers: 5 and 05 agree, 5 and 6 are a fault.
      if (haveLength && n != h.contentLength) return "two different Content-Length values";
      haveLength = true;
      h.contentLength = n;
    }
  }
  // Chunked wins whatever the order of the fields, though a Content-Length beside it must still
  // have parsed.
  if (h.framing == DumpFraming::Chunked) h.contentLength = 0;
  else if (haveLength) h.framing = DumpFraming::Length;
  return {};
}

DumpStreamReader::Event DumpStreamReader::readChunked() {
  std::string_view a = avail();
  // Chunk data does not pass through the decoder: it is handed out as a view of the buffer, and
  // tookData() keeps the decoder's count in step.
  if (const std::uint64_t left = chunked_.dataLeft(); left > 0) {
    if (a.empty()) {
      if (eof_)
        return fail(position(), fmt::format("cut dump: the stream ends inside a chunk, {} bytes "
                                            "short",
                                            left));
      return eventOf(Kind::NeedMore);
    }
    std::string_view piece =
        a.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size())));
    chunked_.tookData(piece.size());
    pos_ += piece.size();
    bodyBytes_ += piece.size();
    Event e = eventOf(Kind::Body);
    e.data = e.raw = piece;
    return e;
  }
  // With no output room the decoder stops after each size line. For "5", CR LF, "hello", CR LF,
  // "0", CR LF, CR LF the first call gives chunkSize 5 and no data, the second gives "hello", and
  // the third takes the remaining 7 bytes and gives End.
  const ChunkedDecoder::Step s = chunked_.decode(a, eof_, {}, &trailer_);
  if (s.status == ChunkedDecoder::Status::Error) {
    const std::string_view why =
        s.error == BodyError::UnexpectedEof || s.error == BodyError::TrailerEof
            ? std::string_view("cut dump: ")
            : std::string_view("bad chunked body: ");
    // Reading resumes after the line the fault is on, wherever the stream was cut.
    pos_ += s.consumed;
    // position() is read after the move, so the offset is that of the faulty part and not of the
    // good bytes before it.
    return fail(position(), fmt::format("{}{}", why, bodyErrorText(s.error)));
  }
  Event e = eventOf(Kind::Body);
  e.raw = a.substr(0, s.consumed);
  pos_ += s.consumed;
  if (s.status == ChunkedDecoder::Status::Done) {
    state_ = State::Separator;
    Event end = eventOf(Kind::End);
    end.raw = e.raw;
    return end;
  }
  if (s.consumed == 0) return eventOf(Kind::NeedMore);
  // This is 0 when only the line end after the data was taken and the next size line is not whole
  // yet; the event then carries raw bytes alone.
  e.chunkSize = chunked_.dataLeft();
  return e;
}

DumpStreamReader::Event DumpStreamReader::readSeparator() {
  std::string_view a = avail();
  if (a.size() >= kDumpSeparator.size() && a.starts_with(kDumpSeparator)) {
    pos_ += kDumpSeparator.size();
    state_ = State::Head;
    return readHead();
  }
  // Nothing at hand counts as a beginning of the separator too, so the reader waits, or at the end
  // of input reports the cut.
  if (a.size() < kDumpSeparator.size() && kDumpSeparator.starts_with(a)) {
    if (!eof_) return eventOf(Kind::NeedMore);
    return fail(position(), "cut dump: the two line feeds after the dump are missing");
  }
  return fail(position(), "bytes after the end of a dump where two line feeds should follow");
}

DumpStreamReader::Event DumpStreamReader::resync() {
  // Reading resumes at the next line that parses as a request line.
  thread_local IncomingRequest probe;
  while (true) {
    std::string_view a = avail();
    const std::size_t nl = a.find('\n');
    if (nl == std::string_view::npos) {
      // The rest of this line is dropped; its line feed is looked for in the bytes of later
      // pushes.
      pos_ = buffer_.size();
      if (!eof_) return eventOf(Kind::NeedMore);
      state_ = State::Done;
      return eventOf(Kind::Finished);
    }
    pos_ += nl + 1;
    a = avail();
    const std::size_t end = a.find('\n');
    if (end == std::string_view::npos) {
      // The line is not complete yet: wait for it, unless it is too long to be one.
      if (!eof_ && a.size() <= kMaxHead) {
        // Step back onto the line feed so that the line is looked at again.
        --pos_;
        return eventOf(Kind::NeedMore);
      }
      // An overlong line is given up and its remainder skipped. At the end of input a last line
      // without a line feed is not tried as a request line.
      pos_ = buffer_.size();
      if (!eof_) return eventOf(Kind::NeedMore);
      state_ = State::Done;
      return eventOf(Kind::Finished);
    }
    // A refused line stays unread, and the next pass skips it by its own line feed, so the search
    // moves on one line at a time.
    if (parseRequestLine(stripCr(a.substr(0, end)), probe)) {
      state_ = State::Head;
      return readHead();
    }
  }
}

void DumpWriter::head(const DumpHead& h, std::string& out) { head(h, {}, {}, out); }

// Writes the head with one field replaced; an empty replaceName replaces nothing. The first match
// keeps its place and spelling, and later ones are dropped: Host: a, X: 1, host: b with Host set
// to c gives Host: c, X: 1.
void DumpWriter::head(const DumpHead& h, std::string_view replaceName,
                      std::string_view replaceValue, std::string& out) {
  out.append(h.method());
  out += ' ';
  out.append(h.target());
  out.append(fmt::format(" HTTP/{}.{}\r\n", h.major, h.minor));
  bool replaced = replaceName.empty();
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  };
  // A field the head lacks is added ahead of the others.
  if (!replaced && !h.header(replaceName)) {
    line(replaceName, replaceValue);
    replaced = true;
  }
  for (const DumpField& f : h.fields) {
    if (!replaceName.empty() && ascii::equalsIgnoreCase(h.name(f), replaceName)) {
      if (!replaced) line(h.name(f), replaceValue);
      replaced = true;
      continue;
    }
    line(h.name(f), h.value(f));
  }
  out.append("\r\n");
}

// Takes the pieces as the reader's Body events give them: a chunkSize above 0 opens a chunk, and
// its data may follow in several calls. For a chunk of 5, "he" and "llo" bring chunkLeft_ from 5
// to 3 to 0, and only then is the closing CR LF written.
void DumpWriter::body(const DumpHead& h, std::string_view data, std::uint64_t chunkSize,
                      std::string& out) {
  if (h.framing != DumpFraming::Chunked) {
    out.append(data);
    return;
  }
  if (chunkSize > 0) {
    appendChunkSizeLine(chunkSize, out);
    chunkLeft_ = chunkSize;
  }
  if (data.empty()) return;
  out.append(data);
  // The min keeps the unsigned count from wrapping when data is longer than what the chunk has
  // left.
  chunkLeft_ -= std::min<std::uint64_t>(chunkLeft_, data.size());
  if (chunkLeft_ == 0) out.append(kChunkDataEnd);
}

void DumpWriter::end(const DumpHead& h, std::string& out) {
  // The last chunk is written without trailer fields, even if the dump that was read had some.
  if (h.framing == DumpFraming::Chunked) out.append(kLastChunk);
  chunkLeft_ = 0;
}

} // namespace http
