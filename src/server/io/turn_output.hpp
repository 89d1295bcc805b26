#pragma once
// Output that must reach its descriptor whole (the request dumps), never among
// another writer's bytes, short writes finished. On a loop's thread the bytes
// wait for the end of the loop's turn and leave with the turn's others in one
// gather write, before the turn's answers are sent, on the loop's own thread
// whenever that cannot block: to the null device without any lock, to a regular
// file under one process-wide lock (held shared by writes that leave in one
// call, which the file takes whole), to a pipe or a socket under the lock as far
// as it takes bytes at once. What would wait goes to one writer thread, and
// every later batch goes behind it until it has written them all; the loop
// holds back only the answers whose dumps are not written yet.

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

namespace http {

// Bytes to write: a text with borrowed ranges spliced in at given places, so that
// a large body goes out from where it was captured instead of being copied. A
// spliced range lies in memory or in a file; a file range can also be written
// chunked (each block framed as in a chunked message body), which keeps a large
// body's framing out of memory.
class OutputBytes {
public:
  OutputBytes() = default;
  OutputBytes(std::string text) : text_(std::move(text)) {}
  OutputBytes(const char* text) : text_(text) {}
  OutputBytes(OutputBytes&&) noexcept = default;
  OutputBytes& operator=(OutputBytes&&) noexcept = default;
  OutputBytes(const OutputBytes& o)
      : text_(o.text_), extras_(o.extras_ ? std::make_unique<Extras>(*o.extras_) : nullptr),
        owner_(o.owner_) {}
  OutputBytes& operator=(const OutputBytes& o) {
    if (this != &o) *this = OutputBytes(o);
    return *this;
  }

  // The text, to append to; spliced ranges keep their places in it.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  // Splices bytes in at the text's current end; keepAlive holds what owns them.
  void splice(std::string_view bytes) {
    more().pieces.push_back({text_.size(), Kind::Memory, bytes.data(), -1, 0, bytes.size(), 0});
  }
  // Splices in length bytes of the file fd from offset (keepAlive holds what keeps
  // fd open); with block > 0, as consecutive blocks of block bytes (the last may be
  // shorter), each written as its length in hexadecimal, CR LF, the block, CR LF.
  void spliceFile(int fd, std::uint64_t offset, std::uint64_t length, std::size_t block = 0) {
    more().pieces.push_back({text_.size(), block > 0 ? Kind::ChunkedFile : Kind::File, nullptr, fd,
                             offset, length, block});
  }
  void keepAlive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

  std::uint64_t size() const;
  // The memory ranges the bytes leave as (at most), or 0 when a file range is
  // among them.
  std::size_t memoryRanges() const {
    if (!extras_) return 1;
    std::size_t n = 1;
    for (const Piece& p : extras_->pieces) {
      if (p.kind != Kind::Memory) return 0;
      n += 2;
    }
    return n;
  }
  // Every byte in order, as one string (file ranges read in); empty when a file
  // cannot be read.
  std::string bytes() const;

  friend bool operator==(const OutputBytes& a, std::string_view b) { return a.bytes() == b; }

private:
  friend class OutputWriter;
  enum class Kind : std::uint8_t { Memory, File, ChunkedFile };
  struct Piece {
    std::size_t at; // the text offset the piece follows
    Kind kind;
    const char* data; // Memory
    int fd;           // File, ChunkedFile
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t block; // ChunkedFile
  };
  // Hands every byte in order to sink: memory ranges (sink.memory) and file
  // ranges (sink.file); false as soon as the sink fails. A memory range that a
  // file range follows may live only until that file range has been handed over.
  template <class Sink>
  bool emit(Sink& sink) const;

  // The spliced ranges, which only a dump with a large body has, kept out of
  // line so that the common dump moves as a string and two pointers.
  struct Extras {
    boost::container::small_vector<Piece, 1> pieces;
  };
  Extras& more() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
  }

  std::string text_;
  std::unique_ptr<Extras> extras_;
  std::shared_ptr<const void> owner_;
};

// Writes every part to fd, in order and whole, under the lock. False when the
// descriptor failed (what was left is dropped).
bool writeWhole(int fd, std::span<const OutputBytes> parts);

// Queues bytes for fd until this worker's turn ends; writes them at once when
// the thread runs no loop (once the writer thread has written what it has).
void writeAtTurnEnd(int fd, OutputBytes&& bytes);
void writeAtTurnEnd(int fd, const OutputBytes& bytes);

// An empty string whose storage a written batch left for reuse (new when none is
// kept), to form bytes for writeAtTurnEnd without allocating.
std::string recycledString();

// Called about once a second on each worker: when no string was taken since the
// last call, the kept strings beyond a few short ones are freed (a burst is over).
void trimIdleOutput();

// Marks the calling thread as a loop's: its output waits for flushTurnOutput,
// and wakeFd (an eventfd) is signalled each time a batch it handed over to the
// writer thread has been written.
void beginTurnOutput(int wakeFd);
// How many parts this thread has queued so far: the part queued n-th (from 1)
// is written once turnOutputWritten() >= n.
std::uint64_t turnOutputQueued();
// The count turnOutputQueued reads, of the calling thread: a loop reads it in
// place around each resumption (valid while the thread lives).
const std::uint64_t& turnOutputQueuedCount();
std::uint64_t turnOutputWritten();
// Writes what this thread queued, or hands what would wait over to the writer
// thread; behind a batch still with the writer, the queued parts wait for it.
// Returns turnOutputWritten() as it then is.
std::uint64_t flushTurnOutput();
// The loop ends: hands what is left over and waits until all of it is written
// (or the output is abandoned); from then on output is written at once.
void endTurnOutput();

// What the output left unwritten when it was abandoned: whole parts (dumps),
// and of the first of them, when it was cut, how many of its bytes went out.
struct UnwrittenOutput {
  std::uint64_t parts = 0;
  std::uint64_t cutAfter = 0; // bytes of the cut part written
  std::uint64_t cutSize = 0;  // 0: no part was cut
};

// Any thread, for a stop that cannot wait any longer: from now on nothing more
// is written. The writer thread stops at once, in the middle of a write if need
// be (a write that waits for its descriptor is interrupted); the loops no longer
// wait for it and drop what they still hold. Returns once the writer thread has
// stopped.
void abandonOutput();
// Once the loops have ended: what was left unwritten (nothing unless abandoned).
UnwrittenOutput unwrittenOutput();

} // namespace http
