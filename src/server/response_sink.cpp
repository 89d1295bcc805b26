/*
 * Turns what a handler writes into an HTTP/1.x response on the connection's output. Body bytes
 * gather in a pooled buffer, and the head is formed only when the first of them must leave or the
 * handler is done, so a short response can still get its exact length. Forming the head first
 * settles length and connection reuse, then, if need be, reads away the rest of the request body,
 * and then builds the text. Finishing flushes, ends a chunked body and closes the request body,
 * after which the sink can tell whether the connection may serve another request.
 */
#include "server/response_sink.hpp"

#include "server/connection.hpp"
#include "server/http_date.hpp"
#include "server/sniff.hpp"
#include "server/status.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http {


namespace {

bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// Appends "name: value\r\n". A handler's value never breaks the head: its CR and
// LF become spaces (the server's own values need no such check).
void appendHeader(std::string& b, std::string_view name, std::string_view value,
                  bool fromHandler = false) {
  b.append(name);
  b.append(": ", 2);
  std::size_t at = b.size();
  b.append(value);
  if (fromHandler)
    for (std::size_t i = at; i < b.size(); ++i)
      if (b[i] == '\r' || b[i] == '\n') b[i] = ' ';
  b.append("\r\n", 2);
}

// The whole value must be a non-negative decimal number: "12" gives 12, while "12a", "-1", " 12"
// or a number beyond 64 bits gives no length at all.
std::optional<std::int64_t> parseLength(const std::string* v) {
  if (v == nullptr || v->empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

} // namespace

void ResponseSink::requestTooLarge() {
  closeAfterReply_ = true;
  bodyLimitHit_ = true;
  // Once the head is formed its fields can no longer change, so then only the flags make the
  // connection close.
  if (!headFormed_) header_.set("Connection", "close");
}

Task<bool> ResponseSink::write(std::string_view data) {
  if (conn_.out.failed()) co_return false;
  if (status_ != 0 && !bodyAllowedForStatus(status_)) co_return false;
  // Counted before buffering, and for HEAD too; reusable() compares this total with the declared
  // length.
  written_ += static_cast<std::int64_t>(data.size());
  if (!buf_) buf_ = PooledBuffer(kResponseBufferSize);
  while (data.size() > kResponseBufferSize - used_) {
    if (conn_.out.failed()) co_return false;
    // With nothing buffered, data larger than the whole buffer goes out directly, without a copy.
    // Otherwise the buffer is filled up and flushed first, which keeps the bytes in order.
    if (used_ == 0) {
      co_await writeChunk(data);
      co_return !conn_.out.failed();
    }
    std::size_t k = kResponseBufferSize - used_;
    std::memcpy(buf_.data() + used_, data.data(), k);
    used_ += k;
    data.remove_prefix(k);
    co_await flushBuffer();
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  co_return !conn_.out.failed();
}

Task<bool> ResponseSink::flushBuffer() {
  if (used_ == 0) co_return !conn_.out.failed();
  std::size_t n = used_;
  used_ = 0;
  co_return co_await writeChunk({buf_.data(), n});
}

Task<bool> ResponseSink::writeChunk(std::string_view p) {
  if (!headFormed_ && !formHeadNow(p)) co_await formHeadLater(p);
  // An empty piece must not be framed: a chunk of length 0 would end the chunked body early.
  if (req_.method == "HEAD" || p.empty()) co_return !conn_.out.failed();
  if (chunking_) {
    char line[24];
    // The last two bytes of line are kept free for CR LF. A piece of 4096 bytes is announced as
    // "1000".
    auto [end, ec] = std::to_chars(line, line + sizeof line - 2, p.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    co_await conn_.out.write({line, static_cast<std::size_t>(end - line)});
    co_await conn_.out.write(p);
    co_return co_await conn_.out.write("\r\n");
  }
  co_return co_await conn_.out.write(p);
}

void ResponseSink::planHead(std::string_view p) {
  headFormed_ = true;
  if (status_ == 0) status_ = 200;
  const bool isHead = req_.method == "HEAD";
  const bool bodyOk = bodyAllowedForStatus(status_);
  ConnectionBody& body = *conn_.body;
  body.forbidContinue();

  lengthSize_ = 0;
  // If the handler is done and the head is still unformed, nothing has been sent yet, so p is the
  // whole body and its size is the length. A HEAD response without any bytes gets none, since the
  // handler may simply have skipped writing the body.
  if (handlerDone_ && !header_.has("Transfer-Encoding") && bodyOk && !header_.has("Content-Length") &&
      (!isHead || !p.empty())) {
    contentLength_ = static_cast<std::int64_t>(p.size());
    auto [end, ec] = std::to_chars(lengthText_, lengthText_ + sizeof lengthText_, p.size());
    lengthSize_ = static_cast<std::size_t>(end - lengthText_);
  } else {
    contentLength_ = parseLength(header_.first("Content-Length"));
  }
  const bool hasCL = contentLength_.has_value();

  const bool wants10KeepAlive = req_.major == 1 && req_.minor == 0 && !req_.close &&
                                valuesHaveToken(req_.header.find("Connection"), "keep-alive");
  // An HTTP/1.0 client that asked for keep-alive gets it only when the end of the response can be
  // told without closing the connection.
  if (wants10KeepAlive && (isHead || hasCL || !bodyOk)) {
    if (!header_.has("Connection")) setConnection_ = "keep-alive";
  } else if (!req_.atLeast(1, 1) || req_.close) {
    closeAfterReply_ = true;
  }
  if (const std::string* c = header_.first("Connection"); c != nullptr && *c == "close")
    closeAfterReply_ = true;
  if (req_.ambiguousFraming) closeAfterReply_ = true;
  // The client may or may not still send a body it holds back for the interim reply, so the start
  // of a next request could not be found.
  if (body.active() && body.waitingOnContinue()) closeAfterReply_ = true;

  // A request body the handler left unread is read away before the head goes
  // out, so that the next request can be found, unless it is too long to be
  // worth reading.
  const bool declared = req_.chunked() || req_.contentLength.value_or(0) != 0;
  if (declared && !closeAfterReply_ && body.active()) {
    if (body.closed() || body.failed()) {
      // A body closed or failed before its end leaves an unknown rest on the connection.
      if (!body.sawEof()) closeAfterReply_ = true;
    } else if (body.sawEof()) {
    } else if (!body.chunked() && body.remaining() >= kMaxUnreadBody) {
      bodyTooBig();
    } else {
      // Reading may have to wait, which this plain function cannot do, so the work is left to
      // formHeadLater().
      discardPending_ = true;
    }
  }
}

void ResponseSink::bodyTooBig() {
  closeAfterReply_ = true;
  bodyLimitHit_ = true;
  dropConnection_ = true;
  setConnection_ = "close";
}

Task<void> ResponseSink::readAwayUnread() {
  discardPending_ = false;
  ConnectionBody& body = *conn_.body;
  auto [n, st] = co_await body.discard(kMaxUnreadBody + 1);
  // Ok here means the limit was passed without reaching the body's end; only Eof leaves the
  // connection reusable.
  if (st == BodyRead::Status::Ok) bodyTooBig();
  else if (st == BodyRead::Status::Eof) body.close();
  else closeAfterReply_ = true;
}

std::string_view ResponseSink::buildHead(std::string_view p) {
  const bool isHead = req_.method == "HEAD";
  const bool bodyOk = bodyAllowedForStatus(status_);
  const std::string* te = header_.first("Transfer-Encoding");
  const bool hasTE = te != nullptr;
  const bool hasCL = contentLength_.has_value();
  bool dropTE = false, dropType = false;

  // The handler's Connection field is replaced so that it cannot contradict the decision to close.
  // HTTP/1.0 closes by default and normally needs no field.
  if (closeAfterReply_ && !valuesHaveToken(header_.find("Connection"), "close")) {
    dropConnection_ = true;
    setConnection_ = {};
    if (req_.atLeast(1, 1) || req_.ambiguousFraming) setConnection_ = "close";
  }

  std::string_view setType;
  if (bodyOk) {
    if (!header_.has("Content-Type") && !hasTE) setType = sniffContentType(p);
  } else {
    dropType = true;
  }

  std::string_view setDate;
  if (!header_.has("Date")) setDate = currentHttpDate();

  if (!bodyOk || hasCL) {
    dropTE = true;
  } else if (handlerDone_ && isHead) {
    dropTE = true; // nothing was written and nothing will be
  } else if (req_.atLeast(1, 1)) {
    if (hasTE && *te == "identity") {
      closeAfterReply_ = true;
      dropTE = true;
    } else {
      // Neither length nor end of the body is known, so it is sent in chunks. A handler's own
      // "chunked" is dropped because the field is added again below.
      chunking_ = true;
      if (hasTE && *te == "chunked") dropTE = true;
    }
  } else {
    // HTTP/1.0 has no chunks, so without a length only closing the connection marks the end of the
    // body.
    if (!isHead) closeAfterReply_ = true;
    dropTE = true;
  }

  // The returned view points into this per-thread string, whose storage is reused. It must be
  // copied out before another head is built on the thread, so callers append it at once, with no
  // suspension in between.
  thread_local std::string head;
  head.clear();
  std::string_view text = statusText(status_);
  head.append(req_.atLeast(1, 1) ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
  if (status_ >= 100 && status_ <= 999) {
    char code[4] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                    static_cast<char>('0' + status_ % 10), ' '};
    head.append(code, 4);
  } else {
    head += fmt::format("{:03} ", status_);
  }
  if (text.empty()) head += fmt::format("status code {}", status_);
  else head.append(text);
  head.append(std::string_view("\r\n"));

  boost::container::small_vector<const HeaderField*, 8> fields;
  for (const HeaderField& f : header_) {
    if ((dropTE && f.name == "Transfer-Encoding") || (dropConnection_ && f.name == "Connection") ||
        (dropType && f.name == "Content-Type"))
      continue;
    fields.push_back(&f);
  }
  // Pointers are sorted instead of the fields themselves, which leaves the handler's header
  // untouched.
  std::sort(fields.begin(), fields.end(),
            [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (const HeaderField* f : fields)
    for (const std::string& v : f->values) appendHeader(head, f->name, v, true);
  if (!setDate.empty()) appendHeader(head, "Date", setDate);
  if (lengthSize_ > 0) appendHeader(head, "Content-Length", {lengthText_, lengthSize_});
  if (!setType.empty()) appendHeader(head, "Content-Type", setType);
  if (!setConnection_.empty()) appendHeader(head, "Connection", setConnection_);
  if (chunking_) appendHeader(head, "Transfer-Encoding", "chunked");
  head.append(std::string_view("\r\n"));
  return head;
}

bool ResponseSink::formHeadNow(std::string_view p) {
  planHead(p);
  // False tells the caller that the head is planned but not built, and that it must await
  // formHeadLater() with the same bytes.
  if (discardPending_) return false;
  conn_.out.append(buildHead(p));
  return true;
}

Task<void> ResponseSink::formHeadLater(std::string_view p) {
  co_await readAwayUnread();
  conn_.out.append(buildHead(p));
}

Task<void> ResponseSink::finish() {
  // Must be set before the flush: planHead() relies on it to give a fully buffered body a
  // Content-Length.
  handlerDone_ = true;
  if (used_ > 0) co_await flushBuffer();
  if (!headFormed_ && !formHeadNow({})) co_await formHeadLater({});
  if (chunking_ && req_.method != "HEAD") conn_.out.append("0\r\n\r\n");
  conn_.out.flush();
  buf_.release();
  co_await closeBody();
}

Task<void> ResponseSink::abandon() {
  // Buffered bytes are dropped and no closing chunk is written, so a chunked response stays
  // visibly incomplete to the peer.
  used_ = 0;
  buf_.release();
  conn_.out.flush();
  conn_.body->close();
  co_return;
}

Task<void> ResponseSink::closeBody() {
  ConnectionBody& body = *conn_.body;
  if (!body.active()) co_return;
  // Unread bytes still on the way: the connection cannot be reused, and closing
  // it right away could make the peer lose the answer, so it lingers first.
  if (!body.closed() && !body.sawEof() && !body.failed() && !body.waitingOnContinue())
    earlyClosedBody_ = true;
  body.close();
  co_return;
}

bool ResponseSink::reusable() const {
  if (closeAfterReply_ || bodyLimitHit_ || earlyClosedBody_) return false;
  if (conn_.out.failed() || conn_.body->failed()) return false;
  if (conn_.body->active() && conn_.body->waitingOnContinue()) return false;
  // With a declared length of 10 and 7 bytes written, the client would take the next response's
  // first 3 bytes as body. HEAD and bodiless statuses are exempt, as their length announces no
  // bytes.
  if (req_.method != "HEAD" && contentLength_ && bodyAllowedForStatus(status_) &&
      *contentLength_ != written_)
    return false;
  return true;
}

} // namespace http
