#pragma once
// ResponseSink: where a handler writes its answer. Collects up to 2,048 bytes,
// forms the head when that overflows or when the handler returns (after the body
// stream has settled the request body), and frames the body (length, chunked, or
// delimited by closing). It lowers the request's verdict when asked to close
// (closeAfter, a stock answer that closes), for a clean stop, for the answer's
// own reasons the planner finds before the body is settled and as it plans the
// head (answerPersistence, planResponse), for a failed write and for a broken
// length.

#include "server/core/ascii.hpp"
#include "server/core/headers.hpp"
#include "server/core/incoming_request.hpp"
#include "server/core/response_head.hpp"
#include "server/core/stock_answer.hpp"
#include "server/io/body.hpp"
#include "server/io/buffer_pool.hpp"
#include "server/io/buffered_io.hpp"

#include "server/io/task.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

class ConnectionBody;
class Connection;

inline constexpr std::size_t kResponseBufferSize = 2048;

class ResponseSink {
public:
  // Writes into out for the request r whose body stream is body; header is the
  // (empty) table the handler's headers go into. conn, the connection served,
  // tells whether a clean stop is under way and what it has read.
  ResponseSink(BufferedWriter& out, ConnectionBody& body, Connection& conn, IncomingRequest& r,
               HeaderTable& header)
      : out_(out), body_(body), conn_(conn), req_(r), header_(header), buf_(own_) {}
  // The same, collecting the body in kept, a buffer the caller keeps from one
  // answer to the next (taken when first needed, never given back here).
  ResponseSink(BufferedWriter& out, ConnectionBody& body, Connection& conn, IncomingRequest& r,
               HeaderTable& header, PooledBuffer& kept)
      : out_(out), body_(body), conn_(conn), req_(r), header_(header), buf_(kept) {}
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;

  // The headers the handler sets; they go first in the head, sorted by name.
  HeaderTable& header() {
    if (fixed_ != nullptr) takeFixed();
    return header_;
  }
  // Sets the fixed fields, each replacing the field of its name; while the handler
  // sets no other field, the head takes their lines as formed once. They are held
  // by reference until the head is formed (a handler's constant, say).
  void setFixed(const FixedFields& fields) {
    if (fixed_ == nullptr && header_.empty()) fixed_ = &fields;
    else setFixedInTable(fields);
  }
  // Sets the status code (200 when never called); only the first call counts.
  void writeHeader(int code) {
    if (status_ == 0) status_ = code;
  }
  // Sets a framed stock answer's fields and status, and closes the connection
  // after it when the answer closes; its body, if any, is the caller's to write.
  void answer(const StockAnswer& a) {
    HeaderTable& fields = header();
    for (const StockField& f : a.fields()) fields.set(f.name, f.value);
    writeHeader(a.status);
    if (a.closes) closeAfter();
  }
  // Writes body bytes; false once the connection has failed. Bytes that fit the
  // buffer are taken at once (inline when the buffer is there already).
  Soon<bool> write(std::string_view data) {
    if (status_ == 0 && buf_ && !data.empty() && data.size() <= kResponseBufferSize - used_ &&
        !out_.failed()) {
      written_ += static_cast<std::int64_t>(data.size());
      ascii::copyBytes(buf_.data() + used_, data.data(), data.size());
      used_ += data.size();
      return true;
    }
    return writeAny(data);
  }

  // Closes the connection after this answer.
  void closeAfter() { req_.persistence.lower(Persistence::Fate::Close); }

  // Sends what the handler has written so far at the end of the loop's turn,
  // without ending the answer: the head goes first, and an answer whose
  // length is not known by then is chunked (delimited by closing for an
  // HTTP/1.0 client). False once the connection has failed.
  Soon<bool> flush();
  // The connection served (for the server layer's own waits).
  Connection& connection() const { return conn_; }

  // Server side: completes the response after the handler returned.
  Soon<void> finish();
  // Server side: sends what has gone past the buffer, after a handler abort.
  void abandon();

private:
  // setFixed once the handler's table holds fields (or fixed ones were set).
  void setFixedInTable(const FixedFields& fields);
  Soon<bool> writeAny(std::string_view data);
  Task<bool> writeSlow(std::string_view data);
  Soon<bool> flushBuffer();
  Soon<bool> writeChunk(std::string_view p);
  Task<bool> writeChunkLater(std::string_view p);
  // Frames p after the head: its chunk line, or as it is.
  Soon<bool> sendChunk(std::string_view p);
  Task<bool> sendFramedChunk(std::string_view p);
  Task<void> finishAfter(Soon<bool> flushing);
  Task<void> finishLater();
  Task<bool> flushLater(Soon<bool> flushing);
  Task<bool> flushHeadLater();
  // The last chunk, the flush, and the body's end, once the head is out.
  void complete();
  // Settles the request body, then plans the head for a body that begins with p
  // and queues it. Returns false when the body stream must read an unread rest
  // away first (formHeadLater).
  bool formHeadNow(std::string_view p);
  Task<void> formHeadLater(std::string_view p);
  // Plans the head once the request body is settled, and queues it.
  void appendHead(std::string_view p);
  // Completes the usual answer to a request without a body, head and buffered
  // bytes queued together; false, with nothing queued, for any other.
  bool finishWhole();
  // The room a head is formed in before it goes through a growing buffer.
  static constexpr std::size_t kHeadRoom = 1024;
  // Moves the fixed fields into the table, the handler's to change.
  void takeFixed();

  BufferedWriter& out_;
  ConnectionBody& body_;
  Connection& conn_;
  IncomingRequest& req_;
  HeaderTable& header_;
  const FixedFields* fixed_ = nullptr; // the handler's fields while it sets no other
  PooledBuffer own_;                   // the body's buffer, unless the caller keeps one
  PooledBuffer& buf_;                  // own_ or the caller's
  std::size_t used_ = 0;
  int status_ = 0;
  bool headFormed_ = false;
  bool handlerDone_ = false;
  ResponsePlan plan_; // decided when the head is formed
  std::int64_t written_ = 0;
};

} // namespace http
