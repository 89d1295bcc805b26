// Chunked bodies. Input: one byte choosing the out-buffer size, one byte giving the
// number of extra read boundaries (0-7), two bytes (little-endian) for each boundary,
// then the body. The body is decoded through a model of the connection's 4,096-byte
// buffered reader, once in one piece with a large out-buffer and once split at the
// boundaries with the chosen out-buffer; both must end the same way. A decoded body
// re-encoded with other chunk sizes must decode to the same bytes.

#include "fuzz_check.hpp"
#include "server/core/chunked.hpp"
#include "server/io/body.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::ChunkedDecoder;

constexpr std::size_t kReadBuffer = 4096;

struct Outcome {
  std::string data;
  std::string_view error; // empty when done
  std::size_t consumed = 0;
  std::size_t trailerFields = 0;
};

bool knownError(std::string_view e) {
  return e == http::bodyErrorText(http::BodyError::UnexpectedEof) ||
         e == "http: unexpected EOF reading trailer" || e == "malformed chunked encoding" ||
         e == "invalid byte in chunk length" || e == "http chunk length too large" ||
         e == "header line too long" || e == "http: suspiciously long trailer after chunked body" ||
         e == http::bodyErrorText(http::BodyError::MalformedTrailer);
}

// Unconsumed bytes stay buffered; when the decoder makes no data it gets the next read,
// which appends what has arrived of the current piece up to the buffer's free space;
// once all is read it is told the input has ended.
Outcome drive(std::string_view input, const std::vector<std::size_t>& cuts, std::size_t outSize) {
  ChunkedDecoder dec;
  http::HeaderTable trailer;
  Outcome o;
  std::string buffered;
  std::vector<char> outBuf(outSize);
  std::size_t fed = 0, piece = 0;
  bool eof = false;
  const std::size_t bound = 8 * (input.size() + 16);
  for (std::size_t i = 0;; ++i) {
    FUZZ_CHECK(i < bound);
    ExactCopy in(buffered);
    // A fresh block of exactly outSize bytes, so a write past it is reported.
    std::unique_ptr<char[]> out(new char[outSize]);
    const auto step = dec.decode(in.view(), eof, {out.get(), outSize}, &trailer);
    FUZZ_CHECK(step.consumed <= buffered.size());
    FUZZ_CHECK(step.produced <= outSize);
    FUZZ_CHECK(step.produced <= step.consumed);
    o.data.append(out.get(), step.produced);
    buffered.erase(0, step.consumed);
    o.consumed += step.consumed;
    if (step.status == ChunkedDecoder::Status::Error) {
      o.error = http::bodyErrorText(step.error);
      FUZZ_CHECK(knownError(o.error));
      FUZZ_CHECK(dec.failed() && dec.error() == step.error);
      return o;
    }
    if (step.status == ChunkedDecoder::Status::Done) {
      FUZZ_CHECK(dec.done());
      o.trailerFields = trailer.size();
      return o;
    }
    if (step.produced > 0) continue;
    if (eof) {
      FUZZ_CHECK(step.consumed > 0); // no progress after the end of input
      continue;
    }
    if (fed == input.size()) {
      eof = true;
      continue;
    }
    FUZZ_CHECK(buffered.size() < kReadBuffer); // it must decide within its window
    while (piece < cuts.size() && cuts[piece] <= fed) ++piece;
    const std::size_t end = piece < cuts.size() ? cuts[piece] : input.size();
    const std::size_t n = std::min(end - fed, kReadBuffer - buffered.size());
    buffered.append(input.substr(fed, n));
    fed += n;
  }
}

std::string hex(std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t outSize = data[0] >= 0xc0 ? kReadBuffer : 1 + data[0] % 64;
  const std::size_t ncuts = data[1] % 8;
  if (size < 2 + 2 * ncuts) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + 2 * ncuts,
                              size - 2 - 2 * ncuts);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < ncuts; ++i) {
    const std::size_t at = data[2 + 2 * i] | (std::size_t{data[3 + 2 * i]} << 8);
    if (!body.empty()) cuts.push_back(at % body.size());
  }
  std::sort(cuts.begin(), cuts.end());

  const Outcome one = drive(body, {}, 1 << 16);
  const Outcome split = drive(body, cuts, outSize);
  FUZZ_CHECK(one.error == split.error);
  if (!one.error.empty()) {
    const auto& [shorter, longer] = one.data.size() <= split.data.size()
                                        ? std::tie(one.data, split.data)
                                        : std::tie(split.data, one.data);
    FUZZ_CHECK(longer.starts_with(shorter));
    return 0;
  }
  FUZZ_CHECK(one.data == split.data);
  FUZZ_CHECK(one.consumed == split.consumed && one.consumed <= body.size());
  FUZZ_CHECK(one.trailerFields == split.trailerFields);
  FUZZ_CHECK(one.data.size() < one.consumed);

  // The same bytes in chunks of a size taken from the input, with the rest of the
  // input after the body left alone.
  const std::size_t chunk = 1 + data[0] % 200;
  std::string encoded;
  for (std::size_t at = 0; at < one.data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, one.data.size() - at);
    encoded += hex(n) + "\r\n" + one.data.substr(at, n) + "\r\n";
  }
  encoded += "0\r\n\r\n";
  const std::size_t bodyLength = encoded.size();
  encoded += body.substr(one.consumed);
  const Outcome re = drive(encoded, {}, outSize);
  FUZZ_CHECK(re.error.empty() && re.data == one.data && re.consumed == bodyLength);
  return 0;
}
