#include "server/io/body.hpp"

#include "server/core/stock_answer.hpp"
#include "server/io/buffered_io.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <errno.h>
#include <unistd.h>

namespace http {

namespace {

// A length-delimited body's read of at least so many bytes goes past the
// connection's reader when it is empty.
constexpr std::size_t kDirectRead = 16u << 10;

class SharedEmptyBody final : public BodyReader {
public:
  Task<BodyRead> read(std::span<char>) override {
    co_return BodyRead{0, BodyRead::Status::Eof, {}};
  }
  void close() override {}
  bool isSharedEmpty() const override { return true; }
};

// Reads and drops up to limit bytes of body, trying to read one byte more.
Task<Discarded> discardBody(BodyReader& body, std::int64_t limit) {
  thread_local char scratch[16384];
  std::int64_t total = 0;
  while (total <= limit) {
    std::size_t want = std::min<std::int64_t>(sizeof scratch, limit + 1 - total);
    BodyRead r = co_await body.read({scratch, want});
    total += static_cast<std::int64_t>(r.n);
    // A byte beyond the limit means data remains, even if the body ended with it.
    if (total > limit) co_return Discarded::DataRemains;
    if (r.status == BodyRead::Status::Eof) co_return Discarded::Ended;
    if (r.status == BodyRead::Status::Error) co_return Discarded::Failed;
  }
  co_return Discarded::DataRemains;
}

} // namespace

BodyReader& sharedEmptyBody() {
  static SharedEmptyBody body;
  return body;
}

BodyRead BodyRead::failure(std::size_t n, BodyError e, std::string_view systemText) {
  BodyRead r{n, Status::Error, {}};
  const std::string_view text = bodyErrorText(e);
  if (text.empty()) r.error.assign(systemText);
  else if (systemText.empty()) r.error.assign(text);
  else r.error = fmt::format("{}: {}", text, systemText);
  return r;
}

Task<BodyRead> MemoryBody::read(std::span<char> out) {
  if (closed_) co_return BodyRead::failure(0, BodyError::ReadAfterClose);
  std::size_t left = bytes_.size() - offset_;
  std::size_t n = std::min(left, out.size());
  std::memcpy(out.data(), bytes_.data() + offset_, n);
  offset_ += n;
  if (offset_ == bytes_.size()) co_return BodyRead{n, BodyRead::Status::Eof, {}};
  co_return BodyRead{n, BodyRead::Status::Ok, {}};
}

Task<BodyRead> FileBody::read(std::span<char> out) {
  if (closed_) co_return BodyRead::failure(0, BodyError::ReadAfterClose);
  const std::size_t want = std::min<std::uint64_t>(out.size(), size_ - offset_);
  std::size_t n = 0;
  while (n < want) {
    const ssize_t got = ::pread(fd_, out.data() + n, want - n, static_cast<off_t>(offset_ + n));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An error, or a file shorter than the body it holds.
      offset_ += n;
      if (got < 0) co_return BodyRead::failure(n, BodyError::ReadFileBody, errorText(errno));
      co_return BodyRead::failure(n, BodyError::UnexpectedEof);
    }
    n += static_cast<std::size_t>(got);
  }
  offset_ += n;
  if (offset_ == size_) co_return BodyRead{n, BodyRead::Status::Eof, {}};
  co_return BodyRead{n, BodyRead::Status::Ok, {}};
}

// ---- ConnectionBody

void ConnectionBody::reset() {
  active_ = chunked_ = expectContinue_ = canContinue_ = sawEof_ = closed_ = leftUnread_ = false;
  remaining_ = 0;
  decoder_ = ChunkedDecoder{};
  trailer_ = nullptr;
  verdict_ = nullptr;
  failure_ = BodyError::None;
}

const LoopHandle* ConnectionBody::loop() const { return &in_.loop(); }

bool ConnectionBody::start(IncomingRequest& req) {
  reset();
  if (req.chunked()) {
    if (req.methodKind == Method::Head) return false;
    chunked_ = true;
    trailer_ = &req.trailer;
  } else if (req.contentLength.value_or(0) > 0) {
    remaining_ = *req.contentLength;
  } else {
    return false;
  }
  active_ = true;
  verdict_ = &req.persistence;
  expectContinue_ = canContinue_ = req.expect == Expectation::Continue;
  return true;
}

