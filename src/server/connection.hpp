#pragma once
// The state of one connection: its socket, buffered reader and writer, and the
// body stream of the request being served. Internal to the server layer.

#include "server/body.hpp"
#include "server/buffer_pool.hpp"
#include "server/chunked.hpp"
#include "server/incoming_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace http {

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kWriteBufferSize = 4096;
inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

// Buffered reading from the socket, with an optional cap on the bytes read
// (the head limit). The buffer exists only while there is something to read.
class BufferedReader {
public:
  explicit BufferedReader(boost::asio::ip::tcp::socket& s) : sock_(s) {}

  std::string_view view() const { return {data() + start_, end_ - start_}; }
  std::size_t buffered() const { return end_ - start_; }
  void consume(std::size_t n) { start_ += n; }
  bool eof() const { return eof_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool limitHit() const { return limit_ == 0; }

  void setLimit(std::int64_t n) { limit_ = n; }
  void liftLimit() { limit_ = -1; }

  // Reads more bytes into the buffer (keeping what is unread). Returns false at
  // EOF, on a read failure, or when the limit allows no more bytes.
  boost::asio::awaitable<bool> fill();
  // Makes room for at least n unread bytes in one piece (grows past 4,096 for
  // long heads).
  void reserve(std::size_t n);
  // Reads straight into out when nothing is buffered; 0 at EOF or failure.
  boost::asio::awaitable<std::size_t> readDirect(std::span<char> out);
  // Waits until the socket is readable, holding no buffer meanwhile.
  boost::asio::awaitable<bool> waitReadable();
  // Gives the buffer back when nothing unread is left in it.
  void releaseIfEmpty();

private:
  char* data() const { return big_.empty() ? small_.data() : const_cast<char*>(big_.data()); }
  std::size_t capacity() const { return big_.empty() ? small_.size() : big_.size(); }
  void ensureBuffer();

  boost::asio::ip::tcp::socket& sock_;
  PooledBuffer small_;
  std::vector<char> big_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::int64_t limit_ = -1;
  bool eof_ = false;
  std::string error_;
};

// Buffered writing to the socket; the first failure sticks.
class BufferedWriter {
public:
  explicit BufferedWriter(boost::asio::ip::tcp::socket& s) : sock_(s) {}
  boost::asio::awaitable<bool> write(std::string_view p);
  boost::asio::awaitable<bool> flush();
  bool failed() const { return failed_; }
  std::size_t buffered() const { return n_; }
  void releaseIfEmpty() {
    if (n_ == 0) buf_.release();
  }

private:
  boost::asio::awaitable<bool> send(std::string_view p);
  boost::asio::ip::tcp::socket& sock_;
  PooledBuffer buf_;
  std::size_t n_ = 0;
  bool failed_ = false;
};

class Connection;

// The connection's stream of the current request's body: length-delimited or
// chunked, and answering a 100-continue expectation on its first read.
class ConnectionBody final : public BodyReader {
public:
  explicit ConnectionBody(Connection& c) : conn_(c) {}
  void startLength(std::int64_t n, bool expectContinue);
  void startChunked(HeaderTable* trailer, bool expectContinue);
  void stop() { reset(); }

  boost::asio::awaitable<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

  bool active() const { return active_; }
  bool sawEof() const { return sawEof_; }
  bool closed() const { return closed_; }
  bool failed() const { return !error_.empty(); }
  bool chunked() const { return chunked_; }
  bool waitingOnContinue() const { return expectContinue_ && !sawEof_; }
  std::int64_t remaining() const { return remaining_; }
  // Forbids the interim answer once the final head is formed.
  void forbidContinue() { canContinue_ = false; }
  // Reads and drops up to limit bytes; returns how many were read, and the
  // outcome of the last read.
  boost::asio::awaitable<std::pair<std::int64_t, BodyRead::Status>> discard(std::int64_t limit);

private:
  void reset();
  BodyRead fail(std::size_t n, std::string text);
  Connection& conn_;
  bool active_ = false;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool canContinue_ = false;
  bool sawEof_ = false;
  bool closed_ = false;
  std::int64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  HeaderTable* trailer_ = nullptr;
  std::string error_;
};

class Connection {
public:
  explicit Connection(boost::asio::ip::tcp::socket s)
      : sock(std::move(s)), in(sock), out(sock), body(*this) {}
  boost::asio::ip::tcp::socket sock;
  BufferedReader in;
  BufferedWriter out;
  ConnectionBody body;
  std::string remoteAddr;
  std::string localAddr;
  std::string lastMethod;
};

} // namespace http
