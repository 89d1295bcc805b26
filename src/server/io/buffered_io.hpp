#pragma once
// The connection's buffered reader and writer. They hold buffers only while there
// is something in them; the event loop fills the reader and drains the writer.

#include "server/io/buffer_pool.hpp"
#include "server/io/loop_side.hpp"
#include "server/io/task.hpp"

#include <coroutine>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http {

// What the reader and writer ask of the event loop that serves their
// connection, and nothing more. It holds only the loop's part of the
// connection, which knows its loop: every idle connection holds two of these.
// The calls forward inline in buffered_io.cpp, their only user.
class LoopHandle {
public:
  explicit LoopHandle(LoopSide& c) : side_(&c) {}
  // Takes input at once when the loop can without waiting; true when the
  // reader changed.
  bool inputNow() const;
  // Resumes h once the loop has added input to the reader, or it ended or failed.
  void awaitInput(std::coroutine_handle<> h) const;
  // Sends the queued output at the end of the loop's turn.
  void wantSend() const;
  // Resumes h once the output asked for has left, or sending failed.
  void awaitDrain(std::coroutine_handle<> h) const;
  // Reads straight into out when the loop can without waiting (see
  // ConnectionLoop::readInto); the bytes read.
  std::size_t readInto(std::span<char> out) const;
  // Resumes h once the file thread is done with w.
  void awaitFileWrite(FileWrite& w, std::coroutine_handle<> h) const;

private:
  LoopSide* side_;
};

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kWriteBufferSize = 4096;

// Buffered reading, with an optional cap on the bytes read (the head limit).
// What a hold keeps aside: the buffer with the held bytes, once the reader had
// to change its own, and what that buffer holds against the memory budget. It
// lives with the hold (in the serving coroutine's frame), not in the reader, so
// that an idle connection pays nothing for it.
struct HeldAside {
  PooledBuffer buffer;
  std::size_t charge = 0;
};

class BufferedReader {
public:
  explicit BufferedReader(LoopHandle loop) : loop_(loop) {}
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  std::string_view view() const { return {data() + start_, end_ - start_}; }
  std::size_t buffered() const { return end_ - start_; }
  void consume(std::size_t n) { start_ += static_cast<std::uint32_t>(n); }
  bool eof() const { return eof_; }
  bool failed() const { return error_ != 0; }
  // The text of the read failure: "read: connection reset by peer".
  std::string error() const;
  bool limitHit() const { return limit_ == 0; }
  bool full() const { return end_ - start_ == capacity(); }

  void liftLimit() { limit_ = -1; }
  // Starts the head limit, counting what the loop read while the connection was idle.
  void startHeadLimit(std::int64_t n);

  // With nothing buffered and no limit, reads straight into out as far as the
  // loop can without waiting; the bytes read, counted as received (0: none now,
  // fill() as usual).
  std::size_t readPast(std::span<char> out);
  // Reads more bytes into the buffer (keeping what is unread). Returns false at
  // EOF, on a read failure, or when the limit allows no more bytes.
  Task<bool> fill();
  // Makes room for at least n unread bytes in one piece (grows past 4,096 for
  // long heads). A buffer past the usual size is charged against the memory
  // budget.
  void reserve(std::size_t n) { grow(n, false); }
  // The same while the memory budget stays below its relief mark with the
  // grown buffer; false, and nothing changed, when it would not.
  bool reserveWithinBudget(std::size_t n) { return grow(n, true); }
  // What the buffer holds against the memory budget: a buffer past the usual
  // size, all of it.
  // A buffer kept aside for held bytes counts too.
  std::size_t charged() const { return bufferCharge() + (aside_ != nullptr ? aside_->charge : 0); }
  // Gives the buffer back when nothing unread is left in it.
  void releaseIfEmpty();
  // The same for a buffer grown past the usual size only.
  void releaseIfGrown();
  // Gives the buffer back with whatever it holds (the connection is closed).
  void dropAll();

