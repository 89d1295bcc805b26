#pragma once
// Pure decoder of chunked request bodies, trailer included; its errors are body
// errors (body_errors.hpp holds their texts). And the pieces a chunked body is
// written with, for the answers and the request dumps alike.

#include "server/core/body_errors.hpp"
#include "server/core/headers.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http {

// The window the decoder may ask to see at once: the connection's read buffer.
inline constexpr std::size_t kChunkWindow = 4096;

// Decodes a chunked body step by step. The caller passes what it has buffered from
// the decoder's position on (the decoder never needs more than kChunkWindow bytes
// at once) and whether the input has ended; the decoder says how much it used,
// how much data it produced, and whether it needs more, finished or failed.
class ChunkedDecoder {
public:
  enum class Status { Progress, Done, Error };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    Status status = Status::Progress;
    BodyError error = BodyError::None; // set when status is Error
  };

  // Progress with consumed == produced == 0 means: give me more input.
  Step decode(std::string_view in, bool eof, std::span<char> out, HeaderTable* trailer);

  // Bytes of chunk data still due before the chunk ends (0 outside data).
  std::uint64_t dataLeft() const { return state_ == State::Data ? remaining_ : 0; }
  // Accounts for n bytes of chunk data the caller read past the decoder
  // (n <= dataLeft()); the dump stream reader takes data straight from its input.
  void tookData(std::uint64_t n) {
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::DataEnd;
  }

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  BodyError error() const { return error_; }

private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };
  Step fail(Step s, BodyError e) {
    state_ = State::Failed;
    error_ = e;
    s.status = Status::Error;
    s.error = e;
    return s;
  }
  State state_ = State::SizeLine;
  std::uint64_t remaining_ = 0;
  BodyError error_ = BodyError::None;
};

// The writing of a chunked body: a chunk is its size line, its bytes and
// kChunkDataEnd; the body ends with kLastChunk (no trailer fields).
inline constexpr std::string_view kChunkDataEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The line that begins a chunk of n bytes: n in lower-case hexadecimal, CR LF.
class ChunkSizeLine {
public:
  // The longest line: sixteen digits, CR LF.
  static constexpr std::size_t kMaxSize = 16 + 2;

  explicit ChunkSizeLine(std::uint64_t n);
  std::string_view view() const { return {bytes_, size_}; }

private:
  char bytes_[kMaxSize];
  std::uint8_t size_ = 0;
};

// Appends the size line of a chunk of n bytes to out.
void appendChunkSizeLine(std::uint64_t n, std::string& out);

// The bytes chunked framing adds to length bytes written as consecutive chunks
// of block bytes (the last may be shorter): each chunk's size line and
// kChunkDataEnd, without kLastChunk.
std::uint64_t chunkFramingSize(std::uint64_t length, std::uint64_t block);

} // namespace http
