#include "server/io/buffered_io.hpp"

#include "server/io/memory_budget.hpp"
#include "server/io/std_log.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace http {

bool LoopHandle::inputNow() const { return side_->loop.inputNow(*side_); }

void LoopHandle::awaitInput(std::coroutine_handle<> h) const { side_->loop.awaitInput(*side_, h); }

void LoopHandle::wantSend() const { side_->loop.wantSend(*side_); }

void LoopHandle::awaitDrain(std::coroutine_handle<> h) const { side_->loop.awaitDrain(*side_, h); }

std::size_t LoopHandle::readInto(std::span<char> out) const {
  return side_->loop.readInto(*side_, out);
}

void LoopHandle::awaitFileWrite(FileWrite& w, std::coroutine_handle<> h) const {
  side_->loop.awaitFileWrite(*side_, w, h);
}

namespace {

// Waits for the loop to add input to the reader (or end it).
struct InputAwaiter {
  LoopHandle loop;
  bool await_ready() const { return loop.inputNow(); }
  void await_suspend(std::coroutine_handle<> h) const { loop.awaitInput(h); }
  void await_resume() const {}
};

} // namespace

// ---- BufferedReader

void BufferedReader::ensureBuffer() {
  if (!buf_) buf_ = PooledBuffer(kReadBufferSize);
}

std::string BufferedReader::error() const { return "read: " + errorText(error_); }

void BufferedReader::startHeadLimit(std::int64_t n) {
  limit_ = n - static_cast<std::int64_t>(readWhileIdle_);
  readWhileIdle_ = 0;
}

BufferedReader::~BufferedReader() { dropCharge(); }

void BufferedReader::dropCharge() {
  // Before the buffer goes: what it holds is its size.
  if (std::size_t n = charged(); n > 0) memoryBudget().release(n);
  if (aside_ != nullptr) aside_->charge = 0;
}

void BufferedReader::retire() {
  // An earlier retired buffer holds no held bytes: they are in buf_.
  HeldAside& aside = *aside_;
  if (aside.charge > 0) memoryBudget().release(aside.charge);
  aside.charge = bufferCharge();
  aside.buffer = std::move(buf_);
  bufHeld_ = false;
}

void BufferedReader::unhold() {
  bufHeld_ = false;
  if (aside_ == nullptr) return;
  HeldAside& aside = *std::exchange(aside_, nullptr);
  if (aside.charge > 0) memoryBudget().release(aside.charge);
  aside.charge = 0;
  aside.buffer.release();
}

