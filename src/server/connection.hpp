#pragma once
// The state of one connection: its socket, buffered reader and writer, and the
// body stream of the request being served. Internal to the server layer.

#include "server/body.hpp"
#include "server/buffer_pool.hpp"
#include "server/chunked.hpp"
#include "server/incoming_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace http {

// A socket bound to its worker's io_context (smaller than one with a type-erased executor).
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                boost::asio::io_context::executor_type>;

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kWriteBufferSize = 4096;
inline constexpr std::int64_t kHeadLimit = 1'048'576 + 4'096;

// Buffered reading from the socket, with an optional cap on the bytes read
// (the head limit). The buffer exists only while there is something to read.
class BufferedReader {
public:
  explicit BufferedReader(Socket& s) : sock_(s) {}

  std::string_view view() const { return {data() + start_, end_ - start_}; }
  std::size_t buffered() const { return end_ - start_; }
  void consume(std::size_t n) { start_ += static_cast<std::uint32_t>(n); }
  bool eof() const { return eof_; }
  bool failed() const { return static_cast<bool>(error_); }
  // The text of the read failure.
  std::string error() const;
  bool limitHit() const { return limit_ == 0; }
  bool full() const { return end_ - start_ == capacity(); }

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
  // Gives the buffer back when nothing unread is left in it.
  void releaseIfEmpty();

private:
  char* data() const { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }
  void ensureBuffer();

  Socket& sock_;
  PooledBuffer buf_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::int64_t limit_ = -1;
  bool eof_ = false;
  boost::system::error_code error_;
};

// Buffered writing to the socket; the first failure sticks.
class BufferedWriter {
public:
  explicit BufferedWriter(Socket& s) : sock_(s) {}
  boost::asio::awaitable<bool> write(std::string_view p);
  // Copies p into the buffer when it fits whole; false (nothing copied) when not.
  bool append(std::string_view p);
  boost::asio::awaitable<bool> flush();
  bool failed() const { return failed_; }
  std::size_t buffered() const { return n_; }
  void releaseIfEmpty() {
    if (n_ == 0) buf_.release();
  }

private:
  boost::asio::awaitable<bool> send(std::string_view p);
  Socket& sock_;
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
  explicit Connection(Socket s) : sock(std::move(s)), in(sock), out(sock) {}
  Socket sock;
  BufferedReader in;
  BufferedWriter out;
  ConnectionBody* body = nullptr; // the current request's, while it is served
  std::string remoteAddr;
  bool lastWasPost = false; // a stray CRLF may follow a POST body
};

} // namespace http