BodyRead ConnectionBody::fail(std::size_t n, BodyError e) {
  failure_ = e;
  lower(Persistence::Fate::Close);
  return failed(n);
}

BodyRead ConnectionBody::failed(std::size_t n) const {
  if (failure_ == BodyError::Connection) return BodyRead::failure(n, failure_, in_.error());
  return BodyRead::failure(n, failure_);
}

Task<BodyRead> ConnectionBody::read(std::span<char> out) {
  using S = BodyRead::Status;
  if (closed_) co_return BodyRead::failure(0, BodyError::ReadAfterClose);
  if (failure_ != BodyError::None) co_return failed(0);
  if (sawEof_) co_return BodyRead{0, S::Eof, {}};
  if (canContinue_) {
    canContinue_ = false;
    static const StockAnswer interim = stockAnswer(100);
    out_.append(interim.bytes());
    out_.flush();
  }
  if (out.empty()) co_return BodyRead{};
  BufferedReader& in = in_;

  if (!chunked_) {
    if (remaining_ == 0) {
      sawEof_ = true;
      co_return BodyRead{0, S::Eof, {}};
    }
    std::size_t want = std::min<std::uint64_t>(out.size(), static_cast<std::uint64_t>(remaining_));
    // A large read goes from the socket straight to the caller where it can.
    std::size_t n = want >= kDirectRead ? in.readPast(out.first(want)) : 0;
    if (n == 0) {
      if (in.buffered() == 0) co_await in.fill();
      n = std::min(want, in.buffered());
      std::memcpy(out.data(), in.view().data(), n);
      in.consume(n);
    }
    if (n == 0) {
      if (in.failed()) co_return fail(0, BodyError::Connection);
      co_return fail(0, BodyError::UnexpectedEof);
    }
    remaining_ -= static_cast<std::int64_t>(n);
    if (remaining_ == 0) {
      sawEof_ = true;
      co_return BodyRead{n, S::Eof, {}};
    }
    co_return BodyRead{n, S::Ok, {}};
  }

  while (true) {
    bool ended = in.eof() || in.failed();
    auto step = decoder_.decode(in.view(), ended, out, trailer_);
    in.consume(step.consumed);
    if (step.status == ChunkedDecoder::Status::Error) {
      // Input that ended by a failure reports the connection's error instead.
      const bool cutShort = step.error == BodyError::UnexpectedEof ||
                            step.error == BodyError::TrailerEof ||
                            step.error == BodyError::LongTrailer;
      if (in.failed() && cutShort) co_return fail(step.produced, BodyError::Connection);
      co_return fail(step.produced, step.error);
    }
    if (step.status == ChunkedDecoder::Status::Done) {
      sawEof_ = true;
      co_return BodyRead{step.produced, S::Eof, {}};
    }
    if (step.produced > 0) co_return BodyRead{step.produced, S::Ok, {}};
    in.reserve(kChunkWindow);
    co_await in.fill();
  }
}

bool ConnectionBody::settleNow() {
  canContinue_ = false;
  if (!active_ || verdict_ == nullptr || !verdict_->keep() || sawEof_) return true;
  if (waitingOnContinue() || closed_ || failure_ != BodyError::None) {
    lower(Persistence::Fate::Close);
    return true;
  }
  if (!chunked_ && remaining_ >= kUnreadBodyLimit) {
    leftUnread_ = true;
    lower(Persistence::Fate::CloseAfterLinger);
    return true;
  }
  return false;
}

Task<void> ConnectionBody::readAway() {
  const Discarded outcome = co_await readAwayWithin(kUnreadBodyLimit);
  if (outcome == Discarded::DataRemains) leftUnread_ = true;
}

Task<Discarded> ConnectionBody::readAwayWithin(std::int64_t limit) {
  const Discarded outcome = co_await discardBody(*this, limit);
  switch (outcome) {
  case Discarded::Ended: close(); break;
  case Discarded::DataRemains: lower(Persistence::Fate::CloseAfterLinger); break;
  case Discarded::Failed: lower(Persistence::Fate::Close); break;
  }
  co_return outcome;
}

void ConnectionBody::finish() {
  if (!active_) return;
  // Unread bytes still on the way: closing at once could make the peer lose the
  // answer, so the connection lingers first.
  if (inProgress() && !waitingOnContinue()) lower(Persistence::Fate::CloseAfterLinger);
  close();
}

} // namespace http