void BufferedReader::relocate() {
  PooledBuffer fresh(capacity());
  if (fresh.size() > kReadBufferSize) memoryBudget().charge(fresh.size());
  std::memcpy(fresh.data(), data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  retire();
  buf_ = std::move(fresh);
}

bool BufferedReader::grow(std::size_t n, bool withinBudget) {
  ensureBuffer();
  if (n <= capacity()) return true;
  const std::size_t size = std::max(n, capacity() * 2);
  // Every connection's buffer of the usual size is left out: only growths
  // (long heads, a long chunk line) are worth counting.
  const std::size_t share = size > kReadBufferSize ? size : 0;
  MemoryBudget& budget = memoryBudget();
  // A buffer with held bytes stays (and stays charged) until they are let go.
  const std::size_t more = bufHeld_ ? share : share - bufferCharge();
  if (!withinBudget) budget.charge(more);
  else if (!budget.tryChargeInput(more)) return false;
  PooledBuffer grown(size);
  std::memcpy(grown.data(), data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  if (bufHeld_) retire();
  buf_ = std::move(grown); // bufferCharge() is now share
  return true;
}

void BufferedReader::dropAll() {
  start_ = end_ = 0;
  if (bufHeld_) return retire();
  if (std::size_t n = bufferCharge(); n > 0) memoryBudget().release(n);
  buf_.release();
}

void BufferedReader::releaseIfEmpty() {
  if (start_ != end_) return;
  dropAll();
}

void BufferedReader::releaseIfGrown() {
  if (capacity() > kReadBufferSize) releaseIfEmpty();
}

std::span<char> BufferedReader::space() {
  if (eof_ || error_ != 0 || limit_ == 0) return {};
  ensureBuffer();
  if (start_ > 0) {
    if (start_ == end_ && !bufHeld_) {
      // Nothing unread (a keep-alive connection between requests): no bytes move.
      start_ = end_ = 0;
    } else if (!bufHeld_) {
      std::memmove(data(), data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else if (capacity() - end_ < capacity() / 2) {
      relocate();
    }
  }
  std::size_t n = capacity() - end_;
  if (n > UINT32_MAX) n = UINT32_MAX;
  if (limit_ > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(limit_));
  return {data() + end_, n};
}

void BufferedReader::produced(std::size_t n, bool whileIdle) {
  end_ += static_cast<std::uint32_t>(n);
  received_ += n;
  if (limit_ > 0) limit_ -= static_cast<std::int64_t>(n);
  if (whileIdle) readWhileIdle_ += static_cast<std::uint32_t>(n);
}

std::size_t BufferedReader::readPast(std::span<char> out) {
  if (end_ != start_ || limit_ >= 0 || ended()) return 0;
  const std::size_t n = loop_.readInto(out);
  received_ += n;
  return n;
}

Task<bool> BufferedReader::fill() {
  if (space().empty()) co_return false;
  std::uint32_t before = end_;
  while (end_ == before && !ended()) co_await InputAwaiter{loop_};
  co_return end_ > before;
}

// ---- BufferedWriter

std::span<char> BufferedWriter::room(std::size_t n) {
  if (!pending_) pending_ = PooledBuffer(std::max(kWriteBufferSize, n));
  if (n > pending_.size() - pendingUsed_) {
    PooledBuffer grown(std::max(pending_.size() * 2, pendingUsed_ + n));
    std::memcpy(grown.data(), pending_.data(), pendingUsed_);
    pending_ = std::move(grown);
  }
  return {pending_.data() + pendingUsed_, pending_.size() - pendingUsed_};
}

void BufferedWriter::append(std::string_view p) {
  if (failed_ || p.empty()) return;
  std::memcpy(room(p.size()).data(), p.data(), p.size());
  pendingUsed_ += p.size();
}

Task<bool> BufferedWriter::writeSlow(std::string_view p) {
  while (!p.empty() && !failed_) {
    std::size_t room = queued() < kHighWater ? kHighWater - queued() : 0;
    if (room == 0) {
      flush();
      co_await drained();
      continue;
    }
    std::size_t k = std::min(room, p.size());
    append(p.substr(0, k));
    p.remove_prefix(k);
  }
  co_return !failed_;
}

void BufferedWriter::flush() {
  if (!failed_ && pendingUsed_ > 0) loop_.wantSend();
}

void BufferedWriter::releaseIfEmpty() {
  if (pendingUsed_ == 0) pending_.release();
  if (sending_.empty()) inflight_.release();
}

void BufferedWriter::Drain::await_suspend(std::coroutine_handle<> h) {
  w.loop_.awaitDrain(h);
  w.flush();
}

std::string_view BufferedWriter::nextToSend() {
  if (failed_) return {};
  if (sending_.empty() && pendingUsed_ > 0) {
    std::swap(inflight_, pending_);
    sending_ = {inflight_.data(), pendingUsed_};
    pendingUsed_ = 0;
    dropIfGrown(pending_);
  }
  return sending_;
}

void BufferedWriter::sent(std::size_t n) {
  sending_.remove_prefix(std::min(n, sending_.size()));
  if (sending_.empty()) dropIfGrown(inflight_);
  else if (inflight_.size() > kWriteBufferSize && sending_.size() <= inflight_.size() / 2)
    keepOnlyUnsent();
}

// Half of a grown buffer or more has left, and the peer is slow to take the
// rest: the rest moves to a buffer of its own size, so that a connection whose
// peer reads slowly (or never) holds about what it has queued, not the bytes
// that have left as well. Nothing is being sent meanwhile: a send is put in
// only once what the last one sent is known.
void BufferedWriter::keepOnlyUnsent() {
  PooledBuffer rest(std::max(kWriteBufferSize, sending_.size()));
  std::memcpy(rest.data(), sending_.data(), sending_.size());
  sending_ = {rest.data(), sending_.size()};
  inflight_ = std::move(rest);
}

// A buffer grown past the usual size for a long queue is not kept once it is
// empty: the next queue starts small again, so a connection whose peer reads
// slowly holds about what it has queued, not twice the high-water mark.
void BufferedWriter::dropIfGrown(PooledBuffer& b) {
  if (b.size() > kWriteBufferSize) b.release();
}

void BufferedWriter::fail() {
  failed_ = true;
  sending_ = {};
  pendingUsed_ = 0;
}

} // namespace http
