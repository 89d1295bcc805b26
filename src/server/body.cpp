/*
 * Supplies request bodies and the buffered socket reads and writes beneath them.
 * ConnectionBody::read takes bytes from the connection's BufferedReader, or straight from the
 * socket for large reads, and either counts them against a length or runs them through the chunk
 * decoder. The end and the first failure are remembered, so later reads repeat the outcome without
 * touching the socket. BufferedWriter gathers small pieces and sends them on flush or when the
 * buffer fills.
 */
#include "server/body.hpp"

#include "server/connection.hpp"
#include "server/std_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace http {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Operations awaited with this hand back the error code and byte count as a tuple instead of
// throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// One instance serves every request that asks for it, so it holds no state and close() must stay
// without effect.
class SharedEmptyBody final : public BodyReader {
public:
  awaitable<BodyRead> read(std::span<char>) override { co_return BodyRead{0, BodyRead::Status::Eof, {}}; }
  void close() override {}
  bool isSharedEmpty() const override { return true; }
};


} // namespace

BodyReader& sharedEmptyBody() {
  static SharedEmptyBody body;
  return body;
}

// Eof comes with the last bytes, not after them, so callers must use n before looking at the
// status. Ten bytes read through a 4-byte span give 4 Ok, 4 Ok, 2 Eof.
awaitable<BodyRead> MemoryBody::read(std::span<char> out) {
  if (closed_) co_return BodyRead{0, BodyRead::Status::Error, std::string(kErrReadAfterClose)};
  std::size_t left = bytes_.size() - offset_;
  std::size_t n = std::min(left, out.size());
  std::memcpy(out.data(), bytes_.data() + offset_, n);
  offset_ += n;
  if (offset_ == bytes_.size()) co_return BodyRead{n, BodyRead::Status::Eof, {}};
  co_return BodyRead{n, BodyRead::Status::Ok, {}};
}

// ---- BufferedReader

void BufferedReader::ensureBuffer() {
  if (!buf_) buf_ = PooledBuffer(kReadBufferSize);
}

std::string BufferedReader::error() const { return "read: " + errorText(error_); }

// Asking for 5,000 bytes with a capacity of 4,096 gives 8,192. Growing moves the unread bytes to a
// new block, so views taken earlier no longer hold.
void BufferedReader::reserve(std::size_t n) {
  ensureBuffer();
  if (n <= capacity()) return;
  PooledBuffer grown(std::max(n, capacity() * 2));
  std::memcpy(grown.data(), data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(grown);
}

void BufferedReader::releaseIfEmpty() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  buf_.release();
}

awaitable<bool> BufferedReader::fill() {
  // A limit of 0 means used up; -1 means no limit, which is why only positive values are counted
  // down below.
  if (eof_ || error_ || limit_ == 0) co_return false;
  ensureBuffer();
  // Sliding the unread bytes to the front turns consumed space into room for the read, and
  // invalidates earlier views.
  if (start_ > 0) {
    std::memmove(data(), data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t space = capacity() - end_;
  if (space > UINT32_MAX) space = UINT32_MAX;
  // A full buffer also gives false, with neither eof nor an error set; callers that need more must
  // call reserve first.
  if (space == 0) co_return false;
  if (limit_ > 0) space = std::min<std::size_t>(space, static_cast<std::size_t>(limit_));
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(data() + end_, space), kAwait);
  if (ec) {
    if (ec == asio::error::eof) eof_ = true;
    else error_ = ec;
    co_return false;
  }
  end_ += static_cast<std::uint32_t>(n);
  if (limit_ > 0) limit_ -= static_cast<std::int64_t>(n);
  co_return true;
}

// Neither the buffer nor the limit is looked at here: calling this with bytes still buffered would
// deliver later bytes before earlier ones.
awaitable<std::size_t> BufferedReader::readDirect(std::span<char> out) {
  if (eof_ || error_) co_return 0;
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(out.data(), out.size()), kAwait);
  if (ec) {
    if (ec == asio::error::eof) eof_ = true;
    else error_ = ec;
    co_return 0;
  }
  co_return n;
}

// ---- BufferedWriter

awaitable<bool> BufferedWriter::send(std::string_view p) {
  if (failed_) co_return false;
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(p.data(), p.size()), kAwait);
  if (ec) failed_ = true;
  co_return !failed_;
}

awaitable<bool> BufferedWriter::write(std::string_view p) {
  if (failed_) co_return false;
  // With 4,000 bytes buffered and 5,000 to write, 96 fill the buffer, it is flushed, and the
  // remaining 4,904 go out directly because they exceed an empty buffer.
  while (!append(p)) {
    if (n_ == 0) co_return co_await send(p); // larger than the whole buffer
    std::size_t k = kWriteBufferSize - n_;
    append(p.substr(0, k));
    p.remove_prefix(k);
    bool flushed = co_await flush();
    if (!flushed) co_return false;
  }
  co_return !failed_;
}

