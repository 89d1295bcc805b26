#pragma once
// Request body streams: the shared empty body, the connection's length-delimited
// and chunked stream (which alone answers 100-continue and settles an unread
// rest), and readers over memory and over a file.

#include "server/core/body_errors.hpp"
#include "server/core/chunked.hpp"
#include "server/core/incoming_request.hpp"
#include "server/io/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class LoopHandle;

// What a read of a body gave: bytes, and whether the body ended or failed.
struct BodyRead {
  enum class Status { Ok, Eof, Error };
  std::size_t n = 0;
  Status status = Status::Ok;
  std::string error; // the error text when status is Error

  // A failed read of n bytes: the table's text of e, then ": " and systemText
  // when the system gave one (only systemText for a connection's failure).
  static BodyRead failure(std::size_t n, BodyError e, std::string_view systemText = {});
};

// A stream of request body bytes.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes; n > 0 may come together with Eof or Error.
  virtual Task<BodyRead> read(std::span<char> out) = 0;
  // Marks the body closed: later reads fail with BodyError::ReadAfterClose.
  virtual void close() = 0;
  // True only for the shared empty body of requests without body bytes.
  virtual bool isSharedEmpty() const { return false; }
  // The loop of the connection the bytes come from; nothing for a body that
  // does not come from a connection.
  virtual const LoopHandle* loop() const { return nullptr; }
};

// The one body of every request that carries no body bytes.
BodyReader& sharedEmptyBody();

// The request's body stream: the one set on it, else the shared empty body.
inline BodyReader& bodyOf(const IncomingRequest& r) {
  BodyReader* b = r.bodyStream();
  return b != nullptr ? *b : sharedEmptyBody();
}

// How much of a request body the body stream reads away when the handler left it
// unread.
inline constexpr std::int64_t kUnreadBodyLimit = 262'144;

// How reading away an unread body ended.
enum class Discarded {
  Ended,       // the body ended within the limit
  DataRemains, // a byte lay beyond the limit; the body stays open
  Failed,      // a read failed
};

class BufferedReader;
class BufferedWriter;

// The connection's stream of the current request's body: length-delimited or
// chunked. It alone sends the interim "100 Continue" answer (on the first read,
// unless the final head has gone first) and settles a rest the handler left
// unread, and it lowers the request's verdict for its own reasons: a read that
// fails closes, a rest it cannot read away closes after lingering.
class ConnectionBody final : public BodyReader {
public:
  ConnectionBody(BufferedReader& in, BufferedWriter& out) : in_(in), out_(out) {}
  // Starts the stream of the request's body; false when no body bytes follow the
  // head (a HEAD's chunked body is not read).
  bool start(IncomingRequest& req);
  void stop() { reset(); }

  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }
  const LoopHandle* loop() const override;

  bool active() const { return active_; }
  // Started, and neither ended, failed nor closed: more of its bytes are to come.
  bool inProgress() const { return active_ && !sawEof_ && !closed_ && failure_ == BodyError::None; }

  // Settles the body as the answer's head is about to be planned: no interim
  // answer may follow, and unless the connection closes anyway a rest left
  // unread is dealt with. A body read to its end needs nothing; one that still
  // waits on "100-continue", or was closed or failed before its end, closes the
  // connection; a known rest of kUnreadBodyLimit bytes or more is left unread and
  // closes it after lingering. False when the rest must be read away first
  // (readAway).
  bool settleNow();
  // Reads away the rest for the answer being planned, as readAwayWithin does up
  // to kUnreadBodyLimit bytes; a byte beyond marks the rest as left unread.
  Task<void> readAway();
  // Reads away the rest of a body its handler takes none of, up to limit bytes
  // and one more: a body that ends within them is closed; a byte beyond closes
  // the connection after lingering (the body stays readable); a read error
  // closes it. The outcome is the handler's, to announce the close in its answer.
  Task<Discarded> readAwayWithin(std::int64_t limit);
  // True when settling left a rest too long to read away.
  bool leftUnread() const { return leftUnread_; }
  // Ends the stream once the answer is complete: bytes still on the way (unless
  // they wait on the interim answer) close the connection after lingering.
  void finish();

private:
  void reset();
  // A read that failed with e: the stream keeps e and closes the connection.
  BodyRead fail(std::size_t n, BodyError e);
  // The failed read of n bytes for failure_, its text formed from the table (or
  // the connection's error).
  BodyRead failed(std::size_t n) const;
  bool waitingOnContinue() const { return expectContinue_ && !sawEof_; }
  void lower(Persistence::Fate f) {
    if (verdict_ != nullptr) verdict_->lower(f);
  }
  BufferedReader& in_;
  BufferedWriter& out_;
  Persistence* verdict_ = nullptr; // the request's
  bool active_ = false;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool canContinue_ = false;
  bool sawEof_ = false;
  bool closed_ = false;
  bool leftUnread_ = false;
  std::int64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  HeaderTable* trailer_ = nullptr;
  BodyError failure_ = BodyError::None; // how a read failed, None while none has
};

// A reader over bytes held in memory, from their start.
class MemoryBody final : public BodyReader {
public:
  explicit MemoryBody(std::shared_ptr<const std::string> bytes)
      : bytes_(*bytes), owner_(std::move(bytes)) {}
  // Bytes that owner keeps alive.
  MemoryBody(std::shared_ptr<const void> owner, std::string_view bytes)
      : bytes_(bytes), owner_(std::move(owner)) {}
  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

private:
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

// A reader over the first size bytes of the file fd, from its start (positioned
// reads: the descriptor's own offset is neither used nor moved); owner keeps fd
// open.
class FileBody final : public BodyReader {
public:
  FileBody(std::shared_ptr<const void> owner, int fd, std::uint64_t size)
      : owner_(std::move(owner)), fd_(fd), size_(size) {}
  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

private:
  std::shared_ptr<const void> owner_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  bool closed_ = false;
};

} // namespace http
