#include "server/io/body.hpp"

#include "server/core/incoming_request.hpp"
#include "server/core/stock_answer.hpp"
#include "server/io/connection.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <errno.h>
#include <unistd.h>

namespace http {

namespace {

class SharedEmptyBody final : public BodyReader {
public:
  Task<BodyRead> read(std::span<char>) override {
    co_return BodyRead{0, BodyRead::Status::Eof, {}};
  }
  void close() override {}
  bool isSharedEmpty() const override { return true; }
};

} // namespace

BodyReader& sharedEmptyBody() {
  static SharedEmptyBody body;
  return body;
}

BodyReader& IncomingRequest::body() { return body_ != nullptr ? *body_ : sharedEmptyBody(); }

Task<BodyRead> MemoryBody::read(std::span<char> out) {
  if (closed_) co_return BodyRead{0, BodyRead::Status::Error, std::string(kErrReadAfterClose)};
  std::size_t left = bytes_.size() - offset_;
  std::size_t n = std::min(left, out.size());
  std::memcpy(out.data(), bytes_.data() + offset_, n);
  offset_ += n;
  if (offset_ == bytes_.size()) co_return BodyRead{n, BodyRead::Status::Eof, {}};
  co_return BodyRead{n, BodyRead::Status::Ok, {}};
}

Task<BodyRead> FileBody::read(std::span<char> out) {
  if (closed_) co_return BodyRead{0, BodyRead::Status::Error, std::string(kErrReadAfterClose)};
  const std::size_t want = std::min<std::uint64_t>(out.size(), size_ - offset_);
  std::size_t n = 0;
  while (n < want) {
    const ssize_t got = ::pread(fd_, out.data() + n, want - n, static_cast<off_t>(offset_ + n));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An error, or a file shorter than the body it holds.
      std::string text = got < 0 ? fmt::format("{}: {}", kErrReadFileBody, errorText(errno))
                                 : std::string(kErrUnexpectedEof);
      offset_ += n;
      co_return BodyRead{n, BodyRead::Status::Error, std::move(text)};
    }
    n += static_cast<std::size_t>(got);
  }
  offset_ += n;
  if (offset_ == size_) co_return BodyRead{n, BodyRead::Status::Eof, {}};
  co_return BodyRead{n, BodyRead::Status::Ok, {}};
}

// ---- ConnectionBody

void ConnectionBody::reset() {
  active_ = chunked_ = expectContinue_ = canContinue_ = sawEof_ = closed_ = false;
  remaining_ = 0;
  decoder_ = ChunkedDecoder{};
  trailer_ = nullptr;
  error_.clear();
}

bool ConnectionBody::start(IncomingRequest& req, bool expectsContinue) {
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
  expectContinue_ = canContinue_ = expectsContinue && req.atLeast(1, 1);
  return true;
}

BodyRead ConnectionBody::fail(std::size_t n, std::string text) {
  error_ = text;
  return BodyRead{n, BodyRead::Status::Error, std::move(text)};
}

Task<BodyRead> ConnectionBody::read(std::span<char> out) {
  using S = BodyRead::Status;
  if (closed_) co_return BodyRead{0, S::Error, std::string(kErrReadAfterClose)};
  if (!error_.empty()) co_return BodyRead{0, S::Error, error_};
  if (sawEof_) co_return BodyRead{0, S::Eof, {}};
  if (canContinue_) {
    canContinue_ = false;
    static const StockAnswer interim = stockAnswer(100);
    conn_.out.append(interim.bytes());
    conn_.out.flush();
  }
  if (out.empty()) co_return BodyRead{};
  BufferedReader& in = conn_.in;

  if (!chunked_) {
    if (remaining_ == 0) {
      sawEof_ = true;
      co_return BodyRead{0, S::Eof, {}};
    }
    std::size_t want = std::min<std::uint64_t>(out.size(), static_cast<std::uint64_t>(remaining_));
    if (in.buffered() == 0) co_await in.fill();
    std::size_t n = std::min(want, in.buffered());
    std::memcpy(out.data(), in.view().data(), n);
    in.consume(n);
    if (n == 0) {
      if (in.failed()) co_return fail(0, in.error());
      co_return fail(0, std::string(kErrUnexpectedEof));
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
      if (in.failed() && (step.error == kErrUnexpectedEof || step.error == kErrTrailerEof ||
                          step.error == kErrLongTrailer))
        co_return fail(step.produced, in.error());
      co_return fail(step.produced, std::string(step.error));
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

Task<std::pair<std::int64_t, BodyRead::Status>> ConnectionBody::discard(std::int64_t limit) {
  thread_local char scratch[16384];
  std::int64_t total = 0;
  while (total < limit) {
    std::size_t want = std::min<std::int64_t>(sizeof scratch, limit - total);
    BodyRead r = co_await read({scratch, want});
    total += static_cast<std::int64_t>(r.n);
    if (r.status != BodyRead::Status::Ok) co_return std::pair{total, r.status};
  }
  co_return std::pair{total, BodyRead::Status::Ok};
}

} // namespace http