bool BufferedWriter::append(std::string_view p) {
  // Reporting success here also ends the loop in write, which then returns false through failed_.
  if (failed_) return true; // nothing will be sent any more
  if (p.size() > kWriteBufferSize - n_) return false;
  if (!buf_) buf_ = PooledBuffer(kWriteBufferSize);
  std::memcpy(buf_.data() + n_, p.data(), p.size());
  n_ += p.size();
  return true;
}

awaitable<bool> BufferedWriter::flush() {
  if (failed_) {
    n_ = 0;
    co_return false;
  }
  if (n_ == 0) co_return true;
  // The count is cleared before the send suspends, but the bytes are still being read from buf_;
  // nothing may be appended until the flush completes.
  std::size_t n = n_;
  n_ = 0;
  co_return co_await send({buf_.data(), n});
}

// ---- ConnectionBody

void ConnectionBody::reset() {
  active_ = chunked_ = expectContinue_ = canContinue_ = sawEof_ = closed_ = false;
  remaining_ = 0;
  decoder_ = ChunkedDecoder{};
  trailer_ = nullptr;
  error_.clear();
}

void ConnectionBody::startLength(std::int64_t n, bool expectContinue) {
  reset();
  active_ = true;
  remaining_ = n;
  expectContinue_ = canContinue_ = expectContinue;
}

void ConnectionBody::startChunked(HeaderTable* trailer, bool expectContinue) {
  reset();
  active_ = true;
  chunked_ = true;
  trailer_ = trailer;
  expectContinue_ = canContinue_ = expectContinue;
}

// The stored text makes every later read fail alike; n still counts bytes delivered along with the
// error.
BodyRead ConnectionBody::fail(std::size_t n, std::string text) {
  error_ = text;
  return BodyRead{n, BodyRead::Status::Error, std::move(text)};
}

awaitable<BodyRead> ConnectionBody::read(std::span<char> out) {
  using S = BodyRead::Status;
  if (closed_) co_return BodyRead{0, S::Error, std::string(kErrReadAfterClose)};
  if (!error_.empty()) co_return BodyRead{0, S::Error, error_};
  if (sawEof_) co_return BodyRead{0, S::Eof, {}};
  // The interim answer goes out just before the first read, even one with an empty span. Clearing
  // the flag first keeps it from being sent twice.
  if (canContinue_) {
    canContinue_ = false;
    co_await conn_.out.write(kContinueAnswer);
    co_await conn_.out.flush();
  }
  if (out.empty()) co_return BodyRead{};
  BufferedReader& in = conn_.in;

  if (!chunked_) {
    if (remaining_ == 0) {
      sawEof_ = true;
      co_return BodyRead{0, S::Eof, {}};
    }
    // Capping at what remains leaves the bytes of a following request unread.
    std::size_t want = std::min<std::uint64_t>(out.size(), static_cast<std::uint64_t>(remaining_));
    std::size_t n = 0;
    if (in.buffered() == 0 && want >= kReadBufferSize) {
      n = co_await in.readDirect(out.first(want));
    } else {
      if (in.buffered() == 0) co_await in.fill();
      n = std::min(want, in.buffered());
      std::memcpy(out.data(), in.view().data(), n);
      in.consume(n);
    }
    // Both paths end here with 0 when the socket gave nothing although bytes were still due.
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

  // Long chunk data with nothing buffered goes straight from the socket.
  if (in.buffered() == 0 && out.size() >= kReadBufferSize && decoder_.dataLeft() >= kReadBufferSize) {
    std::size_t want = std::min<std::uint64_t>(out.size(), decoder_.dataLeft());
    std::size_t n = co_await in.readDirect(out.first(want));
    // With 0 bytes the loop below takes over, where the decoder is told that the input ended.
    if (n > 0) {
      decoder_.tookData(n);
      co_return BodyRead{n, S::Ok, {}};
    }
  }
  while (true) {
    bool ended = in.eof() || in.failed();
    auto step = decoder_.decode(in.view(), ended, out, trailer_);
    in.consume(step.consumed);
    if (step.status == ChunkedDecoder::Status::Error) {
      // The decoder sees only that input stopped; when a socket failure was the cause, its text
      // replaces the decoder's.
      if (in.failed() && (step.error == kErrUnexpectedEof || step.error == kErrTrailerEof ||
                          step.error == kErrLongTrailer))
        co_return fail(step.produced, in.error());
      co_return fail(step.produced, std::string(step.error));
    }
    if (step.status == ChunkedDecoder::Status::Done) {
      sawEof_ = true;
      co_return BodyRead{step.produced, S::Eof, {}};
    }
    // Decoded bytes are returned at once instead of waiting to fill out, so a slow sender's data
    // reaches the handler as it arrives.
    if (step.produced > 0) co_return BodyRead{step.produced, S::Ok, {}};
    in.reserve(kChunkWindow);
    // The result can be ignored: the next round asks the reader itself whether it ended or failed.
    co_await in.fill();
  }
}

// Ok means the limit was reached without seeing the end. A limit of 20,000 is read as at most
// 16,384 bytes, then the rest.
awaitable<std::pair<std::int64_t, BodyRead::Status>> ConnectionBody::discard(std::int64_t limit) {
  // Shared by the coroutines of a thread, which may overwrite each other's bytes; the contents are
  // never used.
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
