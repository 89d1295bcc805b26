/*
 * Decodes chunked request bodies piece by piece and builds the framing for writing them. The
 * decoder is a state machine: size line, data and data end repeat until a zero size leads to the
 * trailer. State and the bytes left in a chunk survive between calls. One call passes through as
 * many states as the input and the output room allow, and the caller must present whatever it did
 * not consume again, with more behind it. A failure is sticky: later calls return the same error.
 */
#include "server/core/chunked.hpp"

#include "server/core/ascii.hpp"
#include "server/core/body_errors.hpp"
#include "server/core/request_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http {

namespace {

using ascii::isLineSpace;

// Parses a chunk size; returns the error, or None on success.
BodyError parseHexSize(std::string_view v, std::uint64_t& n) {
  n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    const int d = ascii::hexValue(c);
    if (d < 0) return BodyError::ChunkLengthByte;
    // The digit test comes first, so a bad byte in seventeenth place counts as a bad byte, not as
    // a size too large. Sixteen digits fill the 64 bits exactly; "1a" gives 1, then 16 | 10 = 26.
    if (i == 16) return BodyError::ChunkLengthTooLarge;
    n = (n << 4) | static_cast<std::uint64_t>(d);
  }
  return BodyError::None;
}

} // namespace

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, bool eof, std::span<char> out,
                                            HeaderTable* trailer) {
  Step s;
  while (true) {
    std::string_view view = in.substr(s.consumed);
    switch (state_) {
    case State::Failed:
      s.status = Status::Error;
      s.error = error_;
      return s;
    case State::Done: s.status = Status::Done; return s;
    case State::SizeLine: {
      std::string_view window = view.substr(0, kChunkWindow);
      auto nl = window.find('\n');
      if (nl == std::string_view::npos) {
        if (s.produced > 0) return s; // hand over the data before waiting
        if (view.size() >= kChunkWindow) return fail(s, BodyError::LineTooLong);
        if (eof) return fail(s, BodyError::UnexpectedEof);
        return s;
      }
      // A line whose LF is byte 4096 is refused like one that has no end by then, so the verdict
      // does not depend on how the input was split.
      if (nl + 1 >= kChunkWindow) return fail(s, BodyError::LineTooLong);
      std::string_view line = view.substr(0, nl + 1);
      while (!line.empty() && isLineSpace(line.back())) line.remove_suffix(1);
      if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
      // A size line without a digit is not the last chunk: a stray line end must
      // not close the body early.
      if (line.empty()) return fail(s, BodyError::ChunkLengthByte);
      std::uint64_t n = 0;
      if (auto e = parseHexSize(line, n); e != BodyError::None) return fail(s, e);
      s.consumed += nl + 1;
      if (n == 0) {
        state_ = State::Trailer;
      } else {
        state_ = State::Data;
        remaining_ = n;
      }
      break;
    }
    case State::Data: {
      // With an empty out the call returns here right after a size line, so a caller can learn the
      // chunk size and take the data itself.
      if (s.produced == out.size()) return s;
      if (view.empty()) {
        if (eof) return fail(s, BodyError::TrailerEof);
        return s;
      }
      std::size_t k = std::min<std::uint64_t>({view.size(), remaining_, out.size() - s.produced});
      std::memcpy(out.data() + s.produced, view.data(), k);
      s.produced += k;
      s.consumed += k;
      remaining_ -= k;
      if (remaining_ == 0) state_ = State::DataEnd;
      break;
    }
    case State::DataEnd: {
      if (view.size() < 2) {
        // Data already decoded is handed over first; a missing line end is judged on a later call.
        if (s.produced > 0) return s;
        if (!eof) return s;
        return fail(s, view.empty() ? BodyError::TrailerEof : BodyError::UnexpectedEof);
      }
      if (view[0] != '\r' || view[1] != '\n') return fail(s, BodyError::MalformedChunked);
      s.consumed += 2;
      state_ = State::SizeLine;
      break;
    }
    case State::Trailer: {
      if (view.size() < 2) {
        if (eof) return fail(s, BodyError::TrailerEof);
        return s;
      }
      if (view[0] == '\r' && view[1] == '\n') {
        s.consumed += 2;
        state_ = State::Done;
        break;
      }
      std::string_view window = view.substr(0, kChunkWindow);
      if (window.find("\r\n\r\n") == std::string_view::npos) {
        if (view.size() >= kChunkWindow || eof) return fail(s, BodyError::LongTrailer);
        return s;
      }
      // Without a table from the caller the fields are parsed all the same, so a malformed trailer
      // fails either way.
      HeaderTable scratch;
      bool malformed = false;
      std::size_t used =
          parseFieldLines(window, trailer != nullptr ? *trailer : scratch, malformed);
      if (malformed) return fail(s, BodyError::MalformedTrailer);
      s.consumed += used;
      state_ = State::Done;
      break;
    }
    }
  }
}

ChunkSizeLine::ChunkSizeLine(std::uint64_t n) {
  char* end = std::to_chars(bytes_, bytes_ + sizeof bytes_ - 2, n, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  size_ = static_cast<std::uint8_t>(end - bytes_);
}

void appendChunkSizeLine(std::uint64_t n, std::string& out) { out.append(ChunkSizeLine(n).view()); }

// block must not be zero. For 10000 bytes in blocks of 4096, two chunks cost "1000" plus two line
// ends, 8 bytes each, and the rest of 1808 ("710") costs 7: 23 in all.
std::uint64_t chunkFramingSize(std::uint64_t length, std::uint64_t block) {
  const auto framing = [](std::uint64_t n) {
    return ChunkSizeLine(n).view().size() + kChunkDataEnd.size();
  };
  const std::uint64_t rest = length % block;
  return length / block * framing(block) + (rest > 0 ? framing(rest) : 0);
}

} // namespace http
