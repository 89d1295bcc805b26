#pragma once
// Pure reading of a stream of request dumps (each dump in HTTP/1.1 wire form, then
// kDumpSeparator), fed in pieces of any size: the head of each dump, its body bytes as
// they come and its end, in memory bounded by the longest head; and the writing of
// a dump again from what was read.

#include "server/core/chunked.hpp"
#include "server/core/dump_wire.hpp"
#include "server/core/request_head.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// How the body of a dump is delimited: none, a Content-Length, or chunks.
enum class DumpFraming { None, Length, Chunked };

// The name of a framing: "none", "length" or "chunked".
std::string_view dumpFramingName(DumpFraming f);

// A piece of a dump head's bytes, as a place and a size in them.
struct DumpSpan {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

// One header line of a dump head: its name and its value (without the spaces
// around it).
struct DumpField {
  DumpSpan name;
  DumpSpan value;
};

// The head of one dump: its bytes and what they say. Copies keep their own bytes.
struct DumpHead {
  std::uint64_t offset = 0;   // where the dump's first byte lies in the stream
  std::uint64_t sequence = 0; // 1 for the first dump of the stream
  std::string raw;            // the request line through the empty line
  DumpSpan requestLine;       // without its line end
  DumpSpan methodSpan;
  DumpSpan targetSpan;
  DumpSpan versionSpan;
  int major = 1;
  int minor = 1;
  std::vector<DumpField> fields; // in the order of the dump
  DumpFraming framing = DumpFraming::None;
  std::uint64_t contentLength = 0; // for DumpFraming::Length

  std::string_view text(DumpSpan s) const { return std::string_view(raw).substr(s.at, s.size); }
  std::string_view method() const { return text(methodSpan); }
  std::string_view target() const { return text(targetSpan); }
  std::string_view version() const { return text(versionSpan); }
  std::string_view name(const DumpField& f) const { return text(f.name); }
  std::string_view value(const DumpField& f) const { return text(f.value); }
  // The first value of the field with this name (ASCII case ignored), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether the field is one the dump redacted: a name of kRedactedFields (ASCII
  // case ignored) with the value kRedactedValue.
  bool redacted(const DumpField& f) const;
  // The target up to its first "?".
  std::string_view path() const;
};

// Reads a dump stream incrementally. push() adds bytes, finish() says that none
// will follow, and next() hands out what they hold, one event at a time, until it
// answers NeedMore (push more) or Finished. Views in an event stay valid until the
// next call to push() or next(). A fault is reported once, with its offset and
// reason, and reading resumes at the next line that is a request line.
class DumpStreamReader {
public:
  enum class Kind {
    NeedMore, // every byte pushed so far is used
    Head,     // a dump begins: head() holds it
    Body,     // body bytes of the current dump
    End,      // the current dump is complete
    Error,    // the stream is faulty at offset: reason says how
    Finished, // the stream has ended and everything is read
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string_view data;       // Body: decoded body bytes (may be empty)
    std::string_view raw;        // Head, Body: the stream's bytes this event covers
    std::uint64_t chunkSize = 0; // Body of chunked dumps: the chunk these bytes begin, else 0
    std::uint64_t offset = 0;    // Error: where the fault lies in the stream
    std::string_view reason;     // Error
  };

  // The longest dump head read; a longer one is a fault.
  static constexpr std::size_t kMaxHead = 8u << 20;

  // Adds the next bytes of the stream.
  void push(std::string_view bytes);
  // Marks the end of the stream.
  void finish() { eof_ = true; }
  // The next event.
  Event next();

  // The head of the current (or last) dump.
  const DumpHead& head() const { return head_; }
  // Body bytes of the current dump handed out so far.
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  // The stream offset of the next byte to read.
  std::uint64_t position() const { return base_ + pos_; }
  // Dumps begun so far.
  std::uint64_t dumps() const { return sequence_; }
  // Bytes held that were pushed and not yet used.
  std::size_t buffered() const { return buffer_.size() - pos_; }

private:
  static Event eventOf(Kind k) {
    Event e;
    e.kind = k;
    return e;
  }
  enum class State { Head, LengthBody, ChunkedBody, Separator, Resync, Done };
  Event readHead();
  // Sets out the dump whose head, length bytes at the start of a, parsed.
  Event headRead(std::string_view a, std::uint64_t at, std::size_t length);
  Event readChunked();
  Event readSeparator();
  Event resync();
  // Reports a fault at offset (in the stream) and resynchronises after it.
  Event fail(std::uint64_t offset, std::string reason);
  // Fills h from the complete head in h.raw; the fault's text, or empty.
  static std::string parseHead(DumpHead& h);
  std::string_view avail() const { return std::string_view(buffer_).substr(pos_); }

  std::string buffer_;
  std::size_t pos_ = 0;    // first unused byte of buffer_
  std::uint64_t base_ = 0; // stream offset of buffer_[0]
  bool eof_ = false;
  State state_ = State::Head;
  HeadScanner scanner_;
  bool scanning_ = false; // the scanner has begun the current head
  ChunkedDecoder chunked_;
  HeaderTable trailer_;
  DumpHead head_;
  DumpHead spare_; // a head being parsed before it becomes head_
  std::uint64_t sequence_ = 0;
  std::uint64_t left_ = 0; // body bytes still due (Content-Length)
  std::uint64_t bodyBytes_ = 0;
  std::string reason_;
};

// Sets a dump out again from what a reader handed out: head() after Head, each
// Body event, and end() after End. For the dumps the service writes this gives
// back their bytes; chunks keep their sizes, without extensions or trailer fields.
class DumpWriter {
public:
  // Appends the head: the request line, the header lines and the empty line.
  static void head(const DumpHead& h, std::string& out);
  // Appends the head with the field named replaceName (ASCII case ignored) given
  // the value replaceValue instead, at its place or, if absent, first.
  static void head(const DumpHead& h, std::string_view replaceName, std::string_view replaceValue,
                   std::string& out);
  // Appends a Body event's bytes with their framing.
  void body(const DumpHead& h, std::string_view data, std::uint64_t chunkSize, std::string& out);
  // Appends what ends the body (the last chunk of a chunked one).
  void end(const DumpHead& h, std::string& out);

private:
  std::uint64_t chunkLeft_ = 0;
};

} // namespace http
