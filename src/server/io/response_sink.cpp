#include "server/io/response_sink.hpp"

#include "server/core/response_head.hpp"
#include "server/io/connection.hpp"
#include "server/io/event_loop.hpp"

#include <charconv>
#include <cstring>

namespace http {

void ResponseSink::requestTooLarge() {
  bodyLimitHit_ = true;
  if (!headFormed_) header_.set("Connection", "close");
  else plan_.close = plan_.linger = true;
}

Soon<bool> ResponseSink::write(std::string_view data) {
  if (conn_.out.failed()) return false;
  if (data.empty()) return true;
  if (status_ != 0 && !bodyAllowedForStatus(status_)) return false;
  if (data.size() > kResponseBufferSize - used_) return writeSlow(data);
  written_ += static_cast<std::int64_t>(data.size());
  if (!buf_) buf_ = PooledBuffer(kResponseBufferSize);
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return true;
}

Task<bool> ResponseSink::writeSlow(std::string_view data) {
  written_ += static_cast<std::int64_t>(data.size());
  if (!buf_) buf_ = PooledBuffer(kResponseBufferSize);
  while (data.size() > kResponseBufferSize - used_) {
    if (conn_.out.failed()) co_return false;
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

Soon<bool> ResponseSink::flushBuffer() {
  if (used_ == 0) return !conn_.out.failed();
  std::size_t n = used_;
  used_ = 0;
  return writeChunk({buf_.data(), n});
}

Soon<bool> ResponseSink::writeChunk(std::string_view p) {
  if (!headFormed_ && !formHeadNow(p)) return writeChunkLater(p);
  return sendChunk(p);
}

Task<bool> ResponseSink::writeChunkLater(std::string_view p) {
  co_await formHeadLater();
  co_return co_await sendChunk(p);
}

Soon<bool> ResponseSink::sendChunk(std::string_view p) {
  if (!plan_.sendBody || p.empty()) return !conn_.out.failed();
  if (plan_.framing == Framing::Chunked) return sendFramedChunk(p);
  return conn_.out.write(p);
}

Task<bool> ResponseSink::sendFramedChunk(std::string_view p) {
  char line[24];
  auto [end, ec] = std::to_chars(line, line + sizeof line - 2, p.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  conn_.out.append({line, static_cast<std::size_t>(end - line)});
  co_await conn_.out.write(p);
  conn_.out.append("\r\n");
  co_return !conn_.out.failed();
}

bool ResponseSink::formHeadNow(std::string_view p) {
  headFormed_ = true;
  ConnectionBody& body = *conn_.body;
  body.forbidContinue();
  RequestFacts facts = requestFacts(req_);
  // A clean stop closes each connection after the answer in progress.
  if (conn_.loop.draining()) facts.close = true;
  facts.body = BodyFacts{body.active(), body.waitingOnContinue(), body.closed() || body.failed(),
                         body.sawEof(), body.chunked(),           body.remaining(),
                         bodyLimitHit_};
  plan_ = planResponse(facts, header_, status_, p, handlerDone_);
  if (plan_.unreadBody == UnreadBodyAction::ReadAway) return false;
  appendHead();
  return true;
}

Task<void> ResponseSink::formHeadLater() {
  // A request body the handler left unread is read away before the head goes
  // out, so that the next request can be found.
  ConnectionBody& body = *conn_.body;
  auto [n, st] = co_await body.discard(kUnreadBodyLimit + 1);
  ReadAwayOutcome outcome = ReadAwayOutcome::Failed;
  if (st == BodyRead::Status::Ok) {
    outcome = ReadAwayOutcome::DataRemains;
    bodyLimitHit_ = true;
  } else if (st == BodyRead::Status::Eof) {
    outcome = ReadAwayOutcome::Ended;
    body.close();
  }
  settleUnreadBody(plan_, outcome);
  appendHead();
}

void ResponseSink::appendHead() {
  constexpr std::size_t kRoom = 1024;
  std::span<char> room = conn_.out.room(kRoom);
  if (auto n = formatHeadInto(plan_, header_, room)) {
    conn_.out.commit(*n);
    return;
  }
  HeadBuffer head;
  formatHead(plan_, header_, head);
  conn_.out.append({head.data(), head.size()});
}

Soon<void> ResponseSink::finish() {
  handlerDone_ = true;
  if (used_ > 0) {
    Soon<bool> flushing = flushBuffer();
    if (!flushing.await_ready()) return finishAfter(std::move(flushing));
    flushing.await_resume();
  }
  if (!headFormed_ && !formHeadNow({})) return finishLater();
  complete();
  return {};
}

Task<void> ResponseSink::finishLater() {
  co_await formHeadLater();
  complete();
}

Task<void> ResponseSink::finishAfter(Soon<bool> flushing) {
  co_await flushing;
  if (!headFormed_ && !formHeadNow({})) co_await formHeadLater();
  complete();
}

void ResponseSink::complete() {
  if (plan_.framing == Framing::Chunked && plan_.sendBody) conn_.out.append("0\r\n\r\n");
  conn_.out.flush();
  buf_.release();
  closeBody();
}

void ResponseSink::abandon() {
  used_ = 0;
  buf_.release();
  conn_.out.flush();
  conn_.body->close();
}

void ResponseSink::closeBody() {
  ConnectionBody& body = *conn_.body;
  if (!body.active()) return;
  // Unread bytes still on the way: the connection cannot be reused, and closing
  // it right away could make the peer lose the answer, so it lingers first.
  if (!body.closed() && !body.sawEof() && !body.failed() && !body.waitingOnContinue())
    earlyClosedBody_ = true;
  body.close();
}

bool ResponseSink::reusable() const {
  if (plan_.close || plan_.linger || earlyClosedBody_) return false;
  if (conn_.out.failed() || conn_.body->failed()) return false;
  if (conn_.body->active() && conn_.body->waitingOnContinue()) return false;
  return !plan_.lengthBroken(written_);
}

} // namespace http
