#include "server/io/response_sink.hpp"

#include "server/core/chunked.hpp"
#include "server/core/response_head.hpp"
#include "server/io/body.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/clean_stop.hpp"
#include "server/io/connection_state.hpp"

#include <cstring>
#include <utility>

namespace http {

namespace {

// Each of the fixed fields replaces the field of its name in table.
void setEach(const FixedFields& fixed, HeaderTable& table) {
  for (const HeaderField& f : fixed.table()) {
    if (f.values.empty()) continue;
    table.set(f.name, f.values.front());
    for (std::size_t i = 1; i < f.values.size(); ++i) table.addCopy(f.name, f.values[i]);
  }
}

} // namespace

void ResponseSink::setFixedInTable(const FixedFields& fields) { setEach(fields, header()); }

void ResponseSink::takeFixed() { setEach(*std::exchange(fixed_, nullptr), header_); }

Soon<bool> ResponseSink::writeAny(std::string_view data) {
  if (out_.failed()) return false;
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
    if (out_.failed()) co_return false;
    if (used_ == 0) {
      co_await writeChunk(data);
      co_return !out_.failed();
    }
    std::size_t k = kResponseBufferSize - used_;
    std::memcpy(buf_.data() + used_, data.data(), k);
    used_ += k;
    data.remove_prefix(k);
    co_await flushBuffer();
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  co_return !out_.failed();
}

Soon<bool> ResponseSink::flushBuffer() {
  if (used_ == 0) return !out_.failed();
  std::size_t n = used_;
  used_ = 0;
  return writeChunk({buf_.data(), n});
}

Soon<bool> ResponseSink::writeChunk(std::string_view p) {
  if (!headFormed_ && !formHeadNow(p)) return writeChunkLater(p);
  return sendChunk(p);
}

Task<bool> ResponseSink::writeChunkLater(std::string_view p) {
  co_await formHeadLater(p);
  co_return co_await sendChunk(p);
}

Soon<bool> ResponseSink::sendChunk(std::string_view p) {
  if (!plan_.sendBody || p.empty()) return !out_.failed();
  if (plan_.framing == Framing::Chunked) return sendFramedChunk(p);
  return out_.write(p);
}

Task<bool> ResponseSink::sendFramedChunk(std::string_view p) {
  out_.append(ChunkSizeLine(p.size()).view());
  co_await out_.write(p);
  out_.append(kChunkDataEnd);
  co_return !out_.failed();
}

bool ResponseSink::formHeadNow(std::string_view p) {
  headFormed_ = true;
  Persistence& verdict = req_.persistence;
  // A clean stop serves the requests that had arrived whole, and closes the
  // connection after the last of their answers, lingering: its client may
  // still be sending.
  if (conn_.loop.draining() && !servesNextAtStop(conn_))
    verdict.lower(Persistence::Fate::CloseAfterLinger);
  ConnectionBody& body = body_;
  // The body stream settles the body before the head is planned; it reads
  // nothing away when the answer closes the connection anyway.
  if (body.active() && verdict.keep())
    verdict.lower(
        fixed_ != nullptr
            ? fixedAnswerPersistence(requestFacts(req_), *fixed_, status_, p, handlerDone_)
            : answerPersistence(requestFacts(req_), header_, status_, p, handlerDone_));
  if (!body.settleNow()) return false;
  appendHead(p);
  return true;
}

Task<void> ResponseSink::formHeadLater(std::string_view p) {
  // A request body the handler left unread is read away before the head goes
  // out, so that the next request can be found.
  co_await body_.readAway();
  appendHead(p);
}

void ResponseSink::appendHead(std::string_view p) {
  RequestFacts facts = requestFacts(req_);
  facts.bodyLeftUnread = body_.leftUnread();
  std::span<char> room = out_.room(kHeadRoom);
  // The usual answer is planned and written in one pass.
  std::optional<std::size_t> n =
      fixed_ != nullptr
          ? formUsualHead(facts, *fixed_, status_, p, handlerDone_, req_.persistence, plan_, room)
          : formUsualHead(facts, header_, status_, p, handlerDone_, req_.persistence, plan_, room);
  if (n) {
    out_.commit(*n);
    return;
  }
  plan_ = fixed_ != nullptr
              ? planFixedResponse(facts, *fixed_, status_, p, handlerDone_, req_.persistence)
              : planResponse(facts, header_, status_, p, handlerDone_, req_.persistence);
  n = fixed_ != nullptr ? formatHeadInto(plan_, *fixed_, room)
                        : formatHeadInto(plan_, header_, room);
  if (n) {
    out_.commit(*n);
    return;
  }
  HeadBuffer head;
  if (fixed_ != nullptr) formatHead(plan_, *fixed_, head);
  else formatHead(plan_, header_, head);
  out_.append({head.data(), head.size()});
}

bool ResponseSink::finishWhole() {
  // Only for a request without a body, on a connection not stopping: nothing to
  // settle first, and no reason of the road's to close.
  if (body_.active() || out_.failed() || conn_.loop.draining()) return false;
  RequestFacts facts = requestFacts(req_);
  facts.bodyLeftUnread = body_.leftUnread();
  const std::string_view p = used_ > 0 ? std::string_view(buf_.data(), used_) : std::string_view();
  // The room a head alone asks for: the queue grows only where it did for the
  // head and the bytes queued one after the other.
  std::span<char> room = out_.room(kHeadRoom);
  if (room.size() < kHeadRoom + p.size()) return false;
  const std::span<char> headRoom = room.first(room.size() - p.size());
  const std::optional<std::size_t> n =
      fixed_ != nullptr
          ? formUsualHead(facts, *fixed_, status_, p, true, req_.persistence, plan_, headRoom)
          : formUsualHead(facts, header_, status_, p, true, req_.persistence, plan_, headRoom);
  // The bytes go after the head as the queue's write would take them: at once
  // only below its high water.
  constexpr std::size_t kHighWater = BufferedWriter::kHighWater;
  if (!n || p.size() > kHighWater || out_.queued() + *n > kHighWater - p.size()) return false;
  headFormed_ = true;
  if (!p.empty()) std::memcpy(room.data() + *n, p.data(), p.size());
  out_.commit(*n + p.size());
  used_ = 0;
  complete();
  return true;
}

Soon<void> ResponseSink::finish() {
  handlerDone_ = true;
  // The usual answer, whole in the buffer: its head and its bytes queued at once.
  if (!headFormed_ && finishWhole()) return {};
  if (used_ > 0) {
    Soon<bool> flushing = flushBuffer();
    if (!flushing.await_ready()) return finishAfter(std::move(flushing));
    flushing.await_resume();
  }
  if (!headFormed_ && !formHeadNow({})) return finishLater();
  complete();
  return {};
}

Soon<bool> ResponseSink::flush() {
  if (used_ > 0) {
    Soon<bool> flushing = flushBuffer();
    if (!flushing.await_ready()) return flushLater(std::move(flushing));
    flushing.await_resume();
  }
  if (!headFormed_ && !formHeadNow({})) return flushHeadLater();
  out_.flush();
  return !out_.failed();
}

Task<bool> ResponseSink::flushHeadLater() {
  co_await formHeadLater({});
  out_.flush();
  co_return !out_.failed();
}

Task<bool> ResponseSink::flushLater(Soon<bool> flushing) {
  co_await flushing;
  if (!headFormed_ && !formHeadNow({})) co_await formHeadLater({});
  out_.flush();
  co_return !out_.failed();
}

Task<void> ResponseSink::finishLater() {
  co_await formHeadLater({});
  complete();
}

Task<void> ResponseSink::finishAfter(Soon<bool> flushing) {
  co_await flushing;
  if (!headFormed_ && !formHeadNow({})) co_await formHeadLater({});
  complete();
}

void ResponseSink::complete() {
  if (plan_.framing == Framing::Chunked && plan_.sendBody) out_.append(kLastChunk);
  out_.flush();
  own_.release();
  if (out_.failed() || plan_.lengthBroken(written_))
    req_.persistence.lower(Persistence::Fate::Close);
  body_.finish();
}

void ResponseSink::abandon() {
  used_ = 0;
  own_.release();
  out_.flush();
  body_.close();
}

} // namespace http
