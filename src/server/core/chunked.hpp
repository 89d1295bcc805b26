#pragma once
// Pure decoder of chunked request bodies, trailer included, with the exact error
// texts the body stream reports.

#include "server/core/headers.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::string_view kErrTrailerEof = "http: unexpected EOF reading trailer";
inline constexpr std::string_view kErrMalformedChunked = "malformed chunked encoding";
inline constexpr std::string_view kErrChunkLengthByte = "invalid byte in chunk length";
inline constexpr std::string_view kErrChunkLengthTooLarge = "http chunk length too large";
inline constexpr std::string_view kErrLineTooLong = "header line too long";
inline constexpr std::string_view kErrLongTrailer =
    "http: suspiciously long trailer after chunked body";
inline constexpr std::string_view kErrMalformedTrailer = "malformed MIME header line";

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
    std::string_view error; // set when status is Error
  };

  // Progress with consumed == produced == 0 means: give me more input.
  Step decode(std::string_view in, bool eof, std::span<char> out, HeaderTable* trailer);

  // Bytes of chunk data still due before the chunk ends (0 outside data).
  std::uint64_t dataLeft() const { return state_ == State::Data ? remaining_ : 0; }
  // Accounts for n bytes of chunk data the caller read past the decoder
  // (n <= dataLeft()).
  void tookData(std::uint64_t n) {
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::DataEnd;
  }

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  std::string_view error() const { return error_; }

private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };
  Step fail(Step s, std::string_view e) {
    state_ = State::Failed;
    error_ = e;
    s.status = Status::Error;
    s.error = e;
    return s;
  }
  State state_ = State::SizeLine;
  std::uint64_t remaining_ = 0;
  std::string_view error_;
};

} // namespace http