  // Loop side: where the next bytes go (empty when none may be read), and what
  // a read gave.
  std::span<char> space();
  void produced(std::size_t n, bool whileIdle);
  void setEof() { eof_ = true; }
  void setError(int err) { error_ = err; }
  bool ended() const { return eof_ || error_ != 0; }
  // Every byte the loop has put into the reader so far.
  std::uint64_t received() const { return received_; }
  // The loop that fills it.
  const LoopHandle& loop() const { return loop_; }

  // Keeps the bytes from view()'s start where they are until unhold(): a request
  // parsed from them holds views of them while it is served. Room for more input
  // is then made in a fresh buffer instead of by moving the bytes, and a buffer
  // given back or outgrown meanwhile is kept aside, in aside, until unhold().
  void hold(HeldAside& aside) {
    aside_ = &aside;
    bufHeld_ = true;
  }
  void unhold();

private:
  char* data() const { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }
  // What buf_ alone holds against the memory budget.
  std::size_t bufferCharge() const { return capacity() > kReadBufferSize ? capacity() : 0; }
  void ensureBuffer();
  bool grow(std::size_t n, bool withinBudget);
  void dropCharge();
  // Puts the buffer, which holds held bytes, aside until unhold().
  void retire();
  // Moves the unread bytes into a fresh buffer of the same size, the old one
  // put aside: room without moving held bytes.
  void relocate();

  LoopHandle loop_;
  PooledBuffer buf_;
  HeldAside* aside_ = nullptr; // while a hold lasts
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t readWhileIdle_ = 0;
  int error_ = 0;
  std::int64_t limit_ = -1;
  std::uint64_t received_ = 0;
  bool eof_ = false;
  bool bufHeld_ = false; // buf_ holds held bytes
};

// Holds a reader's bytes from its view()'s start in place for as long as it lives.
class HeldInput {
public:
  explicit HeldInput(BufferedReader& in) : in_(in) { in_.hold(aside_); }
  ~HeldInput() { in_.unhold(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

private:
  BufferedReader& in_;
  HeldAside aside_;
};

// Buffered writing: bytes queue up and leave at the end of the loop's turn, so
// that all answers to one read go out in one send. A writer with much queued
// waits for the socket before taking more. The first failure sticks.
class BufferedWriter {
public:
  explicit BufferedWriter(LoopHandle loop) : loop_(loop) {}

  // Queues p; false once the connection has failed. Waits only when much is
  // queued already.
  Soon<bool> write(std::string_view p) {
    if (failed_) return false;
    if (p.size() <= kHighWater && queued() <= kHighWater - p.size()) {
      append(p);
      return true;
    }
    return writeSlow(p);
  }
  // Past this much queued output (waiting or handed to the kernel) a writer
  // waits for the socket, and the connection reads no further request.
  static constexpr std::size_t kHighWater = 64u << 10;
  std::size_t queued() const { return pendingUsed_ + sending_.size(); }
  bool overHighWater() const { return queued() >= kHighWater; }
  // Queues p without waiting, however much is queued (heads, short answers).
  void append(std::string_view p);
  // Free room for at least n bytes at the end of the queue; commit(k) keeps the
  // first k bytes written into it.
  std::span<char> room(std::size_t n);
  void commit(std::size_t k) {
    if (!failed_) pendingUsed_ += k;
  }
  // Asks for the queued bytes to be sent at the end of this turn.
  void flush();
  bool failed() const { return failed_; }
  bool idle() const { return pendingUsed_ == 0 && sending_.empty(); }
  void releaseIfEmpty();

  // Resumes the caller once every queued byte was sent (or sending failed).
  struct Drain {
    BufferedWriter& w;
    bool await_ready() const { return w.idle() || w.failed_; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const {}
  };
  Drain drained() { return Drain{*this}; }

  // Loop side: the bytes to send next (empty when none), what was sent, a failure.
  std::string_view nextToSend();
  void sent(std::size_t n);
  void fail();

private:
  Task<bool> writeSlow(std::string_view p);
  static void dropIfGrown(PooledBuffer& b);
  void keepOnlyUnsent();
  LoopHandle loop_;
  PooledBuffer pending_; // bytes queued since the last send began
  std::size_t pendingUsed_ = 0;
  PooledBuffer inflight_; // bytes handed to the kernel; not touched until sent
  std::string_view sending_;
  bool failed_ = false;
};

} // namespace http
