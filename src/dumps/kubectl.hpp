#pragma once
// Reading the merged output of `kubectl logs --prefix [--timestamps]`: every line
// starts with "[pod/POD/CONTAINER] ", then, with --timestamps, an RFC 3339 time
// and a space, then the container's line as it wrote it (a "\r" before the line
// feed stays in it). The lines of many containers interleave; each container's
// lines, each with the line feed it was split on, make that container's own dump
// stream again, read by a dump reader of its own.
//
// A line is taken as one line of its container, whatever its length: the output
// does not tell a line that the container runtime split (past 16 KiB) from one
// the container ended, so such a piece gets a line feed of its own.

#include "server/core/dump_stream.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dumps {

// An RFC 3339 time (YYYY-MM-DDTHH:MM:SS, an optional fraction of any length,
// then Z or an offset +HH:MM / -HH:MM; 't', 'z' and a space for 'T' accepted
// as RFC 3339 allows) in microseconds since the Unix epoch, the fraction
// rounded down; nullopt when s is not one.
std::optional<std::int64_t> parseRfc3339Time(std::string_view s);

// Splits kubectl's output into the lines of each container, in bounded memory:
// only a line's prefix and time are held until they are known, its content is
// handed on in pieces as it comes.
class KubectlLines {
public:
  // The bytes at a line's start looked at to find its prefix and time.
  static constexpr std::size_t kMaxLead = 512;

  class Handler {
  public:
    // A piece of the content of a line of the container named source
    // ("pod/POD/CONTAINER"); time is the line's (kNoTime without one); ends says
    // the line ends after the piece.
    virtual void piece(std::string_view source, std::int64_t time, std::string_view bytes,
                       bool ends) = 0;
    // A line that is none of a container's (line counts from 1), passed over;
    // said once for lines of the kind in a row.
    virtual void fault(std::uint64_t line, std::string_view reason) = 0;

  protected:
    ~Handler() = default;
  };

  // The next bytes of the output, read at readTime (kNoTime when not known):
  // the time of a line without one of its own.
  void push(std::string_view bytes, std::int64_t readTime, Handler& h);
  // The output has ended: a last line without its line feed ends too.
  void finish(Handler& h);
  // Whether the lines carry times: decided by the first line with a prefix.
  std::optional<bool> timed() const { return timed_; }

private:
  enum class State { Lead, Content, Skip };
  // Handles the lead held: whole says no more of the line follows, feed that it
  // ended in a line feed. False when more bytes are needed.
  bool decide(bool whole, bool feed, Handler& h);
  // Passes the line over, said once for lines in a row with the same fault.
  void faulty(std::string_view reason, bool whole, Handler& h);

  State state_ = State::Lead;
  std::string lead_;
  std::int64_t leadReadTime_ = 0;
  std::string source_;
  std::int64_t time_ = 0;
  std::uint64_t line_ = 1;
  std::optional<bool> timed_;
  std::string lastFault_; // the reason of the fault the line before had, if any
};

// The dump streams of every container in kubectl's output: each container's
// lines go through a dump reader of its own, and what the readers hand out goes
// to the sink, with the time of the line where the dump begins. At most kMaxStreams
// containers are read at once: a new one beyond them ends the stream of the
// one whose last line is the oldest (its dump in progress, if any, ends short).
class KubectlStreams final : private KubectlLines::Handler {
public:
  static constexpr std::size_t kMaxStreams = 64;

  class Sink {
  public:
    // A container's stream begins; id is new for each stream.
    virtual void streamStarts(std::uint64_t id, std::string_view source) = 0;
    // An event of the stream's reader (never NeedMore nor Finished); for Head,
    // received is the time of the line where the dump begins.
    virtual void event(std::uint64_t id, const http::DumpStreamReader& reader,
                       const http::DumpStreamReader::Event& e, std::int64_t received) = 0;
    // The stream has ended (after its reader's Finished).
    virtual void streamEnds(std::uint64_t id) = 0;
    // A line that is none of a container's.
    virtual void lineFault(std::uint64_t line, std::string_view reason) = 0;

  protected:
    ~Sink() = default;
  };

  explicit KubectlStreams(Sink& sink) : sink_(sink) {}
  ~KubectlStreams();
  KubectlStreams(const KubectlStreams&) = delete;
  KubectlStreams& operator=(const KubectlStreams&) = delete;

  void push(std::string_view bytes, std::int64_t readTime) { lines_.push(bytes, readTime, *this); }
  // The output has ended: every stream ends.
  void finish();
  std::size_t streams() const { return streams_.size(); }

private:
  // The line starts kept of each stream: those from the line where its reader
  // stands on; past them (a head of more lines) the last kept gives the time.
  static constexpr std::size_t kLineStartsKept = 1024;
  struct Stream {
    std::uint64_t id = 0;
    http::DumpStreamReader reader;
    std::uint64_t pushed = 0; // bytes handed to the reader
    // Where each line not yet read past begins in the stream, and its time.
    std::deque<std::pair<std::uint64_t, std::int64_t>> lineStarts;
    bool lineOpen = false;  // the last line's end is still to come
    std::uint64_t used = 0; // when its last line came, in lines
  };
  // The time of the line that holds the stream's byte at offset.
  static std::int64_t timeAt(const Stream& s, std::uint64_t offset);
  void piece(std::string_view source, std::int64_t time, std::string_view bytes,
             bool ends) override;
  void fault(std::uint64_t line, std::string_view reason) override {
    sink_.lineFault(line, reason);
  }
  Stream& streamOf(std::string_view source);
  // Hands out every event the stream's reader holds.
  void drain(Stream& s);
  void end(std::map<std::string, std::unique_ptr<Stream>, std::less<>>::iterator it);

  Sink& sink_;
  KubectlLines lines_;
  std::map<std::string, std::unique_ptr<Stream>, std::less<>> streams_;
  std::uint64_t nextId_ = 1;
  std::uint64_t lineCount_ = 0;
  bool finished_ = false;
};

} // namespace dumps
